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
#   - the files Windows users have, one table of rows (check_windows_files):
#     names outside the ANSI code page as input and as every output, long
#     paths, an image held by a running program, a symbolic link at the
#     output path, a drive-relative input, text joined by cmd's copy (a
#     Ctrl-Z at the end) and a hidden file replaced in place. The rows that
#     mean the same on Linux run there too, with the Linux kolvant beside
#     the test binary, and must give the same console output (CR LF
#     folded), exit codes and files, byte for byte;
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
#   KOLVANT_LINUX_EXE      the Linux kolvant for the rows run on both platforms;
#                          default: kolvant in the directory above the test binary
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
linux_exe=$(realpath "${KOLVANT_LINUX_EXE:-$(dirname "$tests_bin")/../kolvant}")
if [ ! -x "$linux_exe" ]; then
  echo "windows-tests: no Linux kolvant at $linux_exe (set KOLVANT_LINUX_EXE)" >&2
  exit 1
fi

missing=""
for tool in wine wineboot wineserver x86_64-w64-mingw32-g++-win32 i686-w64-mingw32-g++-win32 \
            x86_64-w64-mingw32-objdump x86_64-w64-mingw32-gcc i686-w64-mingw32-gcc i686-w64-mingw32-objdump \
            cpack unzip; do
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

# ---- the files Windows users have ---------------------------------------------
# A small EXE for the drive-relative input, and the program that holds a file
# as a running program holds a loaded DLL.
printf 'int app_func(int a, int b) { return a * b; }\nint main(void) { return app_func(2, 3) - 6; }\n' >"$work/app.c"
i686-w64-mingw32-gcc -O1 -o "$work/app.exe" "$work/app.c"
printf '  0001:00000000   app_func\n' >"$work/app.map"
x86_64-w64-mingw32-gcc -municode -O1 -static-libgcc -o "$work/hold_file.exe" "$repo/tests/data/hold_file.c"

# The Windows name of a Unix path, through Wine's drive Z.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# Runs the kolvant of the current side ($side: windows or linux) in $row_dir
# and appends the command, its standard output and error (CR LF made LF) and
# its exit code to $row_dir.console; sets kv_out, kv_err and kv_code.
kv() {
  set +e
  if [ "$side" = windows ]; then
    (cd "$row_dir" && wine "$exe" "$@" >"$work/kv.out" 2>"$work/kv.err" </dev/null)
  else
    (cd "$row_dir" && "$linux_exe" "$@" >"$work/kv.out" 2>"$work/kv.err" </dev/null)
  fi
  kv_code=$?
  set -e
  kv_out=$(tr -d '\r' <"$work/kv.out")
  kv_err=$(tr -d '\r' <"$work/kv.err")
  printf '$ kolvant %s\n%s\n--- stderr\n%s\n--- exit %s\n' "$*" "$kv_out" "$kv_err" "$kv_code" >>"$row_dir.console"
}

# The module name in an image's export directory.
module_name() { i686-w64-mingw32-objdump -p "$1" | sed -n 's/^Name[[:space:]]*[0-9a-fA-F]* //p'; }

no_temporaries() {
  local left
  left=$(find "$row_dir" -name '.kvt*' | tr '\n' ' ')
  [ -z "$left" ] || fail "$row: temporary files left: $left"
}

