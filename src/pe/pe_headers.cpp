// Header facts and the section table: the little-endian accessors, the parse
// into pe_info, the two section lookups, the Characteristics setter, and the
// one place where segment numbers and raw ranges are checked.
#include "pe/pe_headers.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "io/messages.h"
#include "pe/pe_info.h"

// Parses a PE image's headers into a pe_info record, then uses that record to find, check and
// patch fields in the same bytes. read_sections_list has to run first, because the position
// helpers and lookups depend on the header offset, layout and section slots it stores. Section
// sizes then exist twice, in the image and in the record, so a change must reach both, as in
// raise_section_virtual_size. The check functions leave the image untouched and report through
// their return value, so a caller can test a change before writing anything.
std::uint16_t read_int16_le_buf(const std::uint8_t* position) {
  return static_cast<std::uint16_t>(position[0] | (position[1] << 8));
}

std::uint32_t read_int32_le_buf(const std::uint8_t* position) {
  // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit. The bytes 78 56 34 12 give 0x12345678, at any alignment
  // and on any host byte order.
  return static_cast<std::uint32_t>(position[0]) | (static_cast<std::uint32_t>(position[1]) << 8) |
         (static_cast<std::uint32_t>(position[2]) << 16) | (static_cast<std::uint32_t>(position[3]) << 24);
}

// Only the low 16 bits of the value are stored; higher bits are dropped without notice.
void write_int16_le_buf(std::uint8_t* position, std::uint32_t value) {
  position[0] = static_cast<std::uint8_t>(value);
  position[1] = static_cast<std::uint8_t>(value >> 8);
}

void write_int32_le_buf(std::uint8_t* position, std::uint32_t value) {
  position[0] = static_cast<std::uint8_t>(value);
  position[1] = static_cast<std::uint8_t>(value >> 8);
  position[2] = static_cast<std::uint8_t>(value >> 16);
  position[3] = static_cast<std::uint8_t>(value >> 24);
}

// The size is compared with what remains after the offset, so no sum can wrap. With length 100,
// offset 96 takes a size of 4 but not 5, and an empty range at offset 100 still fits.
bool range_fits_image(std::uint64_t length, std::uint64_t offset, std::uint64_t size) {
  return offset <= length && size <= length - offset;
}

// Ranges are half-open, so neighbours that only touch do not overlap: 0x400 with size 0x200 is
// clear of one starting at 0x600. An empty range strictly inside another does count as
// overlapping, so callers skip zero sizes first.
bool ranges_overlap(std::uint64_t a_start, std::uint64_t a_size, std::uint64_t b_start,
                    std::uint64_t b_size) {
  return a_start < b_start + b_size && b_start < a_start + a_size;
}

// Either size may be the larger one, for instance when raw data is padded beyond VirtualSize, so
// the larger stands for the space the section takes.
std::uint32_t section_extent(const pe_section& section) {
  return section.vsize > section.raw_size ? section.vsize : section.raw_size;
}

std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
  if (alignment == 0) return value;
  std::uint64_t rest = value % alignment;
  return rest == 0 ? value : value + (alignment - rest);
}

// Every header field the tool reads or writes, relative to the new header.
// This table is the one place that knows where they lie.
std::uint32_t header_field_position(const pe_info& info, pe_header_field field) {
  std::uint32_t offset = 0;
  switch (field) {
    case HF_NUMBER_OF_SECTIONS:
      offset = NT_NUMBER_OF_SECTIONS;
      break;
    case HF_TIME_DATE_STAMP:
      offset = NT_TIME_DATE_STAMP;
      break;
    case HF_POINTER_TO_SYMBOL_TABLE:
      offset = NT_POINTER_TO_SYMBOL_TABLE;
      break;
    case HF_CHARACTERISTICS:
      offset = NT_CHARACTERISTICS;
      break;
    case HF_ADDRESS_OF_ENTRY_POINT:
      offset = NT_ADDRESS_OF_ENTRY_POINT;
      break;
    case HF_IMAGE_BASE:
      offset = info.pe32_plus ? NT64_IMAGE_BASE : NT_IMAGE_BASE;
      break;
    case HF_SECTION_ALIGNMENT:
      offset = NT_SECTION_ALIGNMENT;
      break;
    case HF_FILE_ALIGNMENT:
      offset = NT_FILE_ALIGNMENT;
      break;
    case HF_SIZE_OF_IMAGE:
      offset = NT_SIZE_OF_IMAGE;
      break;
    case HF_SIZE_OF_HEADERS:
      offset = NT_SIZE_OF_HEADERS;
      break;
    case HF_CHECKSUM:
      offset = NT_CHECKSUM;
      break;
    case HF_DLL_CHARACTERISTICS:
      offset = NT_DLL_CHARACTERISTICS;
      break;
    case HF_NUMBER_OF_RVA_AND_SIZES:
      offset = info.pe32_plus ? NT64_NUMBER_OF_RVA_AND_SIZES : NT_NUMBER_OF_RVA_AND_SIZES;
      break;
    case HF_DATA_DIRECTORY:
      offset = info.pe32_plus ? NT64_DATA_DIRECTORY : NT_DATA_DIRECTORY;
      break;
  }
  return info.new_header_offset + offset;
}

