# The package as a user gets it: `cmake --install` of this build into a fresh
# prefix, then the consumer project configured with nothing but the installed
# toolchain file and the prefix, built (with the README's C++ samples, as
# they stand), and run under Wine from its own folder. Run by CTest with -P;
# the -D values come from CMakeLists.txt here:
#   WL_BUILD_DIR WL_WORK_DIR WL_CONSUMER_DIR WL_README WL_TOOLCHAIN_NAME
#   WL_GENERATOR WL_OBJDUMP WL_WINE WL_VERSION
cmake_minimum_required(VERSION 3.21)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WL_WORK_DIR}/prefix)
set(build ${WL_WORK_DIR}/consumer)
file(REMOVE_RECURSE ${WL_WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${WL_BUILD_DIR} --prefix ${prefix})

# Stripped DLLs, each with its debug info beside it and a link to it.
foreach(dll workerlink TrelmIPC Vaskel32)
  set(file ${prefix}/bin/${dll}.dll)
  run("objdump -h ${file}" ${WL_OBJDUMP} -h ${file})
  if(run_output MATCHES "\\.debug_" OR NOT run_output MATCHES "\\.gnu_debuglink")
    message(FATAL_ERROR "${file} is not stripped with a .gnu_debuglink:\n${run_output}")
  endif()
  run("objdump -h ${file}.debug" ${WL_OBJDUMP} -h ${file}.debug)
  if(NOT run_output MATCHES "\\.debug_info")
    message(FATAL_ERROR "${file}.debug holds no debug info:\n${run_output}")
  endif()
endforeach()

# Each ```cpp block of the README becomes a source file of its own.
file(READ ${WL_README} readme)
set(snippets ${WL_WORK_DIR}/readme)
set(count 0)
while(TRUE)
  string(FIND "${readme}" "```cpp\n" start)
  if(start EQUAL -1)
    break()
  endif()
  math(EXPR start "${start} + 7")
  string(SUBSTRING "${readme}" ${start} -1 readme)
  string(FIND "${readme}" "```" end)
  string(SUBSTRING "${readme}" 0 ${end} snippet)
  string(SUBSTRING "${readme}" ${end} -1 readme)
  math(EXPR count "${count} + 1")
  file(WRITE ${snippets}/readme_${count}.cpp "${snippet}")
endwhile()
if(count EQUAL 0)
  message(FATAL_ERROR "${WL_README} has no C++ sample")
endif()

set(toolchain ${prefix}/lib/cmake/workerlink/${WL_TOOLCHAIN_NAME})
run("configuring the consumer" ${CMAKE_COMMAND} -S ${WL_CONSUMER_DIR} -B ${build}
  -G ${WL_GENERATOR} -DCMAKE_TOOLCHAIN_FILE=${toolchain} -DCMAKE_PREFIX_PATH=${prefix}
  -DWL_EXPECTED_VERSION=${WL_VERSION} -DWL_SNIPPETS_DIR=${snippets})
run("building the consumer" ${CMAKE_COMMAND} --build ${build})

# $<TARGET_RUNTIME_DLLS> names the three installed DLLs, and its folder holds
# the program and those alone.
file(STRINGS ${build}/runtime-dlls.txt listed)
list(SORT listed)
set(expected ${prefix}/bin/TrelmIPC.dll ${prefix}/bin/Vaskel32.dll ${prefix}/bin/workerlink.dll)
if(NOT listed STREQUAL expected)
  message(FATAL_ERROR "TARGET_RUNTIME_DLLS lists\n  ${listed}\nnot\n  ${expected}")
endif()
file(GLOB deployed RELATIVE ${build} ${build}/*.exe ${build}/*.dll)
list(SORT deployed)
if(NOT deployed STREQUAL "TrelmIPC.dll;Vaskel32.dll;consumer.exe;workerlink.dll")
  message(FATAL_ERROR "the consumer's folder holds ${deployed}")
endif()

run("running the consumer" ${WL_WINE} ${build}/consumer.exe)
message("${run_output}")
