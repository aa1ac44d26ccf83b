// Header facts and the section table: the accessors, the parse with every
// way a header can lie about its size, the two lookups and the flag setter.
#include "pe/pe_headers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "io/image_file.h"
#include "io/messages.h"
#include "pe/pe_info.h"
#include "support/image_builder.h"
#include "support/le_bytes.h"
#include "support/loaded_image.h"
#include "support/process_state.h"

namespace {

// Runs read_sections_list on `bytes` (first `length` of them) and returns
// what it printed.
std::string parse(const std::vector<std::uint8_t>& bytes, std::uint32_t length, int& status) {
  // The buffer holds all of `bytes` even when `length` is smaller, so only the parser's own length
  // checks can stop it at the cut. The facts land in the shared peinfo, and the status comes back
  // through the reference because the return value is the printed text.
  image_buffer image = image_with_slack(bytes);
  testing::internal::CaptureStdout();
  status = read_sections_list(image.get(), length, peinfo);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(PeHeaders, AccessorsAreLittleEndianAtAnyAlignment) {
  // The run of 0xFF and the closing 0x80 serve the sign checks; the first five bytes all differ,
  // so a wrong order or offset shows.
  const std::uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  EXPECT_EQ(0x2211u, read_int16_le_buf(bytes));
  EXPECT_EQ(0x3322u, read_int16_le_buf(bytes + 1));
  EXPECT_EQ(0x44332211u, read_int32_le_buf(bytes));
  // Starts at an odd address, which a header at an odd offset in the file also brings about.
  EXPECT_EQ(0x55443322u, read_int32_le_buf(bytes + 1));
  // High bytes must not sign-extend into the result.
  EXPECT_EQ(0xFFFFu, read_int16_le_buf(bytes + 5));
  EXPECT_EQ(0xFFFFFFFFu, read_int32_le_buf(bytes + 5));
  // Bytes FF FF FF 80: the last one lands in bits 24 to 31 and sets the top bit, which must stay
  // an ordinary value bit.
  EXPECT_EQ(0x80FFFFFFu, read_int32_le_buf(bytes + 6));

  std::uint8_t out[8];
  // The 0xEE filler makes a store outside the intended bytes visible, before or after them.
  std::memset(out, 0xEE, sizeof out);
  write_int16_le_buf(out + 1, 0x12345678);  // only the low 16 bits are stored
  // 0x12345678 is cut to 0x5678 and stored as 78 56 at offsets 1 and 2; the upper half must not
  // spill into offset 3.
  const std::uint8_t want16[] = {0xEE, 0x78, 0x56, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(want16, out, sizeof out));

  std::memset(out, 0xEE, sizeof out);
  // Four bytes at offsets 3 to 6, leaving one filler byte behind them to catch a store that runs
  // on.
  write_int32_le_buf(out + 3, 0xA1B2C3D4);
  const std::uint8_t want32[] = {0xEE, 0xEE, 0xEE, 0xD4, 0xC3, 0xB2, 0xA1, 0xEE};
  EXPECT_EQ(0, std::memcmp(want32, out, sizeof out));
  EXPECT_EQ(0xA1B2C3D4u, read_int32_le_buf(out + 3));
}

TEST(PeHeaders, RangeFitsImageAtTheLimits) {
  // Lets the cases reach sums that no longer fit in 64 bits.
  constexpr std::uint64_t max64 = ~std::uint64_t{0};
  struct test_case {
    const char* name;
    std::uint64_t length, offset, size;
    bool want;
  };
  // An empty range may start at the end but not beyond it. In the wrapping case 5 + max64 comes to
  // 4, which is below the length 10, so a check that adds first would accept it; the size has to
  // be compared with what is left after the offset.
  const test_case cases[] = {
      {"empty range in empty image", 0, 0, 0, true},
      {"one byte in empty image", 0, 0, 1, false},
      {"empty range at the end", 10, 10, 0, true},
      {"empty range past the end", 10, 11, 0, false},
      {"whole image", 10, 0, 10, true},
      {"one byte more than the image", 10, 0, 11, false},
      {"last byte", 10, 9, 1, true},
      {"last byte and one more", 10, 9, 2, false},
      {"32-bit maximum, empty at its end", 0xFFFFFFFF, 0xFFFFFFFF, 0, true},
      {"32-bit maximum, one byte at its end", 0xFFFFFFFF, 0xFFFFFFFF, 1, false},
      {"offset plus size wraps 64 bits", 10, 5, max64, false},
      {"offset at 64-bit maximum", 10, max64, 1, false},
      {"64-bit maximum, empty at its end", max64, max64, 0, true},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, range_fits_image(c.length, c.offset, c.size));
  }
}

TEST(PeHeaders, ParseReadsHeaderFactsAndSectionTable) {
  // peinfo and verbose outlive a single test, so each test starts by clearing them.
  reset_process_state();
  test_image_desc desc = default_test_image();
  desc.new_header_offset = 0x100;
  desc.image_base = 0x6F400000;
  // The top bit is set, so a timestamp passed through a signed type would show.
  desc.timestamp = 0xFEDCBA98;
  // Fewer than the usual 16 entries moves the section table: it starts at 0x100 + 120 + 8 * 11 =
  // 0x1D0.
  desc.datadir_count = 11;
  desc.sections[0].name = ".textbss";  // all 8 bytes, no terminator in the file
  std::vector<std::uint8_t> bytes = build_test_image(desc);
  // A name with bytes after its zero stops at the zero.
  std::uint32_t table = 0x100 + NT_DATA_DIRECTORY + 8 * 11;
  // Patches the second 40-byte section header after the build, so its addresses and sizes stay as
  // they were.
  std::memcpy(bytes.data() + table + 40, "ab\0cdefg", 8);

  int status = -1;
  EXPECT_EQ("", parse(bytes, static_cast<std::uint32_t>(bytes.size()), status));
  // The checks below dereference section slots that only a successful parse fills.
  ASSERT_EQ(0, status);
  EXPECT_EQ(0x100u, peinfo.new_header_offset);
  EXPECT_EQ(0x100u + 120, peinfo.datadir_offset);
  EXPECT_EQ(11, peinfo.datadir_count);
  EXPECT_EQ(0x6F400000u, peinfo.image_base);
  EXPECT_EQ(0xFEDCBA98u, peinfo.timestamp);
  ASSERT_EQ(3, peinfo.sections_count);

  // Slot 0 is not from the file. It has size 0 and an address of its own, so sections from the
  // file are numbered from 1 and index 0 is free to mean "no real section".
  const pe_section& placeholder = *peinfo.sections[0];
  EXPECT_EQ(0x0F000000u, placeholder.rva);
  EXPECT_EQ(0u, placeholder.vsize);
  EXPECT_EQ(0x0F000000u, placeholder.raw_offset);
  EXPECT_EQ(0u, placeholder.raw_size);
  EXPECT_STREQ("", placeholder.name);

  struct want_section {
    const char* name;
    std::uint32_t rva, vsize, raw_offset, raw_size;
  };
  // Raw offsets follow from the raw sizes: 0x400 + 0x400 = 0x800, then + 0x200 = 0xA00. Virtual
  // and raw sizes differ in every row, so swapping the two fields cannot pass.
  const want_section want[] = {
      {".textbss", 0x1000, 0x234, 0x400, 0x400},
      {"ab", 0x2000, 0x100, 0x800, 0x200},
      {".reloc", 0x3000, 0x10, 0xA00, 0x200},
  };
  // Slots count from 1 and the wanted rows from 0, hence the s - 1.
  for (int s = 1; s <= 3; ++s) {
    SCOPED_TRACE(want[s - 1].name);
    const pe_section& have = *peinfo.sections[s];
    EXPECT_STREQ(want[s - 1].name, have.name);
    EXPECT_EQ(want[s - 1].rva, have.rva);
    EXPECT_EQ(want[s - 1].vsize, have.vsize);
    EXPECT_EQ(want[s - 1].raw_offset, have.raw_offset);
    EXPECT_EQ(want[s - 1].raw_size, have.raw_size);
  }
}

// Each case starts from a valid image, breaks one thing and names it. Every
// failure is checked twice: the message alone, then with the verbose hint.
TEST(PeHeaders, ParseRefusesHeadersThatDoNotFit) {
  const std::string no_header = "The .DLL file has no valid 'new header'!\n";
  const std::string no_header_hint = "File is truncated or header offset is invalid.\n";
  struct test_case {
    const char* name;
    // A function instead of finished bytes, so an image is built only when its case runs.
    std::function<std::vector<std::uint8_t>()> make;
    std::int64_t length;  // -1: the whole vector
    int want_status;
    std::string want_out;
    std::string want_hint;
    int want_sections;  // sections_count after a successful parse
  };
  // The offset field takes bytes 0x3C to 0x3F, so a file shorter than 0x40 has no room for it and
  // the write is skipped. The inner lambda captures by value because it outlives these parameters.
  auto zeros_with_offset = [](std::size_t size, std::uint32_t offset) {
    return [=] {
      std::vector<std::uint8_t> bytes(size, 0);
      if (size >= 0x40) write_int32_le_buf(bytes.data() + 0x3C, offset);
      return bytes;
    };
  };
  // Changes the description before the build, so the builder lays out the image to match.
  auto image = [](std::function<void(test_image_desc&)> change) {
    return [=] {
      test_image_desc desc = default_test_image();
      change(desc);
      return build_test_image(desc);
    };
  };
  // Changes finished bytes, so one field can contradict an otherwise unchanged image.
  auto patched = [](std::function<void(std::vector<std::uint8_t>&)> change) {
    return [=] {
      std::vector<std::uint8_t> bytes = build_test_image(default_test_image());
      change(bytes);
      return bytes;
    };
  };
  // These offsets repeat the layout of the default image: 0x80 + 120 + 128 puts its section table
  // at 376.
  const std::uint32_t nt = 0x80;
  const std::uint32_t table = nt + 120 + 8 * 16;
  const std::string optional_hint = "SizeOfOptionalHeader or NumberOfRvaAndSizes is invalid.\n";
  // Several values are picked to wrap in 32 bits. Offset 0xFFFFFF88 + 120 gives 0, 0xFFFFFFF0 +
  // 120 gives 0x68, inside the file, and 0x20000000 entries of 8 bytes give 0. The 353 entries
  // come from 16 + (0xC00 - 376) / 8: that directory ends exactly at 0xC00, so the file length
  // does not object and only the optional header's size can refuse it. With the placeholder in
  // slot 0, 63 sections pass and 64 do not.
  const test_case cases[] = {
      {"ten-byte file reads its offset from the slack",
       [] { return std::vector<std::uint8_t>{'M', 'Z', 1, 2, 3, 4, 5, 6, 7, 8}; }, -1, -2, no_header,
       no_header_hint, 0},
      {"offset 63", zeros_with_offset(0x200, 63), -1, -2, no_header, no_header_hint, 0},
      // SizeOfOptionalHeader 0: the data directory runs past the optional header.
      {"offset 64, header ends at the file end", zeros_with_offset(64 + 120, 64), -1, -2,
       "The PE32 file's data directory of 0 entries runs past its optional header of 0 bytes!\n",
       optional_hint, 0},
      {"offset 64, header one byte past the end", zeros_with_offset(64 + 120, 64), 64 + 119, -2, no_header,
       no_header_hint, 0},
      {"offset whose end wraps 32 bits to 0", zeros_with_offset(0x200, 0xFFFFFF88), -1, -2, no_header,
       no_header_hint, 0},
      {"offset whose end wraps 32 bits into the file", zeros_with_offset(0x200, 0xFFFFFFF0), -1, -2,
       no_header, no_header_hint, 0},
      {"offset 0xFFFFFFFF", zeros_with_offset(0x200, 0xFFFFFFFF), -1, -2, no_header, no_header_hint, 0},
      {"63 sections", [=] { return build_test_image(with_sections(63)); }, -1, 0, "", "", 63},
      {"64 sections", [=] { return build_test_image(with_sections(64)); }, -1, -2,
       "The PE file has too many sections!\n", "Increasing MAX_SECTIONS_NUM to above 64 will fix this.\n", 0},
      {"NumberOfSections 0xFFFF", image([](test_image_desc& d) { d.number_of_sections = 0xFFFF; }), -1, -2,
       "The PE file has too many sections!\n", "Increasing MAX_SECTIONS_NUM to above 65535 will fix this.\n",
       0},
      {"0 sections", image([](test_image_desc& d) { d.sections.clear(); }), -1, 0, "", "", 0},
      {"NumberOfRvaAndSizes 0xFFFFFFFF", patched([=](auto& b) { put32(b, nt + 116, 0xFFFFFFFF); }), -1, -2,
       "The PE32 file's data directory of 4294967295 entries runs past its optional header of 224 bytes!\n",
       optional_hint, 0},
      {"NumberOfRvaAndSizes 0x80000000", patched([=](auto& b) { put32(b, nt + 116, 0x80000000); }), -1, -2,
       "The PE32 file's data directory of 2147483648 entries runs past its optional header of 224 bytes!\n",
       optional_hint, 0},
      {"NumberOfRvaAndSizes 0x20000000 (8 bytes each wraps 32 bits)",
       patched([=](auto& b) { put32(b, nt + 116, 0x20000000); }), -1, -2,
       "The PE32 file's data directory of 536870912 entries runs past its optional header of 224 bytes!\n",
       optional_hint, 0},
      {"data directory ends exactly at the file end, no sections",
       image([](test_image_desc& d) { d.sections.clear(); }), nt + 120 + 8 * 16, 0, "", "", 0},
      {"data directory one byte past the file end", image([](test_image_desc& d) { d.sections.clear(); }),
       nt + 120 + 8 * 16 - 1, -2,
       "The PE file's data directory of 16 entries runs past the end of the file!\n",
       "File is truncated or NumberOfRvaAndSizes is invalid.\n", 0},
      {"section table ends exactly at the file end", patched([](auto&) {}), table + 3 * 40, 0, "", "", 3},
      {"section table one byte past the file end", patched([](auto&) {}), table + 3 * 40 - 1, -2,
       "The PE file's section table of 3 sections runs past the end of the file!\n",
       "File is truncated or NumberOfSections is invalid.\n", 0},
      {"data directory longer than the optional header",
       patched([=](auto& b) { put32(b, nt + 116, 16 + (0xC00 - table) / 8); }), -1, -2,
       "The PE32 file's data directory of 353 entries runs past its optional header of 224 bytes!\n",
       optional_hint, 0},
      {"SizeOfOptionalHeader 0xFFFF puts the table past the end",
       patched([=](auto& b) { put16(b, nt + 20, 0xFFFF); }), -1, -2,
       "The PE file's section table of 3 sections runs past the end of the file!\n",
       "File is truncated or NumberOfSections is invalid.\n", 0},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = c.make();
    // A length below the vector size cuts the file without removing the bytes, so a read past the
    // cut finds plausible data and only the status tells.
    std::uint32_t length =
        c.length < 0 ? static_cast<std::uint32_t>(bytes.size()) : static_cast<std::uint32_t>(c.length);
    for (int v = 0; v <= 1; ++v) {
      SCOPED_TRACE(v ? "verbose" : "quiet");
      // Inside the inner loop, so the verbose pass does not start from what the quiet pass left.
      reset_process_state();
      verbose = v;
      int status = 1;
      std::string out = parse(bytes, length, status);
      EXPECT_EQ(c.want_status, status);
      // The hint follows the message and never replaces it; for a successful parse both strings
      // are empty.
      EXPECT_EQ(v ? c.want_out + c.want_hint : c.want_out, out);
      if (status == 0) {
        EXPECT_EQ(c.want_sections, peinfo.sections_count);
      }
    }
  }
}

// A table that cannot be read must not become the count that later walks
// trust: the count of the last good parse stands.
TEST(PeHeaders, FailedTableParseKeepsThePreviousSectionCount) {
  reset_process_state();
  std::vector<std::uint8_t> good = build_test_image(default_test_image());
  int status = 1;
  parse(good, static_cast<std::uint32_t>(good.size()), status);
  ASSERT_EQ(0, status);
  // Sets up the state the failing parse must leave alone; there is deliberately no reset before
  // that second parse.
  ASSERT_EQ(3, peinfo.sections_count);

  test_image_desc desc = with_sections(20);
  std::vector<std::uint8_t> bad = build_test_image(desc);
  std::uint32_t table = 0x80 + 120 + 8 * 16;
  // The length ends one byte short of the twentieth header: 376 + 20 * 40 - 1 = 1175. Nineteen
  // headers are complete, yet none may be taken over.
  parse(bad, table + 20 * 40 - 1, status);
  EXPECT_EQ(-2, status);
  EXPECT_EQ(3, peinfo.sections_count);
  // The slots themselves are kept as well, not just the count. Slot 3 would otherwise hold a
  // section of the refused image.
  EXPECT_STREQ(".reloc", peinfo.sections[3]->name);
}

TEST(PeHeaders, ParseWalksTheTableAfterTheDeclaredDataDirectory) {
  struct test_case {
    const char* name;
    std::uint32_t new_header_offset;
    std::uint32_t datadir_count;
  };
  // The table starts at new header + 120 + 8 * count: 184, 296, 377 and 792 for these rows. The
  // odd offset also makes every header field unaligned.
  const test_case cases[] = {
      {"offset 64, no data directory", 64, 0},
      {"offset 0x80, 6 entries", 0x80, 6},
      {"odd offset 0x81, 16 entries", 0x81, 16},
      {"offset 0x200, 20 entries", 0x200, 20},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    test_image_desc desc = default_test_image();
    desc.new_header_offset = c.new_header_offset;
    desc.datadir_count = c.datadir_count;
    // Moves the raw data too: .text starts at 0x600 and, with its 0x400 bytes, puts .data at the
    // 0xA00 checked below.
    desc.headers_size = 0x600;
    std::vector<std::uint8_t> bytes = build_test_image(desc);
    int status = 1;
    EXPECT_EQ("", parse(bytes, static_cast<std::uint32_t>(bytes.size()), status));
    ASSERT_EQ(0, status);
    EXPECT_EQ(c.new_header_offset + 120, peinfo.datadir_offset);
    EXPECT_EQ(static_cast<std::int32_t>(c.datadir_count), peinfo.datadir_count);
    ASSERT_EQ(3, peinfo.sections_count);
    // The middle slot shows both the start of the table and the 40-byte step; an error in either
    // would read the name from the wrong place.
    EXPECT_STREQ(".data", peinfo.sections[2]->name);
    EXPECT_EQ(0x2000u, peinfo.sections[2]->rva);
    EXPECT_EQ(0xA00u, peinfo.sections[2]->raw_offset);
  }
}

TEST(PeHeaders, SectionLookups) {
  reset_process_state();
  test_image_desc desc = default_test_image();
  desc.sections = {
      {".text", 0x1000, 0x234, 0, 0x400},
      {".EDATA", 0x2000, 0x100, 0, 0x200},
      {".empty", 0x3000, 0, 0, 0x200},  // vsize 0: holds no RVA
      {".ov1", 0x5000, 0x2000, 0, 0x200},
      {".ov2", 0x6000, 0x1000, 0, 0x200},  // inside .ov1: the lower slot wins
      {"", 0x8000, 0x1000, 0, 0x200},      // a real section without a name
      {".top", 0xFFFFF000, 0x1000, 0, 0x200},
  };
  std::vector<std::uint8_t> bytes = build_test_image(desc);
  int status = 1;
  parse(bytes, static_cast<std::uint32_t>(bytes.size()), status);
  ASSERT_EQ(0, status);

  struct name_case {
    const char* name;
    int want;
  };
  const name_case names[] = {
      {".edata", 2},  {".EDATA", 2}, {".eDaTa", 2},   {".TEXT", 1}, {".text", 1},
      {".reloc", -1}, {".edat", -1}, {".edata2", -1}, {"", 0},  // only the placeholder can match an empty
                                                                // name; callers count 0 as absent
  };
  for (const name_case& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, get_section_index(c.name, peinfo));
  }

