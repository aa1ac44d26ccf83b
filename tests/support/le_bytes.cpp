// The patches go through the tool's own accessors; the builder appends
// byte by byte, low byte first, so it checks them independently.
#include "support/le_bytes.h"

#include "pe/pe_headers.h"

le_bytes& le_bytes::u8(std::uint32_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value));
  return *this;
}

le_bytes& le_bytes::u16(std::uint32_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  return *this;
}

le_bytes& le_bytes::u32(std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return *this;
}

le_bytes& le_bytes::str(const std::string& text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
  return *this;
}

le_bytes& le_bytes::block(std::uint32_t page, std::uint32_t size) { return u32(page).u32(size); }

void put16(std::vector<std::uint8_t>& bytes, std::uint32_t at, std::uint32_t value) {
  write_int16_le_buf(bytes.data() + at, value);
}

void put32(std::vector<std::uint8_t>& bytes, std::uint32_t at, std::uint32_t value) {
  write_int32_le_buf(bytes.data() + at, value);
}