// The section table lies where the loader reads it: right after the
// optional header the image declares, in both layouts. The data directory
// need not fill that header (a 0xE0-byte header may hold only 10 entries).
std::uint64_t section_table_offset(const pe_info& info) {
  // With the new header at 0x80 and an optional header of 0xE0 bytes, the table starts at 0x80 +
  // 0x18 + 0xE0 = 0x178. The sum is 64-bit so that a large header offset cannot wrap past a later
  // range check.
  return static_cast<std::uint64_t>(info.new_header_offset) + NT_FILE_HEADER_END + info.optional_header_size;
}

std::uint32_t datadir_entry_position(const pe_info& info, int index) {
  // The index is not checked here; write_data_directory_entry calls check_data_directory_entry
  // before using this position.
  return info.datadir_offset + DATADIR_ENTRY_SIZE * static_cast<std::uint32_t>(index);
}

void read_data_directory_entry(const std::uint8_t* image, const pe_info& info, int index, std::uint32_t& rva,
                               std::uint32_t& size) {
  rva = 0;
  size = 0;
  if (index < 0 || index >= info.datadir_count) return;
  const std::uint8_t* entry = image + datadir_entry_position(info, index);
  rva = read_int32_le_buf(entry);
  size = read_int32_le_buf(entry + 4);
}

std::uint64_t section_table_end(const pe_info& info) {
  return section_table_offset(info) + static_cast<std::uint64_t>(info.sections_count) * SECTION_HEADER_SIZE;
}

std::uint64_t section_header_position(const pe_info& info, int slot) {
  // Slots count from 1 because slot 0 has no header in the file. Passing 0 would yield a position
  // 40 bytes before the table, inside other header data.
  return section_table_offset(info) + static_cast<std::uint64_t>(slot - 1) * SECTION_HEADER_SIZE;
}

