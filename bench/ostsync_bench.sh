#!/usr/bin/env bash
# Sync throughput of the command-line host beside rclone's crypt remote, the watch-mode cycle,
# peak memory, the ZIP of many tiny files beside zip/unzip, and single large files beside
# rclone and 7-Zip. Not a test: it prints figures, it asserts nothing, and CI does not run it.
#
#   bench/ostsync_bench.sh [file counts] [large MiB]   (defaults: "10000 100000", 256 MiB)
#
# The anchors come from Debian packages: `scripts/install-deps.sh --bench` installs rclone
# (and the other bench-only packages) beside what building needs; zip, unzip and 7zz come
# with the build dependencies. The counts may also come from OST_BENCH_FILES (a list, e.g.
# "10000 100000") and OST_BENCH_MIB (the arguments win); OST_BENCH_MIB=0 leaves out the large
# files, OST_BENCH_TINY=0 the ZIP of tiny files (MX_TINY_FILES sets its count, default 66,000).
# Every sync figure is measured with the pauses replaced by a sleeper that never waits
# (build/tools/ostsync/ostsync-nopause, "nopause") and, for counts up to OST_BENCH_PAUSES_UP_TO
# (default 10000; 0 for none), as a user runs it (build/tools/ostsync/ostsync, with the
# engine's settling pauses: a no-change pass over 10,000 files sleeps about 84 s by itself).
# Ours and rclone run alternated so that a shared machine's load falls on both alike: in each
# round both make a first sync into empty destinations, then a no-change pass, which of them
# goes first alternating round by round; a figure is the median of the rounds
# (OST_BENCH_ROUNDS, default 3 up to 10,000 files and 1 above). rclone fsyncs nothing, so each
# round also times the durable floor (build/bench/platform_floor_bench: every file written,
# fsynced, read back and renamed into place, with no compression or encryption): the first
# sync's figure stands beside it too. Files are 1-9 KB of text in 100 folders. Each figure is printed beside
# its anchor (rclone crypt, zip/unzip, 7-Zip, or the target itself) with the ratio and the
# target for that ratio. OST_BENCH_DIR picks the scratch folder (default: a new one under
# TMPDIR, removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

counts=${1:-${OST_BENCH_FILES:-10000 100000}}
large_mib=${2:-${OST_BENCH_MIB:-256}}
pauses_up_to=${OST_BENCH_PAUSES_UP_TO:-10000}
host=$PWD/build/tools/ostsync/ostsync
fast=$PWD/build/tools/ostsync/ostsync-nopause
watch_bench=$PWD/build/bench/engine_watch_bench
scan_bench=$PWD/build/bench/engine_scan_bench
tiny_bench=$PWD/build/bench/mx_zip_tiny_bench
floor_bench=$PWD/build/bench/platform_floor_bench
for p in "$host" "$fast" "$watch_bench" "$scan_bench"; do
  [ -x "$p" ] || { echo "build first: $p is missing" >&2; exit 1; }
done
have_rclone=1
command -v rclone >/dev/null || { have_rclone=0; echo "rclone is not installed (scripts/install-deps.sh --bench): no anchor figures" >&2; }

work=${OST_BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/ostsync-bench.XXXXXX")}
[ -n "${OST_BENCH_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"
export HOME="$work/home" XDG_STATE_HOME="$work/home/state" XDG_DATA_HOME="$work/home/share"
mkdir -p "$HOME"
umask 077
# What a round leaves is moved aside and removed only at the end: on a file system without a
# journal a new file's inode steps over every inode freed in the last minute or more, which made
# the next round's creations (ours and rclone's alike) cost up to a third of its CPU.
aside() { local p; for p in "$@"; do [ -e "$p" ] && mv "$p" "$work/aside/$(date +%s%N)-${p##*/}"; done; return 0; }
mkdir -p "$work/aside"
printf 'asset = bench:1\nkey = %s\n' "$(openssl rand -hex 32)" > "$work/bench.key"
echo "bench: $(date -u '+%Y-%m-%d %H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores," \
  "code at $(git rev-parse --short HEAD 2>/dev/null || echo -)"

# "<seconds> <peak RSS KB>" of a command; its own output goes to $work/last.log.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" > "$work/last.log" 2>&1 || {
    echo "failed: $*" >&2
    tail -5 "$work/last.log" >&2
  }
  tail -1 "$work/time.txt"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : "-") }'; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "-" && a != "" && b != "-" && b > 0) printf "%.2f", a / b; else printf "-" }'; }
