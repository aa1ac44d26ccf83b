// The --entry option: the value (none, a segment address or a .MAP name)
// turned into the AddressOfEntryPoint of the written image, checked against
// the image before anything changes, and the note for an EXE whose
// start-up code would become its DllMain.
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "io/messages.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/export_record.h"

// Hexadecimal digits from `p`, at most `max_digits` of them, into `value`.
// Returns the position after them, or null when there are none or too many.
static const char* scan_hex_field(const char* p, int max_digits, std::uint32_t& value) {
  value = 0;
  int digits = 0;
  for (;; ++p, ++digits) {
    int d;
    if (*p >= '0' && *p <= '9') {
      d = *p - '0';
    } else if (*p >= 'a' && *p <= 'f') {
      d = *p - 'a' + 10;
    } else if (*p >= 'A' && *p <= 'F') {
      d = *p - 'A' + 10;
    } else {
      break;
    }
    if (digits == max_digits) return nullptr;
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return digits > 0 ? p : nullptr;
}

// A whole value of the form SSSS:OOOOOOOO (up to 4 and 8 digits).
static bool parse_entry_address(const char* text, std::uint16_t& seg, std::uint32_t& offset) {
  std::uint32_t seg_value = 0;
  const char* p = scan_hex_field(text, 4, seg_value);
  if (p == nullptr || *p != ':') return false;
  p = scan_hex_field(p + 1, 8, offset);
  if (p == nullptr || *p != '\0') return false;
  seg = static_cast<std::uint16_t>(seg_value);
  return true;
}

static std::uint32_t lowest_section_rva(const pe_info& info) {
  std::uint32_t lowest = 0xFFFFFFFFu;
  for (int s = 1; s <= info.sections_count; ++s)
    if (info.sections[s]->rva < lowest) lowest = info.sections[s]->rva;
  return lowest;
}

// The loader jumps to the entry point, so it must lie in code the image
// maps: inside one section's extent, below SizeOfImage, and in a section
// marked executable (a jump into data faults under DEP).
int resolve_entry_option(const char* value, const std::uint8_t* image, const pe_info& info,
                         entry_choice& choice) {
  choice = entry_choice{};
  choice.given = true;
  if (std::strcmp(value, "none") == 0) return 0;
  bool found = parse_entry_address(value, choice.seg, choice.offset);
  for (int i = 0; !found && i < info.exports_count; ++i) {
    const export_entry* entry = info.exports[i];
    if (entry == nullptr || std::strcmp(entry->srcname, value) != 0) continue;
    choice.seg = entry->seg;
    choice.offset = entry->offset;
    choice.name = entry->srcname;
    found = true;
  }
  if (!found) {
    std::printf(
        "The entry point '%s' is neither none, nor an address SSSS:OOOOOOOO, nor a name of the .MAP file!\n",
        value);
    print_hint("Give --entry none, or the address or .MAP name of a function that returns TRUE.\n");
    return -2;
  }
  const pe_section* section =
      segment_names_section(info, choice.seg, false) ? section_for_segment(info, choice.seg) : nullptr;
  if (section == nullptr) {
    std::printf("The entry point '%s' (%04X:%08lX) names no section of the image!\n", value,
                static_cast<unsigned>(choice.seg), static_cast<unsigned long>(choice.offset));
    print_hint("Segment numbers count the sections from 1, in the order of the section table.\n");
    return -2;
  }
  const int slot = choice.seg & SEGMENT_SLOT_MASK;
  const std::uint32_t rva = section->rva + choice.offset;
  const segment_span_fault fault =
      check_segment_span(*section, choice.offset, 1, read_size_of_image(image, info));
  if (fault != SPAN_INSIDE) {
    if (rva < lowest_section_rva(info)) {
      std::printf("The entry point '%s' (%04X:%08lX, RVA %08lXh) lies in the PE headers, not in a section!\n",
                  value, static_cast<unsigned>(choice.seg), static_cast<unsigned long>(choice.offset),
                  static_cast<unsigned long>(rva));
    } else {
      std::printf(
          "The entry point '%s' (%04X:%08lX) lies past the end of section %d ('%s', %08lXh bytes%s)!\n",
          value, static_cast<unsigned>(choice.seg), static_cast<unsigned long>(choice.offset), slot,
          section->name, static_cast<unsigned long>(section_extent(*section)),
          fault == SPAN_PAST_IMAGE ? ", past SizeOfImage" : "");
    }
    print_hint("Give an offset inside a section that holds code.\n");
    return -2;
  }
  if ((read_section_characteristics(image, info, slot) & IMAGE_SCN_MEM_EXECUTE) == 0) {
    std::printf(
        "The entry point '%s' (%04X:%08lX, RVA %08lXh) lies in section %d ('%s'), which holds no code!\n",
        value, static_cast<unsigned>(choice.seg), static_cast<unsigned long>(choice.offset),
        static_cast<unsigned long>(rva), slot, section->name);
    print_hint("The loader calls the entry point: give a function in a section marked executable.\n");
    return -2;
  }
  choice.rva = rva;
  return 0;
}

static std::uint32_t read_entry_point(const std::uint8_t* image, const pe_info& info) {
  return read_int32_le_buf(image + header_field_position(info, HF_ADDRESS_OF_ENTRY_POINT));
}

void warn_kept_program_entry(const std::uint8_t* image, const pe_info& info, const char* input) {
  if (read_file_characteristics(image, info) & IMAGE_FILE_DLL) return;
  const std::uint32_t entry = read_entry_point(image, info);
  if (entry == 0) return;
  std::fprintf(
      stderr,
      "Note: '%s' is no DLL and keeps its entry point (RVA %08lXh): the program's start-up code will "
      "run as DllMain when the DLL loads. Give --entry none to load it without that.\n",
      input, static_cast<unsigned long>(entry));
}

// "none", or the RVA with its segment address and, when known, its name.
static void describe_entry(char* text, std::size_t size, const pe_info& info, std::uint32_t rva,
                           const char* name) {
  if (rva == 0) {
    std::snprintf(text, size, "none");
    return;
  }
  int slot = get_rva_section_index(rva, info);
  if (slot <= 0) {
    std::snprintf(text, size, "RVA %08lXh", static_cast<unsigned long>(rva));
    return;
  }
  std::snprintf(text, size, "RVA %08lXh (%04X:%08lX%s%s)", static_cast<unsigned long>(rva),
                static_cast<unsigned>(slot), static_cast<unsigned long>(rva - info.sections[slot]->rva),
                name != nullptr ? " " : "", name != nullptr ? name : "");
}

void apply_entry_choice(std::uint8_t* image, const pe_info& info, const entry_choice& choice) {
  std::uint8_t* field = image + header_field_position(info, HF_ADDRESS_OF_ENTRY_POINT);
  char old_text[320];
  char new_text[320];
  describe_entry(old_text, sizeof old_text, info, read_int32_le_buf(field), nullptr);
  describe_entry(new_text, sizeof new_text, info, choice.rva, choice.name);
  write_int32_le_buf(field, choice.rva);
  print_hint("Entry point changed from %s to %s.\n", old_text, new_text);
}
