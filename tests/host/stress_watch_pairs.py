#!/usr/bin/env python3
"""Stress: N watching pairs on one outside folder, real edits on all at once, then compare.
   stress_watch_pairs.py HOST ROOT [pairs] [seconds] [seed]"""
import hashlib, os, random, re, shutil, signal, stat, subprocess, sys, threading, time

HOST, ROOT = sys.argv[1], sys.argv[2]
NP = int(sys.argv[3]) if len(sys.argv) > 3 else 3
DUR = float(sys.argv[4]) if len(sys.argv) > 4 else 30
SEED = int(sys.argv[5]) if len(sys.argv) > 5 else 1
MODES = set((os.environ.get("MODES") or "append,renover,owned,git,delre,rename").split(","))
random.seed(SEED)
shutil.rmtree(ROOT, ignore_errors=True)
os.makedirs(ROOT)
HOME = os.path.join(ROOT, "home")
os.makedirs(HOME)
ENV = dict(os.environ, HOME=HOME, XDG_DATA_HOME=HOME + "/.local/share", XDG_STATE_HOME=HOME + "/.local/state")
ENV.pop("SYNCPAIRTRACE", None)
KEY = os.path.join(ROOT, "k.key")
with open(KEY, "w") as f:
    f.write("asset = a-1:1\nkey = stress key text\n")
os.chmod(KEY, 0o600)
OUT = os.path.join(ROOT, "OUT")
os.makedirs(OUT)
P = [os.path.join(ROOT, "P%d" % i) for i in range(NP)]
S = [p + "-state" for p in P]
for p in P:
    os.makedirs(p)

NAPP, NREN = 4, 3
# seed P0
for k in range(NAPP):
    os.makedirs(P[0] + "/app", exist_ok=True)
    open(P[0] + "/app/f%d.txt" % k, "w").write("seed f%d\n" % k)
for k in range(NREN):
    os.makedirs(P[0] + "/ren", exist_ok=True)
    open(P[0] + "/ren/s%d.txt" % k, "w").write("seed s%d\n" % k)


def git(*a):
    return subprocess.run(["git", "-C", P[0] + "/repo"] + list(a), capture_output=True, text=True, env=ENV)


if "git" in MODES:
    os.makedirs(P[0] + "/repo")
    git("init", "-q", "-b", "main")
    git("config", "user.email", "x@y")
    git("config", "user.name", "x")
    for i in range(8):
        open(P[0] + "/repo/common%d.txt" % i, "w").write("common %d\n" % i * 50)
    git("add", "-A"); git("commit", "-qm", "base")
    git("checkout", "-qb", "other")
    for i in range(4):
        open(P[0] + "/repo/common%d.txt" % i, "w").write("other %d\n" % i * 70)
    os.makedirs(P[0] + "/repo/onlyother", exist_ok=True)
    for i in range(5):
        open(P[0] + "/repo/onlyother/o%d.txt" % i, "w").write("o %d\n" % i)
    os.remove(P[0] + "/repo/common7.txt")
    git("add", "-A"); git("commit", "-qm", "other")
    git("checkout", "-q", "main")


def once(i):
    r = subprocess.run([HOST, "sync", P[i], OUT, "--key-file", KEY, "--state", S[i], "--once"],
                       capture_output=True, text=True, env=ENV, timeout=600)
    return r


for i in range(NP):
    r = once(i)
    if r.returncode != 0:
        print("initial once", i, r.returncode, r.stderr)

logs = [open(ROOT + "/watch%d.log" % i, "w") for i in range(NP)]
ST = (lambda i: ["strace", "-f", "-ttt", "-e", "trace=rename,renameat,renameat2,unlink,unlinkat,link,linkat", "-o", ROOT + "/strace%d.txt" % i]) if os.environ.get("STRACE") else (lambda i: [])
procs = [subprocess.Popen(ST(i) + [HOST, "sync", P[i], OUT, "--key-file", KEY, "--state", S[i], "--watch"],
                          stdout=logs[i], stderr=subprocess.STDOUT, env=ENV) for i in range(NP)]
time.sleep(2)

stop = threading.Event()
lock = threading.Lock()
appended = []      # (pair, file, line) by O_APPEND into shared files
own_ren = []       # lines a pair saved by rename-over into shared ren files
owned_final = {}   # path rel -> content or None (deleted), owned by one pair
errors = []
counter = [0]


def tok(i, kind):
    with lock:
        counter[0] += 1
        return "P%d-%s-%d" % (i, kind, counter[0])


barrier = threading.Barrier(NP)


