#!/usr/bin/env bash
# Builds Kolvant and runs its main job on the bundled example: a small 32-bit
# DLL linked without exports gets an export directory from examples/demo.map.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for pkg in cmake make g++ clang lld llvm; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${need[@]}"
fi

cmake -S . -B build/example -DCMAKE_BUILD_TYPE=Release -DKOLVANT_BUILD_TESTS=OFF
cmake --build build/example -j "$(nproc 2>/dev/null || echo 2)"

examples/build.sh
cd examples/out
cp demo.dll demo-noexports.dll
../../build/example/kolvant -v -m ../demo.map -o demo.dll demo-noexports.dll
echo
echo "== exports of the rebuilt examples/out/demo.dll =="
llvm-readobj --coff-exports demo.dll
echo
echo "== examples/out/demo.def =="
cat demo.def
