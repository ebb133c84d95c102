# Cross-compiles for 64-bit Windows with Debian's mingw-w64 GCC (the posix
# thread model: std::thread and std::mutex need it) and runs what it built
# (tests, discovery) under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VX_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VX_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VX_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VX_MINGW}-windres)
set(CMAKE_AR ${VX_MINGW}-gcc-ar-posix)
set(CMAKE_RANLIB ${VX_MINGW}-gcc-ranlib-posix)
# The libraries built from Debian's sources (scripts/win_deps.sh), then the
# mingw sysroot (zlib from libz-mingw-w64-dev).
set(VEXMOOR_WIN_PREFIX "$ENV{VEXMOOR_WIN_PREFIX}" CACHE PATH "Windows libraries (scripts/win_deps.sh)")
set(CMAKE_FIND_ROOT_PATH ${VEXMOOR_WIN_PREFIX} /usr/${VX_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(VX_WINE NAMES wine wine64)
if(VX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VX_WINE})
endif()
