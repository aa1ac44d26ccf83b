// The base-relocation section builder: block layout byte for byte, the size
// decision for an existing .reloc, a new .reloc appended to the image, the
// fits-or-grows decision of the blocks, data-directory entry 5, and the refusals that must
// leave the image untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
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

// Writes straight into the global peinfo, so it belongs after load_into_peinfo, where the tests
// call it. Slots past the new count keep whatever they held; relocations_count alone marks where
// the list ends. The list must fit the relocations array, since no bound is checked here.
void set_relocations(const std::vector<relocation_entry>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) peinfo.relocations[i] = list[i];
  peinfo.relocations_count = static_cast<std::int32_t>(list.size());
}

// The default image (.text, .data, .reloc at RVA 0x1000, 0x2000, 0x3000 and
// RAW 0x400, 0x800, 0xA00) with the .reloc section changed by `edit`.
template <typename Edit>
std::vector<std::uint8_t> default_image_with(Edit edit) {
  // The edit receives the descriptor by reference and runs before the bytes are built, so the
  // builder lays out headers and section data from the changed values.
  test_image_desc desc = default_test_image();
  edit(desc);
  return build_test_image(desc);
}

std::vector<std::uint8_t> default_image() { return build_test_image(default_test_image()); }

std::vector<std::uint8_t> image_without_reloc() {
  test_image_desc desc = default_test_image();
  // Relies on .reloc being the last section of the default descriptor. What remains is .text and
  // .data, and the file then ends at 0xA00, where the default .reloc data would have started.
  desc.sections.pop_back();
  return build_test_image(desc);
}

// Offset of data-directory entry `index` in an image built with the default
// new-header offset.
std::uint32_t dir_entry_offset(const test_image_desc& desc, int index) {
  // The section headers follow the directory directly, so an index equal to datadir_count yields
  // the offset of the first section header. Several tests use it that way.
  return desc.new_header_offset + NT_DATA_DIRECTORY + DATADIR_ENTRY_SIZE * static_cast<std::uint32_t>(index);
}

// `before` with the bytes at `offset` replaced, for comparing whole images.
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> before, std::uint32_t offset,
                                  const std::vector<std::uint8_t>& bytes) {
  // The vector comes in by value, so the caller's own copy stays as it was. Nothing grows here:
  // offset plus the replacement's size must lie inside the image.
  std::memcpy(before.data() + offset, bytes.data(), bytes.size());
  return before;
}

// Builds a data-directory entry as it is stored, RVA first and size second. For example
// le32_pair(0x3000, 24) gives 00 30 00 00 18 00 00 00.
std::vector<std::uint8_t> le32_pair(std::uint32_t a, std::uint32_t b) {
  std::vector<std::uint8_t> out(8);
  write_int32_le_buf(out.data(), a);
  write_int32_le_buf(out.data() + 4, b);
  return out;
}

// Runs the whole builder on the loaded image, size decision included, and collects what it prints.
// bytes and length are passed as the image's own members because appending or growing a section
// changes the length. The load happens before the capture starts, so its output never mixes into
// the compared text.
int create_capturing(loaded_image& image, std::string& output) {
  testing::internal::CaptureStdout();
  int status = create_or_update_relocation_section(image.bytes, image.length, peinfo);
  output = testing::internal::GetCapturedStdout();
  return status;
}

// One relocation list with the exact bytes it must produce. Because want includes the 8-byte end
// marker, the size expected in data-directory entry 5 is want.size() - 8.
struct layout_case {
  const char* name;
  std::vector<relocation_entry> list;
  std::vector<std::uint8_t> want;  // every byte written, end marker included
};

// The blocks for each list; the same tables serve the existing and the new
// .reloc section.
std::vector<layout_case> layout_cases() {
  // The end marker is a block header with page RVA 0 and block size 0.
  const std::vector<std::uint8_t> end_marker(8, 0);
  auto with_end = [&](std::vector<std::uint8_t> blocks) {
    blocks.insert(blocks.end(), end_marker.begin(), end_marker.end());
    return blocks;
  };
  // A block is a 32-bit page RVA, a 32-bit block size and 16-bit words of type << 12 | offset,
  // with a zero word added when the count is odd. Three entries on page 0x1000 give 8 + 3 * 2 + 2
  // = 0x10 bytes, and type 3 at offset 0x010 is stored as 10 30. The page comes from section RVA
  // plus offset: slot 2 with 0x1234 is 0x2000 + 0x1234 = 0x3234, so page 0x3000 and word 0x3234.
  // Slot 1 with 0xFFFFF010 wraps to 0x10, page 0.
  return {
      {"three entries on one page get a padding entry",
       {entry(1, 0x10, 3), entry(1, 0x20, 3), entry(1, 0x30, 3)},
       with_end(
           {0x00, 0x10, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x30, 0x20, 0x30, 0x30, 0x30, 0x00, 0x00})},
      {"last word of a page and first byte of the next",
       {entry(1, 0xFFC, 3), entry(2, 0, 3)},
       with_end({0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0xFC, 0x3F, 0x00, 0x00,  //
                 0x00, 0x20, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00})},
      {"two entries on one page need no padding",
       {entry(1, 0x10, 3), entry(1, 0x20, 3)},
       with_end({0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x10, 0x30, 0x20, 0x30})},
      {"a page left and entered again gets another block",
       {entry(1, 0x10, 3), entry(2, 0x10, 3), entry(1, 0x20, 3)},
       with_end({0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x10, 0x30, 0x00, 0x00,  //
                 0x00, 0x20, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x10, 0x30, 0x00, 0x00,  //
                 0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x20, 0x30, 0x00, 0x00})},
      {"entries keep list order inside a block",
       {entry(1, 0x30, 3), entry(1, 0x10, 3)},
       with_end({0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x30, 0x30, 0x10, 0x30})},
      {"the type goes into the top four bits",
       {entry(1, 0x000, 10), entry(1, 0xFFF, 1), entry(1, 0x800, 0), entry(1, 0x802, 15)},
       with_end(
           {0x00, 0x10, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0xA0, 0xFF, 0x1F, 0x00, 0x08, 0x02, 0xF8})},
      {"a page starts at the entry's RVA with its low 12 bits cleared",
       {entry(2, 0x1234, 3)},
       with_end({0x00, 0x30, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x34, 0x32, 0x00, 0x00})},
      {"segment slot taken from the low six bits",
       {entry(0x42, 0x10, 3)},
       with_end({0x00, 0x20, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x10, 0x30, 0x00, 0x00})},
      {"RVA added in 32 bits",
       {entry(1, 0xFFFFF010, 3)},
       with_end({0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x10, 0x30, 0x00, 0x00})},
      {"no entries: only the end marker", {}, end_marker},
  };
}

