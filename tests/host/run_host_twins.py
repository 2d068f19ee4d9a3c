#!/usr/bin/env python3
"""The command-line host on real folders, as users run it on two machines that share one
outside folder:

- names: switching --fne on and off renames every container (also those another machine
  made), a machine that still runs the other setting is refused, and the outside folder never
  holds both forms of names;
- skips: what cannot be synced (links, unreadable files and folders) is said once per run and
  makes the run exit 3, what is skipped on purpose is not; a path longer than the classic
  limit of the other platform is synced;
- two machines: edits on both, a conflict and a damaged container: nothing is lost on either
  machine and both end with the same files, with names plain and encrypted.

    run_host_twins.py <host program>
"""
import errno
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

from hostsupport import Pair, Scratch, contents, plain_tree, read, stamp, tree, write

problems = []
NOBODY = 65534


def check(cond, what):
    if not cond:
        problems.append(what)
        print("FAIL:", what)
    return cond


def ok_run(r, what, status=0):
    return check(r.returncode == status,
                 "%s: exit %d, expected %d\n--- stderr:\n%s" % (what, r.returncode, status, r.stderr))


def sha(text):
    return hashlib.sha256(text if isinstance(text, bytes) else text.encode()).hexdigest()


def outside_names(out):
    """Container names outside (relative paths), by form."""
    plain, encrypted = [], []
    for folder, _, files in os.walk(out):
        for f in files:
            if not f.lower().endswith(".ostrel"):
                continue
            rel = os.path.relpath(os.path.join(folder, f), out)
            (encrypted if f.startswith("v)0,") else plain).append(rel)
    return sorted(plain), sorted(encrypted)


def settle(pairs, what, rounds=3):
    """Syncs the machines in turn until a whole round changes nothing; each run exits 0 or 3."""
    for _ in range(rounds):
        before = [plain_tree(p.inside) for p in pairs] + [tree(pairs[0].outside)]
        for p in pairs:
            r = p.sync()
            check(r.returncode in (0, 3), "%s (%s): exit %d\n%s" % (what, os.path.basename(p.inside),
                                                                   r.returncode, r.stderr))
        after = [plain_tree(p.inside) for p in pairs] + [tree(pairs[0].outside)]
        if after == before:
            return
    check(False, "%s: still changing after %d rounds" % (what, rounds))


