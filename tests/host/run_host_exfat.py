#!/usr/bin/env python3
"""A pair whose folders lie on an exFAT file system (a memory stick, a camera card): one that
has no hard links, no unnamed files, and folds the case of names. Mounted through FUSE from a
small image, so the test needs root, /dev/fuse, a loop device and the exFAT tools; without them
it is skipped.

- Outside on exFAT: every file goes out; of two inside names that differ only in case (a.txt
  and A.txt, folders d and D), one reaches the outside and the other is said "not synced" with
  its reason at every run (before, it was left behind without a word), and no container is
  replaced by another file's.
- Inside on exFAT: files come in (before, every one failed: "link: Operation not permitted"),
  and of two containers whose names differ only in case one comes in and the other is said.
- A file changed later still goes out, and a second machine receives everything that went out.
- Every file keeps its modification time, on both sides and in its container (before, exFAT
  through FUSE gave each container the time it was written, so that every file came back in
  with that time, and a file too large to be compared by its hash went back and forth at
  every pass).

usage: run_host_exfat.py <ostsync host>"""
import os
import sys
import tempfile

from hostsupport import file_times as times, fuse_image, fuse_image_usable, Pair, Scratch, plain_tree, read, write

SKIPPED = 77
failures = []
FOLDED = "differs from its own only in case"


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


MAKE = ["mkfs.exfat"]
MOUNT = ["mount.exfat-fuse"]


def exfat(image, at):
    """An exFAT file system of 64 MiB made in image and mounted at at, gone at the end."""
    return fuse_image(image, at, MAKE, MOUNT)


def usable(root):
    """Whether such an image can be mounted here."""
    return fuse_image_usable(root, MAKE, MOUNT)


def said(r, path):
    return [l for l in r.stderr.splitlines() if "not synced: " + path + " (" in l and FOLDED in l]


def outside_on_exfat(s, key, out):
    a = Pair(s, "A", os.path.join(out, "O"), key)
    for name, text in (("a.txt", "lower\n"), ("A.txt", "UPPER\n"), ("d/x", "d1\n"), ("D/x", "d3\n"),
                       ("D/y", "y\n"), ("plain/one.txt", "one\n"), ("plain/two.txt", "two\n")):
        write(os.path.join(a.inside, name), text)
    # Past the size up to which a file is compared by its hash.
    write(os.path.join(a.inside, "plain/large.bin"), os.urandom(5_200_000))
    before = times(a.inside)
    r = a.sync()
    check(r.returncode == 3, "outside on exFAT: exit %d %r" % (r.returncode, r.stderr[-1500:]))
    # Which of each two goes first is the engine's order; the other is said, twice (as it is met
    # and in the list at the end), and again at the next run.
    for one, other in (("a.txt", "A.txt"), ("d/x", "D/x")):
        lines = said(r, os.path.join(a.inside, one)) + said(r, os.path.join(a.inside, other))
        check(len(lines) == 2, "outside on exFAT: %s / %s not said once each way: %r" % (one, other, r.stderr[-1500:]))
    check(times(a.inside) == before, "outside on exFAT: inside times changed: %r" % ((times(a.inside), before),))
    boxes = {k[:-len(".ostrel")]: v for k, v in times(a.outside).items()}
    check(all(before[k] == v for k, v in boxes.items()), "outside on exFAT: containers' times: %r" % boxes)
    again = a.sync()
    check(again.returncode == 3 and len([l for l in again.stderr.splitlines() if FOLDED in l]) == 4,
          "outside on exFAT, second run: %d %r" % (again.returncode, again.stderr[-1500:]))

    # A second machine (on an ordinary file system) gets what went out, each file with its own
    # bytes: no container was replaced by another file's.
    b = Pair(s, "B", a.outside, key)
    r = b.sync()
    check(r.returncode == 0, "second machine: exit %d %r" % (r.returncode, r.stderr[-1500:]))
    got, mine = plain_tree(b.inside), plain_tree(a.inside)
    check(all(mine.get(k) == v for k, v in got.items()), "second machine: a file came in with other bytes: %r" % got)
    check(sum(1 for k in got if k.lower() == "a.txt") == 1 and sum(1 for k in got if k.lower() == "d/x") == 1,
          "second machine: not one of each two: %r" % sorted(got))
    check(all(k in got for k in ("plain/one.txt", "plain/two.txt", "plain/large.bin", "D/y")),
          "second machine: files missing: %r" % got)
    check(all(before[k] == v for k, v in times(b.inside).items()), "second machine: times: %r" % times(b.inside))

    # A change of the file that went out goes out; the other of the two still does not.
    went = next(k for k in got if k.lower() == "a.txt")
    write(os.path.join(a.inside, went), "changed\n")
    r = a.sync()
    r2 = b.sync()
    check(r.returncode == 3 and r2.returncode == 0 and read(os.path.join(b.inside, went)) == b"changed\n",
          "a change after the first run did not go out: %r" % r.stderr[-1500:])


def inside_on_exfat(s, key, into, outside):
    c = Pair(s, "C", outside, key)
    c.inside = os.path.join(into, "C")
    os.makedirs(c.inside, exist_ok=True)
    r = c.sync()
    check(r.returncode == 3, "inside on exFAT: exit %d %r" % (r.returncode, r.stderr[-1500:]))
    check("link: Operation not permitted" not in r.stderr, "inside on exFAT: %r" % r.stderr[-1500:])
    check(len([l for l in r.stderr.splitlines() if FOLDED in l]) == 4,
          "inside on exFAT: the two containers of folded names not said: %r" % r.stderr[-1500:])
    return c


def main():
    host = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="host-exfat-") as root:
        if not usable(root):
            print("host exFAT: skipped (needs root, FUSE, a loop device and the exFAT tools)")
            return SKIPPED
        s = Scratch(root, host)
        key = s.key_file("pair.key")
        with exfat(s.path("out.img"), s.path("out")) as out:
            outside_on_exfat(s, key, out)
        # The containers as an ordinary outside folder holds them, names differing in case too.
        ordinary = Pair(s, "E", s.path("E-OUT"), key)
        for name in ("a.txt", "A.txt", "d/x", "D/x", "D/y", "plain/one.txt"):
            write(os.path.join(ordinary.inside, name), name + "\n")
        r = ordinary.sync()
        check(r.returncode == 0, "ordinary outside: exit %d %r" % (r.returncode, r.stderr[-1500:]))
        with exfat(s.path("in.img"), s.path("in")) as into:
            c = inside_on_exfat(s, key, into, ordinary.outside)
            got, want = plain_tree(c.inside), plain_tree(ordinary.inside)
            check(all(want.get(k) == v for k, v in got.items()), "inside on exFAT: a file with other bytes: %r" % got)
            check("plain/one.txt" in got and ("D/y" in got or "d/y" in got),
                  "inside on exFAT: files did not come in: %r" % sorted(got))
            check(sum(1 for k in got if k.lower() == "a.txt") == 1, "inside on exFAT: not one of a.txt, A.txt: %r" % got)
            mine = times(ordinary.inside)
            check(all(mine[k] == v for k, v in times(c.inside).items() if k in mine),
                  "inside on exFAT: times: %r" % times(c.inside))
            r = c.sync()
            check(r.returncode == 3 and "cycle 1: 0 copied" in r.stderr,
                  "inside on exFAT: a second run copied again: %r" % r.stderr[-1500:])
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("host exFAT: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
