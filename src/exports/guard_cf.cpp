// Control Flow Guard: an image built with GUARD_CF lists every valid target
// of an indirect call in its load configuration's GuardCFFunctionTable, and
// the Windows loader stops a process that calls through GetProcAddress to a
// function the table lacks. A linker lists its exports there; the exports
// this tool adds are listed here, in a new table behind the export data.
// The run drives this as one phase: the plan before the export section is
// built (with room for the table behind the data), the table once the data
// is in place, then the base relocation of its pointer.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "exports/exports.h"
#include "io/messages.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/reloc_record.h"
#include "relocs/relocs.h"

namespace {

// Where the guard fields of the image's load configuration lie.
struct guard_fields {
  bool present = false;  // GUARD_CF set and a load configuration declared
  std::uint32_t load_config_rva = 0;
  std::uint32_t load_config_raw = 0;  // raw position of the struct
  std::uint32_t table_field = 0;      // GuardCFFunctionTable, from the struct's start
  std::uint32_t count_field = 0;      // GuardCFFunctionCount
  std::uint32_t flags_field = 0;      // GuardFlags
  std::uint32_t fields_end = 0;       // the struct size that covers them
};

// One entry of the table: its RVA, and where its flag bytes come from (an
// entry of the old table, or none for a new one).
struct guard_entry {
  std::uint32_t rva;
  bool old;                    // read from the old table
  std::uint32_t old_position;  // raw position of the old entry
};

// Raw position of `size` bytes at `rva`, when they lie inside one section's
// raw data and inside the image; false otherwise. Bytes a section has only in
// memory hold nothing that can be read or rewritten in the file.
bool raw_position_of_rva(const pe_info& info, std::uint32_t length, std::uint32_t rva, std::uint32_t size,
                         std::uint32_t& raw, int* section_index = nullptr) {
  // The first section that holds `rva` decides; a span it cuts short is
  // not looked for in a later one.
  const int s = find_rva_section(info, rva, 1, EXTENT_RAW);
  if (s < 0) return false;
  const pe_section& section = *info.sections[s];
  std::uint32_t within = rva - section.rva;
  if (size > section.raw_size - within) return false;
  std::uint64_t position = static_cast<std::uint64_t>(section.raw_offset) + within;
  if (!range_fits_image(length, position, size)) return false;
  raw = static_cast<std::uint32_t>(position);
  if (section_index != nullptr) *section_index = s;
  return true;
}

// Finds the guard fields. Returns 0 (fields.present false when the image has
// no GUARD_CF or no load configuration), or -2 with a message when the load
// configuration cannot hold them: the guard fields of a struct shorter than
// they need are not there to be updated, and the loader reads them by the
// struct's own Size.
int locate_guard_fields(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                        guard_fields& fields) {
  fields = guard_fields();
  std::uint32_t flags_position = header_field_position(info, HF_DLL_CHARACTERISTICS);
  if (!range_fits_image(length, flags_position, 2)) return 0;
  if (!(read_int16_le_buf(image + flags_position) & IMAGE_DLLCHARACTERISTICS_GUARD_CF)) return 0;
  if (info.datadir_count <= IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG) return 0;
  const std::uint8_t* entry = image + datadir_entry_position(info, IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG);
  fields.load_config_rva = read_int32_le_buf(entry);
  if (fields.load_config_rva == 0 || read_int32_le_buf(entry + 4) == 0) return 0;
  fields.table_field = info.pe32_plus ? LC64_GUARD_CF_FUNCTION_TABLE : LC32_GUARD_CF_FUNCTION_TABLE;
  fields.count_field = info.pe32_plus ? LC64_GUARD_CF_FUNCTION_COUNT : LC32_GUARD_CF_FUNCTION_COUNT;
  fields.flags_field = info.pe32_plus ? LC64_GUARD_FLAGS : LC32_GUARD_FLAGS;
  fields.fields_end = info.pe32_plus ? LC64_GUARD_FIELDS_END : LC32_GUARD_FIELDS_END;
  std::uint32_t size_raw = 0;
  if (!raw_position_of_rva(info, length, fields.load_config_rva, 4, size_raw)) {
    std::printf("The load configuration at RVA %08lXh lies outside the image's raw data!\n",
                static_cast<unsigned long>(fields.load_config_rva));
    print_hint("Data-directory entry 10 is damaged; the Control Flow Guard table cannot be extended.\n");
    return -2;
  }
  std::uint32_t declared = read_int32_le_buf(image + size_raw + LC_SIZE);
  if (declared < fields.fields_end) {
    std::printf(
        "The load configuration (%lu bytes) is too short to hold the Control Flow Guard fields (%lu "
        "bytes)!\n",
        static_cast<unsigned long>(declared), static_cast<unsigned long>(fields.fields_end));
    print_hint(
        "New exports could not be added to the guard table; relink the image with a full load "
        "configuration.\n");
    return -2;
  }
  if (!raw_position_of_rva(info, length, fields.load_config_rva, fields.fields_end, fields.load_config_raw)) {
    std::printf("The load configuration at RVA %08lXh (%lu bytes) lies outside the image's raw data!\n",
                static_cast<unsigned long>(fields.load_config_rva),
                static_cast<unsigned long>(fields.fields_end));
    print_hint("Data-directory entry 10 is damaged; the Control Flow Guard table cannot be extended.\n");
    return -2;
  }
  fields.present = true;
  return 0;
}

// A pointer-sized field of the load configuration: 32 bits in PE32, 64 in PE32+.
std::uint64_t read_pointer_field(const std::uint8_t* position, const pe_info& info) {
  std::uint64_t value = read_int32_le_buf(position);
  if (info.pe32_plus) value |= static_cast<std::uint64_t>(read_int32_le_buf(position + 4)) << 32;
  return value;
}

void write_pointer_field(std::uint8_t* position, const pe_info& info, std::uint64_t value) {
  write_int32_le_buf(position, static_cast<std::uint32_t>(value));
  if (info.pe32_plus) write_int32_le_buf(position + 4, static_cast<std::uint32_t>(value >> 32));
}

int report_bad_table(const char* format, unsigned long index, unsigned long rva) {
  std::printf(format, index, rva);
  print_hint("The load configuration's guard table is damaged; it cannot be extended.\n");
  return -2;
}

// Reads the old table into `entries`. Returns 0, or -2 with a message for a
// table that cannot be extended: one outside the image's raw data, an entry
// outside the image, or entries out of order (the loader searches the table
// by bisection, so an unsorted one is already broken and merging into it
// would hide that).
int read_old_table(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                   const guard_fields& fields, std::uint32_t stride, std::vector<guard_entry>& entries) {
  const std::uint8_t* lc = image + fields.load_config_raw;
  std::uint64_t table_va = read_pointer_field(lc + fields.table_field, info);
  std::uint64_t count = read_pointer_field(lc + fields.count_field, info);
  if (count == 0) return 0;
  // The count is compared before it is multiplied: a 64-bit count could
  // wrap the product to a small size.
  std::uint64_t bytes = count <= length / stride ? count * stride : 0;
  std::uint32_t raw = 0;
  if (table_va < info.image_base || table_va - info.image_base > 0xFFFFFFFFull || count > length / stride ||
      !raw_position_of_rva(info, length, static_cast<std::uint32_t>(table_va - info.image_base),
                           static_cast<std::uint32_t>(bytes), raw)) {
    std::printf(
        "The Control Flow Guard table at VA %08llXh (%llu entries of %lu bytes) lies outside the image's raw "
        "data!\n",
        static_cast<unsigned long long>(table_va), static_cast<unsigned long long>(count),
        static_cast<unsigned long>(stride));
    print_hint("The load configuration's guard table is damaged; it cannot be extended.\n");
    return -2;
  }
  std::uint32_t size_of_image = read_int32_le_buf(image + header_field_position(info, HF_SIZE_OF_IMAGE));
  entries.reserve(static_cast<std::size_t>(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t position = raw + i * stride;
    std::uint32_t rva = read_int32_le_buf(image + position);
    if (rva >= size_of_image)
      return report_bad_table("Control Flow Guard table entry %lu (RVA %08lXh) lies outside the image!\n", i,
                              rva);
    if (!entries.empty() && rva < entries.back().rva)
      return report_bad_table(
          "Control Flow Guard table entry %lu (RVA %08lXh) is below the one before it: the table is not "
          "sorted!\n",
          i, rva);
    if (!entries.empty() && rva == entries.back().rva) continue;  // a repeat adds nothing
    entries.push_back({rva, true, position});
  }
  return 0;
}

// The RVAs of the exports that lie in an executable section, sorted and
// without repeats: functions, which the table must list, not data.
std::vector<std::uint32_t> exported_functions(const std::uint8_t* image, const pe_info& info) {
  std::vector<std::uint32_t> functions;
  for (int i = 0; i < info.exports_count; ++i) {
    if (!info.exports[i]) continue;
    std::uint32_t rva = 0;
    if (!resolve_segment_rva(info, info.exports[i]->seg, info.exports[i]->offset, rva)) continue;
    const int s = find_rva_section(info, rva, 1, EXTENT_LARGER);
    if (s > 0 && (read_section_characteristics(image, info, s) & IMAGE_SCN_MEM_EXECUTE))
      functions.push_back(rva);
  }
  std::sort(functions.begin(), functions.end());
  functions.erase(std::unique(functions.begin(), functions.end()), functions.end());
  return functions;
}

// Whether the current table shares a byte with the raw data of .edata.
bool table_in_export_section(const pe_info& info, std::uint32_t length, const guard_fields& fields,
                             const std::uint8_t* image, std::uint32_t stride) {
  int index = get_section_index(export_section_name, info);
  if (index <= 0) return false;
  const std::uint8_t* lc = image + fields.load_config_raw;
  const std::uint64_t table_va = read_pointer_field(lc + fields.table_field, info);
  const std::uint64_t count = read_pointer_field(lc + fields.count_field, info);
  std::uint32_t raw = 0;
  // read_old_table has proved the table's bytes lie in one section's raw data.
  if (count == 0 || table_va < info.image_base ||
      !raw_position_of_rva(info, length, static_cast<std::uint32_t>(table_va - info.image_base),
                           static_cast<std::uint32_t>(count * stride), raw))
    return false;
  const pe_section& edata = *info.sections[index];
  return ranges_overlap(raw, count * stride, edata.raw_offset, edata.raw_size);
}

}  // namespace

int plan_guard_cf_table(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                        guard_cf_table& table) {
  table = guard_cf_table();
  guard_fields fields;
  int status = locate_guard_fields(image, length, info, fields);
  if (status != 0 || !fields.present) return status;
  const std::uint8_t* lc = image + fields.load_config_raw;
  std::uint32_t flags = read_int32_le_buf(lc + fields.flags_field);
  std::uint32_t stride = GUARD_CF_ENTRY_RVA_SIZE + ((flags & IMAGE_GUARD_CF_FUNCTION_TABLE_SIZE_MASK) >>
                                                    IMAGE_GUARD_CF_FUNCTION_TABLE_SIZE_SHIFT);
  std::vector<guard_entry> old_entries;
  status = read_old_table(image, length, info, fields, stride, old_entries);
  if (status != 0) return status;

  std::vector<std::uint32_t> functions = exported_functions(image, info);
  std::vector<guard_entry> merged;
  merged.reserve(old_entries.size() + functions.size());
  std::size_t o = 0;
  std::uint32_t added = 0;
  for (std::uint32_t rva : functions) {
    while (o < old_entries.size() && old_entries[o].rva < rva) merged.push_back(old_entries[o++]);
    if (o < old_entries.size() && old_entries[o].rva == rva) continue;
    merged.push_back({rva, false, 0});
    ++added;
  }
  while (o < old_entries.size()) merged.push_back(old_entries[o++]);
  // The export fill writes the whole raw data of .edata: a table that lies
  // there (as after an earlier run) must be written again behind the new
  // export data, or its pointer would be left on zeros.
  if (added == 0 && !table_in_export_section(info, length, fields, image, stride)) {
    print_hint("Control Flow Guard table: every exported function already listed (%ld).\n",
               static_cast<long>(functions.size()));
    return 0;
  }

  table.rewrite = true;
  table.load_config_rva = fields.load_config_rva;
  table.stride = stride;
  table.added = added;
  table.entries = static_cast<std::uint32_t>(merged.size());
  table.bytes.assign(merged.size() * stride, 0);
  for (std::size_t i = 0; i < merged.size(); ++i) {
    std::uint8_t* out = table.bytes.data() + i * stride;
    write_int32_le_buf(out, merged[i].rva);
    // An entry the linker wrote keeps its flag bytes; a new one has none set.
    if (merged[i].old)
      std::memcpy(out + GUARD_CF_ENTRY_RVA_SIZE, image + merged[i].old_position + GUARD_CF_ENTRY_RVA_SIZE,
                  stride - GUARD_CF_ENTRY_RVA_SIZE);
  }
  return 0;
}

export_section_tail guard_cf_tail(const guard_cf_table& table) {
  if (!table.rewrite) return export_section_tail();
  return {GUARD_CF_TABLE_ALIGN, table.bytes.size()};
}

int write_guard_cf_table(std::uint8_t* image, std::uint32_t length, pe_info& info,
                         const guard_cf_table& table, std::uint32_t export_bytes) {
  if (!table.rewrite) return 0;
  int index = get_section_index(export_section_name, info);
  std::uint32_t lc_raw = 0;
  std::uint32_t fields_end = info.pe32_plus ? LC64_GUARD_FIELDS_END : LC32_GUARD_FIELDS_END;
  if (index <= 0 || !raw_position_of_rva(info, length, table.load_config_rva, fields_end, lc_raw)) {
    std::printf("The load configuration at RVA %08lXh can no longer be found!\n",
                static_cast<unsigned long>(table.load_config_rva));
    return -2;
  }
  const pe_section& section = *info.sections[index];
  std::uint32_t offset = static_cast<std::uint32_t>(round_up(export_bytes, GUARD_CF_TABLE_ALIGN));
  std::uint64_t size = table.bytes.size();
  // The export builder kept the room guard_cf_tail asked for; this only
  // guards the buffer.
  if (offset > section.raw_size || size > section.raw_size - offset ||
      !range_fits_image(length, static_cast<std::uint64_t>(section.raw_offset) + offset, size)) {
    std::printf("The Control Flow Guard table (%lu bytes) does not fit section '%s'!\n",
                static_cast<unsigned long>(size), export_section_name);
    return -2;
  }
  std::memcpy(image + section.raw_offset + offset, table.bytes.data(), table.bytes.size());

  std::uint8_t* lc = image + lc_raw;
  std::uint32_t table_rva = section.rva + offset;
  write_pointer_field(lc + (info.pe32_plus ? LC64_GUARD_CF_FUNCTION_TABLE : LC32_GUARD_CF_FUNCTION_TABLE),
                      info, info.image_base + table_rva);
  write_pointer_field(lc + (info.pe32_plus ? LC64_GUARD_CF_FUNCTION_COUNT : LC32_GUARD_CF_FUNCTION_COUNT),
                      info, table.entries);
  std::uint8_t* flags = lc + (info.pe32_plus ? LC64_GUARD_FLAGS : LC32_GUARD_FLAGS);
  write_int32_le_buf(flags, read_int32_le_buf(flags) | IMAGE_GUARD_CF_FUNCTION_TABLE_PRESENT);
  raise_section_virtual_size(image, info, index, offset + static_cast<std::uint32_t>(size));
  print_hint("Control Flow Guard table: %ld exported functions added, %ld entries at RVA %08lXh.\n",
             static_cast<long>(table.added), static_cast<long>(table.entries),
             static_cast<unsigned long>(table_rva));
  return 0;
}

int guard_cf_field_relocation(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                              relocation_entry& entry, bool& wanted) {
  wanted = false;
  guard_fields fields;
  int status = locate_guard_fields(image, length, info, fields);
  if (status != 0 || !fields.present) return status;
  if (read_pointer_field(image + fields.load_config_raw + fields.table_field, info) == 0) return 0;
  const std::uint32_t field_rva = fields.load_config_rva + fields.table_field;
  const int slot = get_rva_section_index(field_rva, info);
  if (slot <= 0) return 0;  // left to ensure_guard_cf_relocation, which reports it
  entry = relocation_entry();
  entry.seg = static_cast<std::uint16_t>(slot);
  entry.offset = field_rva - info.sections[slot]->rva;
  entry.method = static_cast<std::uint8_t>(info.pe32_plus ? IMAGE_REL_BASED_DIR64 : IMAGE_REL_BASED_HIGHLOW);
  wanted = true;
  return 0;
}

// The loader rebases GuardCFFunctionTable like any other pointer, through a
// base relocation at the field. A linker writes one only when its table is
// not empty, and an .RMAP list may leave it out, so when the image carries
// base relocations and the field is set, one is added after the others if
// it is missing. Blocks need not come in page order.
int ensure_guard_cf_relocation(std::uint8_t* image, std::uint32_t length, pe_info& info, bool* no_room) {
  if (no_room != nullptr) *no_room = false;
  guard_fields fields;
  int status = locate_guard_fields(image, length, info, fields);
  if (status != 0 || !fields.present) return status;
  if (read_pointer_field(image + fields.load_config_raw + fields.table_field, info) == 0) return 0;
  const std::uint32_t field_rva = fields.load_config_rva + fields.table_field;
  const int type = info.pe32_plus ? IMAGE_REL_BASED_DIR64 : IMAGE_REL_BASED_HIGHLOW;
  std::uint32_t blocks_rva = 0;
  std::uint32_t blocks_size = 0;
  if (info.datadir_count > IMAGE_DIRECTORY_ENTRY_BASERELOC) {
    const std::uint8_t* entry = image + datadir_entry_position(info, IMAGE_DIRECTORY_ENTRY_BASERELOC);
    blocks_rva = read_int32_le_buf(entry);
    blocks_size = read_int32_le_buf(entry + 4);
  }
  if (blocks_rva == 0 || blocks_size == 0) {
    // Only an image whose relocations were stripped stays at its base; the
    // loader moves any other without fixing anything up, table pointer
    // included. Making a .reloc is for the relocation builder, so the run
    // is refused with the line its list needs.
    if (read_int16_le_buf(image + header_field_position(info, HF_CHARACTERISTICS)) &
        IMAGE_FILE_RELOCS_STRIPPED)
      return 0;
    int slot = get_rva_section_index(field_rva, info);
    std::printf(
        "The image has no base relocations, so the Control Flow Guard table's address at RVA %08lXh would "
        "not "
        "be rebased!\n",
        static_cast<unsigned long>(field_rva));
    print_hint("Rebuild the relocations with -r from an .RMAP file that lists it: %04X:%08lX %s\n",
               static_cast<unsigned>(slot > 0 ? slot : 0),
               static_cast<unsigned long>(slot > 0 ? field_rva - info.sections[slot]->rva : field_rva),
               info.pe32_plus ? "DIR64" : "HIGHLOW");
    return -2;
  }
  std::uint32_t raw = 0;
  int index = 0;
  if (!raw_position_of_rva(info, length, blocks_rva, blocks_size, raw, &index)) {
    std::printf("The base relocations at RVA %08lXh (%lu bytes) lie outside the image's raw data!\n",
                static_cast<unsigned long>(blocks_rva), static_cast<unsigned long>(blocks_size));
    print_hint("Data-directory entry 5 is damaged; rebuild the relocations with -r.\n");
    return -2;
  }
  bool found = false;
  status = find_block_relocation(image, raw, blocks_rva, blocks_size, field_rva, type, found);
  if (status != 0 || found) return status;

  bool full = false;
  status = append_relocation_block(image, length, info, index, raw, blocks_rva, blocks_size, field_rva, type,
                                   full);
  if (status != 0) return status;
  if (full) {
    // The caller can write the blocks again with room made for this one.
    if (no_room != nullptr) {
      *no_room = true;
      return 0;
    }
    std::printf(
        "Section '%s' has no room for the base relocation of the Control Flow Guard table's address at RVA "
        "%08lXh!\n",
        info.sections[index]->name, static_cast<unsigned long>(field_rva));
    print_hint("Rebuild the relocations with -r from an .RMAP file that lists it.\n");
    return -2;
  }
  print_hint("Added the base relocation of the Control Flow Guard table's address at RVA %08lXh.\n",
             static_cast<unsigned long>(field_rva));
  return 0;
}
