# Shared build helpers. Directories declare their own targets with these.
#
# Every executable they make links the start-up processor check (library/cpp/cpuid_check)
# ahead of its other libraries, so that the check is its first static initialiser.
#
# Sanitizer trees (K_SANITIZE "thread": ThreadSanitizer; "address": AddressSanitizer with
# UBSan). Every GoogleTest executable (k_add_gtest, k_collect_sources) and every fuzz
# target's corpus replay (k_add_fuzzer) is built there by the target `k_sanitizer_tests`
# and runs all its tests, with the ctest label "sanitize". What is left out is named
# where the executable is declared, one triple per exclusion:
#
#   SANITIZE_EXCLUDE <thread|address> <gtest filter> "<reason>"
#
# <gtest filter> names the suites or tests left out ("TFooTest.*:TBarTest.Baz", gtest's
# ':'-separated patterns), or "*" for the whole executable, which that tree then does not
# build. The reason says why the sanitizer cannot or need not cover them, e.g.
#   SANITIZE_EXCLUDE thread "TFooTest.Huge*" "20x slower under TSan, the same paths run in TFooTest.Small*"
# Leave out only what the tool cannot run (a limitation of the sanitizer, not a fault of
# the code): a finding in the code is fixed, and a false report of a library that is not
# built with the sanitizer goes to tools/tsan.supp (ThreadSanitizer) or tools/lsan.supp
# (LeakSanitizer) with its reason. Death tests (suites named *DeathTest*) do not run under
# a sanitizer (the child they start reports on its own exit), but for those named where the
# executable is declared, one triple each:
#
#   SANITIZE_DEATH_TESTS <thread|address> <gtest filter> "<reason>"
#
# which that tree runs with the sanitizer halting at its first report (ThreadSanitizer's
# halt_on_error=1 appended to TSAN_OPTIONS; AddressSanitizer halts by default), so that a
# report in the child, such as a call that is not async-signal-safe in a crash handler,
# changes how the child ends and fails the test. The configure step of a sanitizer tree
# writes every executable, its exclusions and its death tests to
# <tree>/sanitizer_coverage.txt.
include_guard(GLOBAL)
include(GoogleTest)

# The reason of every ThreadSanitizer exclusion of a test that reflects over protobuf map
# fields.
set(K_TSAN_PROTOBUF_MAPS_REASON
  "Debian's libprotobuf is built without ThreadSanitizer while its headers lay map fields out otherwise under it, so the library crashes reflecting over a map field the test compiled (it runs in the normal and address trees)")

# The suppressions of tools/tsan.supp (ThreadSanitizer tree) and tools/lsan.supp
# (LeakSanitizer, in the AddressSanitizer tree) are compiled into every test executable:
# the sanitizer asks the program for default suppressions and adds those of a file named
# in TSAN_OPTIONS or LSAN_OPTIONS, so that ctest or a test binary run without the options
# finds them too.
function(_k_sanitizer_suppressions file function out)
  set(supp ${CMAKE_SOURCE_DIR}/tools/${file})
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${supp})
  file(READ ${supp} K_SUPPRESSIONS)
  set(K_SUPPRESSIONS_FUNCTION ${function})
  set(source ${CMAKE_BINARY_DIR}/k_${function}.cpp)
  file(CONFIGURE OUTPUT ${source} @ONLY CONTENT [=[
// Generated from tools/@file@ by cmake/KBuild.cmake.
extern "C" const char* @K_SUPPRESSIONS_FUNCTION@()
{
    return R"supp(@K_SUPPRESSIONS@)supp";
}
]=])
  set(${out} ${source} PARENT_SCOPE)
endfunction()
if(K_SANITIZE STREQUAL "thread")
  _k_sanitizer_suppressions(tsan.supp __tsan_default_suppressions K_SANITIZER_SUPPRESSIONS_SOURCE)
elseif(K_SANITIZE STREQUAL "address")
  _k_sanitizer_suppressions(lsan.supp __lsan_default_suppressions K_SANITIZER_SUPPRESSIONS_SOURCE)
endif()

# <tree>/sanitizer_coverage.txt: the test executables of the tree, each followed by what it
# leaves out and why.
function(_k_write_sanitizer_coverage)
  get_property(coverage GLOBAL PROPERTY _K_SANITIZER_COVERAGE)
  file(WRITE ${CMAKE_BINARY_DIR}/sanitizer_coverage.txt "# Test executables under K_SANITIZE=${K_SANITIZE}\n${coverage}")
