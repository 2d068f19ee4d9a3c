#!/usr/bin/env bash
# Installs what is needed, builds everything and says what was built.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset default >/dev/null
cmake --build --preset default
echo
echo "Built:"
for f in build/syncpair/libostsyncpair.so build/Libraries/Belvor/MxArchive/libMxArchive88u.so \
         build/Shell/OstShell64.so build/svcsetup/svcsetup build/platform/libostplatform.a; do
  [ -e "$f" ] && printf '  %-55s %8d bytes\n' "$f" "$(stat -c %s "$f")"
done
