#!/usr/bin/env bash
# Runs two kolvant binaries over the same inputs and compares what they do:
# standard output, standard error, exit code and every file written, byte
# for byte. The export directory's TimeDateStamp is the time of the run
# unless SOURCE_DATE_EPOCH fixes it, which the script does; the four bytes
# are masked all the same (at the raw position that the run reports for
# .edata, plus 4).
#
#   scripts/differential.sh OLD NEW
#
# Inputs: the images of fuzz/corpus and tests/data, and as text every file
# of fuzz/corpus/map and fuzz/corpus/rmap plus a set written here (the fuzz
# run's fixed lists, line-length and capacity edges), each used both as the
# .MAP and as the .RMAP. Normal runs go plain, verbose with a prefix and the
# mslib format, and with every .RMAP; extract runs go with and without -r,
# and with --read-exports (once for a module whose name starts with a 0).
#
# Inputs whose name starts with "changed-" are texts that the reader now
# treats differently on purpose (a line longer than 4095 characters stays
# one line; a file with a NUL byte or a UTF-16 byte-order mark is refused; a
# Ctrl-Z as a .MAP or .RMAP file's last byte ends it).
# They are listed apart. The script exits 1 when any other case differs.
#
# A binary whose name ends in .exe is a Windows build: it runs under Wine
# (WINEPREFIX as set, WINEDEBUG off), and the CR LF line ends of its
# console output are folded to LF on both sides before they are compared.
# The files it writes are compared as they are.
set -uo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 OLD NEW" >&2
  exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
root=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/kolvant-diff-XXXXXX")
keeper_fd=""
cleanup() {
  # Closing the keeper's input ends it, and with it the Wine session.
  if [[ -n "$keeper_fd" ]]; then exec {keeper_fd}>&-; fi
  rm -rf "$work"
}
trap cleanup EXIT

fold_console=0
if [[ $old == *.exe || $new == *.exe ]]; then
  fold_console=1
  export WINEDEBUG=-all
  # One Windows process lives for the whole run, so that each run joins a
  # running session instead of starting its services afresh.
  exec {keeper_fd}> >(exec wine cmd.exe >/dev/null 2>&1)
  wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true
fi
mkdir -p "$work/run/in/img" "$work/run/in/txt"

# ---- inputs ----

