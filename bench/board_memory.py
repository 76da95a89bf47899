#!/usr/bin/env python3
"""Peak resident memory of the tool while it captures from the simulator.

    python3 bench/board_memory.py [--bytes 210M] [--rate 0] [--buffer N]
                                  [--stall-ms MS --stall-at N]
                                  [HOST_BUILD [MIPSEL_BUILD [BOARD_BUILD]]]

HOST_BUILD (default build/default) gives the simulator, which runs natively
as the tool's peer, and the host build of the tool; MIPSEL_BUILD (default
build/mipsel) the MIPS32 tool linked against glibc, run under qemu-mipsel
with the cross glibc as its sysroot; BOARD_BUILD (default build/board) the
board's static file, run under qemu-mipsel with an empty sysroot. A MIPS32
build that is not there is left out. The simulator's child is sampled every
10 ms. The figures:

- host tool: VmHWM of the native process;
- a MIPS32 tool, guest view: the resident pages inside the guest's address
  space, which qemu-user places at a fixed host address here
  (QEMU_GUEST_BASE), so the sum of their Rss in /proc/PID/smaps is what the
  MIPS32 program itself keeps resident (its code, the C library, stacks,
  heap), without the emulator;
- emulator: VmHWM of the qemu-mipsel process, the guest plus qemu's own
  code, translation cache and heap. The guest cannot see its own figure:
  under qemu-user /proc/self/status is the emulator's.

The default 210 MiB goes past one renewal of the 200 MiB log file. With
--stall-ms, the tool runs under strace, whose delay injection makes its
N-th write system call (--stall-at; the log writes, the lines and the
heartbeat alike) block for MS milliseconds: the ring then holds what the
port brings meanwhile. The figures are then those of the tool's process,
strace's child.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

GUEST_BASE = 0x100000000
GUEST_SIZE = 1 << 32


def child_of(pid):
    try:
        kids = open(f"/proc/{pid}/task/{pid}/children").read().split()
        return int(kids[0]) if kids else None
    except OSError:
        return None


def leaf_of(pid, depth):
    """The process depth generations below pid, or None while there is none."""
    for _ in range(depth):
        pid = child_of(pid)
        if pid is None:
            return None
    return pid


def status_kb(pid, key):
    m = re.search(rf"^{key}:\s+(\d+)", open(f"/proc/{pid}/status").read(), re.M)
    return int(m.group(1)) if m else 0


def guest_rss_kb(pid):
    total, inside = 0, False
    for line in open(f"/proc/{pid}/smaps"):
        m = re.match(r"^([0-9a-f]+)-[0-9a-f]+ ", line)
        if m:
            inside = GUEST_BASE <= int(m.group(1), 16) < GUEST_BASE + GUEST_SIZE
        elif inside and line.startswith("Rss:"):
            total += int(line.split()[1])
    return total


def capture(sim, command, nbytes, rate, buffer, env=None, depth=1):
    """Runs one capture; returns the peaks seen and the bytes logged. The
    tool is the process depth generations below the simulator."""
    work = tempfile.mkdtemp(prefix="qrvmem.")
    with open(os.path.join(work, "modemrule.rule"), "wb") as f:
        f.write(bytes(range(256)) * 20)
    # The port stays up; the tool is stopped once every byte is in its logs.
    argv = [sim, "--dir", work, "--bytes", str(nbytes), "--rate", rate, "--end", "none",
            "--timeout", "600"] + (["--buffer", buffer] if buffer else []) + ["--"] + command + ["-d", "{}"]
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    child, hwm, guest, samples, stopped = None, 0, 0, 0, -10.0
    last = (0, time.monotonic())  # bytes logged, when that changed
    while p.poll() is None:
        # Looked up again each time: right after a fork the process at that
        # depth may still be its parent's copy (strace's, before the exec).
        child = leaf_of(p.pid, depth) or child
        if child:
            try:
                hwm = max(hwm, status_kb(child, "VmHWM"))
                if env:
                    guest = max(guest, guest_rss_kb(child))
                samples += 1
            except OSError:
                pass  # it has just ended
            now, logged = time.monotonic(), logged_bytes(work)
            if logged != last[0]:
                last = (logged, now)
            # Done: every byte is in, or (paced, with frames dropped) the
            # logs have stopped growing.
            # Asked again every 2 s, should the stop have gone to another
            # process than the tool (strace's, say) or been lost.
            if (logged >= nbytes or logged > 0 and now - last[1] > 2) and now - stopped > 2:
                try:
                    os.kill(child, signal.SIGTERM)
                except ProcessLookupError:
                    pass  # it has just ended
                stopped = now
        time.sleep(0.01)
    err = p.stderr.read().decode(errors="replace")
    logged = logged_bytes(work)
    subprocess.run(["rm", "-rf", work], check=True)
    if p.returncode != 0 or samples == 0 or logged == 0:
        sys.exit(f"capture failed ({p.returncode}, {samples} samples, {logged} bytes): {err}")
    return hwm, guest, logged


def logged_bytes(work):
    return sum(os.path.getsize(os.path.join(work, n)) for n in os.listdir(work) if n.endswith(".log"))


def size_arg(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bytes", default="210M", type=size_arg)
    ap.add_argument("--rate", default="0")
    ap.add_argument("--buffer", default="")
    ap.add_argument("--stall-ms", type=int, default=0)
    ap.add_argument("--stall-at", type=int, default=600)
    ap.add_argument("host_build", nargs="?", default="build/default")
    ap.add_argument("mipsel_build", nargs="?", default="build/mipsel")
    ap.add_argument("board_build", nargs="?", default="build/board")
    a = ap.parse_args()
    sim = os.path.abspath(os.path.join(a.host_build, "sim/modem_sim"))
    host_tool = os.path.abspath(os.path.join(a.host_build, "src/QRV_R5K8_TRACETOOL"))

    wrap, depth = [], 1
    if a.stall_ms:
        wrap = ["strace", "-f", "-qq", "-o", "/dev/null", "--seccomp-bpf", "-e", "trace=write", "-e",
                f"inject=write:delay_enter={a.stall_ms * 1000}:when={a.stall_at}"]
        depth = 2
    hwm, _, logged = capture(sim, wrap + [host_tool], a.bytes, a.rate, a.buffer, depth=depth)
    print(f"host tool                      VmHWM {hwm} kB ({logged} bytes logged)")
    env = dict(os.environ, QEMU_GUEST_BASE=hex(GUEST_BASE))
    empty = tempfile.mkdtemp(prefix="qrvsysroot.")
    try:
        for name, build, sysroot in (("MIPS32 tool, glibc, dynamic", a.mipsel_build, "/usr/mipsel-linux-gnu"),
                                     ("board file, musl, static", a.board_build, empty)):
            tool = os.path.abspath(os.path.join(build, "src/QRV_R5K8_TRACETOOL"))
            if not os.path.exists(tool):
                print(f"{name:30s} not built ({tool})")
                continue
            qemu = ["qemu-mipsel", "-L", sysroot]
            hwm, guest, logged = capture(sim, wrap + qemu + [tool], a.bytes, a.rate, a.buffer, env, depth)
            print(f"{name:30s} guest resident peak {guest} kB ({logged} bytes logged); "
                  f"emulator process VmHWM {hwm} kB")
    finally:
        os.rmdir(empty)


if __name__ == "__main__":
    main()
