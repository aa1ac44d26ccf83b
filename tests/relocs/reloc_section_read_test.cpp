// The base-relocation section reader: hand-made block sequences (bad sizes,
// odd sizes, addresses in no section, a full list), the builder's own output
// read back, and the limits of the section and the image.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "io/messages.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/reloc_record.h"
#include "relocs/relocs.h"
#include "support/image_builder.h"
#include "support/le_bytes.h"
#include "support/loaded_image.h"
#include "support/process_state.h"
#include "support/reloc_lists.h"

namespace {

// The default image with `body` at the start of .reloc (RAW 0xA00) and zeros
// after it; the sections are .text 0x1000+0x234, .data 0x2000+0x100 and
// .reloc 0x3000+0x10.
std::vector<std::uint8_t> image_with_reloc_body(const std::vector<std::uint8_t>& body,
                                                std::uint32_t raw_size = 0x200) {
  test_image_desc desc = default_test_image();
  desc.sections[2].raw_offset = 0xA00;
  desc.sections[2].raw_size = raw_size;
  std::vector<std::uint8_t> image = build_test_image(desc);
  // Zeros after a short body read as a block header with size 0, which ends the walk without a
  // message. Cases without an end marker of their own, such as the 40-byte block with sixteen
  // entry types, rely on this.
  std::memset(image.data() + 0xA00, 0, raw_size);
  // A body longer than the section is clipped, so a case can cut a block in two: with raw_size 8,
  // a 12-byte body leaves just its header in the section. An empty body is left out because data()
  // of an empty vector may be null, which memcpy does not allow even for a length of 0.
  if (!body.empty())
    std::memcpy(image.data() + 0xA00, body.data(), body.size() < raw_size ? body.size() : raw_size);
  return image;
}

// The reader is given the global peinfo, so `image` has to be the one loaded there last. The
// capture ends before the caller's EXPECTs run, because gtest prints failures to stdout and they
// would otherwise be swallowed and mixed into the text under test.
int read_capturing(const loaded_image& image, std::string& output) {
  testing::internal::CaptureStdout();
  int status = read_relocations_section(image.bytes.get(), image.length, peinfo);
  output = testing::internal::GetCapturedStdout();
  return status;
}

const char located[] = "Relocations section '.reloc' located at RAW 00000A00h.\n";

TEST(RelocRead, WalksTheBlocks) {
  struct walk_case {
    const char* name;
    std::vector<std::uint8_t> body;
    std::uint32_t raw_size;
    std::vector<relocation_entry> want;
    std::string want_messages;  // after the "located" line
    int want_status = 0;        // -2: damage, the entries before it kept
  };
  const walk_case cases[] = {
      {"one block with padding, then the end marker",
       le_bytes().block(0x1000, 16).u16(0x3010).u16(0x3020).u16(0x3030).u16(0).block(0, 0).bytes,
       0x200,
       {entry(1, 0x10, 3), entry(1, 0x20, 3), entry(1, 0x30, 3)},
       ""},
      {"blocks in several sections, list in block order",
       le_bytes()
           .block(0x2000, 12)
           .u16(0xA0F0)
           .u16(0x3004)
           .block(0x1000, 12)
           .u16(0x1233)
           .u16(0xF000)
           .block(0x3000, 12)
           .u16(0x300C)
           .u16(0)
           .block(0, 0)
           .bytes,
       0x200,
       {entry(2, 0xF0, 10), entry(2, 4, 3), entry(1, 0x233, 1), entry(1, 0, 15), entry(3, 0xC, 3)},
       ""},
      {"every type but ABSOLUTE is kept",
       le_bytes()
           .block(0x1000, 40)
           .u16(0x0001)
           .u16(0x1002)
           .u16(0x2004)
           .u16(0x3006)
           .u16(0x4008)
           .u16(0x500A)
           .u16(0x600C)
           .u16(0x700E)
           .u16(0x8010)
           .u16(0x9012)
           .u16(0xA014)
           .u16(0xB016)
           .u16(0xC018)
           .u16(0xD01A)
           .u16(0xE01C)
           .u16(0xF01E)
           .bytes,
       0x200,
       {entry(1, 0x02, 1), entry(1, 0x04, 2), entry(1, 0x06, 3), entry(1, 0x08, 4), entry(1, 0x0A, 5),
        entry(1, 0x0C, 6), entry(1, 0x0E, 7), entry(1, 0x10, 8), entry(1, 0x12, 9), entry(1, 0x14, 10),
        entry(1, 0x16, 11), entry(1, 0x18, 12), entry(1, 0x1A, 13), entry(1, 0x1C, 14), entry(1, 0x1E, 15)},
       ""},
      {"a section of 8 bytes holds no block",
       le_bytes().block(0x1000, 12).u16(0x3010).u16(0).bytes,
       8,
       {},
       ""},
      {"a section of 4 bytes holds no block", le_bytes().block(0x1000, 12).bytes, 4, {}, ""},
      {"a section of 0 bytes holds no block", {}, 0, {}, ""},
      {"a header-only block stops the walk",
       le_bytes()
           .block(0x1000, 12)
           .u16(0x3010)
           .u16(0)
           .block(0x2000, 8)
           .block(0x2000, 12)
           .u16(0x3010)
           .u16(0)
           .bytes,
       0x200,
       {entry(1, 0x10, 3)},
       "Invalid relocations base size, 8!\n",
       -2},
      {"a block size of 9 stops the walk",
       le_bytes().block(0x1000, 9).u16(0x3010).u16(0).bytes,
       0x200,
       {},
       "Invalid relocations base size, 9!\n",
       -2},
      {"a block size of 2 GB or more is shown unsigned",
       le_bytes().block(0x1000, 12).u16(0x3010).u16(0).block(0x2000, 0xFFFFFFF0).u16(0x3010).bytes,
       0x200,
       {entry(1, 0x10, 3)},
       "Relocations block at RAW 00000A0Ch (4294967280 bytes) runs past the end of section '.reloc'!\n",
       -2},
      {"a block size of 0 ends the walk silently, even before more blocks",
       le_bytes()
           .block(0x1000, 12)
           .u16(0x3010)
           .u16(0)
           .block(0x2000, 0)
           .block(0x2000, 12)
           .u16(0x3010)
           .u16(0)
           .bytes,
       0x200,
       {entry(1, 0x10, 3)},
       ""},
      {"a block size of 10 holds one entry",
       le_bytes().block(0x1000, 10).u16(0x3010).block(0x2000, 10).u16(0x3020).block(0, 0).bytes,
       0x200,
       {entry(1, 0x10, 3), entry(2, 0x20, 3)},
       ""},
      {"an address in no section is skipped, later entries still read",
       le_bytes()
           .block(0x1000, 16)
           .u16(0x3010)
           .u16(0x3300)
           .u16(0x3020)
           .u16(0)
           .block(0x9000, 12)
           .u16(0x3000)
           .u16(0)
           .block(0x2000, 12)
           .u16(0x30FF)
           .u16(0x3100)
           .block(0, 0)
           .bytes,
       0x200,
       {entry(1, 0x10, 3), entry(1, 0x20, 3), entry(2, 0xFF, 3)},
       "Cannot find section containing RVA=0x00001300.\nCannot find section containing RVA=0x00009000.\n"
       "Cannot find section containing RVA=0x00002100.\n"},
      {"a section without an end marker ends at its last block",
       le_bytes().block(0x1000, 12).u16(0x3010).u16(0x3020).bytes,
       12,
       {entry(1, 0x10, 3), entry(1, 0x20, 3)},
       ""},
      {"nothing is read after 8 bytes or fewer remain",
       le_bytes().block(0x1000, 12).u16(0x3010).u16(0).block(0x1000, 10).bytes,
       20,
       {entry(1, 0x10, 3)},
       ""},
      {"a block running past the section's end stops the walk",
       le_bytes().block(0x1000, 12).u16(0x3010).u16(0).block(0x2000, 16).u16(0x3010).u16(0x3020).bytes,
       24,
       {entry(1, 0x10, 3)},
       "Relocations block at RAW 00000A0Ch (16 bytes) runs past the end of section '.reloc'!\n",
       -2},
      {"a block of padding alone is listed as its first entry",
       le_bytes().block(0x2000, 12).u16(0x0010).u16(0).block(0x1000, 10).u16(0).block(0, 0).bytes,
       0x200,
       {entry(2, 0x10, 0), entry(1, 0, 0)},
       ""},
      {"padding beside other entries stays implicit",
       le_bytes().block(0x1000, 16).u16(0x0010).u16(0x3020).u16(0).u16(0).block(0, 0).bytes,
       0x200,
       {entry(1, 0x20, 3)},
       ""},
      // The loader never reads a padding entry's address: one in no section
      // is listed in the first section, at the offset that gives it back.
      {"a block of padding alone in no section",
       le_bytes().block(0x0FFFF000, 10).u16(0x0004).bytes,
       0x200,
       {entry(1, 0x0FFFE004, 0)},
       ""},
  };
  for (const walk_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    loaded_image image = load_into_peinfo(image_with_reloc_body(c.body, c.raw_size));
    std::string output;
    EXPECT_EQ(c.want_status, read_capturing(image, output));
    EXPECT_EQ(located + c.want_messages, output);
    EXPECT_EQ(describe_list(c.want), describe_list(peinfo.relocations, peinfo.relocations_count));
  }
}

// The walk covers exactly the bytes of data-directory entry 5, the blocks
// the loader applies: blocks behind them are stale, and entry 5 pointing
// outside the file's data is damage.
TEST(RelocRead, ReadsExactlyTheBlocksEntry5Covers) {
  struct directory_case {
    const char* name;
    std::uint32_t rva, size;  // entry 5
    std::vector<relocation_entry> want;
    std::string want_messages;
    int want_status;
  };
  // Two blocks, then stale ones a shorter rebuild left behind.
  const std::vector<std::uint8_t> body = le_bytes()
                                             .block(0x1000, 12)
                                             .u16(0x3010)
                                             .u16(0)
                                             .block(0x2000, 12)
                                             .u16(0x3020)
                                             .u16(0)
                                             .block(0x1000, 12)
                                             .u16(0x3100)
                                             .u16(0x3104)
                                             .block(0, 0)
                                             .bytes;
  const directory_case cases[] = {
      {"entry 5 covers the first two blocks", 0x3000, 24, {entry(1, 0x10, 3), entry(2, 0x20, 3)}, "", 0},
      {"entry 5 covers the first block", 0x3000, 12, {entry(1, 0x10, 3)}, "", 0},
      {"entry 5 ends with an end marker of its own",
       0x3000,
       36 + 8,
       {entry(1, 0x10, 3), entry(2, 0x20, 3), entry(1, 0x100, 3), entry(1, 0x104, 3)},
       "",
       0},
      {"entry 5 empty: the whole section is walked",
       0,
       0,
       {entry(1, 0x10, 3), entry(2, 0x20, 3), entry(1, 0x100, 3), entry(1, 0x104, 3)},
       "",
       0},
      {"entry 5 cuts a block",
       0x3000,
       20,
       {entry(1, 0x10, 3)},
       "Relocations block at RAW 00000A0Ch (12 bytes) runs past the end of the base relocation directory (20 "
       "bytes)!\n",
       -2},
      {"entry 5 past the section's raw data",
       0x3100,
       0x200,
       {},
       "The base relocation directory (data-directory entry 5, RVA 00003100h, 512 bytes) lies outside the "
       "image's raw data!\n",
       -2},
  };
  for (const directory_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    std::vector<std::uint8_t> bytes = image_with_reloc_body(body);
    const std::uint32_t entry5 =
        0x80 + NT_DATA_DIRECTORY + DATADIR_ENTRY_SIZE * IMAGE_DIRECTORY_ENTRY_BASERELOC;
    write_int32_le_buf(bytes.data() + entry5, c.rva);
    write_int32_le_buf(bytes.data() + entry5 + 4, c.size);
    loaded_image image = load_into_peinfo(bytes);
    std::string output;
    EXPECT_EQ(c.want_status, read_capturing(image, output));
    EXPECT_EQ(located + c.want_messages, output);
    EXPECT_EQ(describe_list(c.want), describe_list(peinfo.relocations, peinfo.relocations_count));
  }
}

// A block of size 11 reads its entries at 8 and 10; the entry at 10 takes
// its high byte from the next block, which starts 11 bytes on.
TEST(RelocRead, OddBlockSizeAdvancesByTheSizeItself) {
  reset_process_state();
  // Block 2 at offset 11 has page RVA 0x2030: its low byte 0x30 is the high
  // byte of block 1's entry at 10, which with low byte 0x20 reads 0x3020.
  std::vector<std::uint8_t> body = le_bytes().block(0x1000, 11).u16(0x3010).bytes;
  // Byte 10 belongs to block 1 by its size of 11 and is the low byte of its second entry; the
  // following block must begin right after it, with no rounding up to an even or 4-byte boundary.
  body.push_back(0x20);
  // The second page RVA is not a multiple of 0x1000. The entry's 12 bits are added to it as it
  // stands: 0x2030 + 4 = 0x2034, which is offset 0x34 in .data.
  le_bytes second = le_bytes().block(0x2030, 10).u16(0x3004).block(0, 0);
  body.insert(body.end(), second.bytes.begin(), second.bytes.end());
  ASSERT_EQ(11u + 10 + 8, body.size());
  loaded_image image = load_into_peinfo(image_with_reloc_body(body));
  std::string output;
  EXPECT_EQ(0, read_capturing(image, output));
  EXPECT_EQ(std::string(located), output);
  EXPECT_EQ(describe_list({entry(1, 0x10, 3), entry(1, 0x20, 3), entry(2, 0x34, 3)}),
            describe_list(peinfo.relocations, peinfo.relocations_count));
}

// Entries of one section usually follow each other, but the section that
// owned the last entry may not claim the next one where a lower slot covers
// the same addresses: the order of the entries must not matter.
TEST(RelocRead, OverlappingSectionsGoToTheLowerSlot) {
  struct overlap_case {
    const char* name;
    std::vector<std::uint16_t> entries;  // in the page at 0x2000
    std::vector<relocation_entry> want;
  };
  // The word 0x3010 means RVA 0x2010, which lies in .text (up to 0x2800) as well as in .data, and
  // goes to slot 1 as 0x2010 - 0x1000 = 0x1010. 0x3900 means 0x2900, past .text, so it becomes
  // offset 0x900 of slot 2. The second case returns to the shared part after a hit in .data, where
  // a reader that kept to the last section would wrongly answer slot 2.
  const overlap_case cases[] = {
      {"shared part first", {0x3010, 0x3900}, {entry(1, 0x1010, 3), entry(2, 0x900, 3)}},
      {"higher slot's own part first",
       {0x3900, 0x3010, 0x3904},
       {entry(2, 0x900, 3), entry(1, 0x1010, 3), entry(2, 0x904, 3)}},
  };
  for (const overlap_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    test_image_desc desc = default_test_image();
    desc.sections[0].vsize = 0x1800;  // .text 0x1000..0x2800 covers the start of .data
    desc.sections[1].vsize = 0x1000;  // .data 0x2000..0x3000
    desc.sections[2].raw_size = 0x200;
    std::vector<std::uint8_t> bytes = build_test_image(desc);
    le_bytes block = le_bytes().block(0x2000, static_cast<std::uint32_t>(8 + 2 * c.entries.size()));
    for (std::uint16_t value : c.entries) block.u16(value);
    std::vector<std::uint8_t> body = block.block(0, 0).bytes;
    std::memset(bytes.data() + 0xA00, 0, 0x200);
    std::memcpy(bytes.data() + 0xA00, body.data(), body.size());
    loaded_image image = load_into_peinfo(bytes);
    std::string output;
    EXPECT_EQ(0, read_capturing(image, output));
    EXPECT_EQ(describe_list(c.want), describe_list(peinfo.relocations, peinfo.relocations_count));
  }
}

TEST(RelocRead, VerboseRunAddsSizeSkipHintAndCount) {
  reset_process_state();
  verbose = 1;
  // The word 0x3300 points to RVA 0x1300, past .text's end at 0x1234 and before .data, so it is
  // skipped; the final count covers just the entry that was kept, 1 of 2.
  loaded_image image = load_into_peinfo(
      image_with_reloc_body(le_bytes().block(0x1000, 12).u16(0x3300).u16(0x3010).block(0, 0).bytes));
  std::string output;
  EXPECT_EQ(0, read_capturing(image, output));
  EXPECT_EQ(std::string(located) +
                "Section size is 512 bytes (00000200h).\n"
                "Cannot find section containing RVA=0x00001300.\n"
                "The address is incorrect and have been skipped.\n"
                "Got 1 relocations from .DLL file.\n",
            output);
}

TEST(RelocRead, RelocSectionNameIgnoresCase) {
  reset_process_state();
  test_image_desc desc = default_test_image();
  desc.sections[2].name = ".RELOC";
  std::vector<std::uint8_t> bytes = build_test_image(desc);
  std::vector<std::uint8_t> body = le_bytes().block(0x1000, 12).u16(0x3010).u16(0).block(0, 0).bytes;
  std::memset(bytes.data() + 0xA00, 0, 0x200);
  std::memcpy(bytes.data() + 0xA00, body.data(), body.size());
  loaded_image image = load_into_peinfo(bytes);
  std::string output;
  EXPECT_EQ(0, read_capturing(image, output));
  EXPECT_EQ(std::string(located), output);
  EXPECT_EQ(describe_list({entry(1, 0x10, 3)}), describe_list(peinfo.relocations, peinfo.relocations_count));
}

TEST(RelocRead, WithoutRelocSectionReportsAndEmptiesTheList) {
  for (int verbose_flag = 0; verbose_flag <= 1; ++verbose_flag) {
    SCOPED_TRACE(verbose_flag ? "verbose" : "quiet");
    reset_process_state();
    verbose = verbose_flag;
    test_image_desc desc = default_test_image();
    // The name starts with the full ".reloc", so a comparison that stopped after six characters
    // would accept it; the match has to cover the whole name.
    desc.sections[2].name = ".reloc2";
    loaded_image image = load_into_peinfo(build_test_image(desc));
    // A count left from earlier is planted after the load; the 0 expected below then shows that
    // the reader empties the list itself, even when it finds no section.
    peinfo.relocations_count = 5;
    std::string output;
    EXPECT_EQ(-2, read_capturing(image, output));
    EXPECT_EQ(std::string("Cannot locate entry '.reloc' in section headers!\n") +
                  (verbose_flag ? "To fix the problem, create relocations section or rename it.\n" : ""),
              output);
    EXPECT_EQ(0, peinfo.relocations_count);
  }
}

TEST(RelocRead, RefusesARelocSectionOutsideTheImage) {
  struct outside_case {
    const char* name;
    std::uint32_t cut_to;
    std::uint32_t raw_offset;  // 0 keeps the built one
    std::string want_message;
  };
  // Cut to 0xB00 = 2816 bytes, the file ends halfway through the 0x200 bytes at 0xA00. In the
  // second case 0xFFFFFF00 + 0x200 is 0x100 in 32 bits, which would look like an end inside the
  // 3072 bytes, so the limit must be worked out without that wrap.
  const outside_case cases[] = {
      {"file cut inside the section", 0xB00, 0,
       "Section '.reloc' (RAW 00000A00h, 512 bytes) lies outside the 2816-byte image!\n"},
      {"raw data wrapping past 4 GB", 0, 0xFFFFFF00,
       "Section '.reloc' (RAW FFFFFF00h, 512 bytes) lies outside the 3072-byte image!\n"},
  };
  const test_image_desc desc = default_test_image();
  // File offset of the third section header, .reloc's: past the NT headers and the data directory
  // come the headers of .text and .data, which are the 2 skipped here.
  const std::uint32_t reloc_header = desc.new_header_offset + NT_DATA_DIRECTORY +
                                     DATADIR_ENTRY_SIZE * desc.datadir_count + 2 * SECTION_HEADER_SIZE;
  for (const outside_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    std::vector<std::uint8_t> bytes =
        image_with_reloc_body(le_bytes().block(0x1000, 12).u16(0x3010).u16(0).bytes);
    if (c.cut_to != 0) bytes.resize(c.cut_to);
    if (c.raw_offset != 0)
      write_int32_le_buf(bytes.data() + reloc_header + SH_POINTER_TO_RAW_DATA, c.raw_offset);
    loaded_image image = load_into_peinfo(bytes);
    std::string output;
    EXPECT_EQ(-2, read_capturing(image, output));
    char located_line[80];
    // Slots in peinfo count from 1, so .reloc is sections[3] where the builder's list has it at
    // index 2. The located line is printed before the limits are checked, so it comes even with a
    // refusal and shows the patched offset.
    std::snprintf(located_line, sizeof located_line, "Relocations section '.reloc' located at RAW %08lXh.\n",
                  static_cast<unsigned long>(peinfo.sections[3]->raw_offset));
    EXPECT_EQ(located_line + c.want_message, output);
    EXPECT_EQ(0, peinfo.relocations_count);
  }
}

// What the builder writes for a sorted list, the reader gives back in the
// same order, without the padding and without ABSOLUTE entries.
TEST(RelocRead, ReadsBackWhatTheBuilderWrote) {
  reset_process_state();
  test_image_desc desc;
  desc.sections = {
      {".text", 0x1000, 0x3000, 0, 0x400, 0x60000020},
      {".data", 0x4000, 0x1800, 0, 0x200, 0xC0000040},
      {".reloc", 0x6000, 0x1000, 0, 0x1000, 0x42000040},
  };
  loaded_image image = load_into_peinfo(build_test_image(desc));
  std::mt19937 random(42);
  // Indexed by segment number; slot 0 is a filler, as seg runs from 1 to 3. Offsets stay below the
  // virtual size, so the reader can find a section for each of them.
  const std::uint32_t vsizes[] = {0, 0x3000, 0x1800, 0x1000};
  std::vector<relocation_entry> list;
  for (int i = 0; i < 600; ++i) {
    std::uint16_t seg = static_cast<std::uint16_t>(1 + random() % 3);
    list.push_back(entry(seg, static_cast<std::uint32_t>(random() % vsizes[seg]),
                         static_cast<std::uint8_t>(random() % 16)));
  }
  relocation_sort(list.data(), static_cast<int>(list.size()));
  for (std::size_t i = 0; i < list.size(); ++i) peinfo.relocations[i] = list[i];
  peinfo.relocations_count = static_cast<std::int32_t>(list.size());
  testing::internal::CaptureStdout();
  int built = create_or_update_relocation_section(image.bytes, image.length, peinfo);
  // The build is handed the buffer object and not a pointer, so the pointer is fetched with get()
  // anew after it. The read overwrites the list in peinfo; `list` still holds the input for the
  // comparison.
  int read = read_relocations_section(image.bytes.get(), image.length, peinfo);
  std::string output = testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, built) << output;
  ASSERT_EQ(0, read) << output;
  std::vector<relocation_entry> want;
  for (const relocation_entry& e : list) {
    if (e.method != 0) want.push_back(e);
  }
  ASSERT_LT(want.size(), list.size()) << "the list should hold some ABSOLUTE entries";
  EXPECT_EQ(describe_list(want), describe_list(peinfo.relocations, peinfo.relocations_count));
}

