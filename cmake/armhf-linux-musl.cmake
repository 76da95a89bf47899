# ARMv7 with hard float (router SoCs, single-board computers): one static
# executable against musl (Debian's musl-dev:armhf), built with Debian's
# cross compiler (gcc-arm-linux-gnueabihf, whose default is ARMv7-A, Thumb-2
# and VFPv3-D16, Debian's armhf baseline); run here under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QRV_CROSS_TRIPLE arm-linux-gnueabihf)
set(QRV_MUSL_TRIPLE arm-linux-musleabihf)
set(QRV_QEMU_NAME qemu-arm)
set(QRV_TARGET armhf)
set(QRV_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/static-tool-common.cmake)
