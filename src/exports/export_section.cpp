// The export section builder: lays out the export directory, its address,
// ordinal and name-pointer tables, the module name and the names in .edata,
// in the room the layout step gives it, and points data-directory entry 0 at
// what it wrote. What goes behind the export data (the guard table) is the
// caller's: the builder only keeps room for it.
#include <cstdio>
#include <cstring>

#include "exports/exports.h"
#include "io/image_file.h"
#include "io/messages.h"
#include "pe/file_layout.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/export_record.h"

const char export_end_str[] = "Blessed are those who have not seen and yet believe";
static constexpr std::uint32_t EXPORT_END_STR_LENGTH = sizeof export_end_str - 1;  // 51, no terminator

// Raw positions of the pieces of the export data, all derived from R, n and L.
struct export_layout {
  std::uint32_t directory;      // R
  std::uint32_t address_table;  // R + 40
  std::uint32_t ordinal_table;  // R + 40 + 4n
  std::uint32_t name_pointers;  // R + 40 + 6n
  std::uint32_t module_name;    // R + 40 + 10n
  std::uint32_t names;          // R + 40 + 10n + L
  std::uint32_t end;            // R + S
  std::uint32_t rva_delta;      // rva - R: adds to a raw position to give its RVA
};

// The module name and its terminator, rounded up to 8 bytes.
static std::uint32_t module_name_field_length(const char* module_name) {
  std::uint64_t length = std::strlen(module_name) + 1;
  return static_cast<std::uint32_t>(round_up(length, MODULE_NAME_ALIGN));
}

// Where the directory and its tables go in `section`: `slots` address-table
// slots and `names` names, the module name field of `module_field` bytes.
static export_layout lay_export_tables(const pe_section& section, std::uint32_t slots, std::uint32_t names,
                                       std::uint32_t module_field) {
  export_layout layout;
  layout.directory = section.raw_offset;
  layout.address_table = layout.directory + EXPORT_DIRECTORY_SIZE;
  layout.ordinal_table = layout.address_table + EXPORT_ADDRESS_SIZE * slots;
  layout.name_pointers = layout.ordinal_table + EXPORT_ORDINAL_SIZE * names;
  layout.module_name = layout.name_pointers + EXPORT_NAME_POINTER_SIZE * names;
  layout.names = layout.module_name + module_field;
  layout.end = section.raw_offset + section.raw_size;
  layout.rva_delta = section.rva - section.raw_offset;
  return layout;
}

static std::uint32_t fixed_export_bytes(std::uint32_t module_field, std::uint32_t n) {
  return module_field + EXPORT_DIRECTORY_SIZE +
         n * (EXPORT_ADDRESS_SIZE + EXPORT_ORDINAL_SIZE + EXPORT_NAME_POINTER_SIZE);
}

std::uint32_t compute_pe_export_section_size(const char* module_name, const pe_info& info) {
  std::uint32_t n = static_cast<std::uint32_t>(info.exports_count);
  std::uint32_t size = fixed_export_bytes(module_name_field_length(module_name), n);
  for (int i = 0; i < info.exports_count; ++i) {
    prefetch_export_entry(info.exports, i, info.exports_count);
    if (info.exports[i]) size += static_cast<std::uint32_t>(std::strlen(info.exports[i]->dstname) + 1);
  }
  return size;
}

static int update_pe_export_section_content(std::uint8_t* image, std::uint32_t length,
                                            const char* module_name, pe_info& info, std::uint32_t needed);

// Bytes the section holds for `export_bytes` of export data and the tail
// behind it.
static std::uint32_t section_bytes_with_tail(std::uint32_t export_bytes, const export_section_tail& tail) {
  const std::uint64_t size = round_up(export_bytes, tail.align) + tail.size;
  // Too large for any section: the size checks that follow refuse it.
  return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
}

