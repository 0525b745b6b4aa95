# SPDX-License-Identifier: MIT
# Cross-compiles for 64-bit Windows with Debian's mingw-w64:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Tests run under Wine through cmake/wine-run.sh (prefix: $Q7_WINEPREFIX when set).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(Q7_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix-threads compilers: the win32-threads ones have no std::mutex or std::thread.
set(CMAKE_C_COMPILER ${Q7_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${Q7_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${Q7_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${Q7_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static: a PC (and Wine) has no libstdc++-6.dll or libwinpthread-1.dll to load.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
