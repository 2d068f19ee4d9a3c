#!/usr/bin/env bash
# Sync throughput of the command-line host beside rclone's crypt remote (and 7-Zip for single
# large files). Not a test: it prints figures, it asserts nothing, and CI does not run it.
#
#   bench/ostsync_bench.sh [files] [large MiB]     (defaults: 10000 files, 256 MiB)
#
# The counts may also come from OST_BENCH_FILES and OST_BENCH_MIB (the arguments win).
# Every sync figure is measured with the pauses replaced by a sleeper that never waits
# (build/tools/ostsync/ostsync-nopause) and, unless OST_BENCH_WITH_PAUSES=0, as a user runs it
# (build/tools/ostsync/ostsync, with the engine's settling pauses). Files are 1-9 KB of text in
# 100 folders. Each figure is printed beside its anchor (rclone crypt, 7-Zip, or the target
# itself) with the ratio ours / anchor and the target for that ratio.
# OST_BENCH_DIR picks the scratch folder (default: a new one under TMPDIR, removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

files=${1:-${OST_BENCH_FILES:-10000}}
large_mib=${2:-${OST_BENCH_MIB:-256}}
with_pauses=${OST_BENCH_WITH_PAUSES:-1}
host=$PWD/build/tools/ostsync/ostsync
fast=$PWD/build/tools/ostsync/ostsync-nopause
watch_bench=$PWD/build/bench/engine_watch_bench
scan_bench=$PWD/build/bench/engine_scan_bench
for p in "$host" "$fast" "$watch_bench" "$scan_bench"; do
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
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "-" && b > 0) printf "%.2f", a / b; else printf "-" }'; }

declare -A T R
if [ $have_rclone = 1 ]; then
  export RCLONE_CONFIG_BENCHCRYPT_TYPE=crypt RCLONE_CONFIG_BENCHCRYPT_REMOTE="$work/rclone-out"
  RCLONE_CONFIG_BENCHCRYPT_PASSWORD=$(rclone obscure "bench password")
  export RCLONE_CONFIG_BENCHCRYPT_PASSWORD
  mkdir -p "$work/rclone-out"
  read -r T[rc_first] R[rc_first] < <(measure rclone sync "$work/src" benchcrypt:)
  read -r T[rc_none] R[rc_none] < <(measure rclone sync "$work/src" benchcrypt:)
fi

kinds=(fast)
[ "$with_pauses" = 0 ] || kinds+=(host)
for kind in "${kinds[@]}"; do
  prog=$fast
  [ $kind = host ] && prog=$host
  rm -rf "$work/in-$kind" "$work/out-$kind" "$work/state-$kind"
  cp -a "$work/src" "$work/in-$kind"
  mkdir -p "$work/out-$kind"
  args=(sync "$work/in-$kind" "$work/out-$kind" --key-file "$work/bench.key" --state "$work/state-$kind" --once)
  read -r T[${kind}_first] R[${kind}_first] < <(measure "$prog" "${args[@]}")
  read -r T[${kind}_none] R[${kind}_none] < <(measure "$prog" "${args[@]}")
done

# The watch-mode cycle after one change, over the pair the nopause host just synced.
subset_ms=$(OST_BENCH_INSIDE="$work/in-fast" OST_BENCH_OUTSIDE="$work/out-fast" OST_BENCH_STATE="$work/state-fast" \
  OST_BENCH_KEYFILE="$work/bench.key" "$watch_bench" --benchmark_filter=SubsetCycle --benchmark_format=json 2>/dev/null |
  python3 -c 'import json, sys; b = json.load(sys.stdin)["benchmarks"]; print("%.1f" % b[0]["real_time"] if b and "error_message" not in b[0] else "-")' ||
  echo -)
# State memory per record (the scan benchmark's tree of 101,000 entries).
state_bytes=$("$scan_bench" --benchmark_filter=StateMemory --benchmark_format=json 2>/dev/null |
  python3 -c 'import json, sys; b = json.load(sys.stdin)["benchmarks"]; print("%.0f" % b[0]["bytes/record"] if b else "-")' ||
  echo -)

