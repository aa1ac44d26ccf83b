// The layout step on crafted geometries: where every old section's bytes
// end up, what the new or grown section looks like, which file offsets move,
// and that a refusal leaves every byte as it was.
#include "pe/file_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "io/messages.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "support/image_builder.h"
#include "support/loaded_image.h"
#include "support/process_runner.h"
#include "support/process_state.h"
#include "support/readers.h"
#include "support/tool_files.h"
#include "support/toolchain.h"

namespace {

// Runs make_section_room on small built images and compares the resulting bytes, section list and
// header fields with numbers worked out by hand. A case alters default_test_image(),
// build_test_image turns the description into bytes, and load_into_peinfo fills the global peinfo,
// which the layout call reads and updates together with the image buffer. Because peinfo is
// shared, reset_process_state has to come before each load. The bytes kept from before the call
// are the reference for what may have moved. Separate tests compare the exact refusal texts and
// parse a finished image again from its bytes.
constexpr std::uint32_t NONE = 0xFFFFFFFF;

struct layout_case {
  std::string name;
  std::function<void(test_image_desc&)> shape;  // applied to default_test_image()
  const char* section;                          // ".edata" (entry 0) or ".reloc" (entry 5)
  std::uint32_t needed;
  int want_status;
  // Where each old section's raw data starts afterwards, slot by slot.
  std::vector<std::uint32_t> want_raw = {};
  // The section that holds the room: its slot, RVA, raw place and size.
  int want_slot = 0;
  std::uint32_t want_rva = 0, want_raw_offset = 0, want_raw_size = 0;
  std::uint32_t want_size_of_headers = 0, want_length = 0;
  const char* want_retired = nullptr;  // the old section's new name, when it was retired
  // Old trailing data from `trailing_from` to the old end must stand at
  // `trailing_to`; NONE when the file had none.
  std::uint32_t trailing_from = NONE, trailing_to = NONE;
  // Expected values of the moved file offsets; NONE: not checked.
  std::uint32_t want_symbols = NONE, want_certificates = NONE, want_debug_data = NONE;
  // The data-directory entry that reads 0 afterwards (the bound imports
  // dropped), or -1; every other entry but the new section's and the
  // certificate table's keeps its value.
  int want_cleared = -1;
  bool read_back = false;  // pefile and llvm-readobj read the result too
};

// Reads without a bounds check, so the caller must know that four bytes exist at that offset.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::uint32_t at) {
  return read_int32_le_buf(b.data() + at);
}

// The layout's own view: the first body starts at the headers' end.
void full_headers_at(test_image_desc& d, std::uint32_t headers) {
  // With headers of 0x200 bytes the default bodies start at 0x200, 0x600 and 0x800. One growth
  // step of 0x200 then brings them to the 0x400, 0x800 and 0xA00 that the rows expect.
  d.headers_size = headers;
  for (test_section& s : d.sections) s.raw_offset = 0;  // placed again from the headers
}

// An unaligned last body followed by a certificate table (8-aligned) and debug
// data; the debug directory sits in .data at RVA 0x2010 and points at the data.
constexpr std::uint32_t DEBUG_DIRECTORY_RAW = 0x810;
// The new section fills 0xC00 to 0xE00. Moving the old tail from 0xBF4 straight to 0xE00 would put
// the certificate at 0xE04, which is not a multiple of 8. The tail therefore goes to 0xE04, a
// shift of 0x210: certificate 0xBF8 to 0xE08, debug data 0xC80 to 0xE90, file end 0xD00 to 0xF10.
void trailing_certificate_and_debug(test_image_desc& d) {
  d.sections[2].raw_size = 0x1F4;  // .reloc ends at RAW 0xBF4
  d.trailing_bytes = 0x10C;        // certificate at 0xBF8, debug data at 0xC80
  d.trailing_pattern = true;
  d.directories = {{IMAGE_DIRECTORY_ENTRY_SECURITY, 0xBF8, 0x80}, {IMAGE_DIRECTORY_ENTRY_DEBUG, 0x2010, 28}};
}

