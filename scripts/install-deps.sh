#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and running need.
# Idempotent: when everything is present it changes nothing and touches no network.
#   scripts/install-deps.sh [--bench]
# --bench adds the packages only the benchmarks use (their anchors), which CI never needs.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config ccache
  # libraries the deliverables link
  libssl-dev libboost-dev libboost-filesystem-dev libboost-system-dev libboost-thread-dev
  libboost-date-time-dev libboost-serialization-dev liblog4cplus-dev libbz2-dev lzma-dev
  libwavpack-dev libsqlite3-dev libjsoncpp-dev libmspack-dev libarchive-dev libldap-dev libsasl2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libdeflate-dev clang libclang-rt-14-dev
  # real tools the tests check formats against (perl brings zipdetails)
  unzip zip 7zip libarchive-tools gzip bzip2 lhasa jlha-utils arj cabextract openssl python3 strace sqlite3
  trash-cli xxd
  # the LDAP server the directory tests start on a loopback port (never the system service)
  slapd ldap-utils
  wavpack xz-utils
  sharutils macutils coreutils perl ncompress gcab tar pbzip2
  # checkers of the floppy image a spanned set formats with
  dosfstools mtools
  # an exFAT file system under a pair's folders (mounted through FUSE from an image)
  exfat-fuse exfatprogs
  # a FAT32 file system under a pair's folder (mounted through FUSE from an image)
  fusefat
  # third-party coders of the implode format (a library that writes it, a decoder)
  libstorm9 dynamite
)

# Anchors of bench/ostsync_bench.sh and the toolkit's benchmarks.
BENCH_PACKAGES=(rclone libdeflate-dev)
for arg in "$@"; do
  case "$arg" in
    --bench) PACKAGES+=("${BENCH_PACKAGES[@]}") ;;
    *) echo "install-deps: unknown option $arg (only --bench)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