// Folds only the ASCII letters, so the result does not depend on the locale. Strings of different
// length differ at the shorter one's terminator, which ends the loop before either is read past
// its end.
bool ascii_equal_ignore_case(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

static std::unique_ptr<pe_section> new_placeholder_section() {
  std::unique_ptr<pe_section> section(new (std::nothrow) pe_section());
  if (!section) abort_on_memory_error("Memory allocation error!");
  section->rva = PLACEHOLDER_SECTION_RVA;
  section->raw_offset = PLACEHOLDER_SECTION_RVA;
  return section;
}

// Returns 0 after filling the header part of `info`, or -2. The data
// directory and the section table must lie inside the loaded bytes: the rest
// of the tool trusts every slot to hold a header that was really in the file.
int read_sections_list(const std::uint8_t* image, std::uint32_t length, pe_info& info) {
  // The new-header offset may sit in the zero slack of a tiny file.
  info.new_header_offset = read_int32_le_buf(image + DOS_NEW_HEADER_OFFSET_FIELD);
  // This must pass before any field is read through nt. It covers the 120 bytes up to the PE32
  // data directory, which include the magic and the optional header size.
  if (info.new_header_offset < MIN_NEW_HEADER_OFFSET ||
      !range_fits_image(length, info.new_header_offset, NT_DATA_DIRECTORY)) {
    std::puts("The .DLL file has no valid 'new header'!");
    print_hint("File is truncated or header offset is invalid.\n");
    return -2;
  }
  const std::uint8_t* nt = image + info.new_header_offset;
  // The layout is settled before header_field_position is used, since some positions depend on it.
  // Any magic other than 0x20B is handled as PE32.
  info.pe32_plus = read_int16_le_buf(nt + NT_MAGIC) == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  info.optional_header_size = read_int16_le_buf(nt + NT_SIZE_OF_OPTIONAL_HEADER);
  // PE32+ has 136 bytes before its data directory, 16 more than the first check covered, and that
  // need is known only after the magic has been read.
  if (info.pe32_plus && !range_fits_image(length, info.new_header_offset, NT64_DATA_DIRECTORY)) {
    std::puts("The .DLL file has no valid 'new header'!");
    print_hint("File is truncated or header offset is invalid.\n");
    return -2;
  }
  std::uint16_t count = read_int16_le_buf(image + header_field_position(info, HF_NUMBER_OF_SECTIONS));
  // The limit is 63 because slot 0 is taken by the placeholder.
  if (count > MAX_SECTIONS_NUM - 1) {
    std::puts("The PE file has too many sections!");
    print_hint("Increasing MAX_SECTIONS_NUM to above %d will fix this.\n", static_cast<int>(count));
    return -2;
  }
  info.timestamp = read_int32_le_buf(image + header_field_position(info, HF_TIME_DATE_STAMP));
  info.datadir_count = static_cast<std::int32_t>(
      read_int32_le_buf(image + header_field_position(info, HF_NUMBER_OF_RVA_AND_SIZES)));
  info.datadir_offset = header_field_position(info, HF_DATA_DIRECTORY);
  const std::uint8_t* image_base = image + header_field_position(info, HF_IMAGE_BASE);
  info.image_base = read_int32_le_buf(image_base);
  // The upper half is read only for PE32+; in PE32 the next four bytes are already
  // SectionAlignment.
  if (info.pe32_plus) info.image_base |= static_cast<std::uint64_t>(read_int32_le_buf(image_base + 4)) << 32;

  // The count is widened before multiplying. A count of 0x20000000 would give 0 bytes in 32-bit
  // arithmetic and slip through the checks below.
  std::uint64_t datadir_bytes =
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(info.datadir_count)) * DATADIR_ENTRY_SIZE;
  // The loader finds the section table after the optional header, so a data
  // directory longer than that header would overlap the table.
  std::uint32_t fixed_size = info.pe32_plus ? OPTIONAL_HEADER64_FIXED_SIZE : OPTIONAL_HEADER32_FIXED_SIZE;
  // A PE32 image with 16 entries needs 96 + 128 = 224 bytes and exactly fills an optional header
  // of 0xE0; one more entry is refused.
  if (fixed_size + datadir_bytes > info.optional_header_size) {
    std::printf("The %s file's data directory of %lu entries runs past its optional header of %lu bytes!\n",
                info.pe32_plus ? "PE32+" : "PE32",
                static_cast<unsigned long>(static_cast<std::uint32_t>(info.datadir_count)),
                static_cast<unsigned long>(info.optional_header_size));
    print_hint("SizeOfOptionalHeader or NumberOfRvaAndSizes is invalid.\n");
    return -2;
  }
  // Fitting the declared optional header is not enough, as that header may itself run beyond the
  // loaded bytes.
  if (info.datadir_count < 0 || !range_fits_image(length, info.datadir_offset, datadir_bytes)) {
    std::printf("The PE file's data directory of %lu entries runs past the end of the file!\n",
                static_cast<unsigned long>(static_cast<std::uint32_t>(info.datadir_count)));
    print_hint("File is truncated or NumberOfRvaAndSizes is invalid.\n");
    return -2;
  }
  std::uint64_t table_offset = section_table_offset(info);
  if (!range_fits_image(length, table_offset, static_cast<std::uint64_t>(count) * SECTION_HEADER_SIZE)) {
    std::printf("The PE file's section table of %d sections runs past the end of the file!\n",
                static_cast<int>(count));
    print_hint("File is truncated or NumberOfSections is invalid.\n");
    return -2;
  }

  // The count is stored only once the table is known to be readable, so no
  // caller ever walks slots that a failed parse did not fill.
  info.sections_count = count;
  // Slot 0 is filled even when the image has no sections, so segment 0 can still be resolved.
  for (int s = 0; s <= count; ++s) info.sections[s] = new_placeholder_section();
  for (int s = 1; s <= count; ++s) {
    const std::uint8_t* header =
        image + table_offset + SECTION_HEADER_SIZE * static_cast<std::uint32_t>(s - 1);
    pe_section& section = *info.sections[s];
    std::memcpy(section.name, header, SECTION_NAME_SIZE);
    // A name may use all 8 bytes with no terminator in the file, so one is added to make it a C
    // string.
    section.name[SECTION_NAME_SIZE] = '\0';
    section.vsize = read_int32_le_buf(header + SH_VIRTUAL_SIZE);
    section.rva = read_int32_le_buf(header + SH_VIRTUAL_ADDRESS);
    section.raw_size = read_int32_le_buf(header + SH_SIZE_OF_RAW_DATA);
    section.raw_offset = read_int32_le_buf(header + SH_POINTER_TO_RAW_DATA);
  }
  return 0;
}

