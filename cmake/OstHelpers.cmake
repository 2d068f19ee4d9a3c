# Shared settings for every target of the project.

function(ost_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(OST_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# One test program per source file in DIR, so a module's tests build and fail on their own.
# ost_add_tests(PREFIX name DIR dir LIBS lib...)
function(ost_add_tests)
  cmake_parse_arguments(T "" "PREFIX;DIR" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${T_DIR}/*_test.cpp")
  file(GLOB support_sources CONFIGURE_DEPENDS "${T_DIR}/support/*.cpp")
  foreach(src IN LISTS test_sources)
    get_filename_component(stem "${src}" NAME_WE)
    set(exe "${T_PREFIX}_${stem}")
    add_executable(${exe} ${src} ${support_sources})
    target_include_directories(${exe} PRIVATE "${T_DIR}" "${T_DIR}/support")
    target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${exe} PRIVATE
      OST_CORPUS_DIR="${OST_CORPUS_DIR}"
      OST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      OST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    ost_warnings(${exe})
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_PREFIX}."
      PROPERTIES TIMEOUT 600 ENVIRONMENT "OST_CORPUS_DIR=${OST_CORPUS_DIR}")
  endforeach()
endfunction()

# One benchmark program per source file.
# ost_add_benchmarks(DIR dir PATTERN glob LIBS lib...)
function(ost_add_benchmarks)
  cmake_parse_arguments(B "" "DIR;PATTERN" "LIBS" ${ARGN})
  file(GLOB bench_sources CONFIGURE_DEPENDS "${B_DIR}/${B_PATTERN}")
  foreach(src IN LISTS bench_sources)
    get_filename_component(stem "${src}" NAME_WE)
    add_executable(${stem} ${src})
    target_link_libraries(${stem} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
    target_compile_definitions(${stem} PRIVATE OST_CORPUS_DIR="${OST_CORPUS_DIR}")
    ost_warnings(${stem})
  endforeach()
endfunction()
