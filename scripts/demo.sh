#!/usr/bin/env bash
# Installs what is needed, builds everything, then syncs a demo pair: a few files of the corpus
# in a plain folder become encrypted containers in their outside twin, and one container is
# opened with 7-Zip and openssl alone, to show that it is a standard strong-encrypted ZIP.
set -euo pipefail
cd "$(dirname "$0")/.."

# The sample files come from the shared folder beside this checkout: said before the build.
corpus=../shared/corpus
for f in alice29.txt plrabn12.txt fireworks.jpeg paper-100k.pdf; do
  if [ ! -f "$corpus/$f" ]; then
    echo "demo: the sample file $(realpath -m "$corpus/$f") is missing; the demo takes its files from" \
         "../shared/corpus beside this checkout ($PWD)" >&2
    exit 1
  fi
done

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset default >/dev/null
cmake --build --preset default
echo
echo "Built:"
for f in build/syncpair/libostsyncpair.so build/Libraries/Belvor/MxArchive/libMxArchive88u.so \
         build/Shell/OstShell64.so build/svcsetup/svcsetup build/platform/libostplatform.a \
         build/tools/ostsync/ostsync; do
  [ -e "$f" ] && printf '  %-55s %8d bytes\n' "$f" "$(stat -c %s "$f")"
done

host=$PWD/build/tools/ostsync/ostsync
demo=$(mktemp -d "${TMPDIR:-/tmp}/ostsync-demo.XXXXXX")
mkdir -p "$demo/inside/texts" "$demo/outside"
cp "$corpus/alice29.txt" "$corpus/plrabn12.txt" "$demo/inside/texts/"
cp "$corpus/fireworks.jpeg" "$corpus/paper-100k.pdf" "$demo/inside/"

# The key file: the asset id with its sequence, and the key text. Private to its owner.
umask 077
printf 'asset = demo:1\nkey = %s\n' "$(openssl rand -hex 32)" > "$demo/demo.key"

echo
echo "== ostsync sync $demo/inside $demo/outside --key-file $demo/demo.key --state $demo/state --once"
"$host" sync "$demo/inside" "$demo/outside" --key-file "$demo/demo.key" --state "$demo/state" --once
echo
echo "== the outside folder"
(cd "$demo/outside" && find . -type f -printf '%8s  %p\n' | sort -k2)

# One container, opened without the engine: the metadata member is in the clear and holds the
# archive password wrapped under the asset key (hex: a 16-byte IV, then AES-256-CBC under the
# key, here the 32 bytes that the key text spells in hex); the content member is AES-256
# strong-encrypted under that password.
box="$demo/outside/texts/alice29.txt.ostrel"
echo
echo "== $box"
7zz l "$box" | sed -n '/^---/,$p'
wrapped=$(unzip -p "$box" __OSTASSET_.json | sed 's/.*"demo:1":"\([0-9a-f]*\)".*/\1/')
aeskey=$(sed -n 's/^key = //p' "$demo/demo.key")
password=$(printf %s "${wrapped:32}" | xxd -r -p | openssl enc -d -aes-256-cbc -K "$aeskey" -iv "${wrapped:0:32}")
mkdir "$demo/opened"
7zz x -p"$password" -o"$demo/opened" "$box" >/dev/null
if cmp -s "$demo/opened/Content" "$corpus/alice29.txt"; then
  echo "7zz x -p<archive password> gives back alice29.txt unchanged ($(stat -c %s "$demo/opened/Content") bytes)"
else
  echo "the opened content differs from alice29.txt" >&2
  exit 1
fi
echo
echo "The demo pair stays in $demo (inside, outside, state, demo.key)."