// Reads only inside the loaded bytes and their zero slack: a file shorter
// than the DOS header shows zeroes where the signature would be.
std::string describe_pe_signature_fault(const std::uint8_t* image, std::uint32_t length) {
  char text[160];
  if (length == 0) return "the file is empty";
  if (read_int16_le_buf(image) != IMAGE_DOS_SIGNATURE) return "it does not start with the MZ signature";
  std::uint32_t at = read_int32_le_buf(image + DOS_NEW_HEADER_OFFSET_FIELD);
  if (!range_fits_image(length, at, 4)) {
    std::snprintf(text, sizeof text,
                  "its new-header offset (at 0x3C) is 0x%08lX, past the end of the %lu-byte file",
                  static_cast<unsigned long>(at), static_cast<unsigned long>(length));
    return text;
  }
  if (read_int32_le_buf(image + at) != IMAGE_NT_SIGNATURE) {
    std::snprintf(text, sizeof text,
                  "there is no PE signature at offset 0x%08lX, where its new-header offset points",
                  static_cast<unsigned long>(at));
    return text;
  }
  return "";
}

std::uint16_t read_file_characteristics(const std::uint8_t* image, const pe_info& info) {
  return read_int16_le_buf(image + header_field_position(info, HF_CHARACTERISTICS));
}

std::uint32_t read_section_characteristics(const std::uint8_t* image, const pe_info& info, int slot) {
  return read_int32_le_buf(image + section_header_position(info, slot) + SH_CHARACTERISTICS);
}

// Returns the first match when names repeat, or -1 when there is none. The search includes slot 0,
// so a caller that needs a real section must reject 0 too, as locate_named_section does.
int get_section_index(const char* name, const pe_info& info) {
  for (int s = 0; s <= info.sections_count; ++s) {
    if (info.sections[s] && ascii_equal_ignore_case(info.sections[s]->name, name)) return s;
  }
  return -1;
}

int find_rva_section(const pe_info& info, std::uint32_t rva, std::uint64_t size, rva_extent extent,
                     int first_slot) {
  for (int s = first_slot < 0 ? 0 : first_slot; s <= info.sections_count; ++s) {
    const pe_section* section = info.sections[s].get();
    if (section == nullptr || rva < section->rva) continue;
    std::uint64_t reach = extent == EXTENT_VIRTUAL ? section->vsize
                          : extent == EXTENT_RAW   ? section->raw_size
                                                   : section_extent(*section);
    if (static_cast<std::uint64_t>(rva - section->rva) + size <= reach) return s;
  }
  return -1;
}

int get_rva_section_index(std::uint32_t rva, const pe_info& info) {
  return find_rva_section(info, rva, 1, EXTENT_VIRTUAL, 0);
}

int pe_file_characteristics_flag_set(std::uint8_t* image, std::uint32_t length, pe_info& info,
                                     std::uint16_t set_mask, std::uint16_t clear_mask) {
  if (!range_fits_image(length, info.new_header_offset, NT_FILE_HEADER_END)) {
    std::puts("The .DLL file has no valid 'new header'!");
    return -2;
  }
  std::uint8_t* field = image + header_field_position(info, HF_CHARACTERISTICS);
  std::uint16_t flags = read_int16_le_buf(field);
  // Bits are set first and cleared second, so a bit in both masks ends up cleared. Flags 0x0103
  // with set 0x2000 and clear 0x0001 become 0x2102.
  flags = static_cast<std::uint16_t>((flags | set_mask) & ~clear_mask);
  write_int16_le_buf(field, flags);
  return 0;
}

// Segment 0 resolves through the placeholder of slot 0. A segment whose slot
// lies above sections_count names no section; callers refuse such entries.
const pe_section* section_for_segment(const pe_info& info, std::uint16_t seg) {
  // Only the low six bits select the slot, so segment 0x41 means slot 1 and the result never
  // exceeds 63.
  int slot = seg & SEGMENT_SLOT_MASK;
  if (slot > info.sections_count) return nullptr;
  return info.sections[slot].get();
}