def names(s, key):
    """--fne switched on one machine, then on the other, then off again."""
    out = s.path("NOUT")
    a = Pair(s, "NA", out, key)
    b = Pair(s, "NB", out, key)
    write(os.path.join(a.inside, "one.txt"), "one\n")
    write(os.path.join(a.inside, "sub", "two.txt"), "two\n")
    ok_run(a.sync(), "names: A's first sync")
    ok_run(b.sync(), "names: B's first sync")
    # B adds a file that A has not seen when it switches.
    write(os.path.join(b.inside, "late.txt"), "late from B\n")
    ok_run(b.sync(), "names: B adds late.txt")
    files = {"one.txt": sha("one\n"), "sub/two.txt": sha("two\n"), "late.txt": sha("late from B\n")}

    r = a.sync("--fne")
    ok_run(r, "names: A switches --fne on")
    check("switching the names outside to encrypted names" in r.stderr, "no word of the switch: %r" % r.stderr)
    plain, encrypted = outside_names(out)
    check(plain == [] and len(encrypted) == 3, "after A's switch: plain %s encrypted %s" % (plain, encrypted))
    check({k: v for k, v in plain_tree(a.inside).items() if v != "dir"} == files, "A after the switch: %s"
          % plain_tree(a.inside))
    ok_run(a.sync("--fne"), "names: A again with --fne")

    # B still runs without --fne: refused, nothing touched.
    before_out, before_b = tree(out), tree(b.inside)
    r = b.sync()
    ok_run(r, "names: B without --fne on an encrypted folder", 1)
    check("--fne" in r.stderr and "nothing was synced" in r.stderr, "B's refusal: %r" % r.stderr)
    check(tree(out) == before_out and tree(b.inside) == before_b, "the refused run changed files")

    # B follows with --fne: its state follows the names A gave; nothing is copied twice.
    r = b.sync("--fne")
    ok_run(r, "names: B with --fne")
    plain, encrypted = outside_names(out)
    check(plain == [] and len(encrypted) == 3, "after B's switch: plain %s encrypted %s" % (plain, encrypted))
    check(plain_tree(a.inside) == plain_tree(b.inside), "A and B differ after the switch")
    write(os.path.join(b.inside, "one.txt"), "one edited on B\n")
    ok_run(b.sync("--fne"), "names: B's edit")
    ok_run(a.sync("--fne"), "names: A takes B's edit")
    check(read(os.path.join(a.inside, "one.txt")) == b"one edited on B\n", "A did not get B's edit")
    check(len(outside_names(out)[1]) == 3, "a second container: %s" % (outside_names(out),))

    # A new machine with the wrong setting is refused before anything is copied.
    c = Pair(s, "NC", out, key)
    r = c.sync()
    ok_run(r, "names: a new machine without --fne", 1)
    check(tree(c.inside) == {}, "the refused new machine got files")

    # Back to plain names on A, and B follows.
    r = a.sync()
    ok_run(r, "names: A switches --fne off")
    plain, encrypted = outside_names(out)
    check(encrypted == [] and plain == sorted(["one.txt.ostrel", "sub/two.txt.ostrel", "late.txt.ostrel"]),
          "after switching off: plain %s encrypted %s" % (plain, encrypted))
    ok_run(b.sync("--fne"), "names: B with --fne on a plain folder", 1)
    ok_run(b.sync(), "names: B follows without --fne")
    check(plain_tree(a.inside) == plain_tree(b.inside), "A and B differ after switching off")
    check(outside_names(out)[1] == [], "encrypted names came back: %s" % (outside_names(out),))


class Nobody:
    """Runs the host as an unprivileged user when the tests run as root (root reads every file,
    so an unreadable file could not be shown otherwise)."""

    def __init__(self, s):
        self.s = s
        self.drop = os.geteuid() == 0

    def give(self):
        if not self.drop:
            return
        for folder, dirs, files in os.walk(self.s.root):
            for n in dirs + files:
                p = os.path.join(folder, n)
                if not os.path.islink(p):
                    os.lchown(p, NOBODY, NOBODY)
        os.chown(self.s.root, NOBODY, NOBODY)

    def sync(self, pair):
        self.give()
        if not self.drop:
            return pair.sync()
        host = self.s.host
        try:
            self.s.host = "setpriv"
            return self.s.run("--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", host, "sync",
                              pair.inside, pair.outside, "--key-file", pair.key_file, "--state", pair.state,
                              "--once", *pair.extra)
        finally:
            self.s.host = host