// The computed size must equal the number of bytes the fill writes, because the choice between
// keeping, growing and adding a section rests on it. The image has to be loaded first: pages are
// found from section RVAs, so the same list can split into blocks differently under another
// layout.
TEST(RelocBuild, ComputeSizeCountsBlocksPaddingAndEndMarker) {
  for (const layout_case& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    // peinfo and verbose are globals, so each case starts from a clean state before its image is
    // loaded.
    reset_process_state();
    loaded_image image = load_into_peinfo(default_image());
    set_relocations(c.list);
    EXPECT_EQ(static_cast<int>(c.want.size()), compute_pe_relocation_section_size(peinfo));
  }
}

// Only the written bytes and data-directory entry 5 may change; the rest of
// the old .reloc content after the end marker stays.
TEST(RelocBuild, FillsAnExistingRelocSection) {
  const test_image_desc desc = default_test_image();
  for (const layout_case& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    const std::vector<std::uint8_t> before = default_image();
    loaded_image image = load_into_peinfo(before);
    set_relocations(c.list);
    std::string output;
    EXPECT_EQ(0, create_capturing(image, output));
    EXPECT_EQ("Relocations section '.reloc' located at RAW 00000A00h.\nPlaced " +
                  std::to_string(c.list.size()) + " relocations in .DLL.\n",
              output);
    // The directory size covers the blocks alone. The end marker is written to the section but not
    // counted, so an empty list gives size 0.
    const std::uint32_t blocks = static_cast<std::uint32_t>(c.want.size()) - 8;
    // The expected image is the old one with the permitted changes patched in. Comparing all bytes
    // then also catches a write to a place that should have stayed the same.
    std::vector<std::uint8_t> want = patched(before, 0xA00, c.want);
    want = patched(want, dir_entry_offset(desc, IMAGE_DIRECTORY_ENTRY_BASERELOC), le32_pair(0x3000, blocks));
    // VirtualSize (0x10 here) grows to cover the blocks.
    if (blocks > 0x10) {
      // Offset of the VirtualSize field in the third section header: past the NT headers at 0x80,
      // the whole data directory and the headers of .text and .data.
      const std::uint32_t vsize_field = 0x80 + NT_DATA_DIRECTORY + DATADIR_ENTRY_SIZE * desc.datadir_count +
                                        2 * SECTION_HEADER_SIZE + SH_VIRTUAL_SIZE;
      // Two single-entry blocks take 24 bytes, so VirtualSize goes from 0x10 to 0x18, while a
      // 16-byte block leaves it alone. The lists in this table stay far below 64 KB, so the upper
      // two bytes of the field are zero.
      want = patched(want, vsize_field,
                     {static_cast<std::uint8_t>(blocks), static_cast<std::uint8_t>(blocks >> 8), 0, 0});
    }
    EXPECT_EQ(want, image.copy());
    EXPECT_TRUE(image.slack_is_zero());
    EXPECT_EQ(3, peinfo.sections_count);
  }
}

// Runs the same lists without a .reloc. The new section must land behind .data both in memory and
// in the file, and hold the same bytes as the existing-section path.
TEST(RelocBuild, AppendsANewRelocSectionWhenThereIsNone) {
  for (const layout_case& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    loaded_image image = load_into_peinfo(image_without_reloc());
    ASSERT_EQ(2, peinfo.sections_count);
    ASSERT_EQ(0xA00u, image.length);
    set_relocations(c.list);
    std::string output;
    EXPECT_EQ(0, create_capturing(image, output));
    EXPECT_EQ("Relocations section '.reloc' located at RAW 00000A00h.\nPlaced " +
                  std::to_string(c.list.size()) + " relocations in .DLL.\n",
              output);
    ASSERT_EQ(3, peinfo.sections_count);
    // Sections are numbered from 1, slot 0 being a placeholder, so the third section is
    // sections[3]. The reference is taken after the builder has run, because the slot describes
    // the new section only from then on.
    const pe_section& added = *peinfo.sections[3];
    EXPECT_STREQ(".reloc", added.name);
    EXPECT_EQ(0x3000u, added.rva);
    EXPECT_EQ(0xA00u, added.raw_offset);
    // The needed sizes here run from 8 to 44 bytes, and all of them round up to one 0x200
    // file-alignment unit.
    EXPECT_EQ(0x200u, added.raw_size);
    EXPECT_EQ(0xC00u, image.length);
    // Bytes behind the end marker must be zero in a new section, unlike an existing one, where the
    // old content stays.
    std::vector<std::uint8_t> body(0x200, 0);
    std::memcpy(body.data(), c.want.data(), c.want.size());
    std::vector<std::uint8_t> all = image.copy();
    EXPECT_EQ(body, std::vector<std::uint8_t>(all.begin() + 0xA00, all.end()));
    EXPECT_EQ(0x3000u, image.dir_rva(IMAGE_DIRECTORY_ENTRY_BASERELOC));
    EXPECT_EQ(c.want.size() - 8, image.dir_size(IMAGE_DIRECTORY_ENTRY_BASERELOC));
  }
}