int create_or_update_export_section(image_buffer& image, std::uint32_t& length, const char* module_name,
                                    pe_info& info, const export_section_tail& tail, std::uint32_t* data_end) {
  int status = check_export_segments(info);
  if (status != 0) return status;
  const std::uint32_t export_bytes = compute_pe_export_section_size(module_name, info);
  if (data_end != nullptr) *data_end = export_bytes;
  std::uint32_t needed = section_bytes_with_tail(export_bytes, tail);
  // The fill demands the name space below however short the names are, so
  // a section that holds the data but not that space is too small as well:
  // it grows or is replaced like one that cannot hold the data.
  std::uint32_t minimum = fixed_export_bytes(module_name_field_length(module_name),
                                             static_cast<std::uint32_t>(info.exports_count)) +
                          MIN_EXPORT_NAME_SPACE;
  const std::uint32_t room = needed > minimum ? needed : minimum;
  section_request request = {export_section_name,          room,     room,
                             IMAGE_DIRECTORY_ENTRY_EXPORT, "Export", "Remove some MAP entries to fix this."};
  int index = make_section_room(image, length, info, request);
  if (index < 0) return index;
  return update_pe_export_section_content(image.get(), length, module_name, info, needed);
}

// The directory's own fields that differ between a new directory and a
// kept one; the rest follow from the layout.
struct export_directory_fields {
  std::uint32_t base;
  std::uint16_t major_version;
  std::uint16_t minor_version;
  std::uint32_t functions;
  std::uint32_t names;
};

static void write_export_directory(std::uint8_t* image, const export_layout& layout,
                                   const export_directory_fields& fields) {
  std::uint8_t* d = image + layout.directory;
  write_int32_le_buf(d + ED_CHARACTERISTICS, 0);
  write_int32_le_buf(d + ED_TIME_DATE_STAMP, export_time_stamp());
  write_int16_le_buf(d + ED_MAJOR_VERSION, fields.major_version);
  write_int16_le_buf(d + ED_MINOR_VERSION, fields.minor_version);
  write_int32_le_buf(d + ED_NAME, layout.module_name + layout.rva_delta);
  write_int32_le_buf(d + ED_BASE, fields.base);
  write_int32_le_buf(d + ED_NUMBER_OF_FUNCTIONS, fields.functions);
  write_int32_le_buf(d + ED_NUMBER_OF_NAMES, fields.names);
  write_int32_le_buf(d + ED_ADDRESS_OF_FUNCTIONS, layout.address_table + layout.rva_delta);
  write_int32_le_buf(d + ED_ADDRESS_OF_NAMES, layout.name_pointers + layout.rva_delta);
  write_int32_le_buf(d + ED_ADDRESS_OF_NAME_ORDINALS, layout.ordinal_table + layout.rva_delta);
}

static void write_module_name(std::uint8_t* image, const export_layout& layout, const char* module_name,
                              std::uint32_t module_field) {
  std::memset(image + layout.module_name, 0, module_field);
  std::memcpy(image + layout.module_name, module_name, std::strlen(module_name));
}

// What every export fill ends with, once its data ends at `p`: the filler
// sentence at the end of the section where it fits, the room used, the
// VirtualSize raised to cover the data, and entry 0 pointed at it.
static int finish_export_section(std::uint8_t* image, pe_info& info, int index, const export_layout& layout,
                                 std::uint32_t p) {
  const pe_section& section = *info.sections[index];
  if (layout.end - p >= EXPORT_END_STR_LENGTH) {
    std::memset(image + p, 0, layout.end - EXPORT_END_STR_LENGTH - p);
    std::memcpy(image + layout.end - EXPORT_END_STR_LENGTH, export_end_str, EXPORT_END_STR_LENGTH);
  }
  std::uint32_t used = p - layout.directory;
  std::printf("Used %ld bytes in the export section; %ld remain free.\n", static_cast<long>(used),
              static_cast<long>(section.raw_size - used));
  // An existing section may declare a VirtualSize below what was just
  // written (GNU ld sizes an empty .edata to its 40-byte directory and name);
  // readers then reject a directory that runs past the section's end.
  raise_section_virtual_size(image, info, index, used);
  // The loader finds the directory only through entry 0, so it must describe
  // what was just written, also when the section existed before.
  return write_data_directory_entry(image, info, IMAGE_DIRECTORY_ENTRY_EXPORT, section.rva, used);
}

