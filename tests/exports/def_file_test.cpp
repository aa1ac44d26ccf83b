// The .DEF writer: choosing the format, the two entry layouts, the LIBRARY
// line, skipped slots and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exports/exports.h"
#include "io/messages.h"
#include "io/output_file.h"
#include "pe/pe_info.h"
#include "support/export_lists.h"
#include "support/image_builder.h"
#include "support/loaded_image.h"
#include "support/process_state.h"
#include "support/toolchain.h"

namespace {

// Writes the .DEF file as the run writes it: write_def_output fills the
// temporary, which is then committed alone (the run commits it together
// with the image), and the count line follows.
int save_def_output(const char* path, const char* module_file_name, const pe_info& info, int format) {
  output_file out;
  int status = write_def_output(path, module_file_name, info, format, out);
  if (status != 0) return status;
  if (finish_text_output(path, out) != 0) return -5;
  print_def_written(info);
  return 0;
}

// Loads the default image plus a fourth section into peinfo; only the
// section table matters to the writer.
loaded_image load_four_section_image() {
  // The writer turns a segment and offset into the section's RVA plus the offset, so this section
  // gives segment 4 a base of 0x4000: offset 0x8 becomes 0x4008. Without it segment 4 would name
  // no section.
  test_image_desc desc = default_test_image();
  desc.sections.push_back({".edata", 0x4000, 0x200, 0, 0x200, 0x40000040});
  loaded_image image = load_into_peinfo(build_test_image(desc));
  // The .DEF lines carry RVAs, not load addresses. With a base of 0x10000000 a writer that added
  // it would show, as 0x1010 would turn into 0x10001010.
  EXPECT_EQ(0x10000000u, peinfo.image_base);
  return image;
}

// The .MAP name differs from the exported one, so a writer that printed the
// wrong one shows.
void add_def_export(std::uint16_t seg, std::uint32_t offset, const std::string& name) {
  // The .DEF lines hold the exported name, while the refusal messages quote the source name,
  // 'src_beyond' for "beyond".
  add_export(seg, offset, name, "src_" + name);
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

}  // namespace

// The whole text has to match, in lower case and without blanks. A null pointer counts as no match
// and must not be read.
TEST(DefFile, FormatIsMslibExactlyOrNothing) {
  struct format_case {
    const char* text;
    int want;
  };
  const format_case cases[] = {
      {"mslib", 1}, {"MSLIB", 0}, {"Mslib", 0},  {"mslib2", 0},
      {"msl", 0},   {"", 0},      {" mslib", 0}, {nullptr, 0},
  };
  for (const format_case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no text)");
    EXPECT_EQ(c.want, get_def_format(c.text));
  }
}

TEST(DefFile, WritesBothFormats) {
  const std::string long_name(40, 'L');
  struct def_case {
    const char* name;
    int format;
    std::string want;
  };
  const std::string head = "LIBRARY     app.dll\n\nEXPORTS\n";
  const def_case cases[] = {
      {"format 0 pads names to 36 columns", 0,
       head + "    alpha" + spaces(31) + " ; RVA=0x00001010\n" + "    data_var" + spaces(28) +
           " ; RVA=0x00002020\n" + "    rdata_thing" + spaces(25) + " ; RVA=0x00003004\n" + "    in_edata" +
           spaces(28) + " ; RVA=0x00004008\n" + "    masked_data" + spaces(25) + " ; RVA=0x00002000\n" +
           "    " + std::string(36, 'x') + " ; RVA=0x00001000\n" + "    " + long_name +
           " ; RVA=0x0000FFFF\n"},
      {"format 1 marks segments 2 and 3 as DATA", 1,
       head + "    alpha ; RVA=0x00001010\n" + "    data_var DATA ; RVA=0x00002020\n" +
           "    rdata_thing DATA ; RVA=0x00003004\n" + "    in_edata ; RVA=0x00004008\n" +
           "    masked_data ; RVA=0x00002000\n" + "    " + std::string(36, 'x') + " ; RVA=0x00001000\n" +
           "    " + long_name + " ; RVA=0x0000FFFF\n"},
      {"any other format number is format 0", 7, ""},
  };
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string format0;
  for (const def_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    loaded_image image = load_four_section_image();
    add_def_export(1, 0x10, "alpha");
    add_def_export(2, 0x20, "data_var");
    add_def_export(3, 0x4, "rdata_thing");
    add_def_export(4, 0x8, "in_edata");
    // Slot 2 through its low bits, but not segment 2 as a number: no DATA.
    add_def_export(0x42, 0x0, "masked_data");
    add_def_export(1, 0x0, std::string(36, 'x'));
    add_def_export(1, 0xEFFF, long_name);
    const std::string path = dir.file("out.def");
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, save_def_output(path.c_str(), "app.dll", peinfo, c.format));
    EXPECT_EQ("Written 7 names into .DEF file.\n", testing::internal::GetCapturedStdout());
    if (c.format == 0) format0 = c.want;
    EXPECT_EQ(c.want.empty() ? format0 : c.want, read_text_file(path));
  }
  reset_process_state();
}

