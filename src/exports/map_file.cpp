// The .MAP text file: the reader that fills the export list in a normal run,
// the writer of extract mode, and the placeholder list that extract mode
// builds from .edata, whose contents the tool does not read back.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "exports/exports.h"
#include "io/file_names.h"
#include "io/messages.h"
#include "io/output_file.h"
#include "io/status.h"
#include "io/text_lines.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/export_record.h"

const char export_section_name[] = ".edata";

int parse_map_line(const char* line, std::uint16_t& seg, std::uint32_t& offset, char* name) {
  // The README promises white space between the offset and the name: a typo
  // such as 0001:0000001G must not export "G".
  return scan_segment_line(line, seg, offset, name, true);
}

int read_map(const char* path, export_slots exports) {
  text_input input;
  if (open_text_input(path, input) != 0) return -1;
  long count = 0;
  long line_number = 0;
  long text_lines = 0;
  const char* line = nullptr;
  while (read_next_text_line(input, line, line_number)) {
    const char* text = skip_white_space(line);
    if (*text == '\0') continue;
    ++text_lines;
    if (*text != '0') {
      // Lines before the first entry are the header; later ones are damage.
      if (count == 0) continue;
      std::printf("Export entry %ld (line %ld) does not start with 4-digit segment number!\n", count,
                  line_number);
      print_hint("Fix the .MAP file with text editor and try again.\n");
      return -2;
    }
    if (count >= MAX_EXPORTS) {
      std::printf("Too many (over %d) exports in .MAP file!\n", MAX_EXPORTS);
      print_hint("Strip the file or increase MAX_EXPORTS to fix this.\n");
      return -6;
    }
    export_entry*& slot = exports[count];
    slot = new_export_entry(peinfo);
    char* name = export_name_room(peinfo);
    if (parse_map_line(text, slot->seg, slot->offset, name) < 3) {
      std::printf("Error reading export entry %ld (line %ld)!\n", count, line_number);
      print_hint("Fix the .MAP file and then retry.\n");
      return -2;
    }
    slot->srcname = export_name_take(peinfo, std::strlen(name));
    slot->line = line_number;
    ++count;
  }
  if (finish_text_input(input) != 0) return -2;
  std::printf("Got %ld entries from .MAP file.\n", count);
  // Text with no entry line is most often a list in another layout (columns
  // swapped, a segment written as 1:), which would give a DLL exporting
  // nothing without a word.
  if (count == 0 && text_lines > 0) {
    std::fprintf(stderr,
                 "Warning: '%s' has no entry line, so no function is exported. An entry line reads "
                 "\"0001:00000000 name\": the segment, beginning with the digit 0, a colon, the offset, "
                 "then the name.\n",
                 path);
  }
  return static_cast<int>(count);
}

// The ctime text of a header time stamp, without its line feed. The stamp is
// an unsigned count of seconds, so stamps after 2038 convert too; a time the
// C library cannot convert reads "unknown time". The text is laid out here
// from localtime as the C standard lays out asctime, because the Windows C
// runtime's ctime writes the day of the month with a leading zero.
static void format_timestamp(std::uint32_t timestamp, char* text, std::size_t size) {
  static const char weekdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t when = static_cast<std::time_t>(timestamp);
  const std::tm* local = std::localtime(&when);
  if (local == nullptr || local->tm_wday < 0 || local->tm_wday > 6 || local->tm_mon < 0 ||
      local->tm_mon > 11) {
    std::snprintf(text, size, "unknown time");
    return;
  }
  std::snprintf(text, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", weekdays[local->tm_wday], months[local->tm_mon],
                local->tm_mday, local->tm_hour, local->tm_min, local->tm_sec, local->tm_year + 1900);
}

