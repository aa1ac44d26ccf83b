// The relocation type names and the .RMAP text file: its reader for a normal
// run, its writer for extract mode, and the sort that orders the list.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "io/file_names.h"
#include "io/messages.h"
#include "io/output_file.h"
#include "io/text_lines.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/reloc_record.h"
#include "relocs/relocs.h"

const char relocations_section_name[] = ".reloc";

// Bits that hold any index of the relocation list (MAX_RELOCATIONS is 2^19 - 1).
static constexpr int RELOCATION_INDEX_BITS = 20;
static_assert(MAX_RELOCATIONS < (1 << RELOCATION_INDEX_BITS), "a list index must fit its bits");

const char* const relocation_methods[16] = {
    "ABSOLUTE", "HIGH",       "LOW",   "HIGHLOW", "HIGHADJ", "MIPS_JMPADDR", "TYPE6",  "TYPE7",
    "TYPE8",    "IA64_IMM64", "DIR64", "TYPE11",  "TYPE12",  "TYPE13",       "TYPE14", "TYPE15"};

static char fold_ascii_case(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The longest type name, MIPS_JMPADDR.
static constexpr std::size_t RELOCATION_METHOD_NAME_MAX = 12;

// Half a million lines may name a type. No two names share both their
// length and their last letter (ignoring case), so those two pick the one
// name that can match, from a table made once at start-up, before it is
// compared whole.
struct method_by_length_and_last {
  std::int8_t of[RELOCATION_METHOD_NAME_MAX + 1][256];  // index into relocation_methods, or -1
};

static method_by_length_and_last make_method_table() {
  method_by_length_and_last t;
  std::memset(t.of, -1, sizeof t.of);
  for (int i = 0; i < 16; ++i) {
    const std::size_t n = std::strlen(relocation_methods[i]);
    t.of[n][static_cast<unsigned char>(relocation_methods[i][n - 1])] = static_cast<std::int8_t>(i);
  }
  return t;
}

static const method_by_length_and_last METHOD_BY_LENGTH_AND_LAST = make_method_table();

int recognize_relocation_method(const char* name, std::size_t length) {
  if (length == 0 || length > RELOCATION_METHOD_NAME_MAX) return -1;
  const int candidate =
      METHOD_BY_LENGTH_AND_LAST.of[length][static_cast<unsigned char>(fold_ascii_case(name[length - 1]))];
  if (candidate < 0) return -1;
  const char* method = relocation_methods[candidate];
  for (std::size_t k = 0; k + 1 < length; ++k) {
    if (fold_ascii_case(name[k]) != method[k]) return -1;
  }
  return candidate;
}

// ---- the written layout, eight bytes at a time ----
// The lines extract mode writes, and nearly every line a user edits, read
// "SSSS:OOOOOOOO", blanks, a type name of at most twelve characters, then
// white space or the line's end. Scanned a byte at a time, the runs of
// blanks and of letters end at a different byte on every kind of line, and
// the processor guesses each end wrong; scanned a word at a time, each run
// is found with one count of bits. What this does not take, the general
// scanner does: it gives the same fields for every line this takes.

constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ull;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;

// The value of eight hexadecimal digits, the first the highest, or false
// when any byte is no such digit.
static inline bool hex_word_value(std::uint64_t word, std::uint32_t& value) {
  if ((word & HIGH_BITS) != 0) return false;
  const std::uint64_t digits = (word + (0x80 - '0') * EVERY_BYTE) & ~(word + (0x80 - '9' - 1) * EVERY_BYTE);
  const std::uint64_t small = word | 0x20 * EVERY_BYTE;  // A to F as a to f
  const std::uint64_t letters =
      (small + (0x80 - 'a') * EVERY_BYTE) & ~(small + (0x80 - 'f' - 1) * EVERY_BYTE);
  if (((digits | letters) & HIGH_BITS) != HIGH_BITS) return false;
  const std::uint64_t nibbles = (word & 0x0F * EVERY_BYTE) + ((letters & HIGH_BITS) >> 7) * 9;
  // Neighbours joined in three steps, each halving the count of fields and
  // putting the earlier (higher) one on top: digit pairs into bytes, bytes
  // into halves, halves into the value. A digit at a time would be a chain
  // of eight dependent steps on every number of half a million lines.
  const std::uint64_t bytes = (nibbles << 4 | nibbles >> 8) & 0x00FF00FF00FF00FFull;
  const std::uint64_t halves = (bytes << 8 | bytes >> 16) & 0x0000FFFF0000FFFFull;
  value = static_cast<std::uint32_t>(halves << 16 | halves >> 32);
  return true;
}

// Index of the first byte below 0x21 in `word` (8 when there is none); the
// borrow that finds it can mark later bytes too, never an earlier one.
static inline int first_low_byte(std::uint64_t word) {
  const std::uint64_t low = (word - 0x21 * EVERY_BYTE) & ~word & HIGH_BITS;
  return low == 0 ? 8 : std::countr_zero(low) / 8;
}

static inline bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes from the start of an entry that the scan below may read.
constexpr std::size_t WRITTEN_LAYOUT_READ = 48;

// Scans `text` (a line's first byte past its white space, with at least
// WRITTEN_LAYOUT_READ readable bytes from it) when it has the written
// layout. Returns false, with nothing set, for any other line.
static inline bool scan_written_relocation(const char* text, std::uint16_t& seg, std::uint32_t& offset,
                                           const char*& name, std::size_t& name_length) {
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  // The segment's four digits, with four zeros behind them, and the colon.
  if (text[4] != ':' || !hex_word_value((text_word(text) & 0xFFFFFFFFull) | 0x30303030ull << 32, high) ||
      !hex_word_value(text_word(text + 5), low) || is_hex_digit(text[13]))
    return false;
  const char* p = text + 13;
  int blanks = 0;
  for (;;) {  // at most two words of blanks
    const std::uint64_t other = text_word(p + blanks) ^ 0x20 * EVERY_BYTE;
    if (other != 0) {
      blanks += std::countr_zero(other) / 8;
      break;
    }
    blanks += 8;
    if (blanks == 16) return false;
  }
  p += blanks;
  if (static_cast<unsigned char>(*p) < 0x21) return false;  // other white space, a control byte or the end
  int length = first_low_byte(text_word(p));
  if (length == 8) {
    length = 8 + first_low_byte(text_word(p + 8));
    if (length == 16) return false;
  }
  const char end = p[length];
  if (end != '\0' && !is_c_space(end)) return false;  // a control byte is part of a name
  seg = static_cast<std::uint16_t>(high >> 16);
  offset = low;
  name = p;
  name_length = static_cast<std::size_t>(length);
  return true;
}

// The first `length` bytes (at most 16) of the name at `p` as two words,
// zeros behind them, a to z made capital.
static inline void folded_name_words(const char* p, std::size_t length, std::uint64_t (&words)[2]) {
  for (std::size_t w = 0; w < 2; ++w) {
    const std::size_t taken = length > 8 * w ? length - 8 * w : 0;
    std::uint64_t word = taken == 0 ? 0 : text_word(p + 8 * w);
    if (taken < 8) word &= (std::uint64_t{1} << (8 * taken)) - 1;
    const std::uint64_t seven_bits = word & (0x7F * EVERY_BYTE);
    const std::uint64_t from_a = seven_bits + (0x80 - 'a') * EVERY_BYTE;      // high bit: at least 'a'
    const std::uint64_t past_z = seven_bits + (0x80 - 'z' - 1) * EVERY_BYTE;  // high bit: past 'z'
    const std::uint64_t small = from_a & ~past_z & ~word & HIGH_BITS;
    words[w] = word & ~(small >> 2);  // 0x80 >> 2 is the case bit 0x20
  }
}

// The type names as folded_name_words gives them.
struct method_words {
  std::uint64_t of[16][2];
};

static method_words make_method_words() {
  method_words t{};
  for (int i = 0; i < 16; ++i) {
    char padded[16] = {};  // the word loads read 16 bytes
    const std::size_t length = std::strlen(relocation_methods[i]);
    std::memcpy(padded, relocation_methods[i], length);
    folded_name_words(padded, length, t.of[i]);
  }
  return t;
}

// recognize_relocation_method for a name scan_written_relocation found,
// which has readable bytes behind it: two word comparisons.
static inline int recognize_written_method(const char* name, std::size_t length) {
  static const method_words METHOD_WORDS = make_method_words();
  if (length == 0 || length > RELOCATION_METHOD_NAME_MAX) return -1;
  const int candidate =
      METHOD_BY_LENGTH_AND_LAST.of[length][static_cast<unsigned char>(fold_ascii_case(name[length - 1]))];
  if (candidate < 0) return -1;
  std::uint64_t words[2];
  folded_name_words(name, length, words);
  return words[0] == METHOD_WORDS.of[candidate][0] && words[1] == METHOD_WORDS.of[candidate][1] ? candidate
                                                                                                : -1;
}

int read_rmap(const char* path, relocation_entry* relocations, relocation_line_index& lines) {
  lines.runs.clear();
  lines.origin.clear();
  text_input input;
  if (open_text_input(path, input) != 0) return -1;
  long count = 0;
  long next_line = 0;  // where the current run of lines puts the next entry
  long line_number = 0;
  const char* line = nullptr;
  while (read_next_text_line(input, line, line_number)) {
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
    const char* name = nullptr;
    std::size_t name_length = 0;
    // The written layout is scanned only where the block holds all the
    // bytes its scan reads.
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(text);
    const std::uintptr_t block = reinterpret_cast<std::uintptr_t>(input.block);
    const bool room = at >= block && at - block + WRITTEN_LAYOUT_READ <= sizeof input.block;
    int method = -1;
    if (room && scan_written_relocation(text, entry.seg, entry.offset, name, name_length)) {
      method = recognize_written_method(name, name_length);
    } else if (scan_segment_fields(text, entry.seg, entry.offset, name, name_length) == 3) {
      method = recognize_relocation_method(name, name_length);
    }
    if (method < 0) {
      std::printf("Error reading relocation entry %ld (line %ld)!\n", count, line_number);
      print_hint("Fix the .RMAP file and then retry.\n");
      return -2;
    }
    entry.method = static_cast<std::uint8_t>(method);
    if (line_number != next_line || count == 0)
      lines.runs.push_back({static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(line_number)});
    next_line = line_number + 1;
    ++count;
  }
  if (finish_text_input(input) != 0) return -2;
  std::printf("Got %ld entries from .RMAP file.\n", count);
  return static_cast<int>(count);
}

segment_slots look_up_segment_slots(const pe_info& info, bool placeholder_ok) {
  segment_slots slots;
  for (int slot = 0; slot <= SEGMENT_SLOT_MASK; ++slot) {
    const std::uint16_t seg = static_cast<std::uint16_t>(slot);
    slots.section[slot] =
        segment_names_section(info, seg, placeholder_ok) ? section_for_segment(info, seg) : nullptr;
  }
  return slots;
}

// Both halves of the order in one number, so that the pass over a list
// already in order compares once per entry.
static std::uint64_t relocation_order_key(const relocation_entry& entry) {
  return static_cast<std::uint64_t>(entry.seg) << 32 | entry.offset;
}

long relocation_line(const relocation_line_index& lines, int index) {
  if (lines.runs.empty() || index < 0) return 0;
  const std::uint32_t at = lines.origin.empty() ? static_cast<std::uint32_t>(index)
                                                : lines.origin[static_cast<std::size_t>(index)];
  auto run = std::upper_bound(
      lines.runs.begin(), lines.runs.end(), at,
      [](std::uint32_t position, const relocation_line_run& r) { return position < r.first; });
  --run;  // the first run starts at 0
  return static_cast<long>(run->line) + static_cast<long>(at - run->first);
}

// Stable, by seg then offset, as repeated neighbour exchanges would order it;
// input already in order (what extract mode writes) costs one pass.
void relocation_sort(relocation_entry* relocations, int count, relocation_line_index* lines) {
  if (count < 2) return;
  auto before = [](const relocation_entry& a, const relocation_entry& b) {
    return relocation_order_key(a) < relocation_order_key(b);
  };
  if (std::is_sorted(relocations, relocations + count, before)) return;
  if (lines == nullptr || lines->runs.empty()) {
    std::stable_sort(relocations, relocations + count, before);
    return;
  }
  // Each entry takes its file position along, so that its line can still be
  // named once it has moved.
  struct placed_entry {
    relocation_entry entry;
    std::uint32_t position;
  };
  std::vector<placed_entry> placed(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    placed[k] = {relocations[i], lines->origin.empty() ? static_cast<std::uint32_t>(i) : lines->origin[k]};
  }
  std::stable_sort(placed.begin(), placed.end(), [&before](const placed_entry& a, const placed_entry& b) {
    return before(a.entry, b.entry);
  });
  lines->origin.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    relocations[i] = placed[k].entry;
    lines->origin[k] = placed[k].position;
  }
}