// 256 pages of one big section: 255 blocks of 2048 entries and a last one of
// 2047 with no padding (size 4102) make exactly MAX_RELOCATIONS entries.
struct full_section {
  std::vector<std::uint8_t> body;
  std::uint32_t last_block = 0;  // offset of the last block in the body
};

// 255 * 2048 + 2047 = 524287 entries. The last block is one short, so 2 more bytes and a larger
// size field can turn it into a full one of 4104 bytes.
full_section full_relocation_body() {
  full_section full;
  le_bytes r;
  r.bytes.reserve(256 * 4104 + 8);
  for (std::uint32_t page = 0; page < 256; ++page) {
    std::uint32_t count = page < 255 ? 2048 : 2047;
    if (page == 255) full.last_block = static_cast<std::uint32_t>(r.bytes.size());
    r.block(0x1000 + page * 0x1000, 8 + 2 * count);
    // Offsets run 0, 2, ... 4094 (0xFFE), which fits in the low 12 bits and leaves type 3
    // untouched by the OR.
    for (std::uint32_t k = 0; k < count; ++k) r.u16(0x3000 | (k * 2));
  }
  full.body = std::move(r.bytes);
  return full;
}

std::vector<std::uint8_t> image_with_big_reloc(const std::vector<std::uint8_t>& body) {
  test_image_desc desc;
  const std::uint32_t raw_size = static_cast<std::uint32_t>(body.size());
  // .text spans 256 pages, 0x1000 to 0x101000, so that every page of the body falls in segment 1;
  // .reloc follows directly.
  desc.sections = {
      {".text", 0x1000, 256 * 0x1000, 0, 0x200, 0x60000020},
      {".reloc", 0x101000, raw_size, 0, raw_size, 0x42000040},
  };
  std::vector<std::uint8_t> image = build_test_image(desc);
  std::memcpy(image.data() + 0x600, body.data(), body.size());
  return image;
}