# A name outside the ANSI code page as
# the input and as every output: the image replaced in place with the
# default .MAP and .DEF names, the .MAP and .RMAP of extract mode, and a new
# image with its default .DEF and module names. An ASCII look-alike beside
# it must stay as it was, and a message names the file as it was typed.
row_name() {
  local n=$1 alike=${2:-}
  cp "$work/lib.dll" "$row_dir/$n.dll"
  cp "$work/lib.map" "$row_dir/$n.map"
  [ -n "$alike" ] && cp "$work/lib.dll" "$row_dir/$alike.dll" && cp "$work/lib.map" "$row_dir/$alike.map"
  kv "$n.dll"
  [ "$kv_code" = 0 ] || fail "$row: $n.dll: exit $kv_code: $kv_out"
  grep -qxF "Got 2 entries from .MAP file." <<<"$kv_out" || fail "$row: $n.map not read: $kv_out"
  [ "$(head -n 1 "$row_dir/$n.def" 2>/dev/null)" = "LIBRARY     $n.dll" ] || fail "$row: $n.def missing or wrong"
  [ "$(module_name "$row_dir/$n.dll")" = "$n" ] || fail "$row: module name '$(module_name "$row_dir/$n.dll")'"
  kv -x -r "$n-x.rmap" -m "$n-x.map" "$n.dll"
  [ "$kv_code" = 0 ] && [ -s "$row_dir/$n-x.rmap" ] && [ -s "$row_dir/$n-x.map" ] ||
    fail "$row: extract to $n-x.rmap and $n-x.map: exit $kv_code: $kv_out"
  kv -r "$n-x.rmap" -o "$n-new.dll" "$n.dll"
  [ "$kv_code" = 0 ] || fail "$row: -o $n-new.dll: exit $kv_code: $kv_out"
  [ "$(head -n 1 "$row_dir/$n-new.def" 2>/dev/null)" = "LIBRARY     $n-new.dll" ] || fail "$row: $n-new.def"
  [ "$(module_name "$row_dir/$n-new.dll")" = "$n-new" ] || fail "$row: module name of $n-new.dll"
  if [ -n "$alike" ]; then
    cmp -s "$work/lib.dll" "$row_dir/$alike.dll" || fail "$row: $alike.dll was changed"
  fi
  # Messages show the name as it was typed.
  kv "$n-missing.dll"
  [ "$kv_code" = 1 ] && grep -qxF "Can't open '$n-missing.dll' for reading!" <<<"$kv_out" ||
    fail "$row: $n-missing.dll: exit $kv_code: $kv_out"
}

# One letter before the dot, of two UTF-8 bytes: the name rules count it as
# the one character it is, as they count x in x.dll, so the defaults keep
# the extension (é.dll.map, é.dll.dll, é.dll.def, module é.dll) on every
# platform, and é.dll itself is only read.
row_one_letter() {
  local n=$1
  cp "$work/lib.dll" "$row_dir/$n.dll"
  cp "$work/lib.map" "$row_dir/$n.dll.map"
  kv "$n.dll"
  [ "$kv_code" = 0 ] || fail "$row: $n.dll: exit $kv_code: $kv_out"
  grep -qxF "Got 2 entries from .MAP file." <<<"$kv_out" || fail "$row: $n.dll.map not read: $kv_out"
  cmp -s "$work/lib.dll" "$row_dir/$n.dll" || fail "$row: the input $n.dll was changed"
  [ "$(head -n 1 "$row_dir/$n.dll.def" 2>/dev/null)" = "LIBRARY     $n.dll.dll" ] ||
    fail "$row: $n.dll.def missing or wrong"
  [ "$(module_name "$row_dir/$n.dll.dll")" = "$n.dll" ] ||
    fail "$row: module name '$(module_name "$row_dir/$n.dll.dll")'"
}

# Text that cmd's copy joined ends in a Ctrl-Z: read as the same text
# without it, so the image is the one the plain text gives.
row_ctrl_z() {
  local kind=$1
  cp "$work/lib.dll" "$work/lib.map" "$row_dir/"
  mkdir "$row_dir/plain" "$row_dir/joined"
  kv -x -r lib.rmap -m x.map lib.dll
  if [ "$kind" = map ]; then
    { sed 's/$/\r/' "$row_dir/lib.map"; printf '\x1A'; } >"$row_dir/joined.map"
    kv -m lib.map -o plain/out.dll lib.dll
    kv -m joined.map -o joined/out.dll lib.dll
  else
    { sed 's/$/\r/' "$row_dir/lib.rmap"; printf '\x1A'; } >"$row_dir/joined.rmap"
    kv -m lib.map -r lib.rmap -o plain/out.dll lib.dll
    kv -m lib.map -r joined.rmap -o joined/out.dll lib.dll
  fi
  [ "$kv_code" = 0 ] || fail "$row: exit $kv_code: $kv_out"
  diff -r "$row_dir/plain" "$row_dir/joined" >/dev/null || fail "$row: the outputs differ from the plain text's"
}

