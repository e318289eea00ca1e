# Cross toolchain: 64-bit Windows through MinGW-w64 (POSIX threads), run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WL_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${WL_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WL_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${WL_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${WL_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Every binary must start with nothing but system DLLs next to it: the C++
# runtime, libgcc and winpthread are linked in statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

find_program(WL_WINE wine)
if(WL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WL_WINE})
endif()