// Returns 0, or -2 with a message naming the first entry whose segment names
// no section of the image.
int check_relocation_segments(const pe_info& info, bool placeholder_ok) {
  const segment_slots slots = look_up_segment_slots(info, placeholder_ok);
  for (int i = 0; i < info.relocations_count; ++i) {
    const relocation_entry& entry = info.relocations[i];
    if (slot_section(slots, entry.seg) != nullptr) continue;
    std::printf("Relocation entry %ld at %04lX:%08lX names no section of the image!\n", static_cast<long>(i),
                static_cast<unsigned long>(entry.seg), static_cast<unsigned long>(entry.offset));
    print_hint("The image has %d sections; fix the segment number in the .RMAP file.\n",
               static_cast<int>(info.sections_count));
    return -2;
  }
  return 0;
}

// How many bytes the loader rewrites for a relocation of type `method`.
// The types without a fixed width here count as their one byte.
// A table, as the checks ask it twice for each of half a million entries.
struct fixed_up_widths {
  std::uint8_t of[16];
};

static constexpr fixed_up_widths make_fixed_up_widths() {
  fixed_up_widths t{};
  for (int m = 0; m < 16; ++m) t.of[m] = 1;
  t.of[IMAGE_REL_BASED_HIGHLOW] = 4;
  t.of[IMAGE_REL_BASED_DIR64] = 8;
  t.of[IMAGE_REL_BASED_HIGH] = 2;
  t.of[IMAGE_REL_BASED_LOW] = 2;
  t.of[IMAGE_REL_BASED_HIGHADJ] = 2;
  return t;
}

