// What the .MAP and .RMAP readers share: opening and finishing the input
// with their messages, the line loop over a block-buffered file, and the
// line scanner; and the block that the text writers put their lines into.
// The scanner does what the format " %hx:%lx %255s" does, but refuses
// numbers that do not fit their field instead of leaving their value to the
// C library.
#include "io/text_lines.h"

#include <cstdio>
#include <cstring>

#include "io/messages.h"
#include "io/platform_files.h"

namespace {

// A line holds at most this many characters, as the line buffer of 4096
// bytes with its terminating zero would.
constexpr std::size_t TEXT_LINE_MAX = TEXT_LINE_BUFFER_SIZE - 1;

constexpr char TEXT_END_OF_FILE = '\x1A';

// Character classes of the scanner, one table lookup per byte: what ends a
// name, and the value of each hexadecimal digit (NOT_HEX for every other
// byte).
constexpr std::uint8_t NOT_HEX = 0xFF;

struct char_classes {
  bool ends_word[256];  // white space or the terminating zero
  std::uint8_t hex[256];
};

constexpr char_classes make_char_classes() {
  char_classes t{};
  for (int c = 0; c < 256; ++c) {
    t.ends_word[c] = is_c_space(static_cast<char>(c)) || c == '\0';
    t.hex[c] = NOT_HEX;
  }
  for (int c = '0'; c <= '9'; ++c) t.hex[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t.hex[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t.hex[c] = static_cast<std::uint8_t>(c - 'A' + 10);
  return t;
}

constexpr char_classes CHAR_CLASSES = make_char_classes();

inline bool ends_word(char c) { return CHAR_CLASSES.ends_word[static_cast<unsigned char>(c)]; }

inline unsigned hex_digit_value(char c) { return CHAR_CLASSES.hex[static_cast<unsigned char>(c)]; }

}  // namespace

// Scans a hexadecimal number at `p`, with an optional 0x prefix as %x takes
// it: a prefix with no digit after it reads as 0. Returns the position after
// the number, or null when there is no digit or the value needs more than
// `max_digits` digits (the field's width: 4 or 8). Leading zeros never count
// against the width.
static inline const char* scan_hex(const char* p, int max_digits, std::uint32_t& value) {
  p = skip_white_space(p);
  std::uint32_t v = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    if (hex_digit_value(*p) == NOT_HEX) {
      value = 0;
      return p;
    }
  }
  if (hex_digit_value(*p) == NOT_HEX) return nullptr;
  while (*p == '0') ++p;
  const char* first = p;
  for (unsigned digit; (digit = hex_digit_value(*p)) != NOT_HEX; ++p) v = v << 4 | digit;
  if (p - first > max_digits) return nullptr;
  value = v;
  return p;
}

// The layout both writers use, "SSSS:OOOOOOOO" with a byte after it that
// is no hexadecimal digit, read at fixed places: neither number can then
// carry a prefix or be too wide, so this gives what scan_hex gives. Each
// check stops at the first byte that breaks the layout, so nothing past the
// line's end is read; on the lines it takes, every check comes out the same
// way, which keeps the processor from guessing wrong at the end of a digit
// run or of the leading zeros. Returns the position after the offset, or
// null for any other layout.
static inline const char* scan_fixed_segment_address(const char* p, std::uint16_t& seg,
                                                     std::uint32_t& offset) {
  std::uint32_t s = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned digit = hex_digit_value(p[i]);
    if (digit == NOT_HEX) return nullptr;
    s = s << 4 | digit;
  }
  if (p[4] != ':') return nullptr;
  std::uint32_t o = 0;
  for (int i = 5; i < 13; ++i) {
    const unsigned digit = hex_digit_value(p[i]);
    if (digit == NOT_HEX) return nullptr;
    o = o << 4 | digit;
  }
  if (hex_digit_value(p[13]) != NOT_HEX) return nullptr;
  seg = static_cast<std::uint16_t>(s);
  offset = o;
  return p + 13;
}

