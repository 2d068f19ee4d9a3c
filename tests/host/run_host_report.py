#!/usr/bin/env python3
"""What the host tells a user: the one-file commands print one line of their own (the engine's
lines go to the log), a failed copy says why, and what is not in step at the end of a run is
listed with its reason and gives exit status 3.

usage: run_host_report.py <ostsync host>"""
import hashlib
import json
import os
import re
import pwd
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

from hostsupport import Pair, Scratch, plain_tree, read, tree, wait_for, without_cipher_text, write

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


ENGINE_NOISE = ("---------------", "singleEncrypt()", "singleDecrypt()", "log4cplus", "dit->path()")


def quiet(r, what):
    """One line of the host's own on stderr, nothing on stdout."""
    lines = r.stderr.splitlines()
    check(r.stdout == "", "%s wrote to stdout: %r" % (what, r.stdout))
    check(len(lines) == 1 and lines[0].startswith("ostsync: "), "%s did not print one line: %r" % (what, r.stderr))
    check(not any(n in r.stderr for n in ENGINE_NOISE), "%s let the engine's lines through: %r" % (what, r.stderr))


def one_file_commands(s, key):
    src = s.path("one.txt")
    write(src, "a file on its own\n" * 200)
    box = s.path("one.txt.ostrel")
    r = s.run("encrypt", src, box, "--key-file", key)
    check(r.returncode == 0 and os.path.isfile(box), "encrypt: exit %d %r" % (r.returncode, r.stderr))
    quiet(r, "encrypt")
    back = s.path("one.back")
    r = s.run("decrypt", box, back, "--key-file", key)
    check(r.returncode == 0 and open(back, "rb").read() == open(src, "rb").read(),
          "decrypt: exit %d %r" % (r.returncode, r.stderr))
    quiet(r, "decrypt")
    # The engine's lines are kept in the log of the one-file commands.
    log = os.path.join(s.env["XDG_STATE_HOME"], "ostsync", "log", "onefile.log")
    text = open(log).read() if os.path.exists(log) else ""
    check("decrypt " + box + " into " + back + ": done" in text and "singleDecrypt() 0 Success" in text,
          "the engine's lines are not in the log: %r" % text)

    # Failures say why, in the same one line: the engine's reason, without its function names.
    for args, reason in (
            (["encrypt", src, src], "source file = destination file"),):
        r = s.run(*args, "--key-file", key)
        check(r.returncode == 1, "%s: exit %d" % (args[0], r.returncode))
        quiet(r, "failing " + args[0])
        check("could not " + args[0] in r.stderr and reason in r.stderr,
              "%s gave no reason: %r" % (args[0], r.stderr))

    # What is wrong before the engine is asked: said with the path and the reason.
    for taken in ("one.txt", "one.txt.ostrel"):
        os.makedirs(s.path("TAKEN", taken, "inner"))
    long_name = s.path("n" * 250 + ".txt.ostrel")
    for args, env, said in (
            # Where the destination cannot be written, before the work is done.
            (["encrypt", src, s.path("no-such-folder", "x.ostrel")], {},
             s.path("no-such-folder", "x.ostrel") + " cannot be written: its folder " + s.path("no-such-folder") +
             " does not exist; make it first"),
            (["decrypt", box, s.path("no-such-folder") + "/"], {}, "its folder " + s.path("no-such-folder") +
             " does not exist"),
            (["encrypt", src, os.path.join(src, "x.ostrel")], {}, "cannot be written: " + src + " is not a folder"),
            (["encrypt", src, long_name], {}, "its name is 261 bytes long and its folder takes names of at most "
             "255 bytes; give a shorter name"),
            (["encrypt", s.path("missing.txt"), box], {}, s.path("missing.txt") + " cannot be read: No such file"),
            (["encrypt", s.root, box], {}, s.root + " is a folder"),
            (["encrypt", src, s.path("TAKEN")], {}, s.path("TAKEN", "one.txt.ostrel") + " is a folder; it is not replaced"),
            (["decrypt", box, s.path("TAKEN")], {}, s.path("TAKEN", "one.txt") + " is a folder; it is not replaced"),
            (["encrypt", src, box, "--temp", os.path.join(src, "t")], {}, "Not a directory"),
            (["decrypt", box, back], {"TMPDIR": s.path("no-such-folder")},
             "cannot make a temp folder in " + s.path("no-such-folder") + ": No such file")):
        r = subprocess.run([s.host] + args + ["--key-file", key], capture_output=True, text=True,
                           env=dict(s.env, **env))
        check(r.returncode == 1 and said in r.stderr, "%s: exit %d %r" % (args, r.returncode, r.stderr))
        quiet(r, "refused " + args[0])
    check(not os.path.exists(long_name), "a container was left under a name too long")

    # A link given as the source stands for the file it names.
    os.symlink(src, s.path("one.link"))
    os.symlink(box, s.path("box.link"))
    r = s.run("encrypt", s.path("one.link"), s.path("linked.ostrel"), "--key-file", key)
    check(r.returncode == 0, "encrypt through a link: exit %d %r" % (r.returncode, r.stderr))
    r = s.run("decrypt", s.path("box.link"), s.path("linked.back"), "--key-file", key)
    check(r.returncode == 0 and read(s.path("linked.back")) == read(src),
          "decrypt through a link: exit %d %r" % (r.returncode, r.stderr))
    r = s.run("decrypt", s.path("linked.ostrel"), s.path("linked2.back"), "--key-file", key)
    check(r.returncode == 0 and read(s.path("linked2.back")) == read(src),
          "the container made through a link: exit %d %r" % (r.returncode, r.stderr))
    # A damaged container: cut short, or a byte of its encrypted content changed.
    data = bytearray(read(box))
    with zipfile.ZipFile(box) as z:
        content = z.getinfo("Content")
    start = content.header_offset + 30 + sum(struct.unpack_from("<HH", data, content.header_offset + 26))
    data[start + content.compress_size - 20] ^= 0xFF
    cut, flipped = s.path("cut.ostrel"), s.path("flipped.ostrel")
    write(flipped, bytes(data))
    write(cut, read(box)[:len(data) // 2])
    for damaged, said in ((cut, cut + " is not a container, or a damaged or cut short one"),
                          (flipped, "Couldn't decrypt archive " + flipped + ": its content does not decrypt whole "
                           "(the key opens it): the container is damaged")):
        r = s.run("decrypt", damaged, s.path("damaged.out"), "--key-file", key)
        check(r.returncode == 1 and said in r.stderr and not os.path.exists(s.path("damaged.out")),
              "decrypt of %s: exit %d %r" % (damaged, r.returncode, r.stderr))
        quiet(r, "decrypt of a damaged container")
    stopped_encrypt(s, key)
    unreadable, read_only = refused_for_permissions(s.host)
    check(unreadable.returncode == 1 and "cannot be read: Permission denied" in unreadable.stderr,
          "an unreadable source: exit %d %r" % (unreadable.returncode, unreadable.stderr))
    check(read_only.returncode == 1 and "cannot be replaced: it cannot be opened for writing (Permission denied)"
          in read_only.stderr, "a read-only destination: exit %d %r" % (read_only.returncode, read_only.stderr))


def stopped_encrypt(s, key):
    """encrypt stopped by Ctrl-C while the container is made: its work folder, which holds the
    container made so far, goes with it, and no destination is left."""
    big = s.path("stop.bin")
    write(big, os.urandom(64 << 20))
    tmp = s.path("stop-tmp")
    os.makedirs(tmp)
    dst = s.path("stop.bin.ostrel")
    p = subprocess.Popen([s.host, "encrypt", big, dst, "--key-file", key], env=dict(s.env, TMPDIR=tmp),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.time() + 60
    partial = lambda: [os.path.join(d, f) for d, _, fs in os.walk(tmp) for f in fs if not f.endswith(".json")]
    while time.time() < deadline and p.poll() is None and not partial():
        time.sleep(0.01)
    check(p.poll() is None, "the encryption ended before it could be stopped")
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=60)
    check(p.returncode == 130 and "stopped; encrypt " + big + " into " + dst + " was not finished" in err,
          "encrypt stopped: exit %d %r" % (p.returncode, err))
    check(os.listdir(tmp) == [] and not os.path.exists(dst),
          "encrypt stopped left %r, destination there: %s" % (partial() or os.listdir(tmp), os.path.exists(dst)))
    os.remove(big)


def encrypted_name_into_a_folder(s, key):
    """decrypt of a container whose name is encrypted (--fne), into a folder: the file takes its
    plain name; a name the key cannot read back is refused with what to give instead."""
    pair = Pair(s, "FN", s.path("FN-OUT"), key, extra=["--fne"])
    write(os.path.join(pair.inside, "my notes \u00fc.txt"), "named\n")
    r = pair.sync()
    boxes = os.listdir(pair.outside)
    check(r.returncode == 0 and len(boxes) == 1 and boxes[0].startswith("v)0,"),
          "an --fne pair: exit %d %r %r" % (r.returncode, r.stderr, boxes))
    box = os.path.join(pair.outside, boxes[0])
    into = s.path("FN-into")
    os.makedirs(into)
    r = s.run("decrypt", box, into, "--key-file", key)
    check(r.returncode == 0 and os.listdir(into) == ["my notes \u00fc.txt"] and
          read(os.path.join(into, "my notes \u00fc.txt")) == b"named\n",
          "decrypt of an encrypted name into a folder: exit %d %r %r" % (r.returncode, r.stderr, os.listdir(into)))
    quiet(r, "decrypt of an encrypted name")
    other = s.key_file("fn-other.key", key="another key 0987654321")
    r = s.run("decrypt", box, into, "--key-file", other)
    check(r.returncode == 1 and "the encrypted name of " + box + " does not open with the key in " + other +
          " (a name made under another key?); give DST a file name" in r.stderr,
          "an encrypted name under another key: exit %d %r" % (r.returncode, r.stderr))
    quiet(r, "decrypt of a name under another key")


def names_with_control_characters(s, key):
    """A file name holding a line end or a terminal's escape sequence is printed with them shown
    as \\xNN: the host's lines stay whole and the terminal is not driven by a name."""
    pair = Pair(s, "CC", s.path("CC-OUT"), key)
    odd = ["new\nline.txt", "esc\x1b[31mred\x07.txt"]
    for name in odd:
        write(os.path.join(pair.inside, name), "odd\n")
    r = pair.sync()
    lines = r.stderr.splitlines()
    check(r.returncode == 3 and all(l.startswith("ostsync: ") for l in lines),
          "a name with a line end broke a line: exit %d %r" % (r.returncode, r.stderr))
    check(not any(c < " " and c != "\n" or c == "\x7f" for c in r.stderr),
          "a control character reached the terminal: %r" % r.stderr)
    check("new\\x0aline.txt" in r.stderr and "esc\\x1b[31mred\\x07.txt" in r.stderr,
          "the names are not shown: %r" % r.stderr)
    # The one-file commands' line too.
    src = os.path.join(pair.inside, odd[1])
    r = s.run("encrypt", src, s.path("cc.ostrel"), "--key-file", key)
    check(r.returncode == 0 and "esc\\x1b[31mred\\x07.txt into" in r.stderr and "\x1b" not in r.stderr,
          "encrypt of an odd name: exit %d %r" % (r.returncode, r.stderr))


def nobody_prefix():
    """The words that run a command as nobody when the test runs as root (else none)."""
    return ["setpriv", "--reuid=nobody", "--regid=%d" % pwd.getpwnam("nobody").pw_gid, "--clear-groups"] \
        if os.geteuid() == 0 else []


def private_key(d):
    """A key file of mode 600 in d."""
    key = os.path.join(d, "k.key")
    with open(key, "w") as f:
        f.write("asset = asset-1:3\nkey = demo key text 0123456789\n")
    os.chmod(key, 0o600)
    return key


def give_to_nobody(d):
    """Everything under d made nobody's."""
    nobody = pwd.getpwnam("nobody")
    for folder, _, files in os.walk(d):
        for p in [folder] + [os.path.join(folder, f) for f in files]:
            os.chown(p, nobody.pw_uid, nobody.pw_gid)


def refused_for_permissions(host):
    """encrypt of a file its user may not read, and decrypt over a file its user may not
    write (as nobody when the test runs as root): the two runs."""
    as_nobody = nobody_prefix()
    with tempfile.TemporaryDirectory(prefix="host-unreadable-") as d:
        home = os.path.join(d, "home")
        os.makedirs(home)
        key = os.path.join(d, "k.key")
        with open(key, "w") as f:
            f.write("asset = asset-1:3\nkey = demo key text 0123456789\n")
        os.chmod(key, 0o600)
        src = os.path.join(d, "closed.txt")
        write(src, "closed\n")
        os.chmod(src, 0)
        if as_nobody:
            os.chmod(d, 0o755)
            nobody = pwd.getpwnam("nobody")
            for p in (home, key):
                os.chown(p, nobody.pw_uid, nobody.pw_gid)
        run = lambda *args: subprocess.run(as_nobody + [host, *args, "--key-file", key], capture_output=True,
                                           text=True, env=dict(os.environ, HOME=home))
        unreadable = run("encrypt", src, os.path.join(home, "x.ostrel"))
        # A container of the user's, and a read-only file of the user's under the name to decrypt to.
        plain = os.path.join(home, "plain.txt")
        write(plain, "plain\n")
        os.chmod(plain, 0o644)
        box = os.path.join(home, "plain.txt.ostrel")
        made = run("encrypt", plain, box)
        check(made.returncode == 0, "encrypt as the user: %r" % made.stderr)
        old = os.path.join(home, "old.txt")
        write(old, "old\n")
        os.chmod(old, 0o444)
        if as_nobody:
            os.chown(old, nobody.pw_uid, nobody.pw_gid)
        read_only = run("decrypt", box, old)
        check(open(old).read() == "old\n", "the read-only destination changed")
        # A folder the user may not write, as the destination's folder and as the destination.
        closed = os.path.join(d, "closed")
        os.makedirs(closed, mode=0o555)
        os.chmod(closed, 0o555)
        for args in (("encrypt", plain, os.path.join(closed, "x.ostrel")), ("decrypt", box, closed)):
            r = run(*args)
            check(r.returncode == 1 and "cannot be written: its folder " + closed +
                  " cannot be written (Permission denied)" in r.stderr and os.listdir(closed) == [],
                  "%s into a closed folder: exit %d %r" % (args[0], r.returncode, r.stderr))
        return unreadable, read_only


def unreadable_file_in_the_way(host):
    """A new version from the other side whose name holds a file the host's user may not read
    waits for it, and the run says so (as nobody when the test runs as root)."""
    as_nobody = nobody_prefix()
    with tempfile.TemporaryDirectory(prefix="host-unreadable-pair-") as d:
        os.chmod(d, 0o755)
        key = private_key(d)
        a, b, out = (os.path.join(d, n) for n in ("A", "B", "OUT"))
        write(os.path.join(a, "doc.txt"), "first\n")
        for p in (os.path.join(d, "home"), b, out):
            os.makedirs(p, exist_ok=True)
        if as_nobody:
            give_to_nobody(d)
        sync = lambda inside, state: subprocess.run(
            as_nobody + [host, "sync", inside, out, "--key-file", key, "--state", os.path.join(d, state), "--once"],
            capture_output=True, text=True, env=dict(os.environ, HOME=os.path.join(d, "home")))
        for inside, state in ((a, "sa"), (b, "sb")):
            r = sync(inside, state)
            check(r.returncode == 0, "unreadable in the way: first sync exit %d %r" % (r.returncode, r.stderr))
        theirs = os.path.join(b, "doc.txt")
        # Recorded within its file's second (write gives times ahead of the clock), then long
        # after it: the version in the way is compared, then only its time is.
        for text, age in (("second\n", None), ("third\n", 100)):
            if age:
                for p in (os.path.join(a, "doc.txt"), theirs):
                    os.utime(p, (time.time() - 2 * age, time.time() - 2 * age))
                for inside, state in ((a, "sa"), (b, "sb")):
                    check(sync(inside, state).returncode == 0, "unreadable in the way: settling")
            os.chmod(theirs, 0)
            write(os.path.join(a, "doc.txt"), text)
            if age:
                os.utime(os.path.join(a, "doc.txt"), (time.time() - age, time.time() - age))
            check(sync(a, "sa").returncode == 0, "unreadable in the way: the edit did not go out")
            r = sync(b, "sb")
            check(r.returncode == 3 and "not synced: %s (the file cannot be read)" % theirs in r.stderr,
                  "an unreadable file in the way is not said: exit %d %r" % (r.returncode, r.stderr))
            os.chmod(theirs, 0o644)
            r = sync(b, "sb")
            check(r.returncode == 0 and open(theirs).read() == text,
                  "once readable the edit comes in: exit %d %r" % (r.returncode, r.stderr))


def folders_that_cannot_be_entered(host):
    """A folder that may be listed but not entered (read without search permission) and one
    that may not even be listed are each said once, with their own names, and nothing under
    them is lost; the files beside them sync, in a --once run and in --watch's passes over
    the folder that holds them (as nobody when the test runs as root)."""
    as_nobody = nobody_prefix()
    with tempfile.TemporaryDirectory(prefix="host-unenterable-") as d:
        os.chmod(d, 0o755)
        key = private_key(d)
        a, b, out, home = (os.path.join(d, n) for n in ("A", "B", "OUT", "home"))
        write(os.path.join(a, "listed", "inner.txt"), "inner\n")
        write(os.path.join(a, "closed", "inner.txt"), "closed\n")
        write(os.path.join(a, "zz.txt"), "one\n")
        for p in (home, b, out):
            os.makedirs(p, exist_ok=True)
        if as_nobody:
            give_to_nobody(d)
        os.chmod(os.path.join(a, "listed"), 0o644)
        os.chmod(os.path.join(a, "closed"), 0)
        args = lambda inside, state, mode: as_nobody + [host, "sync", inside, out, "--key-file", key, "--state",
                                                        os.path.join(d, state), mode]
        env = dict(os.environ, HOME=home)
        sync = lambda inside, state: subprocess.run(args(inside, state, "--once"), capture_output=True, text=True,
                                                    env=env)
        said = lambda text: sorted(l.strip() for l in set(text.splitlines()) if "not synced:" in l)
        expected = ["ostsync:   not synced: %s (the folder cannot be read)" % os.path.join(a, n)
                    for n in ("closed", "listed")]
        r = sync(a, "sa")
        check(r.returncode == 3 and said(r.stderr) == expected,
              "folders that cannot be entered, --once: exit %d %r" % (r.returncode, r.stderr))
        err_path = os.path.join(d, "watch.err")
        with open(err_path, "w") as err_file:
            w = subprocess.Popen(args(a, "sa", "--watch"), stdout=subprocess.DEVNULL, stderr=err_file, text=True,
                                 env=env)
        box = os.path.join(out, "zz.txt.ostrel")
        # The edit comes once the first whole pass has told what it left out.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and said(open(err_path).read()) != expected:
            time.sleep(0.1)
        before = os.stat(box).st_mtime_ns
        write(os.path.join(a, "zz.txt"), "two\n")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and os.stat(box).st_mtime_ns == before:
            time.sleep(0.1)
        w.send_signal(signal.SIGINT)
        w.wait(timeout=60)
        err = open(err_path).read()
        check(said(err) == expected, "folders that cannot be entered, --watch: %r" % err)
        check(sync(b, "sb").returncode == 0 and open(os.path.join(b, "zz.txt")).read() == "two\n",
              "the edit beside the folders did not arrive")
        for n in ("listed", "closed"):
            os.chmod(os.path.join(a, n), 0o755)
        r = sync(a, "sa")
        check(r.returncode == 0, "once the folders may be read: exit %d %r" % (r.returncode, r.stderr))
        check(sync(b, "sb").returncode == 0 and plain_tree(a) == plain_tree(b), "once the folders may be read, A and B differ")


def reasons_and_end_list(s, key):
    out = s.path("OUT")
    a = Pair(s, "A", out, key)
    write(os.path.join(a.inside, "good.txt"), "good\n")
    write(os.path.join(a.inside, "f5.bin"), bytes(range(256)) * 64)
    r = a.sync()
    check(r.returncode == 0 and "not in step" not in r.stderr, "a clean run: exit %d %r" % (r.returncode, r.stderr))

    # A truncated container and a container made for an asset this host has no key for.
    box = os.path.join(out, "f5.bin.ostrel")
    data = open(box, "rb").read()
    with open(box, "wb") as f:
        f.write(data[:len(data) // 2])
    t = int(time.time()) + 10
    os.utime(box, (t, t))
    other = s.key_file("other.key", asset="other-asset:1", key="another key 0987654321")
    write(s.path("x.bin"), "made elsewhere\n")
    r = s.run("encrypt", s.path("x.bin"), os.path.join(out, "x.bin.ostrel"), "--key-file", other)
    check(r.returncode == 0, "encrypt for another asset: %r" % r.stderr)
    # A quarantine record left by an earlier run.
    quar = os.path.join(a.state, "quar")
    os.makedirs(quar, exist_ok=True)
    record = os.path.join(quar, "earlier.txt")
    with open(record, "w") as f:
        f.write("\t".join([record, "no-key", "No key to decrypt, over retry threshold", str(int(time.time())),
                           os.path.join(out, "x.bin.ostrel"), '{"assetinfo":"other-asset:1"}']))

    r = a.sync()
    err = r.stderr
    check(r.returncode == 3, "exit %d with failures: %r" % (r.returncode, err))
    lines = err.splitlines()
    f5 = [l for l in lines if "failed: Could not copy f5.bin " in l]
    check(f5 and all("cannot be read" in l for l in f5), "the truncated container's reason: %r" % err)
    x = [l for l in lines if "failed: Could not copy x.bin " in l]
    check(x and all("other-asset:1" in l for l in x), "the missing key's reason: %r" % err)
    end = lines[next((i for i, l in enumerate(lines) if "not in step at the end of this run" in l), len(lines)):]
    check(len(end) > 1, "no list at the end of the run: %r" % err)
    listed = "\n".join(end)
    check("quarantined: " + os.path.join(out, "x.bin.ostrel") in listed and "other-asset:1" in listed,
          "the quarantine record is not listed: %r" % listed)
    check("waiting for a key: containers of asset other-asset:1" in listed, "the missing key is not listed: %r" % listed)
    check("f5.bin.ostrel" in listed and "cannot be read" in listed, "the failure is not listed: %r" % listed)
    check(open(os.path.join(a.inside, "good.txt")).read() == "good\n", "the good file changed")

    # The same under --json: one object at the end, nothing on stderr but the progress-free lines.
    r = a.sync("--json")
    check(r.returncode == 3 and '"end":' in r.stdout.splitlines()[-1], "--json end: %d %r" % (r.returncode, r.stdout[-500:]))


def download_said_once(s, key):
    """A container still being written outside (a download in progress) fails at every pass of
    a watching run: its failure is said once while that file is written, again when another
    file takes its name, and listed at the end while it lasts; once whole it comes in."""
    out = s.path("DL-OUT")
    a = Pair(s, "DL", out, key)
    write(os.path.join(a.inside, "kept.txt"), "kept\n")
    check(a.sync().returncode == 0, "download: the first sync failed")
    plain = s.path("dl-source.bin")
    write(plain, os.urandom(1 << 20))
    made = s.path("dl.bin.ostrel")
    check(s.run("encrypt", plain, made, "--key-file", key, "--no-compress").returncode == 0, "download: encrypt")
    data = open(made, "rb").read()
    box = os.path.join(out, "dl.bin.ostrel")
    # Each step waits for what the host says of the one before, not for a time: on a loaded
    # machine the first pass alone can outlast a download's first pieces.
    err_path = s.path("dl-watch.err")
    with open(err_path, "w") as err_file:
        w = subprocess.Popen([s.host, "sync", a.inside, out, "--key-file", key, "--state", a.state, "--watch"],
                             stdout=subprocess.DEVNULL, stderr=err_file, env=s.env)
    watch_said = lambda: open(err_path).read()
    failures_said = lambda: watch_said().count("failed: Could not copy dl.bin ")
    check(wait_for(lambda: "ostsync: cycle 1:" in watch_said()), "download: no first pass: %r" % watch_said())

    def trickle(f, upto, seconds):
        # Written a piece at a time, each seen by the watcher; the file stays open.
        start = f.tell()
        for i in range(1, 21):
            f.write(data[f.tell():start + (upto - start) * i // 20])
            f.flush()
            time.sleep(seconds / 20)

    first = open(box, "wb")
    trickle(first, len(data) // 3, 4)
    check(wait_for(lambda: failures_said() >= 1), "download: the failure was not said: %r" % watch_said())
    # Another download of it takes the name (written beside, renamed over), still open.
    part = s.path("dl.bin.ostrel.part")
    second = open(part, "wb")
    trickle(second, len(data) // 2, 1)
    os.rename(part, box)
    first.close()
    trickle(second, len(data) * 2 // 3, 4)
    wait_for(lambda: failures_said() >= 2)
    w.send_signal(signal.SIGINT)
    w.wait(timeout=120)
    err = watch_said()
    lines = err.splitlines()
    at_end = next((i for i, l in enumerate(lines) if "not in step at the end of this run" in l), len(lines))
    said = [l for l in lines[:at_end] if "failed: Could not copy dl.bin " in l]
    check(len(said) == 2, "download: the failure said %d times, not twice: %r" % (len(said), err))
    check(any("failed: Could not copy dl.bin " in l for l in lines[at_end:]),
          "download: the failure still lasting is not listed at the end: %r" % err)
    second.write(data[len(data) * 2 // 3:])
    second.close()
    r = a.sync()
    check(r.returncode == 0 and read(os.path.join(a.inside, "dl.bin")) == read(plain),
          "download: the whole container did not come in: exit %d %r" % (r.returncode, r.stderr))


def damaged_state(s, key):
    """A state file whose bytes were damaged, or that another pair's runs wrote, is not synced
    on: the run says which file and what is wrong, changes nothing and ends with exit status 1;
    with the state files moved aside the folders are compared afresh and come in step."""
    a = Pair(s, "D", s.path("D-OUT"), key)
    for name in ("kept.txt", "gone.txt"):
        write(os.path.join(a.inside, name), name + "\n")
    r = a.sync()
    check(r.returncode == 0, "damaged state, first run: exit %d %r" % (r.returncode, r.stderr))
    inside_file = os.path.join(a.state, "Ostrel_sync_state_0.txt")
    whole = open(inside_file, "rb").read()
    # The user deletes a file; its record is what the damage takes.
    os.remove(os.path.join(a.inside, "gone.txt"))
    for damaged, what in ((whole[:whole.rindex(b"\t") + 5], "cut short"),
                          (whole.replace(b"\t", b" ", 1), "line 1 is not a path"),
                          (whole.replace(b"\t1", b"\tx1", 1), "line 1 has no time"),
                          (b"\x8f" + whole, "line 1 is not"),
                          (os.urandom(len(whole)) + b"\r\n", "line ")):
        with open(inside_file, "wb") as f:
            f.write(damaged)
        outside = tree(a.outside)
        r = a.sync()
        check(r.returncode == 1 and "the state file " + inside_file + " is damaged" in r.stderr and what in r.stderr
              and "nothing was synced" in r.stderr, "damaged state (%s): exit %d %r" % (what, r.returncode, r.stderr))
        check(tree(a.outside) == outside and open(inside_file, "rb").read() == damaged,
              "damaged state (%s): something changed" % what)
    aside = s.path("D-aside")
    os.makedirs(aside)
    for n in ("Ostrel_sync_state_0.txt", "Ostrel_sync_state_1.txt"):
        os.rename(os.path.join(a.state, n), os.path.join(aside, n))
    r = a.sync()
    check(r.returncode == 0 and sorted(plain_tree(a.inside)) == ["gone.txt", "kept.txt"],
          "state moved aside: exit %d, inside %r" % (r.returncode, sorted(plain_tree(a.inside))))

    # The same state folder given to a second pair: refused, or each run would overwrite the
    # other pair's state and bring back what its user deleted.
    e = Pair(s, "E", s.path("E-OUT"), key)
    write(os.path.join(e.inside, "e.txt"), "e\n")
    e.state = a.state
    r = e.sync()
    check(r.returncode == 1 and "the state folder " + a.state + " holds the state of other folders" in r.stderr
          and tree(e.outside) == {}, "a state folder of another pair: exit %d %r" % (r.returncode, r.stderr))


def names_beyond_the_basic_plane(s, key):
    """A name with a character beyond the basic plane (an emoji) is kept in the state files as
    the engine writes it, each UTF-16 half on its own; the next run reads that state as sound
    and as its own (the pair folder's name has one too) and syncs on, with plain names outside
    and with encrypted ones."""
    for name, extra in (("P \U0001F600", ()), ("Q", ("--fne",))):
        a = Pair(s, name, s.path(name + "-OUT"), key, extra)
        write(os.path.join(a.inside, "notes \U0001F600.txt"), "first\n")
        write(os.path.join(a.inside, "\U0001F389 party", "list.txt"), "cake\n")
        r = a.sync()
        check(r.returncode == 0, "%s emoji names, first run: exit %d %r" % (name, r.returncode, r.stderr))
        write(os.path.join(a.inside, "notes \U0001F600.txt"), "second\n")
        b = Pair(s, name + " 2", a.outside, key, extra)
        for pair, what in ((a, "second run"), (b, "other machine"), (a, "third run")):
            r = pair.sync()
            check(r.returncode == 0 and "damaged" not in r.stderr,
                  "%s emoji names, %s: exit %d %r" % (name, what, r.returncode, r.stderr))
        check(plain_tree(b.inside) == plain_tree(a.inside) and
              read(os.path.join(b.inside, "notes \U0001F600.txt")) == b"second\n",
              "%s emoji names: the other machine has %r" % (name, sorted(plain_tree(b.inside))))


def file_over_the_size_limit(s, key):
    """A file whose container is larger than the process may write (ulimit -f, the signal left
    as a shell leaves it): the copy fails with its reason, the files beside it go out, and once
    the limit is gone the next run takes it. The signal ended the run at once, with nothing
    copied and nothing said."""
    a = Pair(s, "FSIZE-A", s.path("FSIZE-OUT"), key)
    write(os.path.join(a.inside, "noise.bin"), os.urandom(3 << 20))
    write(os.path.join(a.inside, "note.txt"), "small\n")
    before = tree(a.inside)

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

    r = subprocess.run([s.host, "sync", a.inside, a.outside, "--key-file", key, "--state", a.state, "--once"],
                       capture_output=True, text=True, env=s.env, timeout=300, preexec_fn=limited)
    check(r.returncode == 3 and "failed: Could not copy noise.bin" in r.stderr,
          "over the size limit: exit %d %r" % (r.returncode, r.stderr[-1000:]))
    check(sorted(tree(a.outside)) == ["note.txt.ostrel"] and tree(a.inside) == before,
          "over the size limit: outside %r" % sorted(tree(a.outside)))
    check(os.listdir(os.path.join(a.state, "tmp")) == [], "over the size limit: temp files left behind")
    r = a.sync()
    check(r.returncode == 0 and sorted(tree(a.outside)) == ["noise.bin.ostrel", "note.txt.ostrel"],
          "over the size limit, without the limit: exit %d %r" % (r.returncode, r.stderr[-1000:]))


def file_too_large_here(s, key):
    """A file that cannot be written on this side (larger than the file system takes; here the
    process's file size limit, whose signal is ignored, so a write fails with EFBIG): the copy
    fails and is said, and its container, which is sound, stays outside. Set aside inside as a
    damaged one, it left the outside folder, and the machine that made it deleted its file."""
    a = Pair(s, "BIG-A", s.path("BIG-OUT"), key)
    write(os.path.join(a.inside, "zeros.bin"), bytes(3 << 20))  # a container of a few KB
    check(a.sync().returncode == 0, "too large: the first machine's sync failed")
    containers = tree(a.outside)
    b = Pair(s, "BIG-B", a.outside, key)

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

    r = subprocess.run([s.host, "sync", b.inside, b.outside, "--key-file", key, "--state", b.state, "--once"],
                       capture_output=True, text=True, env=s.env, timeout=300, preexec_fn=limited)
    check(r.returncode == 3 and "could not be written to " + os.path.join(b.inside, "zeros.bin") in r.stderr,
          "too large: exit %d %r" % (r.returncode, r.stderr[-1000:]))
    check(tree(a.outside) == containers and plain_tree(b.inside) == {},
          "too large: the sound container was set aside: outside %r, inside %r"
          % (sorted(tree(a.outside)), sorted(plain_tree(b.inside))))
    r = b.sync()
    check(r.returncode == 0 and plain_tree(b.inside) == plain_tree(a.inside),
          "too large, without the limit: exit %d %r" % (r.returncode, r.stderr[-1000:]))
    r = a.sync()
    check(r.returncode == 0 and plain_tree(a.inside) == plain_tree(b.inside), "too large: the first machine lost its file")


def limits_of_the_process(s, key):
    """A container larger than the process may write (ulimit -f, the signal ignored: EFBIG) and
    no descriptor left (ulimit -n) are said as the system says them; only the first is the temp
    folder's file. Both were said as "a write error" in the temp folder."""
    def too_large():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (20, 20))

    cases = [("FSIZE", too_large, ": File too large"), ("NOFILE", few_descriptors, ": Too many open files")]
    # The sanitizers' runtime needs descriptors of its own for its checks (a pipe to test memory):
    # with none left it stops the process with a false report, so that case runs in plain builds.
    with open(s.host, "rb") as f:
        if b"__asan_init" in f.read():
            cases.pop()
    for name, limit, said in cases:
        a = Pair(s, "LIMIT-" + name, s.path("LIMIT-OUT-" + name), key)
        write(os.path.join(a.inside, "noise.bin"), os.urandom(3 << 20))
        for n in range(300):
            write(os.path.join(a.inside, "f%03d.txt" % n), "%d\n" % n)
        r = subprocess.run([s.host, "sync", a.inside, a.outside, "--key-file", key, "--state", a.state, "--once"],
                           capture_output=True, text=True, env=s.env, timeout=300, preexec_fn=limit)
        failed = [l for l in r.stderr.splitlines() if "failed: " in l]
        check(failed and all(l.endswith(said) for l in failed) and "a write error" not in r.stderr,
              "%s: exit %d %r" % (said, r.returncode, failed[:5]))
        if limit is too_large:
            check(all("could not be written in " + os.path.join(a.state, "tmp") in l for l in failed),
                  "file too large: the temp folder's file not named: %r" % failed[:5])
        else:
            check(not any("could not be written in" in l for l in failed),
                  "too many open files: a folder blamed: %r" % failed[:5])
        r = a.sync()
        check(r.returncode == 0 and len(tree(a.outside)) == 301,
              "%s, without it: exit %d, %d containers" % (name, r.returncode, len(tree(a.outside))))

def unwatched_folders_said(s, key):
    """--watch where the system's inotify limits leave folders unwatched (set in a user namespace
    of the test's own: 5 watches for 14 folders, or no instance at all) says so, and a change
    then still goes out by the whole passes. Nothing was said: the user took the changes for
    followed. Skipped where no user namespace can be made."""
    if subprocess.run(["unshare", "-U", "-r", "true"], capture_output=True).returncode != 0:
        return
    for knob, limit, said in [("max_inotify_watches", 5, "5 of 14 folders are watched"),
                              ("max_inotify_instances", 0, "no inotify instance could be made")]:
        a = Pair(s, "UNWATCHED-" + knob, s.path("UNWATCHED-OUT-" + knob), key)
        for d in range(6):
            write(os.path.join(a.inside, "d%d" % d, "f.txt"), "%d\n" % d)
        err_path = s.path("unwatched-%s.err" % knob)
        with open(err_path, "w") as err:
            p = subprocess.Popen(["unshare", "-U", "-r", "sh", "-c", 'echo %d > /proc/sys/user/%s && exec "$@"'
                                  % (limit, knob), "sh", s.host, "sync", a.inside, a.outside, "--key-file", key,
                                  "--state", a.state, "--watch"], stdout=subprocess.DEVNULL, stderr=err, env=s.env)
        try:
            late = os.path.join(a.inside, "d5", "late.txt")
            for _ in range(600):
                text = open(err_path).read()
                if "cannot watch" in text and not os.path.exists(late):
                    write(late, "late\n")
                if os.path.exists(late) and os.path.exists(os.path.join(a.outside, "d5", "late.txt.ostrel")):
                    break
                time.sleep(0.1)
        finally:
            p.send_signal(signal.SIGINT)
            p.wait(timeout=120)
        text = open(err_path).read()
        check("cannot watch every folder for changes: " + said in text and "synced by a whole pass" in text,
              "%s %d: not said: %r" % (knob, limit, text[-1000:]))
        check(os.path.exists(os.path.join(a.outside, "d5", "late.txt.ostrel")),
              "%s %d: a change in an unwatched folder did not go out: %r" % (knob, limit, text[-1000:]))


def stopped_cycle_said(s, key):
    """A first sync stopped by Ctrl-C in its middle tells what that cycle did before it stopped
    (it said nothing of it), and the next run finishes it."""
    a = Pair(s, "STOPPED", s.path("STOPPED-OUT"), key)
    for i in range(3000):
        write(os.path.join(a.inside, "d%02d" % (i % 30), "f%04d.txt" % i), "%d\n" % i)
    p = subprocess.Popen([s.host, "sync", a.inside, a.outside, "--key-file", key, "--state", a.state, "--once"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=s.env)
    made = lambda: any(f.endswith(".ostrel") for _, _, fs in os.walk(a.outside) for f in fs)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and p.poll() is None and not made():
        time.sleep(0.01)
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=120)
    copied = re.search(r"^ostsync: cycle 1: (\d+) copied", err, re.M)
    check(p.returncode == 130 and copied is not None and 0 < int(copied.group(1)) < 3000 and
          "the state is written" in err, "a stopped first sync: exit %d %r" % (p.returncode, err))
    r = a.sync()
    check(r.returncode == 0 and sum(f.endswith(".ostrel") for _, _, fs in os.walk(a.outside) for f in fs) == 3000,
          "the run after a stopped first sync: exit %d %r" % (r.returncode, r.stderr[-500:]))


def immutable_container_said_as_such(s, key):
    """A container that may not be replaced (chattr +i: EPERM) is said as a file that may not be
    replaced, not as a name the file system refuses; once it may, the next run takes the
    change. Skipped where the file system keeps no such attribute."""
    a = Pair(s, "IMMUTABLE", s.path("IMMUTABLE-OUT"), key)
    write(os.path.join(a.inside, "x.txt"), "one\n")
    check(a.sync().returncode == 0, "immutable: the first sync failed")
    box = os.path.join(a.outside, "x.txt.ostrel")
    if subprocess.run(["chattr", "+i", box], capture_output=True).returncode != 0:
        return
    try:
        write(os.path.join(a.inside, "x.txt"), "two\n")
        r = a.sync()
    finally:
        subprocess.run(["chattr", "-i", box], check=True)
    failed = [l for l in r.stderr.splitlines() if "failed: " in l]
    check(r.returncode == 3 and failed and all("Could not copy x.txt (the file there may not be replaced)" in l
                                               and "Operation not permitted" in l for l in failed),
          "immutable: exit %d %r" % (r.returncode, failed))
    r = a.sync()
    check(r.returncode == 0 and plain_tree(a.inside)["x.txt"] == hashlib.sha256(b"two\n").hexdigest(),
          "immutable, once it may be replaced: exit %d %r" % (r.returncode, r.stderr[-500:]))
    b = Pair(s, "IMMUTABLE-B", a.outside, key)
    check(b.sync().returncode == 0 and read(os.path.join(b.inside, "x.txt")) == b"two\n",
          "immutable: the change did not go out")


def one_file_commands_over_the_size_limit(s, key):
    """encrypt and decrypt of a file larger than the process may write (ulimit -f, the signal
    ignored as the host does) say what the system said, and leave nothing. The encrypt, whose
    container the toolkit writes through its compressor, said only "(300)"."""
    big = s.path("limit-big.bin")
    write(big, os.urandom(3 << 20))
    r = s.run("encrypt", big, big + ".ostrel", "--key-file", key)
    check(r.returncode == 0, "size limit: the container was not made: %r" % r.stderr)

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

    for command, src, dst in [("encrypt", big, s.path("limit-out.ostrel")),
                              ("decrypt", big + ".ostrel", s.path("limit-out.bin"))]:
        r = subprocess.run([s.host, command, src, dst, "--key-file", key], capture_output=True, text=True,
                           env=s.env, timeout=300, preexec_fn=limited)
        check(r.returncode == 1 and ": File too large" in r.stderr and "(300)" not in r.stderr
              and not os.path.exists(dst), "%s over the size limit: exit %d %r" % (command, r.returncode, r.stderr))


def every_file_said_without_descriptors(s, key):
    """With few descriptors (ulimit -n 20) the first cycle of a first sync copies or says every
    file: a copy whose lock test found no descriptor left took the file for locked by another
    program and left it out of the cycle unsaid (about a quarter of 400 files)."""
    with open(s.host, "rb") as f:
        if b"__asan_init" in f.read():
            return  # the sanitizers' runtime needs descriptors of its own (see limits_of_the_process)
    a = Pair(s, "FEW-FD", s.path("FEW-FD-OUT"), key)
    files = set()
    for d in range(10):
        for n in range(40):
            files.add(os.path.join(a.inside, "d%d" % d, "f%02d.txt" % n))
            write(os.path.join(a.inside, "d%d" % d, "f%02d.txt" % n), "%d %d\n" % (d, n))

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (20, 20))

    r = subprocess.run([s.host, "sync", a.inside, a.outside, "--key-file", key, "--state", a.state, "--once",
                        "--json"], capture_output=True, text=True, env=s.env, timeout=600, preexec_fn=few_descriptors)
    cycles = [json.loads(l) for l in r.stdout.splitlines() if l.startswith('{"cycle"')]
    first = cycles[0]["notifications"] if cycles else []
    said = {n["more"]["fullpath"] for n in first if isinstance(n.get("more"), dict) and "fullpath" in n["more"]}
    unsaid = sorted(files - said)
    check(not unsaid, "few descriptors: %d file(s) neither copied nor said in the first cycle: %r"
          % (len(unsaid), unsaid[:3]))
    failed = [n for n in first if n["type"] == "ERROR"]
    check(all(n["more"].get("reason", "").endswith("Too many open files") for n in failed),
          "few descriptors: a failure without the system's reason: %r" % failed[:2])
    r = a.sync()
    check(r.returncode == 0 and len(tree(a.outside)) == 410, "few descriptors, without the limit: exit %d, %d entries"
          % (r.returncode, len(tree(a.outside))))


def plain_content_refused(s, key):
    """A container whose Content member is not encrypted (anyone who may write the outside
    folder can make one, with the metadata of another container) is never taken for the file:
    it is set aside as a damaged container, and the plain bytes go nowhere."""
    a = Pair(s, "PLAIN-A", s.path("PLAIN-OUT"), key)
    write(os.path.join(a.inside, "real.txt"), "the user's text\n")
    check(a.sync().returncode == 0, "plain content: the first machine's sync failed")
    made = os.path.join(a.outside, "real.txt.ostrel")
    with zipfile.ZipFile(made) as z:
        meta = z.read("__OSTASSET_.json")
    with zipfile.ZipFile(os.path.join(a.outside, "forged.txt.ostrel"), "w") as z:
        z.writestr("Content", "forged bytes\n")
        z.writestr("__OSTASSET_.json", meta)
    b = Pair(s, "PLAIN-B", a.outside, key)
    r = b.sync()
    got = plain_tree(b.inside)
    forged = hashlib.sha256(b"forged bytes\n").hexdigest()
    check(r.returncode == 3 and got.get("real.txt") == hashlib.sha256(b"the user's text\n").hexdigest()
          and "forged.txt" not in got and forged not in got.values(),
          "plain content: exit %d, inside %r" % (r.returncode, sorted(got)))


def emptied_content_refused(s, key):
    """A container whose content member lost its cipher text and claims to hold an empty stored
    file (made without the key by anyone who may write the outside folder) is set aside as
    damaged: the file inside keeps its bytes and goes out again."""
    a = Pair(s, "EMPTIED-A", s.path("EMPTIED-OUT"), key)
    write(os.path.join(a.inside, "kept.txt"), "the user's words\n" * 40)
    check(a.sync().returncode == 0, "emptied content: the first sync failed")
    made = os.path.join(a.outside, "kept.txt.ostrel")
    without_cipher_text(made, made + ".new")
    os.replace(made + ".new", made)
    r = a.sync()
    check(r.returncode == 3 and "damaged" in r.stderr
          and read(os.path.join(a.inside, "kept.txt")) == b"the user's words\n" * 40,
          "emptied content: exit %d %r, inside %r" % (r.returncode, r.stderr[-600:], sorted(plain_tree(a.inside))))


def command_line(s, key):
    """A command line the host cannot take is refused with exit status 2 and says what it expected;
    nothing is run with an option the command does not have."""
    src = s.path("cl.txt")
    write(src, "command line\n")
    box = s.path("cl.txt.ostrel")
    r = s.run("encrypt", src, box, "--key-file", key)
    check(r.returncode == 0, "encrypt for the command-line checks: %r" % r.stderr)
    made = s.path("cl-made")
    pair = [s.path("CL-IN"), s.path("CL-OUT")]
    for folder in pair:
        os.makedirs(folder, exist_ok=True)
    for args, said in (
            (["encrypt", src, made, "--fne"], "--fne is not an option of encrypt"),
            (["encrypt", src, made, "--state", s.path("cl-state")], "--state is not an option of encrypt"),
            (["decrypt", box, made, "--no-compress"], "--no-compress is not an option of decrypt"),
            (["decrypt", box, made, "--once"], "--once is not an option of decrypt"),
            (["encrypt", src, ""], "an empty text where a path belongs"),
            (["decrypt", "", made], "an empty text where a path belongs"),
            (["encrypt", src], "encrypt needs SRC and DST (only " + src + " was given)"),
            (["sync"] + pair + [s.path("third")], "one path too many: " + s.path("third")),
            (["sync", pair[0]], "sync needs INSIDE and OUTSIDE (only " + pair[0] + " was given)"),
            (["sync"] + pair + ["-x"], "unknown option -x"),
            (["sync"] + pair + ["--once", "--state", ""], "--state needs DIR, not an empty text"),
            (["sync"] + pair + ["--once", "--json", "--progress"], "--progress and --json exclude each other")):
        r = s.run(*args, "--key-file", key)
        check(r.returncode == 2 and said in r.stderr and "usage:" in r.stderr,
              "%r: exit %d %r" % (args, r.returncode, r.stderr[:300]))
        left = [p for p in (made, s.path("cl-state")) if os.path.exists(p)]
        check(not left, "%r made %r" % (args, left))
        for p in left:
            shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)
    check(plain_tree(pair[1]) == {}, "a refused sync synced")
    # Help asked for after a command answers on standard output and runs nothing.
    for args in (["sync"] + pair + ["--help"], ["encrypt", "-h"], ["decrypt", box, made, "--help"], ["help"]):
        r = s.run(*args)
        check(r.returncode == 0 and r.stdout.startswith("usage:") and r.stderr == "",
              "%r: exit %d %r %r" % (args, r.returncode, r.stdout[:100], r.stderr[:200]))
    check(plain_tree(pair[1]) == {} and not os.path.exists(made), "help ran a command")
    # A file where the state folder is asked for is named as such.
    r = s.run("sync", *pair, "--key-file", key, "--once", "--state", src)
    check(r.returncode == 1 and "the folder " + src + " cannot be made: a file of that name is in the way" in r.stderr,
          "a file as the state folder: exit %d %r" % (r.returncode, r.stderr))
    # Folders the user gives that are there already keep their permissions; one made for the
    # state is closed to others.
    given_temp, given_state, made_state = s.path("cl-temp"), s.path("cl-given-state"), s.path("cl-new", "state")
    for folder, mode in ((given_temp, 0o775), (given_state, 0o755)):
        os.makedirs(folder)
        os.chmod(folder, mode)
    for state, temp in ((given_state, given_temp), (made_state, given_temp)):
        r = s.run("sync", *pair, "--key-file", key, "--once", "--state", state, "--temp", temp)
        check(r.returncode == 0, "sync with given folders: exit %d %r" % (r.returncode, r.stderr))
    r = s.run("encrypt", src, s.path("cl-temp.ostrel"), "--key-file", key, "--temp", given_temp)
    check(r.returncode == 0, "encrypt with a given temp folder: exit %d %r" % (r.returncode, r.stderr))
    modes = [stat.S_IMODE(os.stat(p).st_mode) for p in (given_temp, given_state, made_state)]
    check(modes == [0o775, 0o755, 0o700], "folder modes after the runs: %s" % [oct(m) for m in modes])
    # A destination whose name is not UTF-8 is named, its odd byte shown.
    r = s.run("encrypt", src, s.path("bad\udcff.ostrel"), "--key-file", key)
    check(r.returncode == 1 and s.path("bad\\xff.ostrel") + " is not UTF-8" in r.stderr,
          "a DST that is not UTF-8: exit %d %r" % (r.returncode, r.stderr))


def folders_given_the_wrong_way_round(s, key):
    """The plain folder given as OUTSIDE and the twin as INSIDE: on a first sync with an empty
    twin, and with a twin already synced, nothing moves and the run says so; a machine joining
    with an empty inside folder, where the outside holds containers and a plain file, syncs."""
    plain, twin = s.path("W-plain"), s.path("W-twin")
    write(os.path.join(plain, "notes.txt"), "my notes\n")
    write(os.path.join(plain, "photos", "cat.jpg"), b"\xff\xd8 cat")
    os.makedirs(twin)

    def swapped(what):
        before = (tree(plain), tree(twin))
        r = s.run("sync", twin, plain, "--key-file", key, "--once")
        check(r.returncode == 1 and "given the wrong way round" in r.stderr and "Nothing was synced" in r.stderr
              and "plain: " + os.path.join(plain, "notes.txt") in r.stderr,
              "%s: exit %d %r" % (what, r.returncode, r.stderr))
        check((tree(plain), tree(twin)) == before, "%s: the folders changed" % what)

    swapped("swapped on the first sync")
    r = s.run("sync", plain, twin, "--key-file", key, "--once")
    check(r.returncode == 0 and sorted(os.listdir(twin)) == ["notes.txt.ostrel", "photos"],
          "the pair in order: exit %d %r %r" % (r.returncode, r.stderr, os.listdir(twin)))
    swapped("swapped after the pair was synced")
    # The key file kept in the twin: it lies there unencrypted, and the sync would move it away.
    kept = os.path.join(twin, "keys", "pair.key")
    os.makedirs(os.path.dirname(kept))
    shutil.copy(key, kept)
    before = (tree(plain), tree(twin))
    r = s.run("sync", plain, twin, "--key-file", kept, "--once")
    check(r.returncode == 1 and "the key file " + kept + " lies in the outside folder" in r.stderr
          and (tree(plain), tree(twin)) == before, "the key file in the twin: exit %d %r" % (r.returncode, r.stderr))
    shutil.rmtree(os.path.dirname(kept))
    # The key file of another asset: nothing is synced, no container is made for that asset.
    write(os.path.join(plain, "new.txt"), "new\n")
    other = s.key_file("w-other.key", asset="other-asset:1", key="another key 0987654321")
    before = (tree(plain), tree(twin))
    r = s.run("sync", plain, twin, "--key-file", other, "--once")
    check(r.returncode == 1 and "made for asset asset-1:3, none for asset other-asset:1 of the key file " + other
          in r.stderr and (tree(plain), tree(twin)) == before,
          "the key file of another asset: exit %d %r" % (r.returncode, r.stderr))
    os.remove(os.path.join(plain, "new.txt"))
    # A second machine, its inside folder empty: the plain file dropped outside comes inside.
    write(os.path.join(twin, "dropped.txt"), "dropped\n")
    joined = s.path("W-joined")
    os.makedirs(joined)
    r = s.run("sync", joined, twin, "--key-file", key, "--once")
    check(r.returncode == 0 and read(os.path.join(joined, "dropped.txt")) == b"dropped\n"
          and read(os.path.join(joined, "notes.txt")) == b"my notes\n",
          "a machine joining: exit %d %r" % (r.returncode, r.stderr))


def main():
    host = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="host-report-") as root:
        s = Scratch(root, host)
        key = s.key_file("pair.key")
        one_file_commands(s, key)
        command_line(s, key)
        folders_given_the_wrong_way_round(s, key)
        encrypted_name_into_a_folder(s, key)
        names_with_control_characters(s, key)
        unreadable_file_in_the_way(host)
        folders_that_cannot_be_entered(host)
        reasons_and_end_list(s, key)
        download_said_once(s, key)
        damaged_state(s, key)
        names_beyond_the_basic_plane(s, key)
        file_too_large_here(s, key)
        file_over_the_size_limit(s, key)
        limits_of_the_process(s, key)
        every_file_said_without_descriptors(s, key)
        one_file_commands_over_the_size_limit(s, key)
        immutable_container_said_as_such(s, key)
        stopped_cycle_said(s, key)
        unwatched_folders_said(s, key)
        plain_content_refused(s, key)
        emptied_content_refused(s, key)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("host report: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
