# AArch64 (ARMv8-A boards and single-board computers): one static executable
# against musl (Debian's musl-dev:arm64), built with Debian's cross compiler
# (gcc-aarch64-linux-gnu); run here under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QRV_CROSS_TRIPLE aarch64-linux-gnu)
set(QRV_MUSL_TRIPLE aarch64-linux-musl)
set(QRV_QEMU_NAME qemu-aarch64)
set(QRV_TARGET aarch64)
set(QRV_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/static-tool-common.cmake)