// A data-directory entry `delta` bytes after the end of the section table,
// where a new section header goes.
void entry_in_header_gap(test_image_desc& d, int index, std::int32_t delta, std::uint32_t size) {
  std::uint32_t optional_header = d.size_of_optional_header >= 0
                                      ? static_cast<std::uint32_t>(d.size_of_optional_header)
                                      : (d.pe32_plus ? 112 : 96) + DATADIR_ENTRY_SIZE * d.datadir_count;
  std::uint32_t table_end = d.new_header_offset + 24 + optional_header +
                            SECTION_HEADER_SIZE * static_cast<std::uint32_t>(d.sections.size());
  d.directories.push_back(
      {index, static_cast<std::uint32_t>(static_cast<std::int32_t>(table_end) + delta), size});
}

// Binding tools put the bound import directory right after the section
// table. It is dropped where the new header goes; any other entry there is
// refused, and one just past the header's 40 bytes stays.
std::vector<layout_case> header_gap_cases() {
  struct gap {
    const char* name;
    int index;
    std::int32_t delta;
    std::uint32_t size;
    int status;
  };
  const gap gaps[] = {
      {"bound imports right after the section table are dropped", IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT, 0, 0x40,
       0},
      {"bound imports just past the new header stay", IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT, 40, 0x40, 0},
      {"an import directory where the new header goes is refused", 1, 0x10, 0x28, -2},
      {"an exception table in the new header's last byte is refused", 3, 39, 0x0C, -2},
      {"an empty exception table entry at the new header's first byte is refused", 3, 0, 0, -2},
      {"an exception table just past the new header stays", 3, 40, 0x0C, 0},
  };
  std::vector<layout_case> cases;
  for (bool pe32_plus : {false, true}) {
    for (const gap& g : gaps) {
      layout_case c = {std::string(g.name) + (pe32_plus ? " (PE32+)" : " (PE32)"),
                       [=](test_image_desc& d) {
                         d.pe32_plus = pe32_plus;
                         entry_in_header_gap(d, g.index, g.delta, g.size);
                       },
                       ".edata",
                       0x100,
                       g.status,
                       {0x400, 0x800, 0xA00},
                       4,
                       0x4000,
                       0xC00,
                       0x200,
                       0x400,
                       0xE00};
      if (g.status == 0 && g.index == IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT && g.delta < 40)
        c.want_cleared = IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT;
      c.read_back = g.status == 0;
      cases.push_back(c);
    }
  }
  return cases;
}