// Compares the complete text, so the order of the steps is fixed as well: a new section gets its
// header, its body and directory entry 5 before the fill locates it and places the entries. The
// first three lines appear only when a section is created.
TEST(RelocBuild, VerboseRunShowsEveryStep) {
  struct verbose_case {
    const char* name;
    bool has_reloc;
    std::string want;
  };
  const verbose_case cases[] = {
      {"existing section", true,
       "Relocations section '.reloc' located at RAW 00000A00h.\n"
       "Section size is 512 bytes (00000200h).\n"
       "Placed 1 relocations in .DLL.\n"},
      {"new section", false,
       "Header for new PE section no 3, '.reloc', created.\n"
       "Body for PE section '.reloc', created at RAW address 0x00000A00.\n"
       "PE data directory no 5 set to RVA=00003000h.\n"
       "Relocations section '.reloc' located at RAW 00000A00h.\n"
       "Section size is 512 bytes (00000200h).\n"
       "Placed 1 relocations in .DLL.\n"},
  };
  for (const verbose_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    // Set after the reset and before the builder runs; with verbose at 0 the same run prints just
    // the "located" and "Placed" lines.
    verbose = 1;
    loaded_image image = load_into_peinfo(c.has_reloc ? default_image() : image_without_reloc());
    set_relocations({entry(1, 0x10, 3)});
    std::string output;
    EXPECT_EQ(0, create_capturing(image, output));
    EXPECT_EQ(c.want, output);
  }
}

// The size decision compares raw sizes: the default .reloc's virtual size
// (0x10) is smaller than any of these lists.
TEST(RelocBuild, ExistingSectionMustHoldEveryByte) {
  const std::vector<relocation_entry> three = {entry(1, 0x10, 3), entry(1, 0x20, 3), entry(1, 0x30, 3)};
  const std::vector<std::uint8_t> three_blocks = layout_cases()[0].want;
  struct size_case {
    const char* name;
    std::uint32_t raw_size;
    int verbose_flag;
    int want_status;
    std::string want_output;
    std::uint32_t want_length;  // the blocks start at RAW 0xA00 in every case
  };
  // The blocks alone decide (the loader goes by entry 5, which leaves the
  // end marker out): a .reloc they fill exactly is used without the marker.
  // A smaller last .reloc grows in place; one without raw data is retired
  // and a new .reloc takes the blocks.
  const size_case cases[] = {
      {"room for the blocks and the end marker", 24, 0, 0,
       "Relocations section '.reloc' located at RAW 00000A00h.\nPlaced 3 relocations in .DLL.\n", 0xA00 + 24},
      {"room for the blocks alone", 16, 0, 0,
       "Relocations section '.reloc' located at RAW 00000A00h.\nPlaced 3 relocations in .DLL.\n", 0xA00 + 16},
      {"room for the blocks and half an end marker", 20, 0, 0,
       "Relocations section '.reloc' located at RAW 00000A00h.\nPlaced 3 relocations in .DLL.\n", 0xA00 + 20},
      {"one byte less than the blocks", 15, 0, 0,
       "Section '.reloc' grown in place from 15 to 512 bytes.\n"
       "Relocations section '.reloc' located at RAW 00000A00h.\nPlaced 3 relocations in .DLL.\n",
       0xC00},
      {"one byte less than the blocks, verbose", 15, 1, 0,
       "Section '.reloc' grown in place from 15 to 512 bytes.\n"
       "Relocations section '.reloc' located at RAW 00000A00h.\nSection size is 512 bytes (00000200h).\n"
       "Placed 3 relocations in .DLL.\n",
       0xC00},
      {"no raw data at all", 0, 0, 0,
       "Section '.reloc' is too small and was renamed '~reloc'; a new section takes its place.\n"
       "Relocations section '.reloc' located at RAW 00000A00h.\nPlaced 3 relocations in .DLL.\n",
       0xC00},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    verbose = c.verbose_flag;
    const std::vector<std::uint8_t> before = default_image_with([&](test_image_desc& d) {
      d.sections[2].raw_size = c.raw_size;
      if (c.raw_size == 0) d.sections[2].raw_offset = 0xA00;
    });
    loaded_image image = load_into_peinfo(before);
    set_relocations(three);
    std::string output;
    EXPECT_EQ(c.want_status, create_capturing(image, output));
    EXPECT_EQ(c.want_output, output);
    if (c.want_status == 0) {
      ASSERT_EQ(c.want_length, image.length);
      std::vector<std::uint8_t> all = image.copy();
      // The end marker where it fits whole; a part of one is left as it was.
      const std::uint32_t written = c.want_length - 0xA00 >= 24 ? 24 : 16;
      EXPECT_EQ(std::vector<std::uint8_t>(three_blocks.begin(), three_blocks.begin() + written),
                std::vector<std::uint8_t>(all.begin() + 0xA00, all.begin() + 0xA00 + written));
      if (written == 24)
        EXPECT_EQ(std::vector<std::uint8_t>(all.begin() + 0xA00 + 24, all.end()),
                  std::vector<std::uint8_t>(c.want_length - 0xA00 - 24, 0));
      else
        EXPECT_EQ(std::vector<std::uint8_t>(before.begin() + 0xA00 + 16, before.begin() + c.want_length),
                  std::vector<std::uint8_t>(all.begin() + 0xA00 + 16, all.end()));
      EXPECT_EQ(16u, image.dir_size(IMAGE_DIRECTORY_ENTRY_BASERELOC));
      if (c.want_length == 0xA00 + c.raw_size) {
        EXPECT_TRUE(image.slack_is_zero()) << "nothing may be written past the section";
      }
    } else {
      EXPECT_EQ(before, image.copy()) << "a refused section leaves the image unchanged";
      EXPECT_EQ(3, peinfo.sections_count);
    }
  }
}

