#!/usr/bin/env bash
# Gives every DLL with exports in Debian's Wine trees one name more with
# -k -a: its own --read-exports listing with a line appended on the address
# of its first listed export. Checks with pefile that every export it had
# is still there, with its ordinal and its address or forwarder target, and
# that the new name follows the highest ordinal.
# With --load, each image that Wine loads as a copy must load after the run
# too and resolve the new name (slow: one Wine start per image).
#
#   scripts/keep_wine_dlls.sh [--load] [KOLVANT] [TREE...]
#
# KOLVANT defaults to build/default/kolvant; the trees default to
# /usr/lib/i386-linux-gnu/wine/i386-windows and
# /usr/lib/x86_64-linux-gnu/wine/x86_64-windows. Prints one line per DLL
# that fails and a summary; exits 1 when any failed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
load=0
if [[ ${1:-} == --load ]]; then
  load=1
  shift
fi
kolvant=$(realpath "${1:-$root/build/default/kolvant}")
shift || true
trees=("$@")
if [[ ${#trees[@]} -eq 0 ]]; then
  trees=(/usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kolvant-keep-XXXXXX")
trap 'rm -rf "$work"' EXIT

if ((load)); then
  for bits in 32 64; do
    gcc=i686-w64-mingw32-gcc
    [[ $bits == 64 ]] && gcc=x86_64-w64-mingw32-gcc
    "$gcc" -O1 -static-libgcc -o "$work/loader$bits.exe" "$root/tests/data/loader.c" || exit 2
  done
fi

# "ORDINAL NAME VALUE" per export, VALUE the RVA or "->TARGET".
list_exports() {
  /usr/bin/python3 -c '
import sys, pefile
pe = pefile.PE(sys.argv[1], fast_load=True)
pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
d = pe.DIRECTORY_ENTRY_EXPORT
print("base", d.struct.Base, d.name.decode())
for e in d.symbols:
    name = e.name.decode() if e.name else "-"
    print(e.ordinal, name, "->" + e.forwarder.decode() if e.forwarder else "%08X" % e.address)
' "$1"
}

# Runs the loader on one image: its output, and its exit code last.
wine_load() {
  local image=$1 bits=$2
  shift 2
  local prefix=/tmp/kolvant-wine-$(id -u) arch=win32 program=wine
  if [[ $bits == 64 ]]; then
    prefix=/tmp/kolvant-wine64-$(id -u) arch=win64
    program=$(command -v wine64 || echo /usr/lib/wine/wine64)
  fi
  env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$prefix" WINEARCH=$arch WINEDEBUG=-all \
    WINEDLLOVERRIDES='mscoree,mshtml=' timeout 60 "$program" "$work/loader$bits.exe" "Z:${image//\//\\}" "$@" \
    2>/dev/null | tr -d '\r'
  echo "exit=${PIPESTATUS[0]}"
}

checked=0
skipped=0
failed=0
loaded=0
for tree in "${trees[@]}"; do
  bits=32
  [[ $tree == *x86_64* ]] && bits=64
  for source in "$tree"/*.dll; do
    name=$(basename "$source" .dll)
    dir="$work/$bits-$name"
    mkdir -p "$dir"
    cp "$source" "$dir/in.dll"
    if ! (cd "$dir" && "$kolvant" -x --read-exports -m in.map in.dll >listing.txt 2>&1); then
      echo "FAIL $source: the listing refused it"
      failed=$((failed + 1))
      continue
    fi
    address=$(grep -m1 -E '^ +[0-9A-F]{4}:[0-9A-F]{8} ' "$dir/in.map" 2>/dev/null | awk '{print $1}')
    if [[ -z $address ]]; then
      skipped=$((skipped + 1)) # no named export to share an address with
      rm -rf "$dir"
      continue
    fi
    # The image's own listing with one name appended: only that one is new.
    { cat "$dir/in.map"; printf '  %s       KolvantAdded\n' "$address"; } >"$dir/add.map"
    if ! (cd "$dir" && "$kolvant" -k -a -m add.map -o kept.dll in.dll >run.txt 2>&1); then
      echo "FAIL $source: -k refused it: $(tail -n 2 "$dir/run.txt" | tr '\n' ' ')"
      failed=$((failed + 1))
      continue
    fi
    list_exports "$dir/in.dll" >"$dir/before.txt"
    list_exports "$dir/kept.dll" >"$dir/after.txt"
    top=$(awk 'NR > 1 && $1 > m { m = $1 } END { print m + 0 }' "$dir/before.txt")
    added=$(awk '$2 == "KolvantAdded" { print $3 }' "$dir/after.txt")
    { cat "$dir/before.txt"; echo "$((top + 1)) KolvantAdded $added"; } | sort >"$dir/want.txt"
    sort "$dir/after.txt" >"$dir/have.txt"
    if [[ -z $added ]] || ! cmp -s "$dir/want.txt" "$dir/have.txt"; then
      echo "FAIL $source: the exports differ"
      diff "$dir/want.txt" "$dir/have.txt" | head -n 6
      failed=$((failed + 1))
      continue
    fi
    if ((load)); then
      cp "$dir/in.dll" "$dir/copy_$name.dll"
      cp "$dir/kept.dll" "$dir/kept_$name.dll"
      copy=$(wine_load "$dir/copy_$name.dll" $bits base | tail -n 1)
      kept=$(wine_load "$dir/kept_$name.dll" $bits "rva:KolvantAdded")
      if [[ $copy == exit=0 ]]; then
        loaded=$((loaded + 1))
        if [[ $kept != "rva:KolvantAdded=0x$added"$'\n'"exit=0" ]]; then
          echo "FAIL $source: the copy loads, the kept image answers: $kept"
          failed=$((failed + 1))
          continue
        fi
      elif [[ ${kept##*$'\n'} != "$copy" ]]; then
        echo "FAIL $source: the copy ends with $copy, the kept image with ${kept##*$'\n'}"
        failed=$((failed + 1))
        continue
      fi
    fi
    checked=$((checked + 1))
    rm -rf "$dir"
  done
done
echo "$checked DLLs keep every export, $skipped have no named export, $failed failed" \
  "$( ((load)) && echo "($loaded loaded under Wine)")"
((failed == 0))