std::vector<layout_case> layout_cases() {
  return {
      {"header order is not file order: the body follows the highest raw end",
       [](test_image_desc& d) {
         // The last header now describes the body at 0x800, while the highest raw end is 0xA00 +
         // 0x200 = 0xC00. Taking the end of the last slot would give 0xA00 and overwrite .data.
         d.sections[1].raw_offset = 0xA00;
         d.sections[2].raw_offset = 0x800;
       },
       ".edata",
       0x100,
       0,
       {0x400, 0xA00, 0x800},
       4,
       0x4000,
       0xC00,
       0x200,
       0x400,
       0xE00},
      {"unaligned last body with a symbol table after it: all of it moves",
       [](test_image_desc& d) {
         // The body ends at 0xBF0 and the tail at 0xC30. The new section needs the aligned range
         // 0xC00 to 0xE00, so the tail moves by 0x210 to 0xE00, and the symbol table pointer,
         // which names its first byte, moves by the same amount.
         d.sections[2].raw_size = 0x1F0;
         d.trailing_bytes = 0x40;
         d.trailing_pattern = true;
         d.symbol_table = 0xBF0;
       },
       ".edata",
       0x100,
       0,
       {0x400, 0x800, 0xA00},
       4,
       0x4000,
       0xC00,
       0x200,
       0x400,
       0xE40,
       nullptr,
       0xBF0,
       0xE00,
       0xE00},
      {"file ends before the aligned offset: padded",
       [](test_image_desc& d) { d.sections[2].raw_size = 0x1F0; },
       ".edata",
       0x100,
       0,
       {0x400, 0x800, 0xA00},
       4,
       0x4000,
       0xC00,
       0x200,
       0x400,
       0xE00},
      {"low alignment: the new section's address is its file offset",
       [](test_image_desc& d) {
         d.file_alignment = 0x200;
         d.section_alignment = 0x200;
         // .data ends at 0xC00 in memory but at 0xA00 in the file. The new section takes 0xC00 for
         // both its RVA and its file offset, which leaves 0x200 bytes of padding in between.
         d.sections = {{".text", 0x400, 0x400, 0x400, 0x400}, {".data", 0x800, 0x400, 0x800, 0x200}};
       },
       ".edata",
       0x100,
       0,
       {0x400, 0x800},
       3,
       0xC00,
       0xC00,
       0x200,
       0x400,
       0xE00},
      {"PE32 with 10 data-directory entries in a 0xE0-byte optional header",
       [](test_image_desc& d) {
         // Ten entries would fill only 96 + 80 = 176 bytes, but the optional header is 224 bytes
         // long. The section table must be found from the header size, not from the entry count.
         d.datadir_count = 10;
         d.size_of_optional_header = 0xE0;
       },
       ".edata",
       0x100,
       0,
       {0x400, 0x800, 0xA00},
       4,
       0x4000,
       0xC00,
       0x200,
       0x400,
       0xE00},
      {"PE32 without header room: the headers grow by one step",
       [](test_image_desc& d) {
         // The table starts at 0x90 + 24 + 224 = 0x188, and three headers of 40 bytes end exactly
         // at 0x200. A fourth would end at 0x228, inside the first body, so the headers have to
         // grow to 0x400.
         d.new_header_offset = 0x90;  // the table of three ends at 0x200
         full_headers_at(d, 0x200);
       },
       ".edata",
       0x100,
       0,
       {0x400, 0x800, 0xA00},
       4,
       0x4000,
       0xC00,
       0x200,
       0x400,
       0xE00},
      {"PE32+ without header room: the headers grow by one step",
       [](test_image_desc& d) {
         d.pe32_plus = true;  // the table of three ends at 0x80 + 264 + 120 = 0x200
         full_headers_at(d, 0x200);
       },
       ".edata",
       0x100,
       0,
       {0x400, 0x800, 0xA00},
       4,
       0x4000,
       0xC00,
       0x200,
       0x400,
       0xE00},
      {"no room, and the headers cannot grow past .text at RVA 0x200",
       [](test_image_desc& d) {
         d.new_header_offset = 0x90;
         full_headers_at(d, 0x200);
         // The headers are mapped from RVA 0 upwards, so 0x400 bytes of them would run into a
         // first section that begins at RVA 0x200.
         d.sections[0].rva = 0x200;
       },
       ".edata", 0x100, -2},
      {"too-small last .reloc grows in place",
       [](test_image_desc&) {},
       ".reloc",
       0x300,
       0,
       {0x400, 0x800, 0xA00},
       3,
       0x3000,
       0xA00,
       0x400,
       0x400,
       0xE00},
      {"too-small .edata in the middle grows; later bodies move up",
       [](test_image_desc& d) {
         // The request of 0x500 rounds up to 0x600 in the file, so .data moves from 0xA00 to
         // 0xE00. In memory .edata then reaches 0x2500, still below .data at 0x4000, and no RVA
         // has to change.
         d.sections[1] = {".edata", 0x2000, 0x100, 0, 0x200, 0x40000040};
         d.sections[2] = {".data", 0x4000, 0x100, 0, 0x200, 0xC0000040};
       },
       ".edata",
       0x500,
       0,
       {0x400, 0x800, 0xE00},
       2,
       0x2000,
       0x800,
       0x600,
       0x400,
       0x1000},
      {"too-small .edata in the middle without room below .data: a new section takes over",
       [](test_image_desc& d) {
         d.sections[1] = {".edata", 0x2000, 0x100, 0, 0x200, 0x40000040};
         // Growing in place would reach RVA 0x2500 and overlap .data at 0x2400. The old section
         // stays in slot 2 with its bytes and gets a new name, and the room becomes slot 4 at the
         // next free page, 0x3000.
         d.sections[2] = {".data", 0x2400, 0x100, 0, 0x200, 0xC0000040};
       },
       ".edata",
       0x500,
       0,
       {0x400, 0x800, 0xA00},
       4,
       0x3000,
       0xC00,
       0x600,
       0x400,
       0x1200,
       "~edata"},
      {"certificate and debug data after an unaligned last body move whole, 8-aligned",
       trailing_certificate_and_debug,
       ".edata",
       0x100,
       0,
       {0x400, 0x800, 0xA00},
       4,
       0x4000,
       0xC00,
       0x200,
       0x400,
       0xF10,
       nullptr,
       0xBF4,
       0xE04,
       NONE,
       0xE08,
       0xE90},
  };
}

