#!/usr/bin/env python3
"""Drives the command-line host as a user would, on real folders: two machines (pairs A and B)
share one outside folder. After each step both inside folders agree, nothing is lost, and the
exit status and messages are right.

    run_host_scenario.py <host program>
"""
import os
import sys
import tempfile
import zipfile

from hostsupport import Pair, Scratch, contents, plain_tree, read, tree, write

problems = []


def check(cond, what):
    if not cond:
        problems.append(what)
        print("FAIL:", what)


def ok_run(r, what, status=0):
    check(r.returncode == status,
          "%s: exit %d, expected %d\n--- stderr:\n%s" % (what, r.returncode, status, r.stderr))


def bad_input(s, a, key):
    """Bad input: a clear message and a nonzero status, nothing made in the folders."""
    os.makedirs(s.path("a", "inner"), exist_ok=True)
    write(s.path("plainfile"), "x")
    open_key = s.key_file("open.key", mode=0o644)
    no_asset = s.path("noasset.key")
    write(no_asset, "key = k\n")
    os.chmod(no_asset, 0o600)
    bad_seq = s.path("badseq.key")
    write(bad_seq, "asset = a:x\nkey = k\n")
    os.chmod(bad_seq, 0o600)
    cases = [
        (["sync", s.path("missing"), a.outside, "--key-file", key], 1, "inside folder"),
        (["sync", a.inside, s.path("plainfile"), "--key-file", key], 1, "is not a folder"),
        (["sync", a.inside, a.inside, "--key-file", key], 1, "same folder"),
        (["sync", s.path("a"), s.path("a", "inner"), "--key-file", key], 1, "inside the other"),
        (["sync", a.inside, a.outside, "--key-file", open_key], 1, "other users"),
        (["sync", a.inside, a.outside, "--key-file", s.path("nokey")], 1, "cannot open the key file"),
        (["sync", a.inside, a.outside, "--key-file", no_asset], 1, "asset = "),
        (["sync", a.inside, a.outside, "--key-file", bad_seq], 1, "asset = "),
        (["sync", a.inside, a.outside, "--key", "secret"], 2, "never given on the command line"),
        (["sync", a.inside, a.outside], 2, "--key-file"),
        (["sync", a.inside, a.outside, "--key-file", key, "--once", "--watch"], 2, "exclude"),
        (["sync", a.inside, a.outside, "--key-file", key, "--state", s.path("A", "st")], 1, "outside the pair"),
        (["frobnicate"], 2, "unknown command"),
    ]
    for args, status, text in cases:
        r = s.run(*args)
        check(r.returncode == status and text in r.stderr,
              "bad input %s: exit %d, stderr %r" % (args, r.returncode, r.stderr))
        check("secret" not in r.stderr and "demo key text" not in r.stderr, "a key was shown: %r" % r.stderr)
    check(tree(a.inside) == {} and tree(a.outside) == {}, "bad input changed the pair folders")


def both_agree(a, b, what):
    ta, tb = plain_tree(a.inside), plain_tree(b.inside)
    check(ta == tb, "%s: the two inside folders differ:\n A %s\n B %s" % (what, sorted(ta), sorted(tb)))


def sync_both(a, b, what, first=None):
    for p in (first or a, b if (first or a) is a else a):
        ok_run(p.sync(), "%s (%s)" % (what, os.path.basename(p.inside)))
    both_agree(a, b, what)


