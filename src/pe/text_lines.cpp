// The line scanner shared by the .MAP and .RMAP readers. It does what the
// format " %hx:%lx %255s" does, but refuses numbers that do not fit their
// field instead of leaving their value to the C library.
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

// Scans a hexadecimal number, with an optional 0x prefix as %x takes it.
// Returns false when there is no digit or the value exceeds `max_value`.
static bool scan_hex(const char*& text, std::uint64_t max_value, std::uint64_t& value) {
  const char* p = skip_white_space(text);
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit_value(p[2]) >= 0) p += 2;
  if (hex_digit_value(*p) < 0) return false;
  value = 0;
  for (int digit; (digit = hex_digit_value(*p)) >= 0; ++p) {
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > max_value) return false;
  }
  text = p;
  return true;
}

int scan_segment_line(const char* line, std::uint16_t& seg, std::uint32_t& offset, char* name) {
  const char* p = line;
  std::uint64_t value = 0;
  if (!scan_hex(p, 0xFFFF, value)) return 0;
  seg = static_cast<std::uint16_t>(value);
  if (*p != ':') return 1;
  ++p;
  if (!scan_hex(p, 0xFFFFFFFFu, value)) return 1;
  offset = static_cast<std::uint32_t>(value);
  p = skip_white_space(p);
  if (*p == '\0') return 2;
  int length = 0;
  while (length < 255 && p[length] != '\0' && !is_c_space(p[length])) ++length;
  std::memcpy(name, p, static_cast<std::size_t>(length));
  name[length] = '\0';
  return 3;
}