TEST(FileLayout, CraftedGeometries) {
  std::vector<layout_case> cases = layout_cases();
  for (layout_case& c : header_gap_cases()) cases.push_back(c);
  const bool readers = pefile_available() && tool_available("llvm-readobj");
  if (!readers && tools_required()) FAIL() << "python3-pefile or llvm-readobj is missing";
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    test_image_desc desc = default_test_image();
    c.shape(desc);
    std::vector<std::uint8_t> before = build_test_image(desc);
    if (c.want_debug_data != NONE) {
      // The debug directory entry's PointerToRawData points into the trailing data.
      write_int32_le_buf(before.data() + DEBUG_DIRECTORY_RAW + DD_POINTER_TO_RAW_DATA, 0xC80);
    }
    loaded_image image = load_into_peinfo(before);
    std::vector<pe_section> old_sections;
    for (int s = 1; s <= peinfo.sections_count; ++s) old_sections.push_back(*peinfo.sections[s]);
    const bool edata = std::string(c.section) == ".edata";
    section_request request = {c.section,
                               c.needed,
                               c.needed,
                               edata ? IMAGE_DIRECTORY_ENTRY_EXPORT : IMAGE_DIRECTORY_ENTRY_BASERELOC,
                               edata ? "Export" : "Relocation",
                               "Trim the list."};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int slot = make_section_room(image.bytes, image.length, peinfo, request);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::uint8_t> after = image.copy();
    if (c.want_cleared >= 0) {
      EXPECT_EQ(0u, u32(after, datadir_entry_position(peinfo, c.want_cleared)));
      EXPECT_EQ(0u, u32(after, datadir_entry_position(peinfo, c.want_cleared) + 4));
      EXPECT_NE(std::string::npos, err.find("data-directory entry 11 was cleared")) << err;
    } else {
      EXPECT_EQ("", err);
    }
    for (int e = 0; e < peinfo.datadir_count && c.want_status == 0; ++e) {
      if (e == request.datadir_index || e == IMAGE_DIRECTORY_ENTRY_SECURITY || e == c.want_cleared) continue;
      SCOPED_TRACE("data-directory entry " + std::to_string(e));
      EXPECT_EQ(u32(before, datadir_entry_position(peinfo, e)),
                u32(after, datadir_entry_position(peinfo, e)));
      EXPECT_EQ(u32(before, datadir_entry_position(peinfo, e) + 4),
                u32(after, datadir_entry_position(peinfo, e) + 4));
    }
    if (c.read_back && readers) {
      temp_dir dir;
      ASSERT_TRUE(write_test_file(dir.file("out.dll"), after));
      pefile_layout judged = read_pefile_layout(dir.file("out.dll"));
      EXPECT_EQ(std::vector<std::string>({".text", ".data", ".reloc", c.section}), judged.sections);
      ASSERT_EQ(16u, judged.directory_rvas.size());
      for (int e = 0; e < 16; ++e) {
        EXPECT_EQ(u32(after, datadir_entry_position(peinfo, e)), judged.directory_rvas[e]) << e;
      }
      if (c.want_cleared >= 0) {
        EXPECT_FALSE(judged.bound_imports);
      }
      const std::string headers = readobj("--file-headers --sections", dir.file("out.dll"));
      EXPECT_EQ(4u, parse_sections(headers).size()) << headers;
      EXPECT_EQ(u32(after, datadir_entry_position(peinfo, IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT)),
                header_number(headers, "BoundImportRVA"));
    }
    if (c.want_status != 0) {
      EXPECT_EQ(c.want_status, slot) << out;
      EXPECT_EQ(before, after);
      EXPECT_EQ(static_cast<int>(old_sections.size()), peinfo.sections_count);
      continue;
    }
    ASSERT_EQ(c.want_slot, slot) << out;
    const pe_section& room = *peinfo.sections[slot];
    EXPECT_EQ(c.want_rva, room.rva);
    EXPECT_EQ(c.want_raw_offset, room.raw_offset);
    EXPECT_EQ(c.want_raw_size, room.raw_size);
    EXPECT_GE(room.raw_size, c.needed);
    EXPECT_EQ(c.want_length, image.length);
    EXPECT_EQ(c.want_size_of_headers, u32(after, peinfo.new_header_offset + NT_SIZE_OF_HEADERS));
    EXPECT_LE(static_cast<std::uint64_t>(room.rva) + section_extent(room),
              u32(after, peinfo.new_header_offset + NT_SIZE_OF_IMAGE));
    EXPECT_STREQ(c.section, room.name);
    // Every old section's bytes stand at its new place, the moved debug
    // pointer aside.
    std::vector<std::uint8_t> moved = before;
    if (c.want_debug_data != NONE)
      write_int32_le_buf(moved.data() + DEBUG_DIRECTORY_RAW + DD_POINTER_TO_RAW_DATA, c.want_debug_data);
    ASSERT_EQ(c.want_raw.size(), old_sections.size());
    for (std::size_t i = 0; i < old_sections.size(); ++i) {
      const pe_section& was = old_sections[i];
      const pe_section& now = *peinfo.sections[static_cast<int>(i) + 1];
      SCOPED_TRACE(was.name);
      EXPECT_EQ(c.want_raw[i], now.raw_offset);
      EXPECT_EQ(was.rva, now.rva);
      ASSERT_LE(static_cast<std::uint64_t>(now.raw_offset) + was.raw_size, after.size());
      EXPECT_EQ(std::vector<std::uint8_t>(moved.begin() + was.raw_offset,
                                          moved.begin() + was.raw_offset + was.raw_size),
                std::vector<std::uint8_t>(after.begin() + now.raw_offset,
                                          after.begin() + now.raw_offset + was.raw_size));
      if (static_cast<int>(i) + 1 != slot) {
        EXPECT_STREQ(c.want_retired && std::string(was.name) == c.section ? c.want_retired : was.name,
                     now.name);
      }
    }
    if (c.trailing_from != NONE) {
      std::vector<std::uint8_t> trailing(before.begin() + c.trailing_from, before.end());
      ASSERT_LE(c.trailing_to + trailing.size(), after.size());
      EXPECT_EQ(trailing, std::vector<std::uint8_t>(after.begin() + c.trailing_to,
                                                    after.begin() + c.trailing_to + trailing.size()));
    }
    if (c.want_symbols != NONE) {
      EXPECT_EQ(c.want_symbols, u32(after, peinfo.new_header_offset + NT_POINTER_TO_SYMBOL_TABLE));
    }
    if (c.want_certificates != NONE) {
      EXPECT_EQ(c.want_certificates,
                u32(after, datadir_entry_position(peinfo, IMAGE_DIRECTORY_ENTRY_SECURITY)));
      EXPECT_EQ(0u, c.want_certificates % 8);
    }
    if (c.want_debug_data != NONE) {
      std::uint32_t directory = peinfo.sections[2]->raw_offset + 0x10;
      EXPECT_EQ(c.want_debug_data, u32(after, directory + DD_POINTER_TO_RAW_DATA));
    }
    // The bytes between the old headers' end and the first body are zero
    // where the headers grew.
    std::uint32_t table_end = static_cast<std::uint32_t>(section_table_end(peinfo));
    for (std::uint32_t at = table_end; at < c.want_size_of_headers && at < after.size(); ++at)
      ASSERT_EQ(0, after[at]) << "header padding at " << at;
  }
}