// A differently spelled header must be found and reused. If the lookup missed it, the builder
// would append a second section and both the count and the file length would change. The messages
// print '.reloc' whatever the header's spelling.
TEST(RelocBuild, SectionNameIsMatchedIgnoringCase) {
  const char* names[] = {".RELOC", ".Reloc"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    reset_process_state();
    const std::vector<std::uint8_t> before =
        default_image_with([&](test_image_desc& d) { d.sections[2].name = name; });
    loaded_image image = load_into_peinfo(before);
    set_relocations({entry(1, 0x10, 3), entry(1, 0x20, 3)});
    std::string output;
    EXPECT_EQ(0, create_capturing(image, output));
    EXPECT_EQ("Relocations section '.reloc' located at RAW 00000A00h.\nPlaced 2 relocations in .DLL.\n",
              output);
    EXPECT_EQ(3, peinfo.sections_count) << "no second relocation section may be added";
    EXPECT_EQ(before.size(), image.length);
    EXPECT_EQ(0x3000u, image.dir_rva(IMAGE_DIRECTORY_ENTRY_BASERELOC));
    // One block header and two 2-byte entries, 8 + 4, already a multiple of four and so without
    // padding.
    EXPECT_EQ(12u, image.dir_size(IMAGE_DIRECTORY_ENTRY_BASERELOC));
  }
}

// The blocks alone decide whether .reloc is large enough: a section that
// holds them is filled where it stands, the end marker only where it fits
// whole; one byte short of a header, an entry or a padding entry, the last
// section grows in place to the file alignment.
TEST(RelocBuild, BlocksAloneDecideWhetherTheSectionGrows) {
  struct room_case {
    const char* name;
    std::uint32_t raw_size;
    std::vector<relocation_entry> list;
    bool want_grown;
    std::uint32_t want_blocks;  // entry 5's size
  };
  const room_case cases[] = {
      {"first header and entry do not fit", 9, {entry(1, 0x10, 3)}, true, 12},
      {"padding does not fit", 10, {entry(1, 0x10, 3)}, true, 12},
      {"end marker one byte short: left out", 19, {entry(1, 0x10, 3)}, false, 12},
      {"one entry, exactly enough", 20, {entry(1, 0x10, 3)}, false, 12},
      {"second entry does not fit", 11, {entry(1, 0x10, 3), entry(1, 0x20, 3)}, true, 12},
      {"end marker after an even block left out", 19, {entry(1, 0x10, 3), entry(1, 0x20, 3)}, false, 12},
      {"padding and next header do not fit", 19, {entry(1, 0x10, 3), entry(2, 0x10, 3)}, true, 24},
      {"entry after the next header does not fit", 21, {entry(1, 0x10, 3), entry(2, 0x10, 3)}, true, 24},
      {"two blocks, exactly enough", 32, {entry(1, 0x10, 3), entry(2, 0x10, 3)}, false, 24},
      {"no room for the end marker of an empty list", 7, {}, false, 0},
      {"empty list, exactly enough", 8, {}, false, 0},
  };
  for (const room_case& c : cases) {
    for (int verbose_flag = 0; verbose_flag <= 1; ++verbose_flag) {
      SCOPED_TRACE(std::string(c.name) + (verbose_flag ? ", verbose" : ", quiet"));
      reset_process_state();
      verbose = verbose_flag;
      loaded_image image = load_into_peinfo(
          default_image_with([&](test_image_desc& d) { d.sections[2].raw_size = c.raw_size; }));
      ASSERT_EQ(0xA00 + c.raw_size, image.length);
      set_relocations(c.list);
      std::string output;
      EXPECT_EQ(0, create_capturing(image, output));
      const std::uint32_t size = c.want_grown ? 0x200 : c.raw_size;
      char lines[160];
      std::snprintf(lines, sizeof lines, "Section '.reloc' grown in place from %u to 512 bytes.\n",
                    c.raw_size);
      std::string want = c.want_grown ? lines : "";
      want += "Relocations section '.reloc' located at RAW 00000A00h.\n";
      std::snprintf(lines, sizeof lines, "Section size is %u bytes (%08Xh).\n", size, size);
      if (verbose_flag) want += lines;
      std::snprintf(lines, sizeof lines, "Placed %zu relocations in .DLL.\n", c.list.size());
      want += lines;
      EXPECT_EQ(want, output);
      EXPECT_EQ(0xA00 + size, image.length);
      EXPECT_EQ(c.want_blocks, image.dir_size(IMAGE_DIRECTORY_ENTRY_BASERELOC));
      if (!c.list.empty()) {
        EXPECT_EQ(0x1000u, image.u32(0xA00)) << "first block's page";
        EXPECT_EQ(12u, image.u32(0xA04)) << "first block's size";
      }
      // A grown image is a new buffer of its new length, which the sanitizer
      // build holds the writes to.
      if (!c.want_grown) {
        EXPECT_TRUE(image.slack_is_zero()) << "nothing may be written past the section";
      }
    }
  }
}

