# Builds a small project around k_deb_versions_stamp (cmake/KDebVersions.cmake)
# with a fake dpkg-query and checks that a step depending on the stamp runs
# again exactly when an installed version changes, and that a package that is
# not installed fails the build.
#
#   cmake -DWORK=<scratch dir> -DGENERATOR=<generator> -P deb_versions_stamp_test.cmake

get_filename_component(_module ${CMAKE_CURRENT_LIST_DIR}/../KDebVersions.cmake ABSOLUTE)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/src)

# The fake answers -S with two owners of every path and -W with the versions
# file ("name version" lines), as dpkg-query's format "ii name version".
file(WRITE ${WORK}/dpkg-query [=[#!/bin/sh
versions=$(dirname "$0")/versions
case "$1" in
-S)
  shift
  for path; do echo "owner-a, owner-b:amd64: $path"; done ;;
-W)
  shift 2
  for name; do
    version=$(sed -n "s/^$name //p" "$versions")
    if [ -z "$version" ]; then echo "dpkg-query: no packages found matching $name" >&2; exit 1; fi
    echo "ii $name $version"
  done ;;
esac
]=])
file(CHMOD ${WORK}/dpkg-query PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE ${WORK}/list.txt "# listed packages\nlisted-a   left/out/path\n\nlisted-b # second\n")
file(WRITE ${WORK}/src/main.c "int main(void) { return 0; }\n")
# Steps count their runs in a file; the link also runs the command after "--".
file(WRITE ${WORK}/src/count.cmake [=[
file(APPEND ${LOG} x)
set(command)
set(seen FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(seen)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(seen TRUE)
  endif()
endforeach()
if(command)
  execute_process(COMMAND ${command} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${command} failed")
  endif()
endif()
]=])
file(WRITE ${WORK}/src/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(deb_versions_stamp_test C)
set(K_DPKG_QUERY ${WORK}/dpkg-query)
set(K_DPKG_DATABASE ${WORK}/versions)
include(${_module})
set(stamp \${CMAKE_BINARY_DIR}/installed.versions)
k_deb_versions_stamp(versions STAMP \${stamp}
  PACKAGES named PACKAGE_LIST ${WORK}/list.txt OWNERS_OF /usr/lib/some /usr/lib/other)
add_custom_command(OUTPUT packed
  COMMAND \${CMAKE_COMMAND} -DLOG=${WORK}/packs -P ${WORK}/src/count.cmake
  COMMAND \${CMAKE_COMMAND} -E touch packed
  DEPENDS \${stamp} VERBATIM)
add_custom_target(pack ALL DEPENDS packed)
add_dependencies(pack versions)
add_executable(prog main.c)
set_property(TARGET prog APPEND PROPERTY LINK_DEPENDS \${stamp})
add_dependencies(prog versions)
set_property(TARGET prog PROPERTY C_LINKER_LAUNCHER \${CMAKE_COMMAND} -DLOG=${WORK}/links -P ${WORK}/src/count.cmake --)
")

function(set_versions text)
  file(WRITE ${WORK}/versions "${text}")
endfunction()

function(expect_count name expected what)
  set(count 0)
  if(EXISTS ${WORK}/${name})
    file(READ ${WORK}/${name} runs)
    string(LENGTH "${runs}" count)
  endif()
  if(NOT count EQUAL expected)
    message(FATAL_ERROR "${what}: ${name} ran ${count} times, expected ${expected}")
  endif()
endfunction()

function(build expect_ok what)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${what}: the build failed:\n${out}${err}")
  endif()
  if(NOT expect_ok)
    if(rc EQUAL 0)
      message(FATAL_ERROR "${what}: the build passed")
    endif()
    set(build_output "${out}${err}" PARENT_SCOPE)
  endif()
endfunction()

set_versions("named 1.0\nlisted-a 2.0\nlisted-b 2.5\nowner-a 3.0\nowner-b 4.0\n")
execute_process(COMMAND ${CMAKE_COMMAND} -G ${GENERATOR} -S ${WORK}/src -B ${WORK}/build
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}${err}")
endif()
file(READ ${WORK}/build/installed.versions stamp)
set(expected "listed-a 2.0\nlisted-b 2.5\nnamed 1.0\nowner-a 3.0\nowner-b 4.0\n")
if(NOT stamp STREQUAL expected)
  message(FATAL_ERROR "the stamp holds\n${stamp}instead of\n${expected}")
endif()

build(TRUE "first build")
expect_count(packs 1 "first build")
expect_count(links 1 "first build")

build(TRUE "nothing changed")
expect_count(packs 1 "nothing changed")
expect_count(links 1 "nothing changed")

set_versions("named 1.0\nlisted-a 2.0\nlisted-b 2.6\nowner-a 3.0\nowner-b 4.0\n")
build(TRUE "listed-b upgraded")
expect_count(packs 2 "listed-b upgraded")
expect_count(links 2 "listed-b upgraded")

set_versions("named 1.0\nlisted-a 2.0\nlisted-b 2.6\nowner-a 3.0\nowner-b 4.1\n")
build(TRUE "owner-b upgraded")
expect_count(packs 3 "owner-b upgraded")
expect_count(links 3 "owner-b upgraded")

build(TRUE "nothing changed after the upgrades")
expect_count(packs 3 "nothing changed after the upgrades")
expect_count(links 3 "nothing changed after the upgrades")

set_versions("listed-a 2.0\nlisted-b 2.6\nowner-a 3.0\nowner-b 4.1\n")
build(FALSE "named removed")
if(NOT build_output MATCHES "KDebVersions" OR NOT build_output MATCHES "matching named")
  message(FATAL_ERROR "named removed: the build failed without naming the package:\n${build_output}")
endif()
expect_count(packs 3 "named removed")

file(REMOVE_RECURSE ${WORK})