endfunction()
if(K_SANITIZE)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _k_write_sanitizer_coverage)
endif()

# k_subdirectories(<dir>...)
# Adds each listed subdirectory. A listed directory without a CMakeLists.txt fails the
# configure step: a removed or misspelled directory never drops a component in silence.
function(k_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt is missing")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# k_source_mode(<target> <mode> <file>...)
# Compiles some sources of <target> (which may be declared in a parent directory) in a mode
# of their own; the reason stays beside the call.
#   BASE_ISA     for the base x86-64 instruction set instead of the tree's SSE4.2: code that
#                runs before the start-up processor check has checked the processor.
#   CXX23        as C++23 where GCC before 13 is the compiler: its standard library declares
#                some C++23 members (std::string::resize_and_overwrite) only in that mode,
#                while later compilers build the file as C++20 like the rest.
#   THIRD_PARTY  without warnings: code of another project, compiled here from its sources.
function(k_source_mode target mode)
  if(mode STREQUAL "BASE_ISA")
    set(options -mno-sse4.2)
  elseif(mode STREQUAL "CXX23")
    if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
      return()
    endif()
    set(options ${CMAKE_CXX23_STANDARD_COMPILE_OPTION})
  elseif(mode STREQUAL "THIRD_PARTY")
    set(options -w)
  else()
    message(FATAL_ERROR "k_source_mode(${target}): mode \"${mode}\" is not BASE_ISA, CXX23 or THIRD_PARTY")
  endif()
  if(NOT ARGN)
    message(FATAL_ERROR "k_source_mode(${target} ${mode}): no files")
  endif()
  set_property(SOURCE ${ARGN} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${options})
endfunction()

# k_patched_headers(<out var> FROM <dir> GLOBS <pattern>... REGEX <regex> REPLACE <replacement>)
# A copy of the headers under <dir> that match GLOBS (relative to <dir>), with REGEX replaced
# by <replacement> in each, made when the tree is configured under
# <current build dir>/patched_headers/<name of dir>: for headers of a Debian package that
# this tree's language mode refuses. <out var> names the directory to put first in the
# include path (target_include_directories(... BEFORE ...)). A file is rewritten only when
# its text changes, so that what includes it is not rebuilt for nothing; the configure
# step runs again when the first matching header changes (a package upgrade).
function(k_patched_headers out)
  cmake_parse_arguments(ARG "" "FROM;REGEX;REPLACE" "GLOBS" ${ARGN})
  if(NOT ARG_FROM OR NOT ARG_GLOBS OR NOT DEFINED ARG_REGEX OR NOT DEFINED ARG_REPLACE)
    message(FATAL_ERROR "k_patched_headers: FROM, GLOBS, REGEX and REPLACE are required")
  endif()
  get_filename_component(name ${ARG_FROM} NAME)
  set(root ${CMAKE_CURRENT_BINARY_DIR}/patched_headers)
  set(globs)
  foreach(glob IN LISTS ARG_GLOBS)
    list(APPEND globs ${ARG_FROM}/${glob})
  endforeach()
  file(GLOB_RECURSE headers RELATIVE ${ARG_FROM} ${globs})
  if(NOT headers)
    message(FATAL_ERROR "k_patched_headers: no header in ${ARG_FROM} matches ${ARG_GLOBS}")
  endif()
  list(SORT headers)
  foreach(header IN LISTS headers)
    file(READ ${ARG_FROM}/${header} text)
    string(REGEX REPLACE "${ARG_REGEX}" "${ARG_REPLACE}" text "${text}")
    file(WRITE ${root}/${name}/${header}.tmp "${text}")
    file(COPY_FILE ${root}/${name}/${header}.tmp ${root}/${name}/${header} ONLY_IF_DIFFERENT)
    file(REMOVE ${root}/${name}/${header}.tmp)
  endforeach()
  list(GET headers 0 first)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_FROM}/${first})
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# k_check_includes(<target> FORBID <prefix>... REASON "<why>")
# Keeps a library off the headers of the layers above it, which the link-graph check
# cannot see: no source or header under <target>'s directory (its subdirectories too) may
# include a path that starts with one of the prefixes ("zr/" forbids <zr/...>). Checked
# when the tree is configured and, for the files that changed, before <target> is built.
include(KCheckIncludes)
function(k_check_includes target)
  cmake_parse_arguments(ARG "" "REASON" "FORBID" ${ARGN})
  if(NOT ARG_FORBID OR NOT ARG_REASON)
    message(FATAL_ERROR "k_check_includes(${target}): FORBID and REASON are required")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  _k_check_includes("${files}" "${ARG_FORBID}" "${ARG_REASON}")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_includes.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DK_FORBID=${ARG_FORBID}" "-DK_REASON=${ARG_REASON}"
      -DK_STAMP=${stamp} "-DK_FILES=${files}" -P ${CMAKE_SOURCE_DIR}/cmake/KCheckIncludes.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/KCheckIncludes.cmake
    COMMENT "Checking the includes of ${target}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# k_registering_library(<target>)
