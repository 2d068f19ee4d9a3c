# The decoder's fuzz target, built with clang (the rest of the build uses g++) and run by CTest
# for a short fixed time. Skipped where clang is missing.
find_program(VESK_CLANGXX NAMES clang++ clang++-14)
if(VESK_CLANGXX)
  file(GLOB vesk_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../*.cpp)
  set(vesk_fuzzer ${CMAKE_CURRENT_BINARY_DIR}/vesk_inflate_fuzz)
  add_custom_command(
    OUTPUT ${vesk_fuzzer}
    COMMAND ${VESK_CLANGXX} -std=c++20 -O1 -g -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${CMAKE_CURRENT_LIST_DIR}/.. ${vesk_fuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/inflate_fuzz.cpp
            -o ${vesk_fuzzer}
    DEPENDS ${vesk_fuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/inflate_fuzz.cpp
            ${CMAKE_CURRENT_LIST_DIR}/../VeskStream.h ${CMAKE_CURRENT_LIST_DIR}/../VeskHuffman.h
            ${CMAKE_CURRENT_LIST_DIR}/../VeskMatch.h ${CMAKE_CURRENT_LIST_DIR}/../VeskBlockWriter.h
    COMMENT "Building the deflate decoder fuzz target with clang"
    VERBATIM)
  add_custom_target(vesk_inflate_fuzz_build ALL DEPENDS ${vesk_fuzzer})
  set(vesk_fuzz_corpus ${CMAKE_CURRENT_BINARY_DIR}/vesk_fuzz_corpus)
  file(MAKE_DIRECTORY ${vesk_fuzz_corpus})
  add_test(NAME vesk_inflate_fuzz
    COMMAND ${vesk_fuzzer} -max_total_time=20 -runs=2000000 -max_len=65536 -rss_limit_mb=2048
            -timeout=10 -print_final_stats=1 ${vesk_fuzz_corpus})
  set_tests_properties(vesk_inflate_fuzz PROPERTIES TIMEOUT 120)
else()
  message(STATUS "clang++ not found: the deflate decoder fuzz target is not built")
endif()
