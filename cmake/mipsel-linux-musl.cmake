# The board's executable: MIPS32 little-endian, linked statically against
# musl (Debian's musl-dev:mipsel) with Debian's cross compiler
# (gcc-mipsel-linux-gnu). The file needs nothing of the board but the Linux
# kernel's system calls, whatever C library the board has. It runs on this
# machine under qemu-mipsel with an empty sysroot, so any dependency on a C
# library of this machine shows.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(QRV_CROSS_TRIPLE mipsel-linux-gnu)
set(QRV_MUSL_LIB /usr/lib/mipsel-linux-musl)
set(QRV_MUSL_INCLUDE /usr/include/mipsel-linux-musl)

set(CMAKE_C_COMPILER ${QRV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QRV_CROSS_TRIPLE}-g++)

if(NOT EXISTS ${QRV_MUSL_LIB}/libc.a OR NOT EXISTS ${QRV_MUSL_INCLUDE}/stdio.h)
  message(FATAL_ERROR "musl for mipsel is missing: dpkg --add-architecture mipsel; "
                      "apt-get update; apt-get install musl-dev:mipsel")
endif()

# Headers: musl's, then the compiler's own (stddef.h and the like), never the
# cross glibc's or libstdc++'s. The tool's C++ uses C headers only.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE QRV_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
# No position-independent code, which this compiler makes by default: a
# static executable at a fixed address calls directly, not through the GOT.
# Every function and object in a section of its own, so the linker drops
# what nothing uses, of the tool and of the C library alike. The tool's own
# code is optimized whole at the link (-flto): calls between its modules are
# inlined or dropped like calls within one, which takes some 8 KB off the
# file; its archive is made with the compiler's ar, which indexes such code.
set(_qrv_compile "-nostdinc -isystem ${QRV_MUSL_INCLUDE} -isystem ${QRV_GCC_INCLUDE} -fno-pie -ffunction-sections -fdata-sections -flto")
set(CMAKE_C_FLAGS_INIT "${_qrv_compile}")
set(CMAKE_CXX_FLAGS_INIT "${_qrv_compile}")

# Linked as musl's own compiler wrapper links: its specs file gives musl's
# start files, library path, the C library and libgcc (64-bit arithmetic).
# -static: no program interpreter, no shared library. C++ programs are
# linked by the C driver as well, as the C++ driver would add the cross
# glibc's libstdc++: the tool needs no C++ library.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-specs=${QRV_MUSL_LIB}/musl-gcc.specs -static -no-pie -Wl,--gc-sections -flto")
set(CMAKE_AR ${QRV_CROSS_TRIPLE}-gcc-ar)
set(CMAKE_RANLIB ${QRV_CROSS_TRIPLE}-gcc-ranlib)
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

# Nothing is looked up in this machine's libraries or headers; programs
# (strip, readelf, qemu) are the host's.
set(CMAKE_FIND_ROOT_PATH ${QRV_MUSL_LIB})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# What the build needs to know of this target: the tool is one static file
# (cmake/check_tool_binary.cmake checks it as such), and there is no C++
# standard library for GoogleTest, so the tests are host programs that run
# the target's programs through the emulator.
set(QRV_STATIC_TOOL ON)
# The target's name in this project's presets and packages, and its
# architecture as Debian names it (empty where no package is made).
set(QRV_TARGET mipsel)
set(QRV_DEB_ARCH mipsel)
set(QRV_TESTS_ON_HOST ON)

# Runs the target's programs: qemu-user with an empty folder as its sysroot,
# so no file of this machine's C libraries can stand in for one the board
# lacks.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QRV_QEMU qemu-mipsel)
  if(QRV_QEMU)
    set(QRV_EMPTY_SYSROOT ${CMAKE_BINARY_DIR}/empty-sysroot)
    file(MAKE_DIRECTORY ${QRV_EMPTY_SYSROOT})
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QRV_QEMU} -L ${QRV_EMPTY_SYSROOT})
  endif()
endif()
