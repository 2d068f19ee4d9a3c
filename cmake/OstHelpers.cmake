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
# The test files are compiled up to eight to a unit (a unity build): each file alone spends most
# of its time on the same headers and on the same gtest and library templates, which a unit
# compiles once for its files. ost_test_units keeps apart the files that could change one
# another's meaning in a unit; ALONE names files (relative to DIR) to compile on their own
# regardless.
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
  list(TRANSFORM T_ALONE PREPEND "${T_DIR}/")
  ost_test_units(${exe} DIR "${T_DIR}" SOURCES ${test_sources} ALONE ${T_ALONE})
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

# Sets <out> to the first of the names after <words> that occurs in <words> (a file's words as a
# list with ';' at both ends), or to "" when none does.
function(ost_first_named out words)
  foreach(n IN LISTS ARGN)
    string(FIND "${words}" ";${n};" at)
    if(at GREATER -1)
      set(${out} "${n}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Puts the test files of <exe> into units of at most eight files (UNITY_GROUP), keeping apart
# the files that could change one another's meaning. A unit includes its files one after the
# other, so whatever a file declares at file scope (a helper in an anonymous namespace or static,
# a class, a constant, a using-declaration or -directive) and whatever the headers it includes
# declare are seen by the files after it: a call of a later file to a function of the same name
# (its own helper, or one the test support declares) could bind to the earlier one as a better
# overload without a word from the compiler, and a class or constant of the same name would stop
# the build. A file joins a unit only when, for every file already in it:
#   - no name that file declares at file scope occurs in it (as any word: a call, an address
#     taken, a definition of its own), except a using-declaration it has too and a type alias or
#     using-declaration of a type a test header declares (which names no function: it is kept
#     apart only from an alias of the same name as another type; a name of the same spelling for
#     another type makes the build stop, not change);
#   - it has every using-directive that file has (their namespaces' names would become visible),
#     or, for a namespace of the test support, no name of a function or constant the namespace's
#     headers declare occurs in it;
#   - no name declared outside a named namespace by a test header that file includes (directly
#     or through another test header: the support headers and the module's tests' headers) and it
#     does not include occurs in it (a test header closes a named namespace with
#     "}  // namespace").
# Otherwise the file goes into the next unit with room where this holds, or starts one
# (`cmake --log-level=DEBUG` says why a file is not in a unit). The files listed in ALONE
# (absolute paths) are compiled on their own.
# ost_test_units(exe DIR dir SOURCES file... [ALONE file...])
function(ost_test_units exe)
  cmake_parse_arguments(U "" "DIR" "SOURCES;ALONE" ${ARGN})
  set(id "[A-Za-z_][A-Za-z0-9_]*")
  # Names declared at file scope (lines starting in the first column): functions, classes,
  # structs, unions and enums, variables and constants, aliases, using-declarations, macros.
  # (Regular expressions hold ";", so they are kept in variables of their own, not in a list.)
  set(decl_re_1 "^[A-Za-z_][^;={}()]*[ *&](${id})\\(")
  set(decl_re_2 "^(template *<[^;{}]*> *)?(class|struct|union|enum|enum class|enum struct) +(\\[\\[[^]]*\\]\\] *)?(${id})")
  set(decl_re_3 "^[A-Za-z_][^;={}()]*[ *&](${id}) *(\\[[^]]*\\] *)*(=|{|;|$)")
  set(decl_re_4 "^using +(${id}) *= *([^;]*[^; ])")
  set(decl_re_5 "^using +([A-Za-z0-9_:]*::(${id})) *(;|$)")
  set(decl_re_6 "^typedef [^;]*[ *&](${id}) *(;|$)")
  set(decl_re_7 "^MATCHER[A-Z0-9_]*\\((${id})")
  set(decl_re_8 "^ACTION[A-Z0-9_]*\\((${id})")
  set(skip_re "^(namespace|using namespace|return|TEST|TYPED_TEST|INSTANTIATE|REGISTER|#include|#pragma|extern \"C\")")

  # The test headers a file may include, by file name.
  file(GLOB headers CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/support/*.h"
    "${CMAKE_SOURCE_DIR}/*/tests/support/*.h")
  file(GLOB_RECURSE module_headers CONFIGURE_DEPENDS "${U_DIR}/*.h")
  list(APPEND headers ${module_headers})
  list(REMOVE_DUPLICATES headers)

  # Reads FILE: <key>_decl (names declared at file scope), <key>_dirs (using-directives),
  # <key>_incs (file names of the quoted includes), <key>_words (";word;...;" of every word).
  macro(ost_scan_file f key with_words)
    file(STRINGS "${f}" lines)
    set(${key}_decl "")
    set(${key}_dirs "")
    set(${key}_incs "")
    set(${key}_alias "")
    set(${key}_usings "")
    set(${key}_types "")
    set(${key}_gdecl "")
    set(named_ns FALSE)
    foreach(l IN LISTS lines)
      if(l MATCHES "^namespace [A-Za-z0-9_:]+ *{")
        set(named_ns TRUE)
      elseif(l MATCHES "^} *// *namespace")
        set(named_ns FALSE)
      endif()
      if(l MATCHES "^#include \"([^\"]+)\"")
        get_filename_component(inc "${CMAKE_MATCH_1}" NAME)
        list(APPEND ${key}_incs "${inc}")
      elseif(l MATCHES "^using namespace +([A-Za-z0-9_:]+)")
        list(APPEND ${key}_dirs "${CMAKE_MATCH_1}")
      endif()
      if(l MATCHES "^#define +(${id})")
        list(APPEND ${key}_decl "${CMAKE_MATCH_1}")
        list(APPEND ${key}_gdecl "${CMAKE_MATCH_1}")
      elseif(l MATCHES "${decl_re_4}")
        # An alias may be declared again as the same type, a using-declaration again for the
        # same name: kept as name=what it names.
        list(APPEND ${key}_alias "${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
        list(APPEND ${key}_types "${CMAKE_MATCH_1}")
        if(named_ns)
          list(APPEND ${key}_decl "${CMAKE_MATCH_1}")
        endif()
      elseif(l MATCHES "${decl_re_5}")
        list(APPEND ${key}_usings "${CMAKE_MATCH_2}=${CMAKE_MATCH_1}")
        if(named_ns)
          list(APPEND ${key}_decl "${CMAKE_MATCH_2}")
        endif()
      elseif(NOT l MATCHES "${skip_re}" AND l MATCHES "^[A-Za-z_]")
        foreach(i 1 2 3 6 7 8)
          if(l MATCHES "${decl_re_${i}}")
            # The name is the last group that matched an identifier (each if(MATCHES) resets
            # the groups, so they are copied first).
            set(groups "${CMAKE_MATCH_4}" "${CMAKE_MATCH_3}" "${CMAKE_MATCH_1}")
            foreach(g IN LISTS groups)
              if(g MATCHES "^${id}$")
                if(i EQUAL 2)
                  list(APPEND ${key}_types "${g}")
                endif()
                list(APPEND ${key}_decl "${g}")
                if(NOT named_ns)
                  list(APPEND ${key}_gdecl "${g}")
                endif()
                break()
              endif()
            endforeach()
          endif()
        endforeach()
      endif()
    endforeach()
    list(REMOVE_DUPLICATES ${key}_decl)
    list(REMOVE_DUPLICATES ${key}_dirs)
    if(${with_words})
      file(READ "${f}" text)
      # Lines that are comments alone hold no use of a name.
      string(REGEX REPLACE "(^|\n)[ \t]*//[^\n]*" "\\1" text "${text}")
      string(REGEX MATCHALL "${id}" words "${text}")
      list(REMOVE_DUPLICATES words)
      string(JOIN ";" ${key}_words ${words})
      set(${key}_words ";${${key}_words};")
    endif()
  endmacro()

  set(header_names "")
  set(header_types "")
  set(test_namespaces "")
  foreach(h IN LISTS headers)
    get_filename_component(name "${h}" NAME)
    string(MAKE_C_IDENTIFIER "h_${name}" hkey)
    ost_scan_file("${h}" ${hkey}_own FALSE)
    list(APPEND ${hkey}_decl ${${hkey}_own_gdecl})
    list(APPEND ${hkey}_incs ${${hkey}_own_incs})
    list(APPEND header_names "${name}")
    list(APPEND header_types ${${hkey}_own_types})
    # The names a test namespace may hold: those its headers declare.
    file(STRINGS "${h}" opened REGEX "^namespace [A-Za-z0-9_:]+ *{")
    foreach(l IN LISTS opened)
      string(REGEX REPLACE "^namespace ([A-Za-z0-9_:]+).*" "\\1" ns "${l}")
      string(MAKE_C_IDENTIFIER "ns_${ns}" nkey)
      list(APPEND ${nkey}_names ${${hkey}_own_decl})
      list(APPEND test_namespaces "${ns}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES header_names)

  # The test headers a file includes, directly or through other test headers, and their names.
  macro(ost_header_closure key)
    set(pending ${${key}_incs})
    set(${key}_headers "")
    while(pending)
      list(POP_FRONT pending name)
      if(name IN_LIST header_names AND NOT name IN_LIST ${key}_headers)
        list(APPEND ${key}_headers "${name}")
        string(MAKE_C_IDENTIFIER "h_${name}" hkey)
        list(APPEND pending ${${hkey}_incs})
      endif()
    endwhile()
    set(${key}_hdecl "")
    foreach(name IN LISTS ${key}_headers)
      string(MAKE_C_IDENTIFIER "h_${name}" hkey)
      list(APPEND ${key}_hdecl ${${hkey}_decl})
    endforeach()
    list(REMOVE_DUPLICATES ${key}_hdecl)
  endmacro()

  set(unit_count 0)
  list(SORT U_SOURCES)
  # A file with a using-directive of a namespace outside the test support keeps every file after
  # it out of its unit: those files come last, each at the end of a unit. The program's sources
  # are listed in this order, which a unit follows.
  set(first "")
  set(last "")
  foreach(f IN LISTS U_SOURCES)
    if(f IN_LIST U_ALONE)
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${f}" x)
    ost_scan_file("${f}" ${x} TRUE)
    ost_header_closure(${x})
    set(outside ${${x}_dirs})
    if(outside AND test_namespaces)
      list(REMOVE_ITEM outside ${test_namespaces})
    endif()
    if(outside)
      list(APPEND last "${f}")
    else()
      list(APPEND first "${f}")
    endif()
  endforeach()
  foreach(f IN LISTS first last)
    string(MAKE_C_IDENTIFIER "${f}" x)
    set(placed "")
    set(u 0)
    while(u LESS unit_count)
      math(EXPR u "${u} + 1")
      list(LENGTH unit_${u} size)
      if(size GREATER_EQUAL 8)
        continue()
      endif()
      set(clash "")
      foreach(m IN LISTS unit_${u})
        ost_first_named(clash "${${x}_words}" ${${m}_decl})
        if(NOT clash)
          # A using-declaration of the earlier file is harmless to a later one that has it too.
          foreach(a IN LISTS ${m}_usings)
            string(REGEX REPLACE "=.*" "" n "${a}")
            if(n IN_LIST header_types)
              continue()
            endif()
            string(FIND "${${x}_words}" ";${n};" at)
            if(at GREATER -1 AND NOT a IN_LIST ${x}_usings)
              set(clash "${n}")
              break()
            endif()
          endforeach()
          # A type alias names a type, never a function: a later file whose name of the same
          # spelling means another type stops the build (ambiguous), so only a later alias of
          # the same name as another type is kept apart.
          foreach(a IN LISTS ${m}_alias)
            string(REGEX REPLACE "=.*" "" n "${a}")
            foreach(b IN LISTS ${x}_alias)
              if(b MATCHES "^${n}=" AND NOT a STREQUAL b)
                set(clash "${n}")
                break()
              endif()
            endforeach()
          endforeach()
        endif()
        if(NOT clash)
          foreach(d IN LISTS ${m}_dirs)
            if(d IN_LIST ${x}_dirs)
              continue()
            endif()
            if(NOT d IN_LIST test_namespaces)
              set(clash "using namespace ${d}")
              break()
            endif()
            # A test namespace of the support: harmless unless a name it holds occurs.
            string(MAKE_C_IDENTIFIER "ns_${d}" nkey)
            set(names ${${nkey}_names})
            if(names AND header_types)
              list(REMOVE_ITEM names ${header_types})
            endif()
            ost_first_named(hit "${${x}_words}" ${names})
            if(hit)
              set(clash "using namespace ${d}: ${hit}")
              break()
            endif()
          endforeach()
        endif()
        if(NOT clash)
          set(unseen ${${m}_hdecl})
          if(unseen AND ${x}_hdecl)
            list(REMOVE_ITEM unseen ${${x}_hdecl})
          endif()
          ost_first_named(clash "${${x}_words}" ${unseen})
        endif()
        if(clash)
          message(DEBUG "${exe}: ${f} not after ${m} in unit ${u} (${clash})")
          break()
        endif()
      endforeach()
      if(NOT clash)
        set(placed ${u})
        break()
      endif()
    endwhile()
    if(NOT placed)
      math(EXPR unit_count "${unit_count} + 1")
      set(placed ${unit_count})
    endif()
    list(APPEND unit_${placed} ${x})
    set_source_files_properties("${f}" PROPERTIES UNITY_GROUP "${exe}_${placed}")
  endforeach()
  set_source_files_properties(${U_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP
    SOURCES "${first};${last};${U_ALONE}")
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
    # Normalised, so that the same folder reached through another target's folder ("x/../..")
    # gives the same include set.
    get_filename_component(d "${d}" ABSOLUTE)
    list(APPEND include_flags "-I${d}")
  endforeach()
  # Each source is compiled on its own, so the build runs them in parallel, and once per folder
  # and include set: the targets share most of their sources.
  string(MD5 include_key "${include_flags}")
  string(SUBSTRING "${include_key}" 0 8 include_key)
  set(clang_flags -std=c++20 -O1 -g1 -fno-omit-frame-pointer
      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  # The standard headers that nearly every source includes are parsed once per folder into a
  # precompiled header (built with the objects' own flags) that each object starts from.
  set(pch_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz_objects/pch)
  set(pch ${pch_dir}/fuzz_std.h.pch)
  get_property(pch_known DIRECTORY PROPERTY OST_FUZZ_PCH SET)
  if(NOT pch_known)
    set_property(DIRECTORY PROPERTY OST_FUZZ_PCH ${pch})
    set(pch_header ${pch_dir}/fuzz_std.h)
    set(pch_text "")
    foreach(h algorithm array atomic cstdint cstring ctime functional map memory mutex new string
              string_view system_error utility vector)
      string(APPEND pch_text "#include <${h}>\n")
    endforeach()
    file(CONFIGURE OUTPUT ${pch_header} CONTENT "${pch_text}")
    add_custom_command(
      OUTPUT ${pch}
      COMMAND ${OST_CLANGXX} ${clang_flags} -x c++-header -MD -MF ${pch}.d ${pch_header} -o ${pch}
      DEPENDS ${pch_header}
      DEPFILE ${pch}.d
      COMMENT "Precompiling the standard headers for fuzzing with clang"
      VERBATIM COMMAND_EXPAND_LISTS)
  endif()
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
        COMMAND ${OST_CLANGXX} ${clang_flags} -include-pch ${pch}
                ${include_flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
        DEPENDS ${src} ${pch}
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
