# Linux arm64 builds with Debian's cross compiler against Debian's arm64 libraries (multiarch
# packages, `apt-get install libfoo-dev:arm64`), run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: headers are shared under /usr/include, libraries and CMake packages sit in
# /usr/lib/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# The arm64 C library that the multiarch packages install (/lib/ld-linux-aarch64.so.1) is the one
# the binaries link against: qemu finds it at its usual place. (The cross compiler's own copy in
# /usr/aarch64-linux-gnu is an older build, and threads hang when a program loads it.)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
