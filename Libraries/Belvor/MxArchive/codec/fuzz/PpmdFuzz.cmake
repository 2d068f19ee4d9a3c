# The method-98 coder's fuzz target: the model and range coder alone, compiled with clang.
set(ppmd_fuzz_root ${CMAKE_CURRENT_LIST_DIR}/../..)
ost_add_fuzzer(NAME ppmd_decode_fuzz SECONDS 10 MAX_LEN 8192
  SOURCES ${ppmd_fuzz_root}/codec/PpmdModel.cpp ${CMAKE_CURRENT_LIST_DIR}/ppmd_decode_fuzz.cpp
  INCLUDES ${ppmd_fuzz_root}
  DEPENDS ${ppmd_fuzz_root}/codec/PpmdModel.h)
