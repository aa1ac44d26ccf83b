// Appending a section: geometry, header room, the body and what follows it,
// the data-directory entry, and every refusal that must leave the image as
// it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "io/image_file.h"
#include "io/messages.h"
#include "io/status.h"
#include "pe/file_layout.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "support/image_builder.h"
#include "support/loaded_image.h"
#include "support/process_state.h"
#include "support/toolchain.h"

namespace {

constexpr std::uint32_t NT = 0x80;  // new-header offset of the built images

// Asks the layout step for a section the image does not have, as the
// builders do: it appends one. Returns 0 or the layout step's status.
int add_new_section(image_buffer& image, std::uint32_t& length, const char* name, std::uint32_t needed_size,
                    int datadir_index) {
  const section_request request = {name,          needed_size, needed_size,
                                   datadir_index, "Export",    "Remove some MAP entries to fix this."};
  int slot = make_section_room(image, length, peinfo, request);
  return slot < 0 ? slot : 0;
}

// Plans a new section whatever the image holds, as the layout step does when
// it retires a section too small to grow, then checks and applies the plan.
// The builders' own request finds a section of their name first; this is
// how a name that is there already, or one longer than the header keeps,
// reaches the new-section plan.
int add_section_by_plan(image_buffer& image, std::uint32_t& length, const char* name,
                        std::uint32_t needed_size, int datadir_index) {
  layout_plan plan;
  int status = plan_new_section_room(image.get(), length, peinfo, name, needed_size, datadir_index, plan);
  if (status == 0) status = check_layout_plan(image.get(), length, peinfo, plan);
  if (status == 0) status = apply_layout_plan(image, length, peinfo, plan);
  return status_failed(status) ? status : 0;
}

struct add_result {
  int status = 1;
  std::string out;
  std::vector<std::uint8_t> bytes;  // the image afterwards
  std::uint32_t length = 0;
};

// Loads `bytes` as the run does (with slack), parses them into peinfo and
// adds one section.
add_result add_section(const std::vector<std::uint8_t>& bytes, const char* name, std::uint32_t needed_size,
                       int datadir_index, int verbose_flag, std::uint32_t length_override = 0,
                       bool by_plan = false) {
  reset_process_state();
  add_result r;
  r.length = length_override ? length_override : static_cast<std::uint32_t>(bytes.size());
  image_buffer image = image_with_slack(bytes);
  if (read_sections_list(image.get(), r.length, peinfo) != 0) {
    ADD_FAILURE() << "the base image does not parse";
    return r;
  }
  verbose = verbose_flag;
  testing::internal::CaptureStdout();
  r.status = by_plan ? add_section_by_plan(image, r.length, name, needed_size, datadir_index)
                     : add_new_section(image, r.length, name, needed_size, datadir_index);
  r.out = testing::internal::GetCapturedStdout();
  r.bytes.assign(image.get(), image.get() + r.length);
  return r;
}

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::uint32_t at) {
  return read_int32_le_buf(b.data() + at);
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::uint32_t at) {
  return read_int16_le_buf(b.data() + at);
}

std::uint32_t table_offset(std::uint32_t datadir_count) { return NT + NT_DATA_DIRECTORY + 8 * datadir_count; }

// The 40 bytes an added section's header must hold.
std::vector<std::uint8_t> new_header(const char* name, std::uint32_t vsize, std::uint32_t rva,
                                     std::uint32_t raw_size, std::uint32_t raw_offset) {
  std::vector<std::uint8_t> h(40, 0);
  std::memcpy(h.data(), name, std::strlen(name) < 8 ? std::strlen(name) : 8);
  write_int32_le_buf(h.data() + 8, vsize);
  write_int32_le_buf(h.data() + 12, rva);
  write_int32_le_buf(h.data() + 16, raw_size);
  write_int32_le_buf(h.data() + 20, raw_offset);
  write_int32_le_buf(h.data() + 36, 0x40000040);
  return h;
}

// The single section of the worked example: ends at RAW 0xA00, RVA 0x1600.
test_image_desc worked_example_image() {
  test_image_desc desc;
  desc.sections = {{".text", 0x1000, 0x600, 0x400, 0x600, 0x60000020}};
  return desc;
}

}  // namespace