// Entry 5 must describe the new blocks, so its last slot is enough; with
// fewer entries there is nowhere to point the loader at them.
TEST(RelocBuild, NeedsDataDirectoryEntryFive) {
  // The directory index counts from 0, so entry 5 exists only when datadir_count is at least 6.
  struct directory_case {
    const char* name;
    std::uint32_t datadir_count;
    bool has_reloc;
    int want_status;
  };
  // Both paths are tried on each side of the limit. With five entries, the place where entry 5
  // would be is already the first section header, so writing an RVA and size there would destroy
  // the section's name.
  const directory_case cases[] = {
      {"six entries, existing section", 6, true, 0},   {"six entries, new section", 6, false, 0},
      {"five entries, existing section", 5, true, -2}, {"five entries, new section", 5, false, -2},
      {"no entries, existing section", 0, true, -2},
  };
  for (const directory_case& c : cases) {
    for (int verbose_flag = 0; verbose_flag <= 1; ++verbose_flag) {
      SCOPED_TRACE(std::string(c.name) + (verbose_flag ? ", verbose" : ", quiet"));
      reset_process_state();
      verbose = verbose_flag;
      test_image_desc desc = default_test_image();
      desc.datadir_count = c.datadir_count;
      if (!c.has_reloc) desc.sections.pop_back();
      const std::vector<std::uint8_t> before = build_test_image(desc);
      loaded_image image = load_into_peinfo(before);
      set_relocations({entry(1, 0x10, 3), entry(1, 0x20, 3)});
      std::string output;
      EXPECT_EQ(c.want_status, create_capturing(image, output));
      const std::string missing =
          std::string("The PE file data directory doesn't have entry no 5!\n") +
          (verbose_flag ? "Reserve more space for the data directory to fix this.\n" : "");
      if (c.want_status == 0) {
        EXPECT_EQ(std::string::npos, output.find("doesn't have entry"));
        EXPECT_EQ(0x3000u, image.dir_rva(IMAGE_DIRECTORY_ENTRY_BASERELOC));
        EXPECT_EQ(12u, image.dir_size(IMAGE_DIRECTORY_ENTRY_BASERELOC));
        // The first section header follows entry 5 directly and stays intact.
        const std::uint32_t table = dir_entry_offset(desc, 6);
        // With six entries, the 8 bytes written for entry 5 end exactly where this header begins.
        // The comparison shows that the write stops there.
        EXPECT_EQ(0, std::memcmp(before.data() + table, image.bytes.get() + table, SECTION_HEADER_SIZE));
      } else if (c.has_reloc) {
        // The section is located and, in a verbose run, its size reported before the directory is
        // checked. The refusal still comes ahead of the first written byte.
        EXPECT_EQ(
            "Relocations section '.reloc' located at RAW 00000A00h.\n" +
                (verbose_flag ? std::string("Section size is 512 bytes (00000200h).\n") : std::string()) +
                missing,
            output);
        EXPECT_EQ(before, image.copy()) << "checked before anything is written";
      } else {
        // On this path other messages may surround the error, so the text is searched for instead
        // of being compared whole.
        EXPECT_NE(std::string::npos, output.find(missing)) << output;
      }
    }
  }
}

TEST(RelocBuild, RefusesARelocSectionOutsideTheImage) {
  struct outside_case {
    const char* name;
    std::uint32_t cut_to;      // file length after cutting, 0 to keep it
    std::uint32_t raw_offset;  // PointerToRawData written over the header, 0 to keep it
    std::string want_message;
  };
  // The section needs RAW 0xA00 to 0xC00, while the cut file has just 0xB00 = 2816 bytes. In the
  // last case 0xFFFFFF00 + 0x200 wraps to 0x100 in 32 bits, which would seem to lie inside the
  // 3072-byte file, so the bounds check must not rely on that sum.
  const outside_case cases[] = {
      {"file cut inside the section", 0xB00, 0,
       "Section '.reloc' (RAW 00000A00h, 512 bytes) lies outside the 2816-byte image!\n"},
      {"raw data beyond the end of the file", 0, 0x10000,
       "Section '.reloc' (RAW 00010000h, 512 bytes) lies outside the 3072-byte image!\n"},
      {"raw data wrapping past 4 GB", 0, 0xFFFFFF00,
       "Section '.reloc' (RAW FFFFFF00h, 512 bytes) lies outside the 3072-byte image!\n"},
  };
  const test_image_desc desc = default_test_image();
  // The index datadir_count gives the start of the section table, and two headers further on is
  // the one for .reloc.
  const std::uint32_t reloc_header =
      dir_entry_offset(desc, static_cast<int>(desc.datadir_count)) + 2 * SECTION_HEADER_SIZE;
  for (const outside_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    std::vector<std::uint8_t> before = build_test_image(desc);
    if (c.cut_to != 0) before.resize(c.cut_to);
    if (c.raw_offset != 0)
      write_int32_le_buf(before.data() + reloc_header + SH_POINTER_TO_RAW_DATA, c.raw_offset);
    // The cut or the header change is already part of `before`, so the comparison at the end
    // expects the damaged image back unchanged, not the freshly built one.
    loaded_image image = load_into_peinfo(before);
    set_relocations({entry(1, 0x10, 3)});
    std::string output;
    EXPECT_EQ(-2, create_capturing(image, output));
    char located[64];
    // The expected line uses the offset the loader read from the header. It is printed even for an
    // impossible offset, because locating the section comes before the bounds check.
    std::snprintf(located, sizeof located, "Relocations section '.reloc' located at RAW %08lXh.\n",
                  static_cast<unsigned long>(peinfo.sections[3]->raw_offset));
    EXPECT_EQ(located + c.want_message, output);
    EXPECT_EQ(before, image.copy());
    EXPECT_TRUE(image.slack_is_zero());
  }
}