static void write_export_ordinal_table(std::uint8_t* image, const export_layout& layout,
                                       const pe_info& info) {
  for (int i = 0; i < info.exports_count; ++i) {
    std::uint32_t ordinal = info.exports[i] ? static_cast<std::uint32_t>(i) : 0;
    write_int16_le_buf(image + layout.ordinal_table + EXPORT_ORDINAL_SIZE * static_cast<std::uint32_t>(i),
                       ordinal);
  }
}

// Writes the names back to back from layout.names, and for every slot its
// address and its name pointer: one pass over the entries, which lie
// scattered over megabytes. Returns the end of the last name written and
// sets `written`; a name that does not fit empties its slot and stops the
// writing of names, as an empty slot does.
static std::uint32_t write_export_names_and_tables(std::uint8_t* image, const export_layout& layout,
                                                   pe_info& info, std::uint32_t& written) {
  std::uint32_t p = layout.names;
  written = 0;
  bool naming = true;
  for (int j = 0; j < info.exports_count; ++j) {
    prefetch_export_entry(info.exports, j, info.exports_count);
    export_entry* entry = info.exports[j];
    if (entry == nullptr) naming = false;
    if (naming) {
      entry->name_rva = p + layout.rva_delta;
      std::uint32_t name_length = static_cast<std::uint32_t>(std::strlen(entry->dstname));
      if (static_cast<std::uint64_t>(p) + name_length < layout.end) {
        std::memcpy(image + p, entry->dstname, name_length + 1);
        p += name_length + 1;
        ++written;
      } else {
        std::printf("Function names space exceeded on func. %ld!\n", static_cast<long>(j));
        print_hint("Cut the .MAP file or make bigger section to fix this.\n");
        entry->name_rva = 0;
        info.exports[j] = nullptr;
        entry = nullptr;
        naming = false;
      }
    }
    const std::uint32_t index = static_cast<std::uint32_t>(j);
    std::uint32_t rva = 0;
    if (entry != nullptr) resolve_segment_rva(info, entry->seg, entry->offset, rva);
    write_int32_le_buf(image + layout.address_table + EXPORT_ADDRESS_SIZE * index, rva);
    write_int32_le_buf(image + layout.name_pointers + EXPORT_NAME_POINTER_SIZE * index,
                       entry != nullptr ? entry->name_rva : 0);
  }
  return p;
}

// Finds .edata and checks that the fill may write it: its raw data inside
// the file, its room against the next section, data-directory entry 0.
// Sets `index` and returns 0, or -2 after the message.
static int locate_export_section(const pe_info& info, std::uint32_t length, int& index) {
  index = locate_named_section(info, export_section_name, "Export",
                               "Create the export section, or rename it to fix the problem.");
  if (index < 0) return -2;
  const pe_section& section = *info.sections[index];
  int status = check_section_raw_range(section, export_section_name, length);
  if (status == 0) status = check_section_fill_room(info, index, export_section_name);
  if (status == 0) status = check_data_directory_entry(info, IMAGE_DIRECTORY_ENTRY_EXPORT);
  return status;
}