  struct rva_case {
    const char* name;
    std::uint32_t rva;
    int want;
  };
  const rva_case rvas[] = {
      {"first byte of .text", 0x1000, 1},
      {"last byte of .text", 0x1233, 1},
      {"rva + vsize of .text", 0x1234, -1},
      {"raw data beyond vsize", 0x13FF, -1},
      {"just below .text", 0x0FFF, -1},
      {"start of vsize-0 section", 0x3000, -1},
      {"overlap goes to the lower slot", 0x6000, 4},
      {"end of the overlap", 0x6FFF, 4},
      {"past both", 0x7000, -1},
      {"nameless section", 0x8000, 6},
      {"top of the address space", 0xFFFFFFFF, 7},
      {"placeholder address", 0x0F000000, -1},
      {"zero", 0, -1},
  };
  for (const rva_case& c : rvas) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, get_rva_section_index(c.rva, peinfo));
  }

  // The one resolver behind every table's lookup, by the extent its caller names.
  struct span_case {
    const char* name;
    std::uint32_t rva;
    std::uint64_t size;
    rva_extent extent;
    int first_slot;
    int want;
  };
  const span_case spans[] = {
      {"raw data beyond vsize, by VirtualSize", 0x13FF, 1, EXTENT_VIRTUAL, 1, -1},
      {"raw data beyond vsize, by raw size", 0x13FF, 1, EXTENT_RAW, 1, 1},
      {"raw data beyond vsize, by the larger", 0x13FF, 1, EXTENT_LARGER, 1, 1},
      {"past raw data and vsize", 0x1400, 1, EXTENT_LARGER, 1, -1},
      {"vsize-0 section, by raw size", 0x3000, 1, EXTENT_RAW, 1, 3},
      {"span cut by VirtualSize", 0x1200, 0x100, EXTENT_VIRTUAL, 1, -1},
      {"same span by the larger", 0x1200, 0x100, EXTENT_LARGER, 1, 1},
      {"span cut by raw size", 0x1300, 0x101, EXTENT_RAW, 1, -1},
      {"lower slot's raw data stops short of the overlap", 0x6000, 0x100, EXTENT_RAW, 1, 5},
      {"overlap by VirtualSize goes to the lower slot", 0x6000, 0x100, EXTENT_VIRTUAL, 1, 4},
      {"search from a later slot", 0x6000, 0x100, EXTENT_VIRTUAL, 5, 5},
      {"search from past the last holder", 0x6000, 0x100, EXTENT_VIRTUAL, 6, -1},
      {"span past the top does not wrap", 0xFFFFFFFF, 2, EXTENT_VIRTUAL, 1, -1},
      {"last byte of the address space", 0xFFFFFFFF, 1, EXTENT_VIRTUAL, 1, 7},
  };
  for (const span_case& c : spans) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, find_rva_section(peinfo, c.rva, c.size, c.extent, c.first_slot));
  }
}

