// Relocations: the type names, the .RMAP reader and writer, the relocation
// sort, and the base-relocation section reader and builder.
#pragma once

#include <cstdint>
#include <cstdio>

#include "io/image_file.h"
#include "pe/pe_info.h"
#include "records/reloc_record.h"

extern const char relocations_section_name[];  // ".reloc"
extern const char* const relocation_methods[16];

// ---- rmap_file.cpp ----

// The type number (0..15) of the relocation type name of `length`
// characters at `name`, any letter case, or -1.
int recognize_relocation_method(const char* name, std::size_t length);
// Reads an .RMAP file into the list from slot 0, and the line of each entry
// into `lines`. Returns the count, or -1, -2, -6.
int read_rmap(const char* path, relocation_entry* relocations, relocation_line_index& lines);
// The .RMAP line that entry `index` of the list came from; 0 for an entry
// read from an image.
long relocation_line(const relocation_line_index& lines, int index);
// The sections that the 64 segment slots name, looked up once, so that a
// pass over half a million entries does no lookup of its own. A slot that
// names no section holds null, and so does slot 0 unless `placeholder_ok`.
struct segment_slots {
  const pe_section* section[SEGMENT_SLOT_MASK + 1];
};
segment_slots look_up_segment_slots(const pe_info& info, bool placeholder_ok);
inline const pe_section* slot_section(const segment_slots& slots, std::uint16_t seg) {
  return slots.section[seg & SEGMENT_SLOT_MASK];
}
// Stable sort by seg, then offset; one pass when already in order. With
// `lines`, the entries keep their lines.
void relocation_sort(relocation_entry* relocations, int count, relocation_line_index* lines = nullptr);
// Returns 0, or -2 with a message naming the first entry whose segment
// names no section of the image (slot 0 included, unless `placeholder_ok`).
int check_relocation_segments(const pe_info& info, bool placeholder_ok = false);
// Checks the list against the image as it stands: every segment names a
// section, and the bytes each entry fixes up (4 for HIGHLOW, 8 for DIR64, 2
// for HIGH, LOW and HIGHADJ, else 1) lie inside its section's extent and
// below SizeOfImage; ABSOLUTE entries are exempt. Returns 0, or -2 after a
// message naming the first entry that fails. With `in_order`, also tells
// whether the list already stands as relocation_sort leaves it, found in
// the same pass.
// With `swept`, the same pass also looks for overlapping entries where the
// list is in RVA order, for check_relocation_overlaps.
struct relocation_overlap_sweep {
  bool done = false;  // the list was in RVA order up to the first overlap, or all through
  int first = -1;     // the first overlapping pair in that order, or -1
  int second = -1;
};
int check_relocation_entries(const std::uint8_t* image, const pe_info& info, bool* in_order = nullptr,
                             relocation_overlap_sweep* swept = nullptr);
// Returns 0 when no two entries (ABSOLUTE aside) fix up a common byte, or -2
// after a message naming both lines. One pass on a list in RVA order, as
// relocation_sort leaves it; any other order is sorted by RVA first. With
// `swept` from the entry check of the same, unchanged list, a sweep that was
// done is taken as it stands and the list is not walked again.
int check_relocation_overlaps(const pe_info& info, const relocation_overlap_sweep* swept = nullptr);
// Writes the relocation list as an .RMAP file. Returns 0, -2 (a segment
// naming no section), -1 (cannot create) or -5 (write error).
int create_rmap(const char* path, const char* image_name, const pe_info& info);
// Writes the .RMAP text to an open stream; the caller owns the stream.
void write_rmap_text(std::FILE* out, const char* image_name, const pe_info& info);

// ---- reloc_section_read.cpp ----

// Walks the blocks of .reloc into the relocation list. Returns 0, -2 or -3.
// `skipped`, when given, counts the entries left out for lying in no section.
int read_relocations_section(const std::uint8_t* image, std::uint32_t length, pe_info& info,
                             int* skipped = nullptr);
// Looks for the relocation `rva` of `type` in the `blocks_size` bytes of
// blocks at raw position `raw` (at `blocks_rva`), which the caller has found
// inside the image. Sets `found`. Returns 0, or -2 after the message when a
// block's size runs past the blocks.
int find_block_relocation(const std::uint8_t* image, std::uint32_t raw, std::uint32_t blocks_rva,
                          std::uint32_t blocks_size, std::uint32_t rva, int type, bool& found);

// ---- reloc_section_build.cpp ----

// Bytes the blocks of the sorted list need, end marker included.
int compute_pe_relocation_section_size(const pe_info& info);
// Fills the existing .reloc (grown or replaced when its blocks do not fit),
// or appends one when there is none. `extra`, when set and not in the list,
// is written as a block of its own behind the list's blocks and sized with
// them. Returns 0, or the status of the step that refused.
int create_or_update_relocation_section(image_buffer& image, std::uint32_t& length, pe_info& info,
                                        const relocation_entry* extra = nullptr);
// Appends a block of the one relocation `rva` of `type` behind the
// `blocks_size` bytes of blocks at raw position `raw` in slot `index`, with
// an end marker where the section's raw data has room for one, and points
// entry 5 at all the blocks from `blocks_rva`. Sets `no_room`, changing
// nothing, when the section's raw data or the file lacks the block's bytes.
// Returns 0, or the status of the room check in memory or of entry 5.
int append_relocation_block(std::uint8_t* image, std::uint32_t length, pe_info& info, int index,
                            std::uint32_t raw, std::uint32_t blocks_rva, std::uint32_t blocks_size,
                            std::uint32_t rva, int type, bool& no_room);

// ---- reloc_absence.cpp ----

// Why an image has no .reloc section, if it has none.
enum relocation_absence {
  RELOCATIONS_PRESENT,      // a .reloc section, or entry 5 points somewhere
  RELOCATIONS_NONE_NEEDED,  // neither, and IMAGE_FILE_RELOCS_STRIPPED is clear
  RELOCATIONS_STRIPPED,     // no .reloc, and the flag says the list was removed
};
relocation_absence classify_relocation_absence(const std::uint8_t* image, const pe_info& info);
