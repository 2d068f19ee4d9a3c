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
  local -a layers=("$@")
  local bad=0 i j file line inc
  for ((i = 0; i < ${#layers[@]}; i++)); do
    [ -d "$dir/${layers[i]}" ] || continue
    while IFS= read -r -d '' file; do
      while IFS= read -r line; do
        inc="${line#*\"}"; inc="${inc%%/*}"
        for ((j = i + 1; j < ${#layers[@]}; j++)); do
          if [ "$inc" = "${layers[j]}" ]; then
            echo "${file#"$root"/}: ${layers[i]} includes ${layers[j]}: $line"
            bad=1
          fi
        done
      done < <(grep -h '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z]*/' "$file" || true)
    done < <(find "$dir/${layers[i]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0)
  done
  return $bad
}

status=0
check "$root/syncpair/src" foundation state scan resolve copy watch exports || status=1
check "$root/Libraries/Belvor/MxArchive" core crypto vesk codec archive zip formats || status=1
if [ $status -eq 0 ]; then echo "layers: every include points to the same or a lower layer"; fi
exit $status
