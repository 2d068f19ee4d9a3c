# The ZIP record parsers' fuzz target: the zip/ records with the toolkit core and the platform
# layer they stand on, all compiled with clang.
set(zip_fuzz_root ${CMAKE_CURRENT_LIST_DIR}/../..)
file(GLOB zip_fuzz_sources CONFIGURE_DEPENDS
  ${zip_fuzz_root}/core/*.cpp ${zip_fuzz_root}/zip/*.cpp ${CMAKE_SOURCE_DIR}/platform/src/*.cpp)
file(GLOB zip_fuzz_headers CONFIGURE_DEPENDS
  ${zip_fuzz_root}/core/*.h ${zip_fuzz_root}/zip/*.h ${zip_fuzz_root}/include/MxArchive/*.h
  ${CMAKE_SOURCE_DIR}/platform/include/ostplatform/*.h ${CMAKE_SOURCE_DIR}/platform/src/*.h)
ost_add_fuzzer(NAME zip_records_fuzz SECONDS 10
  SOURCES ${zip_fuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/zip_records_fuzz.cpp
  INCLUDES ${zip_fuzz_root} ${zip_fuzz_root}/include ${CMAKE_SOURCE_DIR}/platform/include
  DEPENDS ${zip_fuzz_headers})