// Segments are checked before any section is located or added, which is why the error is the first
// output even when there is no .reloc yet. One bad entry refuses the whole list, including the
// valid entries ahead of it.
TEST(RelocBuild, RefusesAnEntryWhoseSegmentNamesNoSection) {
  struct segment_case {
    const char* name;
    bool has_reloc;
    std::vector<relocation_entry> list;
    std::string want_message;
  };
  // The slot is the segment's low six bits: 0x7F gives 63 and 0x40 gives 0. The message shows the
  // segment as it stands in the list, and the entry index counts from 0. In the last case segment
  // 3 is the number a new .reloc would receive in this two-section image, so checking after the
  // append would wrongly accept it.
  const segment_case cases[] = {
      {"slot above the last section",
       true,
       {entry(1, 0x10, 3), entry(4, 0x10, 3)},
       "Relocation entry 1 at 0004:00000010 names no section of the image!\n"},
      {"slot 63 through the low six bits",
       true,
       {entry(0x7F, 0, 3)},
       "Relocation entry 0 at 007F:00000000 names no section of the image!\n"},
      {"segment 0: the placeholder slot lies outside every image",
       true,
       {entry(0, 0x123, 3)},
       "Relocation entry 0 at 0000:00000123 names no section of the image!\n"},
      {"0x40 masks to slot 0",
       true,
       {entry(1, 0x10, 3), entry(0x40, 0x10, 3)},
       "Relocation entry 1 at 0040:00000010 names no section of the image!\n"},
      {"no section gets added for it",
       false,
       {entry(3, 0x10, 3)},
       "Relocation entry 0 at 0003:00000010 names no section of the image!\n"},
  };
  for (const segment_case& c : cases) {
    for (int verbose_flag = 0; verbose_flag <= 1; ++verbose_flag) {
      SCOPED_TRACE(std::string(c.name) + (verbose_flag ? ", verbose" : ", quiet"));
      reset_process_state();
      verbose = verbose_flag;
      const std::vector<std::uint8_t> before = c.has_reloc ? default_image() : image_without_reloc();
      loaded_image image = load_into_peinfo(before);
      // Taken before the call, so it serves both as the number in the verbose hint, 2 or 3, and as
      // proof that no section was added.
      const int sections = peinfo.sections_count;
      set_relocations(c.list);
      std::string output;
      EXPECT_EQ(-2, create_capturing(image, output));
      EXPECT_EQ(c.want_message + (verbose_flag ? "The image has " + std::to_string(sections) +
                                                     " sections; fix the segment number in the .RMAP file.\n"
                                               : std::string()),
                output);
      EXPECT_EQ(before, image.copy());
      EXPECT_EQ(sections, peinfo.sections_count);
    }
  }
}

// An empty list still rewrites the section: the end marker at its start, so
// a loader sees no blocks, and the old content after it left in place.
TEST(RelocBuild, EmptyListZeroesOnlyTheFirstEightBytes) {
  reset_process_state();
  const std::vector<std::uint8_t> before = default_image();
  loaded_image image = load_into_peinfo(before);
  set_relocations({});
  std::string output;
  EXPECT_EQ(0, create_capturing(image, output));
  EXPECT_EQ("Relocations section '.reloc' located at RAW 00000A00h.\nPlaced 0 relocations in .DLL.\n",
            output);
  std::vector<std::uint8_t> all = image.copy();
  EXPECT_EQ(std::vector<std::uint8_t>(8, 0),
            std::vector<std::uint8_t>(all.begin() + 0xA00, all.begin() + 0xA08));
  // 0xA2 is the byte the image builder put into this section. Finding it from the ninth byte on
  // shows that the rest was not cleared.
  EXPECT_EQ(std::vector<std::uint8_t>(0x200 - 8, 0xA2),
            std::vector<std::uint8_t>(all.begin() + 0xA08, all.end()));
  // The directory still points at the section although its size is 0, so a reader bounded by the
  // size finds no blocks.
  EXPECT_EQ(0x3000u, image.dir_rva(IMAGE_DIRECTORY_ENTRY_BASERELOC));
  EXPECT_EQ(0u, image.dir_size(IMAGE_DIRECTORY_ENTRY_BASERELOC));
}

