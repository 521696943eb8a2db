# Cross build for the board: 32-bit little-endian ARM, hard float, glibc,
# with Debian's arm-linux-gnueabihf toolchain (g++-arm-linux-gnueabihf).
#   cmake --preset armhf        (or -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake)
# Programs built here run on this machine under qemu-user: ctest starts every
# test through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TARVIK_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TARVIK_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TARVIK_TRIPLE}-g++)

# g++ notes on every std::vector iterator passed by value that its calling
# convention changed in GCC 7.1; everything here is built by one compiler.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# The target's C library, headers and loader as the cross packages install
# them (libc6-dev-armhf-cross); further target libraries as Debian's
# multiarch packages install them (libmseed-dev:armhf puts its library in
# /usr/lib/arm-linux-gnueabihf and its header in /usr/include, where the
# cross compiler looks too). Under the second root only the target's
# multiarch directory holds libraries, so nothing of the build machine's is
# found. Programs (code generators, qemu) come from the host.
set(TARVIK_TARGET_SYSROOT /usr/${TARVIK_TRIPLE})
set(CMAKE_LIBRARY_ARCHITECTURE ${TARVIK_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${TARVIK_TARGET_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-arm finds the target's loader and libraries under -L. Once Debian's
# multiarch armhf C library is installed (scripts/deps armhf brings it with
# libmseed-dev:armhf), a loader searches its /lib/arm-linux-gnueabihf first,
# and the cross sysroot's loader must not meet that C library: the programs
# then run on the multiarch libraries alone, as on the board.
# scripts/test-armhf and bench/board_measure.sh choose the same way.
if(EXISTS /lib/ld-linux-armhf.so.3)
  set(TARVIK_QEMU_ROOT /)
else()
  set(TARVIK_QEMU_ROOT ${TARVIK_TARGET_SYSROOT})
endif()
find_program(TARVIK_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(TARVIK_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVIK_QEMU_ARM} -L ${TARVIK_QEMU_ROOT})
endif()

# 64-bit time_t and file offsets for the daemon and everything linked with its
# modules: src/ attaches these to tarvik_core (PUBLIC), so the daemon, the unit
# tests and the test framework agree on struct tm, time_t and off_t. The
# simulator's preload library must not take them: it defines the C library's
# entry points by their plain names and writes the 64-bit variants by hand,
# and these macros would rename what it defines.
set(TARVIK_TARGET_DEFS _FILE_OFFSET_BITS=64 _TIME_BITS=64)

# The data tools are built where libmseed-dev:armhf is installed
# (scripts/deps armhf); without it tools/ leaves them out with a message.
# Google Benchmark is not built for the board.
set(TARVIK_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks")

# Debian architecture of the packages built with this toolchain.
set(TARVIK_DEB_ARCH armhf)
