// The record of the relocation list (src/relocs/). It lies below pe/ and
// includes nothing of the tool, because `pe_info` holds the list and the
// format code must not include the relocation code.
#pragma once

#include <cstdint>
#include <vector>

// One base relocation: eight bytes, as the list holds half a million of
// them and each page of it costs the run a fault when first written. Where
// an entry came from in the .RMAP file is kept beside the list, in a
// `relocation_line_index`, since nearly every file gives its entries on
// consecutive lines.
struct relocation_entry {
  std::uint32_t offset;  // offset of that location within the section
  std::uint16_t seg;     // section slot of the relocated location
  std::uint8_t method;   // IMAGE_REL_BASED_* type, 0..15
};
static_assert(sizeof(relocation_entry) == 8, "the relocation list is 524287 of these");

// From file position `first` on, the entries stand on consecutive lines from
// `line` on, up to the next run.
struct relocation_line_run {
  std::uint32_t first;
  std::uint32_t line;
};

// The .RMAP line of each entry of the list. Empty for a list read from an
// image, whose entries have no line (0).
struct relocation_line_index {
  std::vector<relocation_line_run> runs;  // by rising `first`; the first starts at 0
  // origin[i] is the file position of list entry i once a sort moved the
  // entries; empty while they stand in file order.
  std::vector<std::uint32_t> origin;
};