TEST(DefFile, LibraryLineAndListShapes) {
  struct shape_case {
    const char* name;
    const char* module_file_name;
    std::vector<int> slots;  // 1: a filled slot, 0: an emptied one
    std::string want;
    std::string message;
  };
  const shape_case cases[] = {
      {"empty list", "app.dll", {}, "LIBRARY     app.dll\n\nEXPORTS\n", "Written 0 names into .DEF file.\n"},
      {"directories dropped, extension kept",
       "out/app.dll",
       {},
       "LIBRARY     app.dll\n\nEXPORTS\n",
       "Written 0 names into .DEF file.\n"},
      {"backslash directories",
       "C:\\out\\App.Dll",
       {},
       "LIBRARY     App.Dll\n\nEXPORTS\n",
       "Written 0 names into .DEF file.\n"},
      {"mixed separators, the later wins",
       "a\\b/c\\d.exe",
       {},
       "LIBRARY     d.exe\n\nEXPORTS\n",
       "Written 0 names into .DEF file.\n"},
      {"no extension",
       "lib/plain",
       {},
       "LIBRARY     plain\n\nEXPORTS\n",
       "Written 0 names into .DEF file.\n"},
      // The count is of slots examined, emptied ones included.
      {"emptied slot skipped",
       "m.dll",
       {1, 0, 1},
       "LIBRARY     m.dll\n\nEXPORTS\n    f0 ; RVA=0x00001000\n    f2 ; RVA=0x00001008\n",
       "Written 3 names into .DEF file.\n"},
      {"every slot emptied",
       "m.dll",
       {0, 0},
       "LIBRARY     m.dll\n\nEXPORTS\n",
       "Written 2 names into .DEF file.\n"},
  };
  temp_dir dir;
  for (const shape_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    loaded_image image = load_four_section_image();
    for (std::size_t i = 0; i < c.slots.size(); ++i) {
      add_def_export(1, static_cast<std::uint32_t>(4 * i), "f" + std::to_string(i));
      if (!c.slots[i]) peinfo.exports[i] = nullptr;
    }
    const std::string path = dir.file("shape.def");
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, save_def_output(path.c_str(), c.module_file_name, peinfo, 1));
    EXPECT_EQ(c.message, testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.want, read_text_file(path));
  }
  reset_process_state();
}

TEST(DefFile, ReplacesAnOlderLongerFile) {
  reset_process_state();
  loaded_image image = load_four_section_image();
  add_def_export(1, 0x10, "f");
  temp_dir dir;
  const std::string path = dir.file("old.def");
  ASSERT_TRUE(write_text_file(path, std::string(4000, '#') + "\n"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, save_def_output(path.c_str(), "m.dll", peinfo, 1));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("LIBRARY     m.dll\n\nEXPORTS\n    f ; RVA=0x00001010\n", read_text_file(path));
  reset_process_state();
}

TEST(DefFile, Refusals) {
  temp_dir dir;
  const std::string blocked = dir.file("missing/dir/x.def");
  const std::string target = dir.file("bad.def");
  for (int v = 0; v <= 1; ++v) {
    SCOPED_TRACE(v ? "verbose" : "quiet");
    reset_process_state();
    verbose = v;
    loaded_image image = load_four_section_image();
    add_def_export(1, 0x10, "f");

    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, save_def_output(blocked.c_str(), "m.dll", peinfo, 0));
    EXPECT_EQ(
        "Can't create file '" + blocked + "'!\n" + (v ? "Check if you have rights to write to it.\n" : ""),
        testing::internal::GetCapturedStdout());

    // Segment 5 of a four-section image has no RVA to write.
    add_def_export(5, 0x20, "beyond");
    testing::internal::CaptureStdout();
    EXPECT_EQ(-2, save_def_output(target.c_str(), "m.dll", peinfo, 0));
    EXPECT_EQ(std::string("Export entry 'src_beyond' at 0005:00000020 names no section of the image!\n") +
                  (v ? "The image has 4 sections; fix the segment number in the .MAP file.\n" : ""),
              testing::internal::GetCapturedStdout());
    EXPECT_TRUE(read_test_file(target).empty());
  }
  // Segment 0 resolves only to slot 0's placeholder, outside every image.
  for (std::uint16_t seg : {0x0000, 0x0040}) {
    SCOPED_TRACE(seg);
    reset_process_state();
    loaded_image image = load_four_section_image();
    add_def_export(1, 0x10, "f");
    add_def_export(seg, 0x20, "zero");
    testing::internal::CaptureStdout();
    EXPECT_EQ(-2, save_def_output(target.c_str(), "m.dll", peinfo, 0));
    char want[96];
    std::snprintf(want, sizeof want,
                  "Export entry 'src_zero' at %04X:00000020 names no section of the image!\n",
                  static_cast<unsigned>(seg));
    EXPECT_EQ(want, testing::internal::GetCapturedStdout());
    EXPECT_TRUE(read_test_file(target).empty());
  }
  reset_process_state();
}
