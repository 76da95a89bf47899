# MIPS32 big-endian (the older Atheros/QCA routers): one static executable
# against glibc, as Debian has no musl for this processor (the cross
# compiler gcc-mips-linux-gnu with libc6-dev-mips-cross); run here under
# qemu-mips with an empty sysroot.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(QRV_CROSS_TRIPLE mips-linux-gnu)
set(QRV_MUSL_TRIPLE "")
set(QRV_QEMU_NAME qemu-mips)
set(QRV_TARGET mips)
set(QRV_DEB_ARCH "")
# glibc keeps a 32-bit time_t on a 32-bit processor unless asked (musl's
# is 64-bit always); it takes 64-bit file offsets with it, which every
# build already asks for.
set(QRV_TARGET_COMPILE "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
# Static glibc is no library for a board's flash: its start-up, stdio, locale
# and name-service machinery come in whole, some 560 KB for a program that
# only calls puts (mips-linux-gnu-gcc -Os -static -Wl,--gc-sections -s), and
# the tool's file is some 770 KB. Its budget is its own, to catch growth:
# 832 KiB.
set(QRV_STATIC_SIZE_BUDGET 851968)
include(${CMAKE_CURRENT_LIST_DIR}/static-tool-common.cmake)
