#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: first under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the release build, whose CTest summary
# closes the output. OST_PRESETS="default" runs only the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
presets="${OST_PRESETS:-asan default}"

bash scripts/install-deps.sh
# Let ccache share objects between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
for preset in $presets; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -- -k 0
  ctest --preset "$preset" -j "$(nproc)"
done
