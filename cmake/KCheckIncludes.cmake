# The include check of k_check_includes (cmake/KBuild.cmake). Included by KBuild.cmake at
# configure time, and run as a script by the build step that checks again when a file
# changes:
#   cmake -DK_FORBID=<prefix;...> -DK_REASON=<text> -DK_STAMP=<file> -DK_FILES=<file;...> -P KCheckIncludes.cmake
include_guard(GLOBAL)

# Fails with every "#include <prefix...>" or "#include "prefix..."" of the files, each
# with its file and line.
function(_k_check_includes files forbid reason)
  set(found)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      foreach(prefix IN LISTS forbid)
        string(REGEX MATCH "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)" _ "${line}")
        string(FIND "${CMAKE_MATCH_1}" "${prefix}" at)
        if(at EQUAL 0)
          string(APPEND found "\n  ${file}: ${CMAKE_MATCH_1}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(found)
    message(FATAL_ERROR "Forbidden includes (${forbid}: ${reason}):${found}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  _k_check_includes("${K_FILES}" "${K_FORBID}" "${K_REASON}")
  file(TOUCH ${K_STAMP})
endif()