TEST(SectionAdd, WorkedExampleChangesExactlyTheHeaderBodyAndEntry) {
  std::vector<std::uint8_t> before = build_test_image(worked_example_image());
  ASSERT_EQ(0xA00u, before.size());
  ASSERT_EQ(0x2000u, u32(before, NT + 80));

  for (int v = 0; v <= 1; ++v) {
    SCOPED_TRACE(v ? "verbose" : "quiet");
    add_result r = add_section(before, ".edata", 0x2C5, 0, v);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(v ? "Header for new PE section no 2, '.edata', created.\n"
                  "Body for PE section '.edata', created at RAW address 0x00000A00.\n"
                  "PE data directory no 0 set to RVA=00002000h.\n"
                : "",
              r.out);

    std::vector<std::uint8_t> want = before;
    std::vector<std::uint8_t> header = new_header(".edata", 0x1000, 0x2000, 0x400, 0xA00);
    std::memcpy(want.data() + table_offset(16) + 40, header.data(), 40);
    write_int16_le_buf(want.data() + NT + 6, 2);
    // SizeOfImage must cover the new section: rva + vsize, not old + raw_size.
    write_int32_le_buf(want.data() + NT + 80, 0x3000);
    write_int32_le_buf(want.data() + NT + 120, 0x2000);
    write_int32_le_buf(want.data() + NT + 124, 0x1000);
    want.resize(0xA00 + 0x400, 0);
    EXPECT_EQ(want, r.bytes);
    EXPECT_EQ(0xE00u, r.length);

    ASSERT_EQ(2, peinfo.sections_count);
    const pe_section& s = *peinfo.sections[2];
    EXPECT_STREQ(".edata", s.name);
    EXPECT_EQ(0x2000u, s.rva);
    EXPECT_EQ(0x1000u, s.vsize);
    EXPECT_EQ(0xA00u, s.raw_offset);
    EXPECT_EQ(0x400u, s.raw_size);
  }
}

TEST(SectionAdd, SizeOfImageCoversTheNewSection) {
  struct test_case {
    const char* name;
    std::uint32_t before, want;
  };
  const test_case cases[] = {
      {"grows to rva + vsize", 0x2000, 0x3000},
      {"unaligned old value grows", 0x2001, 0x3000},
      {"already the new end", 0x3000, 0x3000},
      {"larger old value is kept", 0x8000, 0x8000},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    test_image_desc desc = worked_example_image();
    desc.size_of_image = c.before;
    add_result r = add_section(build_test_image(desc), ".edata", 0x2C5, 0, 0);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(c.want, u32(r.bytes, NT + 80));
  }
}

TEST(SectionAdd, GeometryFollowsTheLastSectionAndTheAlignments) {
  struct test_case {
    const char* name;
    std::uint32_t needed, file_alignment, section_alignment;
    std::uint32_t want_raw_size, want_vsize, want_rva, want_raw_offset;
  };
  const test_case cases[] = {
      {"worked example", 0x2C5, 0x200, 0x1000, 0x400, 0x1000, 0x2000, 0xA00},
      {"multiple of FileAlignment stays", 0x400, 0x200, 0x1000, 0x400, 0x1000, 0x2000, 0xA00},
      {"one byte more takes a unit", 0x401, 0x200, 0x1000, 0x600, 0x1000, 0x2000, 0xA00},
      {"one byte", 1, 0x200, 0x1000, 0x200, 0x1000, 0x2000, 0xA00},
      {"vsize past one page", 0x1001, 0x200, 0x1000, 0x1200, 0x2000, 0x2000, 0xA00},
      {"FileAlignment 1", 0x2C5, 1, 0x1000, 0x2C5, 0x1000, 0x2000, 0xA00},
      // Below the page size the loader maps a section at its file offset, so
      // the body is padded out to the address.
      {"small SectionAlignment", 0x2C5, 0x200, 0x200, 0x400, 0x400, 0x1600, 0x1600},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    test_image_desc desc = worked_example_image();
    desc.file_alignment = c.file_alignment;
    desc.section_alignment = c.section_alignment;
    std::vector<std::uint8_t> before = build_test_image(desc);
    add_result r = add_section(before, ".edata", c.needed, 0, 0);
    ASSERT_EQ(0, r.status) << r.out;
    ASSERT_EQ(2, peinfo.sections_count);
    const pe_section& s = *peinfo.sections[2];
    EXPECT_EQ(c.want_raw_size, s.raw_size);
    EXPECT_EQ(c.want_vsize, s.vsize);
    EXPECT_EQ(c.want_rva, s.rva);
    EXPECT_EQ(c.want_raw_offset, s.raw_offset);
    EXPECT_EQ(c.want_raw_offset + c.want_raw_size, r.length);
    // The data-directory size is the whole virtual size.
    EXPECT_EQ(c.want_rva, u32(r.bytes, NT + 120));
    EXPECT_EQ(c.want_vsize, u32(r.bytes, NT + 124));
  }
}