// Refusals print why: the too-small message first when neither growing nor
// a new section can give the room, then the reason a new section cannot.
TEST(FileLayout, RefusalsSayWhatIsMissing) {
  struct refusal_case {
    const char* name;
    std::function<void(test_image_desc&)> shape;
    const char* section;
    std::uint32_t needed;
    std::string want_out;
  };
  auto no_growth = [](test_image_desc& d) {
    d.new_header_offset = 0x90;
    full_headers_at(d, 0x200);
    d.sections[0].rva = 0x200;
  };
  const refusal_case cases[] = {
      {"new section, headers cannot grow", no_growth, ".edata", 0x100,
       "There's not enough free space to add new section header!\n"
       "The headers would need 1024 bytes, but only 512 bytes lie below the first section's RVA.\n"
       "Adding a new section header would overwrite body of first section.\n"
       " Relink the image with more room for headers (lld-link /filealign:0x400, GNU ld "
       "--file-alignment,0x1000).\n"},
      {"too-small .reloc that can neither grow nor move",
       [=](test_image_desc& d) {
         no_growth(d);
         d.sections.push_back({".tail", 0x3010, 0x10, 0, 0, 0x40000040});
       },
       ".reloc", 0x300,
       "Relocation section '.reloc' has only 512 bytes, but 768 bytes are needed.\n"
       "There's not enough free space to add new section header!\n"
       "The headers would need 1024 bytes, but only 512 bytes lie below the first section's RVA.\n"
       "Adding a new section header would overwrite body of first section.\n"
       " Relink the image with more room for headers (lld-link /filealign:0x400, GNU ld "
       "--file-alignment,0x1000).\n"
       "Section is too small; it can neither grow in place nor move to a new section.\n Trim the list.\n"},
      {"low alignment with a .bss far above the file's end",
       [](test_image_desc& d) {
         d.section_alignment = 0x200;
         d.sections = {{".text", 0x400, 0x400, 0x400, 0x400}, {".bss", 0x800, 0x2000000, 0, 0}};
       },
       ".edata", 0x100,
       "The new section '.edata' would need 33554432 bytes of padding to keep its address at its file "
       "offset!\n"
       "SectionAlignment is below 4K, so the loader maps sections at their file offsets.\n"},
      {"import directory where the new header goes",
       [](test_image_desc& d) { entry_in_header_gap(d, 1, 0x10, 0x28); }, ".edata", 0x100,
       "The new section header would overwrite the import directory (data-directory entry 1: 40 bytes at "
       "00000200h) that lies in the headers after the section table!\n"
       "The header needs the 40 bytes from RAW 000001F0h. Move that data out of the headers, or add the "
       "section manually.\n"},
      {"PE32+ exception table where the new header goes",
       [](test_image_desc& d) {
         d.pe32_plus = true;
         entry_in_header_gap(d, 3, 39, 0x0C);
       },
       ".edata", 0x100,
       "The new section header would overwrite the exception directory (data-directory entry 3: 12 bytes at "
       "00000227h) that lies in the headers after the section table!\n"
       "The header needs the 40 bytes from RAW 00000200h. Move that data out of the headers, or add the "
       "section manually.\n"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    test_image_desc desc = default_test_image();
    c.shape(desc);
    std::vector<std::uint8_t> before = build_test_image(desc);
    loaded_image image = load_into_peinfo(before);
    verbose = 1;
    const bool edata = std::string(c.section) == ".edata";
    section_request request = {c.section, c.needed, c.needed, edata ? 0 : 5, "Relocation", "Trim the list."};
    testing::internal::CaptureStdout();
    int status = make_section_room(image.bytes, image.length, peinfo, request);
    std::string out = testing::internal::GetCapturedStdout();
    verbose = 0;
    EXPECT_EQ(-2, status);
    EXPECT_EQ(c.want_out, out);
    EXPECT_EQ(before, image.copy());
  }
}

// A later run finds the new section, not the retired one.
TEST(FileLayout, RetiredSectionIsNotFoundAgain) {
  reset_process_state();
  test_image_desc desc = default_test_image();
  desc.sections[1] = {".edata", 0x2000, 0x100, 0, 0x200, 0x40000040};
  desc.sections[2] = {".data", 0x2400, 0x100, 0, 0x200, 0xC0000040};
  loaded_image image = load_into_peinfo(build_test_image(desc));
  section_request request = {".edata", 0x500, 0x500, 0, "Export", "Trim the list."};
  testing::internal::CaptureStdout();
  ASSERT_EQ(4, make_section_room(image.bytes, image.length, peinfo, request));
  // 0x1500 rounds up to 0x1600, the 5632 bytes in the second message, against 0x600 or 1536
  // before. Slot 4 has the highest RVA and nothing above it, so it can grow where it stands.
  request.needed_size = request.room_size = 0x1500;  // too small again: the new one grows
  ASSERT_EQ(4, make_section_room(image.bytes, image.length, peinfo, request));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      "Section '.edata' is too small and was renamed '~edata'; a new section takes its place.\n"
      "Section '.edata' grown in place from 1536 to 5632 bytes.\n",
      out);
  std::vector<std::uint8_t> bytes = image.copy();
  // The section list is dropped and read again from the copied bytes, so the lookups below depend
  // on what was written into the image and not on what the earlier calls left in peinfo.
  reset_process_state();
  ASSERT_EQ(0, read_sections_list(bytes.data(), static_cast<std::uint32_t>(bytes.size()), peinfo));
  EXPECT_EQ(4, get_section_index(".edata", peinfo));
  EXPECT_STREQ("~edata", peinfo.sections[2]->name);
  // Entry 0 must hold the RVA of the new section. A directory still pointing at 0x2000 would lead
  // to the retired one.
  EXPECT_EQ(0x3000u, read_int32_le_buf(bytes.data() + datadir_entry_position(peinfo, 0)));
}

}  // namespace