def skips(s, key):
    """What is not synced is said, once per run, and the run exits 3; intended skips are quiet."""
    out = s.path("SOUT")
    p = Pair(s, "S", out, key)
    q = Pair(s, "SQ", out, key)
    user = Nobody(s)
    write(os.path.join(p.inside, "keep.txt"), "kept\n")
    write(os.path.join(p.inside, "sub", "x.txt"), "x\n")
    os.symlink("keep.txt", os.path.join(p.inside, "file-link"))
    os.symlink("sub", os.path.join(p.inside, "folder-link"))
    write(os.path.join(p.inside, "secret.txt"), "not for everyone\n")
    write(os.path.join(p.inside, "closed", "inner.txt"), "inner\n")
    # A user's file named as a container is never encrypted (it would pass for one outside).
    write(os.path.join(p.inside, "plain.ostrel"), "a user's file\n")
    # Folders named as the system's metadata folder and as its marker file stay out whole.
    write(os.path.join(p.inside, ".quilbo", "notes.txt"), "a user's notes\n")
    write(os.path.join(p.inside, ".ostrel", "notes.txt"), "more notes\n")
    # Skipped on purpose: an office lock file and the desktop's metadata.
    write(os.path.join(p.inside, "~$report.docx"), "lock\n")
    write(os.path.join(p.inside, ".DS_Store"), "desktop\n")
    # Longer than the other platform's classic path limit, well within this one's.
    deep = os.path.join(p.inside, *(["d" * 90] * 3), "long name.txt")
    write(deep, "deep\n")
    check(len(deep) > 300, "the deep path is only %d characters" % len(deep))
    os.chmod(os.path.join(p.inside, "secret.txt"), 0)
    os.chmod(os.path.join(p.inside, "closed"), 0)
    unreadable = ["secret.txt", "closed"] if user.drop else []

    for run in (1, 2):
        r = user.sync(p)
        ok_run(r, "skips: run %d" % run, 3)
        # Once while the cycles run, and once more in the list of what is not in step at the end.
        said = r.stderr.split("not in step at the end of this run:")
        check(len(said) == 2, "skips: run %d has no list at its end: %r" % (run, r.stderr))
        for name in ["file-link", "folder-link", "plain.ostrel", ".quilbo", ".ostrel"] + unreadable:
            for part, where in zip(said, ("while syncing", "at the end")):
                lines = [l for l in part.splitlines() if "not synced: " in l and os.path.join(p.inside, name) in l]
                check(len(lines) == 1, "skips: run %d says %r %d times %s:\n%s" % (run, name, len(lines), where,
                                                                                      r.stderr))
        for quiet in ("~$report.docx", ".DS_Store"):
            check(quiet not in r.stderr, "skips: %s was reported: %r" % (quiet, r.stderr))
        check("not synced" in r.stderr.splitlines()[0], "skips: the cycle line does not count them: %r" % r.stderr)
    check(os.path.isfile(os.path.join(out, *(["d" * 90] * 3), "long name.txt.ostrel")),
          "the deep file has no container")
    r = q.sync()
    check(r.returncode in (0, 3), "skips: a second machine: %d %r" % (r.returncode, r.stderr))
    check(read(os.path.join(q.inside, *(["d" * 90] * 3), "long name.txt")) == b"deep\n", "the deep file came not back")

    # Mended: the links replaced by files, the permissions given back, the container-named
    # file renamed; then it is in step.
    os.rename(os.path.join(p.inside, "plain.ostrel"), os.path.join(p.inside, "plain.txt"))
    os.rename(os.path.join(p.inside, ".quilbo"), os.path.join(p.inside, "quilbo"))
    os.rename(os.path.join(p.inside, ".ostrel"), os.path.join(p.inside, "ostrel"))
    for name in ("file-link", "folder-link"):
        os.remove(os.path.join(p.inside, name))
    write(os.path.join(p.inside, "file-link"), "now a file\n")
    os.chmod(os.path.join(p.inside, "secret.txt"), 0o644)
    os.chmod(os.path.join(p.inside, "closed"), 0o755)
    r = user.sync(p)
    ok_run(r, "skips: after mending")
    ok_run(q.sync(), "skips: the second machine after mending")
    for rel, text in (("secret.txt", b"not for everyone\n"), ("closed/inner.txt", b"inner\n"),
                      ("file-link", b"now a file\n"), ("plain.txt", b"a user's file\n"),
                      ("quilbo/notes.txt", b"a user's notes\n"), ("ostrel/notes.txt", b"more notes\n")):
        check(os.path.isfile(os.path.join(q.inside, rel)) and read(os.path.join(q.inside, rel)) == text,
              "skips: %s did not arrive once it could be synced" % rel)
    if user.drop:
        for folder, dirs, files in os.walk(s.root):
            for n in dirs + files:
                if not os.path.islink(os.path.join(folder, n)):
                    os.lchown(os.path.join(folder, n), 0, 0)


