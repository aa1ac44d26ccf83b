// The file layout step: a builder asks for room for N bytes in a named
// section, and the answer is a section that has it (the existing one, the
// existing one grown in place, or a new one). The whole change is worked out
// as a layout_plan, checked, and only then applied, so a refusal leaves every
// byte of the image as it was.
#include "pe/file_layout.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <numeric>

#include "io/image_file.h"
#include "io/messages.h"
#include "io/status.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"

// The loader maps a section at its PointerToRawData when SectionAlignment is
// below the page size, so such images keep VirtualAddress == PointerToRawData.
static constexpr std::uint32_t PAGE_SIZE = 0x1000;
// The certificate table must start on an 8-byte boundary.
static constexpr std::uint32_t CERTIFICATE_ALIGNMENT = 8;
static constexpr std::uint64_t MAX_IMAGE_LENGTH = 0x7FFFFFFF;
static constexpr std::uint64_t MAX_32 = 0xFFFFFFFF;
// Most zero bytes a low-alignment image is padded with to bring a new
// section's file offset up to its address.
static constexpr std::uint64_t MAX_ADDRESS_PADDING = 16u << 20;

static std::uint32_t header_value(const std::uint8_t* image, const pe_info& info, pe_header_field field) {
  return read_int32_le_buf(image + header_field_position(info, field));
}

std::uint64_t map_file_offset(const layout_plan& plan, std::uint64_t offset) {
  std::uint64_t mapped = offset;
  for (int i = 0; i < plan.move_count; ++i) {
    if (offset >= plan.moves[i].at) mapped += plan.moves[i].by;
  }
  return mapped;
}

// The certificate table's file offset (data-directory entry 4), or 0.
static std::uint32_t certificate_offset(const std::uint8_t* image, const pe_info& info) {
  if (info.datadir_count <= IMAGE_DIRECTORY_ENTRY_SECURITY) return 0;
  return read_int32_le_buf(image + datadir_entry_position(info, IMAGE_DIRECTORY_ENTRY_SECURITY));
}

// How far data at or after `at` may move: whole FileAlignment steps, which
// keep every later section aligned, and 8-byte steps as well when the
// certificate table is among the moved data.
static std::uint64_t move_step(const std::uint8_t* image, const pe_info& info, std::uint64_t at,
                               std::uint32_t file_alignment) {
  std::uint32_t certificates = certificate_offset(image, info);
  if (certificates != 0 && certificates >= at)
    return std::lcm<std::uint64_t>(file_alignment, CERTIFICATE_ALIGNMENT);
  return file_alignment;
}

static bool alignments_usable(std::uint32_t file_alignment, std::uint32_t section_alignment) {
  return file_alignment != 0 && section_alignment != 0 && file_alignment <= MAX_FILE_ALIGNMENT;
}

// Facts about the raw data of the sections that every plan needs.
struct raw_extent {
  bool any;                  // some section holds bytes of the file
  std::uint64_t lowest;      // lowest PointerToRawData of those
  std::uint64_t highest;     // highest unrounded raw end of those
  int highest_slot;          // the section that ends there
  std::uint64_t top_rva;     // highest rva + extent of any section
  std::uint64_t lowest_rva;  // lowest VirtualAddress of any section
};

static raw_extent measure_sections(const pe_info& info) {
  raw_extent e = {false, 0, 0, 0, 0, MAX_32 + 1};
  for (int s = 1; s <= info.sections_count; ++s) {
    const pe_section& section = *info.sections[s];
    std::uint64_t end_rva = static_cast<std::uint64_t>(section.rva) + section_extent(section);
    if (end_rva > e.top_rva) e.top_rva = end_rva;
    if (section.rva < e.lowest_rva) e.lowest_rva = section.rva;
    if (section.raw_size == 0) continue;
    std::uint64_t end = static_cast<std::uint64_t>(section.raw_offset) + section.raw_size;
    if (!e.any || section.raw_offset < e.lowest) e.lowest = section.raw_offset;
    if (!e.any || end > e.highest) {
      e.highest = end;
      e.highest_slot = s;
    }
    e.any = true;
  }
  return e;
}