TEST(PeHeaders, CharacteristicsFlagSet) {
  struct test_case {
    const char* name;
    std::uint16_t before, set_mask, clear_mask, want;
  };
  // The set mask is applied first and the clear mask second: 0x0102 | 0x2000 = 0x2102, and
  // clearing 0x2000 gives 0x0102 again. That order decides the rows where one bit is in both
  // masks.
  const test_case cases[] = {
      {"sets the DLL bit", 0x0102, 0x2000, 0, 0x2102},
      {"DLL bit already set stays unchanged", 0x2102, 0x2000, 0, 0x2102},
      {"bit in both masks ends clear (was clear)", 0x0102, 0x2000, 0x2000, 0x0102},
      {"bit in both masks ends clear (was set)", 0x2102, 0x2000, 0x2000, 0x0102},
      {"clear only", 0x0103, 0, 0x0001, 0x0102},
      {"high byte and low byte", 0x0000, 0x8001, 0, 0x8001},
      {"nothing to do", 0xFFFF, 0, 0, 0xFFFF},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    // Even in verbose mode a successful change prints nothing, which the empty capture below
    // checks.
    verbose = 1;
    test_image_desc desc = default_test_image();
    desc.characteristics = c.before;
    std::vector<std::uint8_t> bytes = build_test_image(desc);
    // The call works on this buffer while `bytes` stays as it was, for the comparison at the end.
    image_buffer image = image_with_slack(bytes);
    std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
    // Must come first: the setter finds the file header through the offset this parse leaves in
    // peinfo.
    ASSERT_EQ(0, read_sections_list(image.get(), length, peinfo));
    testing::internal::CaptureStdout();
    int status = pe_file_characteristics_flag_set(image.get(), length, peinfo, c.set_mask, c.clear_mask);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, status);
    // Characteristics sits 22 bytes into the new header: 4 for the signature and 18 into the file
    // header.
    EXPECT_EQ(c.want, read_int16_le_buf(image.get() + 0x80 + 22));
    // Nothing else in the image moves.
    write_int16_le_buf(bytes.data() + 0x80 + 22, c.want);
    // The expected value has been put into the untouched copy, so one comparison covers the field
    // and every byte around it.
    EXPECT_EQ(0, std::memcmp(bytes.data(), image.get(), bytes.size()));
  }
}

