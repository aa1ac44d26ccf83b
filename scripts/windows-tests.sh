#!/usr/bin/env bash
# Builds Kolvant for Windows with the presets win64 and win32 (mingw-w64)
# and tests each kolvant.exe under Wine:
#   - it needs only system DLLs (static libgcc, libstdc++ and winpthread);
#   - the process-level suite Process of the Linux test binary passes with
#     KOLVANT_TEST_EXE pointing at the exe and KOLVANT_TEST_RUNNER=wine;
#   - Windows names work: a drive letter and backslashes give the default
#     .MAP, .DEF and module names, outputs replace existing files without a
#     temporary left over, a read-only target is refused, and a name outside
#     Latin-1 (a euro sign) reaches the file system unchanged;
#   - cpack makes kolvant-<version>-<preset>.zip holding bin/kolvant.exe and
#     README.md, and the packed exe shows that version in its banner.
#
# usage: scripts/windows-tests.sh <path of the Linux kolvant_tests binary>
#
# Environment:
#   KOLVANT_WINEPREFIX     the 64-bit Wine prefix to use (made on first use,
#                          about a minute); default /tmp/kolvant-wine64-<uid>
#   KOLVANT_REQUIRE_TOOLS  1: a missing compiler or Wine is a failure, not a skip
#   JOBS                   parallel build jobs (default: up to 4)
set -euo pipefail

tests_bin=${1:?usage: scripts/windows-tests.sh <path of the Linux kolvant_tests binary>}
tests_bin=$(realpath "$tests_bin")
cd "$(dirname "$0")/.."
repo=$(pwd)
started=$SECONDS

if [ ! -x "$tests_bin" ]; then
  echo "windows-tests: $tests_bin is not an executable test binary" >&2
  exit 1
fi

missing=""
for tool in wine wineboot wineserver x86_64-w64-mingw32-g++-win32 i686-w64-mingw32-g++-win32 \
            x86_64-w64-mingw32-objdump i686-w64-mingw32-gcc i686-w64-mingw32-objdump cpack unzip; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  if [ "${KOLVANT_REQUIRE_TOOLS:-0}" = 1 ]; then
    echo "windows-tests: FAIL: missing tools:$missing (KOLVANT_REQUIRE_TOOLS=1)" >&2
    exit 1
  fi
  echo "windows-tests: SKIP: missing tools:$missing"
  exit 0
fi

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 4 ] && jobs=4

export WINEDEBUG=-all
# The name checks below need the euro sign in the ANSI code page (1252).
export LC_ALL=C.UTF-8
export WINEPREFIX=${KOLVANT_WINEPREFIX:-/tmp/kolvant-wine64-$(id -u)}
# No Mono or Gecko installer dialogs while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="

work=$(mktemp -d "${TMPDIR:-/tmp}/kolvant-windows.XXXXXX")
drive_dir="kolvant-test-$$"
keeper_fd=""
cleanup() {
  # Closing the keeper's input ends it, and with it the Wine session.
  if [ -n "$keeper_fd" ]; then exec {keeper_fd}>&-; fi
  rm -rf "$work" "$WINEPREFIX/drive_c/$drive_dir"
}
trap cleanup EXIT

failures=()
fail() {
  echo "FAIL [$preset]: $*"
  failures+=("$preset: $*")
}

# --- the Wine prefix and session ----------------------------------------------
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== making the Wine prefix $WINEPREFIX"
  WINEARCH=win64 wineboot --init >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
  wineserver -w
fi
if grep -q '^#arch=win32' "$WINEPREFIX/system.reg"; then
  echo "windows-tests: $WINEPREFIX is a 32-bit prefix; the 64-bit exe needs a win64 one" >&2
  exit 1
fi
# One Windows process lives for the whole run, so that every tested process
# joins a running session. Otherwise each one starts the session's services
# afresh, and they inherit its output pipes, so the test waits seconds for
# them to end before it sees the end of the output.
exec {keeper_fd}> >(exec wine cmd.exe >/dev/null 2>&1)
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true

version=""

