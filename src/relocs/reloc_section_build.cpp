// Building .reloc from the sorted relocation list: one block per run of
// entries on the same 4 KB page, each padded to a multiple of 4 bytes, then
// the 8-byte end marker where the section has room for it. Data-directory
// entry 5 is pointed at the blocks.
#include <cstdio>
#include <cstring>

#include "io/image_file.h"
#include "io/messages.h"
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

// Bytes the blocks of the sorted list need, end marker included, with each
// entry's section taken from `slots`. An entry whose slot holds none counts
// as RVA 0, or, with `refuse_missing`, ends the walk with -1: the run checks
// the segments in the same pass that sizes the blocks.
static std::int64_t measure_relocation_blocks(const pe_info& info, const segment_slots& slots,
                                              bool refuse_missing) {
  std::uint64_t size = RELOC_END_MARKER_SIZE;
  std::uint32_t page = 0;
  std::uint64_t in_block = 0;
  for (int i = 0; i < info.relocations_count; ++i) {
    const relocation_entry& entry = info.relocations[i];
    const pe_section* section = slot_section(slots, entry.seg);
    if (section == nullptr && refuse_missing) return -1;
    const std::uint32_t rva = section != nullptr ? section->rva + entry.offset : 0;
    if (opens_block(i == 0, page, rva)) {
      if (i > 0) size += RELOC_BLOCK_HEADER_SIZE + RELOC_ENTRY_SIZE * (in_block + (in_block & 1));
      page = rva & RELOC_PAGE_MASK;
      in_block = 0;
    }
    ++in_block;
  }
  if (info.relocations_count > 0)
    size += RELOC_BLOCK_HEADER_SIZE + RELOC_ENTRY_SIZE * (in_block + (in_block & 1));
  return static_cast<std::int64_t>(size);
}

// Slot 0 resolves through its placeholder here, as everywhere else.
int compute_pe_relocation_section_size(const pe_info& info) {
  return static_cast<int>(measure_relocation_blocks(info, look_up_segment_slots(info, true), false));
}

static int report_no_room(const char* format, long written) {
  std::printf(format, written);
  print_hint("Resize or remove the relocation section to fix it.\n");
  return -3;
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
static int fill_relocation_section(std::uint8_t* image, std::uint32_t length, pe_info& info,
                                   std::uint32_t blocks_bound, const relocation_entry* extra = nullptr) {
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
  std::uint32_t p = start;
  std::uint32_t block = 0;  // raw position of the open block's header
  std::uint32_t page = 0;
  std::uint32_t in_block = 0;
  long written = 0;
  auto padding = [&]() { return (in_block & 1) ? RELOC_ENTRY_SIZE : 0u; };
  auto close_block = [&]() {
    if (in_block & 1) {
      write_int16_le_buf(image + p, 0);
      p += RELOC_ENTRY_SIZE;
    }
    write_int32_le_buf(image + block + 4, p - block);
  };
  // The segments were checked by the caller; one that names no section
  // counts as RVA 0, as in the sizing.
  const segment_slots slots = look_up_segment_slots(info, true);
  for (int i = 0; i < info.relocations_count; ++i) {
    const relocation_entry& entry = info.relocations[i];
    const pe_section* section = slot_section(slots, entry.seg);
    const std::uint32_t rva = section != nullptr ? section->rva + entry.offset : 0;
    if (opens_block(i == 0, page, rva)) {
      if (i == 0) {
        if (end - p < RELOC_BLOCK_HEADER_SIZE + RELOC_ENTRY_SIZE)
          return report_no_room("Section is too small to store relocation %ld!\n", written);
      } else {
        if (end - p < padding() + RELOC_BLOCK_HEADER_SIZE)
          return report_no_room("Section is too small to store base of relocation %ld!\n", written);
        close_block();
      }
      block = p;
      page = rva & RELOC_PAGE_MASK;
      in_block = 0;
      write_int32_le_buf(image + p, page);
      write_int32_le_buf(image + p + 4, 0);
      p += RELOC_BLOCK_HEADER_SIZE;
    }
    if (end - p < RELOC_ENTRY_SIZE)
      return report_no_room("Section is too small to store relocation %ld!\n", written);
    write_int16_le_buf(image + p, ((rva - page) & RELOC_OFFSET_MASK) |
                                      (static_cast<std::uint32_t>(entry.method & 15) << RELOC_TYPE_SHIFT));
    p += RELOC_ENTRY_SIZE;
    ++in_block;
    ++written;
  }
  std::uint32_t last_padding = info.relocations_count > 0 ? padding() : 0;
  if (end - p < last_padding)
    return report_no_room("Section is too small to store base of relocation %ld!\n", written);
  if (info.relocations_count > 0) close_block();
  std::uint32_t extra_rva = 0;
  if (extra != nullptr) {
    const pe_section* own = slot_section(slots, extra->seg);
    extra_rva = own != nullptr ? own->rva + extra->offset : 0;
    if (end - p < EXTRA_BLOCK_SIZE)
      return report_no_room("Section is too small to store base of relocation %ld!\n", written);
    write_int32_le_buf(image + p, extra_rva & RELOC_PAGE_MASK);
    write_int32_le_buf(image + p + 4, EXTRA_BLOCK_SIZE);
    write_int16_le_buf(image + p + RELOC_BLOCK_HEADER_SIZE,
                       (extra_rva & RELOC_OFFSET_MASK) |
                           (static_cast<std::uint32_t>(extra->method & 15) << RELOC_TYPE_SHIFT));
    write_int16_le_buf(image + p + RELOC_BLOCK_HEADER_SIZE + RELOC_ENTRY_SIZE, 0);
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

int update_pe_relocation_section_content(std::uint8_t* image, std::uint32_t length, pe_info& info) {
  std::uint32_t needed = static_cast<std::uint32_t>(compute_pe_relocation_section_size(info));
  return fill_relocation_section(image, length, info, needed - RELOC_END_MARKER_SIZE);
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
  return fill_relocation_section(image.get(), length, info, blocks, extra);
}
