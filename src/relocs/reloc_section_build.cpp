// Building .reloc from the sorted relocation list: one block per run of
// entries on the same 4 KB page, each padded to a multiple of 4 bytes, then
// the 8-byte end marker where the section has room for it. Data-directory
// entry 5 is pointed at the blocks.
#include <cstdio>
#include <cstring>

#include "io/image_file.h"
#include "io/messages.h"
#include "io/status.h"
#include "pe/file_layout.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/reloc_record.h"
#include "relocs/relocs.h"

// A block of one entry and its padding entry.
static constexpr std::uint32_t EXTRA_BLOCK_SIZE = RELOC_BLOCK_HEADER_SIZE + 2 * RELOC_ENTRY_SIZE;

// An entry opens a new block unless it lies on the open block's page.
static bool opens_block(bool first, std::uint32_t page, std::uint32_t rva) {
  return first || rva - page > RELOC_OFFSET_MASK;  // below the page wraps to a large difference
}

// Where the walk writes the blocks: the raw range of .reloc in the image.
// Without one the walk only measures them.
struct block_destination {
  std::uint8_t* image;
  std::uint32_t start;
  std::uint32_t end;
};

static int report_no_room(const char* format, long written) {
  std::printf(format, written);
  print_hint("Resize or remove the relocation section to fix it.\n");
  return STATUS_SECTION_TOO_SMALL;
}

// The one walk that knows the blocks of the sorted list: their bytes, each
// entry's section taken from `slots`, and so their size. Returns the bytes
// they take (end marker not included). With `to` it writes them there, and
// returns -3 after the message when the range runs out first; without, it
// only measures. An entry whose slot holds none counts as RVA 0, or, with
// `refuse_missing`, ends the walk with -1: the run checks the segments in
// the same pass that sizes the blocks.
static std::int64_t lay_relocation_blocks(const pe_info& info, const segment_slots& slots,
                                          bool refuse_missing, const block_destination* to) {
  std::uint64_t p = 0;      // bytes laid so far
  std::uint64_t block = 0;  // where the open block's header starts
  std::uint32_t page = 0;
  std::uint32_t in_block = 0;
  long written = 0;
  auto room = [&]() { return to->end - to->start - p; };
  auto padding = [&]() { return (in_block & 1) ? RELOC_ENTRY_SIZE : 0u; };
  auto close_block = [&]() {
    if (in_block & 1) {
      if (to != nullptr) write_int16_le_buf(to->image + to->start + p, 0);
      p += RELOC_ENTRY_SIZE;
    }
    if (to != nullptr)
      write_int32_le_buf(to->image + to->start + block + 4, static_cast<std::uint32_t>(p - block));
  };
  for (int i = 0; i < info.relocations_count; ++i) {
    const relocation_entry& entry = info.relocations[i];
    const pe_section* section = slot_section(slots, entry.seg);
    if (section == nullptr && refuse_missing) return -1;
    const std::uint32_t rva = section != nullptr ? section->rva + entry.offset : 0;
    if (opens_block(i == 0, page, rva)) {
      if (i == 0) {
        if (to != nullptr && room() < RELOC_BLOCK_HEADER_SIZE + RELOC_ENTRY_SIZE)
          return report_no_room("Section is too small to store relocation %ld!\n", written);
      } else {
        if (to != nullptr && room() < padding() + RELOC_BLOCK_HEADER_SIZE)
          return report_no_room("Section is too small to store base of relocation %ld!\n", written);
        close_block();
      }
      block = p;
      page = rva & RELOC_PAGE_MASK;
      in_block = 0;
      if (to != nullptr) {
        write_int32_le_buf(to->image + to->start + p, page);
        write_int32_le_buf(to->image + to->start + p + 4, 0);
      }
      p += RELOC_BLOCK_HEADER_SIZE;
    }
    if (to != nullptr && room() < RELOC_ENTRY_SIZE)
      return report_no_room("Section is too small to store relocation %ld!\n", written);
    if (to != nullptr)
      write_int16_le_buf(to->image + to->start + p,
                         ((rva - page) & RELOC_OFFSET_MASK) |
                             (static_cast<std::uint32_t>(entry.method & 15) << RELOC_TYPE_SHIFT));
    p += RELOC_ENTRY_SIZE;
    ++in_block;
    ++written;
  }
  std::uint32_t last_padding = info.relocations_count > 0 ? padding() : 0;
  if (to != nullptr && room() < last_padding)
    return report_no_room("Section is too small to store base of relocation %ld!\n", written);
  if (info.relocations_count > 0) close_block();
  return static_cast<std::int64_t>(p);
}

