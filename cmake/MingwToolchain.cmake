# Shared half of the Windows toolchain files: cross-builds with Debian's mingw-w64 compilers.
#
# The "-posix" compilers are used because the "-win32" ones lack std::thread and std::mutex.
# Programs are linked statically (the C and C++ runtimes and winpthreads included), so that
# they import only DLLs that every Windows installation has.
#
# The including file sets VK7R_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)  # Windows 7 and later

set(CMAKE_C_COMPILER ${VK7R_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VK7R_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VK7R_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VK7R_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VK7R_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${VK7R_MINGW_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${VK7R_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

# Libraries and headers come from the mingw-w64 tree only, never from the build machine's;
# Boost's headers are reached through a folder of their own (see WindowsBoost.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${VK7R_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