# An object library for code that registers itself from static initialisers that nothing
# else names (a block codec enters its names in the codec registry), which a linker would
# drop from a static archive. Every executable or shared object that links <target>,
# directly or through other libraries, takes its objects as sources of its own, once;
# a static library that links it holds a copy that no program needs. Give it sources and
# libraries as to any other library (k_collect_sources, target_link_libraries).
function(k_registering_library target)
  add_library(${target} OBJECT)
  target_sources(${target} INTERFACE $<TARGET_OBJECTS:${target}>)
endfunction()

# k_collect_sources(<target> [TEST_TARGET <name>] [TEST_DEPS ...] [TEST_DEFINITIONS ...]
#                   [SANITIZE_EXCLUDE <mode> <gtest filter> <reason>...]
#                   [SANITIZE_DEATH_TESTS <mode> <gtest filter> <reason>...]
#                   [WAITING_DEATH_TESTS <gtest filter> <reason>...])
#
# Adds the directory's sources to <target>: every *.cpp, *.c and *.S except
# *_test.cpp, *_bench.cpp and *_fuzz.cpp. The *_test.cpp files form one
# GoogleTest executable per directory (default name: the directory path with
# '/' replaced by '_' plus "_test"), registered with ctest. TEST_DEPS,
# TEST_DEFINITIONS, SANITIZE_EXCLUDE, SANITIZE_DEATH_TESTS and WAITING_DEATH_TESTS go to that executable
# (see k_add_gtest).
function(k_collect_sources target)
  cmake_parse_arguments(ARG "" "TEST_TARGET" "TEST_DEPS;TEST_DEFINITIONS;SANITIZE_EXCLUDE;SANITIZE_DEATH_TESTS;WAITING_DEATH_TESTS;SANITIZE" ${ARGN})
  _k_reject_sanitize_opt_in("k_collect_sources(${target})" "${ARG_SANITIZE}")
  file(GLOB srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/*.c
    ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  list(FILTER srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  if(srcs)
    target_sources(${target} PRIVATE ${srcs})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    if(ARG_TEST_DEPS OR ARG_TEST_DEFINITIONS OR ARG_SANITIZE_EXCLUDE OR ARG_SANITIZE_DEATH_TESTS OR ARG_WAITING_DEATH_TESTS OR ARG_TEST_TARGET)
      message(FATAL_ERROR "k_collect_sources(${target}): test options given, but ${CMAKE_CURRENT_SOURCE_DIR} has no *_test.cpp")
    endif()
    return()
  endif()
  if(ARG_TEST_TARGET)
    set(test_name ${ARG_TEST_TARGET})
  else()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" test_name "${rel}_test")
  endif()
  k_add_gtest(${test_name} SOURCES ${tests} DEPS ${target} ${ARG_TEST_DEPS}
    DEFINITIONS ${ARG_TEST_DEFINITIONS} SANITIZE_EXCLUDE ${ARG_SANITIZE_EXCLUDE}
    SANITIZE_DEATH_TESTS ${ARG_SANITIZE_DEATH_TESTS} WAITING_DEATH_TESTS ${ARG_WAITING_DEATH_TESTS})
endfunction()

# k_add_gtest(<name> SOURCES ... [DEPS ...] [DEFINITIONS ...]
#             [SANITIZE_EXCLUDE <mode> <gtest filter> <reason>...]
#             [SANITIZE_DEATH_TESTS <mode> <gtest filter> <reason>...]
#             [WAITING_DEATH_TESTS <gtest filter> <reason>...])
#
# A GoogleTest executable, one ctest test per test case, with the tree's main
# (cmake/gtest_main.cpp: death tests start the executable again rather than fork it). In
# the plain tree its death tests run again, repeated, as <name>.death_tests_repeated.N
# (see _k_death_tests_repeated for WAITING_DEATH_TESTS). In a sanitizer tree it is part of
# `k_sanitizer_tests` and its tests carry the label "sanitize", less the exclusions of that
# tree's mode and with its SANITIZE_DEATH_TESTS (see the top of this file).
function(k_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;DEFINITIONS;SANITIZE_EXCLUDE;SANITIZE_DEATH_TESTS;WAITING_DEATH_TESTS;SANITIZE" ${ARGN})
  _k_reject_sanitize_opt_in("k_add_gtest(${name})" "${ARG_SANITIZE}")
  if(NOT TARGET k_gtest_main)
    add_library(k_gtest_main OBJECT ${CMAKE_SOURCE_DIR}/cmake/gtest_main.cpp)
    target_link_libraries(k_gtest_main PUBLIC GTest::gtest)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE cpuid_check ${ARG_DEPS} zralloc_jemalloc GTest::gmock k_gtest_main Threads::Threads)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  # Checked in every tree, so that a malformed triple fails where it is written.
  _k_sanitize_triples("k_add_gtest(${name}): SANITIZE_EXCLUDE" "without" excluded notes ${ARG_SANITIZE_EXCLUDE})
  _k_sanitize_triples("k_add_gtest(${name}): SANITIZE_DEATH_TESTS" "with the death tests" death_tests death_notes
    ${ARG_SANITIZE_DEATH_TESTS})
  string(APPEND notes "${death_notes}")
  set(whole FALSE)
  if("*" IN_LIST excluded)
    set(whole TRUE)
    list(REMOVE_ITEM excluded "*")
  endif()
  set(waiting)
  set(rest ${ARG_WAITING_DEATH_TESTS})
  while(rest)
    list(LENGTH rest n)
    if(n LESS 2)
      message(FATAL_ERROR "k_add_gtest(${name}): WAITING_DEATH_TESTS takes pairs <gtest filter> <reason>; left over: ${rest}")
    endif()
    list(POP_FRONT rest filter reason)
    _k_check_filter_and_reason("k_add_gtest(${name}): WAITING_DEATH_TESTS" "${filter}" "${reason}")
    list(APPEND waiting ${filter})
  endwhile()
  if(NOT K_SANITIZE)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    _k_death_tests_repeated(${name} "${waiting}" ${ARG_SOURCES})
    return()
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY _K_SANITIZER_COVERAGE "${name}\n${notes}")
  if(whole)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  _k_sanitizer_test_executable(${name})
  if(death_tests)
    list(JOIN death_tests ":" positive)
    set(filter "${positive}")
    if(excluded)
      list(JOIN excluded ":" negative)
      string(APPEND filter "-${negative}")
    endif()
    set(halt)
    if(K_SANITIZE STREQUAL "thread")
      set(halt ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append::halt_on_error=1")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      TEST_FILTER "${filter}"
      PROPERTIES LABELS sanitize ${halt})
  endif()
  list(APPEND excluded "*DeathTest*")
  list(JOIN excluded ":" negative)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    TEST_FILTER "*-${negative}"
    PROPERTIES LABELS sanitize)
endfunction()

# Reads triples <thread|address> <gtest filter> <reason> of the option named in <where>:
# <out_filters> gets the filters of this tree's mode, <out_notes> a line for each of them,
# "<label> <filter>: <reason>", for sanitizer_coverage.txt.
function(_k_sanitize_triples where label out_filters out_notes)
  set(filters)
  set(notes)
  set(rest ${ARGN})
  while(rest)
    list(LENGTH rest n)
    if(n LESS 3)
      message(FATAL_ERROR "${where} takes triples <thread|address> <gtest filter> <reason>; left over: ${rest}")
    endif()
    list(POP_FRONT rest mode filter reason)
    if(NOT mode MATCHES "^(thread|address)$")
      message(FATAL_ERROR "${where} mode \"${mode}\" is not thread or address")
    endif()
    _k_check_filter_and_reason("${where} ${mode}" "${filter}" "${reason}")
    if(mode STREQUAL K_SANITIZE)
      list(APPEND filters ${filter})
      string(APPEND notes "  ${label} ${filter}: ${reason}\n")
    endif()
  endwhile()
  set(${out_filters} ${filters} PARENT_SCOPE)
  set(${out_notes} "${notes}" PARENT_SCOPE)
endfunction()

# Fails the configure step unless <filter> is a gtest filter and <reason> says something;
# <where> names the declaration and its option.
function(_k_check_filter_and_reason where filter reason)
  if(filter STREQUAL "" OR filter MATCHES "[ -]")
    message(FATAL_ERROR "${where}: \"${filter}\" is not a gtest filter (patterns joined by ':')")
  endif()
  if(NOT reason MATCHES "[a-zA-Z].* ")
    message(FATAL_ERROR "${where} ${filter} gives no reason")
  endif()
endfunction()

# <name>.death_tests_repeated.1 and .2: the executable's death tests 10 times over in each
# of two processes, so that a test that hangs, or fails, once the process has run it (and
# the tests before it) already shows. The death tests are the suites named *DeathTest* and every test of
# <sources> whose body starts a child process with GoogleTest's death assertions
# (EXPECT_DEATH, ASSERT_EXIT, ...) or EXPECT_IN_FRESH_PROCESS (util/system/testing/
# fresh_process.h); an assertion in a helper counts for the test written above it. The
# sources are read when the tree is configured, and a change to one configures it again.
# The timeout only turns a hang into a failure: the entry takes seconds to a minute.
#
# <waiting> lists the gtest filters of death tests that wait on purpose (WAITING_DEATH_TESTS:
# the deadline they test is seconds long). They stay out of that entry; all the death
# tests, those included, run twice over in <name>.waiting_death_tests_repeated.
function(_k_death_tests_repeated name waiting)
  set(found FALSE)
  set(selected)
  set(test_macro "(TYPED_TEST|TEST_P|TEST_F|TEST)\\([ \n]*([A-Za-z0-9_]+)[ \n]*,[ \n]*([A-Za-z0-9_]+)[ \n]*\\)")
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT path MATCHES "\\.(cpp|cc)$" OR NOT EXISTS ${path})
      continue()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} text)
    string(REGEX MATCHALL "${test_macro}|(EXPECT|ASSERT)_(DEBUG_)?(DEATH|EXIT)|EXPECT_IN_FRESH_PROCESS" tokens "${text}")
    set(current)
    foreach(token IN LISTS tokens)
      if(token MATCHES "^${test_macro}$")
        set(kind ${CMAKE_MATCH_1})
        set(suite ${CMAKE_MATCH_2})
        set(test ${CMAKE_MATCH_3})
        if(kind STREQUAL "TYPED_TEST")
          set(current "${suite}/*.${test}")
        elseif(kind STREQUAL "TEST_P")
          set(current "*/${suite}.${test}/*")
        else()
          set(current "${suite}.${test}")
        endif()
        if(suite MATCHES "DeathTest")
          set(found TRUE)
        endif()
      elseif(current)
        set(found TRUE)
        if(NOT current MATCHES "DeathTest")
          list(APPEND selected ${current})
        endif()
      endif()
    endforeach()
  endforeach()
  if(NOT found)
    if(waiting)
      message(FATAL_ERROR "k_add_gtest(${name}): WAITING_DEATH_TESTS given, but its sources hold no death test")
    endif()
    return()
  endif()
  list(REMOVE_DUPLICATES selected)
  list(PREPEND selected "*DeathTest*")
  list(JOIN selected ":" filter)
  set(negative)
  if(waiting)
    list(JOIN waiting ":" negative)
    set(negative "-${negative}")
    add_test(NAME ${name}.waiting_death_tests_repeated
      COMMAND ${name} --gtest_repeat=2 --gtest_filter=${filter}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name}.waiting_death_tests_repeated PROPERTIES TIMEOUT 1200)
  endif()
  # Two processes of ten rounds each rather than one of twenty: a test that fails once the
  # tests before it have run shows in either, and neither entry sets the stage's length.
  foreach(round 1 2)
    add_test(NAME ${name}.death_tests_repeated.${round}
      COMMAND ${name} --gtest_repeat=10 --gtest_filter=${filter}${negative}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name}.death_tests_repeated.${round} PROPERTIES TIMEOUT 1200)
  endforeach()
endfunction()

# A test executable of a sanitizer tree: built by `k_sanitizer_tests`, with the tree's
# suppressions compiled in.
function(_k_sanitizer_test_executable target)
  target_sources(${target} PRIVATE ${K_SANITIZER_SUPPRESSIONS_SOURCE})
  if(NOT TARGET k_sanitizer_tests)
    add_custom_target(k_sanitizer_tests)
  endif()
  add_dependencies(k_sanitizer_tests ${target})
endfunction()

# The opt-in form of earlier trees: every executable now runs under both sanitizers.
function(_k_reject_sanitize_opt_in where values)
  if(values)
    message(FATAL_ERROR "${where}: SANITIZE is gone, every test executable runs under both sanitizers; "
      "drop it, or leave suites out with SANITIZE_EXCLUDE <thread|address> <gtest filter> <reason>")
  endif()
endfunction()

# k_build_paths(<target> <NAME> <path> [<NAME> <path>...])
# Paths of this checkout and build tree that a target's code needs (a script to run, a
# program the build makes), as `extern const char NAME[]`, defined in a generated unit of
# their own; the code declares what it uses. As compile definitions they would make every
# unit of the target differ from one clone to the next, and ccache would compile them all
# again in each new clone. A path may be a generator expression.
function(k_build_paths target)
  set(text "// Paths of this build tree, written by k_build_paths (cmake/KBuild.cmake).\n")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest name path)
    string(APPEND text "extern const char ${name}[] = \"${path}\";\n")
  endwhile()
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_paths.cpp)
  file(GENERATE OUTPUT ${unit} CONTENT "${text}")
  target_sources(${target} PRIVATE ${unit})
endfunction()

# k_add_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark executable.
function(k_add_bench name)
  if(NOT K_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE cpuid_check ${ARG_DEPS} zralloc_jemalloc benchmark::benchmark Threads::Threads)
endfunction()

# k_add_fuzzer(<name> SOURCES ... [DEPS ...] [CORPUS dir])
# With K_FUZZ: a libFuzzer executable. Without: a replay executable that runs
# the fuzz entry point over every file of the saved corpus, as the ctest test
# <name>.replay; a sanitizer tree builds it in `k_sanitizer_tests` and labels the replay
# "sanitize".
function(k_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE cpuid_check ${ARG_DEPS} zralloc_jemalloc)
  if(K_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    return()
  endif()
  target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
  if(NOT ARG_CORPUS)
    return()
  endif()
  add_test(NAME ${name}.replay COMMAND ${name} ${ARG_CORPUS})
  if(K_SANITIZE)
    file(RELATIVE_PATH corpus ${CMAKE_SOURCE_DIR} ${ARG_CORPUS})
    set_property(GLOBAL APPEND_STRING PROPERTY _K_SANITIZER_COVERAGE "${name} (replays ${corpus})\n")
    _k_sanitizer_test_executable(${name})
    set_tests_properties(${name}.replay PROPERTIES LABELS sanitize)
  endif()
endfunction()

# k_check_link_graph()
# Fails the configure step when the static libraries of the tree link each other in a
# cycle. Call once, after every directory is read.
function(k_check_link_graph)
  _k_all_targets(all ${CMAKE_SOURCE_DIR})
  set(libs)
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|SHARED_LIBRARY)$")
      list(APPEND libs ${t})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY _K_LINK_LIBS "${libs}")
  foreach(t IN LISTS libs)
    set_property(GLOBAL PROPERTY _K_LINK_STATE_${t} "")
  endforeach()
  foreach(t IN LISTS libs)
    _k_link_visit(${t} "")
  endforeach()
endfunction()

function(_k_all_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _k_all_targets(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Depth-first walk; state "" unvisited, "open" on the current path, "done" finished.
function(_k_link_visit t path)
  get_property(state GLOBAL PROPERTY _K_LINK_STATE_${t})
  if(state STREQUAL "done")
    return()
  endif()
  if(state STREQUAL "open")
    list(JOIN path " -> " chain)
    message(FATAL_ERROR "Libraries link in a cycle: ${chain} -> ${t}")
  endif()
  set_property(GLOBAL PROPERTY _K_LINK_STATE_${t} open)
  get_property(libs GLOBAL PROPERTY _K_LINK_LIBS)
  get_target_property(direct ${t} LINK_LIBRARIES)
  get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
  foreach(dep IN LISTS direct iface)
    # Generator expressions such as $<LINK_LIBRARY:...,x> name their library last.
    string(REGEX REPLACE "^\\$<[A-Z_]+:([^,>]*,)?([^>]*)>$" "\\2" dep "${dep}")
    if(dep IN_LIST libs)
      set(next ${path})
      list(APPEND next ${t})
      _k_link_visit(${dep} "${next}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY _K_LINK_STATE_${t} done)
endfunction()
