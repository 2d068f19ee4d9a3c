#!/usr/bin/env python3
"""Kills the command-line host with SIGKILL at random moments of a large first sync, a number
of times; then lets it finish. The end state is the same as without the kills: every file has
its container outside, a second machine (itself killed a few times while it decrypts, never
leaving plaintext in its state or temp folder) gets every file back intact, nothing else lies
outside, and no temp folder of a killed run is left.

    run_host_crash.py <host program> <file count> <kills>
"""
import glob
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from hostsupport import Pair, Scratch, plain_tree


# What a traced run made: the path of every file or folder created, opened for creation, or
# renamed or linked to, from strace's output (one file per thread, descriptors shown as paths).
_CREATION = re.compile(r'^(open|openat|creat|mkdir|mkdirat|rename|renameat2?|link|linkat|symlink|symlinkat)'
                       r'\((.*)\)\s+=\s+(-?\d+)')


def _made_paths(trace_prefix):
    made = []
    for name in glob.glob(trace_prefix + ".*"):
        with open(name, errors="replace") as f:
            for line in f:
                m = _CREATION.match(line)
                if not m or int(m.group(3)) < 0:
                    continue
                call, args = m.group(1), m.group(2)
                if call.startswith("open") and "O_CREAT" not in args:
                    continue
                # (dir descriptor, "path") pairs; the last one names what was made.
                pairs = re.findall(r'(?:(AT_FDCWD|\d+<[^>]*>), )?"([^"]*)"', args)
                if not pairs:
                    continue
                base, path = pairs[-1]
                if not path.startswith("/") and base.endswith(">"):
                    path = os.path.join(base[base.index("<") + 1:-1], path)
                made.append(os.path.normpath(path))
    return made


def _can_trace():
    """Whether strace is there and may trace here (some sandboxes forbid ptrace)."""
    if not shutil.which("strace"):
        return False
    try:
        return subprocess.run(["strace", "-f", "-o", os.devnull, "true"], capture_output=True,
                              timeout=60).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def traced_sync(s, pair, work):
    """Syncs the pair under strace; answers the run and every path it made directly in the pair's
    temp folder rather than in a private folder of a run. (None when strace is missing or may not trace here.)"""
    if not _can_trace():
        return pair.sync(), None
    os.makedirs(work, exist_ok=True)
    prefix = os.path.join(work, "trace")
    env = dict(s.env)
    # LeakSanitizer traces the process itself at exit, which it cannot while strace does.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    r = subprocess.run(["strace", "-f", "-ff", "-y", "-s", "4096", "-o", prefix,
                        "-e", "trace=open,openat,creat,mkdir,mkdirat,rename,renameat,renameat2,link,linkat,"
                        "symlink,symlinkat",
                        s.host, "sync", pair.inside, pair.outside, "--key-file", pair.key_file,
                        "--state", pair.state, "--once"], capture_output=True, text=True, env=env, timeout=600)
    temp = os.path.join(pair.state, "tmp")
    stray = []
    for path in _made_paths(prefix):
        rel = os.path.relpath(path, temp)
        if rel.startswith(".."):
            continue
        first = rel.split("/")[0]
        if rel != "." and not re.fullmatch(r"(ostrel|\.ostrel-new)-[A-Za-z0-9]{6}", first):
            stray.append(rel)
    return r, sorted(set(stray))


def left_in_temp(state):
    """Everything in a pair's temp folder but an empty folder under a run's hidden name: a kill
    between making a run's folder and naming it leaves one, which a later run removes once it is
    an hour old (until then it may be a live run's, about to be named)."""
    temp = os.path.join(state, "tmp")
    left = []
    for d, xs, fs in os.walk(temp):
        for x in xs:
            path = os.path.join(d, x)
            if d == temp and re.fullmatch(r"\.ostrel-new-[A-Za-z0-9]{6}", x) and not os.listdir(path):
                continue
            left.append(path)
        left += [os.path.join(d, f) for f in fs]
    return left


