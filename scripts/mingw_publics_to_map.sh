#!/bin/sh
# Writes a .MAP file for Kolvant that lists the global symbols defined by the
# given object files, at the places the GNU linker gave them in a mingw-w64
# DLL or EXE: one "SSSS:OOOOOOOO name" line each, SSSS being the 1-based
# section number in the image and OOOOOOOO the offset from that section's
# start.
#
# The objects pick the names, so the C runtime's own globals that the linker
# pulls in stay out. The image's COFF symbol table gives the addresses (the
# image must not be stripped), and its section table, as objdump -h prints it
# (0-based, addresses including the image base), gives the sections. Reading
# these two tables is sturdier than parsing the linker's -Map text, whose
# layout wraps long section names and mixes in script assignments.
#
# usage: mingw_publics_to_map.sh [-u] IMAGE OBJECT...
#   -u   strip one leading underscore (the i386 cdecl decoration: _add -> add)
# Tools: $NM and $OBJDUMP; by default i686-w64-mingw32-nm and -objdump, or
# the x86_64-w64-mingw32 ones when IMAGE is a 64-bit (PE32+) image.

set -eu

# The optional header's Magic: 0x20B marks a 64-bit image.
image_magic() {
  lfanew=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
  [ -n "$lfanew" ] || return 0
  od -An -tx1 -j$((lfanew + 24)) -N2 "$1" 2>/dev/null | tr -d ' '
}
tools=i686-w64-mingw32
if [ $# -ge 2 ]; then
  case "$1" in -u) candidate=${2-} ;; *) candidate=$1 ;; esac
  [ -f "$candidate" ] && [ "$(image_magic "$candidate")" = "0b02" ] && tools=x86_64-w64-mingw32
fi
NM=${NM:-$tools-nm}
OBJDUMP=${OBJDUMP:-$tools-objdump}

strip=0
if [ "${1-}" = "-u" ]; then
  strip=1
  shift
fi
if [ $# -lt 2 ]; then
  echo "usage: $0 [-u] IMAGE OBJECT..." >&2
  exit 2
fi
image=$1
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$NM" -g --defined-only "$@" | awk 'NF >= 3 { print $NF }' | sort -u >"$work/names"
"$OBJDUMP" -h "$image" | awk '$1 ~ /^[0-9]+$/ && NF >= 7 { print $1 + 1, $2, $3, $4 }' >"$work/sections"
"$NM" "$image" >"$work/symbols"

if [ ! -s "$work/sections" ]; then
  echo "$0: no sections found in '$image'" >&2
  exit 1
fi

echo "  Address         Publics by Value"
echo ""
awk -v strip="$strip" -v names="$work/names" -v sections="$work/sections" '
  # Hex text to a number; awk doubles hold every 32-bit value exactly.
  function hex(s,    i, v, c) {
    v = 0
    s = tolower(s)
    for (i = 1; i <= length(s); i++) {
      c = index("0123456789abcdef", substr(s, i, 1))
      if (c == 0) return -1
      v = v * 16 + c - 1
    }
    return v
  }
  BEGIN {
    while ((getline line < names) > 0) wanted[line] = 1
    count = 0
    while ((getline line < sections) > 0) {
      split(line, f, " ")
      count++
      sec_num[count] = f[1]; sec_size[count] = hex(f[3]); sec_vma[count] = hex(f[4])
    }
  }
  NF == 3 && ($3 in wanted) && !($3 in done) && $2 ~ /^[A-Z]$/ && $2 != "U" && $2 != "A" {
    done[$3] = 1
    addr = hex($1)
    # The section holding the address; a symbol just past the end of a
    # section (an empty array, say) still belongs to it.
    best = 0
    for (i = 1; i <= count; i++)
      if (addr >= sec_vma[i] && addr <= sec_vma[i] + sec_size[i] && (best == 0 || sec_vma[i] > sec_vma[best]))
        best = i
    if (best == 0) {
      print "no section holds " $3 " at 0x" $1 > "/dev/stderr"
      failed = 1
      next
    }
    name = $3
    if (strip == 1 && substr(name, 1, 1) == "_" && length(name) > 1) name = substr(name, 2)
    printf "  %04X:%08X       %s\n", sec_num[best], addr - sec_vma[best], name
  }
  END {
    for (n in wanted)
      if (!(n in done)) print "not in the image: " n > "/dev/stderr"
    exit failed
  }
' "$work/symbols" >"$work/entries"
LC_ALL=C sort "$work/entries"
