# What the toolchains of the board's static files share: one executable per
# processor, linked statically, that needs nothing of the board but the Linux
# kernel's system calls, whatever C library the board has. Each target's
# file (cmake/<target>-linux-*.cmake) sets, then includes this one:
#   CMAKE_SYSTEM_PROCESSOR  the processor as CMake names it
#   QRV_CROSS_TRIPLE        the prefix of Debian's cross compiler
#   QRV_MUSL_TRIPLE         musl's folders under /usr/lib and /usr/include
#                           (Debian's musl-dev:<arch>), or empty to link the
#                           cross compiler's own glibc statically
#   QRV_QEMU_NAME           the qemu-user program that runs the target's code
#   QRV_TARGET              the target's name in the presets and packages
#   QRV_DEB_ARCH            its architecture as Debian names it (empty where
#                           no package is made)
#   QRV_TARGET_COMPILE      flags of its own (optional)
#   QRV_STATIC_SIZE_BUDGET  its largest stripped size in bytes, where its C
#                           library alone cannot fit the 128 KiB of the
#                           others (optional)
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QRV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QRV_CROSS_TRIPLE}-g++)

# No position-independent code, which these compilers make by default: a
# static executable at a fixed address calls directly, not through the GOT.
# Every function and object in a section of its own, so the linker drops
# what nothing uses, of the tool and of the C library alike. The tool's own
# code is optimized whole at the link (-flto): calls between its modules are
# inlined or dropped like calls within one, which takes some 8 KB off the
# file; its archive is made with the compiler's ar, which indexes such code.
set(_qrv_compile "-fno-pie -ffunction-sections -fdata-sections -flto ${QRV_TARGET_COMPILE}")
# -static: no program interpreter, no shared library.
set(_qrv_link "-static -no-pie -Wl,--gc-sections -flto")

if(QRV_MUSL_TRIPLE)
  set(QRV_MUSL_LIB /usr/lib/${QRV_MUSL_TRIPLE})
  set(QRV_MUSL_INCLUDE /usr/include/${QRV_MUSL_TRIPLE})
  if(NOT EXISTS ${QRV_MUSL_LIB}/libc.a OR NOT EXISTS ${QRV_MUSL_INCLUDE}/stdio.h)
    message(FATAL_ERROR "musl for ${QRV_TARGET} is missing: musl-dev of its architecture "
                        "(dpkg --add-architecture, apt-get update, apt-get install musl-dev:<arch>; "
                        "musl-tools for this machine's own)")
  endif()
  # Headers: musl's, then the compiler's own (stddef.h and the like), never
  # the cross glibc's or libstdc++'s. The tool's C++ uses C headers only.
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                  OUTPUT_VARIABLE QRV_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(PREPEND _qrv_compile "-nostdinc -isystem ${QRV_MUSL_INCLUDE} -isystem ${QRV_GCC_INCLUDE} ")
  # Linked as musl's own compiler wrapper links: its specs file gives musl's
  # start files, library path, the C library and libgcc (64-bit arithmetic).
  string(PREPEND _qrv_link "-specs=${QRV_MUSL_LIB}/musl-gcc.specs ")
  # No read-only-after-relocation segment: musl's start of a static
  # executable never write-protects it, and where the linker aligns it to
  # the largest page the processor allows (64 KiB on AArch64) the file
  # carries up to that much padding before its data (27 KB on AArch64).
  string(APPEND _qrv_link " -Wl,-z,norelro")
  set(_qrv_root ${QRV_MUSL_LIB})
else()
  # The cross compiler's glibc, whose headers and libraries it finds itself.
  set(_qrv_root /usr/${QRV_CROSS_TRIPLE})
endif()

set(CMAKE_C_FLAGS_INIT "${_qrv_compile}")
set(CMAKE_CXX_FLAGS_INIT "${_qrv_compile}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_qrv_link}")
set(CMAKE_AR ${QRV_CROSS_TRIPLE}-gcc-ar)
set(CMAKE_RANLIB ${QRV_CROSS_TRIPLE}-gcc-ranlib)
# C++ programs are linked by the C driver as well, as the C++ driver would
# add the cross glibc's libstdc++: the tool needs no C++ library.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

# Nothing is looked up in this machine's libraries or headers; programs
# (strip, readelf, qemu) are the host's.
set(CMAKE_FIND_ROOT_PATH ${_qrv_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# What the build needs to know of this target: the tool is one static file
# (cmake/check_tool_binary.cmake checks it as such), and there is no C++
# standard library for GoogleTest, so the tests are host programs that run
# the target's programs through the emulator.
set(QRV_STATIC_TOOL ON)
set(QRV_TESTS_ON_HOST ON)

# Runs the target's programs: qemu-user with an empty folder as its sysroot,
# so no file of this machine's C libraries can stand in for one the board
# lacks.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QRV_QEMU ${QRV_QEMU_NAME})
  if(QRV_QEMU)
    set(QRV_EMPTY_SYSROOT ${CMAKE_BINARY_DIR}/empty-sysroot)
    file(MAKE_DIRECTORY ${QRV_EMPTY_SYSROOT})
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QRV_QEMU} -L ${QRV_EMPTY_SYSROOT})
  endif()
endif()