for f in "$root"/fuzz/corpus/image/* "$root"/fuzz/corpus/run/* "$root"/tests/data/regress/image/* \
  "$root"/tests/data/regress/run/* "$root"/tests/data/*.dll "$root"/tests/data/*.exe; do
  [[ -f "$f" ]] && cp "$f" "$work/run/in/img/$(basename "$(dirname "$f")")-$(basename "$f")"
done
for f in "$root"/fuzz/corpus/map/* "$root"/fuzz/corpus/rmap/* "$root"/tests/data/regress/map/* \
  "$root"/tests/data/regress/rmap/*; do
  [[ -f "$f" ]] && cp "$f" "$work/run/in/txt/$(basename "$(dirname "$f")")-$(basename "$f")"
done

txt=$work/run/in/txt
repeat() { head -c "$2" /dev/zero | tr '\0' "$1"; }

cat >"$txt/fuzz-narrow.map" <<'EOF'
fuzz.dll

Timestamp is 5f000000 (Sat Jul  4 00:00:00 2020)
Preferred load address is 10000000

  Address         Publics by Name               Rva+Base

  0001:00000000   alpha                         10001000
  0001:00000010   ?beta@@YAXXZ                  10001010
  0001:00000020   _gamma@4                      10001020
  0001:00000004   Delta                         10001004
EOF
printf '%s\n' "fuzz.dll" "" "  0000:00000000   zero_slot" "  0002:00000100   second" "  0003:FFFFFFF0   wraps" \
  "  0041:00000008   alias_of_one" "  0001:00000000   alpha" "  0004:7FFFFFFF   @fourth" >"$txt/fuzz-wide.map"
cat >"$txt/fuzz-narrow.rmap" <<'EOF'
; Relocations list file for fuzz.dll

  0001:00000000       HIGHLOW  ; RVA=0x00001000
  0001:00000004       HIGHLOW  ; RVA=0x00001004
  0001:00001000       HIGHLOW  ; RVA=0x00002000
  0001:00000FFE       LOW      ; RVA=0x00001FFE
  0001:00000008       HIGHLOW  ; RVA=0x00001008
EOF
printf '%s\n' "  0002:00000010 HIGHLOW" "  0003:00000000 DIR64" "  0000:00000000 ABSOLUTE" \
  "  0001:FFFFF000 highlow" "  0041:00000002 HIGH" "  0004:00000FFF TYPE15" >"$txt/fuzz-wide.rmap"

# Lines up to the line buffer's limit read as they always did.
for n in 4093 4094 4095; do
  { printf '  0001:00000010   %s\n' "$(repeat a $((n - 18)))"; echo "  0001:00000020   b"; } >"$txt/line$n.map"
  { printf '0001:00000010 HIGHLOW ;%s\n' "$(repeat x $((n - 23)))"; echo "0001:00000020 LOW"; } \
    >"$txt/line$n.rmap"
done
# Lines at the edges of the writers' layout (four digits, a colon, eight
# digits), which the scanner reads at fixed places, and names at the cut.
printf '%b\n' "  0001:00000010       HIGHLOW  ; RVA=0x00001010" "0001:000000014 highlow" "001:00000018 HighLow" \
  "00001:0000001C LOW" "0x0001:00000020 HIGH" "0001:0x00000024 HIGHADJ" "0001:\t00000028\tABSOLUTE" \
  "0001:0000002 dir64" "0001:00000040HIGHLOW" >"$txt/layout-edges.rmap"
printf '0001:00000004 HIGHLOW\nFFFF:FFFFFFFF TYPE15\n' >"$txt/layout-widest.rmap"
printf '0001:00000004 HIGHLOW\n0001:100000000 HIGHLOW\n' >"$txt/layout-nine-digits.rmap"
printf '0001:00000004 HIGHLOW\n0001\t:00000010 HIGHLOW\n' >"$txt/layout-tab-before-colon.rmap"
printf '  0001:00000010   a\n  0001:0000001G   b\n  0001:00000020c\n  0001:00000030\td\n' >"$txt/layout-typos.map"
for n in 255 256; do
  printf '  0001:00000010   %s\n  0001:00000020   b\n' "$(repeat n $n)" >"$txt/name$n.map"
done
printf '  0001:00000010   f\r\n\r\n  0001:00000020   g' >"$txt/crlf-no-final-line-feed.map"
printf '\xEF\xBB\xBF; mark\n0001:00000010 HIGHLOW\n' >"$txt/utf8-mark.rmap"
printf '\r\n \t\v\f\n' >"$txt/white-space-only.txt"
: >"$txt/empty.txt"
# Capacities: full lists, and one entry more.
for n in 32767 32768; do
  awk -v n=$n 'BEGIN { for (i = 0; i < n; i++) printf "  0001:%08X   f%05d\n", i, i }' >"$txt/exports$n.map"
done
for n in 524287 524288; do
  awk -v n=$n 'BEGIN { print "; full"; for (i = 0; i < n; i++) printf "  0001:%08X       HIGHLOW  ; x\n", 2 * i }' \
    >"$txt/relocs$n.rmap"
done

# What the reader now reads differently on purpose.
for n in 4096 5000; do
  { printf '  0001:00000010   %s0002:00000020 hidden\n' "$(repeat ' ' $((n - 18)))"; echo "  0001:00000020   b"; } \
    >"$txt/changed-line$n.map"
  { printf ';%s0001:00000010 HIGHLOW\n' "$(repeat ' ' $((n - 1)))"; echo "0001:00000020 LOW"; } \
    >"$txt/changed-line$n.rmap"
done
printf '\xFF\xFE0\x000\x000\x001\x00:\x000\x00 \x00a\x00\n\x00' >"$txt/changed-utf16le.map"
printf '\xFE\xFF\x000\x000\x00:\x000\x00 \x00a' >"$txt/changed-utf16be.rmap"
printf '  0001:00000010   ad\x00d\n  0002:00000020   data\n' >"$txt/changed-nul.map"
printf '0001:00000004 HIGH\x00LOW\n0001:00000010 HIGHLOW\n' >"$txt/changed-nul.rmap"
# Files joined by cmd's copy end in a Ctrl-Z, which now ends them; one
# anywhere else is read as before.
printf '  0001:00000010   a\r\n  0002:00000000   b\r\n\x1A' >"$txt/changed-ctrl-z.map"
printf '0001:00000004 HIGHLOW\r\n0001:00000010 HIGHLOW\x1A' >"$txt/changed-ctrl-z.rmap"
printf '  0001:00000010   a\x1A\n  0002:00000000   b\n\x1A\n' >"$txt/ctrl-z-inside.map"
printf '0001:00000004 HIGHLOW\n\x1A\x1A' >"$txt/ctrl-z-twice.rmap"

# ---- running ----

# The CheckSum covers the export TimeDateStamp, so two runs a second apart
# would differ there and in the verbose checksum line as well: both builds
# get the same fixed stamp unless the caller sets one.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1593820800}

images=()
for f in "$work"/run/in/img/*; do images+=("in/img/$(basename "$f")"); done
texts=()
for f in "$txt"/*; do texts+=("in/txt/$(basename "$f")"); done
# The capacity files cost a second each; they are read as what they are.
is_big() { [[ $1 == *relocs52428* || $1 == *exports3276* ]]; }

# Runs BINARY with the arguments in the run directory; leaves stdout,
# stderr, the exit code and the written files in $work/SIDE.
run_side() {
  local side=$1 binary=$2
  shift 2
  rm -rf "$work/run/out" "$work/$side"
  mkdir "$work/run/out" "$work/$side"
  local launcher=()
  [[ $binary == *.exe ]] && launcher=(wine)
  (cd "$work/run" && "${launcher[@]}" "$binary" "$@" >"$work/$side/stdout" 2>"$work/$side/stderr" </dev/null)
  echo $? >"$work/$side/exit"
  if [[ $fold_console == 1 ]]; then
    sed -i 's/\r$//' "$work/$side/stdout" "$work/$side/stderr"
  fi
  cp -r "$work/run/out" "$work/$side/files"
}

# The raw position of the export directory's TimeDateStamp, from the run's
# own report, as a 1-based byte number for cmp.
stamp_byte() {
  local raw
  raw=$(sed -n "s/^Export section '.edata' located at RAW \([0-9A-F]*\)h\.$/\1/p" "$1" | tail -n 1)
  [[ -n "$raw" ]] && echo $((16#$raw + 4 + 1))
}

# Equal, or differing only inside the masked four bytes.
same_file() {
  local a=$1 b=$2 stamp=$3
  cmp -s "$a" "$b" && return 0
  [[ -n "$stamp" ]] || return 1
  [[ $(stat -c %s "$a") == $(stat -c %s "$b") ]] || return 1
  { cmp -l "$a" "$b" || true; } | awk -v s="$stamp" '$1 < s || $1 > s + 3 { bad = 1 } END { exit bad }'
}

same_sides() {
  local f stamp
  stamp=$(stamp_byte "$work/old/stdout")
  for f in stdout stderr exit; do cmp -s "$work/old/$f" "$work/new/$f" || return 1; done
  [[ "$(cd "$work/old/files" && find . | sort)" == "$(cd "$work/new/files" && find . | sort)" ]] || return 1
  while IFS= read -r f; do
    same_file "$work/old/files/$f" "$work/new/files/$f" "$stamp" || return 1
  done < <(cd "$work/old/files" && find . -type f)
  return 0
}

cases=0
failed=0
changed_same=0
changed_diff=()
check() {
  cases=$((cases + 1))
  run_side old "$old" "$@"
  run_side new "$new" "$@"
  if same_sides; then
    [[ "$*" == *changed-* ]] && changed_same=$((changed_same + 1))
    return
  fi
  if [[ "$*" == *changed-* ]]; then
    changed_diff+=("$*")
    return
  fi
  failed=$((failed + 1))
  echo "DIFFERS: kolvant $*"
  diff <(cat "$work/old/stdout" "$work/old/stderr" "$work/old/exit") \
    <(cat "$work/new/stdout" "$work/new/stderr" "$work/new/exit") | head -n 10
  diff <(cd "$work/old/files" && find . | sort) <(cd "$work/new/files" && find . | sort)
  (cd "$work/old/files" && find . -type f -exec cmp -l {} "$work/new/files/{}" \; 2>&1 | head -n 5)
}

for image in "${images[@]}"; do
  check -x -v -r out/x.rmap -m out/x.map -o out/named.dll "$image"
  check -x -m out/x.map "$image"
  check -x --read-exports -m out/x.map "$image"
  check -x --read-exports -m out/x.map -o out/0day.dll "$image"
  for map in "${texts[@]}"; do
    is_big "$map" && [[ $map != *.map ]] && continue
    check -m "$map" -o out/o.dll -f out/o.def "$image"
    check -v -m "$map" -p imp_ -e mslib -o out/o.dll -f out/o.def "$image"
  done
  for rmap in "${texts[@]}"; do
    is_big "$rmap" && [[ $rmap != *.rmap ]] && continue
    check -m in/txt/fuzz-narrow.map -r "$rmap" -o out/o.dll -f out/o.def "$image"
  done
done

echo "cases: $cases, differing: $failed"
echo "inputs read differently on purpose (changed-*): ${#changed_diff[@]} cases differ, $changed_same agree"
for c in "${changed_diff[@]:0:12}"; do echo "  kolvant $c"; done
[[ ${#changed_diff[@]} -gt 12 ]] && echo "  ..."
[[ $failed -eq 0 ]]