TEST(PeHeaders, CharacteristicsFlagSetNeedsTheFileHeader) {
  struct test_case {
    const char* name;
    std::uint32_t new_header_offset;
    std::uint32_t length;
    int want_status;
  };
  // The setter needs 24 bytes, the signature and the file header, and no optional header. In the
  // last row 0xFFFFFFF0 + 24 is 8 in 32 bits, which would look like a place inside the 0x200-byte
  // file.
  const test_case cases[] = {
      {"file header ends at the file end", 0x80, 0x80 + 24, 0},
      {"file header one byte past the end", 0x80, 0x80 + 23, -2},
      {"offset past the end", 0x400, 0x200, -2},
      {"offset + 24 wraps 32 bits", 0xFFFFFFF0, 0x200, -2},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    verbose = 1;  // the message has no hint line even when verbose
    // Set by hand, without a parse, since a file of zeros cut this short would be refused before
    // the setter was reached.
    peinfo.new_header_offset = c.new_header_offset;
    std::vector<std::uint8_t> bytes(c.length, 0);
    image_buffer image = image_with_slack(bytes);
    testing::internal::CaptureStdout();
    int status = pe_file_characteristics_flag_set(image.get(), c.length, peinfo, 0x2000, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.want_status, status);
    if (c.want_status == 0) {
      EXPECT_EQ("", out);
      // The file starts as zeros, so the set mask alone is the expected result.
      EXPECT_EQ(0x2000u, read_int16_le_buf(image.get() + c.new_header_offset + 22));
    } else {
      EXPECT_EQ("The .DLL file has no valid 'new header'!\n", out);
      // A refusal must come before any write.
      EXPECT_EQ(0, std::memcmp(bytes.data(), image.get(), bytes.size()));
    }
  }
}