# A target path of $1 characters: plain, or in the \\?\ form ($2 = prefixed).
# It is written twice, the second time over the files the first left.
row_long_target() {
  local length=$1 form=$2 head
  cp "$work/lib.dll" "$work/lib.map" "$row_dir/"
  head=$(windows_path "$row_dir")
  [ "$form" = prefixed ] && head="\\\\?\\$head"
  # Two folders, as a single name may not pass 255 characters.
  local room=$((length - ${#head} - 10))
  local first=$((room / 2)) second=$((room - room / 2))
  local d1 d2
  d1=$(head -c "$first" /dev/zero | tr '\0' d)
  d2=$(head -c "$second" /dev/zero | tr '\0' e)
  mkdir -p "$row_dir/$d1/$d2"
  local target="$head\\$d1\\$d2\\out.dll"
  [ "${#target}" = "$length" ] || fail "$row: the target has ${#target} characters"
  local pass
  for pass in first second; do
    kv -m lib.map -o "$target" lib.dll
    [ "$kv_code" = 0 ] || fail "$row ($pass run): exit $kv_code: $kv_out"
  done
  [ "$(module_name "$row_dir/$d1/$d2/out.dll")" = out ] || fail "$row: out.dll not written"
  [ -s "$row_dir/$d1/$d2/out.def" ] || fail "$row: out.def not written"
}

# A running program holds the image: the run fails without changing it or
# the .DEF beside it (the two are one result) and says who is in the way;
# once the program ends, the same run succeeds.
row_held() {
  cp "$work/lib.dll" "$work/lib.map" "$row_dir/"
  cp "$work/lib.dll" "$row_dir/held.dll"
  printf 'the old .DEF\n' >"$row_dir/held.def"
  local holder_line=""
  coproc holder { cd "$row_dir" && exec wine "$work/hold_file.exe" held.dll 2>/dev/null; }
  # Taken at once: bash unsets them when the holder ends, and a holder that
  # never speaks must not stall the whole suite.
  local holder_in=${holder[0]} holder_out=${holder[1]} holder_pid=$holder_PID
  read -t 300 -r holder_line <&"$holder_in" || true
  if [ "${holder_line%$'\r'}" != "holding held.dll" ]; then
    fail "$row: the holder did not start: '$holder_line'"
  else
    kv -m lib.map held.dll
    [ "$kv_code" = 10 ] || fail "$row: exit $kv_code, not 10"
    grep -qxF "Write error in 'held.dll'." <<<"$kv_out" || fail "$row: $kv_out"
    grep -qxF "Another program is using 'held.dll': close it and run again." <<<"$kv_err" ||
      fail "$row: no word on the program in the way: $kv_err"
    cmp -s "$work/lib.dll" "$row_dir/held.dll" || fail "$row: the held image was changed"
    [ "$(cat "$row_dir/held.def")" = "the old .DEF" ] || fail "$row: the .DEF was replaced"
    no_temporaries
  fi
  exec {holder_out}>&- || true
  wait "$holder_pid" || true
  kv -m lib.map held.dll
  [ "$kv_code" = 0 ] || fail "$row: exit $kv_code after the holder ended"
  grep -q '^EXPORTS' "$row_dir/held.def" || fail "$row: no new .DEF after the holder ended"
}

# A Unix symbolic link, with a relative target in another folder: the file it
# names is written, the link stays.
row_link() {
  cp "$work/lib.dll" "$work/lib.map" "$row_dir/"
  mkdir "$row_dir/sub"
  cp "$work/lib.dll" "$row_dir/sub/real.dll"
  ln -s sub/real.dll "$row_dir/link.dll"
  mkdir "$row_dir/plain"
  kv -m lib.map -o plain/link.dll lib.dll
  kv -m lib.map -o link.dll lib.dll
  [ "$kv_code" = 0 ] || fail "$row: exit $kv_code: $kv_out"
  [ "$(readlink "$row_dir/link.dll")" = sub/real.dll ] || fail "$row: the link was replaced"
  cmp -s "$row_dir/plain/link.dll" "$row_dir/sub/real.dll" || fail "$row: the linked file was not written"
}

row_drive_relative() {
  cp "$work/app.exe" "$work/app.map" "$row_dir/"
  kv Z:app.exe
  [ "$kv_code" = 0 ] || fail "$row: exit $kv_code: $kv_out"
  [ "$(head -n 1 "$row_dir/app.def" 2>/dev/null)" = "LIBRARY     app.dll" ] ||
    fail "$row: app.def: $(head -n 1 "$row_dir/app.def" 2>/dev/null)"
  [ "$(module_name "$row_dir/app.dll")" = app ] || fail "$row: module name '$(module_name "$row_dir/app.dll")'"
}

row_hidden() {
  cp "$work/lib.dll" "$work/lib.map" "$row_dir/"
  (cd "$row_dir" && wine cmd.exe /c attrib +h lib.dll >/dev/null 2>&1 </dev/null)
  kv -m lib.map lib.dll
  [ "$kv_code" = 0 ] || fail "$row: exit $kv_code: $kv_out"
  cmp -s "$work/lib.dll" "$row_dir/lib.dll" && fail "$row: lib.dll was not rewritten"
  local attributes
  attributes=$(cd "$row_dir" && wine cmd.exe /c attrib lib.dll 2>/dev/null </dev/null | tr -d '\r')
  [[ "${attributes%%Z:*}" == *H* ]] || fail "$row: lib.dll lost its hidden attribute: '$attributes'"
}

# Where: both, or windows. What: the row's function and its arguments.
windows_file_rows=(
  "both    | polish-name     | row_name Łukasz Lukasz"
  "both    | japanese-name   | row_name 日本"
  "both    | full-width-name | row_name ａbc abc"
  "both    | one-letter-name | row_one_letter é"
  "both    | map-ctrl-z      | row_ctrl_z map"
  "both    | rmap-ctrl-z     | row_ctrl_z rmap"
  "windows | target-249      | row_long_target 249 plain"
  "windows | target-300-long-form | row_long_target 300 prefixed"
  "windows | target-300      | row_long_target 300 plain"
  "windows | held-image      | row_held"
  "windows | unix-link       | row_link"
  "windows | drive-relative  | row_drive_relative"
  "windows | hidden-file     | row_hidden"
)

check_windows_files() {
  local entry where what
  export SOURCE_DATE_EPOCH=1593820800 TZ=UTC
  for entry in "${windows_file_rows[@]}"; do
    IFS='|' read -r where row what <<<"$entry"
    where=$(xargs <<<"$where")
    row=$(xargs <<<"$row")
    local sides=windows
    [ "$where" = both ] && sides="windows linux"
    for side in $sides; do
      row_dir="$work/files-$preset/$side/$row"
      mkdir -p "$row_dir"
      # shellcheck disable=SC2086
      $what
      no_temporaries
    done
    if [ "$where" = both ]; then
      local w="$work/files-$preset/windows/$row" l="$work/files-$preset/linux/$row"
      diff -r "$w" "$l" >"$work/row.diff" 2>&1 || fail "$row: Windows and Linux files differ: $(head -c 600 "$work/row.diff")"
      cmp -s "$w.console" "$l.console" ||
        fail "$row: Windows and Linux console differ: $(diff "$w.console" "$l.console" | head -n 12)"
    fi
  done
  unset SOURCE_DATE_EPOCH TZ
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
  echo "== $preset: the files Windows users have"
  check_windows_files
  check_package "$build"
  echo "== $preset: $((SECONDS - preset_started)) s"
done

echo "windows-tests: $((SECONDS - started)) s in all"
if [ "${#failures[@]}" -ne 0 ]; then
  printf 'windows-tests: FAILED: %s\n' "${failures[@]}"
  exit 1
fi
echo "windows-tests: both Windows builds pass"