// True when the raw data of slot `index` lies inside the image, after the
// section table, and clear of every other section's raw data: only then can
// it grow without moving bytes that are not its own. Prints nothing.
static bool raw_data_is_own(const pe_info& info, int index, std::uint32_t length) {
  const pe_section& section = *info.sections[index];
  if (section.raw_size == 0 || !range_fits_image(length, section.raw_offset, section.raw_size)) return false;
  if (section.raw_offset < section_table_end(info)) return false;
  for (int s = 1; s <= info.sections_count; ++s) {
    const pe_section& other = *info.sections[s];
    if (s == index || other.raw_size == 0) continue;
    if (ranges_overlap(section.raw_offset, section.raw_size, other.raw_offset, other.raw_size)) return false;
  }
  return true;
}

// Plans slot `index` grown in place to hold `size` bytes. Returns true with
// the plan filled, or false (printing nothing) when the grown section would
// reach the next section's addresses or cannot move what follows it.
static bool plan_growth(const std::uint8_t* image, std::uint32_t length, const pe_info& info, int index,
                        std::uint32_t size, layout_plan& plan) {
  std::uint32_t file_alignment = header_value(image, info, HF_FILE_ALIGNMENT);
  std::uint32_t section_alignment = header_value(image, info, HF_SECTION_ALIGNMENT);
  if (!alignments_usable(file_alignment, section_alignment) || !raw_data_is_own(info, index, length))
    return false;
  const pe_section& section = *info.sections[index];
  std::uint64_t raw_size = round_up(size, file_alignment);
  // VirtualSize stays what the section holds; the builder raises it to what
  // it writes. The whole raw data must still fit below the next section.
  std::uint64_t vsize = section.vsize;
  std::uint64_t extent = vsize > raw_size ? vsize : raw_size;
  std::uint64_t next_rva = MAX_32 + 1;
  for (int s = 1; s <= info.sections_count; ++s) {
    const pe_section& other = *info.sections[s];
    if (s != index && other.rva > section.rva && other.rva < next_rva) next_rva = other.rva;
  }
  if (section.rva + extent > next_rva) return false;
  std::uint64_t at = static_cast<std::uint64_t>(section.raw_offset) + section.raw_size;
  // Moving a later section's raw data would part it from its address.
  if (section_alignment < PAGE_SIZE) {
    for (int s = 1; s <= info.sections_count; ++s) {
      if (s != index && info.sections[s]->raw_offset != 0 && info.sections[s]->raw_offset >= at) return false;
    }
  }
  // With nothing after the section, the file only gets longer.
  std::uint64_t by =
      at < length ? round_up(raw_size - section.raw_size, move_step(image, info, at, file_alignment)) : 0;
  std::uint64_t new_length = at < length ? length + by : section.raw_offset + raw_size;
  if (new_length > MAX_IMAGE_LENGTH) return false;
  plan.answer = LAYOUT_GROWN;
  plan.slot = index;
  plan.section = section;
  plan.section.raw_size = static_cast<std::uint32_t>(raw_size);
  plan.section.vsize = static_cast<std::uint32_t>(vsize);
  plan.move_count = 0;
  if (by != 0)
    plan.moves[plan.move_count++] = {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(by)};
  plan.new_length = static_cast<std::uint32_t>(new_length);
  std::uint64_t end = round_up(section.rva + extent, section_alignment);
  if (end > MAX_32) end = MAX_32;
  std::uint32_t size_of_image = header_value(image, info, HF_SIZE_OF_IMAGE);
  plan.size_of_image = end > size_of_image ? static_cast<std::uint32_t>(end) : size_of_image;
  return true;
}

// A name for a too-small section that the lookup by name can never take for
// the real one: "~edata" for ".edata", with a digit added while taken.
static bool choose_retired_name(const pe_info& info, const char* name, char* retired) {
  const char* stem = name[0] == '.' ? name + 1 : name;
  for (int n = 1; n <= 9; ++n) {
    if (n == 1)
      std::snprintf(retired, SECTION_NAME_SIZE + 1, "~%.7s", stem);
    else
      std::snprintf(retired, SECTION_NAME_SIZE + 1, "~%.6s%d", stem, n);
    if (get_section_index(retired, info) <= 0) return true;
  }
  return false;
}