# A small real DLL, linked by mingw-w64 without exports, for the checks on names.
printf 'int lib_value = 7;\nint lib_add(int a, int b) { return a + b + lib_value; }\n' >"$work/lib.c"
i686-w64-mingw32-gcc -O1 -shared -Wl,--exclude-all-symbols -o "$work/lib.dll" "$work/lib.c"
printf 'lib.ver.dll\n\n  0001:00000000   lib_add\n  0002:00000000   lib_value\n' >"$work/lib.map"

# Runs the exe under Wine in directory $1 with the remaining arguments;
# sets run_out (standard output, CR LF made LF) and run_code.
run_exe() {
  local dir=$1
  shift
  set +e
  run_out=$(cd "$dir" && wine "$exe" "$@" 2>/dev/null </dev/null | tr -d '\r')
  run_code=${PIPESTATUS[0]}
  set -e
}

check_windows_names() {
  local unix_dir="$WINEPREFIX/drive_c/$drive_dir/$preset"
  local win_dir="c:\\$drive_dir\\$preset"
  rm -rf "$unix_dir"
  mkdir -p "$unix_dir"
  cp "$work/lib.dll" "$unix_dir/lib.ver.dll"
  cp "$work/lib.map" "$unix_dir/lib.ver.map"

  # Default names from a drive-letter path: the image is replaced in place,
  # lib.ver.map is read and lib.ver.def written beside it, module lib.ver.
  run_exe "$work" "$win_dir\\lib.ver.dll"
  [ "$run_code" = 0 ] || fail "c:\\...\\lib.ver.dll: exit $run_code: $run_out"
  grep -qxF "Got 2 entries from .MAP file." <<<"$run_out" || fail "c:\\...\\lib.ver.dll: .MAP not read: $run_out"
  [ "$(head -n 1 "$unix_dir/lib.ver.def" 2>/dev/null)" = "LIBRARY     lib.ver.dll" ] ||
    fail "lib.ver.def missing or wrong: $(head -n 1 "$unix_dir/lib.ver.def" 2>/dev/null)"
  local module
  module=$(i686-w64-mingw32-objdump -p "$unix_dir/lib.ver.dll" | sed -n 's/^Name[[:space:]]*[0-9a-fA-F]* //p')
  [ "$module" = "lib.ver" ] || fail "module name in the export directory is '$module', not 'lib.ver'"
  cmp -s "$work/lib.dll" "$unix_dir/lib.ver.dll" && fail "lib.ver.dll was not rewritten"

  # A second run replaces both outputs, which now exist.
  cp "$unix_dir/lib.ver.def" "$work/first.def"
  run_exe "$work" "$win_dir\\lib.ver.dll"
  [ "$run_code" = 0 ] || fail "second run over existing outputs: exit $run_code: $run_out"
  cmp -s "$work/first.def" "$unix_dir/lib.ver.def" || fail "second run changed lib.ver.def"

  # The .MAP header's time: a blank, not a zero, before a one-digit day (the
  # C runtime's ctime differs there), and stamps past 2038 on both builds.
  local header_at stamp want
  header_at=$(od -An -tu4 -j60 -N4 "$unix_dir/lib.ver.dll" | tr -d ' ')
  for stamp in "5f000000 Sat Jul  4 04:05:20 2020" "ffffffff Sun Feb  7 06:28:15 2106"; do
    cp "$unix_dir/lib.ver.dll" "$unix_dir/stamp.dll"
    local hex=${stamp%% *}
    printf "\\x${hex:6:2}\\x${hex:4:2}\\x${hex:2:2}\\x${hex:0:2}" |
      dd of="$unix_dir/stamp.dll" bs=1 seek=$((header_at + 8)) conv=notrunc status=none
    set +e
    (cd "$unix_dir" && TZ=UTC wine "$exe" -x -m stamp.map stamp.dll >/dev/null 2>&1 </dev/null)
    set -e
    want="Timestamp is $hex (${stamp#* })"
    [ "$(sed -n 3p "$unix_dir/stamp.map" 2>/dev/null)" = "$want" ] ||
      fail ".MAP header is '$(sed -n 3p "$unix_dir/stamp.map" 2>/dev/null)', not '$want'"
    rm -f "$unix_dir/stamp.dll" "$unix_dir/stamp.map"
  done

  # A read-only target is refused before anything is written.
  cp "$work/lib.dll" "$unix_dir/ro.dll"
  chmod 444 "$unix_dir/ro.dll"
  run_exe "$work" -m "$win_dir\\lib.ver.map" -o "$win_dir\\ro.dll" "$win_dir\\lib.ver.dll"
  [ "$run_code" = 10 ] || fail "read-only target: exit $run_code, not 10"
  grep -qxF "Can't open '$win_dir\\ro.dll' for writing!" <<<"$run_out" || fail "read-only target: $run_out"
  cmp -s "$work/lib.dll" "$unix_dir/ro.dll" || fail "read-only target was changed"
  chmod 644 "$unix_dir/ro.dll"

  # A name outside Latin-1, in a relative directory with a forward slash.
  mkdir -p "$unix_dir/sub"
  run_exe "$unix_dir" -m lib.ver.map -o "sub/out€.dll" lib.ver.dll
  [ "$run_code" = 0 ] || fail "out€.dll: exit $run_code: $run_out"
  [ -f "$unix_dir/sub/out€.dll" ] && [ -f "$unix_dir/sub/out€.def" ] ||
    fail "out€.dll/.def not written under their names: $(ls "$unix_dir/sub" | tr '\n' ' ')"

  local leftovers
  leftovers=$(find "$unix_dir" -name '.kvt*' | tr '\n' ' ')
  [ -z "$leftovers" ] || fail "temporary files left: $leftovers"
}