// A 64-bit image (Magic 0x20B) keeps its base in 64 bits, its count and data
// directory 16 bytes further on, and its section table after the optional
// header it declares, where the loader reads it.
TEST(PeHeaders, ParseReadsThePe32PlusLayout) {
  struct layout_case {
    const char* name;
    std::uint32_t datadir_count;
    int size_of_optional_header;  // -1: just the data directory
    std::uint32_t want_table;     // relative to the new header
  };
  // The fixed part is 24 + 112 bytes, and each entry adds 8: 11 entries make 24 + 112 + 88. The
  // 256-byte header has 16 bytes left over after its 16 entries, so a table sought right behind
  // the directory would be missed.
  const layout_case cases[] = {
      {"16 entries, as linkers write", 16, -1, 24 + 240},
      {"a longer optional header moves the table", 16, 256, 24 + 256},
      {"no data directory", 0, -1, 24 + 112},
      {"11 entries", 11, -1, 24 + 112 + 88},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    test_image_desc desc = default_test_image();
    desc.pe32_plus = true;
    desc.image_base = 0x80000000;
    // The two halves make 0x180000000. Both are nonzero, so dropping or swapping one changes the
    // base.
    desc.image_base_high = 0x00000001;
    desc.datadir_count = c.datadir_count;
    desc.size_of_optional_header = c.size_of_optional_header;
    std::vector<std::uint8_t> bytes = build_test_image(desc);
    int status = -1;
    EXPECT_EQ("", parse(bytes, static_cast<std::uint32_t>(bytes.size()), status));
    ASSERT_EQ(0, status);
    EXPECT_TRUE(peinfo.pe32_plus);
    EXPECT_EQ(0x180000000ull, peinfo.image_base);
    // 24 bytes up to the optional header and 112 of fixed fields, against 120 in all for PE32.
    EXPECT_EQ(0x80u + 136, peinfo.datadir_offset);
    EXPECT_EQ(static_cast<std::int32_t>(c.datadir_count), peinfo.datadir_count);
    // The offset is worked out from peinfo after the parse, so the parse has to record what the
    // declared header size implies.
    EXPECT_EQ(0x80u + c.want_table, section_table_offset(peinfo));
    ASSERT_EQ(3, peinfo.sections_count);
    EXPECT_STREQ(".text", peinfo.sections[1]->name);
    EXPECT_STREQ(".reloc", peinfo.sections[3]->name);
    EXPECT_EQ(0x3000u, peinfo.sections[3]->rva);
    EXPECT_EQ(0xA00u, peinfo.sections[3]->raw_offset);
  }
  // Only Magic 0x20B selects the 64-bit layout; the PE32 image beside it
  // keeps every PE32 offset.
  reset_process_state();
  std::vector<std::uint8_t> bytes = build_test_image(default_test_image());
  int status = -1;
  parse(bytes, static_cast<std::uint32_t>(bytes.size()), status);
  ASSERT_EQ(0, status);
  // Checked after a run of 64-bit images, so a flag left standing from them would show here.
  EXPECT_FALSE(peinfo.pe32_plus);
  EXPECT_EQ(0x10000000u, peinfo.image_base);
  EXPECT_EQ(0x80u + 120, peinfo.datadir_offset);
  // 120 + 128 is the same place as 24 + 0xE0, where the declared optional header ends.
  EXPECT_EQ(0x80u + 120 + 128, section_table_offset(peinfo));

  // PE32 too reads the table after the optional header it declares: a
  // 0xE0-byte header may hold only 10 entries.
  const layout_case pe32_cases[] = {
      {"PE32, 10 entries in a 0xE0-byte header", 10, 0xE0, 24 + 0xE0},
      {"PE32, 16 entries, as linkers write", 16, -1, 24 + 0xE0},
  };
  // In the first row the directory ends at 24 + 96 + 80 = 200 while the table starts at 248.
  // Reading on from the directory would take those 48 spare bytes for section headers.
  for (const layout_case& c : pe32_cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    test_image_desc desc = default_test_image();
    desc.datadir_count = c.datadir_count;
    desc.size_of_optional_header = c.size_of_optional_header;
    std::vector<std::uint8_t> image = build_test_image(desc);
    parse(image, static_cast<std::uint32_t>(image.size()), status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(0x80u + c.want_table, section_table_offset(peinfo));
    ASSERT_EQ(3, peinfo.sections_count);
    EXPECT_STREQ(".reloc", peinfo.sections[3]->name);
    EXPECT_EQ(0xA00u, peinfo.sections[3]->raw_offset);
  }
}

TEST(PeHeaders, ParseRefusesAPe32PlusDataDirectoryPastItsOptionalHeader) {
  struct refuse_case {
    const char* name;
    std::uint32_t datadir_count;
    int size_of_optional_header;
    std::string want;
  };
  // Sixteen entries need 112 + 128 = 240 bytes. The first row offers 232, one entry short, and the
  // second 224, which is enough for PE32 with its 96 fixed bytes but not here.
  const refuse_case cases[] = {
      {"one entry too many", 16, 112 + 8 * 15,
       "The PE32+ file's data directory of 16 entries runs past its optional header of 232 bytes!\n"},
      {"a PE32 size of optional header", 16, 224,
       "The PE32+ file's data directory of 16 entries runs past its optional header of 224 bytes!\n"},
      {"a huge count", 0x80000000u, -1,
       "The PE32+ file's data directory of 2147483648 entries runs past its optional header of 112 bytes!\n"},
  };
  for (const refuse_case& c : cases) {
    for (int v = 0; v <= 1; ++v) {
      SCOPED_TRACE(std::string(c.name) + (v ? ", verbose" : ", quiet"));
      reset_process_state();
      verbose = v;
      test_image_desc desc = default_test_image();
      desc.pe32_plus = true;
      desc.datadir_count = c.datadir_count;
      // Here -1 stands for the bare 112 bytes of fixed fields, with no room for any entry, and is
      // replaced before the builder sees it.
      desc.size_of_optional_header = c.size_of_optional_header < 0 ? 112 : c.size_of_optional_header;
      std::vector<std::uint8_t> bytes = build_test_image(desc);
      int status = 0;
      // The message names the count and size as the file declares them, and only the verbose pass
      // adds the hint.
      EXPECT_EQ(c.want + (v ? "SizeOfOptionalHeader or NumberOfRvaAndSizes is invalid.\n" : ""),
                parse(bytes, static_cast<std::uint32_t>(bytes.size()), status));
      EXPECT_EQ(-2, status);
      // The state was reset just before, so the count left standing after the refusal is 0.
      EXPECT_EQ(0, peinfo.sections_count);
    }
  }
  // The 64-bit fields need 136 bytes of new header in the file.
  reset_process_state();
  // The loop above ended with verbose at 1; the reset before this line is why the message is
  // expected without its hint.
  test_image_desc desc = default_test_image();
  desc.pe32_plus = true;
  std::vector<std::uint8_t> bytes = build_test_image(desc);
  int status = 0;
  // 130 bytes of new header would satisfy the 120 that PE32 needs but not the 136 of PE32+, so the
  // minimum has to depend on Magic.
  EXPECT_EQ("The .DLL file has no valid 'new header'!\n", parse(bytes, 0x80 + 130, status));
  EXPECT_EQ(-2, status);
}

TEST(PeHeaders, RoundUp) {
  struct round_case {
    std::uint64_t value, alignment, want;
  };
  const round_case cases[] = {
      {0, 8, 0}, {1, 8, 8}, {8, 8, 8}, {9, 0x200, 0x200}, {9, 0, 9}, {0xFFFFFFFD, 4, 0x100000000ull},
  };
  for (const round_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " to " << c.alignment);
    EXPECT_EQ(c.want, round_up(c.value, c.alignment));
  }
}