// Why no new section can be planned, and what its message names. The plan
// finds the reason without printing: a caller that has another way out
// tries it first, and prints the reason only when it refuses.
enum new_section_refusal_kind {
  NEW_SECTION_PLANNED,
  NEW_SECTION_BAD_ALIGNMENTS,  // first: FileAlignment, second: SectionAlignment
  NEW_SECTION_NO_SECTIONS,
  NEW_SECTION_TOO_MANY_SECTIONS,  // first: the section count it would take
  NEW_SECTION_NAME_TAKEN,         // slot: the section of that name
  NEW_SECTION_NO_DATADIR_ENTRY,   // index: the entry the image lacks
  NEW_SECTION_NO_RETIRED_NAME,    // slot: the section to retire
  NEW_SECTION_PAST_FILE_END,      // slot: the last body; first: its end aligned; second: the file's length
  NEW_SECTION_NO_HEADER_ROOM,     // first: the headers' size needed; second: the room below the first RVA
  NEW_SECTION_HEADER_GAP_DATA,    // index: the entry in the way; first: its size; second: its address
  NEW_SECTION_PADDING,            // first: the padding it would need
  NEW_SECTION_TOO_LARGE,
};

struct new_section_refusal {
  new_section_refusal_kind kind;
  int slot;
  int index;
  std::uint64_t first;
  std::uint64_t second;
};

static new_section_refusal refuse(new_section_refusal_kind kind, std::uint64_t first = 0,
                                  std::uint64_t second = 0, int slot = 0, int index = 0) {
  return {kind, slot, index, first, second};
}

// What data-directory entry `index` holds, for the messages.
static const char* data_directory_label(int index) {
  static const char* const labels[] = {
      "export directory",     "import directory",         "resource directory",
      "exception directory",  "certificate table",        "base relocation directory",
      "debug directory",      "architecture data",        "global pointer",
      "TLS directory",        "load configuration",       "bound import directory",
      "import address table", "delay import descriptors", "CLR runtime header",
      "reserved entry"};
  return index >= 0 && index < static_cast<int>(sizeof labels / sizeof labels[0]) ? labels[index] : "data";
}

// The new section header takes the 40 bytes after the section table, and
// nothing moves data that lies there (binding tools put the bound import
// directory right after the table). Every data-directory entry but
// `datadir_index`, which is pointed at the new section, is checked: a bound
// import directory there is dropped (`clear_bound_imports`), as the loader
// resolves the imports itself without it; any other such entry is refused,
// since the data it points at may in turn be pointed at from elsewhere
// (import names and thunks, chained unwind data) and cannot move safely.
// The certificate table's value is a file offset, the others are RVAs, but
// in the headers the two are the same. An entry with a size of 0 counts as
// one byte. Returns NEW_SECTION_PLANNED or the entry in the way.
static new_section_refusal check_header_gap_entries(const std::uint8_t* image, const pe_info& info,
                                                    int datadir_index, bool& clear_bound_imports) {
  clear_bound_imports = false;
  const std::uint64_t header_at = section_table_end(info);
  for (int index = 0; index < info.datadir_count; ++index) {
    if (index == datadir_index) continue;
    const std::uint8_t* entry = image + datadir_entry_position(info, index);
    std::uint32_t at = read_int32_le_buf(entry);
    std::uint32_t size = read_int32_le_buf(entry + 4);
    if (at == 0 || !ranges_overlap(at, size == 0 ? 1 : size, header_at, SECTION_HEADER_SIZE)) continue;
    if (index == IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT) {
      clear_bound_imports = true;
      continue;
    }
    return refuse(NEW_SECTION_HEADER_GAP_DATA, size, at, 0, index);
  }
  return refuse(NEW_SECTION_PLANNED);
}

