#!/usr/bin/env bash
# Sync throughput of the command-line host beside rclone's crypt remote (and 7-Zip for single
# large files). Not a test: it prints figures, it asserts nothing, and CI does not run it.
#
#   bench/ostsync_bench.sh [files] [large MiB]     (defaults: 10000 files, 256 MiB)
#
# Every figure is measured twice for the host: as a user runs it (build/tools/ostsync/ostsync,
# with the engine's settling pauses) and with the pauses replaced by a sleeper that never
# waits (build/tools/ostsync/ostsync-nopause). Files are 1-9 KB of text in 100 folders.
# OST_BENCH_DIR picks the scratch folder (default: a new one under TMPDIR, removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

files=${1:-10000}
large_mib=${2:-256}
host=$PWD/build/tools/ostsync/ostsync
fast=$PWD/build/tools/ostsync/ostsync-nopause
for p in "$host" "$fast"; do
  [ -x "$p" ] || { echo "build first: $p is missing" >&2; exit 1; }
done
have_rclone=1
command -v rclone >/dev/null || { have_rclone=0; echo "rclone is not installed: no anchor figures" >&2; }

work=${OST_BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/ostsync-bench.XXXXXX")}
[ -n "${OST_BENCH_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"
export HOME="$work/home" XDG_STATE_HOME="$work/home/state" XDG_DATA_HOME="$work/home/share"
mkdir -p "$HOME"
umask 077
printf 'asset = bench:1\nkey = %s\n' "$(openssl rand -hex 32)" > "$work/bench.key"

echo "making $files files of 1-9 KB in 100 folders under $work/src"
python3 - "$work/src" "$files" ../shared/corpus/alice29.txt <<'EOF'
import os, random, sys
root, n, corpus = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "rb").read()
rnd = random.Random(1)
for i in range(n):
    d = os.path.join(root, "d%03d" % (i % 100))
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(1024, 9 * 1024)
    at = rnd.randrange(len(corpus) - size)
    with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
        f.write(b"%d " % i + corpus[at:at + size])
EOF

# "<seconds> <peak RSS KB>" of a command; its own output goes to $work/last.log.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" > "$work/last.log" 2>&1 || {
    echo "failed: $*" >&2
    tail -5 "$work/last.log" >&2
  }
  cat "$work/time.txt" | tail -1
}

rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

declare -A T R
if [ $have_rclone = 1 ]; then
  export RCLONE_CONFIG_BENCHCRYPT_TYPE=crypt RCLONE_CONFIG_BENCHCRYPT_REMOTE="$work/rclone-out"
  RCLONE_CONFIG_BENCHCRYPT_PASSWORD=$(rclone obscure "bench password")
  export RCLONE_CONFIG_BENCHCRYPT_PASSWORD
  mkdir -p "$work/rclone-out"
  read -r T[rc_first] R[rc_first] < <(measure rclone sync "$work/src" benchcrypt:)
  read -r T[rc_none] R[rc_none] < <(measure rclone sync "$work/src" benchcrypt:)
fi

for kind in fast host; do
  prog=$fast
  [ $kind = host ] && prog=$host
  rm -rf "$work/in-$kind" "$work/out-$kind" "$work/state-$kind"
  cp -a "$work/src" "$work/in-$kind"
  mkdir -p "$work/out-$kind"
  args=(sync "$work/in-$kind" "$work/out-$kind" --key-file "$work/bench.key" --state "$work/state-$kind" --once)
  read -r T[${kind}_first] R[${kind}_first] < <(measure "$prog" "${args[@]}")
  read -r T[${kind}_none] R[${kind}_none] < <(measure "$prog" "${args[@]}")
done

echo
printf '%-34s %12s %12s %12s %8s\n' "figure ($files files)" "ostsync" "nopause" "rclone crypt" "ratio"
for f in first none; do
  label="first sync, files/s"
  [ $f = none ] && label="no-change sync, files/s"
  h=$(rate "$files" "${T[host_$f]}")
  q=$(rate "$files" "${T[fast_$f]}")
  r=$([ $have_rclone = 1 ] && rate "$files" "${T[rc_$f]}" || echo -)
  printf '%-34s %12s %12s %12s %8s\n' "$label" "$h" "$q" "$r" "$(ratio "$q" "$r")"
  printf '%-34s %12s %12s %12s %8s\n' "  seconds" "${T[host_$f]}" "${T[fast_$f]}" "${T[rc_$f]:--}" ""
done
printf '%-34s %12s %12s %12s %8s\n' "peak RSS of the first sync, MB" \
  "$((R[host_first] / 1024))" "$((R[fast_first] / 1024))" \
  "$([ $have_rclone = 1 ] && echo $((R[rc_first] / 1024)) || echo -)" \
  "$([ $have_rclone = 1 ] && ratio "${R[fast_first]}" "${R[rc_first]}" || echo -)"

# Single large files: encrypting and decrypting copies through the host's encrypt/decrypt.
if "$fast" encrypt 2>&1 | grep -q "needs SRC"; then
  echo
  echo "making two files of $large_mib MiB (random bytes; the corpus repeated)"
  head -c $((large_mib << 20)) /dev/urandom > "$work/random.bin"
  python3 - "$work/text.txt" $((large_mib << 20)) ../shared/corpus <<'EOF'
import os, sys
out, size, corpus = sys.argv[1], int(sys.argv[2]), sys.argv[3]
data = b"".join(open(os.path.join(corpus, n), "rb").read() for n in sorted(os.listdir(corpus)) if n.endswith(".txt"))
with open(out, "wb") as f:
    left = size
    while left > 0:
        f.write(data[:left]); left -= min(left, len(data))
EOF
  mbs() { awk -v m="$large_mib" -v s="$1" 'BEGIN { printf "%.0f", (s > 0 ? m / s : 0) }'; }
  printf '\n%-34s %10s %10s %12s %10s\n' "MB/s ($large_mib MiB)" "encrypt" "decrypt" "rclone crypt" "7zz AES"
  for src in random.bin text.txt; do
    for comp in on off; do
      opt=()
      [ $comp = off ] && opt=(--no-compress)
      rm -f "$work/box.ostrel" "$work/back.bin"
      read -r te _ < <(measure "$fast" encrypt "$work/$src" "$work/box.ostrel" --key-file "$work/bench.key" "${opt[@]}")
      read -r td _ < <(measure "$fast" decrypt "$work/box.ostrel" "$work/back.bin" --key-file "$work/bench.key")
      cmp -s "$work/$src" "$work/back.bin" || echo "the decrypted $src differs" >&2
      rc=-
      if [ $have_rclone = 1 ]; then
        rm -rf "$work/rclone-out"/*
        read -r tr _ < <(measure rclone copy "$work/$src" benchcrypt:big)
        rc=$(mbs "$tr")
      fi
      sz=-
      if [ $comp = on ]; then
        rm -f "$work/7z.zip"
        read -r tz _ < <(measure 7zz a -tzip -mx=9 -mem=AES256 -pbench "$work/7z.zip" "$work/$src")
        sz=$(mbs "$tz")
      fi
      printf '%-34s %10s %10s %12s %10s\n' "$src, compression $comp" "$(mbs "$te")" "$(mbs "$td")" "$rc" "$sz"
    done
  done
fi