// Segment 0x40 also masks to slot 0, so the placeholder test is made on the masked value and not
// on seg itself.
bool segment_names_section(const pe_info& info, std::uint16_t seg, bool placeholder_ok) {
  if ((seg & SEGMENT_SLOT_MASK) == 0 && !placeholder_ok) return false;
  return section_for_segment(info, seg) != nullptr;
}

// On failure rva keeps its old value. The offset is not compared with the section's size here;
// check_segment_span does that.
bool resolve_segment_rva(const pe_info& info, std::uint16_t seg, std::uint32_t offset, std::uint32_t& rva) {
  const pe_section* section = section_for_segment(info, seg);
  if (section == nullptr) return false;
  rva = section->rva + offset;
  return true;
}

std::uint32_t read_size_of_image(const std::uint8_t* image, const pe_info& info) {
  return read_int32_le_buf(image + header_field_position(info, HF_SIZE_OF_IMAGE));
}

segment_span_fault check_segment_span(const pe_section& section, std::uint32_t offset, std::uint32_t size,
                                      std::uint32_t size_of_image) {
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
  // Raw bytes beyond VirtualSize count as inside the section. For RVA 0x2000, VirtualSize 0x500
  // and raw size 0x600, a span of 0x10 at offset 0x5F0 ends at 0x600 and passes; the next test
  // then needs a SizeOfImage of at least 0x2600.
  if (end > section_extent(section)) return SPAN_PAST_SECTION;
  if (static_cast<std::uint64_t>(section.rva) + end > size_of_image) return SPAN_PAST_IMAGE;
  return SPAN_INSIDE;
}

int locate_named_section(const pe_info& info, const char* name, const char* label, const char* missing_hint) {
  int index = get_section_index(name, info);
  // Slot 0 is treated as a miss along with -1, because the placeholder has no header or data in
  // the file.
  if (index <= 0) {
    std::printf("Cannot locate entry '%s' in section headers!\n", name);
    print_hint("%s\n", missing_hint);
    return -1;
  }
  const pe_section& section = *info.sections[index];
  std::printf("%s section '%s' located at RAW %08lXh.\n", label, name,
              static_cast<unsigned long>(section.raw_offset));
  print_hint("Section size is %ld bytes (%08lXh).\n", static_cast<long>(section.raw_size),
             static_cast<unsigned long>(section.raw_size));
  return index;
}

int check_section_raw_range(const pe_section& section, const char* display_name, std::uint32_t length) {
  // Even a section with no raw data must have its raw offset within the image, since
  // range_fits_image tests the offset as well.
  if (range_fits_image(length, section.raw_offset, section.raw_size)) return 0;
  std::printf("Section '%s' (RAW %08lXh, %lu bytes) lies outside the %lu-byte image!\n", display_name,
              static_cast<unsigned long>(section.raw_offset), static_cast<unsigned long>(section.raw_size),
              static_cast<unsigned long>(length));
  print_hint("The file is truncated or its section table is damaged.\n");
  return -2;
}

// A damaged section table can point a section's raw data at the headers or
// at another section's bytes. Filling it there would destroy the image (a
// section at RAW 0 overwrites the new-header offset at 0x3C) or silently
// replace code and data, so such a fill is refused before anything is written.
int check_section_fill_room(const pe_info& info, int index, const char* display_name) {
  const pe_section& section = *info.sections[index];
  // With no raw bytes there is nothing to overwrite, whatever the raw offset says.
  if (section.raw_size == 0) return 0;
  const std::uint64_t headers_end = section_table_end(info);
  if (section.raw_offset < headers_end) {
    std::printf("Section '%s' (RAW %08lXh, %lu bytes) overlaps the PE headers, which end at RAW %08lXh!\n",
                display_name, static_cast<unsigned long>(section.raw_offset),
                static_cast<unsigned long>(section.raw_size), static_cast<unsigned long>(headers_end));
    print_hint("Filling it would destroy the headers; fix the section's PointerToRawData.\n");
    return -2;
  }
  for (int s = 1; s <= info.sections_count; ++s) {
    const pe_section& other = *info.sections[s];
    // Sections without raw data own no bytes in the file, and ranges_overlap could still report
    // one whose offset falls inside this section.
    if (s == index || other.raw_size == 0) continue;
    if (ranges_overlap(section.raw_offset, section.raw_size, other.raw_offset, other.raw_size)) {
      std::printf("Section '%s' (RAW %08lXh, %lu bytes) overlaps the raw data of section %d ('%s')!\n",
                  display_name, static_cast<unsigned long>(section.raw_offset),
                  static_cast<unsigned long>(section.raw_size), s, other.name);
      print_hint("Filling it would overwrite that section; fix the section table.\n");
      return -2;
    }
  }
  return 0;
}

