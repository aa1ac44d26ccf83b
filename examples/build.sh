#!/bin/sh
# Builds the example DLL with clang and lld-link into examples/out/:
#   demo.dll    the image, linked with no exports at all
#   demo.lldmap the linker's own map
#   demo.map    the public symbols of demo.lldmap in the form Kolvant reads
#
# /filealign:0x400 leaves room after the section table for the header of
# the .edata section that Kolvant appends. With the default 0x200 there are
# only a few bytes; Kolvant then grows the headers by one FileAlignment step
# and moves every section's raw data up, which works too but changes more
# of the file.
#
# The checked-in examples/demo.map was made by this script; compare it with
# out/demo.map if the linker's map layout ever changes.

set -eu

here=$(cd "$(dirname "$0")" && pwd)
out="$here/out"
CLANG=${CLANG:-clang}
LLD_LINK=${LLD_LINK:-lld-link}

mkdir -p "$out"
"$CLANG" --target=i686-pc-windows-msvc -c -O1 -Wall -Wextra \
  -o "$out/demo.obj" "$here/demo.c"
"$LLD_LINK" /nologo /dll /noentry /nodefaultlib /filealign:0x400 \
  "/map:$out/demo.lldmap" "/out:$out/demo.dll" "$out/demo.obj"
sh "$here/../scripts/lld_map_to_map.sh" "$out/demo.lldmap" "$out/demo.map"

echo "built $out/demo.dll and $out/demo.map"