TEST(SectionAdd, NamesReachTheHeaderCutToEightBytes) {
  struct test_case {
    const char* name;
    const char* want_slot_name;
  };
  const test_case cases[] = {
      {".edata", ".edata"},
      {"12345678", "12345678"},
      {".longname9", ".longnam"},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    add_result r = add_section(build_test_image(default_test_image()), c.name, 0x10, 0, 0, 0, true);
    ASSERT_EQ(0, r.status) << r.out;
    char want_bytes[8] = {};
    std::memcpy(want_bytes, c.want_slot_name, std::strlen(c.want_slot_name));
    EXPECT_EQ(0, std::memcmp(want_bytes, r.bytes.data() + table_offset(16) + 3 * 40, 8));
    ASSERT_EQ(4, peinfo.sections_count);
    EXPECT_STREQ(c.want_slot_name, peinfo.sections[4]->name);
  }
}

// The first three bodies sit at explicit places so that only the lowest one
// decides the room left for headers; without room, the headers grow by one
// FileAlignment step and every body moves up with them.
TEST(SectionAdd, HeaderRoomUpToTheLowestBody) {
  struct test_case {
    const char* name;
    std::uint32_t datadir_count;
    std::uint32_t text_raw, data_raw;  // the lowest decides
    bool fits;                         // false: the headers grow
  };
  // Table end after insertion: 0x80 + 120 + 8n + 4 * 40.
  const test_case cases[] = {
      {"table end equals the first body", 16, 0x218, 0x800, true},
      {"one byte short", 16, 0x217, 0x800, false},
      {"lowest body in a middle slot", 16, 0x800, 0x218, true},
      {"lowest body in a middle slot, one byte short", 16, 0x800, 0x217, false},
      {"six data-directory entries, exact", 6, 0x1C8, 0x800, true},
      {"six data-directory entries, one byte short", 6, 0x1C7, 0x800, false},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    test_image_desc desc;
    desc.datadir_count = c.datadir_count;
    desc.headers_size = 0x100;
    desc.sections = {
        {".text", 0x1000, 0x100, c.text_raw, 0x200},
        {".data", 0x2000, 0x100, c.data_raw, 0x200},
        {".rdata", 0x3000, 0x100, 0xA00, 0x200},
    };
    std::vector<std::uint8_t> before = build_test_image(desc);
    ASSERT_EQ(0xC00u, before.size());
    const std::uint32_t moved = c.fits ? 0 : 0x200;
    add_result r = add_section(before, ".edata", 0x10, 0, 0);
    EXPECT_EQ(0, r.status) << r.out;
    ASSERT_EQ(4, peinfo.sections_count);
    EXPECT_EQ(0x4000u, peinfo.sections[4]->rva);
    EXPECT_EQ(0xC00u + moved, peinfo.sections[4]->raw_offset);
    EXPECT_EQ(0xC00u + moved + 0x200, r.length);
    const std::uint32_t old_raw[] = {c.text_raw, c.data_raw, 0xA00};
    for (int s = 1; s <= 3; ++s) {
      EXPECT_EQ(old_raw[s - 1] + moved, peinfo.sections[s]->raw_offset) << s;
      EXPECT_TRUE(std::equal(before.begin() + old_raw[s - 1], before.begin() + old_raw[s - 1] + 0x200,
                             r.bytes.begin() + old_raw[s - 1] + moved))
          << "section " << s << " kept its bytes";
    }
  }
}

// A section without raw data (PointerToRawData 0) makes the lowest raw
// offset 0, wherever it stands in the table.
// A section without raw data (mingw's .bss, an all-zero .data) holds no byte
// of the file, usually with PointerToRawData 0: it neither limits the room
// for the new header nor decides where the new body goes.
TEST(SectionAdd, SectionsWithoutRawDataHoldNoRoomAndNoPlace) {
  for (int position = 0; position < 3; ++position) {
    SCOPED_TRACE("no raw data in slot " + std::to_string(position + 1));
    test_image_desc desc = default_test_image();
    desc.headers_size = 0x800;
    desc.sections[static_cast<std::size_t>(position)].raw_size = 0;
    std::vector<std::uint8_t> before = build_test_image(desc);
    add_result r = add_section(before, ".edata", 0x10, 0, 0);
    ASSERT_EQ(0, r.status) << r.out;
    // The body follows the last section that has bytes, which ends the file.
    std::uint32_t header = table_offset(16) + 3 * 40;
    EXPECT_EQ(static_cast<std::uint32_t>(before.size()), u32(r.bytes, header + 20));
    EXPECT_EQ(0x4000u, u32(r.bytes, header + 12));
    EXPECT_EQ(4u, u16(r.bytes, NT + 6));
    // The old headers stay as they were.
    EXPECT_TRUE(std::equal(before.begin() + table_offset(16), before.begin() + header,
                           r.bytes.begin() + table_offset(16)));
  }
}