int scan_segment_fields(const char* line, std::uint16_t& seg, std::uint32_t& offset, const char*& name,
                        std::size_t& name_length, bool space_before_name) {
  line = skip_white_space(line);
  const char* p = scan_fixed_segment_address(line, seg, offset);
  if (p == nullptr) {
    std::uint32_t value = 0;
    p = scan_hex(line, 4, value);
    if (p == nullptr) return 0;
    seg = static_cast<std::uint16_t>(value);
    if (*p != ':') return 1;
    p = scan_hex(p + 1, 8, value);
    if (p == nullptr) return 1;
    offset = value;
  }
  const char* after_offset = p;
  p = skip_white_space(p);
  if (*p == '\0') return 2;
  if (space_before_name && p == after_offset) return 2;
  std::size_t length = 0;
  while (length < 255 && !ends_word(p[length])) ++length;
  name = p;
  name_length = length;
  return 3;
}

int scan_segment_line(const char* line, std::uint16_t& seg, std::uint32_t& offset, char* name,
                      bool space_before_name, std::size_t* name_length) {
  const char* found = nullptr;
  std::size_t length = 0;
  const int fields = scan_segment_fields(line, seg, offset, found, length, space_before_name);
  if (fields < 3) return fields;
  std::memcpy(name, found, length);
  name[length] = '\0';
  if (name_length != nullptr) *name_length = length;
  return 3;
}

void attach_text_input(text_input& input, std::FILE* file, const char* path) {
  input.file.reset(file);
  input.path = path;
  input.start = 0;
  input.filled = 0;
  input.at_end = false;
  input.cutting = false;
  input.refused = false;
  input.zero = TEXT_NO_ZERO;
}

int open_text_input(const char* path, text_input& input) {
  attach_text_input(input, nullptr, path);
  input.file.reset(open_named_file(path, "rb"));
  // The block is the buffer: through the stream's own, each block would
  // take two reads and one more copy.
  if (input.file) return std::setvbuf(input.file.get(), nullptr, _IONBF, 0), 0;
  std::printf("Can't open '%s' for reading!\n", path);
  print_hint("Check if file name is correct, and you have rights to read it.\n");
  return -1;
}

// Moves the bytes not yet handed out to the front of the block and reads
// more behind them. Returns false when nothing more could be read. The
// first zero byte of the block is looked for once, as the block is read.
static bool refill_text_block(text_input& input) {
  if (input.at_end) return false;
  std::size_t kept = input.filled - input.start;
  if (kept > 0 && input.start > 0) std::memmove(input.block, input.block + input.start, kept);
  if (input.zero != TEXT_NO_ZERO) input.zero -= input.start;
  input.start = 0;
  input.filled = kept;
  std::size_t got = std::fread(input.block + kept, 1, TEXT_BLOCK_SIZE - kept, input.file.get());
  input.filled += got;
  if (got == 0) input.at_end = true;
  if (input.zero == TEXT_NO_ZERO) {
    const char* zero = static_cast<const char*>(std::memchr(input.block + kept, '\0', got));
    if (zero != nullptr) input.zero = static_cast<std::size_t>(zero - input.block);
  }
  return got > 0;
}

// A zero byte would end the line early and the rest would be lost without a
// word: such a file is not text the readers can take. Refuses it when the
// zero lies within the `count` bytes from block position `from`.
static bool refuse_zero_byte(text_input& input, std::size_t from, std::size_t count, long line_number) {
  if (input.zero == TEXT_NO_ZERO || input.zero < from || input.zero - from >= count) return false;
  std::printf("'%s' holds a NUL byte on line %ld: it is not 8-bit text!\n", input.path, line_number);
  print_hint("Save the file as plain 8-bit (ANSI or UTF-8) text and try again.\n");
  input.refused = true;
  return true;
}