// Prints why the new section `name` cannot be planned.
static void print_new_section_refusal(const pe_info& info, const char* name, const new_section_refusal& r) {
  switch (r.kind) {
    case NEW_SECTION_PLANNED:
      break;
    case NEW_SECTION_BAD_ALIGNMENTS:
      std::printf(
          "The PE file's alignments (FileAlignment %08lXh, SectionAlignment %08lXh) cannot place a new "
          "section!\n",
          static_cast<unsigned long>(r.first), static_cast<unsigned long>(r.second));
      print_hint("FileAlignment must be 1 to 64K and SectionAlignment nonzero; fix the optional header.\n");
      break;
    case NEW_SECTION_NO_SECTIONS:
      std::printf("The PE file has no sections for the new section '%s' to follow!\n", name);
      print_hint("The file is damaged or truncated; add the section manually.\n");
      break;
    case NEW_SECTION_TOO_MANY_SECTIONS:
      std::puts("The PE file has too many sections!");
      print_hint("Increasing MAX_SECTIONS_NUM to above %d will fix this.\n", static_cast<int>(r.first));
      break;
    case NEW_SECTION_NAME_TAKEN:
      std::printf("The PE file already contains a section named '%s'!\n", info.sections[r.slot]->name);
      print_hint(
          "It is not possible to add two sections with same name.\n Old section must be renamed or removed "
          "first.\n");
      break;
    case NEW_SECTION_NO_DATADIR_ENTRY:
      check_data_directory_entry(info, r.index);
      break;
    case NEW_SECTION_NO_RETIRED_NAME:
      std::printf("No free name is left for the old section '%s'!\n", info.sections[r.slot]->name);
      print_hint("Rename one of the sections named like it.\n");
      break;
    case NEW_SECTION_PAST_FILE_END:
      std::printf("The new section '%s' would start at RAW %08lXh, beyond the end of the %lu-byte file!\n",
                  name, static_cast<unsigned long>(r.first), static_cast<unsigned long>(r.second));
      print_hint("The raw data of section %d ('%s') runs past the end of the file; it is truncated.\n",
                 r.slot, info.sections[r.slot]->name);
      break;
    case NEW_SECTION_NO_HEADER_ROOM:
      std::puts("There's not enough free space to add new section header!");
      std::printf("The headers would need %lu bytes, but only %lu bytes lie below the first section's RVA.\n",
                  static_cast<unsigned long>(r.first), static_cast<unsigned long>(r.second));
      print_hint(
          "Adding a new section header would overwrite body of first section.\n Relink the image with more "
          "room for headers (lld-link /filealign:0x400, GNU ld --file-alignment,0x1000).\n");
      break;
    case NEW_SECTION_HEADER_GAP_DATA:
      std::printf(
          "The new section header would overwrite the %s (data-directory entry %d: %lu bytes at %08lXh) that "
          "lies in the headers after the section table!\n",
          data_directory_label(r.index), r.index, static_cast<unsigned long>(r.first),
          static_cast<unsigned long>(r.second));
      print_hint(
          "The header needs the %lu bytes from RAW %08lXh. Move that data out of the headers, or add the "
          "section manually.\n",
          static_cast<unsigned long>(SECTION_HEADER_SIZE),
          static_cast<unsigned long>(section_table_end(info)));
      break;
    case NEW_SECTION_PADDING:
      std::printf(
          "The new section '%s' would need %lu bytes of padding to keep its address at its file offset!\n",
          name, static_cast<unsigned long>(r.first));
      print_hint("SectionAlignment is below 4K, so the loader maps sections at their file offsets.\n");
      break;
    case NEW_SECTION_TOO_LARGE:
      std::printf("The new section '%s' does not fit the 32-bit image!\n", name);
      print_hint("The last section's address or size, or an alignment, is too large.\n");
      break;
  }
}