// The loader reads only SizeOfHeaders bytes of headers: a new header past
// them is raised into view, up to the first body and never past it.
TEST(SectionAdd, SizeOfHeadersCoversTheNewHeader) {
  struct test_case {
    const char* name;
    std::uint32_t bodies_start;     // lowest raw offset
    std::uint32_t size_of_headers;  // as the field says
    std::uint32_t want;
  };
  // The enlarged table ends at 0x218.
  const test_case cases[] = {
      {"already covered", 0x400, 0x400, 0x400},
      {"raised to the file alignment", 0x400, 0x200, 0x400},
      {"rounding stops at the first body", 0x300, 0x200, 0x300},
      {"exactly at the table's end", 0x218, 0x200, 0x218},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    test_image_desc desc = default_test_image();
    desc.headers_size = c.bodies_start;
    desc.trailing_bytes = 0xC00 - (c.bodies_start + 0x800);  // the new body goes at 0xC00
    std::vector<std::uint8_t> before = build_test_image(desc);
    write_int32_le_buf(before.data() + NT + 84, c.size_of_headers);
    add_result r = add_section(before, ".edata", 0x10, 0, 0);
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(c.want, u32(r.bytes, NT + 84));
  }
}

// Data past the inserted body moves up with it, so the file offsets that find
// it (the COFF symbol table of an unstripped image, the certificate table)
// move too; offsets before the insertion point, and zero ones, stay.
TEST(SectionAdd, FileOffsetsPastTheBodyMoveWithTheirData) {
  struct test_case {
    const char* name;
    std::uint32_t symbols, certificates;
    std::uint32_t want_symbols, want_certificates;
  };
  // The body of 0x400 bytes goes in at 0xC00, in front of an overlay.
  const test_case cases[] = {
      {"both in the overlay", 0xC10, 0xC00, 0x1010, 0x1000},
      {"at the insertion point exactly", 0xC00, 0xD00, 0x1000, 0x1100},
      {"none", 0, 0, 0, 0},
      {"before the insertion point", 0xBFF, 0x400, 0xBFF, 0x400},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    test_image_desc desc = default_test_image();
    desc.trailing_bytes = 0x300;
    std::vector<std::uint8_t> before = build_test_image(desc);
    write_int32_le_buf(before.data() + NT + 12, c.symbols);
    write_int32_le_buf(before.data() + NT + 120 + 4 * 8, c.certificates);
    write_int32_le_buf(before.data() + NT + 120 + 4 * 8 + 4, c.certificates ? 0x100 : 0);
    add_result r = add_section(before, ".edata", 0x2C5, 0, 0);
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(c.want_symbols, u32(r.bytes, NT + 12));
    EXPECT_EQ(c.want_certificates, u32(r.bytes, NT + 120 + 4 * 8));
    EXPECT_EQ(c.certificates ? 0x100u : 0u, u32(r.bytes, NT + 120 + 4 * 8 + 4));
  }
  // Nothing moves when the body goes at the end of the file.
  test_image_desc desc = default_test_image();
  std::vector<std::uint8_t> before = build_test_image(desc);
  write_int32_le_buf(before.data() + NT + 12, 0xC00);
  add_result r = add_section(before, ".edata", 0x10, 0, 0);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(0xC00u, u32(r.bytes, NT + 12));
}