# figure, with pauses, nopause, anchor name, anchor value, ratio, target
row() { printf '%-42s %9s %9s  %-13s %9s %7s  %s\n' "$@"; }

if [ $have_rclone = 1 ]; then
  export RCLONE_CONFIG_BENCHCRYPT_TYPE=crypt RCLONE_CONFIG_BENCHCRYPT_REMOTE="$work/rclone-out"
  RCLONE_CONFIG_BENCHCRYPT_PASSWORD=$(rclone obscure "bench password")
  export RCLONE_CONFIG_BENCHCRYPT_PASSWORD
fi

# State memory per record (the scan benchmark's tree of 101,000 entries).
state_bytes=$("$scan_bench" --benchmark_filter=StateMemory --benchmark_format=json 2>/dev/null |
  python3 -c 'import json, sys; b = json.load(sys.stdin)["benchmarks"]; print("%.0f" % b[0]["bytes/record"] if b else "-")' ||
  echo -)

sync_args() { echo sync "$work/in-$1" "$work/out-$1" --key-file "$work/bench.key" --state "$work/state-$1" --once; }
summary=()
for files in $counts; do
  echo
  echo "making $files files of 1-9 KB in 100 folders under $work/src"
  aside "$work/src"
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
  declare -A T=() R=() all=()
  kinds=(fast)
  [ "$files" -le "$pauses_up_to" ] && kinds+=(host)
  rounds=${OST_BENCH_ROUNDS:-$([ "$files" -le 10000 ] && echo 3 || echo 1)}
  # Each round starts from empty destinations; which of ours and rclone goes first alternates
  # round by round, and each figure is the median of the rounds.
  for round in $(seq "$rounds"); do
    for kind in "${kinds[@]}"; do
      aside "$work/in-$kind" "$work/out-$kind" "$work/state-$kind"
      cp -a "$work/src" "$work/in-$kind"
      mkdir -p "$work/out-$kind"
    done
    aside "$work/rclone-out" "$work/floor-out"
    mkdir -p "$work/rclone-out"
    order=(fast rc)
    [ $((round % 2)) = 0 ] && order=(rc fast)
    [ $have_rclone = 1 ] || order=(fast)
    for pass in first none; do
      echo "  round $round/$rounds, $pass sync: $(echo "${order[*]}" | sed 's/fast/ours/; s/rc/rclone/')"
      for who in "${order[@]}"; do
        if [ "$who" = fast ]; then
          read -r t r < <(measure "$fast" $(sync_args fast))
        else
          read -r t r < <(measure rclone sync "$work/src" benchcrypt:)
        fi
        all[${who}_$pass]+=" $t"
        all[${who}_rss_$pass]+=" $r"
      done
    done
    if [ -x "$floor_bench" ]; then
      read -r t _ < <(measure "$floor_bench" "$work/src" "$work/floor-out")
      all[floor_first]+=" $t"
    fi
  done
  aside "$work/floor-out"
  for key in "${!all[@]}"; do
    case $key in
      *_rss_*) R[${key/_rss/}]=$(median ${all[$key]}) ;;
      *) T[$key]=$(median ${all[$key]}) ;;
    esac
  done
  if [[ " ${kinds[*]} " == *" host "* ]]; then
    for pass in first none; do
      echo "  $pass sync: host with pauses"
      read -r T[host_$pass] R[host_$pass] < <(measure "$host" $(sync_args host))
    done
  fi

  # The watch-mode cycle after one change, over the pair the nopause host just synced.
  target_ms=$([ "$files" -gt 10000 ] && echo 100 || echo 50)
  subset_ms=$(OST_BENCH_INSIDE="$work/in-fast" OST_BENCH_OUTSIDE="$work/out-fast" OST_BENCH_STATE="$work/state-fast" \
    OST_BENCH_KEYFILE="$work/bench.key" "$watch_bench" --benchmark_filter=SubsetCycle --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys; b = json.load(sys.stdin)["benchmarks"]; print("%.1f" % b[0]["real_time"] if b and "error_message" not in b[0] else "-")' ||
    echo -)

  lines=("$(row "figure ($files files)" "ostsync" "nopause" "anchor" "" "ratio" "target")")
  for f in first none; do
    label="first sync, files/s"
    [ $f = none ] && label="no-change sync, files/s"
    h=$([ -n "${T[host_$f]:-}" ] && rate "$files" "${T[host_$f]}" || echo -)
    q=$(rate "$files" "${T[fast_$f]}")
    r=$([ $have_rclone = 1 ] && rate "$files" "${T[rc_$f]}" || echo -)
    lines+=("$(row "$label" "$h" "$q" "rclone crypt" "$r" "$(ratio "$q" "$r")" ">= 1")")
    lines+=("$(row "  seconds" "${T[host_$f]:--}" "${T[fast_$f]}" "" "${T[rc_$f]:--}" "" "")")
    if [ $f = first ] && [ -n "${T[floor_first]:-}" ]; then
      fl=$(rate "$files" "${T[floor_first]}")
      lines+=("$(row "  durable floor, files/s (seconds)" - "$q" "floor" "$fl (${T[floor_first]})" "$(ratio "$q" "$fl")" "")")
    fi
  done
  lines+=("$(row "watch-mode cycle after one change, ms" - "$subset_ms" "target" "$target_ms" "$(ratio "$subset_ms" "$target_ms")" "<= 1")")
  rss_q=$((R[fast_first] / 1024))
  rss_h=$([ -n "${R[host_first]:-}" ] && echo $((R[host_first] / 1024)) || echo -)
  rss_rc=$([ $have_rclone = 1 ] && echo $((R[rc_first] / 1024)) || echo -)
  lines+=("$(row "peak RSS of the first sync, MB" "$rss_h" "$rss_q" "rclone crypt" "$rss_rc" "$(ratio "$rss_q" "$rss_rc")" "<= 1.5")")
  printf '%s\n' "${lines[@]}"
  summary+=("${lines[@]}" "")
  unset T R all