// Plans a new section named `name` of `size` bytes after everything else in
// the file and in memory, retiring slot `retire` (0: none) under another
// name. Returns NEW_SECTION_PLANNED, or why not; prints nothing.
static new_section_refusal plan_new_section(const std::uint8_t* image, std::uint32_t length,
                                            const pe_info& info, const char* name, std::uint32_t size,
                                            int datadir_index, int retire, layout_plan& plan) {
  std::uint32_t file_alignment = header_value(image, info, HF_FILE_ALIGNMENT);
  std::uint32_t section_alignment = header_value(image, info, HF_SECTION_ALIGNMENT);
  if (!alignments_usable(file_alignment, section_alignment))
    return refuse(NEW_SECTION_BAD_ALIGNMENTS, file_alignment, section_alignment);
  if (info.sections_count == 0) return refuse(NEW_SECTION_NO_SECTIONS);
  if (info.sections_count + 1 > MAX_SECTIONS_NUM - 1)
    return refuse(NEW_SECTION_TOO_MANY_SECTIONS, static_cast<std::uint64_t>(info.sections_count + 1));
  for (int s = 1; s <= info.sections_count; ++s) {
    if (s != retire && std::strncmp(info.sections[s]->name, name, SECTION_NAME_SIZE) == 0)
      return refuse(NEW_SECTION_NAME_TAKEN, 0, 0, s);
  }
  if (datadir_index >= info.datadir_count)
    return refuse(NEW_SECTION_NO_DATADIR_ENTRY, 0, 0, 0, datadir_index);
  char retired[SECTION_NAME_SIZE + 1] = {};
  if (retire > 0 && !choose_retired_name(info, name, retired))
    return refuse(NEW_SECTION_NO_RETIRED_NAME, 0, 0, retire);

  raw_extent e = measure_sections(info);
  // Trailing data (symbol table, certificates, overlay) starts where the last
  // body ends, rounded or not; without raw data it follows the headers (as
  // far as the file reaches: SizeOfHeaders is not trusted with a padding).
  std::uint64_t trailing = e.highest;
  if (!e.any) {
    std::uint32_t size_of_headers = header_value(image, info, HF_SIZE_OF_HEADERS);
    trailing = size_of_headers < length ? size_of_headers : length;
    if (trailing < section_table_end(info)) trailing = section_table_end(info);
  }
  if (e.any && e.highest > length)
    return refuse(NEW_SECTION_PAST_FILE_END, round_up(e.highest, file_alignment), length, e.highest_slot);
  std::uint64_t lowest_raw = e.any ? e.lowest : trailing;

  // Room for one more section header, growing SizeOfHeaders when needed.
  const std::uint64_t table_end = section_table_end(info) + SECTION_HEADER_SIZE;
  std::uint32_t size_of_headers = header_value(image, info, HF_SIZE_OF_HEADERS);
  std::uint64_t header_growth = 0;
  std::uint64_t new_size_of_headers = size_of_headers;
  if (table_end > lowest_raw) {
    header_growth = round_up(table_end - lowest_raw, move_step(image, info, lowest_raw, file_alignment));
    new_size_of_headers = round_up(table_end, file_alignment);
    if (new_size_of_headers > lowest_raw + header_growth) new_size_of_headers = lowest_raw + header_growth;
    // The loader maps the headers below the first section; data that
    // overlaps the section table cannot move out of its way.
    if (lowest_raw < section_table_end(info) || new_size_of_headers > e.lowest_rva)
      return refuse(NEW_SECTION_NO_HEADER_ROOM, new_size_of_headers,
                    e.lowest_rva <= MAX_32 ? e.lowest_rva : 0);
  } else if (table_end > size_of_headers) {
    // The room up to the first body is free to take.
    new_size_of_headers = round_up(table_end, file_alignment);
    std::uint64_t cap = lowest_raw < length ? lowest_raw : length;
    if (new_size_of_headers > cap) new_size_of_headers = cap;
  }

  bool clear_bound_imports = false;
  new_section_refusal gap = check_header_gap_entries(image, info, datadir_index, clear_bound_imports);
  if (gap.kind != NEW_SECTION_PLANNED) return gap;

  std::uint64_t raw_size = round_up(size, file_alignment);
  std::uint64_t vsize = round_up(raw_size, section_alignment);
  std::uint64_t rva = round_up(e.top_rva, section_alignment);
  std::uint64_t moved_trailing = trailing + header_growth;
  std::uint64_t raw_offset = round_up(moved_trailing, file_alignment);
  if (section_alignment < PAGE_SIZE) {
    std::uint64_t unit = std::lcm<std::uint64_t>(file_alignment, section_alignment);
    rva = round_up(rva > raw_offset ? rva : raw_offset, unit);
    // Sections far above the file's end (a huge .bss) would take as many
    // zero bytes: refused rather than written.
    if (rva - raw_offset > MAX_ADDRESS_PADDING) return refuse(NEW_SECTION_PADDING, rva - raw_offset);
    raw_offset = rva;
  }
  std::uint64_t body_end = raw_offset + raw_size;
  std::uint64_t trailing_growth = body_end - moved_trailing;
  // A file that ends where the last body does has nothing to move; one that
  // ends before the aligned body start is padded.
  const bool moves_trailing = trailing < length;
  std::uint32_t certificates = certificate_offset(image, info);
  if (moves_trailing && certificates != 0 && certificates >= trailing)
    trailing_growth = round_up(trailing_growth, CERTIFICATE_ALIGNMENT);
  std::uint64_t new_length = length + header_growth + (moves_trailing ? trailing_growth : 0);
  if (new_length < body_end) new_length = body_end;
  if (rva + vsize > MAX_32 || body_end > MAX_32 || new_length > MAX_IMAGE_LENGTH)
    return refuse(NEW_SECTION_TOO_LARGE);

  plan.answer = LAYOUT_NEW_SECTION;
  plan.slot = info.sections_count + 1;
  plan.retired_slot = retire;
  std::memcpy(plan.retired_name, retired, sizeof retired);
  std::memset(&plan.section, 0, sizeof plan.section);
  std::strncpy(plan.section.name, name, SECTION_NAME_SIZE);
  plan.section.raw_size = static_cast<std::uint32_t>(raw_size);
  plan.section.vsize = static_cast<std::uint32_t>(vsize);
  plan.section.rva = static_cast<std::uint32_t>(rva);
  plan.section.raw_offset = static_cast<std::uint32_t>(raw_offset);
  plan.move_count = 0;
  plan.header_growth = static_cast<std::uint32_t>(header_growth);
  if (header_growth != 0)
    plan.moves[plan.move_count++] = {static_cast<std::uint32_t>(lowest_raw),
                                     static_cast<std::uint32_t>(header_growth)};
  if (moves_trailing)
    plan.moves[plan.move_count++] = {static_cast<std::uint32_t>(trailing),
                                     static_cast<std::uint32_t>(trailing_growth)};
  plan.new_length = static_cast<std::uint32_t>(new_length);
  plan.size_of_headers = static_cast<std::uint32_t>(new_size_of_headers);
  std::uint32_t size_of_image = header_value(image, info, HF_SIZE_OF_IMAGE);
  plan.size_of_image = rva + vsize > size_of_image ? static_cast<std::uint32_t>(rva + vsize) : size_of_image;
  plan.datadir_index = datadir_index;
  plan.clear_bound_imports = clear_bound_imports;
  return refuse(NEW_SECTION_PLANNED);
}

