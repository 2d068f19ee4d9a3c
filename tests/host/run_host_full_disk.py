#!/usr/bin/env python3
"""A full disk under each of a pair's folders: the outside while containers are written, the
inside while files are decrypted (by a pair, and by the one-file command), the state folder
while the state is written, the temp folder while containers are made. The user's files stay
whole, no partial file takes a user's name, no temporary file stays behind, each failure names
the file and the folder that is full, the run ends with exit status 3, and a run after space is
freed brings the pair in step.

Small file systems are tmpfs mounts, so the test needs root; without it it is skipped.

usage: run_host_full_disk.py <ostsync host>"""
import contextlib
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from hostsupport import Pair, Scratch, plain_tree, tree, write

SKIPPED = 77
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


@contextlib.contextmanager
def small_disk(path, size):
    """A tmpfs of the given size at path, unmounted at the end."""
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path], check=True)
    try:
        yield path
    finally:
        subprocess.run(["umount", path], check=False)


def grow(path, size):
    subprocess.run(["mount", "-o", "remount,size=" + size, path], check=True)


def files_below(root):
    return [os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs]


def no_space_lines(r, names_folder, not_folder):
    """The failure lines of a run that ran out of space: each says so and names the folder
    that is full, never the one that is not."""
    lines = [l for l in r.stderr.splitlines() if "failed: Could not copy" in l]
    check(lines, "no failure was said: %r" % r.stderr[-2000:])
    for l in lines:
        # The reason follows the copy's "(source): ".
        where = l.split("): ", 1)[1] if "): " in l else ""
        check("No space left on device" in where and re.search(re.escape(names_folder) + "[/:]", where)
              and not_folder + "/" not in where,
              "a failure does not name the full folder %s: %s" % (names_folder, l))
    return lines


def outside_full_then_inside_full(s, key):
    # Twelve incompressible files of 1 MiB: more than either small disk holds.
    a = Pair(s, "A", s.path("OUT"), key)
    for i in range(12):
        write(os.path.join(a.inside, "f%02d.bin" % i), os.urandom(1 << 20))
    write(os.path.join(a.inside, "note.txt"), "small\n")
    before = tree(a.inside)

    # The outside fills up while containers are written.
    with small_disk(s.path("OUT"), "5m") as out:
        r = a.sync()
        check(r.returncode == 3, "outside full: exit %d" % r.returncode)
        no_space_lines(r, out, a.state)
        check(tree(a.inside) == before, "outside full: the inside changed")
        names = [os.path.basename(p) for p in files_below(out)]
        check(all(n.endswith(".ostrel") and not n.startswith(".") for n in names),
              "outside full: a partial or staging file is left outside: %r" % names)
        check(files_below(os.path.join(a.state, "tmp")) == [], "outside full: temp files left behind")
        grow(out, "40m")
        r = a.sync()
        check(r.returncode == 0, "outside with space again: exit %d %r" % (r.returncode, r.stderr[-1000:]))

        # The inside of a second machine fills up while containers are decrypted.
        with small_disk(s.path("B"), "5m") as inside:
            b = Pair(s, "B", out, key)
            r = b.sync()
            check(r.returncode == 3, "inside full: exit %d" % r.returncode)
            no_space_lines(r, inside, out)
            got = plain_tree(inside)
            want = plain_tree(a.inside)
            check(got and all(want.get(k) == v for k, v in got.items()),
                  "inside full: a file inside is not whole: %r" % sorted(k for k, v in got.items() if want.get(k) != v))
            check(files_below(os.path.join(b.state, "tmp")) == [], "inside full: temp files left behind")
            # The one-file command on the full disk (3 MiB more than it holds): it says so, and
            # leaves no file.
            big = s.path("big.bin")
            write(big, os.urandom(3 << 20))
            r = s.run("encrypt", big, big + ".ostrel", "--key-file", key)
            check(r.returncode == 0, "encrypt of a large file: %r" % r.stderr)
            one = os.path.join(inside, "one.bin")
            r = s.run("decrypt", big + ".ostrel", one, "--key-file", key)
            check(r.returncode == 1 and "Couldn't write " + one + ": No space left on device" in r.stderr
                  and not os.path.exists(one), "decrypt onto a full disk: exit %d %r" % (r.returncode, r.stderr))
            grow(inside, "40m")
            r = b.sync()
            check(r.returncode == 0, "inside with space again: exit %d %r" % (r.returncode, r.stderr[-1000:]))
            check(plain_tree(inside) == plain_tree(a.inside), "inside with space again: the pair is not in step")


