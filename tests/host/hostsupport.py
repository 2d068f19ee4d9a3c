"""Shared helpers of the command-line host's tests: a scratch home, key files, pairs that run
the host as a user would, tree snapshots and a damaged container."""
import contextlib
import hashlib
import os
import shutil
import stat
import struct
import subprocess
import time
import zipfile


class Scratch:
    """A scratch folder with a home of its own, so deletions go to a trash that the test owns."""

    def __init__(self, root, host):
        self.root = os.path.realpath(root)
        self.host = host
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home, exist_ok=True)
        self.env = dict(os.environ)
        self.env.update({"HOME": self.home, "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
                         "XDG_STATE_HOME": os.path.join(self.home, ".local", "state")})
        self.env.pop("SYNCPAIRTRACE", None)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def key_file(self, name, asset="asset-1:3", key="demo key text 0123456789", mode=0o600):
        p = self.path(name)
        with open(p, "w") as f:
            f.write("# test key\nasset = %s\nkey = %s\n" % (asset, key))
        os.chmod(p, mode)
        return p

    def run(self, *args, timeout=300):
        r = subprocess.run([self.host] + list(args), capture_output=True, text=True, env=self.env, timeout=timeout)
        return r

    def trash_names(self):
        files = os.path.join(self.home, ".local", "share", "Trash", "files")
        return sorted(os.listdir(files)) if os.path.isdir(files) else []


class Pair:
    """One pair as a user sets it up: an inside folder, a shared outside folder, a state folder."""

    def __init__(self, scratch, name, outside, key_file, extra=()):
        self.s = scratch
        self.inside = scratch.path(name)
        self.outside = outside
        self.state = scratch.path(name + "-state")
        self.key_file = key_file
        self.extra = list(extra)
        os.makedirs(self.inside, exist_ok=True)
        os.makedirs(self.outside, exist_ok=True)

    def sync(self, *more, key_file=None):
        return self.s.run("sync", self.inside, self.outside, "--key-file", key_file or self.key_file,
                          "--state", self.state, "--once", *self.extra, *more)


_clock = [0]


def write(path, text):
    """Writes a file and gives it a modification time of its own: the engine keeps times in
    whole seconds, and a test edits faster than a user."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w" if isinstance(text, str) else "wb") as f:
        f.write(text)
    stamp(path)


def stamp(path):
    """Gives a file a modification time no other file of the test has. A file changed in place
    takes the clock's time, and once the clock has caught up with the time the engine recorded
    for it (from write), the change falls in the same second and passes unseen."""
    _clock[0] = max(_clock[0] + 2, int(time.time()) + 2)
    os.utime(path, (_clock[0], _clock[0]))


def wait_for(cond, seconds=120):
    """Polls cond until it holds or seconds have passed; answers whether it held."""
    deadline = time.monotonic() + seconds
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree(root):
    """{relative path: sha256 of the content, or "dir"} of a folder, links not followed."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(folder, d), root)] = "dir"
        for f in files:
            p = os.path.join(folder, f)
            if stat.S_ISREG(os.lstat(p).st_mode):
                out[os.path.relpath(p, root)] = hashlib.sha256(read(p)).hexdigest()
    return out


def plain_tree(root):
    """The tree without the folder rename id files the engine keeps in plain folders."""
    return {k: v for k, v in tree(root).items() if os.path.basename(k) != ".rid"}


def contents(root):
    """The multiset of file contents under a folder (names aside)."""
    return sorted(v for v in plain_tree(root).values() if v != "dir")


def file_times(root):
    """{relative path: whole seconds of the modification time} of the files under root."""
    return {os.path.relpath(os.path.join(d, f), root): int(os.stat(os.path.join(d, f)).st_mtime)
            for d, _, fs in os.walk(root) for f in fs if f != ".rid"}


@contextlib.contextmanager
def fuse_image(image, at, make, mount):
    """A file system of 64 MiB made in image by the command make (the image's path appended)
    and mounted at at by the FUSE command mount (the loop device and at appended), gone at the
    end."""
    subprocess.run(["truncate", "-s", "64M", image], check=True)
    subprocess.run(make + [image], check=True, stdout=subprocess.DEVNULL)
    loop = subprocess.run(["losetup", "-f", "--show", image], check=True, capture_output=True,
                          text=True).stdout.strip()
    os.makedirs(at, exist_ok=True)
    try:
        subprocess.run(mount + [loop, at], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            yield at
        finally:
            subprocess.run(["umount", at], check=False)
    finally:
        subprocess.run(["losetup", "-d", loop], check=False)


def fuse_image_usable(root, make, mount):
    """Whether such an image can be made and mounted here: root, /dev/fuse, a loop device and
    both commands."""
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        return False
    if not all(shutil.which(t) for t in (make[0], mount[0], "losetup")):
        return False
    try:
        with fuse_image(os.path.join(root, "probe.img"), os.path.join(root, "probe"), make, mount):
            return True
    except (subprocess.CalledProcessError, OSError):
        return False
    finally:
        with contextlib.suppress(OSError):
            os.remove(os.path.join(root, "probe.img"))


def without_cipher_text(box, out):
    """Writes box to out with the Content member's encrypted data removed (its decryption header
    kept) and the member declared stored, empty and of CRC 0."""
    data = bytearray(open(box, "rb").read())
    with zipfile.ZipFile(box) as z:
        content = z.getinfo("Content")
    local = content.header_offset
    start = local + 30 + sum(struct.unpack_from("<HH", data, local + 26))
    iv_size = struct.unpack_from("<H", data, start)[0]
    header = 2 + iv_size + 4 + struct.unpack_from("<I", data, start + 2 + iv_size)[0]
    removed = content.compress_size - header
    del data[start + header:start + content.compress_size]
    struct.pack_into("<H", data, local + 8, 0)
    struct.pack_into("<III", data, local + 14, 0, header, 0)
    end = data.rfind(b"PK\x05\x06")
    count, _, directory = struct.unpack_from("<HII", data, end + 10)
    struct.pack_into("<I", data, end + 16, directory - removed)
    at = directory - removed
    for _ in range(count):
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        if data[at + 46:at + 46 + name_len] == b"Content":
            struct.pack_into("<H", data, at + 10, 0)
            struct.pack_into("<III", data, at + 16, 0, header, 0)
        elif struct.unpack_from("<I", data, at + 42)[0] > local:
            struct.pack_into("<I", data, at + 42, struct.unpack_from("<I", data, at + 42)[0] - removed)
        at += 46 + name_len + extra_len + comment_len
    with open(out, "wb") as f:
        f.write(data)
