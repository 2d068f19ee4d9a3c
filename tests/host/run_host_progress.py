#!/usr/bin/env python3
"""The host's progress line, seen in a pseudo-terminal: drawn in place on stderr while a pass
runs (files and bytes done of the pass's total), erased before the host's own lines, and
absent under --no-progress, under --json and when stderr is no terminal (unless --progress).

usage: run_host_progress.py <ostsync host>"""
import os
import pty
import re
import select
import subprocess
import sys
import tempfile

from hostsupport import Pair, Scratch, write

failures = []

FRAME = re.compile(rb"\r(\d+)/(\d+) files, ([0-9.]+ [KMGT]?i?B) of ([0-9.]+ [KMGT]?i?B), [^\r\n]*?\x1b\[K")


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run_on_terminal(s, args):
    """Runs the host with stderr on a pseudo-terminal; answers (exit status, stdout, stderr bytes)."""
    master, slave = pty.openpty()
    p = subprocess.Popen([s.host] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave,
                         env=s.env, close_fds=True)
    os.close(slave)
    err = b""
    while True:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the other end closed
                break
            if not chunk:
                break
            err += chunk
        elif p.poll() is not None:
            break
    out = p.stdout.read()
    p.wait(timeout=300)
    os.close(master)
    return p.returncode, out, err


def size_text(n):
    units = ["B", "KiB", "MiB", "GiB"]
    u = 0
    v = float(n)
    while v >= 1024 and u < 3:
        v /= 1024
        u += 1
    return "%.0f %s" % (v, units[u]) if u == 0 else "%.1f %s" % (v, units[u])


def main():
    host = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="host-progress-") as root:
        s = Scratch(root, host)
        key = s.key_file("pair.key")
        a = Pair(s, "A", s.path("OUT"), key)
        total = 0
        for i in range(120):
            data = os.urandom(1000 + 97 * i)
            write(os.path.join(a.inside, "d%d" % (i % 7), "file %03d.bin" % i), data)
            total += len(data)

        status, out, err = run_on_terminal(s, ["sync", a.inside, a.outside, "--key-file", key, "--state", a.state,
                                               "--once"])
        check(status == 0, "first sync: exit %d %r" % (status, err[-2000:]))
        # The first cycle's frames (the second, which finds nothing to copy, may draw its own).
        cycle = err.find(b"ostsync: cycle 1:")
        frames = FRAME.findall(err[:cycle])
        check(frames, "no progress line on a terminal: %r" % err[:2000])
        check(all(int(t) == 120 and of.decode() == size_text(total) for _, t, _, of in frames),
              "the pass's total is not 120 files of %s: %r" % (size_text(total), frames[:3]))
        done = [int(d) for d, _, _, _ in frames]
        check(done == sorted(done) and all(d <= 120 for d in done), "files done go backwards or too far: %r" % done)
        # Erased in place before the host's own lines; never a line end inside the progress.
        check(cycle > 0 and err[:cycle].endswith(b"\r\x1b[K"), "the line was not erased: %r" % err[max(0, cycle - 80):cycle + 20])
        check(b"\n" not in err[:cycle], "the progress line broke into lines: %r" % err[:cycle][:500])
        check(out == b"", "the progress reached stdout: %r" % out[:200])

        for i in range(30):
            write(os.path.join(a.inside, "more", "m%02d.txt" % i), "more %d\n" % i * 50)
        for flags, what in ((["--no-progress"], "--no-progress"), (["--json"], "--json")):
            status, out, err = run_on_terminal(s, ["sync", a.inside, a.outside, "--key-file", key, "--state",
                                                   a.state, "--once"] + flags)
            check(status == 0 and not FRAME.search(err) and b"\x1b[K" not in err,
                  "%s drew a progress line: %d %r" % (what, status, err[:500]))
            if what == "--no-progress":
                check(b"30 copied" in err, "the files after --no-progress were not synced: %r" % err)
                for i in range(30):
                    write(os.path.join(a.inside, "more", "m%02d.txt" % i), "changed %d\n" % i * 40)

        # A pipe: nothing unless --progress forces it.
        r = s.run("sync", a.inside, a.outside, "--key-file", key, "--state", a.state, "--once")
        check("\x1b[K" not in r.stderr and not re.search(r"\d+/\d+ files,", r.stderr),
              "progress on a pipe: %r" % r.stderr[:500])
        for i in range(10):
            write(os.path.join(a.inside, "forced", "f%d.txt" % i), "forced %d\n" % i)
        r = s.run("sync", a.inside, a.outside, "--key-file", key, "--state", a.state, "--once", "--progress")
        # (the text read from the pipe has its carriage returns turned into line ends)
        check(re.search(r"\d+/10 files", r.stderr), "--progress drew nothing on a pipe: %r" % r.stderr[:500])
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("host progress: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
