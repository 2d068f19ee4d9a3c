#!/usr/bin/env python3
"""Drives the command-line host as a user would, on real folders: two machines (pairs A and B)
share one outside folder. After each step both inside folders agree, nothing is lost, and the
exit status and messages are right.

    run_host_scenario.py <host program>
"""
import json
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import tempfile
import zipfile
import zlib

from hostsupport import Pair, Scratch, contents, plain_tree, read, stamp, tree, wait_for, without_cipher_text, write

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
    key_link = s.path("link.key")
    os.symlink(key, key_link)
    key_pipe = s.path("pipe.key")
    os.mkfifo(key_pipe, 0o600)
    # A state folder whose lock file cannot be made (here a folder holds its name).
    odd_state = s.path("odd-state")
    os.makedirs(os.path.join(odd_state, "lock"))
    cases = [
        (["sync", s.path("missing"), a.outside, "--key-file", key], 1, "inside folder"),
        (["sync", a.inside, a.outside, "--key-file", key_link], 1, "key file " + key_link + " is a symbolic link"),
        (["sync", a.inside, s.path("plainfile"), "--key-file", key], 1, "is not a folder"),
        (["sync", a.inside, a.inside, "--key-file", key], 1, "same folder"),
        (["sync", s.path("a"), s.path("a", "inner"), "--key-file", key], 1, "inside the other"),
        (["sync", a.inside, a.outside, "--key-file", open_key], 1, "other users"),
        (["sync", a.inside, a.outside, "--key-file", s.path("nokey")], 1, "cannot open the key file"),
        (["sync", a.inside, a.outside, "--key-file", key_pipe], 1, "key file " + key_pipe + " is not a regular file"),
        (["sync", a.inside, a.outside, "--key-file", s.path("a")], 1, "is not a regular file but a folder"),
        (["sync", a.inside, a.outside, "--key-file", no_asset], 1, "asset = "),
        (["sync", a.inside, a.outside, "--key-file", bad_seq], 1, "asset = "),
        (["sync", a.inside, a.outside, "--key", "secret"], 2, "never given on the command line"),
        (["sync", a.inside, a.outside], 2, "--key-file"),
        (["sync", a.inside, a.outside, "--key-file", key, "--once", "--watch"], 2, "exclude"),
        (["sync", a.inside, a.outside, "--key-file", key, "--state", s.path("A", "st")], 1,
         "the state folder " + s.path("A", "st") + " lies in the inside folder " + a.inside),
        (["sync", a.inside, a.outside, "--key-file", key, "--temp", s.root], 1,
         "the temp folder " + s.root + " holds the inside folder " + a.inside),
        # The default state folder, in the user's home, given the home as the inside folder.
        (["sync", s.home, a.outside, "--key-file", key], 1, "the default state folder " +
         os.path.join(s.home, ".local", "state", "ostsync") + "/"),
        (["sync", a.inside, a.outside, "--key-file", key, "--state", odd_state], 1,
         "lock file " + os.path.join(odd_state, "lock") + " cannot be made: Is a directory"),
        (["frobnicate"], 2, "unknown command"),
    ]
    for args, status, text in cases:
        r = s.run(*args, timeout=60)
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


class Running:
    """The host running in the background, its stderr collected line by line."""

    def __init__(self, s, args):
        self.lines = []
        self.p = subprocess.Popen([s.host] + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                  env=s.env)
        self.t = threading.Thread(target=lambda: self.lines.extend(iter(self.p.stderr.readline, "")))
        self.t.start()

    def text(self):
        return "".join(self.lines)

    def stop(self, sig):
        self.p.send_signal(sig)
        status = self.p.wait(timeout=60)
        self.t.join()
        return status

    def held(self):
        """Whether every thread of the host is stopped (or has ended)."""
        tasks = "/proc/%d/task" % self.p.pid
        states = []
        for t in os.listdir(tasks):
            try:
                with open(os.path.join(tasks, t, "stat")) as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except OSError:
                pass
        return all(state in "TXZ" for state in states)

    def stop_twice(self, first, second):
        """Sends two signals that the host finds both pending, as a user's two quick Ctrl-Cs:
        sent one after the other to the running host, the first could finish its stop before
        the second arrives on a loaded machine. The host is held stopped (every thread of it)
        while both are sent."""
        self.p.send_signal(signal.SIGSTOP)
        check(wait_for(lambda: self.held(), 60), "the host was not held by SIGSTOP")
        self.p.send_signal(first)
        self.p.send_signal(second)
        self.p.send_signal(signal.SIGCONT)
        status = self.p.wait(timeout=60)
        self.t.join()
        return status


