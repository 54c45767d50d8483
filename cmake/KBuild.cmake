# Shared build helpers. Directories declare their own targets with these.
include(GoogleTest)

# Adds each listed subdirectory that has a CMakeLists.txt.
function(k_optional_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# k_collect_sources(<target> [TEST_TARGET <name>] [TEST_DEPS ...])
#
# Adds the directory's sources to <target>: every *.cpp, *.c and *.S except
# *_test.cpp, *_bench.cpp and *_fuzz.cpp. The *_test.cpp files form one
# GoogleTest executable per directory (default name: the directory path with
# '/' replaced by '_' plus "_test"), registered with ctest.
function(k_collect_sources target)
  cmake_parse_arguments(ARG "" "TEST_TARGET" "TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/*.c
    ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  list(FILTER srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  if(srcs)
    target_sources(${target} PRIVATE ${srcs})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    if(ARG_TEST_TARGET)
      set(test_name ${ARG_TEST_TARGET})
    else()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
      string(REPLACE "/" "_" test_name "${rel}_test")
    endif()
    k_add_gtest(${test_name} SOURCES ${tests} DEPS ${target} ${ARG_TEST_DEPS})
  endif()
endfunction()

# k_add_gtest(<name> SOURCES ... [DEPS ...])
function(k_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# k_add_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark executable.
function(k_add_bench name)
  if(NOT K_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# k_add_fuzzer(<name> SOURCES ... [DEPS ...] [CORPUS dir])
# With K_FUZZ: a libFuzzer executable. Without: a replay executable that runs
# the fuzz entry point over every file of the saved corpus, as a ctest test.
function(k_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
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