// Data written past a section's VirtualSize is not mapped, so the size is
// raised to cover it; but a section that reached another one's addresses
// would make the loader refuse the image, or map the data over that section.
int check_section_virtual_room(const pe_info& info, int index, std::uint32_t vsize,
                               const char* display_name) {
  const pe_section& section = *info.sections[index];
  if (vsize <= section.vsize) return 0;
  for (int s = 1; s <= info.sections_count; ++s) {
    const pe_section& other = *info.sections[s];
    std::uint32_t extent = section_extent(other);
    // Growth moves only the end of the section upwards, so sections that start at a lower address
    // cannot be newly reached and are skipped.
    if (s == index || extent == 0 || other.rva < section.rva) continue;
    // A section at 0x1000 may grow to 0x1000 bytes when the next starts at 0x2000, as the two then
    // only touch; 0x1001 bytes would be refused.
    if (ranges_overlap(section.rva, vsize, other.rva, extent)) {
      std::printf(
          "Section '%s' at RVA %08lXh would need a VirtualSize of %lu bytes, which reaches the addresses of "
          "section %d ('%s')!\n",
          display_name, static_cast<unsigned long>(section.rva), static_cast<unsigned long>(vsize), s,
          other.name);
      print_hint("The section has too little room in memory; delete it to allow its re-creation.\n");
      return -2;
    }
  }
  return 0;
}

void raise_section_virtual_size(std::uint8_t* image, pe_info& info, int index, std::uint32_t vsize) {
  pe_section& section = *info.sections[index];
  if (vsize <= section.vsize) return;
  write_int32_le_buf(image + section_header_position(info, index) + SH_VIRTUAL_SIZE, vsize);
  section.vsize = vsize;
  // The loader requires SizeOfImage to cover every section.
  std::uint8_t* size_of_image_field = image + header_field_position(info, HF_SIZE_OF_IMAGE);
  std::uint32_t alignment = read_int32_le_buf(image + header_field_position(info, HF_SECTION_ALIGNMENT));
  std::uint64_t end = static_cast<std::uint64_t>(section.rva) + vsize;
  end = round_up(end, alignment);
  if (end > 0xFFFFFFFFull) end = 0xFFFFFFFFull;
  if (end > read_int32_le_buf(size_of_image_field))
    write_int32_le_buf(size_of_image_field, static_cast<std::uint32_t>(end));
}

int check_data_directory_entry(const pe_info& info, int index) {
  // The parse has already confirmed that datadir_count entries lie inside the file, so an index
  // that passes here can be written to.
  if (index < info.datadir_count) return 0;
  std::printf("The PE file data directory doesn't have entry no %d!\n", index);
  print_hint("Reserve more space for the data directory to fix this.\n");
  return -2;
}

int write_data_directory_entry(std::uint8_t* image, const pe_info& info, int index, std::uint32_t rva,
                               std::uint32_t size) {
  // The entry is checked before the write, so on failure the image is unchanged.
  int status = check_data_directory_entry(info, index);
  if (status != 0) return status;
  std::uint8_t* entry = image + datadir_entry_position(info, index);
  write_int32_le_buf(entry, rva);
  write_int32_le_buf(entry + 4, size);
  return 0;
}

int set_pe_data_directory_to_section(std::uint8_t* image, const pe_section* descriptor, int index,
                                     const pe_info& info) {
  // A null descriptor clears the entry by writing zero for both RVA and size. Otherwise the size
  // is the section's whole VirtualSize as held in the record, so that value must be up to date
  // before the call.
  std::uint32_t rva = descriptor ? descriptor->rva : 0;
  std::uint32_t size = descriptor ? descriptor->vsize : 0;
  int status = write_data_directory_entry(image, info, index, rva, size);
  if (status != 0) return status;
  if (descriptor) {
    print_hint("PE data directory no %d set to RVA=%08lXh.\n", index, static_cast<unsigned long>(rva));
  } else {
    print_hint("PE data directory no %d cleared.\n", index);
  }
  return 0;
}