void write_map_text(std::FILE* out, const char* module_file_name, const pe_info& info,
                    const char* header_notes) {
  std::unique_ptr<char[]> base = file_name_strip_path(module_file_name);
  if (!base) abort_on_memory_error("Memory allocation error!");
  char when[64];
  format_timestamp(info.timestamp, when, sizeof when);
  // The reader takes every line that starts with '0' (after white space and
  // a UTF-8 mark) for an entry, and refuses a file that starts with a UTF-16
  // mark: the name of such a module goes behind "; " so that the file reads
  // back. Every other first line is the bare name.
  const char* name = base.get();
  const char* text = name;
  if (std::strncmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3;
  text = skip_white_space(text);
  const bool guarded =
      *text == '0' || std::strncmp(name, "\xFF\xFE", 2) == 0 || std::strncmp(name, "\xFE\xFF", 2) == 0;
  std::fprintf(out, guarded ? "; %s\n" : "%s\n", name);
  std::fprintf(out, "\nTimestamp is %lx (%s)\n", static_cast<unsigned long>(info.timestamp), when);
  // A 64-bit base prints at its full width, as 64-bit linker maps print it.
  if (info.pe32_plus) {
    std::fprintf(out, "Preferred load address is %016llx\n",
                 static_cast<unsigned long long>(info.image_base));
  } else {
    std::fprintf(out, "Preferred load address is %08lx\n", static_cast<unsigned long>(info.image_base));
  }
  if (header_notes != nullptr && header_notes[0] != '\0') std::fprintf(out, "\n%s", header_notes);
  std::fprintf(out, "\n  %-15s %-29s %s\n\n", "Address", "Publics by Name", "Rva+Base");
  // Entry lines read "  %04lX:%08lX   %-29s %08lx\n", the last number at
  // 16 digits for a 64-bit image.
  text_block block;
  block.out = out;
  for (int i = 0; i < info.exports_count; ++i) {
    prefetch_export_entry(info.exports, i, info.exports_count);
    const export_entry* entry = info.exports[i];
    if (entry == nullptr) continue;
    std::uint32_t rva = 0;
    resolve_segment_rva(info, entry->seg, entry->offset, rva);
    char* p = text_block_room(block, EXPORT_NAME_FIELD + 64);
    p = put_padded_text(p, "  ", 2);
    p = put_hex_digits(p, entry->seg, 4, true);
    *p++ = ':';
    p = put_hex_digits(p, entry->offset, 8, true);
    p = put_padded_text(p, "   ", 3);
    p = put_padded_text(p, entry->srcname, bounded_text_length(entry->srcname, EXPORT_NAME_FIELD), 29);
    *p++ = ' ';
    if (info.pe32_plus) {
      p = put_hex_digits(p, info.image_base + rva, 16, false);
    } else {
      p = put_hex_digits(p, static_cast<std::uint32_t>(info.image_base + rva), 8, false);
    }
    *p++ = '\n';
    text_block_take(block, p);
  }
  flush_text_block(block);
}

// The verbose hint for an entry that names no section. Segment 0 is what
// extract mode writes for every export, so that case is named for what it is.
static void print_segment_hint(const pe_info& info, std::uint16_t seg) {
  if (seg == 0) {
    print_hint(
        "Segment 0 marks the placeholder entries that extract mode writes; such a list cannot be fed "
        "back.\n");
    return;
  }
  print_hint("The image has %d sections; fix the segment number in the .MAP file.\n",
             static_cast<int>(info.sections_count));
}

// Refuses the list when an entry names a segment with no section: its address
// would come from a slot that holds no record, or from slot 0's placeholder,
// whose RVA lies outside every image.
// Whether a segment check passed on the list as it stands, in a way that
// answers one with `placeholder_ok`.
static bool export_segments_known_good(const pe_info& info, bool placeholder_ok) {
  const export_segment_pass& pass = info.export_segments_passed;
  return pass.passed && pass.version == info.export_list_version &&
         info.sections_count >= pass.sections_count && (placeholder_ok || !pass.placeholder_ok);
}

static void note_export_segments_passed(const pe_info& info, bool placeholder_ok) {
  info.export_segments_passed = {true, placeholder_ok, info.export_list_version, info.sections_count};
}

int check_export_segments(const pe_info& info, bool placeholder_ok) {
  if (export_segments_known_good(info, placeholder_ok)) return 0;
  for (int i = 0; i < info.exports_count; ++i) {
    prefetch_export_entry(info.exports, i, info.exports_count);
    const export_entry* entry = info.exports[i];
    if (entry == nullptr || segment_names_section(info, entry->seg, placeholder_ok)) continue;
    std::printf("Export entry '%s' at %04lX:%08lX names no section of the image!\n", entry->srcname,
                static_cast<unsigned long>(entry->seg), static_cast<unsigned long>(entry->offset));
    print_hint("The image has %d sections; fix the segment number in the .MAP file.\n",
               static_cast<int>(info.sections_count));
    return -2;
  }
  note_export_segments_passed(info, placeholder_ok);
  return 0;
}

// An entry past its section or past SizeOfImage would export an address the
// loader maps nowhere (or, wrapped in 32 bits, into the headers).
int check_map_entries(const std::uint8_t* image, const pe_info& info) {
  const std::uint32_t size_of_image = read_size_of_image(image, info);
  for (int i = 0; i < info.exports_count; ++i) {
    prefetch_export_entry(info.exports, i, info.exports_count);
    const export_entry* entry = info.exports[i];
    if (entry == nullptr) continue;
    if (!segment_names_section(info, entry->seg, false)) {
      std::printf("Export entry '%s' at %04lX:%08lX names no section of the image!\n", entry->srcname,
                  static_cast<unsigned long>(entry->seg), static_cast<unsigned long>(entry->offset));
      print_segment_hint(info, entry->seg);
      return -2;
    }
    const pe_section& section = *section_for_segment(info, entry->seg);
    segment_span_fault fault = check_segment_span(section, entry->offset, 1, size_of_image);
    if (fault == SPAN_INSIDE) continue;
    if (fault == SPAN_PAST_SECTION) {
      std::printf(
          "Export entry '%s' (line %ld) at %04lX:%08lX lies past the end of section '%s' (%08lXh bytes)!\n",
          entry->srcname, entry->line, static_cast<unsigned long>(entry->seg),
          static_cast<unsigned long>(entry->offset), section.name,
          static_cast<unsigned long>(section_extent(section)));
    } else {
      std::printf(
          "Export entry '%s' (line %ld) at %04lX:%08lX in section '%s' (%08lXh bytes) lies past SizeOfImage "
          "(%08lXh)!\n",
          entry->srcname, entry->line, static_cast<unsigned long>(entry->seg),
          static_cast<unsigned long>(entry->offset), section.name,
          static_cast<unsigned long>(section_extent(section)), static_cast<unsigned long>(size_of_image));
    }
    print_hint("The .MAP file was made for another image, or the line is damaged; fix or remove it.\n");
    return -2;
  }
  note_export_segments_passed(info, false);
  return 0;
}

// The loader takes an export whose address lies inside the export data for
// a forwarder string, so no entry may point where that data goes.
int check_exports_outside_range(const pe_info& info, std::uint32_t rva, std::uint32_t size,
                                const char* section_name) {
  for (int i = 0; i < info.exports_count; ++i) {
    prefetch_export_entry(info.exports, i, info.exports_count);
    const export_entry* entry = info.exports[i];
    std::uint32_t address = 0;
    if (entry == nullptr || !resolve_segment_rva(info, entry->seg, entry->offset, address)) continue;
    if (!ranges_overlap(address, 1, rva, size)) continue;
    std::printf(
        "Export entry '%s' (line %ld) at %04lX:%08lX lies inside the export data that section '%s' receives "
        "(RVA %08lXh, %08lXh bytes)!\n",
        entry->srcname, entry->line, static_cast<unsigned long>(entry->seg),
        static_cast<unsigned long>(entry->offset), section_name, static_cast<unsigned long>(rva),
        static_cast<unsigned long>(size));
    print_hint("The loader would take it for a forwarder; fix or remove the line in the .MAP file.\n");
    return -2;
  }
  return 0;
}

int create_map(const char* path, const char* module_file_name, const pe_info& info,
               const char* header_notes) {
  // Extract mode's placeholder entries all name segment 0.
  int status = check_export_segments(info, true);
  if (status != 0) return status;
  output_file out;
  if (create_text_output(path, out) != 0) return -1;
  write_map_text(out.file, module_file_name, info, header_notes);
  if (finish_text_output(path, out) != 0) return -5;
  std::printf("Written %ld names into .MAP file.\n", static_cast<long>(info.exports_count));
  return 0;
}

int read_exports_section(const std::uint8_t* image, std::uint32_t length, pe_info& info) {
  info.exports_count = 0;
  int index = locate_named_section(info, export_section_name, "Exports",
                                   "To fix the problem, create exports section or rename it.");
  if (index < 0) return STATUS_NO_EXPORT_DIRECTORY;
  const pe_section& section = *info.sections[index];
  const std::uint32_t directory_bytes = ED_NUMBER_OF_FUNCTIONS + 4;
  if (section.raw_size < directory_bytes || !range_fits_image(length, section.raw_offset, directory_bytes)) {
    std::printf("The export directory in section '%s' lies outside the image!\n", export_section_name);
    print_hint("The file is truncated or its section table is damaged.\n");
    return -3;
  }
  std::int32_t functions =
      static_cast<std::int32_t>(read_int32_le_buf(image + section.raw_offset + ED_NUMBER_OF_FUNCTIONS));
  if (functions > MAX_EXPORTS) {
    std::printf("The export directory declares %ld functions, more than the %d the tool can hold!\n",
                static_cast<long>(functions), MAX_EXPORTS);
    print_hint("The export directory is damaged, or the image has too many exports.\n");
    return -3;
  }
  // The placeholders are all the same empty entry, and nothing changes them
  // before the process ends: extract mode only reads them. So every slot
  // refers to one record. 32767 records of their own would lie on 4300 fresh
  // pages, and the first read of each page costs a fault: a tenth of a full
  // extract.
  export_entry* placeholder = functions > 0 ? new_export_entry(info) : nullptr;
  int created = 0;
  for (; created < functions; ++created) info.exports[created] = placeholder;
  info.exports_count = created;
  print_hint("Got %ld function addresses from .DLL.\n", static_cast<long>(created));
  std::puts("Reading export section from PE is NOT SUPPORTED (yet)!");
  print_hint("Got %ld exports from .DLL file.\n", static_cast<long>(info.exports_count));
  return 0;
}
