# Shared settings for every target of the project.

function(ost_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(OST_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# One test program per module: every *_test.cpp below DIR (the layer folders mirror the
# sources) builds into <PREFIX>_tests; the shared support in DIR/support/ is compiled once into
# the static library <PREFIX>_testsupport. Each test suite is its own CTest test, so CTest
# runs them in parallel and a failure names the suite (its output names the case).
# PCH names further headers that most of the module's test files include.
# The test files are compiled eight to a unit (a unity build): each file alone spends most of its
# time on the same headers and on the same gtest and library templates, which a unit compiles
# once for its eight files. ALONE names the files (relative to DIR) that must be compiled on
# their own, because they define helpers under names another file of the module uses too.
# ost_add_tests(PREFIX name DIR dir LIBS lib... [PCH header...] [ALONE file...])
function(ost_add_tests)
  cmake_parse_arguments(T "" "PREFIX;DIR" "LIBS;PCH;ALONE" ${ARGN})
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${T_DIR}/*_test.cpp")
  if(NOT test_sources)
    return()
  endif()
  set(support "${T_PREFIX}_testsupport")
  file(GLOB support_sources CONFIGURE_DEPENDS "${T_DIR}/support/*.cpp")
  if(support_sources)
    add_library(${support} STATIC ${support_sources})
  else()
    add_library(${support} INTERFACE)
  endif()
  get_target_property(support_type ${support} TYPE)
  if(support_type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
    ost_warnings(${support})
  endif()
  target_include_directories(${support} ${scope} "${T_DIR}" "${T_DIR}/support")
  # The support library compiles against the module but must not stand in for it at link time:
  # from an archive the linker takes only members that resolve a symbol, which would drop the
  # module's load-time initialisers. The test program links the module's objects itself.
  if(scope STREQUAL "PUBLIC")
    target_link_libraries(${support} PRIVATE ${T_LIBS})
  endif()
  target_link_libraries(${support} ${scope} GTest::gmock GTest::gtest Threads::Threads)
  target_compile_definitions(${support} ${scope}
    OST_CORPUS_DIR="${OST_CORPUS_DIR}"
    OST_SHARED_DIR="${OST_SHARED_DIR}"
    OST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OST_BINARY_DIR="${CMAKE_BINARY_DIR}")

  set(exe "${T_PREFIX}_tests")
  add_executable(${exe} ${test_sources})
  target_link_libraries(${exe} PRIVATE ${T_LIBS} ${support} GTest::gtest_main)
  # gtest and gmock headers dominate the compile time of a test file. Programs without headers
  # of their own in it share the first one's precompiled header (its flags are theirs).
  get_property(pch_owner GLOBAL PROPERTY OST_TEST_PCH_OWNER)
  if(T_PCH OR NOT pch_owner)
    target_precompile_headers(${exe} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector> ${T_PCH})
    if(NOT T_PCH)
      set_property(GLOBAL PROPERTY OST_TEST_PCH_OWNER ${exe})
    endif()
  else()
    target_precompile_headers(${exe} REUSE_FROM ${pch_owner})
  endif()
  set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  list(TRANSFORM T_ALONE PREPEND "${T_DIR}/")
  ost_test_helper_clashes(clashing DIR "${T_DIR}" SOURCES ${test_sources})
  set_source_files_properties(${T_ALONE} ${clashing} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  # A unit includes its files, so the warning meant for headers (a class deriving from a fixture
  # in an anonymous namespace) would name every fixture of the included files.
  target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
  ost_warnings(${exe})
  if(OST_SANITIZE)
    # The test files themselves are built with AddressSanitizer's plain checks only: the
    # undefined-behaviour and use-after-scope instrumentation of their assertion macros cost
    # half the sanitizer build, while the code under test (the module and the test support)
    # keeps every check.
    # They are not optimised either: their own code runs for a negligible part of a test, and
    # -O0 saves a third of their compile time.
    target_compile_options(${exe} PRIVATE -fno-sanitize=undefined -fno-sanitize-address-use-after-scope -O0)
  endif()
  # CTest starts the program once per test suite: as a position-dependent executable it needs no
  # relocation of its hundreds of thousands of pointers at start, which halves the start-up time
  # under the sanitizers.
  target_link_options(${exe} PRIVATE -no-pie)
  ost_discover_test_suites(${exe} PREFIX "${T_PREFIX}." TIMEOUT 600 ENV "OST_CORPUS_DIR=${OST_CORPUS_DIR}")
endfunction()

# Sets <out> to the test files that must not share a unit: in a unit, a helper function a file
# defines for itself (in an anonymous namespace or static) is seen by the files after it, and a
# call of theirs to a function of the same name (their own, or one the test support declares
# and they name with a using-declaration) can bind to it as a better overload without a word
# from the compiler. A file is compiled alone when a function it defines at file scope has the
# name of a function another test file defines or a header of the test support or of the
# module's tests declares. Helpers of the same name and signature, and classes or constants of
# the same name, stop the build instead; ost_add_tests' ALONE names those files.
function(ost_test_helper_clashes out)
  cmake_parse_arguments(C "" "DIR" "SOURCES" ${ARGN})
  set(def_re "^[A-Za-z_][^;={}()]*[ *&]([A-Za-z_][A-Za-z0-9_]*)\\(")
  set(decl_re "^[ \t]*[A-Za-z_][^;={}()]*[ *&]([A-Za-z_][A-Za-z0-9_]*)\\(")
  file(GLOB headers CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/support/*.h"
    "${CMAKE_SOURCE_DIR}/*/tests/support/*.h")
  file(GLOB_RECURSE module_headers CONFIGURE_DEPENDS "${C_DIR}/*.h")
  list(APPEND headers ${module_headers})
  set(taken "")
  foreach(h IN LISTS headers)
    file(STRINGS "${h}" lines REGEX "${decl_re}")
    foreach(l IN LISTS lines)
      string(REGEX MATCH "${decl_re}" _ "${l}")
      list(APPEND taken "${CMAKE_MATCH_1}")
    endforeach()
  endforeach()
  set(all_defined "")
  foreach(f IN LISTS C_SOURCES)
    file(STRINGS "${f}" lines REGEX "${def_re}")
    set(names "")
    foreach(l IN LISTS lines)
      string(REGEX MATCH "${def_re}" _ "${l}")
      list(APPEND names "${CMAKE_MATCH_1}")
    endforeach()
    list(REMOVE_DUPLICATES names)
    string(MAKE_C_IDENTIFIER "${f}" key)
    set(names_${key} "${names}")
    list(APPEND all_defined ${names})
  endforeach()
  set(result "")
  foreach(f IN LISTS C_SOURCES)
    string(MAKE_C_IDENTIFIER "${f}" key)
    foreach(n IN LISTS names_${key})
      list(FIND taken "${n}" in_support)
      set(others ${all_defined})
      list(FILTER others INCLUDE REGEX "^${n}$")
      list(LENGTH others count)
      if(in_support GREATER -1 OR count GREATER 1)
        list(APPEND result "${f}")
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# One CTest test per test suite of a test program (PREFIX.Suite, running Suite.* in one
# process), listed when CTest starts, as gtest_discover_tests's PRE_TEST mode lists cases.
# Started once per case, the programs spent about a quarter of the test run's processor time
# starting under the sanitizers (0.2-0.5 s each: relocations, the sanitizers' set-up and the
# leak check at exit); a suite's cases share one start. A failing suite names its failing cases
# in its output; `<program> --gtest_filter=Suite.Case` runs one case alone.
# ost_discover_test_suites(target PREFIX prefix TIMEOUT seconds [ENV name=value...])
function(ost_discover_test_suites target)
  cmake_parse_arguments(D "" "PREFIX;TIMEOUT" "ENV" ${ARGN})
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(suites "${dir}/${target}_suites.cmake")
  set(inc "${dir}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${inc}" CONTENT
"if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  if(NOT EXISTS [==[${suites}]==] OR
     NOT [==[${suites}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR
     NOT [==[${suites}]==] IS_NEWER_THAN \${CMAKE_CURRENT_LIST_FILE})
    include([==[${CMAKE_SOURCE_DIR}/cmake/OstGtestSuites.cmake]==])
    ost_gtest_suites(EXE [==[$<TARGET_FILE:${target}>]==] PREFIX [==[${D_PREFIX}]==] WORKING_DIR [==[${dir}]==]
                     OUT [==[${suites}]==] TIMEOUT ${D_TIMEOUT} ENV [==[${D_ENV}]==])
  endif()
  include([==[${suites}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${inc}")
endfunction()

# A libFuzzer target, built with clang (the rest of the build uses g++) under ASan and UBSan and
# run by CTest for a short fixed time. Built in the sanitizer configuration only, and skipped
# where clang is missing.
# ost_add_fuzzer(NAME name SOURCES src... INCLUDES dir... [LIBS -lname...] [SECONDS n] [MAX_LEN n]
#                [DEPENDS file...])
# LIBS may hold generator expressions that give lists (objects of a target built by the main
# compiler under the same sanitizers: they link with clang's runtimes, but only the SOURCES are
# instrumented for coverage).
set(OST_FUZZ_SEED 1 CACHE STRING "Seed of the fuzz tests' inputs (0: a new seed at every run)")
function(ost_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SECONDS;MAX_LEN" "SOURCES;INCLUDES;LIBS;DEPENDS" ${ARGN})
  if(NOT OST_SANITIZE)
    return()
  endif()
  find_program(OST_CLANGXX NAMES clang++ clang++-14)
  if(NOT OST_CLANGXX)
    message(STATUS "clang++ not found: fuzz target ${F_NAME} is not built")
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 65536)
  endif()
  set(include_flags "")
  foreach(d IN LISTS F_INCLUDES)
    list(APPEND include_flags "-I${d}")
  endforeach()
  # Each source is compiled on its own, so the build runs them in parallel, and once per folder
  # and include set: the targets share most of their sources.
  string(MD5 include_key "${include_flags}")
  string(SUBSTRING "${include_key}" 0 8 include_key)
  set(objects "")
  foreach(src IN LISTS F_SOURCES)
    get_filename_component(src "${src}" ABSOLUTE)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    string(REGEX REPLACE "[/.]" "_" rel "${rel}")
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/fuzz_objects/${include_key}/${rel}.o)
    get_property(known DIRECTORY PROPERTY OST_FUZZ_OBJECTS)
    if(NOT obj IN_LIST known)
      set_property(DIRECTORY APPEND PROPERTY OST_FUZZ_OBJECTS ${obj})
      add_custom_command(
        OUTPUT ${obj}
        COMMAND ${OST_CLANGXX} -std=c++20 -O1 -g1 -fno-omit-frame-pointer
                -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                ${include_flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
        DEPENDS ${src}
        DEPFILE ${obj}.d
        COMMENT "Compiling ${rel} for fuzzing with clang"
        VERBATIM COMMAND_EXPAND_LISTS)
    endif()
    list(APPEND objects ${obj})
  endforeach()
  set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME})
  add_custom_command(
    OUTPUT ${fuzzer}
    COMMAND ${OST_CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} ${F_LIBS} -o ${fuzzer}
    DEPENDS ${objects} ${F_DEPENDS}
    COMMENT "Linking fuzz target ${F_NAME}"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(${F_NAME}_build ALL DEPENDS ${fuzzer})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  # A fixed seed makes a test run repeat the same inputs (a slower machine runs a prefix of
  # them), so a failure can be replayed; longer runs with other seeds find what lies further.
  add_test(NAME fuzz.${F_NAME}
    COMMAND ${fuzzer} -max_total_time=${F_SECONDS} -max_len=${F_MAX_LEN} -rss_limit_mb=2048
            -timeout=10 -seed=${OST_FUZZ_SEED} -print_final_stats=1 ${corpus})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES TIMEOUT 120)
endfunction()

# One benchmark program per source file.
# ost_add_benchmarks(DIR dir PATTERN glob LIBS lib... [EXCLUDE stem...])
function(ost_add_benchmarks)
  cmake_parse_arguments(B "" "DIR;PATTERN" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB bench_sources CONFIGURE_DEPENDS "${B_DIR}/${B_PATTERN}")
  foreach(src IN LISTS bench_sources)
    get_filename_component(stem "${src}" NAME_WE)
    if(stem IN_LIST B_EXCLUDE)
      continue()
    endif()
    add_executable(${stem} ${src})
    target_link_libraries(${stem} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
    target_compile_definitions(${stem} PRIVATE OST_CORPUS_DIR="${OST_CORPUS_DIR}")
    ost_warnings(${stem})
  endforeach()
endfunction()