def stopped_watch(s, pair):
    """--watch on the pair, stopped with SIGINT after its first cycle: what it said."""
    with open(s.path("watch.err"), "w+") as err:
        p = subprocess.Popen([s.host, "sync", pair.inside, pair.outside, "--key-file", pair.key_file, "--state",
                              pair.state, "--watch"] + pair.extra, stdout=subprocess.DEVNULL, stderr=err, env=s.env)
        for _ in range(600):
            if "cycle 1:" in open(err.name).read():
                break
            time.sleep(0.1)
        p.send_signal(signal.SIGINT)
        status = p.wait(timeout=120)
        check(status == 130, "--watch stopped by SIGINT: exit %d" % status)
        return open(err.name).read()


def state_full(s, key):
    # The state folder fills up; the copies themselves go through (the temp folder is elsewhere).
    temp = s.path("C-temp")
    c = Pair(s, "C", s.path("C-OUT"), key, extra=("--temp", temp))
    for i in range(1500):
        write(os.path.join(c.inside, "a-file-with-a-name-of-some-length-%04d.txt" % i), "%d\n" % i)
    with small_disk(s.path("C-state"), "128k") as state:
        c.state = state
        r = c.sync()
        check(r.returncode == 3, "state full: exit %d" % r.returncode)
        said = [l for l in r.stderr.splitlines() if "state could not be saved in " + state in l]
        check(said and all("No space left on device" in l for l in said), "state full: not said: %r" % r.stderr[-2000:])
        check(len(files_below(c.outside)) == 1500, "state full: the copies did not go through")
        check(files_below(temp) == [], "state full: temp files left behind")
        # Stopped while the disk is still full: the stop does not claim the state written.
        write(os.path.join(c.inside, "one-more.txt"), "one more\n")
        text = stopped_watch(s, c)
        check("stopped; the state could not be saved in " + state + ": No space left on device" in text
              and "the state is written" not in text, "state full, stopped: %r" % text[-1500:])
        grow(state, "8m")
        r = c.sync()
        check(r.returncode == 0 and "state could not be saved" not in r.stderr,
              "state with space again: exit %d %r" % (r.returncode, r.stderr[-1000:]))
        # The state written now loads, and carries a deletion over.
        kept = len(files_below(c.outside))
        os.remove(os.path.join(c.inside, "a-file-with-a-name-of-some-length-0007.txt"))
        r = c.sync()
        check(r.returncode == 0 and len(files_below(c.outside)) == kept - 1,
              "after the state was saved, a deletion is not carried over: exit %d" % r.returncode)


def temp_full(s, key):
    # The temp folder, where containers are made, is full: the failure names it.
    t = Pair(s, "T", s.path("T-OUT"), key)
    write(os.path.join(t.inside, "new.txt"), "new\n")
    with small_disk(s.path("T-temp"), "64k") as temp:
        with open(os.path.join(temp, "filler"), "wb") as f:
            with contextlib.suppress(OSError):
                f.write(b"\0" * (1 << 20))
        t.extra = ["--temp", temp]
        r = t.sync()
        lines = [l for l in r.stderr.splitlines() if "failed: Could not copy new.txt" in l]
        check(r.returncode == 3 and lines and all("could not be written in " + temp + "/" in l and
                                                  "No space left on device" in l for l in lines),
              "temp full: exit %d %r" % (r.returncode, r.stderr[-1000:]))
        # The one-file command, whose container is made in the temp folder too, names it.
        src = os.path.join(t.inside, "new.txt")
        r = s.run("encrypt", src, s.path("new.txt.ostrel"), "--key-file", key, "--temp", temp)
        check(r.returncode == 1 and "could not be written in " + temp + ": No space left on device" in r.stderr
              and not os.path.exists(s.path("new.txt.ostrel")),
              "encrypt, temp full: exit %d %r" % (r.returncode, r.stderr))
        # What the engine had made in the given temp folder goes with the failed command.
        check(os.listdir(temp) == ["filler"], "encrypt, temp full: left in the temp folder: %r" % os.listdir(temp))
        os.remove(os.path.join(temp, "filler"))
        r = t.sync()
        check(r.returncode == 0 and os.path.exists(os.path.join(t.outside, "new.txt.ostrel")),
              "temp with space again: exit %d %r" % (r.returncode, r.stderr[-1000:]))


def can_mount():
    """Whether a tmpfs can be mounted: root in a container may lack the right to."""
    with tempfile.TemporaryDirectory(prefix="host-mount-") as probe:
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", probe],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            return False
        subprocess.run(["umount", probe], check=False)
        return True


def main():
    if os.geteuid() != 0:
        print("host full disk: skipped (mounting small file systems needs root)")
        return SKIPPED
    if not can_mount():
        print("host full disk: skipped (this system lets no tmpfs be mounted here)")
        return SKIPPED
    host = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="host-full-") as root:
        s = Scratch(root, host)
        key = s.key_file("pair.key")
        outside_full_then_inside_full(s, key)
        state_full(s, key)
        temp_full(s, key)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("host full disk: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