def watch_and_signals(s, key):
    """--watch carries changes as they happen; SIGINT and SIGTERM stop with the state written,
    and the next run continues."""
    w = Pair(s, "W", s.path("WOUT"), key)
    write(os.path.join(w.inside, "before.txt"), "made before the watch\n")
    run = Running(s, ["sync", w.inside, w.outside, "--key-file", key, "--state", w.state, "--watch"])
    check(wait_for(lambda: "cycle 1:" in run.text()), "--watch made no first cycle: %r" % run.text())
    check(os.path.exists(os.path.join(w.outside, "before.txt.ostrel")), "the first cycle of --watch missed a file")
    write(os.path.join(w.inside, "sub", "watched.txt"), "seen by the watcher\n")
    check(wait_for(lambda: os.path.exists(os.path.join(w.outside, "sub", "watched.txt.ostrel"))),
          "the watcher did not carry a new file: %r" % run.text())
    status = run.stop(signal.SIGINT)
    check(status == 130 and "the state is written" in run.text(), "SIGINT: exit %d %r" % (status, run.text()))
    r = w.sync()
    ok_run(r, "--once after --watch")
    check("cycle 1: 0 copied" in r.stderr, "the state of --watch was not kept: %r" % r.stderr)

    # SIGTERM in the middle of a first sync (whole cycles, no --once): the next run goes on.
    t = Pair(s, "T", s.path("TOUT"), key)
    for i in range(80):
        with open(os.path.join(t.inside, "f%03d.txt" % i), "w") as f:
            f.write("term %d\n" % i)
    run = Running(s, ["sync", t.inside, t.outside, "--key-file", key, "--state", t.state])
    check(wait_for(lambda: len(os.listdir(t.outside)) >= 5), "the first sync did not start")
    status = run.stop(signal.SIGTERM)
    check(status == 143 and "the state is written" in run.text(), "SIGTERM: exit %d %r" % (status, run.text()))
    r = t.sync()
    ok_run(r, "--once after SIGTERM")
    check(sorted(os.listdir(t.outside)) == sorted("f%03d.txt.ostrel" % i for i in range(80)),
          "after SIGTERM and a second run: %d containers" % len(os.listdir(t.outside)))
    first = r.stderr.splitlines()[0] if r.stderr else ""
    m = re.search(r"cycle 1: (\d+) copied", first)
    copied = int(m.group(1)) if m else -1
    check(0 <= copied < 80, "the second run did not continue where the first stopped: %r" % first)

    # A second signal quits at once, with the status of the signal that quit it.
    for i in range(80):
        write(os.path.join(t.inside, "again", "g%03d.txt" % i), "again %d\n" % i)
    run = Running(s, ["sync", t.inside, t.outside, "--key-file", key, "--state", t.state])
    check(wait_for(lambda: os.path.isdir(os.path.join(t.outside, "again"))), "the second first sync did not start")
    status = run.stop_twice(signal.SIGINT, signal.SIGTERM)
    check(status == 143 and "stopped at once" in run.text(), "SIGINT then SIGTERM: exit %d %r" % (status, run.text()))


def with_metadata(box, out, text):
    """Writes box to out with its metadata member (the last one) holding text instead."""
    data = open(box, "rb").read()
    end = data.rfind(b"PK\x05\x06")
    count, _, directory = struct.unpack_from("<HII", data, end + 10)
    entries, at = [], directory
    for _ in range(count):
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        size = 46 + name_len + extra_len + comment_len
        entries.append(bytearray(data[at:at + size]))
        at += size
    meta = entries[-1]
    check(meta[46:46 + 16] == b"__OSTASSET_.json", "the metadata member is not the last one")
    local = struct.unpack_from("<I", meta, 42)[0]
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = packer.compress(text) + packer.flush()
    head = bytearray(data[local:local + 30])
    head_rest = data[local + 30:local + 30 + sum(struct.unpack_from("<HH", head, 26))]
    for record, offset in ((head, 14), (meta, 16)):
        struct.pack_into("<III", record, offset, zlib.crc32(text), len(packed), len(text))
    body = data[:local] + bytes(head) + head_rest + packed
    tail = bytearray(data[end:])
    struct.pack_into("<I", tail, 16, len(body))
    with open(out, "wb") as f:
        f.write(body + b"".join(bytes(e) for e in entries) + bytes(tail))