# figure, with pauses, nopause, anchor name, anchor value, ratio, target
row() { printf '%-40s %9s %9s  %-22s %9s %7s  %s\n' "$@"; }
echo
row "figure ($files files)" "ostsync" "nopause" "anchor" "" "ratio" "target"
rc_value() { [ $have_rclone = 1 ] && echo "$1" || echo -; }
for f in first none; do
  label="first sync, files/s"
  [ $f = none ] && label="no-change sync, files/s"
  h=$([ "$with_pauses" = 0 ] && echo - || rate "$files" "${T[host_$f]}")
  q=$(rate "$files" "${T[fast_$f]}")
  r=$(rc_value "$([ $have_rclone = 1 ] && rate "$files" "${T[rc_$f]}")")
  row "$label" "$h" "$q" "rclone crypt" "$r" "$(ratio "$q" "$r")" ">= 1"
  row "  seconds" "${T[host_$f]:--}" "${T[fast_$f]}" "" "${T[rc_$f]:--}" "" ""
done
row "subset cycle after one change, ms" - "$subset_ms" "target" 50 "$(ratio "$subset_ms" 50)" "<= 1"
rss_rc=$([ $have_rclone = 1 ] && echo $((R[rc_first] / 1024)) || echo -)
row "peak RSS of the first sync, MB" "$([ "$with_pauses" = 0 ] && echo - || echo $((R[host_first] / 1024)))" \
  "$((R[fast_first] / 1024))" "rclone crypt" "$rss_rc" "$(ratio "$((R[fast_first] / 1024))" "$rss_rc")" "<= 1.5"
row "state memory per record, bytes" - "$state_bytes" "(printed only)" "" "" ""

# Single large files: encrypting and decrypting copies through the host's encrypt/decrypt.
# (The usage text answers with exit status 2: pipefail must not turn that into "no".)
if { "$fast" encrypt 2>&1 || true; } | grep -q "needs SRC"; then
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
  # rclone crypt does not compress: its figure is the anchor for both settings. 7-Zip writes
  # a ZIP with AES-256 at -mx=9 for compression on and -mx=0 (stored) for off.
  declare -A rc_enc rc_dec
  echo
  printf '%-36s %8s %12s %7s %10s %7s  %s\n' "MB/s ($large_mib MiB)" "ostsync" "rclone crypt" "ratio" "7zz AES" "ratio" "target"
  for src in random.bin text.txt; do
    if [ $have_rclone = 1 ]; then
      rm -rf "$work/rclone-out"/* "$work/rc-back"
      read -r tr _ < <(measure rclone copy "$work/$src" benchcrypt:big)
      read -r trd _ < <(measure rclone copy benchcrypt:big "$work/rc-back")
      rc_enc[$src]=$(mbs "$tr")
      rc_dec[$src]=$(mbs "$trd")
      rm -rf "$work/rc-back"
    fi
    for comp in on off; do
      opt=()
      [ $comp = off ] && opt=(--no-compress)
      rm -f "$work/box.ostrel" "$work/back.bin"
      read -r te _ < <(measure "$fast" encrypt "$work/$src" "$work/box.ostrel" --key-file "$work/bench.key" "${opt[@]}")
      read -r td _ < <(measure "$fast" decrypt "$work/box.ostrel" "$work/back.bin" --key-file "$work/bench.key")
      cmp -s "$work/$src" "$work/back.bin" || echo "the decrypted $src differs" >&2
      level=9
      [ $comp = off ] && level=0
      rm -rf "$work/7z.zip" "$work/7z-back"
      read -r tz _ < <(measure 7zz a -tzip -mx=$level -mem=AES256 -pbench "$work/7z.zip" "$work/$src")
      read -r tzd _ < <(measure 7zz x -pbench -o"$work/7z-back" -y "$work/7z.zip")
      rm -rf "$work/7z.zip" "$work/7z-back" "$work/back.bin"
      target=""
      [ $comp = off ] && target=">= 0.5 of rclone"
      for dir in encrypt decrypt; do
        ours=$(mbs "$te") rc=${rc_enc[$src]:--} sz=$(mbs "$tz")
        [ $dir = decrypt ] && ours=$(mbs "$td") rc=${rc_dec[$src]:--} sz=$(mbs "$tzd")
        printf '%-36s %8s %12s %7s %10s %7s  %s\n' "$src, compression $comp, $dir" "$ours" "$rc" \
          "$(ratio "$ours" "$rc")" "$sz" "$(ratio "$ours" "$sz")" "$target"
      done
    done
  done
fi