static void reset_plan(layout_plan& plan, const std::uint8_t* image, std::uint32_t length,
                       const pe_info& info) {
  plan.answer = LAYOUT_EXISTING;
  plan.slot = 0;
  plan.retired_slot = 0;
  plan.retired_name[0] = '\0';
  std::memset(&plan.section, 0, sizeof plan.section);
  plan.move_count = 0;
  plan.header_growth = 0;
  plan.new_length = length;
  plan.size_of_headers = header_value(image, info, HF_SIZE_OF_HEADERS);
  plan.size_of_image = header_value(image, info, HF_SIZE_OF_IMAGE);
  plan.datadir_index = -1;
  plan.clear_bound_imports = false;
  plan.offset_fields.clear();
}

int plan_section_room(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                      const section_request& request, layout_plan& plan) {
  reset_plan(plan, image, length, info);
  int index = get_section_index(request.name, info);
  if (index > 0 && info.sections[index]->raw_size >= request.needed_size) {
    plan.slot = index;
    return 0;
  }
  if (index <= 0) {
    new_section_refusal refusal = plan_new_section(image, length, info, request.name, request.room_size,
                                                   request.datadir_index, 0, plan);
    if (refusal.kind == NEW_SECTION_PLANNED) return 0;
    print_new_section_refusal(info, request.name, refusal);
    return -2;
  }
  if (plan_growth(image, length, info, index, request.room_size, plan)) return 0;
  new_section_refusal refusal = plan_new_section(image, length, info, request.name, request.room_size,
                                                 request.datadir_index, index, plan);
  if (refusal.kind == NEW_SECTION_PLANNED) return 0;
  std::printf("%s section '%s' has only %d bytes, but %d bytes are needed.\n", request.label, request.name,
              static_cast<int>(info.sections[index]->raw_size), static_cast<int>(request.needed_size));
  print_new_section_refusal(info, request.name, refusal);
  print_hint("Section is too small; it can neither grow in place nor move to a new section.\n %s\n",
             request.trim_hint);
  reset_plan(plan, image, length, info);
  return -2;
}

int plan_new_section_room(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                          const char* name, std::uint32_t size, int datadir_index, layout_plan& plan) {
  reset_plan(plan, image, length, info);
  new_section_refusal refusal = plan_new_section(image, length, info, name, size, datadir_index, 0, plan);
  if (refusal.kind == NEW_SECTION_PLANNED) return 0;
  print_new_section_refusal(info, name, refusal);
  return -2;
}