def appender(i):
    rnd = random.Random(SEED * 100 + i)
    while not stop.is_set():
        try:
            barrier.wait(timeout=2)
        except threading.BrokenBarrierError:
            if stop.is_set():
                return
            continue
        k = rnd.randrange(NAPP) if i == 0 else None
        # all pairs pick the same file from a shared sequence
        k = (counter[0] // NP) % NAPP if k is None else k
        k = int(time.time() * 3) % NAPP
        path = P[i] + "/app/f%d.txt" % k
        line = tok(i, "a")
        try:
            fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            os.write(fd, (line + "\n").encode())
            st = os.fstat(fd)
            os.close(fd)
            with lock:
                appended.append((i, "app/f%d.txt" % k, line, "%.6f" % time.time(), st.st_ino, st.st_size))
        except OSError as e:
            errors.append("append %s: %s" % (path, e))
        time.sleep(rnd.uniform(0.0, 0.25))


def renover(i):
    rnd = random.Random(SEED * 200 + i)
    while not stop.is_set():
        k = rnd.randrange(NREN)
        path = P[i] + "/ren/s%d.txt" % k
        tmp = P[i] + "/ren/.s%d.txt.swp%d" % (k, i)
        line = tok(i, "r")
        try:
            try:
                old = open(path, "rb").read()
            except FileNotFoundError:
                old = b""
            with open(tmp, "wb") as f:
                f.write(old + (line + "\n").encode())
            os.rename(tmp, path)
            with lock:
                own_ren.append((i, "ren/s%d.txt" % k, line))
        except OSError as e:
            errors.append("renover %s: %s" % (path, e))
        time.sleep(rnd.uniform(0.05, 0.6))


def owned(i):
    """Files only pair i touches: rename-over saves, deletes and re-creates, renames back and forth."""
    rnd = random.Random(SEED * 300 + i)
    d = P[i] + "/own%d" % i
    os.makedirs(d, exist_ok=True)
    names = ["e%d.txt" % n for n in range(3)]
    state = {}
    ren = ["r_a.txt", "r_b.txt"]
    rcur = 0
    while not stop.is_set():
        op = rnd.choice([m for m in ("save", "delre", "rename", "edit") if
                         (m not in ("delre",) or "delre" in MODES) and (m != "rename" or "rename" in MODES)])
        try:
            if op in ("save", "edit"):
                n = rnd.choice(names)
                content = state.get(n, "") + tok(i, "o") + "\n"
                if op == "save":
                    tmp = d + "/." + n + ".tmp"
                    open(tmp, "w").write(content)
                    os.rename(tmp, d + "/" + n)
                else:
                    open(d + "/" + n, "w").write(content)
                state[n] = content
            elif op == "delre":
                n = rnd.choice(names)
                if n in state:
                    os.remove(d + "/" + n)
                    del state[n]
                    time.sleep(rnd.uniform(0, 0.4))
                content = tok(i, "n") + "\n"
                open(d + "/" + n, "w").write(content)
                state[n] = content
            elif op == "rename":
                src, dst = d + "/" + ren[rcur], d + "/" + ren[1 - rcur]
                if not os.path.exists(src):
                    c = tok(i, "m") + "\n"
                    open(src, "w").write(c)
                    state[ren[rcur]] = c
                    time.sleep(0.3)
                os.rename(src, dst)
                state[ren[1 - rcur]] = state.pop(ren[rcur])
                rcur = 1 - rcur
        except OSError as e:
            errors.append("owned %s: %s" % (op, e))
        with lock:
            for n in names + ren:
                owned_final["own%d/%s" % (i, n)] = state.get(n)
        time.sleep(rnd.uniform(0.02, 0.5))


def gitter():
    br = ["main", "other"]
    n = 0
    while not stop.is_set():
        n += 1
        r = git("checkout", "-q", br[n % 2])
        if r.returncode != 0:
            # a pair put a file into the work tree: keep going with force
            r2 = git("checkout", "-qf", br[n % 2])
            errors.append("git checkout %s: %s / %s" % (br[n % 2], r.stderr.strip()[:200], r2.returncode))
        time.sleep(random.uniform(0.2, 1.0))


threads = []
if "append" in MODES:
    threads += [threading.Thread(target=appender, args=(i,)) for i in range(NP)]
if "renover" in MODES:
    threads += [threading.Thread(target=renover, args=(i,)) for i in range(NP)]
if "owned" in MODES:
    threads += [threading.Thread(target=owned, args=(i,)) for i in range(NP)]
if "git" in MODES:
    threads.append(threading.Thread(target=gitter))
for t in threads:
    t.start()
time.sleep(DUR)
stop.set()
barrier.abort()
for t in threads:
    t.join()
with open(ROOT + "/appended.txt", "w") as f:
    for x in appended:
        f.write(repr(x) + "\n")
print("edits stopped: %d appends, %d rename-over saves" % (len(appended), len(own_ren)))


def tree(root):
    out = {}
    for folder, dirs, files in os.walk(root):
        for f in files:
            p = os.path.join(folder, f)
            if f == ".rid" or not stat.S_ISREG(os.lstat(p).st_mode):
                continue
            out[os.path.relpath(p, root)] = hashlib.sha256(open(p, "rb").read()).hexdigest()
    return out


# settle: all trees equal and unchanged for 8 s
t0 = time.time()
last, stable_since = None, time.time()
while time.time() - t0 < 240:
    cur = [tree(p) for p in P]
    if cur != last:
        last, stable_since = cur, time.time()
    elif all(c == cur[0] for c in cur) and time.time() - stable_since > 8:
        break
    time.sleep(1)
print("settled after %.1f s (equal=%s)" % (time.time() - t0, all(c == last[0] for c in last)))
for pr in procs:
    if os.environ.get("STRACE"):
        kids = subprocess.run(["pgrep", "-P", str(pr.pid)], capture_output=True, text=True).stdout.split()
        for k in kids:
            os.kill(int(k), signal.SIGINT)
    else:
        pr.send_signal(signal.SIGINT)
codes = [pr.wait(timeout=120) for pr in procs]
for l in logs:
    l.close()
print("watch exits", codes)

problems = []
trees = [tree(p) for p in P]
for i in range(1, NP):
    if trees[i] != trees[0]:
        a, b = trees[0], trees[i]
        diff = sorted(set(k for k in set(a) | set(b) if a.get(k) != b.get(k)))
        problems.append("P0 and P%d differ: %s" % (i, diff[:20]))

# all lines across all files of each pair
for i in range(NP):
    text = ""
    for folder, dirs, files in os.walk(P[i]):
        for f in files:
            try:
                text += open(os.path.join(folder, f), errors="replace").read()
            except OSError:
                pass
    lines = set(text.split("\n"))
    miss = [x for x in appended if x[2] not in lines]
    if miss:
        problems.append("P%d: %d appended lines missing: %s" % (i, len(miss), miss[:10]))
    miss = [x for x in own_ren if x[0] == i and x[2] not in lines]
    if miss:
        problems.append("P%d: %d own rename-over lines missing: %s" % (i, len(miss), miss[:10]))
    for rel, c in owned_final.items():
        p = os.path.join(P[i], rel)
        have = open(p).read() if os.path.exists(p) else None
        if have != c:
            problems.append("P%d: owned %s is %r, expected %r" % (i, rel, (have or "")[:80] if have is not None else None,
                                                                  (c or "")[:80] if c is not None else None))

# stray files
for i in range(NP):
    for rel in trees[i]:
        b = os.path.basename(rel)
        if re.search(r"\.swp\d$|\.tmp$|~mx|\.ostrel(?!_conflict)", b) and not rel.startswith("repo/.git"):
            problems.append("P%d: stray %s" % (i, rel))
for folder, dirs, files in os.walk(OUT):
    for f in files:
        if not f.endswith(".ostrel") and f != ".rid":
            problems.append("outside stray %s" % os.path.relpath(os.path.join(folder, f), OUT))
outnames = set()
for folder, dirs, files in os.walk(OUT):
    for f in files:
        if f.endswith(".ostrel"):
            outnames.add(os.path.relpath(os.path.join(folder, f), OUT)[:-7])
if outnames != set(trees[0]):
    problems.append("outside names differ: only outside %s, only inside %s" % (
        sorted(outnames - set(trees[0]))[:10], sorted(set(trees[0]) - outnames)[:10]))

if "git" in MODES:
    r = git("--no-optional-locks", "status", "--porcelain")
    if r.stdout.strip():
        print("git status P0 not clean:", r.stdout[:500])

# a --once on each: in step?
for i in range(NP):
    r = once(i)
    if r.returncode != 0 or "cycle 1: 0 copied, 0 deleted, 0 renamed, 0 in conflict" not in r.stderr:
        problems.append("P%d --once after watch: exit %d %s" % (i, r.returncode, r.stderr[-600:]))
after = [tree(p) for p in P]
if after != trees:
    problems.append("trees changed in the --once runs")
conf = [k for k in trees[0] if k.endswith("ostrel_conflict")]
print("files %d, conflict copies %d, errors %d" % (len(trees[0]), len(conf), len(errors)))
for e in errors[:10]:
    print("  edit error:", e)
for p in problems:
    print("PROBLEM:", p)
print("RESULT", "FAIL" if problems else "OK")
sys.exit(1 if problems else 0)
