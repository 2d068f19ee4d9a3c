# The deflate decoder's fuzz target.
file(GLOB vesk_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../*.cpp)
file(GLOB vesk_fuzz_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../*.h)
ost_add_fuzzer(NAME vesk_inflate_fuzz SECONDS 10
  SOURCES ${vesk_fuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/inflate_fuzz.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/../..
  DEPENDS ${vesk_fuzz_headers})