TEST(SectionAdd, DataAfterTheLastBodyMovesUpAndKeepsItsBytes) {
  test_image_desc desc = default_test_image();
  desc.trailing_bytes = 0x123;
  std::vector<std::uint8_t> before = build_test_image(desc);
  ASSERT_EQ(0xC00u + 0x123, before.size());
  for (std::uint32_t i = 0; i < 0x123; ++i) before[0xC00 + i] = static_cast<std::uint8_t>(0x11 + i);

  add_result r = add_section(before, ".edata", 0x2C5, 0, 1);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(
      "Header for new PE section no 4, '.edata', created.\n"
      "Body for PE section '.edata', created at RAW address 0x00000C00.\n"
      "PE data directory no 0 set to RVA=00004000h.\n",
      r.out);
  ASSERT_EQ(before.size() + 0x400, r.bytes.size());
  // Everything up to the old end of the last body is the old image with the
  // new header; the body is zeros where the overlay stood; the overlay follows.
  std::vector<std::uint8_t> want(before.begin(), before.begin() + 0xC00);
  std::vector<std::uint8_t> header = new_header(".edata", 0x1000, 0x4000, 0x400, 0xC00);
  std::memcpy(want.data() + table_offset(16) + 3 * 40, header.data(), 40);
  write_int16_le_buf(want.data() + NT + 6, 4);
  write_int32_le_buf(want.data() + NT + 80, 0x5000);
  write_int32_le_buf(want.data() + NT + 120, 0x4000);
  write_int32_le_buf(want.data() + NT + 124, 0x1000);
  want.resize(0x1000, 0);
  want.insert(want.end(), before.begin() + 0xC00, before.end());
  EXPECT_EQ(want, r.bytes);
  // Other sections keep their raw places.
  EXPECT_EQ(0xA00u, peinfo.sections[3]->raw_offset);
}

// A 64th section is refused before anything changes.
TEST(SectionAdd, SixtyFourthSectionIsRefusedUnchanged) {
  std::vector<std::uint8_t> before = build_test_image(with_sections(63));
  for (int v = 0; v <= 1; ++v) {
    SCOPED_TRACE(v ? "verbose" : "quiet");
    add_result r = add_section(before, ".edata", 0x10, 0, v);
    EXPECT_EQ(-2, r.status);
    EXPECT_EQ(v ? "The PE file has too many sections!\n"
                  "Increasing MAX_SECTIONS_NUM to above 64 will fix this.\n"
                : "The PE file has too many sections!\n",
              r.out);
    EXPECT_EQ(before, r.bytes);
    EXPECT_EQ(63, peinfo.sections_count);
  }
}

TEST(SectionAdd, DataDirectoryEntryMustExist) {
  struct test_case {
    const char* name;
    std::uint32_t datadir_count;
    int index;
    int want_status;
  };
  const test_case cases[] = {
      {"five entries, relocation index", 5, 5, -2},
      {"six entries, relocation index", 6, 5, 0},
      {"no entries, export index", 0, 0, -2},
      {"one entry, export index", 1, 0, 0},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    test_image_desc desc = default_test_image();
    desc.datadir_count = c.datadir_count;
    std::vector<std::uint8_t> before = build_test_image(desc);
    const std::uint32_t table = table_offset(c.datadir_count);
    for (int v = 0; v <= 1; ++v) {
      SCOPED_TRACE(v ? "verbose" : "quiet");
      add_result r = add_section(before, ".reloc2", 0x10, c.index, v);
      EXPECT_EQ(c.want_status, r.status);
      const std::string progress =
          "Header for new PE section no 4, '.reloc2', created.\n"
          "Body for PE section '.reloc2', created at RAW address 0x00000C00.\n";
      if (c.want_status == 0) {
        EXPECT_EQ(before.size() + 0x200, r.bytes.size());
        EXPECT_EQ(4, peinfo.sections_count);
        EXPECT_EQ(
            v ? progress + "PE data directory no " + std::to_string(c.index) + " set to RVA=00004000h.\n"
              : "",
            r.out);
        std::uint32_t entry = NT + 120 + 8 * static_cast<std::uint32_t>(c.index);
        EXPECT_EQ(0x4000u, u32(r.bytes, entry));
        EXPECT_EQ(0x1000u, u32(r.bytes, entry + 4));
      } else {
        std::string message =
            "The PE file data directory doesn't have entry no " + std::to_string(c.index) + "!\n";
        // Refused before anything changes.
        EXPECT_EQ(v ? message + "Reserve more space for the data directory to fix this.\n" : message, r.out);
        EXPECT_EQ(before, r.bytes);
        EXPECT_EQ(3, peinfo.sections_count);
        (void)table;
      }
    }
  }
}

TEST(SectionAdd, ClearingADataDirectoryEntry) {
  reset_process_state();
  std::vector<std::uint8_t> bytes = build_test_image(default_test_image());
  for (int i = 0; i < 16 * 8; ++i) bytes[NT + 120 + i] = 0x5A;
  ASSERT_EQ(0, read_sections_list(bytes.data(), static_cast<std::uint32_t>(bytes.size()), peinfo));
  verbose = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, set_pe_data_directory_to_section(bytes.data(), nullptr, 5, peinfo));
  EXPECT_EQ("PE data directory no 5 cleared.\n", testing::internal::GetCapturedStdout());
  for (int i = 0; i < 16 * 8; ++i) {
    EXPECT_EQ(i / 8 == 5 ? 0 : 0x5A, bytes[NT + 120 + i]) << "byte " << i;
  }
}

