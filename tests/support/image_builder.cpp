// Builds minimal PE32 and PE32+ images for the tests through the tool's own
// little-endian accessors.
#include "support/image_builder.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pe/pe_headers.h"

// Leaves raw_offset at 0 throughout, so build_test_image packs the bodies one after another from
// headers_size: .text at 0x400, .data at 0x800, .reloc at 0xA00, and the file ends at 0xC00.
test_image_desc default_test_image() {
  test_image_desc desc;
  desc.sections = {
      {".text", 0x1000, 0x0234, 0, 0x400, 0x60000020},
      {".data", 0x2000, 0x0100, 0, 0x200, 0xC0000040},
      {".reloc", 0x3000, 0x0010, 0, 0x200, 0x42000040},
  };
  return desc;
}

test_image_desc with_sections(int count) {
  test_image_desc desc;
  desc.headers_size = 0x1000;
  for (int i = 0; i < count; ++i) {
    // The rva and the file position advance at different rates: s1 has rva 0x1000 and its body at
    // 0x1000, while s2 has rva 0x2000 and its body at 0x1200.
    std::uint32_t rva = 0x1000 * static_cast<std::uint32_t>(i + 1);
    char name[16];
    std::snprintf(name, sizeof name, "s%d", i + 1);
    desc.sections.push_back({name, rva, 0x10, 0, 0x200, 0x40000040});
  }
  return desc;
}

