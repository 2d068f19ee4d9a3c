#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
# OST_PRESET=asan runs the suite under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${OST_PRESET:-default}"

bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -- -k 0
ctest --preset "$preset" -j "$(nproc)"
