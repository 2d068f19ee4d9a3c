#!/usr/bin/env python3
"""The order in which the host's writes reach the disk, read from the system calls it makes
(strace): a first sync, and the second machine repeating a folder rename, an edit and a new
folder of the first. In the pair folders and the state folder:

- a file given a name (rename, link) was synced after its last write;
- a new name (a file, a folder) has its folder synced before a state file is renamed into
  place and before any file of the pair folders is removed (the move's source);
- a folder made outside the pair folders (the state folder, the trash a deletion makes) has
  its holding folder synced before anything is named inside it.

Skipped (77) without strace.

    run_host_durability.py <host program>
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from hostsupport import Pair, Scratch, plain_tree, write

problems = []


def check(cond, what):
    if not cond:
        problems.append(what)
        print("FAIL:", what)
    return cond


def calls(log):
    """(call, text) in the order they completed, unfinished calls joined with their ends."""
    pending, out = {}, []
    for raw in open(log, errors="replace"):
        m = re.match(r"(\d+)\s+(.*)$", raw.rstrip("\n"))
        if not m:
            continue
        pid, rest = m.groups()
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[: -len("<unfinished ...>")]
            continue
        r = re.match(r"<\.\.\. (\w+) resumed>(.*)$", rest)
        if r:
            rest = pending.pop(pid, r.group(1) + "(") + r.group(2)
        if not re.search(r"= -1 E", rest):  # what failed changed nothing
            out.append((rest.split("(", 1)[0], rest))
    return out


def order_faults(log, roots, state):
    fd = re.compile(r"-?\d+<([^>]*)>")
    quoted = re.compile(r'"((?:[^"\\]|\\.)*)"')
    watched = lambda p: any(p == r or p.startswith(r + "/") for r in roots + [state]) and \
        not p.startswith(state + "/tmp")
    last_write, synced, unsynced, faults = {}, {}, {}, []
    state_named = None
    for i, (call, text) in enumerate(calls(log)):
        fds = fd.findall(text)
        names = quoted.findall(text)
        if call in ("write", "pwrite64", "writev", "pwritev", "ftruncate", "fallocate") and fds:
            last_write[fds[0]] = i
        elif call == "sendfile" and fds:
            last_write[fds[0]] = i
        elif call == "copy_file_range" and len(fds) > 1:
            last_write[fds[1]] = i
        elif call in ("fsync", "fdatasync") and fds:
            synced[fds[0]] = i
            unsynced.pop(fds[0], None)
        elif call in ("rename", "renameat", "renameat2", "linkat", "mkdir"):
            if call == "linkat" and "AT_EMPTY_PATH" in text:
                source, target = fds[0], names[-1]
            elif call == "mkdir":
                source, target = None, names[0]
            else:
                source, target = names[0], names[-1]
            if call.startswith("rename") and watched(source):
                # a folder moved away takes what was new below it along
                for f in [f for f in unsynced if f == source or f.startswith(source + "/")]:
                    del unsynced[f]
                if source.startswith(state + "/"):
                    pass
                elif watched(target):
                    unsynced.setdefault(os.path.dirname(source), []).append(source)
            if not watched(target) or target == state:
                continue
            if source is not None and last_write.get(source, -1) > synced.get(source, -1):
                faults.append("%s took its name unsynced (from %s)" % (target, source))
            if target.startswith(state + "/"):
                if os.path.basename(target).startswith("Ostrel_sync_state_") and target.endswith(".txt"):
                    faults += ["%s (new %s) not synced before %s named it" % (f, unsynced[f][0], target)
                               for f in sorted(unsynced)]
                    state_named = i
                continue
            unsynced.setdefault(os.path.dirname(target), []).append(target)
        elif call == "unlink" and names and watched(names[0]) and not names[0].startswith(state):
            # the source of a copy made elsewhere (a move): its new name must be on the disk first
            gone = names[0]
            faults += ["%s (new %s) not synced before %s was removed" % (f, n, gone)
                       for f, new in sorted(unsynced.items()) for n in new
                       if os.path.basename(n) == os.path.basename(gone) and f != os.path.dirname(gone)]
    if state_named is not None and synced.get(state, -1) < state_named:
        faults.append("the state folder was not synced after its last state file")
    return faults


def made_folder_faults(log, top, roots, state):
    """Folders made below top outside the pair folders (the state folder, the trash; the pair
    folders' own have the rule above) whose holding folder was not synced before a name was
    made inside them. Names in the temp folder are left out: nothing relies on them."""
    quoted = re.compile(r'"((?:[^"\\]|\\.)*)"')
    fd = re.compile(r"-?\d+<([^>]*)>")
    inside = lambda p, f: p.startswith(f + "/")
    made, synced, faults = {}, {}, []
    for i, (call, text) in enumerate(calls(log)):
        names = quoted.findall(text)
        if call in ("fsync", "fdatasync"):
            fds = fd.findall(text)
            if fds:
                synced[fds[0]] = i
            continue
        if call in ("rename", "renameat", "renameat2", "linkat", "mkdir", "symlink"):
            target = names[-1] if names else None
        elif call in ("open", "openat", "creat") and "O_CREAT" in text and names:
            target = names[-1]
        else:
            continue
        if not target or not target.startswith("/"):
            continue
        for folder in [f for f in made if inside(target, f)]:
            if synced.get(os.path.dirname(folder), -1) < made.pop(folder):
                faults.append("%s was made and %s named in it before %s was synced"
                              % (folder, target, os.path.dirname(folder)))
        if call == "mkdir" and inside(target, top) and not any(target == r or inside(target, r) for r in roots) \
                and not (target == state + "/tmp" or inside(target, state + "/tmp")):
            made[target] = i
    return faults


UPDATE_DRIVER = """
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
u16 = lambda t: ctypes.create_string_buffer(t.encode("utf-16-le") + b"\\0\\0")
sys.exit(lib.zip_update_meta_w(u16(sys.argv[2]), u16(sys.argv[3])))
"""


def metadata_rewritten_in_place(s, host, box):
    """The container's metadata rewritten by name (zip_update_meta_w, as a host re-keying its
    containers calls it): the new container's name reaches the disk (its folder synced after
    it took the name). Left out for a sanitizer build, whose library Python cannot load."""
    lib = os.path.join(os.path.dirname(host), "..", "..", "syncpair", "libostsyncpair.so")
    if not os.path.exists(lib) or b"__asan_init" in open(host, "rb").read():
        return
    meta = s.path("__OSTASSET_.json")
    write(meta, '{"assets":[]}\n')
    driver = s.path("update.py")
    write(driver, UPDATE_DRIVER)
    log = s.path("update.strace")
    r = subprocess.run(["strace", "-f", "-y", "-qq", "-e", "trace=desc,file", "-o", log, sys.executable, driver, lib,
                        box, meta], capture_output=True, text=True, timeout=120)
    if not check(r.returncode == 0, "metadata rewritten: status %d %s" % (r.returncode, r.stderr[-500:])):
        return
    quoted = re.compile(r'"((?:[^"\\]|\\.)*)"')
    named, synced = -1, -1
    for i, (call, text) in enumerate(calls(log)):
        if (call.startswith("rename") or call == "linkat") and quoted.findall(text)[-1:] == [box]:
            named = i
        elif call in ("fsync", "fdatasync") and "<%s>" % os.path.dirname(box) in text:
            synced = i
    check(named >= 0 and synced > named, "metadata rewritten: %s took its name without its folder synced" % box)


def main():
    host = sys.argv[1]
    if not shutil.which("strace"):
        print("strace missing")
        return 77
    with tempfile.TemporaryDirectory() as root:
        s = Scratch(root, host)
        key = s.key_file("key")
        out = s.path("out")
        one, two = Pair(s, "one", out, key), Pair(s, "two", out, key)

        # The leak check cannot run under a tracer (it stops the process with a fatal error).
        env = dict(s.env)
        env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS", ""), "detect_leaks=0") if o)

        def traced(pair, what):
            log = s.path(what + ".strace")
            r = subprocess.run(["strace", "-f", "-y", "-qq", "-e", "trace=desc,file", "-o", log, host, "sync",
                                pair.inside, pair.outside, "--key-file", key, "--state", pair.state, "--once"],
                               capture_output=True, text=True, env=env, timeout=300)
            check(r.returncode == 0, "%s: exit %d %s" % (what, r.returncode, r.stderr))
            for f in order_faults(log, [pair.inside, pair.outside], pair.state):
                check(False, "%s: %s" % (what, f))
            for f in made_folder_faults(log, s.root, [pair.inside, pair.outside], pair.state):
                check(False, "%s: %s" % (what, f))

        for i in range(6):
            write(os.path.join(one.inside, "docs", "sub", "f%d.txt" % i), "file %d\n" % i * (i + 1))
        write(os.path.join(one.inside, "top.txt"), "top\n")
        write(os.path.join(one.inside, "top-old.txt"), "old\n")
        traced(one, "first sync")
        check(two.sync().returncode == 0, "second machine's first sync")

        # A deletion to repeat, whose file goes to a trash the second machine makes afresh.
        os.remove(os.path.join(one.inside, "top-old.txt"))
        os.rename(os.path.join(one.inside, "docs"), os.path.join(one.inside, "papers"))
        write(os.path.join(one.inside, "top.txt"), "top, edited\n")
        write(os.path.join(one.inside, "new", "deeper", "n.txt"), "new\n")
        check(one.sync().returncode == 0, "first machine's rename")
        shutil.rmtree(os.path.join(s.home, ".local", "share"), ignore_errors=True)
        traced(two, "the rename repeated")
        check(plain_tree(one.inside) == plain_tree(two.inside), "both inside folders equal")
        metadata_rewritten_in_place(s, host, os.path.join(out, "top.txt.ostrel"))
    print("%d problem(s)" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