check_package() {
  local build=$1
  version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
  rm -rf "$build/package"
  if ! cpack --config "$build/CPackConfig.cmake" -B "$build/package" >"$work/cpack-$preset.log" 2>&1; then
    cat "$work/cpack-$preset.log"
    fail "cpack failed"
    return
  fi
  local zip="$build/package/kolvant-$version-$preset.zip"
  if [ ! -f "$zip" ]; then
    fail "no $(basename "$zip"): $(ls "$build/package" | tr '\n' ' ')"
    return
  fi
  local top="kolvant-$version-$preset"
  local listing
  listing=$(unzip -Z1 "$zip")
  for file in bin/kolvant.exe share/doc/kolvant/README.md share/man/man1/kolvant.1; do
    grep -qxF "$top/$file" <<<"$listing" || fail "$(basename "$zip") holds no $file"
  done
  mkdir -p "$work/unpacked-$preset"
  unzip -q -o "$zip" -d "$work/unpacked-$preset"
  exe="$work/unpacked-$preset/$top/bin/kolvant.exe"
  run_exe "$work"
  [ "$run_code" = 11 ] || fail "packed kolvant.exe without arguments: exit $run_code, not 11"
  grep -qxF "Tarnwick (Kolvant) $version" <<<"$run_out" || fail "packed kolvant.exe banner: $run_out"
  echo "packed $zip"
}

for preset in win64 win32; do
  echo "== $preset: build"
  preset_started=$SECONDS
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs"; } >"$work/build-$preset.log" 2>&1; then
    cat "$work/build-$preset.log"
    fail "build failed"
    continue
  fi
  grep -E 'warning:' "$work/build-$preset.log" && fail "the build has warnings"
  build="$repo/build/$preset"
  exe="$build/kolvant.exe"

  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')
  echo "imports: $dlls"
  for dll in $dlls; do
    case "${dll,,}" in
      kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | ntdll.dll | api-ms-win-*.dll) ;;
      *) fail "kolvant.exe needs the non-system DLL $dll" ;;
    esac
  done

  echo "== $preset: Process suite under Wine"
  if ! KOLVANT_TEST_EXE="$exe" KOLVANT_TEST_RUNNER=wine \
       "$tests_bin" --gtest_filter='Process*' --gtest_color=no; then
    fail "the Process suite failed against $exe"
  fi

  echo "== $preset: Windows names, replacement, packaging"
  check_windows_names
  check_package "$build"
  echo "== $preset: $((SECONDS - preset_started)) s"
done

echo "windows-tests: $((SECONDS - started)) s in all"
if [ "${#failures[@]}" -ne 0 ]; then
  printf 'windows-tests: FAILED: %s\n' "${failures[@]}"
  exit 1
fi
echo "windows-tests: both Windows builds pass"
