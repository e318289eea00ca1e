# Run as a script (cmake -P) after a DLL is linked: writes a .def of its C
# exports (every exported name but the C++ ones, which other compilers
# cannot call) and from it an MSVC import library with llvm-dlltool.
#   -DOBJDUMP=<objdump> -DDLLTOOL=<llvm-dlltool> -DMACHINE=<i386|i386:x86-64>
#   -DDLL=<the DLL> -DDEF=<.def to write> -DLIB=<.lib to write>
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} RESULT_VARIABLE rc OUTPUT_VARIABLE dump
  ERROR_VARIABLE dump)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed (${rc}):\n${dump}")
endif()
# The export table's names: "\t[   3] Name" lines after its heading, up to
# the first empty line. Brackets are taken out first: a CMake list does not
# split inside them.
string(REPLACE "[" "<" dump "${dump}")
string(REPLACE "]" ">" dump "${dump}")
set(heading "<Ordinal/Name Pointer> Table\n")
string(FIND "${dump}" "${heading}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${DLL} has no export table")
endif()
string(LENGTH "${heading}" length)
math(EXPR at "${at} + ${length}")
string(SUBSTRING "${dump}" ${at} -1 dump)
string(FIND "${dump}" "\n\n" end)
string(SUBSTRING "${dump}" 0 ${end} dump)
string(REGEX MATCHALL "> +[A-Za-z_][A-Za-z0-9_@]*" entries "${dump}")
get_filename_component(dll_name ${DLL} NAME)
set(def "LIBRARY ${dll_name}\nEXPORTS\n")
set(count 0)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^> +" "" name "${entry}")
  if(NOT name MATCHES "^_Z")
    string(APPEND def "  ${name}\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${DLL} exports no C function")
endif()
file(WRITE ${DEF} "${def}")
execute_process(COMMAND ${DLLTOOL} -m ${MACHINE} -D ${dll_name} -d ${DEF} -l ${LIB}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llvm-dlltool failed on ${DEF} (${rc}):\n${out}")
endif()
