// Little-endian bytes for the tests: a builder that appends fields in file
// order (expected layouts, hand-made .reloc bodies) and patches that
// overwrite one field of a built image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct le_bytes {
  std::vector<std::uint8_t> bytes;

  le_bytes& u8(std::uint32_t value);
  le_bytes& u16(std::uint32_t value);  // low 16 bits
  le_bytes& u32(std::uint32_t value);
  le_bytes& str(const std::string& text);  // with its zero byte
  // A base-relocation block header: the page's RVA, then SizeOfBlock.
  le_bytes& block(std::uint32_t page, std::uint32_t size);
};

// Overwrite the field at `at`, which must lie inside `bytes`.
void put16(std::vector<std::uint8_t>& bytes, std::uint32_t at, std::uint32_t value);
void put32(std::vector<std::uint8_t>& bytes, std::uint32_t at, std::uint32_t value);
