// What the .MAP and .RMAP readers share: opening and finishing the input
// with their messages, the line loop, and the line scanner. The scanner does
// what the format " %hx:%lx %255s" does, but refuses numbers that do not fit
// their field instead of leaving their value to the C library.
#include <cstdio>
#include <cstring>

#include "pe/pe.h"

static bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* skip_white_space(const char* text) {
  while (is_c_space(*text)) ++text;
  return text;
}

static int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Scans a hexadecimal number, with an optional 0x prefix as %x takes it: a
// prefix with no digit after it reads as 0. Returns false when there is no
// digit or the value exceeds `max_value`.
static bool scan_hex(const char*& text, std::uint64_t max_value, std::uint64_t& value) {
  const char* p = skip_white_space(text);
  value = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    if (hex_digit_value(*p) < 0) {
      text = p;
      return true;
    }
  }
  if (hex_digit_value(*p) < 0) return false;
  for (int digit; (digit = hex_digit_value(*p)) >= 0; ++p) {
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > max_value) return false;
  }
  text = p;
  return true;
}

int scan_segment_line(const char* line, std::uint16_t& seg, std::uint32_t& offset, char* name,
                      bool space_before_name) {
  const char* p = line;
  std::uint64_t value = 0;
  if (!scan_hex(p, 0xFFFF, value)) return 0;
  seg = static_cast<std::uint16_t>(value);
  if (*p != ':') return 1;
  ++p;
  if (!scan_hex(p, 0xFFFFFFFFu, value)) return 1;
  offset = static_cast<std::uint32_t>(value);
  const char* after_offset = p;
  p = skip_white_space(p);
  if (*p == '\0') return 2;
  if (space_before_name && p == after_offset) return 2;
  int length = 0;
  while (length < 255 && p[length] != '\0' && !is_c_space(p[length])) ++length;
  std::memcpy(name, p, static_cast<std::size_t>(length));
  name[length] = '\0';
  return 3;
}

int open_text_input(const char* path, stdio_file& file) {
  file.reset(std::fopen(path, "rb"));
  if (file) return 0;
  std::printf("Can't open '%s' for reading!\n", path);
  print_hint("Check if file name is correct, and you have rights to read it.\n");
  return -1;
}

// Editors on Windows often start a UTF-8 file with a byte-order mark, which
// would otherwise spoil the first line.
bool read_text_line(std::FILE* file, char* line, long& line_number) {
  if (std::fgets(line, TEXT_LINE_BUFFER_SIZE, file) == nullptr) return false;
  if (line_number == 0 && line[0] == '\xEF' && line[1] == '\xBB' && line[2] == '\xBF')
    std::memmove(line, line + 3, std::strlen(line + 3) + 1);
  ++line_number;
  return true;
}

// A stream that fails mid-file (a directory, an I/O error) must not pass for
// a complete list.
int finish_text_input(const char* path, std::FILE* file) {
  if (!std::ferror(file)) return 0;
  std::printf("Read error in '%s'.\n", path);
  return -2;
}