done

# The ZIP of many tiny files, the toolkit beside zip and unzip (in its own alternated rounds).
if [ "${OST_BENCH_TINY:-1}" != 0 ] && [ -x "$tiny_bench" ]; then
  echo
  echo "the ZIP of ${MX_TINY_FILES:-66000} tiny files (build/bench/mx_zip_tiny_bench)"
  "$tiny_bench" > "$work/tiny.log" 2>&1 || { echo "mx_zip_tiny_bench failed" >&2; tail -5 "$work/tiny.log" >&2; }
  cat "$work/tiny.log"
  # "<ours files/s> <tool files/s> <ours/tool time>" of the write or extract line.
  zline() {
    awk -v w="$1" '$1 == w { o = "-"; t = "-"; r = "-"
      for (i = 2; i < NF; i++) { if ($i == "ours") o = $(i + 1); else if ($i == "zip" || $i == "unzip") t = $(i + 1); else if ($i == "time") r = $(i + 1) }
      sub(",", "", r); print o, t, r }' "$work/tiny.log"
  }
  read -r zw_o zw_t zw_r < <(zline write || true) || true
  read -r zx_o zx_t zx_r < <(zline extract || true) || true
  summary+=("$(row "ZIP of ${MX_TINY_FILES:-66000} tiny files, files/s" "" "ours" "tool" "" "time" "")")
  summary+=("$(row "  write" - "${zw_o:--}" "zip" "${zw_t:--}" "${zw_r:--}" "<= 1")")
  summary+=("$(row "  extract" - "${zx_o:--}" "unzip" "${zx_t:--}" "${zx_r:--}" "<= 1")")
  summary+=("")
fi
summary+=("$(row "state memory per record, bytes" - "$state_bytes" "(printed only)" "" "" "")")

echo
echo "summary (ratios: ours / anchor; for the ZIP, ours' time / the tool's)"
printf '%s\n' "${summary[@]}"

# Single large files: encrypting and decrypting copies through the host's encrypt/decrypt.
# (The usage text answers with exit status 2: pipefail must not turn that into "no".)
if [ "$large_mib" -gt 0 ] && { "$fast" encrypt 2>&1 || true; } | grep -q "needs SRC"; then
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
rm -rf "$work/aside"
