#!/usr/bin/env python3
"""The order in which the host's writes reach the disk, read from the system calls it makes
(strace): a first sync, and the second machine repeating a folder rename, an edit and a new
folder of the first. In the pair folders and the state folder:

- a file given a name (rename, link) was synced after its last write;
- a new name (a file, a folder) has its folder synced before a state file is renamed into
  place and before any file of the pair folders is removed (the move's source).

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

        for i in range(6):
            write(os.path.join(one.inside, "docs", "sub", "f%d.txt" % i), "file %d\n" % i * (i + 1))
        write(os.path.join(one.inside, "top.txt"), "top\n")
        traced(one, "first sync")
        check(two.sync().returncode == 0, "second machine's first sync")

        os.rename(os.path.join(one.inside, "docs"), os.path.join(one.inside, "papers"))
        write(os.path.join(one.inside, "top.txt"), "top, edited\n")
        write(os.path.join(one.inside, "new", "deeper", "n.txt"), "new\n")
        check(one.sync().returncode == 0, "first machine's rename")
        traced(two, "the rename repeated")
        check(plain_tree(one.inside) == plain_tree(two.inside), "both inside folders equal")
    print("%d problem(s)" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