static constexpr fixed_up_widths FIXED_UP_WIDTHS = make_fixed_up_widths();

static std::uint32_t fixed_up_bytes(std::uint8_t method) { return FIXED_UP_WIDTHS.of[method & 15]; }

static void print_overlap(const pe_info& info, int first, int second) {
  const relocation_entry& a = info.relocations[first];
  const relocation_entry& b = info.relocations[second];
  std::printf(
      "Relocation entries on lines %ld and %ld fix up overlapping bytes: %s at %04lX:%08lX and %s at "
      "%04lX:%08lX!\n",
      relocation_line(info.relocation_lines, first), relocation_line(info.relocation_lines, second),
      relocation_methods[a.method & 15], static_cast<unsigned long>(a.seg),
      static_cast<unsigned long>(a.offset), relocation_methods[b.method & 15],
      static_cast<unsigned long>(b.seg), static_cast<unsigned long>(b.offset));
  print_hint("Remove one of the two lines from the .RMAP file.\n");
}

static void print_span_fault(const pe_info& info, int index, const pe_section& section,
                             segment_span_fault fault, std::uint32_t size_of_image) {
  const relocation_entry& entry = info.relocations[index];
  const long line = relocation_line(info.relocation_lines, index);
  const std::uint32_t size = fixed_up_bytes(entry.method);
  if (fault == SPAN_PAST_SECTION) {
    std::printf(
        "Relocation entry %ld (line %ld) at %04lX:%08lX (%s, %lu byte%s) runs past the end of section '%s' "
        "(%08lXh bytes)!\n",
        static_cast<long>(index), line, static_cast<unsigned long>(entry.seg),
        static_cast<unsigned long>(entry.offset), relocation_methods[entry.method & 15],
        static_cast<unsigned long>(size), size == 1 ? "" : "s", section.name,
        static_cast<unsigned long>(section_extent(section)));
  } else {
    std::printf(
        "Relocation entry %ld (line %ld) at %04lX:%08lX (%s, %lu byte%s) in section '%s' (%08lXh bytes) runs "
        "past SizeOfImage (%08lXh)!\n",
        static_cast<long>(index), line, static_cast<unsigned long>(entry.seg),
        static_cast<unsigned long>(entry.offset), relocation_methods[entry.method & 15],
        static_cast<unsigned long>(size), size == 1 ? "" : "s", section.name,
        static_cast<unsigned long>(section_extent(section)), static_cast<unsigned long>(size_of_image));
  }
  print_hint("The .RMAP file was made for another image, or the line is damaged; fix or remove it.\n");
}

