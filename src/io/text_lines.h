// The line reader of both text formats, the block the text writers put their
// lines into, and the segment-line scanner.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "io/platform_files.h"

// Eight bytes of text from `p` on, the first in the low byte: one load where
// the machine is little-endian. The name passes and the .RMAP reader take
// text a word at a time with it, where they know the bytes are readable.
inline std::uint64_t text_word(const char* p) {
  std::uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&word, p, sizeof word);
  } else {
    for (int k = 7; k >= 0; --k) word = word << 8 | static_cast<unsigned char>(p[k]);
  }
  return word;
}

// Size of the line buffer of the text readers: a line keeps at most 4095
// characters, and the rest of a longer one is skipped with it.
constexpr int TEXT_LINE_BUFFER_SIZE = 4096;
// Whether `c` is one of the C locale's six white-space characters: the
// blank, and \t \n \v \f \r, which are the codes 9 to 13.
constexpr bool is_c_space(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t'; }
// Skips the C locale's white space. Inline, as every line the readers take
// starts with it; is_c_space tests the blank first, as nearly all of it is.
inline const char* skip_white_space(const char* text) {
  while (is_c_space(*text)) ++text;
  return text;
}
// A text file read a block at a time; the lines are handed out from the
// block itself. It lives on the reader's stack, whose pages the later
// readers and writers use again, rather than in fresh heap memory.
constexpr std::size_t TEXT_BLOCK_SIZE = 1 << 17;
constexpr std::size_t TEXT_NO_ZERO = ~static_cast<std::size_t>(0);
struct text_input {
  const char* path = nullptr;
  stdio_file file;
  char block[TEXT_BLOCK_SIZE + 1];  // the block, then room for a terminating zero
  std::size_t start = 0;            // first byte not yet handed out
  std::size_t filled = 0;           // bytes in the block
  bool at_end = false;              // the last read gave nothing
  bool cutting = false;             // the rest of a long line is still to be skipped
  bool refused = false;             // not 8-bit text; the message is printed
  std::size_t zero = TEXT_NO_ZERO;  // block position of the first zero byte not yet handed out
};
// Opens a text file for reading into `input`. Returns 0, or -1 after "Can't
// open '%s' for reading!" and its hint.
int open_text_input(const char* path, text_input& input);
// Reads from an open stream, which `input` then owns and closes.
void attach_text_input(text_input& input, std::FILE* file, const char* path);
// Points `line` at the next line, without its line feed and cut to 4095
// characters, and counts it in `line_number` (0 before the first line, whose
// UTF-8 byte-order mark is dropped). The line stays valid until the next
// call. Returns false at the end of the file, on a read error, or after
// refusing a file that starts with a UTF-16 byte-order mark or holds a NUL
// byte (with a message naming it).
bool read_text_line(text_input& input, const char*& line, long& line_number);
// The same for the lines that need none of its care, inline, as half a
// million lines pass through it: past the first line (whose byte-order
// marks are looked at), no long line being skipped, no zero byte ahead in
// the block, and the line feed in the block within the line limit. Any
// other line goes to read_text_line.
inline bool read_next_text_line(text_input& input, const char*& line, long& line_number) {
  if (line_number > 0 && !input.cutting && !input.refused && input.zero == TEXT_NO_ZERO) {
    char* p = input.block + input.start;
    const std::size_t available = input.filled - input.start;
    const std::size_t window = available < TEXT_LINE_BUFFER_SIZE ? available : TEXT_LINE_BUFFER_SIZE;
    if (char* end = static_cast<char*>(std::memchr(p, '\n', window)); end != nullptr) {
      *end = '\0';
      input.start += static_cast<std::size_t>(end - p) + 1;
      ++line_number;
      line = p;
      return true;
    }
  }
  return read_text_line(input, line, line_number);
}
// Call after the last line: returns 0 when the file was read to its end, or
// -2 when it was refused, or after "Read error in '%s'." when the stream
// failed.
int finish_text_input(text_input& input);
// Lines put together by hand and written a block at a time. The writers
// produce up to half a million lines, which formatting through printf
// would cost several times the writing of the file. Kept on the writer's
// stack, like the readers' block.
struct text_block {
  std::FILE* out = nullptr;
  std::size_t used = 0;
  char bytes[TEXT_BLOCK_SIZE];
};
// Writes out what the block holds.
void flush_text_block(text_block& block);
// Room for `size` more bytes at the end of the block (at most TEXT_BLOCK_SIZE), which
// is written out first when it is too full. Returns where they go.
inline char* text_block_room(text_block& block, std::size_t size) {
  if (sizeof block.bytes - block.used < size) flush_text_block(block);
  return block.bytes + block.used;
}
// Takes the bytes up to `end`, a position within the room just asked for.
inline void text_block_take(text_block& block, char* end) {
  block.used = static_cast<std::size_t>(end - block.bytes);
}
// Length of the zero-terminated text in a field of `size` bytes; `size`
// when the field holds no zero.
std::size_t bounded_text_length(const char* text, std::size_t size);
// Puts `length` bytes of `text`, then blanks up to `width` characters.
// Returns the position after them. Inline, as each line calls it several
// times.
inline char* put_padded_text(char* p, const char* text, std::size_t length, std::size_t width = 0) {
  std::memcpy(p, text, length);
  p += length;
  if (length < width) {
    std::memset(p, ' ', width - length);
    p += width - length;
  }
  return p;
}
// The two hexadecimal digits of each byte value, so that the writers put a
// byte at a time: a number costs half the steps of one digit at a time.
struct hex_digit_pairs {
  char of[256][2];
};
constexpr hex_digit_pairs make_hex_digit_pairs(const char* digits) {
  hex_digit_pairs t{};
  for (int b = 0; b < 256; ++b) {
    t.of[b][0] = digits[b >> 4];
    t.of[b][1] = digits[b & 15];
  }
  return t;
}
inline constexpr hex_digit_pairs UPPER_HEX_DIGIT_PAIRS = make_hex_digit_pairs("0123456789ABCDEF");
inline constexpr hex_digit_pairs LOWER_HEX_DIGIT_PAIRS = make_hex_digit_pairs("0123456789abcdef");
// Puts `digits` hexadecimal digits of `value`, upper or lower case, as
// %0<digits>lX or %0<digits>lx does for a value that fits them.
inline char* put_hex_digits(char* p, std::uint64_t value, int digits, bool upper_case) {
  const hex_digit_pairs& pairs = upper_case ? UPPER_HEX_DIGIT_PAIRS : LOWER_HEX_DIGIT_PAIRS;
  int i = digits;
  for (; i >= 2; i -= 2) {
    std::memcpy(p + i - 2, pairs.of[value & 0xFF], 2);
    value >>= 8;
  }
  if (i == 1) p[0] = pairs.of[value & 15][1];
  return p + digits;
}
// Scans a segment-address line as " %hx:%lx %255s" does, into `name` (256
// bytes). Returns the number of fields converted, 0 to 3. A number wider than
// its field (more than 16 or 32 bits) is not converted, so such a line is
// refused instead of being silently cut. With `space_before_name`, a name
// that does not follow white space is not converted either. When the name is
// converted, its length goes to `name_length` if that is given.
int scan_segment_line(const char* line, std::uint16_t& seg, std::uint32_t& offset, char* name,
                      bool space_before_name = false, std::size_t* name_length = nullptr);
// The same scan, leaving the name where it stands: `name` points at it within
// the line and `name_length` gives its length, at most 255 (what the copy
// would keep). Both are set only when all three fields are converted. For a
// reader that only looks at the name, this spares copying it.
int scan_segment_fields(const char* line, std::uint16_t& seg, std::uint32_t& offset, const char*& name,
                        std::size_t& name_length, bool space_before_name = false);
