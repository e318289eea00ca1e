# A worker of the other width in the same project: a 64-bit host's 32-bit
# worker, or a 32-bit host's 64-bit one. Included by workerlinkConfig.cmake.
#
#   workerlink_add_other_width_worker(<name> SOURCES <file>...
#     [HOST <target>] [DESTINATION <folder>] [WIN32]
#     [LINK_LIBRARIES <lib>...] [COMPILE_DEFINITIONS <def>...]
#     [INCLUDE_DIRECTORIES <dir>...])
#
# builds <name>.exe from SOURCES with the other width's compiler (the
# package's other toolchain file, in a build of its own under this build
# tree) against the other width's workerlink, linking workerlink::workerlink
# and workerlink::Vaskel32 and LINK_LIBRARIES, and deploys it with its three
# DLLs into a folder beside the HOST executable: x86\ beside a 64-bit host,
# x64\ beside a 32-bit one (DESTINATION names another, relative to the host's
# folder). The host then starts it with exeName L"x86\\<name>.exe". Without
# HOST, DESTINATION is a folder of its own (relative to this build tree).
# The worker is rebuilt with every build of the project. Needs the prefix to
# hold both widths (workerlink_OTHER_ARCH).
include_guard(GLOBAL)
include(ExternalProject)

set(_wl_other_width_dir "${CMAKE_CURRENT_LIST_DIR}")

function(workerlink_add_other_width_worker name)
  cmake_parse_arguments(W "WIN32" "HOST;DESTINATION"
    "SOURCES;LINK_LIBRARIES;COMPILE_DEFINITIONS;INCLUDE_DIRECTORIES" ${ARGN})
  if(W_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "workerlink_add_other_width_worker(${name}): unknown ${W_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT W_SOURCES)
    message(FATAL_ERROR "workerlink_add_other_width_worker(${name}): no SOURCES")
  endif()
  if(NOT W_HOST AND NOT W_DESTINATION)
    message(FATAL_ERROR "workerlink_add_other_width_worker(${name}): give HOST or DESTINATION")
  endif()
  if(NOT workerlink_OTHER_ARCH)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      set(other x86)
    else()
      set(other x64)
    endif()
    message(FATAL_ERROR "workerlink_add_other_width_worker(${name}): the workerlink prefix "
      "holds no ${other} install. Install that width's build beside this one: "
      "cmake --install <build> --prefix <prefix> --component ${other}")
  endif()
  if(workerlink_OTHER_ARCH STREQUAL "x86")
    set(toolchain "${_wl_other_width_dir}/mingw-w64-i686.cmake")
  else()
    set(toolchain "${_wl_other_width_dir}/mingw-w64-x86_64.cmake")
  endif()
  get_filename_component(prefix "${_wl_other_width_dir}/../../.." ABSOLUTE)

  set(sources)
  foreach(source IN LISTS W_SOURCES)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    string(APPEND sources " \"${source}\"")
  endforeach()
  set(includes)
  foreach(dir IN LISTS W_INCLUDE_DIRECTORIES)
    get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    string(APPEND includes " \"${dir}\"")
  endforeach()
  set(defines)
  foreach(def IN LISTS W_COMPILE_DEFINITIONS)
    string(APPEND defines " \"${def}\"")
  endforeach()
  set(libs)
  foreach(lib IN LISTS W_LINK_LIBRARIES)
    string(APPEND libs " \"${lib}\"")
  endforeach()
  set(win32)
  if(W_WIN32)
    set(win32 WIN32)
  endif()

  set(base "${CMAKE_CURRENT_BINARY_DIR}/${name}-${workerlink_OTHER_ARCH}")
  set(output "${base}/bin")
  # The worker's own project, written here so that the user writes none.
  file(WRITE "${base}/project/CMakeLists.txt.new" "\
cmake_minimum_required(VERSION 3.21)
project(${name} LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
find_package(workerlink REQUIRED)
add_executable(${name} ${win32}${sources})
target_link_libraries(${name} PRIVATE workerlink::workerlink workerlink::Vaskel32${libs})
target_compile_definitions(${name} PRIVATE UNICODE _UNICODE${defines})
target_include_directories(${name} PRIVATE${includes})
set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY \"${output}\")
add_custom_command(TARGET ${name} POST_BUILD
  COMMAND \${CMAKE_COMMAND} -E copy_if_different
    $<TARGET_RUNTIME_DLLS:${name}> $<TARGET_FILE_DIR:${name}>
  COMMAND_EXPAND_LISTS)
")
  # Unchanged text keeps its time stamp, so the sub-build does not reconfigure.
  file(COPY_FILE "${base}/project/CMakeLists.txt.new" "${base}/project/CMakeLists.txt"
    ONLY_IF_DIFFERENT)

  set(build_type "${CMAKE_BUILD_TYPE}")
  if(NOT build_type)
    set(build_type RelWithDebInfo)
  endif()
  ExternalProject_Add(${name}
    SOURCE_DIR "${base}/project"
    BINARY_DIR "${base}/build"
    PREFIX "${base}/ep"
    CMAKE_ARGS
      "-DCMAKE_TOOLCHAIN_FILE=${toolchain}"
      "-DCMAKE_PREFIX_PATH=${prefix}"
      "-DCMAKE_BUILD_TYPE=${build_type}"
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS "${output}/${name}.exe")
  set_target_properties(${name} PROPERTIES WORKERLINK_WORKER_DIR "${output}")

  # Deployed with every build: the worker may change while the host does not.
  if(W_HOST)
    if(NOT W_DESTINATION)
      set(W_DESTINATION ${workerlink_OTHER_ARCH})
    endif()
    add_custom_target(${name}_deploy ALL
      COMMAND ${CMAKE_COMMAND} -E copy_directory "${output}"
        "$<TARGET_FILE_DIR:${W_HOST}>/${W_DESTINATION}"
      COMMENT "Deploying ${name} (${workerlink_OTHER_ARCH}) beside ${W_HOST}"
      VERBATIM)
    add_dependencies(${name}_deploy ${name} ${W_HOST})
  else()
    get_filename_component(destination "${W_DESTINATION}" ABSOLUTE
      BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    add_custom_target(${name}_deploy ALL
      COMMAND ${CMAKE_COMMAND} -E copy_directory "${output}" "${destination}"
      COMMENT "Deploying ${name} (${workerlink_OTHER_ARCH}) into ${destination}"
      VERBATIM)
    add_dependencies(${name}_deploy ${name})
  endif()
endfunction()