// The name check is exact: the callers' case-insensitive lookup is a
// different test, so ".edata" may be added beside ".EDATA".
TEST(SectionAdd, DuplicateNameIsRefusedCaseSensitively) {
  test_image_desc desc = default_test_image();
  desc.sections[1].name = ".EDATA";
  desc.sections[2].name = ".textbss";
  std::vector<std::uint8_t> before = build_test_image(desc);
  struct test_case {
    const char* name;
    const char* existing;  // null: not a duplicate
  };
  const test_case cases[] = {
      {".text", ".text"},        {".EDATA", ".EDATA"}, {".textbss", ".textbss"},
      {".textbss9", ".textbss"},  // only eight bytes reach the header
      {".edata", nullptr},       {".TEXT", nullptr},   {".tex", nullptr},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int v = 0; v <= 1; ++v) {
      add_result r = add_section(before, c.name, 0x10, 0, v, 0, true);
      if (c.existing == nullptr) {
        EXPECT_EQ(0, r.status) << r.out;
        continue;
      }
      std::string message =
          std::string("The PE file already contains a section named '") + c.existing + "'!\n";
      EXPECT_EQ(-2, r.status);
      EXPECT_EQ(v ? message +
                        "It is not possible to add two sections with same name.\n"
                        " Old section must be renamed or removed first.\n"
                  : message,
                r.out);
      EXPECT_EQ(before, r.bytes);
      EXPECT_EQ(3, peinfo.sections_count);
    }
  }
}

// Images on which no section can be placed are refused before anything
// changes; the message says why.
TEST(SectionAdd, ImpossibleGeometryIsRefusedUnchanged) {
  struct test_case {
    const char* name;
    std::function<void(test_image_desc&)> change;
    std::uint32_t length;  // 0: the whole image
    std::string want_out;
    std::string want_hint;
  };
  const std::string alignment_hint =
      "FileAlignment must be 1 to 64K and SectionAlignment nonzero; fix the optional header.\n";
  const std::string fit_hint = "The last section's address or size, or an alignment, is too large.\n";
  const std::string beyond_hint =
      "The raw data of section 3 ('.reloc') runs past the end of the file; it is truncated.\n";
  auto bss_last = [](test_image_desc& d) { d.sections[2] = {".bss", 0x3000, 0x100, 0xA00, 0}; };
  const test_case cases[] = {
      {"FileAlignment 0", [](test_image_desc& d) { d.file_alignment = 0; }, 0,
       "The PE file's alignments (FileAlignment 00000000h, SectionAlignment 00001000h) cannot place a new "
       "section!\n",
       alignment_hint},
      {"SectionAlignment 0", [](test_image_desc& d) { d.section_alignment = 0; }, 0,
       "The PE file's alignments (FileAlignment 00000200h, SectionAlignment 00000000h) cannot place a new "
       "section!\n",
       alignment_hint},
      {"FileAlignment 0x80000000", [](test_image_desc& d) { d.file_alignment = 0x80000000; }, 0,
       "The PE file's alignments (FileAlignment 80000000h, SectionAlignment 00001000h) cannot place a new "
       "section!\n",
       alignment_hint},
      {"FileAlignment just above 64K", [](test_image_desc& d) { d.file_alignment = 0x10001; }, 0,
       "The PE file's alignments (FileAlignment 00010001h, SectionAlignment 00001000h) cannot place a new "
       "section!\n",
       alignment_hint},
      {"SectionAlignment 0x80000000 overflows", [](test_image_desc& d) { d.section_alignment = 0x80000000; },
       0, "The new section '.edata' does not fit the 32-bit image!\n", fit_hint},
      {"new section would end at 4G", [](test_image_desc& d) { d.sections[2].rva = 0xFFFFE000; }, 0,
       "The new section '.edata' does not fit the 32-bit image!\n", fit_hint},
      {"new RVA past 4G", [](test_image_desc& d) { d.sections[2].rva = 0xFFFFF000; }, 0,
       "The new section '.edata' does not fit the 32-bit image!\n", fit_hint},
      {"no sections", [](test_image_desc& d) { d.sections.clear(); }, 0,
       "The PE file has no sections for the new section '.edata' to follow!\n",
       "The file is damaged or truncated; add the section manually.\n"},
      {"file cut inside the last body", [](test_image_desc&) {}, 0xBFF,
       "The new section '.edata' would start at RAW 00000C00h, beyond the end of the 3071-byte file!\n",
       beyond_hint},
      // The headers would have to grow past .text's address.
      {"no room, with a last section that has no raw data",
       [=](test_image_desc& d) {
         bss_last(d);
         d.headers_size = 0x217;
         d.sections[0].rva = 0x200;
       },
       0,
       "There's not enough free space to add new section header!\n"
       "The headers would need 1024 bytes, but only 512 bytes lie below the first section's RVA.\n",
       "Adding a new section header would overwrite body of first section.\n"
       " Relink the image with more room for headers (lld-link /filealign:0x400, GNU ld "
       "--file-alignment,0x1000).\n"},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    test_image_desc desc = default_test_image();
    c.change(desc);
    std::vector<std::uint8_t> before = build_test_image(desc);
    if (c.length) before.resize(c.length);
    for (int v = 0; v <= 1; ++v) {
      SCOPED_TRACE(v ? "verbose" : "quiet");
      add_result r = add_section(before, ".edata", 0x2C5, 0, v);
      EXPECT_EQ(-2, r.status);
      EXPECT_EQ(v ? c.want_out + c.want_hint : c.want_out, r.out);
      EXPECT_EQ(before, r.bytes);
      EXPECT_EQ(static_cast<int>(desc.sections.size()), peinfo.sections_count);
    }
  }
}

