cmake_minimum_required(VERSION 3.20)
# Run as a script (cmake -P) before a layer of src/ is compiled: every quoted
# include of a file in FILES must name the layer itself, a layer it may use
# (ALLOWED), the public headers (workerlink/), the handle owners shared with
# the platform DLLs (handles/) or a header with no folder (the platform DLLs'
# interfaces), and none may climb with "..".
#   -DLAYER=<folder> -DALLOWED=<a;b;...> -DFILES=<f;...> -DSTAMP=<file>
string(REPLACE "," ";" ALLOWED "${ALLOWED}")
string(REPLACE "," ";" FILES "${FILES}")
set(problems "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" path "${line}")
    if(path MATCHES "\\.\\.")
      string(APPEND problems "\n  ${file}: \"${path}\" climbs")
    elseif(path MATCHES "^([^/]+)/")
      set(folder "${CMAKE_MATCH_1}")
      if(NOT folder STREQUAL LAYER AND NOT folder IN_LIST ALLOWED AND
         NOT folder MATCHES "^(workerlink|handles)$")
        string(APPEND problems "\n  ${file}: \"${path}\" is not a layer that ${LAYER} uses")
      endif()
    endif()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "src/${LAYER} includes outside its layers:${problems}")
endif()
file(TOUCH "${STAMP}")
