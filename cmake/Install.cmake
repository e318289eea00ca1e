# `cmake --install`: the DLLs (bin/, stripped, each with its debug info beside
# it in NAME.dll.debug), their import libraries (lib/), the public headers
# (include/), and a CMake package with the toolchain files, so that an
# application finds the library with find_package(workerlink), links
# workerlink::workerlink (and workerlink::Vaskel32 for bitmaps), and deploys
# the DLLs that $<TARGET_RUNTIME_DLLS:app> lists.
#
# One prefix may hold both widths: the install component named by this
# build's width (x86 or x64, `cmake --install build --component x64`) puts its
# DLLs in bin/x64 and its import libraries in lib/x64, beside another
# width's default install. The package then hands out both (see
# workerlinkConfig.cmake.in).
include(CMakePackageConfigHelpers)

set(WL_INSTALL_CMAKEDIR lib/cmake/workerlink)
set(WL_INSTALL_DLLS workerlink TrelmIPC Vaskel32)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(WL_ARCH x64)
  set(WL_ARCH_TEXT "64-bit Windows (x86_64)")
else()
  set(WL_ARCH x86)
  set(WL_ARCH_TEXT "32-bit Windows (i686)")
endif()

# The installed DLLs carry no DWARF and no symbols: both go into
# NAME.dll.debug next to each one, which the DLL names in its .gnu_debuglink
# (gdb looks for it there first). `cmake --install --strip` asks for plain
# stripped DLLs and gets them.
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "installing needs objcopy (CMAKE_OBJCOPY) to split off the debug info")
endif()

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
# Either width's package serves a project of either width: the version file
# (cmake/workerlinkConfigVersion.cmake around this one) accepts a prefix that
# holds the width being built.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/cmake/workerlinkVersionBase.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion
  ARCH_INDEPENDENT)
# The toolchain files too: a project of the user's configures with
# -DCMAKE_TOOLCHAIN_FILE=<prefix>/lib/cmake/workerlink/mingw-w64-i686.cmake.
file(GLOB WL_TOOLCHAIN_FILES ${PROJECT_SOURCE_DIR}/cmake/mingw-w64-*.cmake)

# Layout "default": bin/ and lib/; layout "arch": component ${WL_ARCH}, in
# bin/${WL_ARCH} and lib/${WL_ARCH}, installed only when asked for.
foreach(layout IN ITEMS default arch)
  if(layout STREQUAL "default")
    set(bindir bin)
    set(libdir lib)
    set(component)
  else()
    set(bindir bin/${WL_ARCH})
    set(libdir lib/${WL_ARCH})
    set(component COMPONENT ${WL_ARCH} EXCLUDE_FROM_ALL)
  endif()
  install(TARGETS ${WL_INSTALL_DLLS}
    RUNTIME DESTINATION ${bindir} ${component}
    LIBRARY DESTINATION ${bindir} ${component}
    ARCHIVE DESTINATION ${libdir} ${component})
  # The remote objects' surrogate goes beside its width's DLLs, so that in a
  # prefix of both widths bin/x86 (or bin/x64) is the other width's folder.
  if(TARGET wl_surrogate)
    install(TARGETS wl_surrogate RUNTIME DESTINATION ${bindir} ${component})
  endif()
  foreach(target IN LISTS WL_INSTALL_DLLS)
    install(CODE "
      if(NOT CMAKE_INSTALL_DO_STRIP)
        set(_wl_dll \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${bindir}/$<TARGET_FILE_NAME:${target}>\")
        message(STATUS \"Splitting the debug info: \${_wl_dll}.debug\")
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${_wl_dll}\" \"\${_wl_dll}.debug\"
          COMMAND_ERROR_IS_FATAL ANY)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all
          \"--add-gnu-debuglink=\${_wl_dll}.debug\" \"\${_wl_dll}\"
          COMMAND_ERROR_IS_FATAL ANY)
        file(CHMOD \"\${_wl_dll}.debug\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_wl_dll}.debug\")
      endif()" ${component})
  endforeach()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION include ${component}
    FILES_MATCHING PATTERN "*.h")
  install(FILES
    ${PROJECT_SOURCE_DIR}/platform/trelmipc/include/TrelmIPC.h
    ${PROJECT_SOURCE_DIR}/platform/vaskel32/Vaskel32.h
    DESTINATION include ${component})
  # Where this width's files are, read by workerlinkConfig.cmake.
  set(WL_ARCH_BINDIR ${bindir})
  set(WL_ARCH_LIBDIR ${libdir})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/workerlinkArch.cmake.in
    ${PROJECT_BINARY_DIR}/cmake/${layout}/workerlink-${WL_ARCH}.cmake @ONLY)
  install(FILES
    ${PROJECT_BINARY_DIR}/cmake/workerlinkConfig.cmake
    ${PROJECT_BINARY_DIR}/cmake/workerlinkVersionBase.cmake
    ${CMAKE_CURRENT_LIST_DIR}/workerlinkConfigVersion.cmake
    ${PROJECT_BINARY_DIR}/cmake/${layout}/workerlink-${WL_ARCH}.cmake
    ${CMAKE_CURRENT_LIST_DIR}/workerlinkOtherWidth.cmake
    ${WL_TOOLCHAIN_FILES}
    DESTINATION ${WL_INSTALL_CMAKEDIR} ${component})
endforeach()
