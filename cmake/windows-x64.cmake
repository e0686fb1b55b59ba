# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# std::jthread and std::condition_variable_any need). Used both for the project and for the
# static libraries that scripts/windows-deps builds into TUNELOV_WINDOWS_PREFIX; pkg-config looks
# only there, never at the Linux libraries.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/windows-x64.cmake -DTUNELOV_WINDOWS_PREFIX=<prefix> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-gcc-ranlib-posix CACHE FILEPATH "")

# try_compile projects re-read this file; they need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TUNELOV_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${TUNELOV_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything is linked statically, so the programs need no MinGW runtime DLL beside them and
# pkg-config must hand out each library's private dependencies as well.
if(TUNELOV_WINDOWS_PREFIX)
    set(ENV{PKG_CONFIG_LIBDIR} ${TUNELOV_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${triple}/lib/pkgconfig)
endif()
unset(ENV{PKG_CONFIG_PATH})
set(PKG_CONFIG_ARGN --static CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
