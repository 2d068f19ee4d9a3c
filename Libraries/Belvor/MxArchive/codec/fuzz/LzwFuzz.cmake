# The compress (.Z) decoder's fuzz target: the decoder alone, compiled with clang.
set(lzw_fuzz_root ${CMAKE_CURRENT_LIST_DIR}/../..)
ost_add_fuzzer(NAME lzw_decode_fuzz SECONDS 10 MAX_LEN 16384
  SOURCES ${lzw_fuzz_root}/codec/LzwDecoder.cpp ${CMAKE_CURRENT_LIST_DIR}/lzw_decode_fuzz.cpp
  INCLUDES ${lzw_fuzz_root} ${lzw_fuzz_root}/include ${CMAKE_SOURCE_DIR}/platform/include
  DEPENDS ${lzw_fuzz_root}/codec/LzwDecoder.h)
