// Reading the base-relocation blocks of .reloc back into the relocation list
// (extract mode): every entry becomes a segment address and a type number.
#include <cstdio>

#include "relocs/relocs.h"

// Whether no section in a slot below `index` shares an address with it, so
// that every RVA inside it belongs to it: the lowest slot wins an overlap.
static bool owns_its_whole_range(const pe_info& info, int index) {
  const pe_section& own = *info.sections[index];
  const std::uint64_t own_end = static_cast<std::uint64_t>(own.rva) + own.vsize;
  for (int s = 0; s < index; ++s) {
    const pe_section* other = info.sections[s].get();
    if (other == nullptr || other->vsize == 0 || own.vsize == 0) continue;
    const std::uint64_t other_end = static_cast<std::uint64_t>(other->rva) + other->vsize;
    if (other->rva < own_end && own.rva < other_end) return false;
  }
  return true;
}

// Returns 0 (also when the walk stops at a bad block), -2 when there is no
// usable .reloc, or -3 when the list is full. The walk never leaves the
// section's raw data, which must itself lie inside the image.
int read_relocations_section(const std::uint8_t* image, std::uint32_t length, pe_info& info) {
  info.relocations_count = 0;
  int index = locate_named_section(info, relocations_section_name, "Relocations",
                                   "To fix the problem, create relocations section or rename it.");
  if (index < 0) return -2;
  const pe_section& section = *info.sections[index];
  int status = check_section_raw_range(section, relocations_section_name, length);
  if (status != 0) return status;

  // Entries come page by page, so the owner of the last one nearly always
  // owns the next; it is asked first when no lower slot can claim its range.
  int last_owner = -1;
  std::uint64_t last_begin = 0;
  std::uint64_t last_end = 0;
  std::uint32_t position = section.raw_offset;
  const std::uint32_t end = section.raw_offset + section.raw_size;
  while (end - position > RELOC_BLOCK_HEADER_SIZE) {
    std::uint32_t page_rva = read_int32_le_buf(image + position);
    std::int32_t block_size = static_cast<std::int32_t>(read_int32_le_buf(image + position + 4));
    if (block_size == 0) break;
    if (block_size < static_cast<std::int32_t>(RELOC_BLOCK_HEADER_SIZE + RELOC_ENTRY_SIZE)) {
      std::printf("Invalid relocations base size, %ld!\n", static_cast<long>(block_size));
      break;
    }
    // A block that claims more bytes than the section holds is damage; what
    // was read before it stands, as with a bad block size.
    if (static_cast<std::uint32_t>(block_size) > end - position) {
      std::printf("Relocations block at RAW %08lXh (%ld bytes) runs past the end of section '%s'!\n",
                  static_cast<unsigned long>(position), static_cast<long>(block_size),
                  relocations_section_name);
      break;
    }
    const std::uint32_t block_end = position + static_cast<std::uint32_t>(block_size);
    for (std::uint32_t at = position + RELOC_BLOCK_HEADER_SIZE; at < block_end; at += RELOC_ENTRY_SIZE) {
      if (info.relocations_count >= MAX_RELOCATIONS) {
        std::printf("Cannot load more than %d relocations!\n", MAX_RELOCATIONS);
        print_hint("Increase MAX_RELOCATIONS and recompile Kolvant to fix this.\n");
        return -3;
      }
      if (end - at < RELOC_ENTRY_SIZE) break;  // the half entry of an odd block at the section's end
      std::uint16_t value = read_int16_le_buf(image + at);
      int type = value >> RELOC_TYPE_SHIFT;
      if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
      std::uint32_t rva = page_rva + (value & RELOC_OFFSET_MASK);
      int owner = last_owner;
      if (owner < 0 || rva < last_begin || rva >= last_end) {
        owner = get_rva_section_index(rva, info);
        if (owner >= 0 && owns_its_whole_range(info, owner)) {
          last_owner = owner;
          last_begin = info.sections[owner]->rva;
          last_end = last_begin + info.sections[owner]->vsize;
        }
      }
      if (owner < 0) {
        std::printf("Cannot find section containing RVA=0x%08lX.\n", static_cast<unsigned long>(rva));
        print_hint("The address is incorrect and have been skipped.\n");
        continue;
      }
      relocation_entry& entry = info.relocations[info.relocations_count++];
      entry.seg = static_cast<std::uint16_t>(owner);
      entry.offset = rva - info.sections[owner]->rva;
      entry.method = static_cast<std::uint8_t>(type);
    }
    position = block_end;
  }
  print_hint("Got %ld relocations from .DLL file.\n", static_cast<long>(info.relocations_count));
  return 0;
}
