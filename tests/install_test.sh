#!/usr/bin/env bash
# Checks what a user gets from `cmake --install` and from the package:
#   - the installed tree holds bin/kolvant, share/man/man1/kolvant.1 and
#     share/doc/kolvant/README.md, and the installed program's banner shows
#     the package version (both come from the project() version);
#   - the manual page renders with man and groff without a single warning
#     and documents every option in its short and long form;
#   - cpack makes a .tar.gz that holds the same three files.
#
# usage: tests/install_test.sh <build-dir> <source-dir>
# Exit 0 on success, 1 on a failure, 77 (skipped) when man or groff is
# missing and KOLVANT_REQUIRE_TOOLS is not 1.
set -euo pipefail

build=${1:?usage: install_test.sh <build-dir> <source-dir>}
source=${2:?usage: install_test.sh <build-dir> <source-dir>}
page="$source/doc/kolvant.1"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for tool in man groff tar; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    if [ "${KOLVANT_REQUIRE_TOOLS:-0}" = 1 ]; then
      echo "FAIL: $tool is missing (KOLVANT_REQUIRE_TOOLS=1)"
      exit 1
    fi
    echo "SKIP: $tool is missing"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kolvant-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"

# --- cmake --install ---------------------------------------------------------
prefix="$work/prefix"
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  fail "cmake --install failed"
fi
for file in bin/kolvant share/man/man1/kolvant.1 share/doc/kolvant/README.md; do
  [ -f "$prefix/$file" ] || fail "cmake --install did not put $file into the prefix"
done
[ -x "$prefix/bin/kolvant" ] || fail "bin/kolvant is not executable"
cmp -s "$page" "$prefix/share/man/man1/kolvant.1" || fail "the installed manual page differs from doc/kolvant.1"

if [ -x "$prefix/bin/kolvant" ]; then
  # Without arguments the program prints the banner and the usage text.
  set +e
  banner=$("$prefix/bin/kolvant" 2>/dev/null)
  code=$?
  set -e
  [ "$code" = 11 ] || fail "installed kolvant without arguments exited with $code, not 11"
  grep -qxF "Tarnwick (Kolvant) $version" <<<"$banner" ||
    fail "the installed banner does not show version $version: $(sed -n 2p <<<"$banner")"
fi

# --- the manual page -----------------------------------------------------------
if ! MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/man.err"; then
  fail "man -l failed"
fi
[ -s "$work/man.err" ] && fail "man -l warns: $(cat "$work/man.err")"
groff -man -ww -z "$page" 2>"$work/groff.err" || fail "groff -man failed"
[ -s "$work/groff.err" ] && fail "groff -man -ww warns: $(cat "$work/groff.err")"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS "FILE FORMATS" "EXIT STATUS" EXAMPLES NOTES; do
  grep -qx "$section" "$work/page.txt" || fail "the manual page has no $section section"
done
for option in "-v, --verbose" "-x, --extract" "-o file, --output=file" "-n text, --modname=text" \
              "-m file, --map=file" "-r file, --rmap=file" "-f file, --def=file" \
              "-p text, --prefix=text" "-e format, --deff=format"; do
  grep -qxF "       $option" "$work/page.txt" || fail "the manual page does not document $option"
done
# Every exit code of the program, each as an item of EXIT STATUS.
status_text=$(sed -n '/^EXIT STATUS$/,/^EXAMPLES$/p' "$work/page.txt")
for code in 0 1 7 8 9 10 11; do
  grep -qE "^       $code( |$)" <<<"$status_text" || fail "EXIT STATUS does not explain code $code"
done

# --- cpack ---------------------------------------------------------------------
if ! cpack --config "$build/CPackConfig.cmake" -G TGZ -B "$work/package" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack failed"
fi
archive=$(find "$work/package" -maxdepth 1 -name "kolvant-$version-*.tar.gz" | head -n 1)
if [ -z "$archive" ]; then
  fail "cpack made no kolvant-$version-*.tar.gz: $(ls "$work/package" 2>/dev/null | tr '\n' ' ')"
else
  tar -tzf "$archive" >"$work/contents.txt"
  for file in bin/kolvant share/man/man1/kolvant.1 share/doc/kolvant/README.md; do
    grep -qE "^kolvant-$version-[^/]+/$file\$" "$work/contents.txt" ||
      fail "$(basename "$archive") holds no $file"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install tree, manual page and $(basename "${archive:-package}") are complete"