// A relocation outside the image makes the loader refuse the DLL, or write
// into a page it mapped read-only. ABSOLUTE entries are padding: the loader
// skips them, so they are exempt.
int check_relocation_entries(const std::uint8_t* image, const pe_info& info, bool* in_order,
                             relocation_overlap_sweep* swept) {
  const segment_slots slots = look_up_segment_slots(info, false);
  const std::uint32_t size_of_image = read_size_of_image(image, info);
  // Where each slot's fixed-up bytes must end at the latest: within the
  // section's extent and below SizeOfImage, so that the usual entry costs
  // one comparison; the few past it learn from check_segment_span which
  // limit they broke.
  std::uint64_t span_end[SEGMENT_SLOT_MASK + 1];
  for (int slot = 0; slot <= SEGMENT_SLOT_MASK; ++slot) {
    const pe_section* section = slots.section[slot];
    span_end[slot] = 0;
    if (section == nullptr || section->rva > size_of_image) continue;
    span_end[slot] = std::min<std::uint64_t>(section_extent(*section), size_of_image - section->rva);
  }
  bool ordered = true;
  std::uint64_t previous = 0;
  // The overlap sweep of check_relocation_overlaps, for as long as the RVAs
  // rise and no overlap is found.
  bool sweeping = swept != nullptr;
  bool rva_ordered = true;
  std::uint64_t previous_rva = 0;
  std::uint64_t reach = 0;
  int reacher = -1;
  int overlapped = -1;
  for (int i = 0; i < info.relocations_count; ++i) {
    const relocation_entry& entry = info.relocations[i];
    const std::uint64_t key = relocation_order_key(entry);
    if (key < previous) ordered = false;
    previous = key;
    const pe_section* section = slot_section(slots, entry.seg);
    if (section == nullptr) return check_relocation_segments(info, false);  // names the first such entry
    if ((entry.method & 15) == IMAGE_REL_BASED_ABSOLUTE) continue;
    if (sweeping) {
      const std::uint64_t start = static_cast<std::uint64_t>(section->rva) + entry.offset;
      if (start < previous_rva) {
        rva_ordered = false;
        sweeping = false;
      } else if (reacher >= 0 && start < reach) {
        overlapped = i;
        sweeping = false;
      } else {
        previous_rva = start;
        const std::uint64_t end = start + fixed_up_bytes(entry.method);
        if (reacher < 0 || end > reach) {
          reach = end;
          reacher = i;
        }
      }
    }
    if (static_cast<std::uint64_t>(entry.offset) + fixed_up_bytes(entry.method) <=
        span_end[entry.seg & SEGMENT_SLOT_MASK])
      continue;
    segment_span_fault fault =
        check_segment_span(*section, entry.offset, fixed_up_bytes(entry.method), size_of_image);
    if (fault == SPAN_INSIDE) continue;
    print_span_fault(info, i, *section, fault, size_of_image);
    return -2;
  }
  if (in_order != nullptr) *in_order = ordered;
  if (swept != nullptr) {
    swept->done = rva_ordered;
    swept->first = overlapped >= 0 ? reacher : -1;
    swept->second = overlapped;
  }
  return 0;
}

