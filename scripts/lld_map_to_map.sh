#!/bin/sh
# Turns the map that lld-link writes with /map into a .MAP file that Kolvant
# reads: one "SSSS:OOOOOOOO name" line per public symbol of the image that
# one of the user's own object files defines.
#
# Only the block under the "Publics by Value" header is used; it ends at the
# "entry point at" line, so the section table above it and the static
# symbols below it never leak in.  Each line there ends in the Lib:Object
# column: a bare object name (app.obj, util.o) for an object given to the
# linker, "lib:member" for a member pulled from a library, nothing for a
# symbol the linker made.  Kept are the lines of bare .obj/.o objects;
# dropped on purpose:
#   - import thunks and import-address slots (_ExitProcess@4 and
#     __imp__ExitProcess@4 come from kernel32:kernel32.dll), and every other
#     library member, a C runtime's start-up code included: exported, they
#     would take the first ordinals of names the user never wrote;
#   - segment 0000, <linker-defined> symbols (___ImageBase and friends) and
#     the __imp_ slots lld-link makes for locally defined imports: they
#     belong to no object, and the first have no section to resolve against;
#   - compiler-made constant pools (??_C@ string literals, __real@, __xmm@,
#     __ymm@, __zmm@), which nobody wants exported.
# A symbol of the user's own static library is a library member too: add
# its line by hand, or give its object to the linker directly.
#
# usage: lld_map_to_map.sh [-u] LLD_MAP [OUT]
#   -u   strip one leading underscore (the i386 cdecl decoration: _add -> add)
#   OUT  written instead of standard output when given

set -eu

strip=0
if [ "${1-}" = "-u" ]; then
  strip=1
  shift
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 [-u] LLD_MAP [OUT]" >&2
  exit 2
fi
input=$1
if [ ! -r "$input" ]; then
  echo "$0: cannot read '$input'" >&2
  exit 1
fi

convert() {
  awk -v strip="$strip" '
    function is_hex(s) { return s != "" && s !~ /[^0-9A-Fa-f]/ }
    BEGIN { state = 0; found = 0 }
    /Publics by Value/ {
      state = 1; found = 1
      print "  Address         Publics by Value"
      print ""
      next
    }
    state == 1 && /entry point at/ { state = 2; next }
    state != 1 { next }
    {
      sub(/\r$/, "")
      n = split($1, addr, ":")
      if (n != 2 || length(addr[1]) != 4 || length(addr[2]) != 8) next
      if (!is_hex(addr[1]) || !is_hex(addr[2]) || NF < 2) next
      if (addr[1] == "0000" || NF < 4) next
      # The object name may hold blanks; it is everything after Rva+Base.
      object = $4
      for (i = 5; i <= NF; i++) object = object " " $i
      if (index(object, ":") > 0 || tolower(object) !~ /\.(obj|o)$/) next
      name = $2
      if (name ~ /^__imp_/) next
      if (name ~ /^\?\?_C@/ || name ~ /^__(real|xmm|ymm|zmm)@/) next
      if (strip == 1 && substr(name, 1, 1) == "_" && length(name) > 1)
        name = substr(name, 2)
      printf "  %s:%s       %s\n", toupper(addr[1]), toupper(addr[2]), name
    }
    END {
      if (!found) {
        print "no \"Publics by Value\" block found" > "/dev/stderr"
        exit 1
      }
    }
  ' "$input"
}

if [ $# -eq 2 ]; then
  tmp="$2.tmp.$$"
  if convert >"$tmp"; then
    mv "$tmp" "$2"
  else
    rm -f "$tmp"
    exit 1
  fi
else
  convert
fi
