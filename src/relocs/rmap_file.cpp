// The relocation type names and the .RMAP text file: its reader for a normal
// run, its writer for extract mode, and the sort that orders the list.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "relocs/relocs.h"

const char relocations_section_name[] = ".reloc";

const char* const relocation_methods[16] = {
    "ABSOLUTE", "HIGH",       "LOW",   "HIGHLOW", "HIGHADJ", "MIPS_JMPADDR", "TYPE6",  "TYPE7",
    "TYPE8",    "IA64_IMM64", "DIR64", "TYPE11",  "TYPE12",  "TYPE13",       "TYPE14", "TYPE15"};

static char fold_ascii_case(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Half a million lines may name a type, so the first letter picks the few
// names that can match (from a table made once) before any is compared
// whole. The names are unique ignoring case, so the first match is the only
// one.
int recognize_relocation_method(const char* name) {
  struct candidates_by_letter {
    std::uint16_t of[256];  // bit i: relocation_methods[i] starts with the letter
  };
  static const candidates_by_letter table = [] {
    candidates_by_letter t{};
    for (int i = 0; i < 16; ++i) t.of[static_cast<unsigned char>(relocation_methods[i][0])] |= 1u << i;
    return t;
  }();
  unsigned candidates = table.of[static_cast<unsigned char>(fold_ascii_case(name[0]))];
  for (int i = 0; candidates != 0; ++i, candidates >>= 1) {
    if ((candidates & 1) == 0) continue;
    const char* method = relocation_methods[i];
    std::size_t k = 1;
    while (method[k] != '\0' && method[k] == fold_ascii_case(name[k])) ++k;
    if (method[k] == '\0' && name[k] == '\0') return i;
  }
  return -1;
}

int read_rmap(const char* path, relocation_entry* relocations) {
  std::unique_ptr<char[]> name(new (std::nothrow) char[TEXT_LINE_BUFFER_SIZE]);
  if (!name) abort_on_memory_error("Memory allocation error!");
  text_input input;
  if (open_text_input(path, input) != 0) return -1;
  long count = 0;
  long line_number = 0;
  const char* line = nullptr;
  while (read_text_line(input, line, line_number)) {
    const char* text = skip_white_space(line);
    if (*text == '\0' || *text == ';') continue;
    if (*text != '0') {
      std::printf("Relocation entry %ld (line %ld) does not start with 4-digit segment number!\n", count,
                  line_number);
      print_hint("Fix the .RMAP file with text editor and try again.\n");
      return -2;
    }
    if (count >= MAX_RELOCATIONS) {
      std::printf("Too many (over %d) relocations in .RMAP file!\n", MAX_RELOCATIONS);
      print_hint("Strip the file or increase MAX_RELOCATIONS to fix this.\n");
      return -6;
    }
    relocation_entry& entry = relocations[count];
    name[0] = '\0';
    int fields = scan_segment_line(text, entry.seg, entry.offset, name.get());
    int method = fields == 3 ? recognize_relocation_method(name.get()) : -1;
    if (method < 0) {
      std::printf("Error reading relocation entry %ld (line %ld)!\n", count, line_number);
      print_hint("Fix the .RMAP file and then retry.\n");
      return -2;
    }
    entry.method = static_cast<std::uint8_t>(method);
    ++count;
  }
  if (finish_text_input(input) != 0) return -2;
  std::printf("Got %ld entries from .RMAP file.\n", count);
  return static_cast<int>(count);
}

// Stable, by seg then offset, as repeated neighbour exchanges would order it;
// input already in order (what extract mode writes) costs one pass.
void relocation_sort(relocation_entry* relocations, int count) {
  if (count < 2) return;
  auto before = [](const relocation_entry& a, const relocation_entry& b) {
    return a.seg != b.seg ? a.seg < b.seg : a.offset < b.offset;
  };
  if (std::is_sorted(relocations, relocations + count, before)) return;
  std::stable_sort(relocations, relocations + count, before);
}

// Returns 0, or -2 with a message naming the first entry whose segment names
// no section of the image.
int check_relocation_segments(const pe_info& info, bool placeholder_ok) {
  for (int i = 0; i < info.relocations_count; ++i) {
    const relocation_entry& entry = info.relocations[i];
    if (segment_names_section(info, entry.seg, placeholder_ok)) continue;
    std::printf("Relocation entry %ld at %04lX:%08lX names no section of the image!\n", static_cast<long>(i),
                static_cast<unsigned long>(entry.seg), static_cast<unsigned long>(entry.offset));
    print_hint("The image has %d sections; fix the segment number in the .RMAP file.\n",
               static_cast<int>(info.sections_count));
    return -2;
  }
  return 0;
}

// Each entry line reads "  %04lX:%08lX       %-8s ; RVA=0x%08lX\n".
void write_rmap_text(std::FILE* out, const char* image_name, const pe_info& info) {
  std::unique_ptr<char[]> base = file_name_strip_path(image_name);
  if (!base) abort_on_memory_error("Memory allocation error!");
  std::fprintf(out, "; Relocations list file for %s\n", base.get());
  std::fprintf(out, "; This file can be loaded by Kolvant in order to\n");
  std::fprintf(out, "; rebuild relocation table inside target PE file.\n\n");
  std::size_t name_lengths[16];
  for (int m = 0; m < 16; ++m) name_lengths[m] = std::strlen(relocation_methods[m]);
  text_block block;
  block.out = out;
  for (int i = 0; i < info.relocations_count; ++i) {
    const relocation_entry& entry = info.relocations[i];
    std::uint32_t rva = 0;
    resolve_segment_rva(info, entry.seg, entry.offset, rva);
    const int method = entry.method & 15;
    char* p = text_block_room(block, 64);
    p = put_padded_text(p, "  ", 2);
    p = put_hex_digits(p, entry.seg, 4, true);
    *p++ = ':';
    p = put_hex_digits(p, entry.offset, 8, true);
    p = put_padded_text(p, "       ", 7);
    p = put_padded_text(p, relocation_methods[method], name_lengths[method], 8);
    p = put_padded_text(p, " ; RVA=0x", 9);
    p = put_hex_digits(p, rva, 8, true);
    *p++ = '\n';
    text_block_take(block, p);
  }
  flush_text_block(block);
}

int create_rmap(const char* path, const char* image_name, const pe_info& info) {
  // The writer lists what it is given; only the builder needs real sections.
  int status = check_relocation_segments(info, true);
  if (status != 0) return status;
  output_file out;
  if (create_text_output(path, out) != 0) return -1;
  write_rmap_text(out.file, image_name, info);
  if (finish_text_output(path, out) != 0) return -5;
  std::printf("Written %ld entries into .RMAP file.\n", static_cast<long>(info.relocations_count));
  return 0;
}
