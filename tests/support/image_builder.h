// A tests-only builder of minimal PE32 (or PE32+) images from a readable description,
// for the malformed and extreme images that no linker makes. Each case starts
// from the valid default and changes the one field it is about.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct test_section {
  std::string name;              // up to 8 bytes; all 8 used means no terminator
  std::uint32_t rva = 0;         // VirtualAddress
  std::uint32_t vsize = 0;       // VirtualSize
  std::uint32_t raw_offset = 0;  // PointerToRawData
  std::uint32_t raw_size = 0;    // SizeOfRawData
  std::uint32_t characteristics = 0x60000020;
};

// One data-directory entry to write (VirtualAddress, Size).
struct test_directory {
  int index;
  std::uint32_t rva;
  std::uint32_t size;
};

struct test_image_desc {
  std::uint32_t new_header_offset = 0x80;  // e_lfanew
  std::uint32_t datadir_count = 16;        // NumberOfRvaAndSizes
  std::uint32_t file_alignment = 0x200;
  std::uint32_t section_alignment = 0x1000;
  std::uint32_t image_base = 0x10000000;
  std::uint32_t timestamp = 0x5F000000;
  std::uint16_t characteristics = 0x0102;   // EXECUTABLE_IMAGE | 32BIT_MACHINE
  std::uint32_t size_of_image = 0;          // 0: end of the last section, aligned
  std::uint32_t headers_size = 0x400;       // bytes before the first body (SizeOfHeaders)
  std::vector<test_section> sections;       // raw_offset 0 and raw_size > 0: placed automatically
  std::uint32_t trailing_bytes = 0;         // extra bytes after the last body (an overlay)
  bool trailing_pattern = false;            // fill them with 0x11, 0x12, ... instead of zeros
  std::uint32_t symbol_table = 0;           // FileHeader.PointerToSymbolTable
  std::vector<test_directory> directories;  // entries written into the data directory
  int number_of_sections = -1;              // -1: sections.size(); else written as given
  // PE32+ (Magic 0x20B, Machine AMD64): ImageBase is 64 bits at +48, made
  // of image_base and image_base_high, NumberOfRvaAndSizes sits at +132 and
  // the data directory at +136.
  bool pe32_plus = false;
  std::uint32_t image_base_high = 0;
  // -1: the optional header up to the end of the data directory (96 or 112
  // bytes plus 8 per entry); else written as given. The section table
  // follows the optional header of this size in both layouts.
  int size_of_optional_header = -1;
};

// A typical small DLL image: .text, .data, .reloc at 0x1000.. with raw data.
test_image_desc default_test_image();

// `count` sections s1, s2, ... of 0x200 raw bytes each, one page apart, after
// 0x1000 bytes of headers (room for a full table of 63).
test_image_desc with_sections(int count);

// Lays the image out: headers, data directory, section table, bodies (filled
// with a recognisable byte per section). Fields are written little-endian.
std::vector<std::uint8_t> build_test_image(const test_image_desc& desc);

// Writes bytes to a file; returns false on failure.
bool write_test_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_test_file(const std::string& path);
std::string read_text_file(const std::string& path);
bool write_text_file(const std::string& path, const std::string& text);
