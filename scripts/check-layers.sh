#!/usr/bin/env bash
# Checks that no source file includes a header of a higher layer than its own.
#   engine:  foundation < state < scan < resolve < copy < watch < exports
#   toolkit: core < crypto < vesk < codec < archive < zip < formats
# Layer headers are included with their folder ("state/syncpair.h"), so the folder of every
# include names its layer. Prints each offending line and exits 1 when there is one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

check() {  # check DIR LAYER...
  local dir="$1"; shift
  local layers="$*"
  (cd "$dir" && grep -rHE --include='*.h' --include='*.cpp' --include='*.c' \
      '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z]+/' $(for l in $layers; do [ -d "$l" ] && echo "$l"; done) || true) |
    awk -v layers="$layers" -v base="${dir#"$root"/}" '
      BEGIN { n = split(layers, order, " "); for (i = 1; i <= n; i++) rank[order[i]] = i }
      {
        file = $0; sub(/:.*/, "", file)
        own = file; sub(/\/.*/, "", own)
        inc = $0; sub(/^[^"]*"/, "", inc); sub(/\/.*/, "", inc)
        if ((inc in rank) && rank[inc] > rank[own]) {
          line = $0; sub(/^[^:]*:/, "", line)
          printf "%s/%s: %s includes %s: %s\n", base, file, own, inc, line
          bad = 1
        }
      }
      END { exit bad }'
}

status=0
check "$root/syncpair/src" foundation state scan resolve copy watch exports || status=1
check "$root/Libraries/Belvor/MxArchive" core crypto vesk codec archive zip formats || status=1
if [ $status -eq 0 ]; then echo "layers: every include points to the same or a lower layer"; fi
exit $status
