#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan, in
# build/fuzz) and runs each one for a bounded time on a scratch copy of its
# committed seed corpus, so the repository never changes. Exits nonzero when
# any target reports a finding: a crash or sanitizer error, a broken
# invariant, a unit over 10 s, more than 2 GB resident or a single malloc
# over 512 MB. The offending inputs and the logs are kept in
# build/fuzz/findings/.
#
# usage: scripts/fuzz.sh [SECONDS_PER_TARGET]    (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: $0 [SECONDS_PER_TARGET]" >&2
  exit 2
fi
targets=(image map rmap run)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-4}"
bin=build/fuzz/fuzz
findings=build/fuzz/findings
rm -rf "$findings"
mkdir -p "$findings"

# Every input is written to a file and read back; a memory-backed directory
# makes that several times faster.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kolvant-fuzz-corpus.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The targets make their scratch directories under TMPDIR; one that dies
# on a finding cannot remove its own, so they all live inside $work.
mkdir "$work/tmp"
export TMPDIR=$work/tmp

failed=0
for t in "${targets[@]}"; do
  corpus=$work/$t
  mkdir -p "$corpus"
  cp fuzz/corpus/"$t"/* "$corpus"/
  log=$findings/$t.log
  echo "== fuzz_$t: ${seconds} s"
  status=0
  "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -report_slow_units=2 -print_final_stats=1 -artifact_prefix="$findings/$t-" "$corpus" >"$log" 2>&1 ||
    status=$?
  grep -E '^#[0-9]+[[:space:]]+DONE|stat::(number_of_executed_units|slowest_unit_time_sec|peak_rss_mb)|Slowest unit' "$log" || true
  if [ "$status" -ne 0 ] || compgen -G "$findings/$t-*" >/dev/null; then
    echo "!! fuzz_$t found a problem (exit $status); log: $log"
    grep -E -A25 '^==[0-9]+==|runtime error|invariant broken|ERROR: libFuzzer' "$log" | head -60 || tail -40 "$log"
    ls -l "$findings/$t-"* 2>/dev/null || true
    failed=1
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "fuzzing found problems; inputs in $findings"
  exit 1
fi
echo "fuzzing found nothing in ${seconds} s per target"