// Bytes the blocks of the sorted list need, end marker included, or -1 as
// lay_relocation_blocks gives it.
static std::int64_t measure_relocation_blocks(const pe_info& info, const segment_slots& slots,
                                              bool refuse_missing) {
  std::int64_t blocks = lay_relocation_blocks(info, slots, refuse_missing, nullptr);
  return blocks < 0 ? blocks : blocks + RELOC_END_MARKER_SIZE;
}

// Slot 0 resolves through its placeholder here, as everywhere else.
int compute_pe_relocation_section_size(const pe_info& info) {
  return static_cast<int>(measure_relocation_blocks(info, look_up_segment_slots(info, true), false));
}

// Writes a block of the one relocation `rva` of `type` and its padding entry.
static void write_single_entry_block(std::uint8_t* at, std::uint32_t rva, std::uint32_t type) {
  write_int32_le_buf(at, rva & RELOC_PAGE_MASK);
  write_int32_le_buf(at + 4, EXTRA_BLOCK_SIZE);
  write_int16_le_buf(at + RELOC_BLOCK_HEADER_SIZE, (rva & RELOC_OFFSET_MASK) | (type << RELOC_TYPE_SHIFT));
  write_int16_le_buf(at + RELOC_BLOCK_HEADER_SIZE + RELOC_ENTRY_SIZE, 0);
}

// Whether the list already holds `wanted` (same RVA, same type).
static bool list_holds(const pe_info& info, const segment_slots& slots, const relocation_entry& wanted) {
  const pe_section* own = slot_section(slots, wanted.seg);
  if (own == nullptr) return false;
  const std::uint32_t rva = own->rva + wanted.offset;
  for (int i = 0; i < info.relocations_count; ++i) {
    const relocation_entry& entry = info.relocations[i];
    const pe_section* section = slot_section(slots, entry.seg);
    if (section != nullptr && (entry.method & 15) == (wanted.method & 15) &&
        section->rva + entry.offset == rva)
      return true;
  }
  return false;
}

// Writes the blocks, whose size without the end marker `blocks_bound`
// bounds (what the list needs, as compute_pe_relocation_section_size gives
// it, plus the extra block), so that the room in memory is checked before
// anything changes. `extra`, when set, is written as a block of its own
// behind the list's blocks. The end marker follows where the section has
// room for it: the loader goes by entry 5, which leaves it out.
static int update_pe_relocation_section_content(std::uint8_t* image, std::uint32_t length, pe_info& info,
                                                std::uint32_t blocks_bound,
                                                const relocation_entry* extra = nullptr) {
  int index = locate_named_section(info, relocations_section_name, "Relocations",
                                   "To fix the problem, create relocations section or rename it.");
  if (index < 0) return -2;
  const pe_section& section = *info.sections[index];
  int status = check_section_raw_range(section, relocations_section_name, length);
  if (status == 0) status = check_section_fill_room(info, index, relocations_section_name);
  if (status == 0) status = check_data_directory_entry(info, IMAGE_DIRECTORY_ENTRY_BASERELOC);
  if (status != 0) return status;

  status = check_section_virtual_room(info, index,
                                      blocks_bound < section.raw_size ? blocks_bound : section.raw_size,
                                      relocations_section_name);
  if (status != 0) return status;

  const std::uint32_t start = section.raw_offset;
  const std::uint32_t end = section.raw_offset + section.raw_size;
  // The segments were checked by the caller; one that names no section
  // counts as RVA 0, as in the sizing.
  const segment_slots slots = look_up_segment_slots(info, true);
  const block_destination to = {image, start, end};
  const std::int64_t laid = lay_relocation_blocks(info, slots, false, &to);
  if (laid < 0) return static_cast<int>(laid);
  std::uint32_t p = start + static_cast<std::uint32_t>(laid);
  const long written = info.relocations_count;
  std::uint32_t extra_rva = 0;
  if (extra != nullptr) {
    const pe_section* own = slot_section(slots, extra->seg);
    extra_rva = own != nullptr ? own->rva + extra->offset : 0;
    if (end - p < EXTRA_BLOCK_SIZE)
      return report_no_room("Section is too small to store base of relocation %ld!\n", written);
    write_single_entry_block(image + p, extra_rva, static_cast<std::uint32_t>(extra->method & 15));
    p += EXTRA_BLOCK_SIZE;
  }
  std::uint32_t blocks_size = p - start;
  if (end - p >= RELOC_END_MARKER_SIZE) std::memset(image + p, 0, RELOC_END_MARKER_SIZE);
  std::printf("Placed %ld relocations in .DLL.\n", written);
  if (extra != nullptr)
    print_hint("Added the base relocation of the Control Flow Guard table's address at RVA %08lXh.\n",
               static_cast<unsigned long>(extra_rva));
  // Linkers size .reloc exactly, so more blocks than before run past it.
  raise_section_virtual_size(image, info, index, blocks_size);
  // Relocations are useless while the header says they were stripped: the
  // loader then refuses to move the image.
  if (info.relocations_count > 0 || extra != nullptr) {
    status = pe_file_characteristics_flag_set(image, length, info, 0, IMAGE_FILE_RELOCS_STRIPPED);
    if (status != 0) return status;
  }
  // The loader applies exactly the blocks entry 5 describes, so it must cover
  // what was written, without the end marker, as linkers record it.
  return write_data_directory_entry(image, info, IMAGE_DIRECTORY_ENTRY_BASERELOC, section.rva, blocks_size);
}