TEST(RelocRead, HoldsExactlyTheCapacity) {
  full_section full = full_relocation_body();
  struct capacity_case {
    const char* name;
    std::vector<std::uint8_t> tail;  // appended after the full blocks
    bool pad_last_block;             // turn the last block's size into 4104
    int want_status;
    std::string want_messages;
  };
  const capacity_case cases[] = {
      {"exactly full, then the end marker", le_bytes().block(0, 0).bytes, false, 0, ""},
      {"exactly full, nothing after it", {}, false, 0, ""},
      // Padding takes no slot: what the builder writes for a full list
      // (a last block padded to 4104 bytes) reads back whole.
      {"full, then a padding entry", le_bytes().u16(0).block(0, 0).bytes, true, 0, ""},
      {"full, then another block", le_bytes().block(0x1000, 12).u16(0x3FF0).u16(0).block(0, 0).bytes, false,
       -3,
       "Cannot load more than 524287 relocations!\nIncrease MAX_RELOCATIONS and recompile Kolvant to fix "
       "this.\n"},
  };
  for (const capacity_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    verbose = 1;
    std::vector<std::uint8_t> body = full.body;
    body.insert(body.end(), c.tail.begin(), c.tail.end());
    if (c.pad_last_block) write_int32_le_buf(body.data() + full.last_block + 4, 8 + 2 * 2048);
    loaded_image image = load_into_peinfo(image_with_big_reloc(body));
    std::string output;
    EXPECT_EQ(c.want_status, read_capturing(image, output));
    char head[160];
    std::snprintf(
        head, sizeof head,
        "Relocations section '.reloc' located at RAW 00000600h.\nSection size is %u bytes (%08Xh).\n",
        static_cast<unsigned>(body.size()), static_cast<unsigned>(body.size()));
    EXPECT_EQ(head + c.want_messages + (c.want_status == 0 ? "Got 524287 relocations from .DLL file.\n" : ""),
              output);
    ASSERT_EQ(MAX_RELOCATIONS, peinfo.relocations_count);
    EXPECT_EQ(describe(entry(1, 0, 3)), describe(peinfo.relocations[0]));
    EXPECT_EQ(describe(entry(1, 255 * 0x1000 + 2046 * 2, 3)),
              describe(peinfo.relocations[MAX_RELOCATIONS - 1]));
  }
}

}  // namespace
