// The layout step: where a table's section goes, and how the file moves
// to make room for it.
#pragma once

#include <cstdint>
#include <vector>

#include "io/image_file.h"
#include "pe/pe_info.h"

// What a builder asks the layout step for: a section named `name` whose raw
// data holds `needed_size` bytes. When it has to grow or be made, it gets
// `room_size` bytes (at least `needed_size`), and entry `datadir_index`
// points at a new one. `label` and `trim_hint` word the refusal when no room
// can be made ("Export", "Remove some MAP entries to fix this.").
struct section_request {
  const char* name;
  std::uint32_t needed_size;
  std::uint32_t room_size;
  int datadir_index;
  const char* label;
  const char* trim_hint;
};

// How the layout step answers a request.
enum layout_answer {
  LAYOUT_EXISTING,     // the section already has the room; nothing changes
  LAYOUT_GROWN,        // the section grows in place
  LAYOUT_NEW_SECTION,  // a new section is appended (an old one may be retired)
};

// Every byte of the old file at or after `at` lands `by` bytes higher, and
// every file offset that points there moves with it.
struct layout_move {
  std::uint32_t at;
  std::uint32_t by;
};

// The whole change to the file, computed before any byte changes.
struct layout_plan {
  layout_answer answer;
  int slot;          // the section that holds the data once the plan is applied
  int retired_slot;  // 0, or the too-small section that takes retired_name
  char retired_name[SECTION_NAME_SIZE + 1];
  pe_section section;  // the grown section's or the new section's geometry
  layout_move moves[2];
  int move_count;
  std::uint32_t header_growth;  // bytes the headers grow by (the first move), or 0
  std::uint32_t new_length;
  std::uint32_t size_of_headers;  // OptionalHeader.SizeOfHeaders afterwards
  std::uint32_t size_of_image;    // OptionalHeader.SizeOfImage afterwards
  int datadir_index;              // entry pointed at a new section
  // The bound import directory lies where the new header goes: entry 11 is
  // cleared, and the loader resolves the imports itself.
  bool clear_bound_imports;
  // Raw positions (in the old file) of the fields that hold file offsets,
  // filled by check_layout_plan.
  std::vector<std::uint32_t> offset_fields;
};

// Where a file offset of the old file lands under the plan's moves.
std::uint64_t map_file_offset(const layout_plan& plan, std::uint64_t offset);
// Plans room for `request`: the section as it is, grown in place, or a new
// one (the old one then retired under a name the lookup cannot match, such
// as "~edata"). Returns 0, or -2 after the message.
int plan_section_room(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                      const section_request& request, layout_plan& plan);
// Plans a new section, whether or not one of that name exists. Returns 0 or
// -2 after the message.
int plan_new_section_room(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                          const char* name, std::uint32_t size, int datadir_index, layout_plan& plan);
// Collects the fields that hold file offsets (PointerToRawData,
// PointerToRelocations, PointerToLinenumbers, PointerToSymbolTable, the
// certificate table, each debug directory entry's PointerToRawData) and
// checks that they can move. Returns 0 or -2 after the message.
int check_layout_plan(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                      layout_plan& plan);
// Builds the new image from the checked plan and parses it into `info`.
// Returns 0 or the status of the parse or the data-directory entry.
int apply_layout_plan(image_buffer& image, std::uint32_t& length, pe_info& info, const layout_plan& plan);
// Plans, checks and applies room for `request`. Returns the slot of the
// section that has the room, or a negative status with the image unchanged.
int make_section_room(image_buffer& image, std::uint32_t& length, pe_info& info,
                      const section_request& request);