// Writes the export data; `needed` is what the list needs, as
// compute_pe_export_section_size gives it, so that the room in memory is
// checked before anything changes.
static int update_pe_export_section_content(std::uint8_t* image, std::uint32_t length,
                                            const char* module_name, pe_info& info, std::uint32_t needed) {
  std::uint32_t module_field = module_name_field_length(module_name);
  int index = -1;
  int status = locate_export_section(info, length, index);
  if (status != 0) return status;
  const pe_section& section = *info.sections[index];

  std::uint32_t n = static_cast<std::uint32_t>(info.exports_count);
  std::int64_t name_space = static_cast<std::int64_t>(section.raw_size) - fixed_export_bytes(module_field, n);
  if (name_space < static_cast<std::int64_t>(MIN_EXPORT_NAME_SPACE)) {
    std::printf("Cannot put %d entries in small export section!\n", static_cast<int>(MIN_EXPORT_NAME_SPACE));
    print_hint("Cut the .MAP file or make bigger section to fix this.\n");
    return -2;
  }
  // All names fit when the section holds what the list needs; otherwise the
  // writing stops inside the raw data. Either way this bounds what is used.
  const std::uint32_t data_bound = needed < section.raw_size ? needed : section.raw_size;
  status = check_section_virtual_room(info, index, data_bound, export_section_name);
  if (status == 0) status = check_exports_outside_range(info, section.rva, data_bound, section.name);
  if (status != 0) return status;
  const export_layout layout = lay_export_tables(section, n, n, module_field);

  write_module_name(image, layout, module_name, module_field);
  std::uint32_t written = 0;
  std::uint32_t p = write_export_names_and_tables(image, layout, info, written);
  std::printf("Created %ld function export names in .DLL.\n", static_cast<long>(written));
  write_export_directory(image, layout, {1, 0, 0, written, written});
  print_hint("Export section header updated.\n");
  write_export_ordinal_table(image, layout, info);
  print_hint("Created %ld function export ordinals in .DLL.\n", static_cast<long>(n));
  print_hint("Created %ld function addresses in .DLL.\n", static_cast<long>(n));
  print_hint("Placed %ld function name offsets in .DLL.\n", static_cast<long>(n));
  return finish_export_section(image, info, index, layout, p);
}

// ---- a kept directory with the new names added ----

// Bytes the merged directory needs: directory, address table of every slot,
// ordinal and name-pointer tables of every name, the module name rounded to
// 8 bytes, the names and the forwarder texts with their terminators.
static std::uint32_t kept_export_bytes(const char* module_name, const merged_export_directory& merged) {
  std::uint64_t size = EXPORT_DIRECTORY_SIZE + module_name_field_length(module_name) +
                       std::uint64_t{EXPORT_ADDRESS_SIZE} * merged.addresses.size() +
                       std::uint64_t{EXPORT_ORDINAL_SIZE + EXPORT_NAME_POINTER_SIZE} * merged.names.size();
  for (const merged_export_name& name : merged.names) size += std::strlen(name.name) + 1;
  for (std::size_t index = 0; index < merged.addresses.size() && index < merged.forwarders->size(); ++index)
    if (!(*merged.forwarders)[index].empty()) size += (*merged.forwarders)[index].size() + 1;
  return static_cast<std::uint32_t>(size);
}

// Refuses a kept export whose address lies where the new export data goes:
// the loader would take it for a forwarder, and the data it points at is
// overwritten. Returns 0 or -2 after the message.
static int check_kept_outside_range(const merged_export_directory& merged, std::uint32_t rva,
                                    std::uint32_t size, const char* section_name) {
  for (std::uint32_t index = 0; index < merged.first_new && index < merged.addresses.size(); ++index) {
    std::uint32_t address = merged.addresses[index];
    bool forwarder = index < merged.forwarders->size() && !(*merged.forwarders)[index].empty();
    if (address == 0 || forwarder || !ranges_overlap(address, 1, rva, size)) continue;
    std::printf(
        "The image's export of ordinal %lu at RVA %08lXh lies inside the export data that section '%s' "
        "receives (RVA %08lXh, %08lXh bytes)!\n",
        static_cast<unsigned long>(merged.base + index), static_cast<unsigned long>(address), section_name,
        static_cast<unsigned long>(rva), static_cast<unsigned long>(size));
    print_hint("Its exports cannot be kept in this image.\n");
    return -2;
  }
  return 0;
}