std::vector<std::uint8_t> build_test_image(const test_image_desc& desc) {
  std::vector<test_section> sections = desc.sections;
  std::uint32_t next_raw = desc.headers_size;
  for (test_section& s : sections) {
    // An explicit raw_offset is kept as given, even if it overlaps another body. next_raw only
    // moves forward, so a section placed automatically starts at or after the highest end seen so
    // far.
    if (s.raw_offset == 0 && s.raw_size > 0) s.raw_offset = next_raw;
    if (s.raw_offset != 0 && s.raw_offset + s.raw_size > next_raw) next_raw = s.raw_offset + s.raw_size;
  }
  // The optional header's size up to the end of the data directory: 96 or
  // 112 fixed bytes (PE32, PE32+) and the entries.
  const std::uint32_t directory_end = (desc.pe32_plus ? 112u : NT_DATA_DIRECTORY - NT_FILE_HEADER_END) +
                                      DATADIR_ENTRY_SIZE * desc.datadir_count;
  // Zero is a real value here, and only a negative one asks for the computed size. For 16
  // directory entries that is 96 + 128 = 224 bytes in PE32 and 112 + 128 = 240 in PE32+.
  const std::uint32_t optional_size = desc.size_of_optional_header < 0
                                          ? directory_end
                                          : static_cast<std::uint32_t>(desc.size_of_optional_header);
  // The section table follows the declared optional header, where a loader
  // looks for it.
  std::uint32_t table = desc.new_header_offset + NT_FILE_HEADER_END + optional_size;
  std::uint32_t table_end = table + SECTION_HEADER_SIZE * static_cast<std::uint32_t>(sections.size());
  // The file must hold the bodies, the section table and the declared headers, whichever reaches
  // furthest. The trailing bytes are added after that, so they are the last bytes of the image.
  std::uint32_t length = next_raw > table_end ? next_raw : table_end;
  if (length < desc.headers_size) length = desc.headers_size;
  length += desc.trailing_bytes;
  std::vector<std::uint8_t> image(length, 0);
  std::uint8_t* b = image.data();

  b[0] = 'M';
  b[1] = 'Z';
  write_int32_le_buf(b + DOS_NEW_HEADER_OFFSET_FIELD, desc.new_header_offset);
  std::uint8_t* nt = b + desc.new_header_offset;
  std::memcpy(nt, "PE\0\0", 4);
  write_int16_le_buf(nt + 4, desc.pe32_plus ? 0x8664 : 0x014C);  // Machine: AMD64 or i386
  // Changes only the count in the file header. The table below still gets one header for each
  // element of sections, so the two can disagree on purpose.
  std::uint32_t count = desc.number_of_sections < 0 ? static_cast<std::uint32_t>(sections.size())
                                                    : static_cast<std::uint32_t>(desc.number_of_sections);
  write_int16_le_buf(nt + NT_NUMBER_OF_SECTIONS, count);
  write_int32_le_buf(nt + NT_TIME_DATE_STAMP, desc.timestamp);
  write_int32_le_buf(nt + NT_POINTER_TO_SYMBOL_TABLE, desc.symbol_table);
  write_int16_le_buf(nt + 20, optional_size);  // SizeOfOptionalHeader
  write_int16_le_buf(nt + NT_CHARACTERISTICS, desc.characteristics);
  if (desc.pe32_plus) {
    write_int16_le_buf(nt + 24, 0x020B);  // Magic: PE32+
    write_int32_le_buf(nt + 48, desc.image_base);
    write_int32_le_buf(nt + 52, desc.image_base_high);
  } else {
    write_int16_le_buf(nt + 24, 0x010B);  // Magic: PE32
    write_int32_le_buf(nt + NT_IMAGE_BASE, desc.image_base);
  }
  // From here to the subsystem both layouts share their offsets, because the 64-bit ImageBase of
  // PE32+ takes the place of BaseOfData and the 32-bit ImageBase.
  write_int32_le_buf(nt + NT_SECTION_ALIGNMENT, desc.section_alignment);
  write_int32_le_buf(nt + NT_FILE_ALIGNMENT, desc.file_alignment);
  std::uint32_t size_of_image = desc.size_of_image;
  if (size_of_image == 0) {
    // Starting at 0x1000 gives an image without sections one page for its headers.
    std::uint32_t end = 0x1000;
    for (const test_section& s : sections) {
      std::uint32_t e = s.rva + s.vsize;
      if (e > end) end = e;
    }
    // An alignment of 0 would divide by zero below, so it counts as 1. With 0x1000, the default
    // image's end of 0x3010 rounds up to 0x4000.
    std::uint32_t a = desc.section_alignment ? desc.section_alignment : 1;
    size_of_image = (end + a - 1) / a * a;
  }
  write_int32_le_buf(nt + NT_SIZE_OF_IMAGE, size_of_image);
  write_int32_le_buf(nt + 84, desc.headers_size);  // SizeOfHeaders
  write_int16_le_buf(nt + 92, 3);                  // Subsystem: console
  write_int32_le_buf(nt + (desc.pe32_plus ? 132 : NT_NUMBER_OF_RVA_AND_SIZES), desc.datadir_count);

  const std::uint32_t directory = desc.new_header_offset + (desc.pe32_plus ? 136 : NT_DATA_DIRECTORY);
  // Entries are placed by index alone, whatever datadir_count says. The section table is written
  // later, so where a small size_of_optional_header makes the two overlap, the section headers
  // win.
  for (const test_directory& d : desc.directories) {
    write_int32_le_buf(b + directory + DATADIR_ENTRY_SIZE * static_cast<std::uint32_t>(d.index), d.rva);
    write_int32_le_buf(b + directory + DATADIR_ENTRY_SIZE * static_cast<std::uint32_t>(d.index) + 4, d.size);
  }
  if (desc.trailing_pattern) {
    for (std::uint32_t i = 0; i < desc.trailing_bytes; ++i)
      b[length - desc.trailing_bytes + i] = static_cast<std::uint8_t>(0x11 + i);
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const test_section& s = sections[i];
    std::uint8_t* h = b + table + SECTION_HEADER_SIZE * i;
    // A name shorter than 8 bytes needs no padding, since the image starts out zeroed.
    std::memcpy(h, s.name.data(), s.name.size() < 8 ? s.name.size() : 8);
    write_int32_le_buf(h + SH_VIRTUAL_SIZE, s.vsize);
    write_int32_le_buf(h + SH_VIRTUAL_ADDRESS, s.rva);
    write_int32_le_buf(h + SH_SIZE_OF_RAW_DATA, s.raw_size);
    write_int32_le_buf(h + SH_POINTER_TO_RAW_DATA, s.raw_offset);
    write_int32_le_buf(h + SH_CHARACTERISTICS, s.characteristics);
    // The header keeps the described values even when the body does not fit; only the fill is
    // skipped. The sum is taken in 64 bits because 0xFFFFFF00 + 0x200 would wrap to 0x100 in 32
    // bits and look as if it fitted.
    if (s.raw_offset != 0 && static_cast<std::uint64_t>(s.raw_offset) + s.raw_size <= length) {
      std::memset(b + s.raw_offset, static_cast<int>(0xA0 + i), s.raw_size);
    }
  }
  return image;
}

bool write_test_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // The whole buffer is written as one item, so a short write returns 0. An empty buffer skips the
  // call, because fwrite with size 0 also returns 0.
  bool ok = bytes.empty() || std::fwrite(bytes.data(), bytes.size(), 1, f) == 1;
  // fclose comes first so that the file is closed even after a failed write, and its result counts
  // because buffered bytes may only reach the disk here.
  return std::fclose(f) == 0 && ok;
}

std::vector<std::uint8_t> read_test_file(const std::string& path) {
  // A file that cannot be opened yields an empty vector, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_text_file(const std::string& path, const std::string& text) {
  return write_test_file(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}
