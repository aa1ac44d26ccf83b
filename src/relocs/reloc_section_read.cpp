// Reading the base-relocation blocks of .reloc back into the relocation list
// (extract mode): every entry becomes a segment address and a type number.
#include <cstdio>

#include "io/messages.h"
#include "io/status.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/reloc_record.h"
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

// Where the blocks to walk lie: exactly the bytes data-directory entry 5
// covers, the blocks the loader applies, so that stale blocks behind them
// never come back. An image whose entry 5 is empty or missing has its .reloc
// walked to the end of its raw data. Returns 0 with [position, end) set, or
// -2 after a message when entry 5 points at bytes the file does not hold.
static int locate_relocation_blocks(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                                    int index, std::uint32_t& position, std::uint32_t& end,
                                    bool& by_directory) {
  const pe_section& own = *info.sections[index];
  position = own.raw_offset;
  end = own.raw_offset + own.raw_size;
  by_directory = false;
  if (info.datadir_count <= IMAGE_DIRECTORY_ENTRY_BASERELOC) return 0;
  const std::uint8_t* directory = image + datadir_entry_position(info, IMAGE_DIRECTORY_ENTRY_BASERELOC);
  const std::uint32_t rva = read_int32_le_buf(directory);
  const std::uint32_t size = read_int32_le_buf(directory + 4);
  if (size == 0) return 0;
  // .reloc first, then any other section whose raw data holds the range.
  auto raw_start = [&](int s) {
    return static_cast<std::uint64_t>(info.sections[s]->raw_offset) + (rva - info.sections[s]->rva);
  };
  int s = find_rva_section(info, rva, size, EXTENT_RAW, index);
  if (s != index || !range_fits_image(length, raw_start(s), size)) {
    for (s = find_rva_section(info, rva, size, EXTENT_RAW); s > 0;
         s = find_rva_section(info, rva, size, EXTENT_RAW, s + 1))
      if (s != index && range_fits_image(length, raw_start(s), size)) break;
  }
  if (s > 0) {
    position = static_cast<std::uint32_t>(raw_start(s));
    end = position + size;
    by_directory = true;
    return 0;
  }
  std::printf(
      "The base relocation directory (data-directory entry 5, RVA %08lXh, %lu bytes) lies outside the "
      "image's raw data!\n",
      static_cast<unsigned long>(rva), static_cast<unsigned long>(size));
  print_hint("The .reloc section or entry 5 is damaged; no relocations can be listed.\n");
  return -2;
}

// The slot an entry at `rva` belongs to, or -1. A block that holds only
// padding marks the image as movable; the loader never looks at its
// address, which may lie in no section at all, so such an entry is listed
// in the first section at the offset that gives its RVA back.
static int absolute_entry_owner(std::uint32_t rva, const pe_info& info) {
  int owner = get_rva_section_index(rva, info);
  if (owner < 0 && info.sections_count > 0) owner = 1;
  return owner;
}

