#!/usr/bin/env bash
# Whole-process timings of kolvant at full capacity, side by side with the
# plain copy of its inputs (`cat`) and, for extract mode, with
# `llvm-readobj --coff-basereloc` on the same image. Every case runs once per
# round, rounds interleaved, and the table shows medians; judge by the ratios,
# which hold from machine to machine far better than the times do.
#
#   bench/compare.sh [-n ROUNDS] [KOLVANT [OLD_KOLVANT]]
#
# KOLVANT defaults to build/bench/kolvant (the bench preset is built when it
# is missing). With OLD_KOLVANT, both binaries run in the same rounds, so one
# table gives the before and after ratios. The inputs come from
# `kolvant_bench --write-inputs`: a 2.6 MB PE32 image with 63 sections, a
# .MAP of 32767 exports, a .MAP of one and an .RMAP of 524286 HIGHLOW entries.
# A "floor" line times `kolvant_bench --floor`: what a full run does besides
# parsing (the same reads, the memory its records take, the same writes), so
# the lowest ratio a build can reach on the machine.
# Needs bash, coreutils, GNU time (for the peak memory) and llvm-readobj.
set -euo pipefail

rounds=7
if [[ "${1:-}" == "-n" ]]; then
  rounds=$2
  shift 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
bench_tool=$root/build/bench/bench/kolvant_bench
new=${1:-$root/build/bench/kolvant}
old=${2:-}

if [[ ! -x "$bench_tool" || ( $# -eq 0 && ! -x "$new" ) ]]; then
  (cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench -j8 >/dev/null)
fi
for tool in "$new" ${old:+"$old"}; do
  [[ -x "$tool" ]] || { echo "compare.sh: '$tool' is not an executable" >&2; exit 2; }
done
command -v llvm-readobj >/dev/null || { echo "compare.sh: llvm-readobj is missing" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kolvant-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
in=$work/in
mkdir -p "$in"
"$bench_tool" --write-inputs "$in"

# The image that extract mode and llvm-readobj read: the full run's output.
"$new" -m "$in/exports.map" -r "$in/full.rmap" -o "$in/filled.dll" -f "$work/filled.def" "$in/full.dll" \
  >/dev/null

# Case names, in table order; `run_case NAME TOOL TAG` runs one of them once,
# under the command in `measure` when that is set.
kolvant_cases=(one exports relocs both extract)
measure=()
run_case() {
  local name=$1 tool=${2:-} out=$work/out/$1-${3:-0}
  case $name in
    copy) "${measure[@]}" cat "$in/full.dll" "$in/exports.map" "$in/full.rmap" >"$work/out/copy.bin" ;;
    readobj) "${measure[@]}" llvm-readobj --coff-basereloc "$in/filled.dll" >"$work/out/readobj.txt" ;;
    floor) "${measure[@]}" "$bench_tool" --floor "$in" "$work/out" ;;
    one) "${measure[@]}" "$tool" -m "$in/one.map" -o "$out.dll" -f "$out.def" "$in/full.dll" ;;
    exports) "${measure[@]}" "$tool" -m "$in/exports.map" -o "$out.dll" -f "$out.def" "$in/full.dll" ;;
    relocs) "${measure[@]}" "$tool" -m "$in/one.map" -r "$in/full.rmap" -o "$out.dll" -f "$out.def" "$in/full.dll" ;;
    both) "${measure[@]}" "$tool" -m "$in/exports.map" -r "$in/full.rmap" -o "$out.dll" -f "$out.def" "$in/full.dll" ;;
    extract) "${measure[@]}" "$tool" -x -m "$out.map" -r "$out.rmap" "$in/filled.dll" ;;
  esac
}

# Microseconds, from bash's own clock, so no process is started to read it.
# Every case writes new files: freeing the pages of the last round's output
# would otherwise be timed as part of the next.
declare -A samples
time_case() {
  local key=$1
  shift
  rm -rf "$work/out"
  mkdir "$work/out"
  local start=${EPOCHREALTIME/[.,]/}
  if ! run_case "$@" >/dev/null 2>&1; then
    echo "compare.sh: case '$key' failed" >&2
    exit 1
  fi
  local stop=${EPOCHREALTIME/[.,]/}
  samples[$key]+="$((stop - start)) "
}

tools=(new)
[[ -n "$old" ]] && tools+=(old)
binary() { if [[ $1 == new ]]; then echo "$new"; else echo "$old"; fi; }

# One untimed round fills the page cache.
for round in $(seq 0 "$rounds"); do
  time_case copy copy
  time_case readobj readobj
  time_case floor floor
  # The binaries take turns at going first, so neither always meets the
  # caches as llvm-readobj left them.
  order=("${tools[@]}")
  if [[ ${#tools[@]} -eq 2 && $((round % 2)) -eq 1 ]]; then order=(old new); fi
  for t in "${order[@]}"; do
    for c in "${kolvant_cases[@]}"; do time_case "$t:$c" "$c" "$(binary "$t")" "$t"; done
  done
  if [[ $round -eq 0 ]]; then samples=(); fi
done

median_us() { tr ' ' '\n' <<<"${samples[$1]}" | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ms() { awk -v us="$1" 'BEGIN {printf "%.1f", us / 1000}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# Peak resident memory in MB of one more run, from GNU time.
peak_mb() {
  if [[ -x /usr/bin/time ]]; then
    rm -rf "$work/out"
    mkdir "$work/out"
    measure=(/usr/bin/time -f %M -o "$work/rss")
    run_case "$1" "${2:-}" rss >/dev/null 2>&1 || true
    measure=()
    awk '{printf "%.1f", $1 / 1024}' "$work/rss"
  else
    echo n/a
  fi
}

copy=$(median_us copy)
readobj=$(median_us readobj)
floor=$(median_us floor)
echo "rounds: $rounds, medians; inputs: $(du -k "$in/full.dll" | cut -f1) KB image," \
  "$(du -k "$in/exports.map" | cut -f1) KB .MAP, $(du -k "$in/full.rmap" | cut -f1) KB .RMAP"
echo "cat of the three inputs to one file: $(ms "$copy") ms, peak $(peak_mb copy) MB;" \
  "llvm-readobj --coff-basereloc: $(ms "$readobj") ms, peak $(peak_mb readobj) MB"
echo "floor of a full run (its reads, the memory of its records, its writes; no parsing):" \
  "$(ms "$floor") ms, $(ratio "$floor" "$copy") of the copy, peak $(peak_mb floor) MB"
echo
header="| run |"
rule="|---|"
for t in "${tools[@]}"; do
  header+=" $t ms | $t ratio | $t peak MB |"
  rule+="---:|---:|---:|"
done
echo "$header"
echo "$rule"
for c in "${kolvant_cases[@]}"; do
  line="| $c |"
  base=$copy
  [[ $c == extract ]] && base=$readobj
  for t in "${tools[@]}"; do
    m=$(median_us "$t:$c")
    line+=" $(ms "$m") | $(ratio "$m" "$base") | $(peak_mb "$c" "$(binary "$t")") |"
  done
  echo "$line"
done
echo
echo "ratio: the run's time over the copy's (extract: over llvm-readobj's)."
echo "goal: both <= 2.00, extract <= 0.10, peak no higher than before."