def two_machines(s, key, fne):
    """A and B, each with its own inside folder and state, share one outside folder: edits on
    both, a conflict, a damaged container. Nothing is lost on either; both end equal."""
    tag = "FNE" if fne else "PLAIN"
    out = s.path("TOUT" + tag)
    extra = ["--fne"] if fne else []
    a = Pair(s, "TA" + tag, out, key, extra=extra)
    b = Pair(s, "TB" + tag, out, key, extra=extra)
    versions = set()

    def put(pair, rel, text):
        """Writes a version that must survive; the one it replaces on that machine need not."""
        path = os.path.join(pair.inside, rel)
        if os.path.isfile(path):
            versions.discard(sha(read(path)))
        write(path, text)
        versions.add(sha(text))

    for i in range(12):
        put(a, "docs/f%02d.txt" % i, "file %d from A\n" % i)
    put(a, "top.txt", "top from A\n")
    put(b, "b-only/first.txt", "first from B\n")
    settle([a, b], "%s first syncs" % tag)

    # Edits on both machines between syncs: new files, edits, a rename, a deletion, a move.
    put(a, "docs/f00.txt", "f00 edited on A\n")
    put(b, "docs/f01.txt", "f01 edited on B\n")
    put(b, "new/from-b.txt", "new on B\n")
    put(a, "new/from-a.txt", "new on A\n")
    os.rename(os.path.join(a.inside, "docs", "f02.txt"), os.path.join(a.inside, "docs", "f02-renamed.txt"))
    os.remove(os.path.join(b.inside, "docs", "f03.txt"))
    versions.discard(sha("file 3 from A\n"))
    os.makedirs(os.path.join(b.inside, "moved"), exist_ok=True)
    os.rename(os.path.join(b.inside, "docs", "f04.txt"), os.path.join(b.inside, "moved", "f04.txt"))
    # The same file edited on both: both versions are kept.
    put(a, "top.txt", "top edited on A\n")
    put(b, "top.txt", "top edited on B\n")
    settle([a, b], "%s edits on both" % tag)

    # A container damaged outside (a cloud client that truncated it): the inside file goes out
    # again from whichever machine meets it first; nothing of it is lost.
    plain, encrypted = outside_names(out)
    check(not (plain and encrypted), "%s mixed names outside: %s %s" % (tag, plain, encrypted))
    target = os.path.join(out, sorted(c for c in (encrypted if fne else plain) if c.startswith("docs/"))[0])
    with open(target, "r+b") as f:
        size = os.path.getsize(target)
        f.truncate(size // 2)
    stamp(target)
    settle([a, b], "%s a damaged container" % tag, rounds=4)

    for p in (a, b):
        have = set(contents(p.inside))
        lost = [v for v in versions if v not in have]
        check(not lost, "%s: %s lost %d version(s): %s" % (tag, os.path.basename(p.inside), len(lost),
                                                           sorted(plain_tree(p.inside))))
    # The machine that met the damaged container first keeps it inside under its quarantine name
    # (the engine's own file, never synced) for the user to look at; the rest is the same.
    quarantined = [k for p in (a, b) for k in plain_tree(p.inside) if os.path.basename(k).startswith("(Quarantine ")]
    check(len(quarantined) == 1, "%s: the damaged container was kept %d times: %s" % (tag, len(quarantined),
                                                                                         quarantined))
    ta = {k: v for k, v in plain_tree(a.inside).items() if not os.path.basename(k).startswith("(Quarantine ")}
    tb = {k: v for k, v in plain_tree(b.inside).items() if not os.path.basename(k).startswith("(Quarantine ")}
    check(ta == tb, "%s: the machines differ:\n A %s\n B %s" % (tag, sorted(ta), sorted(tb)))
    plain, encrypted = outside_names(out)
    files = [k for k, v in ta.items() if v != "dir"]
    check(len(encrypted if fne else plain) == len(files) and not (encrypted if not fne else plain),
          "%s: outside %d containers for %d files (%s / %s)" % (tag, len(plain) + len(encrypted), len(files),
                                                               plain, encrypted))


def put_aged(path, data, age):
    """Writes a file with a time age seconds in the past: a large file whose time is ahead of
    the clock is taken as changed by every scan until the clock gets there."""
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (time.time() - age, time.time() - age))


