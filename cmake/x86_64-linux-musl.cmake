# x86_64 (industrial PCs, a laptop with the module on USB): one static
# executable against musl (Debian's musl-dev of amd64, which musl-tools
# brings), built with this machine's compiler under its triple. It is
# treated as a cross build all the same: its tests run it under qemu-x86_64
# with an empty sysroot, so no file of this machine's C library stands in.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QRV_CROSS_TRIPLE x86_64-linux-gnu)
set(QRV_MUSL_TRIPLE x86_64-linux-musl)
set(QRV_QEMU_NAME qemu-x86_64)
set(QRV_TARGET x86_64)
set(QRV_DEB_ARCH amd64)
include(${CMAKE_CURRENT_LIST_DIR}/static-tool-common.cmake)