namespace {

// The raw position just past the section table of an image in a buffer.
std::uint32_t table_end_of(const std::vector<std::uint8_t>& b) {
  std::uint32_t pe = u32(b, 0x3C);
  std::uint32_t sections = b[pe + 6] | b[pe + 7] << 8;
  std::uint32_t optional_header = b[pe + 20] | b[pe + 21] << 8;
  return pe + 24 + optional_header + SECTION_HEADER_SIZE * sections;
}

// Raw position of data-directory entry `index` (PE32 or PE32+).
std::uint32_t entry_of(const std::vector<std::uint8_t>& b, int index) {
  std::uint32_t pe = u32(b, 0x3C);
  bool pe32_plus = (b[pe + 24] | b[pe + 25] << 8) == 0x20B;
  return pe + 24 + (pe32_plus ? 112 : 96) + DATADIR_ENTRY_SIZE * static_cast<std::uint32_t>(index);
}

// The raw position of `rva` by the section table, or 0.
std::uint32_t raw_of(const std::vector<std::uint8_t>& b, std::uint32_t rva) {
  std::uint32_t pe = u32(b, 0x3C);
  std::uint32_t count = b[pe + 6] | b[pe + 7] << 8;
  std::uint32_t table = table_end_of(b) - SECTION_HEADER_SIZE * count;
  for (std::uint32_t s = 0; s < count; ++s) {
    std::uint32_t h = table + SECTION_HEADER_SIZE * s;
    std::uint32_t at = u32(b, h + SH_VIRTUAL_ADDRESS);
    if (rva >= at && rva - at < u32(b, h + SH_SIZE_OF_RAW_DATA))
      return u32(b, h + SH_POINTER_TO_RAW_DATA) + rva - at;
  }
  return 0;
}

}  // namespace