TEST(SectionAdd, GeometryAtTheAcceptedLimits) {
  struct test_case {
    const char* name;
    std::function<void(test_image_desc&)> change;
    std::uint32_t want_rva, want_raw_offset, want_raw_size;
  };
  const test_case cases[] = {
      {"FileAlignment 64K",
       [](test_image_desc& d) {
         d.file_alignment = 0x10000;
         d.section_alignment = 0x10000;
         d.headers_size = 0x10000;
         d.sections = {{".text", 0x10000, 0x100, 0, 0x10000}};
       },
       0x20000, 0x20000, 0x10000},
      {"new section ends just below 4G", [](test_image_desc& d) { d.sections[2].rva = 0xFFFFD000; },
       0xFFFFE000, 0xC00, 0x400},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    test_image_desc desc = default_test_image();
    c.change(desc);
    add_result r = add_section(build_test_image(desc), ".edata", 0x2C5, 0, 0);
    ASSERT_EQ(0, r.status) << r.out;
    const pe_section& s = *peinfo.sections[peinfo.sections_count];
    EXPECT_EQ(c.want_rva, s.rva);
    EXPECT_EQ(c.want_raw_offset, s.raw_offset);
    EXPECT_EQ(c.want_raw_size, s.raw_size);
    EXPECT_EQ(s.rva + s.vsize, u32(r.bytes, NT + 80));
  }
}

// Real DLLs from lld-link. Its default FileAlignment leaves the headers just
// one section header short of another; a wider one leaves room, and an
// independent reader must then agree with what was written.
class SectionAddLld : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    missing_ = missing_tools({"clang", "lld-link", "llvm-readobj"});
    if (!missing_.empty()) return;
    dir_ = new temp_dir();
    const char* source =
        "int counter = 5;\n"
        "int add(int a, int b) { return a + b; }\n"
        "int bump(void) { return ++counter; }\n";
    default_dll_ = build_lld_dll(dir_->path, "narrow", source);
    wide_dll_ = build_lld_dll(dir_->path, "wide", source, "", "/filealign:0x400");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string missing_;
  static temp_dir* dir_;
  static std::string default_dll_;
  static std::string wide_dll_;
};
std::string SectionAddLld::missing_;
temp_dir* SectionAddLld::dir_ = nullptr;
std::string SectionAddLld::default_dll_;
std::string SectionAddLld::wide_dll_;

namespace {

// Loads a DLL as the run does. Returns its length, or 0 on failure.
std::uint32_t load_dll(const std::string& path, image_buffer& image) {
  reset_process_state();
  std::int32_t length = read_file_to_memory(path.c_str(), image);
  if (length <= 0 || read_sections_list(image.get(), static_cast<std::uint32_t>(length), peinfo) != 0)
    return 0;
  return static_cast<std::uint32_t>(length);
}

// The number after "key: " in llvm-readobj output, searched from `from`.
std::uint64_t readobj_value(const std::string& text, const std::string& key, std::size_t from = 0) {
  std::size_t at = text.find(key + ": ", from);
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(text.substr(at + key.size() + 2), nullptr, 0);
}

}  // namespace

