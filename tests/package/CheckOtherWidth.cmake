# One prefix with both widths, and a project of a user's that builds a host
# of this width and a worker of the other with
# workerlink_add_other_width_worker, deployed and run. Run by CTest with -P;
# the -D values come from CMakeLists.txt here:
#   WL_BUILD_DIR WL_PEER_BUILD WL_WORK_DIR WL_EXAMPLE_DIR WL_TOOLCHAIN_NAME
#   WL_GENERATOR WL_WINE WL_POINTER_SIZE
cmake_minimum_required(VERSION 3.21)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

if(WL_POINTER_SIZE EQUAL 8)
  set(other x86)
else()
  set(other x64)
endif()
set(prefix ${WL_WORK_DIR}/prefix)
set(build ${WL_WORK_DIR}/project)
file(REMOVE_RECURSE ${WL_WORK_DIR})
run("cmake --install (this width)" ${CMAKE_COMMAND} --install ${WL_BUILD_DIR} --prefix ${prefix})
run("cmake --install (the other width)" ${CMAKE_COMMAND} --install ${WL_PEER_BUILD}
  --prefix ${prefix} --component ${other})

# A prefix of the other width alone, searched first, is passed over.
set(otherOnly ${WL_WORK_DIR}/other-only)
run("cmake --install (the other width alone)" ${CMAKE_COMMAND} --install ${WL_PEER_BUILD}
  --prefix ${otherOnly})

set(toolchain ${prefix}/lib/cmake/workerlink/${WL_TOOLCHAIN_NAME})
run("configuring the project" ${CMAKE_COMMAND} -S ${WL_EXAMPLE_DIR} -B ${build}
  -G ${WL_GENERATOR} -DCMAKE_TOOLCHAIN_FILE=${toolchain} "-DCMAKE_PREFIX_PATH=${otherOnly}\;${prefix}")
run("building the project" ${CMAKE_COMMAND} --build ${build})

# The host with its width's DLLs; the worker with the other width's, in its
# folder.
foreach(folder IN ITEMS "" "${other}/")
  file(GLOB deployed RELATIVE ${build}/${folder} ${build}/${folder}*.exe ${build}/${folder}*.dll)
  list(SORT deployed)
  if(folder STREQUAL "")
    set(expected "TrelmIPC.dll;Vaskel32.dll;other_host.exe;workerlink.dll")
  else()
    set(expected "TrelmIPC.dll;Vaskel32.dll;other_worker.exe;workerlink.dll")
  endif()
  if(NOT deployed STREQUAL expected)
    message(FATAL_ERROR "${build}/${folder} holds ${deployed}, not ${expected}")
  endif()
endforeach()
foreach(dll workerlink TrelmIPC Vaskel32)
  file(SHA256 ${build}/${other}/${dll}.dll deployed)
  file(SHA256 ${prefix}/bin/${other}/${dll}.dll installed)
  if(NOT deployed STREQUAL installed)
    message(FATAL_ERROR "${other}/${dll}.dll is not the ${other} one of ${prefix}/bin/${other}")
  endif()
endforeach()

run("running the host" ${WL_WINE} ${build}/other_host.exe)
message("${run_output}")
if(NOT run_output MATCHES "result: host")
  message(FATAL_ERROR "the host printed no result")
endif()
