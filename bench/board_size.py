#!/usr/bin/env python3
"""What the board's static file is made of, from its link map.

    python3 bench/board_size.py [MAP] [--top N]

MAP (default build/board/src/QRV_R5K8_TRACETOOL.map, written by the board
build) lists every input section the linker kept. The code, read-only data
and initialised data each object brought in are summed (the parts of the
stripped file; .bss takes no room in it), by library: the tool's own
objects, the C library's members, libgcc, the start files; by the interface
of the tool's that needs them; then the biggest members, each with the
symbol that made the linker take it.
"""
import argparse
import collections
import os
import re
import sys

KEPT = (".text", ".rodata", ".data", ".sdata", ".got", ".init", ".fini", ".eh_frame")


def parse(path):
    sizes = collections.Counter()
    why = {}
    lines = open(path).read().splitlines()
    i = 0
    # "Archive member included to satisfy reference by file (symbol)": a
    # member's line, then the referrer and the symbol on the next.
    while i < len(lines) and not lines[i].startswith("Discarded input sections"):
        m = re.match(r"^(\S+\((\S+)\))$", lines[i])
        if m and i + 1 < len(lines):
            r = re.match(r"^\s+(\S+) \((\S+)\)$", lines[i + 1])
            if r:
                why[short(m.group(1))] = f"{short(r.group(1))} ({r.group(2)})"
        i += 1
    while i < len(lines) and not lines[i].startswith("Linker script and memory map"):
        i += 1
    section = None
    for line in lines[i:]:
        m = re.match(r"^ (\.\S+)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+))?\s*$", line)
        if m:
            section = m.group(1)
            if m.group(2) is None:
                continue  # the rest is on the next line
            size, obj = int(m.group(3), 16), m.group(4)
        else:
            m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+\.(?:o|lo|a\(\S+\)))\s*$", line)
            if not m or section is None:
                section = None
                continue
            size, obj = int(m.group(2), 16), m.group(3)
        if section.startswith(KEPT) and size > 0:
            sizes[short(obj)] += size
        section = None
    return sizes, why


def short(obj):
    return re.sub(r".*/", "", obj)


# The C library's members (and libgcc's) by the interface that brings them
# in; what no pattern names is start-up, stdio and the small functions.
INTERFACES = [
    ("printf and friends, with the 64-bit division of libgcc it needs",
     r"v?s?n?printf|vfprintf|fprintf|frexpl?|wcrtomb|wctomb|_u?divdi3|_u?moddi3"),
    ("threads: creation, condition and mutex waits, the thread pointer",
     r"pthread_\w+|__timedwait|__wait|__init_tls|__set_thread_area|clone|__unmapself|"
     r"default_attr|vmlock|__lock|__syscall_cp"),
    ("the heap (malloc, for opendir's and popen's buffers)", r"malloc|free|lite_malloc|calloc|replaced"),
    ("the local time: time zone rules, localtime_r", r"__tz|__secs_to_tm|__year_to_secs|__month_to_secs|"
     r"localtime_r|__map_file|getenv"),
    ("popen: posix_spawn, fdopen, fgets, pclose", r"popen|pclose|posix_spawn\w*|__fdopen|fgets|pipe2|waitpid|"
     r"__uflow|__stdio_read|fclose|ofl_add|sigismember|_exit"),
    ("strerror's texts, getopt", r"strerror|__lctrans|getopt|mbtowc|internal|perror"),
    ("ioctl's and stat's translation of 64-bit times", r"ioctl|fstatat|fstat|lstat|procfdname"),
]


def interface(obj):
    m = re.match(r"^lib(?:c|gcc)\.a\((\S+)\.l?o\)$", obj)
    if not m:
        return library(obj)
    for name, pattern in INTERFACES:
        if re.fullmatch(pattern, m.group(1)):
            return name
    return "start-up, stdio and the rest of the C library"


def library(obj):
    if obj.startswith("libc.a("):
        return "C library (musl)"
    if obj.startswith("libgcc"):
        return "libgcc (64-bit arithmetic)"
    if re.match(r"^(S?crt1|crt[in]|crtbegin\S*|crtend\S*)\.o$", obj):
        return "start files"
    return "the tool's own code"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("map", nargs="?", default="build/board/src/QRV_R5K8_TRACETOOL.map")
    ap.add_argument("--top", type=int, default=25)
    a = ap.parse_args()
    if not os.path.exists(a.map):
        sys.exit(f"{a.map}: no link map (cmake --workflow --preset board writes it)")
    sizes, why = parse(a.map)
    total = sum(sizes.values())
    by_lib = collections.Counter()
    for obj, n in sizes.items():
        by_lib[library(obj)] += n
    print(f"{total} bytes of code and data kept")
    for lib, n in by_lib.most_common():
        print(f"  {n:7d}  {100.0 * n / total:5.1f}%  {lib}")
    by_use = collections.Counter()
    for obj, n in sizes.items():
        by_use[interface(obj)] += n
    print("by what the tool uses:")
    for use, n in by_use.most_common():
        print(f"  {n:7d}  {100.0 * n / total:5.1f}%  {use}")
    print(f"the {a.top} biggest parts:")
    for obj, n in sizes.most_common(a.top):
        print(f"  {n:7d}  {obj:32s} {why.get(obj, '')}")


if __name__ == "__main__":
    main()