// A new section's size follows the needed size, rounded to FileAlignment:
// 400 pages of one entry each need 400 * 12 + 8 = 4808 bytes, 0x1400 raw.
TEST(RelocBuild, NewSectionGrowsWithTheList) {
  reset_process_state();
  test_image_desc desc = default_test_image();
  desc.sections.pop_back();
  // Widens .text to 400 pages so that all the entries lie inside it, and moves .data behind it in
  // memory. Only the virtual layout changes; the raw data still ends at 0xA00, where the new
  // section's data begins.
  desc.sections[0].vsize = 400 * 0x1000;
  desc.sections[1].rva = 0x1000 + 400 * 0x1000;
  loaded_image image = load_into_peinfo(build_test_image(desc));
  std::vector<relocation_entry> list;
  // One entry per page is the costliest layout: each needs an 8-byte header, its 2-byte word and 2
  // bytes of padding.
  for (std::uint32_t page = 0; page < 400; ++page) list.push_back(entry(1, page * 0x1000 + 8, 3));
  set_relocations(list);
  EXPECT_EQ(4808, compute_pe_relocation_section_size(peinfo));
  std::string output;
  ASSERT_EQ(0, create_capturing(image, output));
  const pe_section& added = *peinfo.sections[3];
  // 4808 is 0x12C8, and the next multiple of 0x200 is 0x1400.
  EXPECT_EQ(0x1400u, added.raw_size);
  EXPECT_EQ(0xA00u + 0x1400u, image.length);
  EXPECT_EQ(added.rva, image.dir_rva(IMAGE_DIRECTORY_ENTRY_BASERELOC));
  EXPECT_EQ(4800u, image.dir_size(IMAGE_DIRECTORY_ENTRY_BASERELOC));
  for (std::uint32_t page = 0; page < 400; ++page) {
    // Single-entry blocks all have the same length, so block n starts 12 * n bytes into the
    // section. The pointer is fetched from the image after the builder has run, when the new
    // section is part of it.
    const std::uint8_t* block = image.bytes.get() + added.raw_offset + page * 12;
    ASSERT_EQ(0x1000u + page * 0x1000, read_int32_le_buf(block)) << "block " << page;
    ASSERT_EQ(12u, read_int32_le_buf(block + 4)) << "block " << page;
    // Type 3 in the top four bits and page offset 8; the zero word after it is the padding.
    ASSERT_EQ(0x3008u, read_int16_le_buf(block + 8)) << "block " << page;
    ASSERT_EQ(0u, read_int16_le_buf(block + 10)) << "block " << page;
  }
}

}  // namespace

// Linkers size .reloc exactly; more blocks than before must still be mapped:
// VirtualSize grows to the bytes of entry 5, SizeOfImage covers it, and a
// section that would grow into the next one's addresses is refused unchanged.
TEST(RelocBuild, VirtualSizeCoversTheBlocksWithoutReachingTheNextSection) {
  constexpr std::uint32_t NT = 0x80;
  // The expected VirtualSize and SizeOfImage are given for refused cases as well, where they are
  // the values the image had before.
  struct vsize_case {
    const char* name;
    std::function<void(test_image_desc&)> edit;
    int pages;  // one HIGHLOW entry on each page of .text from its start
    int want_status;
    std::uint32_t want_vsize;
    std::uint32_t want_size_of_image;
    std::string want_message;
  };
  // Each page costs 12 bytes. One page stays below the old 0x10, and four give 48. With 400 pages
  // the blocks take 4800 = 0x12C0 bytes, so the section ends at RVA 0x42C0 and SizeOfImage rounds
  // up to 0x5000. Its raw size of 0x1400 holds the 4808 bytes needed, so that case grows in memory
  // without growing in the file.
  const vsize_case cases[] = {
      {"blocks fit the old VirtualSize", [](test_image_desc&) {}, 1, 0, 0x10, 0x4000, ""},
      {"blocks grow it", [](test_image_desc&) {}, 4, 0, 48, 0x4000, ""},
      {"past a page: SizeOfImage follows the last section",
       [](test_image_desc& d) { d.sections[2].raw_size = 0x1400; }, 400, 0, 400 * 12, 0x5000, ""},
      {"reaching the next section's addresses is refused",
       [](test_image_desc& d) {
         // The old 0x10 bytes end at 0x2810, exactly where .data starts. 48 bytes would reach
         // 0x2830 and overlap it. The header order stays the same, so the neighbour has to be
         // found by address, not by its place in the table.
         d.sections[2].rva = 0x2800;
         d.sections[1].rva = 0x2810;  // .data right behind .reloc in memory
         d.sections[1].vsize = 0x100;
       },
       4, -2, 0x10, 0x3000,
       "Section '.reloc' at RVA 00002800h would need a VirtualSize of 48 bytes, which reaches the addresses "
       "of "
       "section 2 ('.data')!\n"},
  };
  for (const vsize_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    test_image_desc desc = default_test_image();
    c.edit(desc);
    const std::vector<std::uint8_t> before = build_test_image(desc);
    loaded_image image = load_into_peinfo(before);
    std::vector<relocation_entry> list;
    for (int p = 0; p < c.pages; ++p) list.push_back(entry(1, 0x1000u * static_cast<std::uint32_t>(p), 3));
    set_relocations(list);
    std::string output;
    EXPECT_EQ(c.want_status, create_capturing(image, output));
    // The third section header, behind the default 16 directory entries. It describes .reloc in
    // all cases, including the one where .reloc lies below .data in memory.
    const std::uint32_t header = NT + NT_DATA_DIRECTORY + 16 * DATADIR_ENTRY_SIZE + 2 * SECTION_HEADER_SIZE;
    EXPECT_EQ(c.want_vsize, image.u32(header + SH_VIRTUAL_SIZE));
    EXPECT_EQ(c.want_size_of_image, image.u32(NT + NT_SIZE_OF_IMAGE));
    if (c.want_status == 0) {
      // VirtualSize becomes the larger of the block bytes and the old 0x10. It does not shrink:
      // the one-page case writes 12 bytes of blocks and keeps 0x10.
      EXPECT_EQ(image.dir_size(IMAGE_DIRECTORY_ENTRY_BASERELOC) > 0x10
                    ? image.dir_size(IMAGE_DIRECTORY_ENTRY_BASERELOC)
                    : 0x10u,
                image.u32(header + SH_VIRTUAL_SIZE));
    } else {
      EXPECT_NE(std::string::npos, output.find(c.want_message)) << output;
      EXPECT_EQ(before, image.copy());
    }
  }
}