// Writes the merged directory at the start of .edata, which must hold
// `needed` bytes (the tail behind the directory included). Returns 0 or -2.
static int fill_kept_export_section(std::uint8_t* image, std::uint32_t length, const char* module_name,
                                    pe_info& info, merged_export_directory& merged, std::uint32_t needed) {
  int index = -1;
  int status = locate_export_section(info, length, index);
  if (status != 0) return status;
  const pe_section& section = *info.sections[index];
  if (section.raw_size < needed) {
    std::printf("The export section holds %lu bytes; the kept and new exports need %lu!\n",
                static_cast<unsigned long>(section.raw_size), static_cast<unsigned long>(needed));
    return -2;
  }
  status = check_section_virtual_room(info, index, needed, export_section_name);
  if (status == 0) status = check_exports_outside_range(info, section.rva, needed, section.name);
  if (status == 0) status = check_kept_outside_range(merged, section.rva, needed, section.name);
  if (status != 0) return status;

  const std::uint32_t slots = static_cast<std::uint32_t>(merged.addresses.size());
  const std::uint32_t n = static_cast<std::uint32_t>(merged.names.size());
  const std::uint32_t module_field = module_name_field_length(module_name);
  const export_layout layout = lay_export_tables(section, slots, n, module_field);

  write_module_name(image, layout, module_name, module_field);
  std::uint32_t p = layout.names;
  for (std::uint32_t i = 0; i < n; ++i) {
    const merged_export_name& name = merged.names[i];
    std::size_t size = std::strlen(name.name) + 1;
    std::memcpy(image + p, name.name, size);
    write_int32_le_buf(image + layout.name_pointers + EXPORT_NAME_POINTER_SIZE * i, p + layout.rva_delta);
    write_int16_le_buf(image + layout.ordinal_table + EXPORT_ORDINAL_SIZE * i, name.index);
    p += static_cast<std::uint32_t>(size);
  }
  // The loader takes an address inside entry 0's range for a forwarder, so
  // the texts move into the new export data.
  for (std::uint32_t slot = 0; slot < slots; ++slot) {
    if (slot < merged.forwarders->size() && !(*merged.forwarders)[slot].empty()) {
      const std::string& target = (*merged.forwarders)[slot];
      std::memcpy(image + p, target.c_str(), target.size() + 1);
      merged.addresses[slot] = p + layout.rva_delta;
      p += static_cast<std::uint32_t>(target.size() + 1);
    }
    write_int32_le_buf(image + layout.address_table + EXPORT_ADDRESS_SIZE * slot, merged.addresses[slot]);
  }
  write_export_directory(image, layout, {merged.base, merged.major_version, merged.minor_version, slots, n});
  std::printf("Created %ld function export names in .DLL (%ld kept, %ld new), %ld ordinals from %lu.\n",
              static_cast<long>(n), merged.kept_named, static_cast<long>(info.exports_count),
              static_cast<long>(slots), static_cast<unsigned long>(merged.base));
  return finish_export_section(image, info, index, layout, p);
}

int create_or_update_kept_export_section(image_buffer& image, std::uint32_t& length, const char* module_name,
                                         pe_info& info, merged_export_directory& merged,
                                         const export_section_tail& tail, std::uint32_t* data_end) {
  int status = check_export_segments(info);
  if (status != 0) return status;
  const std::uint32_t export_bytes = kept_export_bytes(module_name, merged);
  if (data_end != nullptr) *data_end = export_bytes;
  std::uint32_t needed = section_bytes_with_tail(export_bytes, tail);
  section_request request = {export_section_name,          needed,   needed,
                             IMAGE_DIRECTORY_ENTRY_EXPORT, "Export", "Remove some MAP entries to fix this."};
  int index = make_section_room(image, length, info, request);
  if (index < 0) return index;
  return fill_kept_export_section(image.get(), length, module_name, info, merged, needed);
}
