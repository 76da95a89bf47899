# Checks the tool's executable against what the board can hold and run:
#   cmake -DTOOL=<executable> -DSTRIP=<strip> -DREADELF=<readelf>
#         -DBUDGET=<bytes> -DLINKAGE=static|dynamic -DWORK=<scratch folder>
#         -P check_tool_binary.cmake
# - stripped, it takes at most BUDGET bytes of flash;
# - static: it has no program interpreter and needs no shared library, so
#   it runs on the board's kernel whatever C library the board has (the
#   64-bit file offsets and time of its C library are checked when it is
#   compiled);
# - dynamic: it needs no shared library but the C library and its loader
#   (the board may have no libstdc++ or libgcc_s), and on a 32-bit target it
#   uses the 64-bit file offset interfaces only, or folders and files past
#   2 GiB, and large inode numbers, would fail.
cmake_minimum_required(VERSION 3.25)

foreach(v TOOL STRIP READELF BUDGET LINKAGE WORK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "${v} not given")
  endif()
endforeach()
if(NOT LINKAGE MATCHES "^(static|dynamic)$")
  message(FATAL_ERROR "LINKAGE is static or dynamic, not ${LINKAGE}")
endif()

set(failed FALSE)

file(MAKE_DIRECTORY ${WORK})
set(copy ${WORK}/tool.stripped)
file(COPY_FILE ${TOOL} ${copy})
execute_process(COMMAND ${STRIP} ${copy} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${STRIP} failed on ${copy}")
endif()
file(SIZE ${copy} size)
math(EXPR half "${BUDGET} / 2")
message(STATUS "stripped size: ${size} bytes (budget ${BUDGET}, aim ${half})")
if(size GREATER BUDGET)
  message(SEND_ERROR "stripped tool is ${size} bytes, over the budget of ${BUDGET}")
  set(failed TRUE)
endif()

execute_process(COMMAND ${READELF} -d -W ${TOOL} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -d failed on ${TOOL}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed_lines "${dynamic}")
set(needed "")
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" lib "${line}")
  list(APPEND needed ${lib})
endforeach()
message(STATUS "NEEDED: ${needed}")

if(LINKAGE STREQUAL "static")
  execute_process(COMMAND ${READELF} -l -W ${TOOL} OUTPUT_VARIABLE segments RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -l failed on ${TOOL}")
  endif()
  if(segments MATCHES "\n[ \t]*INTERP[ \t]")
    string(REGEX MATCH "Requesting program interpreter: [^]\n]*" interp "${segments}")
    message(SEND_ERROR "the tool has a program interpreter (${interp}); "
                       "the board's loader is not that one, or none")
    set(failed TRUE)
  endif()
  if(needed)
    message(SEND_ERROR "the tool needs shared libraries (${needed}); the board's are not those")
    set(failed TRUE)
  endif()
  if(failed)
    message(FATAL_ERROR "the tool's executable does not fit the board")
  endif()
  return()
endif()

if(NOT needed)
  message(SEND_ERROR "no NEEDED entry found in the dynamic section of ${TOOL}")
  set(failed TRUE)
endif()
foreach(lib IN LISTS needed)
  # libc.so.6, its loader (ld.so.1, ld-linux-*.so.*), and libpthread where
  # the C library still keeps threads apart.
  if(NOT lib MATCHES "^(libc\\.so\\.6|ld\\.so\\.1|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+|libpthread\\.so\\.0)$")
    message(SEND_ERROR "the tool needs ${lib}; the board has only the C library")
    set(failed TRUE)
  endif()
endforeach()

execute_process(COMMAND ${READELF} --dyn-syms -W ${TOOL} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} --dyn-syms failed on ${TOOL}")
endif()
execute_process(COMMAND ${READELF} -h ${TOOL} OUTPUT_VARIABLE header)
if(header MATCHES "Class:[ \t]*ELF32")
  # The names glibc gives the 32-bit offset variants; with _FILE_OFFSET_BITS=64
  # each is replaced by its ...64 counterpart.
  set(narrow open openat creat lseek pread pwrite preadv pwritev truncate ftruncate
      stat fstat lstat fstatat readdir readdir_r scandir alphasort versionsort
      fopen freopen fseeko ftello tmpfile fgetpos fsetpos mmap statfs fstatfs
      statvfs fstatvfs glob globfree ftw nftw fcntl lockf posix_fadvise
      posix_fallocate fallocate sendfile getrlimit setrlimit)
  string(REGEX MATCHALL "UND [A-Za-z_0-9]+" undefined "${syms}")
  foreach(u IN LISTS undefined)
    string(SUBSTRING "${u}" 4 -1 name)
    if(name IN_LIST narrow)
      message(SEND_ERROR "the tool calls ${name}, the 32-bit file offset variant: "
                         "_FILE_OFFSET_BITS=64 did not take effect")
      set(failed TRUE)
    endif()
  endforeach()
endif()

if(failed)
  message(FATAL_ERROR "the tool's executable does not fit the board")
endif()
