# `cmake --install`: the DLLs (bin/), their import libraries (lib/), the
# public headers (include/) and a CMake package, so that an application finds
# the library with find_package(workerlink) and links workerlink::workerlink,
# workerlink::Vaskel32 and workerlink::TrelmIPC.
include(CMakePackageConfigHelpers)

set(WL_INSTALL_CMAKEDIR lib/cmake/workerlink)

install(TARGETS workerlink TrelmIPC Vaskel32
  RUNTIME DESTINATION bin
  LIBRARY DESTINATION bin
  ARCHIVE DESTINATION lib)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION include
  FILES_MATCHING PATTERN "*.h")
install(FILES
  ${PROJECT_SOURCE_DIR}/platform/trelmipc/include/TrelmIPC.h
  ${PROJECT_SOURCE_DIR}/platform/vaskel32/Vaskel32.h
  DESTINATION include)

# The targets are described by hand rather than exported: the two platform
# DLLs publish their source folders as include paths, which an export
# cannot carry. The file names follow wl_windows_dll().
set(WL_DLL_SUFFIX ${CMAKE_SHARED_LIBRARY_SUFFIX})
set(WL_IMPLIB_PREFIX "lib")
set(WL_IMPLIB_SUFFIX ".dll.a")
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/workerlinkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/workerlinkConfig.cmake
  INSTALL_DESTINATION ${WL_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/cmake/workerlinkConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/workerlinkConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/workerlinkConfigVersion.cmake
  DESTINATION ${WL_INSTALL_CMAKEDIR})