def sync_until_open(s, pair, opened):
    """Starts the pair's sync and returns its process once it holds open a file whose path
    opened(path) accepts, or once it ended."""
    p = subprocess.Popen([s.host, "sync", pair.inside, pair.outside, "--key-file", pair.key_file, "--state",
                          pair.state, "--once"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=s.env)
    while p.poll() is None:
        try:
            if any(opened(os.readlink("/proc/%d/fd/%s" % (p.pid, fd))) for fd in os.listdir("/proc/%d/fd" % p.pid)):
                break
        except OSError:
            pass
    return p


def both_versions_kept(pairs, what, versions):
    """Once the machines are in step, each holds exactly these versions of big.bin."""
    settle(pairs, what)
    for pair in pairs:
        held = sorted(v for k, v in contents_by_name(pair.inside).items() if k.startswith("big.bin"))
        check(held == sorted(sha(v) for v in versions),
              "%s: %s holds %d versions, not the saved and the edited one" % (what, os.path.basename(pair.inside),
                                                                             len(held)))


def two_machines_in_step(s, key, tag, what):
    """Two machines on one outside folder, both holding big.bin (48 MiB of noise, aged 300 s):
    the pairs and the file's bytes."""
    out = s.path(tag + "OUT")
    a = Pair(s, tag + "A", out, key)
    b = Pair(s, tag + "B", out, key)
    first = os.urandom(48 << 20)
    put_aged(os.path.join(a.inside, "big.bin"), first, 300)
    ok_run(a.sync(), what + ": A's first sync")
    ok_run(b.sync(), what + ": B's first sync")
    return a, b, first


def save_during_decryption(s, key):
    """A file saved on the second machine while its new version from the first is being
    decrypted there is the user's newer work: it is not replaced, and once both machines are
    in step each holds both versions."""
    a, b, first = two_machines_in_step(s, key, "D", "save during decryption")
    edited = b"edited on A\n" + first
    put_aged(os.path.join(a.inside, "big.bin"), edited, 200)
    ok_run(a.sync(), "save during decryption: A's edit goes out")
    saved = b"saved on B while the new version came in\n"
    # The new version is decrypted into a file without a name in B's folder: once it is open,
    # the user saves.
    p = sync_until_open(s, b, lambda link: link.startswith(b.inside + "/#") or
                        (link.startswith(b.inside + "/") and "(deleted)" in link))
    seen = p.poll() is None
    if seen:
        put_aged(os.path.join(b.inside, "big.bin"), saved, 100)
    p.wait()
    if not check(seen, "save during decryption: the decryption was never seen in progress"):
        return
    both_versions_kept([a, b], "save during decryption", [saved, edited])


def unwritable_target(s, key):
    """A file the other side's new version cannot replace (read-only) is reported with the
    system's reason, while syncing and at the end, and the run exits 3; once it can be
    written, the new version arrives."""
    out = s.path("ROUT")
    a = Pair(s, "RA", out, key)
    b = Pair(s, "RB", out, key)
    write(os.path.join(a.inside, "ro.txt"), "first\n")
    ok_run(a.sync(), "unwritable target: A's first sync")
    ok_run(b.sync(), "unwritable target: B's first sync")
    target = os.path.join(b.inside, "ro.txt")
    os.chmod(target, 0o444)
    write(os.path.join(a.inside, "ro.txt"), "edited on A\n")
    ok_run(a.sync(), "unwritable target: A's edit goes out")
    r = b.sync()
    ok_run(r, "unwritable target: B cannot take it", 3)
    said = r.stderr.split("not in step at the end of this run:")
    check(len(said) == 2, "unwritable target: no list at the end: %r" % r.stderr)
    for part in said:
        lines = [l for l in part.splitlines() if "Could not copy ro.txt" in l]
        check(len(lines) >= 1 and all(os.strerror(errno.EACCES) in l for l in lines),
              "unwritable target: no reason given: %r" % r.stderr)
    check(read(target) == b"first\n", "unwritable target: the read-only file was replaced")
    os.chmod(target, 0o644)
    ok_run(b.sync(), "unwritable target: B once it can write")
    check(read(target) == b"edited on A\n", "unwritable target: the edit did not arrive")


def replaced_during_encryption(s, key):
    """A container the second machine puts out while the first encrypts its own new version
    over the old one is that user's work: the first machine does not replace it, and once
    both machines are in step each holds both versions."""
    a, b, first = two_machines_in_step(s, key, "E", "replaced during encryption")
    edited = b"edited on A\n" + first
    put_aged(os.path.join(a.inside, "big.bin"), edited, 200)
    saved = b"saved on B\n"
    put_aged(os.path.join(b.inside, "big.bin"), saved, 100)
    # A's new container is written under a temporary name of its own (hex digits): once it is
    # open, B syncs its save.
    p = sync_until_open(s, a, lambda link: len(os.path.basename(link)) == 32 and
                        all(c in "0123456789abcdef" for c in os.path.basename(link)))
    seen = p.poll() is None
    if seen:
        ok_run(b.sync(), "replaced during encryption: B's save goes out")
        seen = p.poll() is None
    p.wait()
    if not check(seen, "replaced during encryption: A's encryption was not seen in progress while B synced"):
        return
    both_versions_kept([a, b], "replaced during encryption", [saved, edited])


def switched_while_running(s, key):
    """B syncs on in whole cycles while A switches the names: B stops before its next cycle,
    so an edit on B never goes out under the old form beside A's container of the file."""
    out = s.path("WOUT")
    a = Pair(s, "WA", out, key)
    b = Pair(s, "WB", out, key)
    write(os.path.join(a.inside, "one.txt"), "one\n")
    ok_run(a.sync(), "switched while running: A's first sync")
    ok_run(b.sync(), "switched while running: B's first sync")
    running = subprocess.Popen([s.host, "sync", b.inside, out, "--key-file", key, "--state", b.state, "--no-progress"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=s.env)
    # A switches only once B's first cycle is over (a loaded machine can take seconds to get
    # there): B then meets the switch between its cycles, not at its start.
    said = []
    while running.poll() is None:
        line = running.stderr.readline()
        said.append(line)
        if line.startswith("ostsync: cycle 1:"):
            break
    ok_run(a.sync("--fne"), "switched while running: A switches --fne on")
    time.sleep(2)
    write(os.path.join(b.inside, "one.txt"), "one edited on B\n")
    try:
        err = "".join(said) + running.communicate(timeout=60)[1]
    except subprocess.TimeoutExpired:
        running.kill()
        err = "".join(said) + running.communicate()[1]
    check(running.returncode == 1 and "switched the names" in err,
          "B running on after A's switch: exit %s\n%s" % (running.returncode, err))
    plain, encrypted = outside_names(out)
    check(plain == [] and len(encrypted) == 1, "after B ran on: plain %s encrypted %s" % (plain, encrypted))
    ok_run(b.sync("--fne"), "switched while running: B follows with --fne")
    ok_run(a.sync("--fne"), "switched while running: A takes B's edit")
    check(read(os.path.join(a.inside, "one.txt")) == b"one edited on B\n", "A did not get B's edit")
    check(outside_names(out)[0] == [] and len(outside_names(out)[1]) == 1, "containers: %s" % (outside_names(out),))


def contents_by_name(root):
    return {k: v for k, v in plain_tree(root).items() if v != "dir"}


def main():
    host = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="host-twins-") as root:
        os.chmod(root, 0o755)
        s = Scratch(root, host)
        key = s.key_file("pair.key")
        names(s, key)
        switched_while_running(s, key)
        skips(s, key)
        two_machines(s, key, fne=False)
        two_machines(s, key, fne=True)
        save_during_decryption(s, key)
        replaced_during_encryption(s, key)
        unwritable_target(s, key)
        shutil.rmtree(root, ignore_errors=True)
    if problems:
        print("%d problem(s)" % len(problems))
        return 1
    print("host twins: all steps passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