// GNU ld DLLs of both widths with data in the header gap, as binding tools
// and hand-made images leave it, and a run whose export list needs a new
// .edata (the old one cannot grow past the next section). A bound import
// directory right after the section table is dropped and the image loads;
// an import directory moved there is refused, and nothing is written.
TEST(FileLayout, RealImagesWithDataInTheHeaderGap) {
  KOLVANT_NEED_TOOLS("i686-w64-mingw32-gcc", "x86_64-w64-mingw32-gcc", "i686-w64-mingw32-nm",
                     "x86_64-w64-mingw32-nm", "i686-w64-mingw32-objdump", "x86_64-w64-mingw32-objdump",
                     "llvm-readobj", "wine", wine64_loader().c_str());
  if (!pefile_available()) KOLVANT_SKIP_OR_FAIL("python3-pefile is not installed");
  const char source[] = "__declspec(dllexport) int add(int a, int b) { return a + b; }\n";
  for (bool pe32_plus : {false, true}) {
    for (int entry : {IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT, 1}) {
      SCOPED_TRACE(std::string(pe32_plus ? "x86_64" : "i686") + ", entry " + std::to_string(entry));
      temp_dir dir;
      ASSERT_FALSE(dir.path.empty());
      const std::string dll =
          pe32_plus ? build_mingw_dll64(dir.path, "gap", source) : build_mingw_dll(dir.path, "gap", source);
      ASSERT_NE("", dll);
      std::vector<std::uint8_t> b = read_test_file(dll);
      const std::uint32_t gap = table_end_of(b);
      ASSERT_LE(gap + 0x80, u32(b, u32(b, 0x3C) + 24 + 60));  // SizeOfHeaders leaves room
      if (entry == IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT) {
        // Two descriptors, the terminator, then the module names.
        const char names[] = "KERNEL32.dll\0msvcrt.dll";
        std::vector<std::uint8_t> bound(24 + sizeof names, 0);
        write_int32_le_buf(bound.data(), 0x5F000000);
        write_int16_le_buf(bound.data() + 4, 24);
        write_int32_le_buf(bound.data() + 8, 0x5F000001);
        write_int16_le_buf(bound.data() + 12, 24 + 13);
        std::memcpy(bound.data() + 24, names, sizeof names);
        std::copy(bound.begin(), bound.end(), b.begin() + gap);
        write_int32_le_buf(b.data() + entry_of(b, entry), gap);
        write_int32_le_buf(b.data() + entry_of(b, entry) + 4, static_cast<std::uint32_t>(bound.size()));
      } else {
        // The import descriptors (GNU ld's entry covers all of .idata)
        // copied into the gap: the image still loads.
        std::uint32_t raw = raw_of(b, u32(b, entry_of(b, entry)));
        ASSERT_NE(0u, raw);
        std::uint32_t size = 0;
        while (size < 0x80 && raw + size + 20 <= b.size() &&
               !std::all_of(b.begin() + raw + size, b.begin() + raw + size + 20,
                            [](std::uint8_t x) { return x == 0; }))
          size += 20;
        size += 20;  // the terminator
        ASSERT_LE(size, 0x80u);
        std::copy(b.begin() + raw, b.begin() + raw + size, b.begin() + gap);
        write_int32_le_buf(b.data() + entry_of(b, entry), gap);
        write_int32_le_buf(b.data() + entry_of(b, entry) + 4, size);
      }
      ASSERT_TRUE(write_test_file(dll, b));
      int code = -1;
      const std::string windows_dll = wine_path(dll);
      std::string before = run_loader(pe32_plus, {windows_dll, "name:add:2,3"}, &code);
      EXPECT_EQ("name:add=5\n", before);

      // 400 names for add, far more than the old .edata can grow to hold.
      std::string publics = pe32_plus ? mingw64_publics_to_map(dll, {dir.file("gap.o")})
                                      : mingw_publics_to_map(dll, {dir.file("gap.o")}, true);
      std::vector<map_line> lines = parse_map_lines(publics);
      ASSERT_EQ(1u, lines.size()) << publics;
      std::string map;
      char line[64];
      for (int i = 0; i < 400; ++i) {
        std::snprintf(line, sizeof line, "  %04X:%08X   add%03d\n", lines[0].seg,
                      static_cast<unsigned>(lines[0].offset), i);
        map += line;
      }
      ASSERT_TRUE(write_text_file(dir.file("gap.map"), map));
      process_result r = run_kolvant_process(dir.path, {"-a", "-m", "gap.map", "-o", "out.dll", "gap.dll"});
      if (entry != IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT) {
        EXPECT_EQ(9, r.exit_code) << r.out << r.err;
        EXPECT_NE(std::string::npos,
                  r.out.find("The new section header would overwrite the import directory"))
            << r.out;
        EXPECT_FALSE(std::ifstream(dir.file("out.dll")).good());
        EXPECT_EQ(b, read_test_file(dll));
        continue;
      }
      ASSERT_EQ(0, r.exit_code) << r.out << r.err;
      EXPECT_NE(std::string::npos, r.out.find("a new section takes its place")) << r.out;
      EXPECT_NE(std::string::npos, r.err.find("data-directory entry 11 was cleared")) << r.err;
      const std::string headers = readobj("--file-headers", dir.file("out.dll"));
      EXPECT_EQ(0u, header_number(headers, "BoundImportRVA")) << headers;
      EXPECT_EQ(0u, header_number(headers, "BoundImportSize")) << headers;
      pefile_layout judged = read_pefile_layout(dir.file("out.dll"));
      EXPECT_FALSE(judged.bound_imports);
      ASSERT_FALSE(judged.sections.empty());
      EXPECT_EQ(".edata", judged.sections.back());
      const std::string out_dll = wine_path(dir.file("out.dll"));
      std::string after = run_loader(pe32_plus, {out_dll, "name:add000:2,3", "name:add399:4,5"}, &code);
      EXPECT_EQ("name:add000=5\nname:add399=9\n", after);
      EXPECT_EQ(0, code);
    }
  }
}
