// The record of the relocation list (src/relocs/). It lies below pe/ and
// includes nothing of the tool, because `pe_info` holds the list and the
// format code must not include the relocation code.
#pragma once

#include <cstdint>

// One base relocation. The fields are ordered so that the line number costs
// no room: the list holds half a million of them.
struct relocation_entry {
  std::uint32_t offset;  // offset of that location within the section
  std::uint32_t line;    // line of the .RMAP file it came from; 0 when read from an image
  std::uint16_t seg;     // section slot of the relocated location
  std::uint8_t method;   // IMAGE_REL_BASED_* type, 0..15
};
static_assert(sizeof(relocation_entry) == 12, "the relocation list is 524287 of these");