def single(s, key):
    src = s.path("single.txt")
    write(src, "one file on its own\n" * 100)
    box = s.path("single.txt.ostrel")
    ok_run(s.run("encrypt", src, box, "--key-file", key), "encrypt")
    check(zipfile.is_zipfile(box), "encrypt made no ZIP container")
    back = s.path("single.back")
    ok_run(s.run("decrypt", box, back, "--key-file", key), "decrypt")
    check(open(back, "rb").read() == open(src, "rb").read(), "decrypt did not give the file back")
    # A key file an editor saved with a byte-order mark and CR LF line ends reads the same.
    edited = s.path("edited.key")
    with open(key, "rb") as f:
        text = f.read()
    with open(edited, "wb") as f:
        f.write(b"\xef\xbb\xbf" + text.replace(b"\n", b"\r\n"))
    os.chmod(edited, 0o600)
    r = s.run("decrypt", box, s.path("edited.back"), "--key-file", edited)
    check(r.returncode == 0 and open(s.path("edited.back"), "rb").read() == open(src, "rb").read(),
          "a key file with a byte-order mark: exit %d %r" % (r.returncode, r.stderr))
    other = s.key_file("other.key", key="another key text 9876543210")
    r = s.run("decrypt", box, s.path("wrong.out"), "--key-file", other)
    check(r.returncode != 0 and not os.path.exists(s.path("wrong.out")), "a wrong key decrypted: %r" % r.stderr)
    # A wrapped password whose IV was damaged (its first byte's top bit flipped) still has good
    # padding, but what it unwraps to is no archive password: refused as not opened by the key,
    # with that reason, and nothing written.
    with zipfile.ZipFile(box) as z:
        meta = json.loads(z.read("__OSTASSET_.json"))
    wrapped = meta["assets"][0]["asset-1:3"]
    meta["assets"][0]["asset-1:3"] = "%x" % (int(wrapped[0], 16) ^ 8) + wrapped[1:]
    damaged = s.path("damaged-wrap.ostrel")
    with_metadata(box, damaged, json.dumps(meta).encode())
    r = s.run("decrypt", damaged, s.path("damaged.out"), "--key-file", key)
    check(r.returncode == 1 and "does not open" in r.stderr and not os.path.exists(s.path("damaged.out")),
          "a damaged wrapped password: exit %d %r" % (r.returncode, r.stderr))
    # The cipher text cut out of the content member, which then claims to be a stored empty file
    # (anyone who may write the outside folder can do this without the key): refused, since even
    # an empty file's cipher text holds a padding block, and nothing is written.
    emptied = s.path("emptied.ostrel")
    without_cipher_text(box, emptied)
    r = s.run("decrypt", emptied, s.path("emptied.out"), "--key-file", key)
    check(r.returncode == 1 and not os.path.exists(s.path("emptied.out")),
          "a container without cipher text: exit %d %r" % (r.returncode, r.stderr))
    # The content member's name damaged in the central directory: no content to decrypt, said.
    data = bytearray(open(box, "rb").read())
    data[data.rindex(b"Content")] ^= 0x01
    renamed = s.path("renamed.ostrel")
    with open(renamed, "wb") as f:
        f.write(data)
    r = s.run("decrypt", renamed, s.path("renamed.out"), "--key-file", key)
    check(r.returncode == 1 and "no content member" in r.stderr and not os.path.exists(s.path("renamed.out")),
          "a container without its content member: exit %d %r" % (r.returncode, r.stderr))
    # The same file under another spelling is refused, and the source stays whole.
    r = s.run("encrypt", src, os.path.join(os.path.dirname(src), ".", "single.txt"), "--key-file", key)
    check(r.returncode != 0, "encrypting a file onto itself was accepted")
    check(open(src, "rb").read() == ("one file on its own\n" * 100).encode(), "the source was changed")
    # A name with "?" and "*", and empty files: encrypted like any other file and given back.
    for name, body in (("a?b*.txt", "wild name\n" * 50), ("empty.txt", ""), ("e?[*].txt", "")):
        src = s.path(name)
        write(src, body)
        box = s.path(name + ".ostrel")
        ok_run(s.run("encrypt", src, box, "--key-file", key), "encrypt " + name)
        with zipfile.ZipFile(box) as z:
            info = z.getinfo("Content")
            check(info.flag_bits & 1, "the content member of %s is not encrypted" % name)
            check(info.compress_size > 0, "the content member of %s holds no encrypted data" % name)
        back = s.path(name + ".back")
        ok_run(s.run("decrypt", box, back, "--key-file", key), "decrypt " + name)
        check(os.path.exists(back) and open(back, "rb").read() == body.encode(),
              "decrypt did not give %s back" % name)


def main():
    host = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="host-scenario-") as root:
        s = Scratch(root, host)
        key = s.key_file("pair.key")
        out = s.path("OUT")
        a = Pair(s, "A", out, key)
        b = Pair(s, "B", out, key)

        bad_input(s, a, key)
        watch_and_signals(s, key)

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
        stamp(os.path.join(out, "victim.txt.ostrel"))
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
        # The key check reads key texts as the engine does: 64 hex digits, Base64, other text.
        fout = s.path("FOUT")
        hex_key = s.key_file("hex.key", key="00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF")
        c = Pair(s, "C", fout, hex_key, extra=["--fne"])
        d = Pair(s, "D", fout, hex_key, extra=["--fne"])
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

        b64_key = s.key_file("b64.key", key="q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=")
        e = Pair(s, "E", s.path("EOUT"), b64_key)
        f = Pair(s, "F", s.path("EOUT"), b64_key)
        write(os.path.join(e.inside, "b64.txt"), "base64 key\n")
        sync_both(e, f, "a Base64 key")

        # --json: the notifications and the quarantine list as JSON lines on stdout.
        write(os.path.join(c.inside, "json.txt"), "j\n")
        r = c.sync("--json")
        ok_run(r, "--json")
        import json
        lines = [json.loads(l) for l in r.stdout.splitlines() if l.strip()]
        check(any(any(n.get("message") == "Encrypted json.txt successfully" for n in l.get("notifications", []))
                  for l in lines), "--json lines: %s" % r.stdout)
        check("cycle 1:" not in r.stderr, "--json still printed the cycle lines")

        # Standalone encryption and decryption of one file.
        single(s, key)

    if problems:
        print("%d problem(s)" % len(problems))
        return 1
    print("host scenario: all steps passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
