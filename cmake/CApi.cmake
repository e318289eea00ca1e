# The C surface for other compilers and languages:
#
# - MSVC import libraries of the three DLLs, lib/NAME.lib beside the MinGW
#   lib/libNAME.dll.a, written by llvm-dlltool from a .def of each DLL's C
#   exports (cmake/MakeImportLib.cmake), and installed with them;
# - wl_msvc_c_program(), C programs compiled and linked as an MSVC toolchain
#   would (clang in MSVC mode with the Windows headers that Wine ships for
#   such compilers, lld-link against those .lib files and MinGW-w64's system
#   import libraries), for the tests.
#
# Debian 12: llvm-14, clang-14, lld-14 and libwine-dev (scripts/setup.sh
# msvc). Without llvm-dlltool there are no .lib files; without the others
# WL_MSVC_MODE is off and the tests that need it report themselves skipped.

find_program(WL_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
find_program(WL_MSVC_CLANG NAMES clang-14)
find_program(WL_LLD_LINK NAMES lld-link-14)
find_path(WL_WINE_WINDOWS_HEADERS windows.h PATHS /usr/include/wine/wine/windows
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(WL_WINE_CRT_HEADERS stdio.h PATHS /usr/include/wine/wine/msvcrt
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(WL_MSVC_TRIPLE x86_64-pc-windows-msvc)
  set(WL_DLLTOOL_MACHINE i386:x86-64)
  set(WL_LINK_MACHINE x64)
else()
  set(WL_MSVC_TRIPLE i686-pc-windows-msvc)
  set(WL_DLLTOOL_MACHINE i386)
  set(WL_LINK_MACHINE x86)
endif()

set(WL_IMPORT_LIBS "")
if(WL_LLVM_DLLTOOL AND CMAKE_OBJDUMP)
  foreach(dll workerlink TrelmIPC Vaskel32)
    set(lib ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${dll}.lib)
    add_custom_command(OUTPUT ${lib}
      BYPRODUCTS ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${dll}.def
      COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DDLLTOOL=${WL_LLVM_DLLTOOL}
        -DMACHINE=${WL_DLLTOOL_MACHINE} -DDLL=$<TARGET_FILE:${dll}>
        -DDEF=${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${dll}.def -DLIB=${lib}
        -P ${CMAKE_CURRENT_LIST_DIR}/MakeImportLib.cmake
      DEPENDS ${dll} ${CMAKE_CURRENT_LIST_DIR}/MakeImportLib.cmake
      COMMENT "Writing the MSVC import library lib/${dll}.lib")
    list(APPEND WL_IMPORT_LIBS ${lib})
  endforeach()
  add_custom_target(wl_import_libs ALL DEPENDS ${WL_IMPORT_LIBS})
  # As the MinGW import libraries: lib/, or lib/<arch> for the width's component.
  install(FILES ${WL_IMPORT_LIBS} DESTINATION lib)
  install(FILES ${WL_IMPORT_LIBS} DESTINATION lib/${WL_ARCH} COMPONENT ${WL_ARCH} EXCLUDE_FROM_ALL)
else()
  message(STATUS "No llvm-dlltool: the MSVC import libraries (lib/*.lib) are not made "
    "(scripts/setup.sh msvc installs it)")
endif()

set(WL_MSVC_MODE OFF)
set(WL_MSVC_MODE_MISSING "")
foreach(need CMAKE_OBJDUMP WL_LLVM_DLLTOOL WL_MSVC_CLANG WL_LLD_LINK WL_WINE_WINDOWS_HEADERS
    WL_WINE_CRT_HEADERS)
  if(NOT ${need})
    list(APPEND WL_MSVC_MODE_MISSING ${need})
  endif()
endforeach()
if(NOT WL_MSVC_MODE_MISSING)
  execute_process(COMMAND ${WL_MSVC_CLANG} -print-resource-dir
    OUTPUT_VARIABLE WL_MSVC_CLANG_RESOURCES OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(WL_MSVC_MODE ON)
endif()

# wl_msvc_c_program(NAME SOURCES file.c... [IMPORTS dll...] [SYSTEM lib...]
#                   [ENTRY symbol] [INCLUDES dir...] [OBJECTS_ONLY])
# bin/NAME.exe from C99 sources compiled by clang in MSVC mode against
# include/ and linked by lld-link with the MSVC import libraries of IMPORTS
# (workerlink, TrelmIPC, Vaskel32) and MinGW-w64's import libraries of the
# SYSTEM DLLs (kernel32, user32, gdi32, ucrtbase for the C runtime, ...).
# With no MSVC C runtime the program starts at ENTRY (default Start), a
# function of its own that ends with ExitProcess. OBJECTS_ONLY compiles the
# sources and links nothing. Only with WL_MSVC_MODE.
function(wl_msvc_c_program name)
  cmake_parse_arguments(P "OBJECTS_ONLY" "ENTRY" "SOURCES;IMPORTS;SYSTEM;INCLUDES" ${ARGN})
  if(NOT P_ENTRY)
    set(P_ENTRY Start)
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.msvc)
  set(flags --target=${WL_MSVC_TRIPLE} -std=c99 -O1 -Wall -Wextra -Werror -fms-extensions
    -nostdinc -isystem ${WL_MSVC_CLANG_RESOURCES}/include -isystem ${WL_WINE_CRT_HEADERS}
    -isystem ${WL_WINE_WINDOWS_HEADERS} -I${PROJECT_SOURCE_DIR}/include
    -I${PROJECT_SOURCE_DIR}/platform/vaskel32 -I${PROJECT_SOURCE_DIR}/platform/trelmipc/include
    -DWIN32_LEAN_AND_MEAN -DUNICODE -D_UNICODE)
  foreach(dir IN LISTS P_INCLUDES)
    list(APPEND flags -I${dir})
  endforeach()
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
  set(objects)
  foreach(source IN LISTS P_SOURCES)
    get_filename_component(base ${source} NAME_WE)
    get_filename_component(path ${source} ABSOLUTE)
    set(object ${work}/${base}.obj)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${WL_MSVC_CLANG} ${flags} -c ${path} -o ${object}
      DEPENDS ${path} ${headers} ${P_INCLUDES}
      COMMENT "Compiling ${source} in MSVC mode (${WL_MSVC_TRIPLE})"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  if(P_OBJECTS_ONLY)
    add_custom_target(${name} ALL DEPENDS ${objects})
    return()
  endif()
  set(libs)
  foreach(dll IN LISTS P_IMPORTS)
    list(APPEND libs ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${dll}.lib)
  endforeach()
  foreach(system IN LISTS P_SYSTEM)
    find_library(WL_MINGW_${system} NAMES lib${system}.a)
    if(NOT WL_MINGW_${system})
      message(FATAL_ERROR "MinGW-w64's import library of ${system} is missing")
    endif()
    list(APPEND libs ${WL_MINGW_${system}})
  endforeach()
  set(link /nologo /subsystem:console /entry:${P_ENTRY} /machine:${WL_LINK_MACHINE}
    /nodefaultlib)
  if(WL_LINK_MACHINE STREQUAL "x86")
    # MinGW-w64's import libraries carry no safe exception handler tables.
    list(APPEND link /safeseh:no)
  endif()
  set(exe ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}.exe)
  add_custom_command(OUTPUT ${exe}
    COMMAND ${WL_LLD_LINK} ${link} /out:${exe} ${objects} ${libs}
    DEPENDS ${objects} ${P_IMPORTS}
    COMMENT "Linking ${name}.exe with lld-link"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${exe})
  add_dependencies(${name} wl_import_libs)
endfunction()