int create_or_update_relocation_section(image_buffer& image, std::uint32_t& length, pe_info& info,
                                        const relocation_entry* extra) {
  const segment_slots slots = look_up_segment_slots(info, false);
  const std::int64_t measured = measure_relocation_blocks(info, slots, true);
  if (measured < 0) return check_relocation_segments(info);  // names the first entry that stopped the walk
  if (extra != nullptr && list_holds(info, slots, *extra)) extra = nullptr;
  // One more than the list can hold would make an image that extract mode
  // cannot read back.
  if (extra != nullptr && info.relocations_count >= MAX_RELOCATIONS) {
    std::printf(
        "The list holds %d relocations, the most an image may carry, and the Control Flow Guard "
        "table's address needs one more!\n",
        MAX_RELOCATIONS);
    print_hint("Remove an .RMAP entry, or list the table's address in place of one.\n");
    return -2;
  }
  // The blocks alone decide whether the section is large enough; a section
  // that grows or is made gets room for the end marker as well.
  const std::uint32_t blocks = static_cast<std::uint32_t>(measured) - RELOC_END_MARKER_SIZE +
                               (extra != nullptr ? EXTRA_BLOCK_SIZE : 0);
  section_request request = {
      relocations_section_name,        blocks,       blocks + RELOC_END_MARKER_SIZE,
      IMAGE_DIRECTORY_ENTRY_BASERELOC, "Relocation", "Remove some .RMAP entries to fix this."};
  int index = make_section_room(image, length, info, request);
  if (index < 0) return index;
  return update_pe_relocation_section_content(image.get(), length, info, blocks, extra);
}

int append_relocation_block(std::uint8_t* image, std::uint32_t length, pe_info& info, int index,
                            std::uint32_t raw, std::uint32_t blocks_rva, std::uint32_t blocks_size,
                            std::uint32_t rva, int type, bool& no_room) {
  no_room = false;
  const pe_section& section = *info.sections[index];
  const std::uint32_t within = raw - section.raw_offset + blocks_size;
  // The section table may promise raw data that a truncated file lacks.
  if (section.raw_size - (raw - section.raw_offset) - blocks_size < EXTRA_BLOCK_SIZE ||
      !range_fits_image(length, static_cast<std::uint64_t>(raw) + blocks_size, EXTRA_BLOCK_SIZE)) {
    no_room = true;
    return 0;
  }
  int status = check_section_virtual_room(info, index, within + EXTRA_BLOCK_SIZE, section.name);
  if (status != 0) return status;
  std::uint8_t* block = image + raw + blocks_size;
  write_single_entry_block(block, rva, static_cast<std::uint32_t>(type));
  // An end marker follows where the section's raw data has room for one, as
  // the builder leaves it, so no old block reads as a next one.
  const std::uint32_t after = within + EXTRA_BLOCK_SIZE;
  if (section.raw_size - after >= RELOC_END_MARKER_SIZE &&
      range_fits_image(length, static_cast<std::uint64_t>(raw) + blocks_size + EXTRA_BLOCK_SIZE,
                       RELOC_END_MARKER_SIZE))
    std::memset(block + EXTRA_BLOCK_SIZE, 0, RELOC_END_MARKER_SIZE);
  raise_section_virtual_size(image, info, index, within + EXTRA_BLOCK_SIZE);
  return write_data_directory_entry(image, info, IMAGE_DIRECTORY_ENTRY_BASERELOC, blocks_rva,
                                    blocks_size + EXTRA_BLOCK_SIZE);
}