def main():
    host = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="host-scenario-") as root:
        s = Scratch(root, host)
        key = s.key_file("pair.key")
        out = s.path("OUT")
        a = Pair(s, "A", out, key)
        b = Pair(s, "B", out, key)

        bad_input(s, a, key)

        # Add on A: containers outside, standard ZIP files with the content member encrypted.
        write(os.path.join(a.inside, "a.txt"), "alpha\n")
        write(os.path.join(a.inside, "sub", "b.txt"), "bravo\n" * 500)
        write(os.path.join(a.inside, "sub", "deep", "c.bin"), bytes(range(256)) * 40)
        write(os.path.join(a.inside, "héllo wörld.txt"), "unicode\n")
        write(os.path.join(a.inside, "empty.txt"), "")
        r = a.sync()
        ok_run(r, "first sync of A")
        check("cycle 1: 5 copied" in r.stderr, "first sync line: %r" % r.stderr)
        names = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)
        check(names == sorted(["a.txt.ostrel", "sub/b.txt.ostrel", "sub/deep/c.bin.ostrel",
                               "héllo wörld.txt.ostrel", "empty.txt.ostrel"]), "outside names: %s" % names)
        with zipfile.ZipFile(os.path.join(out, "sub", "b.txt.ostrel")) as z:
            members = {i.filename: i for i in z.infolist()}
            check(set(members) == {"Content", "__OSTASSET_.json"}, "members: %s" % sorted(members))
            check(members["Content"].flag_bits & 1, "the content member is not encrypted")
            check(b"bravo" not in read(os.path.join(out, "sub", "b.txt.ostrel")), "plain text outside")
            check(b"asset-1:3" in z.read("__OSTASSET_.json"), "metadata without the asset")
        r = a.sync()
        ok_run(r, "a second sync of A")
        check("cycle 1: 0 copied, 0 deleted, 0 renamed, 0 in conflict, 0 quarantined, 0 failed" in r.stderr,
              "no-change line: %r" % r.stderr)

        # B starts empty and gets everything.
        sync_both(a, b, "B's first sync", first=b)
        check(read(os.path.join(b.inside, "sub", "deep", "c.bin")) == bytes(range(256)) * 40, "c.bin differs")

        # Edit, rename, move and delete on A.
        write(os.path.join(a.inside, "a.txt"), "alpha edited on A\n")
        os.rename(os.path.join(a.inside, "sub", "b.txt"), os.path.join(a.inside, "sub", "b2.txt"))
        os.makedirs(os.path.join(a.inside, "moved"))
        os.rename(os.path.join(a.inside, "sub", "deep", "c.bin"), os.path.join(a.inside, "moved", "c.bin"))
        os.remove(os.path.join(a.inside, "empty.txt"))
        r = a.sync()
        ok_run(r, "changes on A")
        ok_run(b.sync(), "B takes A's changes")
        both_agree(a, b, "after A's edit, rename, move and delete")
        check(read(os.path.join(b.inside, "a.txt")) == b"alpha edited on A\n", "B did not get the edit")
        check("empty.txt" in s.trash_names(), "B's deletion is not in the trash: %s" % s.trash_names())

        # The same on B's side.
        write(os.path.join(b.inside, "new on b.txt"), "from B\n")
        write(os.path.join(b.inside, "héllo wörld.txt"), "unicode edited on B\n")
        os.rename(os.path.join(b.inside, "moved"), os.path.join(b.inside, "moved-again"))
        os.remove(os.path.join(b.inside, "sub", "b2.txt"))
        sync_both(a, b, "changes on B", first=b)
        check(read(os.path.join(a.inside, "moved-again", "c.bin")) == bytes(range(256)) * 40, "folder move lost c.bin")

        # Both sides edit one file: both versions are kept on both sides.
        write(os.path.join(a.inside, "a.txt"), "conflict version A\n")
        write(os.path.join(b.inside, "a.txt"), "conflict version B\n")
        ok_run(a.sync(), "A's side of the conflict")
        r = b.sync()
        check(r.returncode in (0, 3) and "in conflict" in r.stderr, "B's conflict: %r" % r.stderr)
        ok_run(a.sync(), "A after the conflict")
        ok_run(b.sync(), "B after the conflict")
        both_agree(a, b, "after the conflict")
        for side in (a, b):
            have = contents(side.inside)
            for text in (b"conflict version A\n", b"conflict version B\n"):
                import hashlib
                check(hashlib.sha256(text).hexdigest() in have,
                      "%s lost %r: %s" % (side.inside, text, sorted(plain_tree(side.inside))))

        # A plain file dropped outside comes inside and goes out again as a container.
        write(os.path.join(out, "stray.txt"), "stray plain file\n")
        sync_both(a, b, "stray plain file outside")
        check(read(os.path.join(a.inside, "stray.txt")) == b"stray plain file\n", "the stray file is not inside")
        check(not os.path.exists(os.path.join(out, "stray.txt")) and os.path.exists(os.path.join(out, "stray.txt.ostrel")),
              "the stray file was not encrypted: %s" % sorted(os.listdir(out)))

        # A container damaged outside: reported, nothing lost.
        write(os.path.join(a.inside, "victim.txt"), "the good version\n")
        sync_both(a, b, "victim added")
        with open(os.path.join(out, "victim.txt.ostrel"), "r+b") as f:
            f.seek(0)
            f.write(b"this is no zip file any more" * 20)
        r = a.sync()
        check(r.returncode == 3 and ("quarantined" in r.stderr or "failed" in r.stderr),
              "damaged container: exit %d %r" % (r.returncode, r.stderr))
        check(" 0 quarantined, 0 failed" not in r.stderr.splitlines()[0], "damage not reported: %r" % r.stderr)
        check(any(read(os.path.join(a.inside, f)) == b"the good version\n"
                  for f in os.listdir(a.inside) if f.startswith("victim")), "the good version is gone")

        # A wrong key: refused before anything is touched.
        before_in, before_out = tree(a.inside), tree(out)
        wrong = s.key_file("wrong.key", key="not the right key")
        r = a.sync(key_file=wrong)
        check(r.returncode == 1 and "does not open" in r.stderr, "wrong key: exit %d %r" % (r.returncode, r.stderr))
        check("not the right key" not in r.stderr, "the wrong key was shown")
        check(tree(a.inside) == before_in and tree(out) == before_out, "the wrong key changed files")

        # File-name encryption: names outside are encrypted; a second machine gets them back.
        fout = s.path("FOUT")
        c = Pair(s, "C", fout, key, extra=["--fne"])
        d = Pair(s, "D", fout, key, extra=["--fne"])
        write(os.path.join(c.inside, "secret name.txt"), "hidden\n")
        write(os.path.join(c.inside, "folder", "inner name.txt"), "inner\n")
        ok_run(c.sync(), "C with encrypted names")
        names = [f for _, _, fs in os.walk(fout) for f in fs]
        check(len(names) == 2 and all(n.startswith("v)0,3,") and n.endswith(".ostrel") for n in names),
              "names outside: %s" % names)
        check(not any("secret" in n or "inner" in n for n in names), "a plain name outside: %s" % names)
        ok_run(d.sync(), "D with encrypted names")
        both_agree(c, d, "encrypted names")
        os.rename(os.path.join(d.inside, "secret name.txt"), os.path.join(d.inside, "renamed secret.txt"))
        sync_both(c, d, "rename with encrypted names", first=d)
        check(os.path.exists(os.path.join(c.inside, "renamed secret.txt")), "C did not get the rename")

        # --json: the notifications and the quarantine list as JSON lines on stdout.
        write(os.path.join(c.inside, "json.txt"), "j\n")
        r = c.sync("--json")
        ok_run(r, "--json")
        import json
        lines = [json.loads(l) for l in r.stdout.splitlines() if l.strip()]
        check(any(any(n.get("message") == "Encrypted json.txt successfully" for n in l.get("notifications", []))
                  for l in lines), "--json lines: %s" % r.stdout)
        check("cycle 1:" not in r.stderr, "--json still printed the cycle lines")

    if problems:
        print("%d problem(s)" % len(problems))
        return 1
    print("host scenario: all steps passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
