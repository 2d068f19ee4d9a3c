#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
#
# The release configuration builds what ships (libraries, programs, tools, benchmarks); the
# tests are built and run under AddressSanitizer and UndefinedBehaviorSanitizer, whose CTest
# summary closes the output. OST_PRESETS names the configurations whose tests run ("asan" by
# default; "default" runs them in the release build, "asan default" in both).
set -euo pipefail
cd "$(dirname "$0")/.."
presets="${OST_PRESETS:-asan}"

bash scripts/install-deps.sh
# Let ccache share objects between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

echo "== release build"
cmake --preset default >/dev/null
cmake --build --preset default --target deliverables -- -k 0

for preset in $presets; do
  echo "== $preset build and tests"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -- -k 0
  ctest --preset "$preset" -j "$(nproc)"
done
