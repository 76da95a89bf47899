# The board's executable: MIPS32 little-endian, linked statically against
# musl (Debian's musl-dev:mipsel) with Debian's cross compiler
# (gcc-mipsel-linux-gnu). It runs on this machine under qemu-mipsel with an
# empty sysroot, so any dependency on a C library of this machine shows.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(QRV_CROSS_TRIPLE mipsel-linux-gnu)
set(QRV_MUSL_TRIPLE mipsel-linux-musl)
set(QRV_QEMU_NAME qemu-mipsel)
set(QRV_TARGET mipsel)
set(QRV_DEB_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/static-tool-common.cmake)