def main():
    host, count, kills = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    seed = int(os.environ.get("OST_CRASH_SEED", str(int(time.time()))))
    rnd = random.Random(seed)
    print("seed", seed)
    with tempfile.TemporaryDirectory(prefix="host-crash-") as root:
        s = Scratch(root, host)
        key = s.key_file("pair.key")
        out = s.path("OUT")
        a = Pair(s, "A", out, key)
        for i in range(count):
            folder = os.path.join(a.inside, "d%02d" % (i % 20))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%04d.txt" % i), "wb") as f:
                f.write(("file %d\n" % i).encode() * (1 + rnd.randrange(200)))
        before = plain_tree(a.inside)

        started = time.monotonic()
        args = [host, "sync", a.inside, out, "--key-file", key, "--state", a.state, "--once"]
        killed = 0
        for attempt in range(kills):
            p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=s.env)
            # Early kills land in the scan, later ones among the copies.
            delay = rnd.uniform(0.02, 0.3 + 0.3 * attempt)
            try:
                p.wait(timeout=delay)
            except subprocess.TimeoutExpired:
                p.send_signal(signal.SIGKILL)
                p.wait()
                killed += 1
            p.stderr.close()
        print("killed %d of %d runs" % (killed, kills))

        problems = []
        r, stray = traced_sync(s, a, s.path("trace-a"))
        if stray:
            problems.append("made directly in A's temp folder: %s" % stray[:10])
        if r.returncode != 0:
            problems.append("the last run ended with %d:\n%s" % (r.returncode, r.stderr[-3000:]))
        if plain_tree(a.inside) != before:
            problems.append("the inside folder changed")
        # A staging file a kill left behind is gone too: the last run removed it.
        names = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)
        expected = sorted(k + ".ostrel" for k, v in before.items() if v != "dir")
        if names != expected:
            extra = sorted(set(names) - set(expected))[:10]
            missing = sorted(set(expected) - set(names))[:10]
            problems.append("outside: %d names, expected %d; extra %s, missing %s" %
                            (len(names), len(expected), extra, missing))

        # Every killed run left its private temp folder; the last run removed them all.
        leftovers = left_in_temp(a.state)
        if leftovers:
            problems.append("left in A's temp folder: %s" % leftovers[:10])

        # The second machine is killed while it decrypts: no plaintext is ever left in its state
        # or temp folder (the content goes straight into an unnamed file beside its target).
        b = Pair(s, "B", out, key)
        plain = set(v for v in before.values() if v != "dir")
        bargs = [host, "sync", b.inside, out, "--key-file", key, "--state", b.state, "--once"]
        for attempt in range(max(1, kills // 2)):
            p = subprocess.Popen(bargs, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=s.env)
            try:
                p.wait(timeout=rnd.uniform(0.1, 0.5 + 0.3 * attempt))
            except subprocess.TimeoutExpired:
                p.send_signal(signal.SIGKILL)
                p.wait()
            for d, _, fs in os.walk(b.state):
                for f in fs:
                    path = os.path.join(d, f)
                    try:
                        with open(path, "rb") as fh:
                            data = fh.read()
                    except OSError:
                        continue
                    if hashlib.sha256(data).hexdigest() in plain:
                        problems.append("plaintext left after a kill: %s" % path)
        # The last run decrypts everything, and reads containers' metadata at its start: none of
        # its files lies directly in the temp folder, where a kill would leave it for good.
        r, stray = traced_sync(s, b, s.path("trace-b"))
        if stray:
            problems.append("made directly in B's temp folder: %s" % stray[:10])
        if r.returncode != 0:
            problems.append("the second machine ended with %d:\n%s" % (r.returncode, r.stderr[-3000:]))
        if plain_tree(b.inside) != before:
            got = plain_tree(b.inside)
            diff = sorted(k for k in set(got) | set(before) if got.get(k) != before.get(k))[:10]
            problems.append("the second machine's files differ: %s" % diff)
        b_left = left_in_temp(b.state)
        if b_left:
            problems.append("left in B's temp folder: %s" % b_left[:10])
        print("took %.1f s" % (time.monotonic() - started))
        for p in problems:
            print("FAIL:", p)
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