// Collects the debug directory's PointerToRawData fields. The directory is
// found through its RVA in a section's raw data (or in the headers); one
// that the file does not hold is left alone, with a warning when it matters.
static void collect_debug_fields(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                                 layout_plan& plan) {
  if (info.datadir_count <= IMAGE_DIRECTORY_ENTRY_DEBUG) return;
  const std::uint8_t* entry = image + datadir_entry_position(info, IMAGE_DIRECTORY_ENTRY_DEBUG);
  std::uint32_t rva = read_int32_le_buf(entry);
  std::uint32_t size = read_int32_le_buf(entry + 4);
  if (rva == 0 || size < DEBUG_DIRECTORY_SIZE) return;
  std::uint64_t offset = MAX_32 + 1;
  const int s = find_rva_section(info, rva, size, EXTENT_RAW);
  if (s > 0)
    offset = static_cast<std::uint64_t>(info.sections[s]->raw_offset) + (rva - info.sections[s]->rva);
  if (offset > MAX_32 &&
      static_cast<std::uint64_t>(rva) + size <= header_value(image, info, HF_SIZE_OF_HEADERS))
    offset = rva;
  if (offset > MAX_32 || !range_fits_image(length, offset, size)) {
    std::fprintf(stderr,
                 "Warning: the debug directory at RVA %08lXh is not in the file; its data pointers were not "
                 "moved.\n",
                 static_cast<unsigned long>(rva));
    return;
  }
  for (std::uint32_t i = 0; i + DEBUG_DIRECTORY_SIZE <= size; i += DEBUG_DIRECTORY_SIZE)
    plan.offset_fields.push_back(static_cast<std::uint32_t>(offset + i + DD_POINTER_TO_RAW_DATA));
}

int check_layout_plan(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                      layout_plan& plan) {
  plan.offset_fields.clear();
  if (plan.move_count == 0) return 0;
  // Every field that holds a file offset, by the raw position of the field.
  plan.offset_fields.push_back(header_field_position(info, HF_POINTER_TO_SYMBOL_TABLE));
  for (int s = 1; s <= info.sections_count; ++s) {
    std::uint32_t header = static_cast<std::uint32_t>(section_header_position(info, s));
    plan.offset_fields.push_back(header + SH_POINTER_TO_RAW_DATA);
    plan.offset_fields.push_back(header + SH_POINTER_TO_RELOCATIONS);
    plan.offset_fields.push_back(header + SH_POINTER_TO_LINENUMBERS);
  }
  if (info.datadir_count > IMAGE_DIRECTORY_ENTRY_SECURITY)
    plan.offset_fields.push_back(datadir_entry_position(info, IMAGE_DIRECTORY_ENTRY_SECURITY));
  collect_debug_fields(image, length, info, plan);
  for (std::uint32_t field : plan.offset_fields) {
    std::uint32_t value = read_int32_le_buf(image + field);
    if (value != 0 && map_file_offset(plan, value) > MAX_32) {
      std::printf("The file offset %08lXh at RAW %08lXh cannot move up by the new layout within 32 bits!\n",
                  static_cast<unsigned long>(value), static_cast<unsigned long>(field));
      print_hint("The field is damaged; fix it or add the section manually.\n");
      return -2;
    }
  }
  return 0;
}

// Copies the old bytes to their new places: each stretch between two move
// points keeps its order, and the gaps the moves open are zero.
static void copy_moved_bytes(const std::uint8_t* from, std::uint32_t length, std::uint8_t* to,
                             const layout_plan& plan) {
  std::uint64_t start = 0;
  for (int i = 0; i <= plan.move_count; ++i) {
    std::uint64_t end = i < plan.move_count ? plan.moves[i].at : length;
    if (end > length) end = length;
    if (end > start) std::memcpy(to + map_file_offset(plan, start), from + start, end - start);
    if (end > start) start = end;
  }
}

static void write_section_header(std::uint8_t* header, const pe_section& section) {
  std::memset(header, 0, SECTION_HEADER_SIZE);
  std::memcpy(header, section.name, std::strlen(section.name));
  write_int32_le_buf(header + SH_VIRTUAL_SIZE, section.vsize);
  write_int32_le_buf(header + SH_VIRTUAL_ADDRESS, section.rva);
  write_int32_le_buf(header + SH_SIZE_OF_RAW_DATA, section.raw_size);
  write_int32_le_buf(header + SH_POINTER_TO_RAW_DATA, section.raw_offset);
  write_int32_le_buf(header + SH_CHARACTERISTICS, NEW_SECTION_CHARACTERISTICS);
}

