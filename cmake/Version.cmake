# The version, read from its one home (include/workerlink/version.h), and the
# VERSIONINFO resource that Explorer and installers read from each DLL.

get_filename_component(WL_VERSION_HEADER ${CMAKE_CURRENT_LIST_DIR}/../include/workerlink/version.h ABSOLUTE)
set(WL_VERSION_RC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/VersionInfo.rc.in)

# wl_read_version(VAR): VAR is "major.minor.patch" from the public header.
function(wl_read_version var)
  set(header ${WL_VERSION_HEADER})
  file(STRINGS ${header} lines REGEX "^#define WORKERLINK_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+ *$")
  set(version)
  foreach(part MAJOR MINOR PATCH)
    set(number)
    foreach(line IN LISTS lines)
      if(line MATCHES "^#define WORKERLINK_VERSION_${part} +([0-9]+)")
        set(number ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(number STREQUAL "")
      message(FATAL_ERROR "${header} has no WORKERLINK_VERSION_${part}")
    endif()
    list(APPEND version ${number})
  endforeach()
  list(JOIN version "." version)
  # A change of the header configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  set(${var} ${version} PARENT_SCOPE)
endfunction()

# wl_version_info(TARGET DESCRIPTION): a VERSIONINFO resource in the DLL that
# TARGET builds, with the project's version and DESCRIPTION, followed by the
# width, as its FileDescription (the two widths' DLLs share their names).
function(wl_version_info target description)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(WL_RC_NAME ${name})
  set(WL_RC_FILE ${name}${CMAKE_SHARED_LIBRARY_SUFFIX})
  math(EXPR bits "${CMAKE_SIZEOF_VOID_P} * 8")
  set(WL_RC_DESCRIPTION "${description} (${bits}-bit)")
  set(rc ${PROJECT_BINARY_DIR}/versioninfo/${target}.rc)
  configure_file(${WL_VERSION_RC_TEMPLATE} ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
