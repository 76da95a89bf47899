# The board: MIPS32 little-endian Linux with glibc, built with Debian's cross
# compiler (g++-mipsel-linux-gnu). Programs built here run on this machine
# through qemu-user's qemu-mipsel, with the cross C library as its sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(QRV_CROSS_TRIPLE mipsel-linux-gnu)
set(QRV_CROSS_SYSROOT /usr/${QRV_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${QRV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QRV_CROSS_TRIPLE}-g++)

# Libraries and headers come from the cross C library only, never the host's;
# programs (strip, readelf, qemu) are the host's.
set(CMAKE_FIND_ROOT_PATH ${QRV_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Runs the target's programs: CTest, test discovery and every program a test
# starts as a process. -L makes the emulator load the target's dynamic loader
# and C library from the sysroot.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QRV_QEMU qemu-mipsel)
  if(QRV_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QRV_QEMU} -L ${QRV_CROSS_SYSROOT})
  endif()
endif()
