#!/usr/bin/env python3
"""A pair whose outside folder lies on a FAT32 file system (a memory stick, a card) mounted
through FUSE from a small image: the file system keeps times in steps of two seconds and none
before 1980 (it stores another time for such a file). Needs root, /dev/fuse, a loop device,
mkfs.vfat and fusefat; without them it is skipped.

- Every file goes out, and a file whose time the file system cannot hold (an odd second, a
  time before 1980) keeps its own time inside: before, the container's stored time was taken
  for a change, and a file of 1979 was brought back over itself with the year 2107.
- A second run copies nothing, and a second machine gets every file with its bytes and the
  time its container holds.
- A name the file system refuses (a character FAT does not take; fusefat answers EPERM) is
  said as such at once (before: "out of retries" after five attempts).

usage: run_host_fat.py <ostsync host>"""
import os
import sys
import tempfile

from hostsupport import file_times as times, fuse_image, fuse_image_usable, Pair, Scratch, plain_tree, write

SKIPPED = 77
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


MAKE = ["mkfs.vfat", "-F", "32"]
MOUNT = ["fusefat", "-o", "rw+"]


def fat32(image, at):
    """A FAT32 file system of 64 MiB made in image and mounted at at, gone at the end."""
    return fuse_image(image, at, MAKE, MOUNT)


def usable(root):
    """Whether such an image can be mounted here."""
    return fuse_image_usable(root, MAKE, MOUNT)


def main():
    host = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="host-fat-") as root:
        if not usable(root):
            print("host FAT32: skipped (needs root, FUSE, a loop device, mkfs.vfat and fusefat)")
            return SKIPPED
        s = Scratch(root, host)
        key = s.key_file("pair.key")
        with fat32(s.path("out.img"), s.path("out")) as out:
            a = Pair(s, "A", os.path.join(out, "O"), key)
            for name, text, stamp in (("odd.txt", "odd\n", 1600000001), ("old/1979.txt", "old\n", 290000000),
                                      ("even.txt", "even\n", 1600000002), ("plain/one.txt", "one\n", None)):
                path = os.path.join(a.inside, name)
                write(path, text)
                if stamp is not None:
                    os.utime(path, (stamp, stamp))
            before = times(a.inside)
            r = a.sync()
            check(r.returncode == 0, "first run: exit %d %r" % (r.returncode, r.stderr[-1500:]))
            check(times(a.inside) == before, "inside times changed: %r" % ((times(a.inside), before),))
            again = a.sync()
            check(again.returncode == 0 and "cycle 1: 0 copied" in again.stderr,
                  "second run: %d %r" % (again.returncode, again.stderr[-1500:]))
            check(times(a.inside) == before, "inside times changed by the second run: %r" % times(a.inside))

            b = Pair(s, "B", a.outside, key)
            r = b.sync()
            check(r.returncode == 0, "second machine: exit %d %r" % (r.returncode, r.stderr[-1500:]))
            check(plain_tree(b.inside) == plain_tree(a.inside), "second machine: %r" % sorted(plain_tree(b.inside)))
            boxes = {k[:-len(".ostrel")]: v for k, v in times(a.outside).items()}
            check(times(b.inside) == boxes, "second machine's times: %r" % ((times(b.inside), boxes),))

            # Names the file system refuses (fusefat: EPERM) are said as such, not tried again.
            for name in ("what?.txt", "caf\u00e9.txt"):
                write(os.path.join(a.inside, name), "refused\n")
            r = a.sync()
            failed = [l for l in r.stderr.splitlines() if "failed: " in l]
            check(r.returncode == 3 and "out of retries" not in r.stderr and len(failed) >= 2 and
                  all("(the file system there refused the name)" in l for l in failed),
                  "refused names: exit %d %r" % (r.returncode, failed))
            check(sorted(times(a.outside)) == sorted(k + ".ostrel" for k in boxes), "refused names: outside %r" % sorted(times(a.outside)))
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("host FAT32: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
