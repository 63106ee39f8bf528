# Windows builds with Debian's MinGW-w64 cross compilers.
#   -DMINGW_ARCH=x86_64 (64-bit) or i686 (32-bit); -DMINGW_DEPS_PREFIX=<folder of the static
#   curl, Brotli decoder and mbed TLS that cmake/deps builds>.
# The "-posix" compilers are required: GCC 12's win32 thread model has no std::thread or
# std::mutex.
if(NOT MINGW_ARCH)
  set(MINGW_ARCH x86_64)
endif()
# try_compile projects read this file again: pass the variables on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MINGW_ARCH MINGW_DEPS_PREFIX)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${MINGW_ARCH})
set(_triple ${MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

# GCC 12 with -std=c++23 and a static libstdc++ fails to link at -O0 (std::type_info::operator==
# is defined twice); any optimisation avoids it.
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")

# Debian keeps the MinGW headers and libraries (zlib among them) under /usr/<triple>.
set(CMAKE_FIND_ROOT_PATH ${MINGW_DEPS_PREFIX} /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The static zlib, not its DLL's import library, wherever FindZLIB runs (curl's package too).
set(ZLIB_USE_STATIC_LIBS ON)

# The .exe runs under Wine, started as every test starts it (the loader that fits it, address
# randomisation off): scripts/wine-run says how and why.
get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine-run
                       ABSOLUTE)
