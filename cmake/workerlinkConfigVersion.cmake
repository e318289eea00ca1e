# The package's version check (workerlinkVersionBase.cmake, any width), and
# the width being built: a prefix that holds only the other width is
# unsuitable, so that find_package looks on in the next prefix, where it may
# find this width.
include("${CMAKE_CURRENT_LIST_DIR}/workerlinkVersionBase.cmake")
if(NOT PACKAGE_VERSION_UNSUITABLE AND NOT "${CMAKE_SIZEOF_VOID_P}" STREQUAL "")
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_wl_arch x64)
  else()
    set(_wl_arch x86)
  endif()
  if(NOT EXISTS "${CMAKE_CURRENT_LIST_DIR}/workerlink-${_wl_arch}.cmake")
    set(PACKAGE_VERSION "${PACKAGE_VERSION} (no ${_wl_arch} install)")
    set(PACKAGE_VERSION_UNSUITABLE TRUE)
  endif()
  unset(_wl_arch)
endif()
