# Shared build helpers. Directories declare their own targets with these.
#
# Every executable they make links the start-up processor check (library/cpp/cpuid_check)
# ahead of its other libraries, so that the check is its first static initialiser.
include_guard(GLOBAL)
include(GoogleTest)

# ThreadSanitizer tree: the suppressions of tools/tsan.supp are compiled into every test
# executable (ThreadSanitizer asks the program for default suppressions and adds those of
# a file named in TSAN_OPTIONS), so that ctest or a test binary run without the options
# finds them too.
if(K_SANITIZE STREQUAL "thread")
  set(_k_tsan_supp ${CMAKE_SOURCE_DIR}/tools/tsan.supp)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_k_tsan_supp})
  file(READ ${_k_tsan_supp} K_TSAN_SUPPRESSIONS)
  set(K_TSAN_SUPPRESSIONS_SOURCE ${CMAKE_BINARY_DIR}/k_tsan_suppressions.cpp)
  file(CONFIGURE OUTPUT ${K_TSAN_SUPPRESSIONS_SOURCE} @ONLY CONTENT [=[
// Generated from tools/tsan.supp by cmake/KBuild.cmake.
extern "C" const char* __tsan_default_suppressions()
{
    return R"supp(@K_TSAN_SUPPRESSIONS@)supp";
}
]=])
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
#                   [SANITIZE <mode>[:<gtest filter>]...])
#
# Adds the directory's sources to <target>: every *.cpp, *.c and *.S except
# *_test.cpp, *_bench.cpp and *_fuzz.cpp. The *_test.cpp files form one
# GoogleTest executable per directory (default name: the directory path with
# '/' replaced by '_' plus "_test"), registered with ctest. TEST_DEPS,
# TEST_DEFINITIONS and SANITIZE go to that executable (see k_add_gtest).
function(k_collect_sources target)
  cmake_parse_arguments(ARG "" "TEST_TARGET" "TEST_DEPS;TEST_DEFINITIONS;SANITIZE" ${ARGN})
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
    if(ARG_TEST_DEPS OR ARG_TEST_DEFINITIONS OR ARG_SANITIZE OR ARG_TEST_TARGET)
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
    DEFINITIONS ${ARG_TEST_DEFINITIONS} SANITIZE ${ARG_SANITIZE})
endfunction()

# k_add_gtest(<name> SOURCES ... [DEPS ...] [DEFINITIONS ...] [SANITIZE <mode>[:<filter>]...])
#
# SANITIZE declares that the suite also runs in the sanitizer trees: <mode> is "thread"
# (ThreadSanitizer) or "address" (AddressSanitizer with UBSan); an optional gtest filter
# after the colon ("thread:THazardPtr*:TBlobOutput*") runs only those suites. Death
# tests never run under a sanitizer. In a sanitizer tree (K_SANITIZE set) only the
# executables declared for that mode are built by the target `k_sanitizer_tests`, and
# their tests carry the ctest label "sanitize"; the other test executables are left out
# of the default build.
function(k_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;DEFINITIONS;SANITIZE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE cpuid_check ${ARG_DEPS} zralloc_jemalloc GTest::gmock GTest::gtest_main Threads::Threads)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  foreach(entry IN LISTS ARG_SANITIZE)
    if(NOT entry MATCHES "^(thread|address)(:.*)?$")
      message(FATAL_ERROR "k_add_gtest(${name}): SANITIZE entry \"${entry}\" is not thread[:filter] or address[:filter]")
    endif()
  endforeach()
  if(NOT K_SANITIZE)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    return()
  endif()
  # Sanitizer tree: run what is declared for this mode, nothing else.
  set(filter)
  set(declared FALSE)
  foreach(entry IN LISTS ARG_SANITIZE)
    string(REGEX MATCH "^([a-z]+)(:(.*))?$" _ "${entry}")
    if(CMAKE_MATCH_1 STREQUAL K_SANITIZE)
      set(declared TRUE)
      set(filter "${CMAKE_MATCH_3}")
    endif()
  endforeach()
  if(NOT declared)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  if(NOT filter)
    set(filter "*")
  endif()
  if(K_SANITIZE STREQUAL "thread")
    target_sources(${name} PRIVATE ${K_TSAN_SUPPRESSIONS_SOURCE})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    TEST_FILTER "${filter}-*DeathTest*"
    PROPERTIES LABELS sanitize)
  if(NOT TARGET k_sanitizer_tests)
    add_custom_target(k_sanitizer_tests)
  endif()
  add_dependencies(k_sanitizer_tests ${name})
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
# the fuzz entry point over every file of the saved corpus, as a ctest test.
function(k_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE cpuid_check ${ARG_DEPS} zralloc_jemalloc)
  if(K_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    if(ARG_CORPUS)
      add_test(NAME ${name}.replay COMMAND ${name} ${ARG_CORPUS})
    endif()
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
