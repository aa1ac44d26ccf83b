#!/bin/sh
# Installs what building and testing Kolvant needs on Debian 12, and nothing
# that is already there: when every package is installed it only runs a few
# dpkg queries and exits. Run as root, or as a user who may use sudo.
#
# wine32:i386 runs the 32-bit test programs and needs the i386 architecture,
# which is added (followed by an apt-get update) only when it is missing.
# --no-install-recommends keeps wine lean; console programs under a prefix
# without a display need none of the recommended packages. python3-pefile
# computes the PE checksum the tests compare the tool's with.
# make is named although cmake pulls it in on most machines: cmake only
# recommends it, so a fresh system installing without recommends lacks it.
# strace delivers a signal or an error at a chosen system call of a run,
# and chattr (e2fsprogs, absent from slim images) makes a file append-only.

set -eu

packages="cmake make g++ clang lld llvm libgtest-dev libbenchmark-dev libclang-rt-14-dev
gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686
gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
wine wine64 wine32:i386 man-db zip unzip python3-pefile strace e2fsprogs"

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1; then
  as_root="sudo"
else
  as_root="missing"
fi

is_installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = "installed" ]
}

missing=""
for p in $packages; do
  is_installed "$p" || missing="$missing $p"
done

if [ -z "$missing" ]; then
  echo "install-test-deps: all packages present"
  exit 0
fi

if [ "$as_root" = "missing" ]; then
  echo "install-test-deps: missing:$missing" >&2
  echo "install-test-deps: run as root or install sudo" >&2
  exit 1
fi

echo "install-test-deps: installing:$missing"
case " $(dpkg --print-foreign-architectures | tr '\n' ' ') " in
  *" i386 "*) ;;
  *) $as_root dpkg --add-architecture i386 ;;
esac

$as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
# shellcheck disable=SC2086  # the package list is meant to split into words
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing

still=""
for p in $missing; do
  is_installed "$p" || still="$still $p"
done
if [ -n "$still" ]; then
  echo "install-test-deps: still missing:$still" >&2
  exit 1
fi
echo "install-test-deps: done"
