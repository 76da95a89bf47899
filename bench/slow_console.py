#!/usr/bin/env python3
"""Loss behind a slow console: the tool's standard output on a pseudo-terminal
that is drained at the speed of a 115200-baud serial console (11,520 bytes a
second), the simulated module paced with its 1 MiB send buffer.

    python3 bench/slow_console.py [--tool PATH] [--sim PATH] [--rates 2M,5M]
                                  [--bytes 10M] [--drain 11520]

Builds nothing: takes build/default's tool and simulator unless told
otherwise. For each rate it prints the frames the module dropped, whether
the log holds what was sent, and what came out on the console: its lines,
the lines the tool said it left out, and whether every line is whole.
The trace starts once the tool reads (after its heartbeat thread's first
frame and the thread's one-second wait), so that only the console counts.
"""
import argparse
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LEFT_OUT = re.compile(rb"^output too slow, (\d+) lines left out\r$")


def report_values(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = value
    return values


def one_run(tool, sim, rate, total, drain):
    work = tempfile.mkdtemp(prefix="slow_console.")
    try:
        logs = os.path.join(work, "logs")
        os.mkdir(logs)
        with open(os.path.join(logs, "modemrule.rule"), "w") as f:
            f.write("bench rule\n")
        master, slave = pty.openpty()
        tty.setraw(slave)  # the bytes as the tool writes them: no CR added
        os.set_blocking(master, False)
        report = os.path.join(work, "report")
        cmd = [sim, "--dir", logs, "--report", report, "--rate", rate,
               "--buffer", "1M", "--bytes", total, "--start-after-beats", "2",
               "--start-delay", "1.5", "--end", "signal:TERM", "--timeout", "300",
               "--", tool, "-d", "{}"]
        with open(os.path.join(work, "err"), "wb") as err:
            proc = subprocess.Popen(cmd, stdout=slave, stderr=err,
                                    stdin=subprocess.DEVNULL)
        os.close(slave)
        out = bytearray()
        # Paced as a console drains: a second's bytes a second, with no
        # credit saved up while the tool printed nothing.
        credit = 0.0
        last = start = time.monotonic()
        while True:
            done = proc.poll() is not None
            now = time.monotonic()
            credit = min(credit + (now - last) * drain, drain / 50)
            last = now
            if done:
                # The tool has ended; what is left in the pty is read at once.
                try:
                    while True:
                        got = os.read(master, 4096)
                        if not got:
                            break
                        out += got
                except (BlockingIOError, OSError):
                    pass
                break
            if credit >= 1:
                try:
                    got = os.read(master, int(credit))
                    out += got
                    credit -= len(got)
                except BlockingIOError:
                    pass
            time.sleep(0.005)
        os.close(master)
        rep = report_values(report)
        verify = subprocess.run([sim, "--verify", logs, "--expect-bytes", rep["sent_bytes"],
                                 "--expect-frames", rep["generated_frames"]],
                                capture_output=True, text=True)
        # Frames the module dropped show as lost, so lost equals dropped when
        # the tool kept all the port took; bytes it lost would show as a
        # shorter total or a truncated tail.
        lost = re.search(r"lost (\d+)", verify.stdout)
        lines = bytes(out).split(b"\n")
        partial = lines.pop()  # after the last line feed: empty when all are whole
        left_out = sum(int(m.group(1)) for m in map(LEFT_OUT.match, lines) if m)
        notes = sum(1 for l in lines if LEFT_OUT.match(l))
        return {
            "rate": rate,
            "sent_bytes": rep["sent_bytes"],
            "sent_frames": rep["sent_frames"],
            "dropped_frames": rep["dropped_frames"],
            "dropped_bytes": rep["dropped_bytes"],
            "child_status": rep["child_status"],
            "log_bytes_ok": f"expected {rep['sent_bytes']}" not in verify.stdout
                            and "truncated tail 0 bytes" in verify.stdout
                            and "corrupt 0 bytes" in verify.stdout,
            "log_lost_frames": lost.group(1) if lost else "?",
            "console_bytes": len(out),
            "console_lines": len(lines) - notes,
            "left_out_lines": left_out,
            "left_out_notes": notes,
            "all_lines_whole": partial == b"",
            "seconds": round(time.monotonic() - start, 1),
        }
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(ROOT, "build/default/src/QRV_R5K8_TRACETOOL"))
    ap.add_argument("--sim", default=os.path.join(ROOT, "build/default/sim/modem_sim"))
    ap.add_argument("--rates", default="2M,5M")
    ap.add_argument("--bytes", default="10M")
    ap.add_argument("--drain", type=int, default=11520, help="console bytes a second")
    a = ap.parse_args()
    for rate in a.rates.split(","):
        r = one_run(a.tool, a.sim, rate, a.bytes, a.drain)
        print(" ".join(f"{k}={v}" for k, v in r.items()))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
