# ARMv5 with soft float, for the oldest boards: one static executable
# against musl (Debian's musl-dev:armel), built with Debian's cross compiler
# (gcc-arm-linux-gnueabi, whose default is ARMv5TE, Debian's armel
# baseline); run here under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QRV_CROSS_TRIPLE arm-linux-gnueabi)
set(QRV_MUSL_TRIPLE arm-linux-musleabi)
set(QRV_QEMU_NAME qemu-arm)
set(QRV_TARGET armel)
set(QRV_DEB_ARCH armel)
include(${CMAKE_CURRENT_LIST_DIR}/static-tool-common.cmake)