// The rest of a line longer than TEXT_LINE_MAX belongs to that line: it is
// skipped through its line feed. Returns false when the input ends first or
// is refused.
static bool skip_rest_of_cut_line(text_input& input, long line_number) {
  for (;;) {
    const char* p = input.block + input.start;
    std::size_t available = input.filled - input.start;
    const char* end = static_cast<const char*>(std::memchr(p, '\n', available));
    std::size_t length = end != nullptr ? static_cast<std::size_t>(end - p) : available;
    if (refuse_zero_byte(input, input.start, length, line_number)) return false;
    if (end != nullptr) {
      input.start += length + 1;
      input.cutting = false;
      return true;
    }
    input.start = input.filled;
    if (!refill_text_block(input)) {
      input.cutting = false;
      return false;
    }
  }
}

// Editors on Windows often start a UTF-8 file with a byte-order mark, which
// would otherwise spoil the first line; a UTF-16 file is refused by name,
// since read byte by byte it would give no entry and no error.
bool read_text_line(text_input& input, const char*& line, long& line_number) {
  if (input.refused) return false;
  if (input.cutting && !skip_rest_of_cut_line(input, line_number)) return false;
  for (;;) {
    const std::size_t from = input.start;
    char* p = input.block + from;
    std::size_t available = input.filled - from;
    std::size_t window = available < TEXT_LINE_MAX + 1 ? available : TEXT_LINE_MAX + 1;
    char* end = static_cast<char*>(std::memchr(p, '\n', window));
    std::size_t length = 0;
    if (end != nullptr) {
      length = static_cast<std::size_t>(end - p);
      input.start += length + 1;
    } else if (available > TEXT_LINE_MAX) {
      // The byte after the kept part, not a line feed, is checked with them
      // and then overwritten by the line's terminating zero.
      length = TEXT_LINE_MAX;
      input.start += length + 1;
      input.cutting = true;
    } else if (!input.at_end) {
      refill_text_block(input);  // moves the bytes: look again
      continue;
    } else if (available > 0) {
      length = available;  // the last line has no line feed
      input.start = input.filled;
      // cmd's copy ends the files it joins with a Ctrl-Z, the old end of
      // text: as the file's last byte it ends the file.
      if (p[length - 1] == TEXT_END_OF_FILE && --length == 0) return false;
    } else {
      return false;
    }
    if (line_number == 0 && length >= 2 &&
        ((p[0] == '\xFF' && p[1] == '\xFE') || (p[0] == '\xFE' && p[1] == '\xFF'))) {
      std::printf("'%s' starts with a UTF-16 byte-order mark: it is not 8-bit text!\n", input.path);
      print_hint("Save the file as plain 8-bit (ANSI or UTF-8) text and try again.\n");
      input.refused = true;
      return false;
    }
    // Counted in a local: the zero stored below may alias any object, so
    // the count would otherwise be read back from memory after it.
    const long number = line_number + 1;
    line_number = number;
    if (refuse_zero_byte(input, from, input.cutting ? length + 1 : length, number)) return false;
    p[length] = '\0';
    if (number == 1 && length >= 3 && p[0] == '\xEF' && p[1] == '\xBB' && p[2] == '\xBF') p += 3;
    line = p;
    return true;
  }
}

// A stream that fails mid-file (a directory, an I/O error) must not pass for
// a complete list.
int finish_text_input(text_input& input) {
  if (input.refused) return -2;
  if (!std::ferror(input.file.get())) return 0;
  std::printf("Read error in '%s'.\n", input.path);
  return -2;
}

// Write errors show when the file is committed, as the stream remembers them.
void flush_text_block(text_block& block) {
  if (block.used > 0) std::fwrite(block.bytes, 1, block.used, block.out);
  block.used = 0;
}

std::size_t bounded_text_length(const char* text, std::size_t size) {
  const char* end = static_cast<const char*>(std::memchr(text, '\0', size));
  return end != nullptr ? static_cast<std::size_t>(end - text) : size;
}