// An image linked without relocations says so in Characteristics, and the
// loader then refuses to move it whatever .reloc holds.
TEST(RelocBuild, WrittenBlocksClearTheRelocsStrippedFlag) {
  constexpr std::uint32_t NT = 0x80;
  struct flag_case {
    const char* name;
    std::uint16_t characteristics;
    std::vector<relocation_entry> list;
    std::uint16_t want;
  };
  // Bit 0 is the relocs-stripped flag, so 0x0103 becomes 0x0102 and 0x2123 becomes 0x2122 with the
  // other bits kept. An empty list succeeds too but supplies no relocations, so the flag has to
  // stay set.
  const flag_case cases[] = {
      {"stripped, blocks written", 0x0103, {entry(1, 0x10, 3)}, 0x0102},
      {"stripped DLL keeps its other flags", 0x2123, {entry(1, 0x10, 3)}, 0x2122},
      {"not stripped", 0x0102, {entry(1, 0x10, 3)}, 0x0102},
      {"stripped, an empty list writes no block", 0x0103, {}, 0x0103},
  };
  for (const flag_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    test_image_desc desc = default_test_image();
    desc.characteristics = c.characteristics;
    loaded_image image = load_into_peinfo(build_test_image(desc));
    set_relocations(c.list);
    std::string output;
    ASSERT_EQ(0, create_capturing(image, output)) << output;
    // Characteristics is a 16-bit field in the file header, so it is read straight from the
    // written image and not from peinfo.
    EXPECT_EQ(c.want, read_int16_le_buf(image.bytes.get() + NT + NT_CHARACTERISTICS));
  }
}

// The block for an entry the list lacks (the guard table's pointer) goes
// behind the list's blocks, is sized with them into entry 5, and an end
// marker follows where the section has room; the section grows for it as
// it would for the list.
TEST(RelocBuild, ExtraBlockIsSizedWithTheList) {
  const relocation_entry extra = entry(2, 0x20, 3);
  const std::vector<std::uint8_t> two_blocks =
      le_bytes().block(0x1000, 12).u16(0x3010).u16(0).block(0x2000, 12).u16(0x3020).u16(0).bytes;
  struct extra_case {
    const char* name;
    std::vector<relocation_entry> list;
    std::uint32_t raw_size;
    std::vector<std::uint8_t> want_blocks;
    bool want_marker;
    std::uint32_t want_length;
  };
  const extra_case cases[] = {
      {"room for both and the end marker", {entry(1, 0x10, 3)}, 0x200, two_blocks, true, 0xC00},
      {"room for both alone: no end marker", {entry(1, 0x10, 3)}, 24, two_blocks, false, 0xA00 + 24},
      {"one byte short: .reloc grows", {entry(1, 0x10, 3)}, 23, two_blocks, true, 0xC00},
      {"the list holds it already", {entry(1, 0x10, 3), entry(2, 0x20, 3)}, 0x200, two_blocks, true, 0xC00},
  };
  for (const extra_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    loaded_image image = load_into_peinfo(
        default_image_with([&](test_image_desc& d) { d.sections[2].raw_size = c.raw_size; }));
    set_relocations(c.list);
    testing::internal::CaptureStdout();
    const int status = create_or_update_relocation_section(image.bytes, image.length, peinfo, &extra);
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, status) << output;
    ASSERT_EQ(c.want_length, image.length);
    std::vector<std::uint8_t> all = image.copy();
    EXPECT_EQ(c.want_blocks, std::vector<std::uint8_t>(all.begin() + 0xA00, all.begin() + 0xA00 + 24));
    EXPECT_EQ(24u, image.dir_size(IMAGE_DIRECTORY_ENTRY_BASERELOC));
    if (c.want_marker) {
      EXPECT_EQ(std::vector<std::uint8_t>(8, 0),
                std::vector<std::uint8_t>(all.begin() + 0xA00 + 24, all.begin() + 0xA00 + 32));
    }
  }
}

// One more block on a full list would write an image whose relocations
// extract mode cannot read back.
TEST(RelocBuild, NoExtraBlockOnAFullList) {
  reset_process_state();
  loaded_image image = load_into_peinfo(default_image_with([](test_image_desc& d) {
    d.sections[0].vsize = 0x200000;
    d.sections[1].rva = 0x201000;
    d.sections[2].rva = 0x202000;
  }));
  for (int i = 0; i < MAX_RELOCATIONS; ++i)
    peinfo.relocations[i] = entry(1, 4 * static_cast<std::uint32_t>(i), 3);
  peinfo.relocations_count = MAX_RELOCATIONS;
  const std::vector<std::uint8_t> before = image.copy();
  const relocation_entry extra = entry(2, 0x20, 3);
  testing::internal::CaptureStdout();
  const int status = create_or_update_relocation_section(image.bytes, image.length, peinfo, &extra);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(-2, status);
  EXPECT_EQ(
      "The list holds 524287 relocations, the most an image may carry, and the Control Flow Guard table's "
      "address needs one more!\n",
      output);
  EXPECT_EQ(before, image.copy());
}
