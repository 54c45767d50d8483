# Stamps of installed Debian packages, for build steps that read what a package
# installed. dpkg gives an upgraded file the time it had when the package was
# built, which can be older than the build's own outputs: file times alone do
# not show a build tool that a package changed. A stamp file holds the
# installed version of every package a step reads, and changes (content and
# time) exactly when one of them does.
#
#   k_deb_versions_stamp(<target> STAMP <file>
#     [PACKAGES <names...>]       # packages by name
#     [PACKAGE_LIST <file>]       # the first word of each line ("#" starts a
#                                 # comment), like tools/py_embed/contrib_packages.txt
#     [OWNERS_OF <paths...>])     # the packages that own these files or directories
#
#   Writes <file> at configure time, one "<package> <version>" line per package,
#   sorted, and declares the custom target <target> (its property K_DEB_STAMP
#   names the file), which refreshes it at the
#   start of every build that needs it (one dpkg-query run; the list file is
#   read again). The file is rewritten only when its content changes, so its
#   time moves only then. A step that reads the packages names the file in its
#   DEPENDS (custom commands) or LINK_DEPENDS (links) and depends on <target>;
#   under Ninja the file is a byproduct of <target> checked again after it ran.
#   A package that is not installed fails the configure or build step.
#
# K_DPKG_QUERY names the query program (dpkg-query; the test gives a fake one), and
# K_DPKG_DATABASE the file it answers from (dpkg's status file, rewritten by every
# install, upgrade and removal): while that file and the package list keep their
# times and sizes, the refresh step reuses the stamp without querying, which keeps
# a build with nothing to do quick.
# The same file, run with cmake -DK_DEB_STAMP_SPEC=<spec> -P, is the refresh step.

include_guard(GLOBAL)

set(_K_DEB_VERSIONS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
if(NOT DEFINED K_DPKG_QUERY)
  set(K_DPKG_QUERY dpkg-query)
endif()
if(NOT DEFINED K_DPKG_DATABASE)
  set(K_DPKG_DATABASE /var/lib/dpkg/status)
endif()

# The time (to the microsecond) and size of each file, as one line.
function(_k_deb_versions_files_key out)
  set(key)
  foreach(path IN LISTS ARGN)
    file(TIMESTAMP ${path} time "%Y%m%d%H%M%S%f" UTC)
    file(SIZE ${path} size)
    string(APPEND key "${path} ${time} ${size};")
  endforeach()
  set(${out} "${key}" PARENT_SCOPE)
endfunction()

# Writes the stamp from the spec's variables: _stamp, _query, _database, _packages,
# _package_list, _owners.
function(_k_deb_versions_write)
  _k_deb_versions_files_key(key ${_database} ${_package_list})
  string(APPEND key "${_query} ${_packages} ${_owners}")
  if(EXISTS ${_stamp} AND EXISTS ${_stamp}.key)
    file(READ ${_stamp}.key last_key)
    if(last_key STREQUAL key)
      return()
    endif()
  endif()
  set(names ${_packages})
  if(_package_list)
    file(STRINGS ${_package_list} lines)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "#.*" "" line "${line}")
      string(STRIP "${line}" line)
      if(line)
        string(REGEX REPLACE "[ \t].*" "" name "${line}")
        list(APPEND names ${name})
      endif()
    endforeach()
  endif()
  if(_owners)
    execute_process(COMMAND ${_query} -S ${_owners}
      OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "KDebVersions: no package owns one of ${_owners}: ${err}")
    endif()
    # "pkg-a, pkg-b:amd64: /path"; diversions are listed on lines of their own.
    string(REPLACE "\n" ";" out "${out}")
    foreach(line IN LISTS out)
      if(line MATCHES "^diversion " OR NOT line MATCHES ": /")
        continue()
      endif()
      string(REGEX REPLACE ": /.*" "" owners "${line}")
      string(REPLACE ", " ";" owners "${owners}")
      foreach(owner IN LISTS owners)
        string(REGEX REPLACE ":[a-z0-9]+$" "" owner "${owner}")
        list(APPEND names ${owner})
      endforeach()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  if(NOT names)
    message(FATAL_ERROR "KDebVersions: ${_stamp}: no packages to stamp")
  endif()
  execute_process(COMMAND ${_query} -W "--showformat=\${db:Status-Abbrev}\${Package} \${Version}\\n" ${names}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "KDebVersions: ${_stamp}: not installed (tools/install-deps.sh installs them): ${err}")
  endif()
  string(REPLACE "\n" ";" out "${out}")
  set(versions)
  foreach(line IN LISTS out)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^ii ")
      message(FATAL_ERROR "KDebVersions: ${_stamp}: not installed (tools/install-deps.sh installs them): ${line}")
    endif()
    string(SUBSTRING "${line}" 3 -1 line)
    list(APPEND versions "${line}")
  endforeach()
  list(REMOVE_DUPLICATES versions)
  list(SORT versions)
  list(JOIN versions "\n" content)
  # Written only when the content changes (no "@" in package names or versions).
  file(CONFIGURE OUTPUT ${_stamp} CONTENT "${content}\n" @ONLY)
  file(WRITE ${_stamp}.key "${key}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED K_DEB_STAMP_SPEC)
  include(${K_DEB_STAMP_SPEC})
  _k_deb_versions_write()
  return()
endif()

function(k_deb_versions_stamp target)
  cmake_parse_arguments(ARG "" "STAMP;PACKAGE_LIST" "PACKAGES;OWNERS_OF" ${ARGN})
  if(NOT ARG_STAMP)
    message(FATAL_ERROR "k_deb_versions_stamp(${target}): STAMP is required")
  endif()
  set(spec_path ${ARG_STAMP}.spec.cmake)
  set(spec "")
  foreach(var IN ITEMS stamp:ARG_STAMP query:K_DPKG_QUERY database:K_DPKG_DATABASE packages:ARG_PACKAGES
                       package_list:ARG_PACKAGE_LIST owners:ARG_OWNERS_OF)
    string(REPLACE ":" ";" kv ${var})
    list(GET kv 0 name)
    list(GET kv 1 value)
    string(APPEND spec "set(_${name} [==[${${value}}]==])\n")
  endforeach()
  file(CONFIGURE OUTPUT ${spec_path} CONTENT "${spec}" @ONLY)
  include(${spec_path})
  _k_deb_versions_write()
  add_custom_target(${target}
    COMMAND ${CMAKE_COMMAND} -DK_DEB_STAMP_SPEC=${spec_path} -P ${_K_DEB_VERSIONS_SCRIPT}
    BYPRODUCTS ${ARG_STAMP}
    COMMENT "Checking the installed versions of ${target}"
    VERBATIM)
  set_property(TARGET ${target} PROPERTY K_DEB_STAMP ${ARG_STAMP})
endfunction()
