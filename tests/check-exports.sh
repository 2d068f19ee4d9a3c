#!/usr/bin/env bash
# Checks that the engine library exports exactly the functions of its interface.
#   check-exports.sh <libostsyncpair.so> <expected list> <header>
# The expected list holds one name a line; every name must also be declared OST_EXPORT in
# the header, and the library's defined dynamic symbols must be exactly the list.
set -euo pipefail
lib="$1" expected="$2" header="$3"
status=0
actual="$(nm -D --defined-only "$lib" | awk '{ print $NF }' | sort -u)"
wanted="$(grep -v '^[[:space:]]*$' "$expected" | sort -u)"
declared="$(grep -oE '^OST_EXPORT[^(]*\(' "$header" | sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort -u)"
if ! diff <(echo "$wanted") <(echo "$actual") >/tmp/check-exports.$$ 2>&1; then
  echo "exported symbols differ from $expected (< expected only, > exported only):"
  cat /tmp/check-exports.$$
  status=1
fi
if ! diff <(echo "$wanted") <(echo "$declared") >/tmp/check-exports.$$ 2>&1; then
  echo "header declarations differ from $expected (< expected only, > declared only):"
  cat /tmp/check-exports.$$
  status=1
fi
rm -f /tmp/check-exports.$$
exit $status