// lld-link's default headers have 24 bytes of room: they grow by one
// FileAlignment step, every body moves up with them and keeps its bytes.
TEST_F(SectionAddLld, DefaultFileAlignmentGrowsTheHeaders) {
  if (!missing_.empty()) KOLVANT_SKIP_OR_FAIL("missing tools: " + missing_);
  ASSERT_FALSE(default_dll_.empty());
  image_buffer image;
  std::uint32_t length = load_dll(default_dll_, image);
  ASSERT_NE(0u, length);
  std::vector<std::uint8_t> before(image.get(), image.get() + length);
  std::vector<pe_section> old_sections;
  for (int s = 1; s <= peinfo.sections_count; ++s) old_sections.push_back(*peinfo.sections[s]);
  testing::internal::CaptureStdout();
  int status = add_new_section(image, length, ".edata", 0x100, 0);
  EXPECT_EQ("Headers grown from 512 to 1024 bytes for the new section header; raw data moved up by 512.\n",
            testing::internal::GetCapturedStdout());
  ASSERT_EQ(0, status);
  for (std::size_t i = 0; i < old_sections.size(); ++i) {
    const pe_section& was = old_sections[i];
    const pe_section& now = *peinfo.sections[static_cast<int>(i) + 1];
    SCOPED_TRACE(was.name);
    EXPECT_EQ(was.raw_offset + 0x200, now.raw_offset);
    EXPECT_EQ(was.rva, now.rva);
    EXPECT_TRUE(std::equal(before.begin() + was.raw_offset, before.begin() + was.raw_offset + was.raw_size,
                           image.get() + now.raw_offset));
  }
  std::string out_path = dir_->file("narrow_added.dll");
  ASSERT_EQ(0, save_image_output(out_path.c_str(), image, length));
  int code = -1;
  std::string text = run_command("llvm-readobj --file-headers " + shell_quote(out_path) + " 2>&1", &code);
  ASSERT_EQ(0, code) << text;
  EXPECT_EQ(0x400u, readobj_value(text, "SizeOfHeaders")) << text;
}

TEST_F(SectionAddLld, WiderFileAlignmentTakesTheSectionAndReadersAgree) {
  if (!missing_.empty()) KOLVANT_SKIP_OR_FAIL("missing tools: " + missing_);
  ASSERT_FALSE(wide_dll_.empty());
  image_buffer image;
  std::uint32_t length = load_dll(wide_dll_, image);
  ASSERT_NE(0u, length);
  int old_count = peinfo.sections_count;
  ASSERT_EQ(0, add_new_section(image, length, ".edata", 0x2C5, 0));
  ASSERT_EQ(old_count + 1, peinfo.sections_count);
  const pe_section added = *peinfo.sections[peinfo.sections_count];
  std::string out_path = dir_->file("wide_added.dll");
  ASSERT_EQ(0, save_image_output(out_path.c_str(), image, length));

  int code = -1;
  std::string text =
      run_command("llvm-readobj --file-headers --sections " + shell_quote(out_path) + " 2>&1", &code);
  ASSERT_EQ(0, code) << text;
  EXPECT_EQ(static_cast<std::uint64_t>(old_count + 1), readobj_value(text, "SectionCount")) << text;
  EXPECT_EQ(static_cast<std::uint64_t>(added.rva) + added.vsize, readobj_value(text, "SizeOfImage")) << text;
  EXPECT_EQ(added.rva, readobj_value(text, "ExportTableRVA")) << text;
  EXPECT_EQ(added.vsize, readobj_value(text, "ExportTableSize")) << text;
  std::size_t section = text.find("Name: .edata");
  ASSERT_NE(std::string::npos, section) << text;
  EXPECT_EQ(added.vsize, readobj_value(text, "VirtualSize", section));
  EXPECT_EQ(added.rva, readobj_value(text, "VirtualAddress", section));
  EXPECT_EQ(added.raw_size, readobj_value(text, "RawDataSize", section));
  EXPECT_EQ(added.raw_offset, readobj_value(text, "PointerToRawData", section));
  EXPECT_NE(std::string::npos, text.find("Characteristics [ (0x40000040)", section)) << text;
  EXPECT_EQ(0x400u, added.raw_size);
  EXPECT_EQ(0u, added.raw_offset % 0x400);
}