// Returns 0, -2 when there is no usable .reloc or its blocks are damaged
// (after a message; what was read before stays in the list), or -3 when the
// list is full. The walk never leaves the blocks' raw data, which must itself
// lie inside the image.
int read_relocations_section(const std::uint8_t* image, std::uint32_t length, pe_info& info, int* skipped) {
  info.relocations_count = 0;
  // Entries read from an image have no line.
  info.relocation_lines.runs.clear();
  info.relocation_lines.origin.clear();
  if (skipped != nullptr) *skipped = 0;
  int index = locate_named_section(info, relocations_section_name, "Relocations",
                                   "To fix the problem, create relocations section or rename it.");
  if (index < 0) return -2;
  const pe_section& section = *info.sections[index];
  int status = check_section_raw_range(section, relocations_section_name, length);
  if (status != 0) return status;
  std::uint32_t position = 0;
  std::uint32_t end = 0;
  bool by_directory = false;
  status = locate_relocation_blocks(image, length, info, index, position, end, by_directory);
  if (status != 0) return status;
  const std::uint32_t blocks_start = position;

  // Entries come page by page, so the owner of the last one nearly always
  // owns the next; it is asked first when no lower slot can claim its range.
  int last_owner = -1;
  std::uint64_t last_begin = 0;
  std::uint64_t last_end = 0;
  auto full = [&]() {
    if (info.relocations_count < MAX_RELOCATIONS) return false;
    std::printf("Cannot load more than %d relocations!\n", MAX_RELOCATIONS);
    print_hint("Increase MAX_RELOCATIONS and recompile Kolvant to fix this.\n");
    return true;
  };
  // Entry 5's bytes end where its last block does, so any header there is
  // read; a section is walked while more than a header remains in it.
  const std::uint32_t least = by_directory ? RELOC_BLOCK_HEADER_SIZE : RELOC_BLOCK_HEADER_SIZE + 1;
  while (end - position >= least) {
    std::uint32_t page_rva = read_int32_le_buf(image + position);
    std::uint32_t block_size = read_int32_le_buf(image + position + 4);
    if (block_size == 0) break;
    // A size the walk cannot take is damage: the blocks after it are lost,
    // and a list without them would rebuild an image that fails to move.
    if (block_size < RELOC_BLOCK_HEADER_SIZE + RELOC_ENTRY_SIZE) {
      std::printf("Invalid relocations base size, %lu!\n", static_cast<unsigned long>(block_size));
      return -2;
    }
    if (block_size > end - position) {
      if (by_directory)
        std::printf(
            "Relocations block at RAW %08lXh (%lu bytes) runs past the end of the base relocation directory "
            "(%lu bytes)!\n",
            static_cast<unsigned long>(position), static_cast<unsigned long>(block_size),
            static_cast<unsigned long>(end - blocks_start));
      else
        std::printf("Relocations block at RAW %08lXh (%lu bytes) runs past the end of section '%s'!\n",
                    static_cast<unsigned long>(position), static_cast<unsigned long>(block_size),
                    relocations_section_name);
      return -2;
    }
    const std::uint32_t block_end = position + block_size;
    bool only_padding = true;
    std::uint32_t first_value = 0;
    for (std::uint32_t at = position + RELOC_BLOCK_HEADER_SIZE; at < block_end; at += RELOC_ENTRY_SIZE) {
      if (end - at < RELOC_ENTRY_SIZE) break;  // the half entry of an odd block at the blocks' end
      std::uint16_t value = read_int16_le_buf(image + at);
      int type = value >> RELOC_TYPE_SHIFT;
      if (at == position + RELOC_BLOCK_HEADER_SIZE) first_value = value;
      // Padding takes no slot of the list.
      if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
      only_padding = false;
      if (full()) return STATUS_LIST_FULL;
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
        if (skipped != nullptr) ++*skipped;
        continue;
      }
      relocation_entry& entry = info.relocations[info.relocations_count++];
      entry.seg = static_cast<std::uint16_t>(owner);
      entry.offset = rva - info.sections[owner]->rva;
      entry.method = static_cast<std::uint8_t>(type);
    }
    // A block of padding alone is there on purpose (EFI tool chains add one
    // so that an image without fixups still reads as movable): it is listed
    // as its first entry, which the builder writes back as such a block.
    if (only_padding) {
      const std::uint32_t rva = page_rva + (first_value & RELOC_OFFSET_MASK);
      const int owner = absolute_entry_owner(rva, info);
      if (owner > 0) {
        if (full()) return STATUS_LIST_FULL;
        relocation_entry& entry = info.relocations[info.relocations_count++];
        entry.seg = static_cast<std::uint16_t>(owner);
        entry.offset = rva - info.sections[owner]->rva;
        entry.method = IMAGE_REL_BASED_ABSOLUTE;
      }
    }
    position = block_end;
  }
  print_hint("Got %ld relocations from .DLL file.\n", static_cast<long>(info.relocations_count));
  return 0;
}

int find_block_relocation(const std::uint8_t* image, std::uint32_t raw, std::uint32_t blocks_rva,
                          std::uint32_t blocks_size, std::uint32_t rva, int type, bool& found) {
  found = false;
  for (std::uint32_t at = 0; at < blocks_size;) {
    bool whole = blocks_size - at >= RELOC_BLOCK_HEADER_SIZE;
    std::uint32_t page = whole ? read_int32_le_buf(image + raw + at) : 0;
    std::uint32_t block_size = whole ? read_int32_le_buf(image + raw + at + 4) : 0;
    if (block_size < RELOC_BLOCK_HEADER_SIZE || block_size > blocks_size - at) {
      std::printf("The base relocation block at RVA %08lXh is damaged!\n",
                  static_cast<unsigned long>(blocks_rva + at));
      print_hint("Rebuild the relocations with -r.\n");
      return -2;
    }
    for (std::uint32_t e = RELOC_BLOCK_HEADER_SIZE; e + RELOC_ENTRY_SIZE <= block_size;
         e += RELOC_ENTRY_SIZE) {
      std::uint16_t value = read_int16_le_buf(image + raw + at + e);
      if ((value >> RELOC_TYPE_SHIFT) == type && page + (value & RELOC_OFFSET_MASK) == rva) {
        found = true;
        return 0;
      }
    }
    at += block_size;
  }
  return 0;
}