// Two entries that share a byte would have it rewritten twice. The entries
// are swept by rising RVA, keeping the one that reaches furthest. A list
// sorted by segment and offset is in RVA order when the sections are, and
// then one pass does; otherwise the RVAs are sorted first. Padding and
// entries whose segment names no section take no part.
int check_relocation_overlaps(const pe_info& info, const relocation_overlap_sweep* swept) {
  if (swept != nullptr && swept->done) {
    if (swept->second < 0) return 0;
    print_overlap(info, swept->first, swept->second);
    return -2;
  }
  const segment_slots slots = look_up_segment_slots(info, false);
  std::uint64_t reach = 0;
  int reacher = -1;
  // True on an overlap, after its message.
  auto sweep = [&](int i, std::uint64_t start) {
    if (reacher >= 0 && start < reach) {
      print_overlap(info, reacher, i);
      return true;
    }
    const std::uint64_t end = start + fixed_up_bytes(info.relocations[i].method);
    if (reacher < 0 || end > reach) {
      reach = end;
      reacher = i;
    }
    return false;
  };
  bool in_order = true;
  std::uint64_t previous = 0;
  for (int i = 0; i < info.relocations_count; ++i) {
    const relocation_entry& entry = info.relocations[i];
    const pe_section* section = slot_section(slots, entry.seg);
    if (section == nullptr || (entry.method & 15) == IMAGE_REL_BASED_ABSOLUTE) continue;
    const std::uint64_t start = static_cast<std::uint64_t>(section->rva) + entry.offset;
    if (start < previous) {
      in_order = false;
      break;
    }
    previous = start;
    if (sweep(i, start)) return -2;
  }
  if (in_order) return 0;
  // The RVA above the bits of the list index, so that equal RVAs keep list order.
  reach = 0;
  reacher = -1;
  std::vector<std::uint64_t> keys;
  keys.reserve(static_cast<std::size_t>(info.relocations_count));
  for (int i = 0; i < info.relocations_count; ++i) {
    const relocation_entry& entry = info.relocations[i];
    const pe_section* section = slot_section(slots, entry.seg);
    if (section == nullptr || (entry.method & 15) == IMAGE_REL_BASED_ABSOLUTE) continue;
    const std::uint64_t start = static_cast<std::uint64_t>(section->rva) + entry.offset;
    keys.push_back(start << RELOCATION_INDEX_BITS | static_cast<std::uint64_t>(i));
  }
  std::sort(keys.begin(), keys.end());
  const std::uint64_t index_mask = (std::uint64_t{1} << RELOCATION_INDEX_BITS) - 1;
  for (std::uint64_t key : keys) {
    if (sweep(static_cast<int>(key & index_mask), key >> RELOCATION_INDEX_BITS)) return -2;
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
  // Each type's line is laid out once with zero digits; an entry line is a
  // copy of it with the three numbers put in.
  struct line_pattern {
    char text[64];
    std::size_t length;
  };
  line_pattern patterns[16] = {};
  for (int m = 0; m < 16; ++m) {
    char* p = put_padded_text(patterns[m].text, "  0000:00000000       ", 22);
    p = put_padded_text(p, relocation_methods[m], std::strlen(relocation_methods[m]), 8);
    p = put_padded_text(p, " ; RVA=0x00000000\n", 18);
    patterns[m].length = static_cast<std::size_t>(p - patterns[m].text);
  }
  const segment_slots slots = look_up_segment_slots(info, true);
  text_block block;
  block.out = out;
  for (int i = 0; i < info.relocations_count; ++i) {
    const relocation_entry& entry = info.relocations[i];
    const pe_section* section = slot_section(slots, entry.seg);
    const std::uint32_t rva = section != nullptr ? section->rva + entry.offset : 0;
    const line_pattern& pattern = patterns[entry.method & 15];
    char* line = text_block_room(block, sizeof pattern.text);
    std::memcpy(line, pattern.text, sizeof pattern.text);
    put_hex_digits(line + 2, entry.seg, 4, true);
    put_hex_digits(line + 7, entry.offset, 8, true);
    put_hex_digits(line + pattern.length - 9, rva, 8, true);
    text_block_take(block, line + pattern.length);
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