int apply_layout_plan(image_buffer& image, std::uint32_t& length, pe_info& info, const layout_plan& plan) {
  if (plan.answer == LAYOUT_EXISTING) return 0;
  image_buffer grown(new (std::nothrow) std::uint8_t[plan.new_length]());
  if (!grown) abort_on_memory_error("Memory re-allocation error!");
  std::uint8_t* b = grown.get();
  const std::uint8_t* old = image.get();
  copy_moved_bytes(old, length, b, plan);
  for (std::uint32_t field : plan.offset_fields) {
    std::uint32_t value = read_int32_le_buf(old + field);
    if (value != 0)
      write_int32_le_buf(b + map_file_offset(plan, field),
                         static_cast<std::uint32_t>(map_file_offset(plan, value)));
  }
  std::uint32_t old_size_of_headers = header_value(old, info, HF_SIZE_OF_HEADERS);
  write_int32_le_buf(b + header_field_position(info, HF_SIZE_OF_HEADERS), plan.size_of_headers);
  write_int32_le_buf(b + header_field_position(info, HF_SIZE_OF_IMAGE), plan.size_of_image);
  if (plan.answer == LAYOUT_GROWN) {
    std::uint8_t* header = b + section_header_position(info, plan.slot);
    const pe_section& before = *info.sections[plan.slot];
    write_int32_le_buf(header + SH_VIRTUAL_SIZE, plan.section.vsize);
    write_int32_le_buf(header + SH_SIZE_OF_RAW_DATA, plan.section.raw_size);
    std::printf("Section '%s' grown in place from %lu to %lu bytes.\n", before.name,
                static_cast<unsigned long>(before.raw_size),
                static_cast<unsigned long>(plan.section.raw_size));
  } else {
    if (plan.header_growth != 0)
      std::printf(
          "Headers grown from %lu to %lu bytes for the new section header; raw data moved up by %lu.\n",
          static_cast<unsigned long>(old_size_of_headers), static_cast<unsigned long>(plan.size_of_headers),
          static_cast<unsigned long>(plan.header_growth));
    if (plan.retired_slot > 0) {
      std::uint8_t* name = b + section_header_position(info, plan.retired_slot);
      std::printf("Section '%s' is too small and was renamed '%s'; a new section takes its place.\n",
                  info.sections[plan.retired_slot]->name, plan.retired_name);
      std::memset(name, 0, SECTION_NAME_SIZE);
      std::memcpy(name, plan.retired_name, std::strlen(plan.retired_name));
    }
    if (plan.clear_bound_imports) {
      std::uint32_t entry = datadir_entry_position(info, IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT);
      std::fprintf(stderr,
                   "Warning: the bound import directory at RVA %08lXh lay where the new section header goes; "
                   "data-directory entry 11 was cleared, and the loader resolves the imports itself.\n",
                   static_cast<unsigned long>(read_int32_le_buf(old + entry)));
      std::memset(b + entry, 0, DATADIR_ENTRY_SIZE);
    }
    write_section_header(b + section_header_position(info, plan.slot), plan.section);
    write_int16_le_buf(b + header_field_position(info, HF_NUMBER_OF_SECTIONS),
                       static_cast<std::uint32_t>(info.sections_count + 1));
    print_hint("Header for new PE section no %d, '%s', created.\n", plan.slot, plan.section.name);
    print_hint("Body for PE section '%s', created at RAW address 0x%08lX.\n", plan.section.name,
               static_cast<unsigned long>(plan.section.raw_offset));
  }
  image = std::move(grown);
  length = plan.new_length;
  int status = read_sections_list(image.get(), length, info);
  if (status_failed(status)) return status;
  if (plan.answer == LAYOUT_NEW_SECTION)
    return set_pe_data_directory_to_section(image.get(), &plan.section, plan.datadir_index, info);
  return 0;
}

int make_section_room(image_buffer& image, std::uint32_t& length, pe_info& info,
                      const section_request& request) {
  layout_plan plan;
  int status = plan_section_room(image.get(), length, info, request, plan);
  if (status == 0) status = check_layout_plan(image.get(), length, info, plan);
  if (status == 0) status = apply_layout_plan(image, length, info, plan);
  if (status_failed(status)) return status;
  return get_section_index(request.name, info);
}
