// The .MAP reader's line rules, the writer's exact layout, the round trip
// between them, and the placeholder list that extract mode builds from .edata.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "exports/exports.h"
#include "io/messages.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/export_record.h"
#include "support/export_lists.h"
#include "support/image_builder.h"
#include "support/loaded_image.h"
#include "support/process_state.h"
#include "support/toolchain.h"

namespace {

// The part of an export entry that a .MAP line supplies; expect_entries requires the remaining
// fields to be empty.
struct want_entry {
  std::uint16_t seg;
  std::uint32_t offset;
  std::string srcname;
};

// Compares the first slots of the global peinfo.exports, up to the length of want. It does not
// look at the slot behind them, so a caller that cares about the list's end checks that itself. A
// null slot ends this helper, not the calling test.
void expect_entries(const std::vector<want_entry>& want) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("slot " + std::to_string(i));
    const export_entry* entry = peinfo.exports[i];
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(want[i].seg, entry->seg);
    EXPECT_EQ(want[i].offset, entry->offset);
    EXPECT_EQ(want[i].srcname, entry->srcname);
    EXPECT_STREQ("", entry->dstname);
    EXPECT_EQ(0u, entry->name_rva);
  }
}

// ctime is local time; the expected texts are written for UTC.
class utc_time_zone {
 public:
  // Changes the time zone of the whole process, so an object of this class has to exist before
  // create_map formats a stamp and must outlive that call.
  utc_time_zone() {
    const char* old = std::getenv("TZ");
    had_old_ = old != nullptr;
    // Copied at once: the pointer from getenv may no longer be valid after the setenv below.
    if (had_old_) old_ = old;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ value.
    tzset();
  }
  // Puts back what was there before, and removes TZ if it had not been set: an empty TZ is not the
  // same as none.
  ~utc_time_zone() {
    if (had_old_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Needed here as well, or later tests in this process could go on using UTC.
    tzset();
  }

 private:
  bool had_old_ = false;
  std::string old_;
};

// An image whose fourth section is .edata (or another name) at RAW 0xC00.
test_image_desc image_with_edata(const char* name = ".edata", std::uint32_t raw_size = 0x200) {
  test_image_desc desc = default_test_image();
  // raw_size serves as VirtualSize and as raw size. The three default sections come first, which
  // makes this segment 4 at RVA 0x4000.
  desc.sections.push_back({name, 0x4000, raw_size, 0, raw_size, 0x40000040});
  return desc;
}

}  // namespace

TEST(MapFile, ReadMapFollowsTheLineRules) {
  const std::string long_name(300, 'n');
  const std::string cut_name(255, 'n');
  // A line longer than the 4095 characters fgets takes at once arrives in
  // pieces; the second piece starts with the rest of the name.
  const std::string huge_line = "0001:00000010 " + std::string(5000, 'a') + "\n";
  struct read_case {
    const char* name;
    std::string text;
    int result;
    std::string message;
    std::string hint;  // printed after the message only when verbose
    std::vector<want_entry> entries;
  };
  const read_case cases[] = {
      {"empty file", "", 0, "Got 0 entries from .MAP file.\n", "", {}},
      {"header lines only",
       " app.dll\n\n Timestamp is 5f000000\n\n  Address  Publics by Name\n\n",
       0,
       "Got 0 entries from .MAP file.\n",
       "",
       {}},
      {"blank and white-space lines everywhere",
       "\n \t \nheader\n\n\t\n  0001:00000010   foo\n \n\v\f\n0002:00000020\tbar\n\n   \n\t\n",
       2,
       "Got 2 entries from .MAP file.\n",
       "",
       {{1, 0x10, "foo"}, {2, 0x20, "bar"}}},
      {"the writer's layout, Rva+Base column ignored",
       "app.dll\n\nTimestamp is 5f000000 (Sat Jul  4 04:05:20 2020)\n"
       "Preferred load address is 10000000\n\n"
       "  Address         Publics by Name               Rva+Base\n\n"
       "  0001:00000010   foo                           10001010\n"
       "  0003:000000FF   ?bar@@YAXXZ                   100030ff\n",
       2,
       "Got 2 entries from .MAP file.\n",
       "",
       {{1, 0x10, "foo"}, {3, 0xFF, "?bar@@YAXXZ"}}},
      {"first line 0lib.dll is an entry with one field",
       "0lib.dll\n\n0001:00000010 foo\n",
       -2,
       "Error reading export entry 0 (line 1)!\n",
       "Fix the .MAP file and then retry.\n",
       {}},
      {"text after the first entry",
       "0001:00000000 a\n; comment\n",
       -2,
       "Export entry 1 (line 2) does not start with 4-digit segment number!\n",
       "Fix the .MAP file with text editor and try again.\n",
       {{1, 0, "a"}}},
      {"line counter counts blank and skipped lines",
       "hdr\n\n0001:00000000 a\n\n  \n0001:00000004 b\nxyz\n",
       -2,
       "Export entry 2 (line 7) does not start with 4-digit segment number!\n",
       "Fix the .MAP file with text editor and try again.\n",
       {{1, 0, "a"}, {1, 4, "b"}}},
      {"1: line skipped before the first entry",
       "1:00000010 skipped\n0001:00000020 kept\n",
       1,
       "Got 1 entries from .MAP file.\n",
       "",
       {{1, 0x20, "kept"}}},
      {"1: line after the first entry",
       "0001:00000010 a\n1:00000020 b\n",
       -2,
       "Export entry 1 (line 2) does not start with 4-digit segment number!\n",
       "Fix the .MAP file with text editor and try again.\n",
       {{1, 0x10, "a"}}},
      {"missing colon",
       "0001:00000000 a\n0001 00000010 foo\n",
       -2,
       "Error reading export entry 1 (line 2)!\n",
       "Fix the .MAP file and then retry.\n",
       {{1, 0, "a"}}},
      {"blank before the colon",
       "0001 :00000010 foo\n",
       -2,
       "Error reading export entry 0 (line 1)!\n",
       "Fix the .MAP file and then retry.\n",
       {}},
      {"white space after the colon, as %lx skips it",
       "0001:   00000010 foo\n",
       1,
       "Got 1 entries from .MAP file.\n",
       "",
       {{1, 0x10, "foo"}}},
      {"no offset digits",
       "0001:xyz foo\n",
       -2,
       "Error reading export entry 0 (line 1)!\n",
       "Fix the .MAP file and then retry.\n",
       {}},
      {"missing name",
       "0001:00000010\n",
       -2,
       "Error reading export entry 0 (line 1)!\n",
       "Fix the .MAP file and then retry.\n",
       {}},
      {"only white space after the offset",
       "\n0001:00000010 \t \r\n",
       -2,
       "Error reading export entry 0 (line 2)!\n",
       "Fix the .MAP file and then retry.\n",
       {}},
      {"300-character name keeps its first 255",
       "0001:00000010 " + long_name + " 10001010\n",
       1,
       "Got 1 entries from .MAP file.\n",
       "",
       {{1, 0x10, cut_name}}},
      {"CR LF line ends",
       "hdr\r\n\r\n0001:00000010 foo\r\n0002:00000020 bar\r\n\r\n",
       2,
       "Got 2 entries from .MAP file.\n",
       "",
       {{1, 0x10, "foo"}, {2, 0x20, "bar"}}},
      {"no line feed after the last entry",
       "0001:00000010 foo",
       1,
       "Got 1 entries from .MAP file.\n",
       "",
       {{1, 0x10, "foo"}}},
      // The number rules are the scanner's (text_lines_test.cpp); this row
      // shows the reader goes through it.
      {"offset wider than 32 bits",
       "0001:100000000 foo\n",
       -2,
       "Error reading export entry 0 (line 1)!\n",
       "Fix the .MAP file and then retry.\n",
       {}},
      {"a typo in the offset is a bad line, not an export of the rest",
       "0001:00000010 ok\n0001:0000001G add\n",
       -2,
       "Error reading export entry 1 (line 2)!\n",
       "Fix the .MAP file and then retry.\n",
       {{1, 0x10, "ok"}}},
      {"a UTF-8 byte-order mark before the first entry",
       "\xEF\xBB\xBF"
       "0001:00000010 foo\n0002:00000004 bar\n",
       2,
       "Got 2 entries from .MAP file.\n",
       "",
       {{1, 0x10, "foo"}, {2, 4, "bar"}}},
      {"a byte-order mark before the header lines",
       "\xEF\xBB\xBF"
       "demo.dll\n\n  0001:00000010   foo\n",
       1,
       "Got 1 entries from .MAP file.\n",
       "",
       {{1, 0x10, "foo"}}},
      {"joined by cmd's copy: a Ctrl-Z as the last byte ends the file",
       "demo.dll\r\n\r\n  0001:00000010   foo\r\n  0002:00000004   bar\r\n\x1A",
       2,
       "Got 2 entries from .MAP file.\n",
       "",
       {{1, 0x10, "foo"}, {2, 4, "bar"}}},
      {"0x without digits is offset 0, as %x reads it",
       "0001:0x foo\n",
       1,
       "Got 1 entries from .MAP file.\n",
       "",
       {{1, 0, "foo"}}},
      {"a line longer than the buffer is one line; the rest is dropped",
       huge_line + "0001:00000020 b\n",
       2,
       "Got 2 entries from .MAP file.\n",
       "",
       {{1, 0x10, std::string(255, 'a')}, {1, 0x20, "b"}}},
  };
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("in.map");
    ASSERT_TRUE(write_text_file(path, c.text));
    for (int v = 0; v <= 1; ++v) {
      SCOPED_TRACE(v ? "verbose" : "quiet");
      reset_process_state();
      verbose = v;
      testing::internal::CaptureStdout();
      int result = read_map(path.c_str(), peinfo.exports);
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(c.result, result);
      EXPECT_EQ(c.message + (v ? c.hint : ""), out);
      expect_entries(c.entries);
      if (c.result >= 0) {
        EXPECT_EQ(nullptr, peinfo.exports[c.entries.size()]);
      }
    }
  }
}

TEST(MapFile, ReadMapHoldsExactlyTheCapacity) {
  std::string full;
  // The longest line, "0001:0001FFF8 n32766" with its line feed, has 21 characters, so 24 per
  // entry saves the string from growing again and again.
  full.reserve(static_cast<std::size_t>(MAX_EXPORTS) * 24);
  char line[64];
  for (int i = 0; i < MAX_EXPORTS; ++i) {
    // Both offset and name come from the index, so the check of the last slot shows that no entry
    // was lost or moved on the way.
    std::snprintf(line, sizeof line, "0001:%08X n%d\n", static_cast<unsigned>(i * 4), i);
    full += line;
  }
  struct capacity_case {
    const char* name;
    std::string text;
    int result;
    std::string message;
    std::string hint;
  };
  // The limit must be noticed when an entry too many arrives, not when the list becomes full:
  // blank lines behind the 32767th entry are still fine.
  const capacity_case cases[] = {
      {"exactly 32767 entries", full, MAX_EXPORTS, "Got 32767 entries from .MAP file.\n", ""},
      {"blank lines after a full list", full + "\n  \r\n\t\n", MAX_EXPORTS,
       "Got 32767 entries from .MAP file.\n", ""},
      {"one entry more", full + "\n0002:00000000 extra\n", -6,
       "Too many (over 32767) exports in .MAP file!\n",
       "Strip the file or increase MAX_EXPORTS to fix this.\n"},
  };
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  for (const capacity_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("full.map");
    ASSERT_TRUE(write_text_file(path, c.text));
    for (int v = 0; v <= 1; ++v) {
      reset_process_state();
      verbose = v;
      testing::internal::CaptureStdout();
      int result = read_map(path.c_str(), peinfo.exports);
      EXPECT_EQ(c.message + (v ? c.hint : ""), testing::internal::GetCapturedStdout());
      EXPECT_EQ(c.result, result);
      ASSERT_NE(nullptr, peinfo.exports[MAX_EXPORTS - 1]);
      // Checked for the refused file too: the entry too many must not overwrite the last slot,
      // whose offset is 32766 * 4 = 131064.
      EXPECT_EQ(static_cast<std::uint32_t>((MAX_EXPORTS - 1) * 4), peinfo.exports[MAX_EXPORTS - 1]->offset);
      EXPECT_STREQ("n32766", peinfo.exports[MAX_EXPORTS - 1]->srcname);
    }
  }
  // The full list is in global state; this keeps it from reaching the tests that follow.
  reset_process_state();
}

TEST(MapFile, ReadMapOfAMissingFile) {
  temp_dir dir;
  const std::string path = dir.file("absent.map");
  for (int v = 0; v <= 1; ++v) {
    reset_process_state();
    verbose = v;
    testing::internal::CaptureStdout();
    // A file that cannot be opened gives -1, one that opens but cannot be read gives -2, so a
    // caller can tell both from an empty list, which gives 0.
    EXPECT_EQ(-1, read_map(path.c_str(), peinfo.exports));
    EXPECT_EQ("Can't open '" + path + "' for reading!\n" +
                  (v ? "Check if file name is correct, and you have rights to read it.\n" : ""),
              testing::internal::GetCapturedStdout());
  }
  // A directory opens but cannot be read: no list, not an empty one.
  reset_process_state();
  testing::internal::CaptureStdout();
  EXPECT_EQ(-2, read_map(dir.path.c_str(), peinfo.exports));
  EXPECT_EQ("Read error in '" + dir.path + "'.\n", testing::internal::GetCapturedStdout());
}

TEST(MapFile, CreateMapWritesTheWholeLayout) {
  utc_time_zone utc;
  reset_process_state();
  test_image_desc desc = default_test_image();
  loaded_image image = load_into_peinfo(build_test_image(desc));
  // Offsets print in upper-case hex and addresses in lower case. The address is image base plus
  // section RVA plus offset: 0x10000000 + 0x1000 + 0x10 = 10001010.
  add_export(0x0001, 0x00000010, "foo");
  // The name column is 29 characters wide. A longer name is not cut but pushes the address to the
  // right; the next name fills the column exactly, and one blank still separates it from the
  // address.
  add_export(0x0002, 0x00000000, "a_name_longer_than_29_columns_xyz");
  add_export(0x0003, 0x000000FF, "exactly_twenty_nine_character");
  // Segment 0x41 resolves to section slot 1, hence 10001020, but the line keeps the number 0041 as
  // it was given.
  add_export(0x0041, 0x00000020, "slot_one_by_mask");
  temp_dir dir;
  const std::string path = dir.file("out.map");
  testing::internal::CaptureStdout();
  // The directory part of the module name must not show up: "out/app.dll" becomes "app.dll" in the
  // first line.
  EXPECT_EQ(0, create_map(path.c_str(), "out/app.dll", peinfo));
  EXPECT_EQ("Written 4 names into .MAP file.\n", testing::internal::GetCapturedStdout());
  const std::string want =
      "app.dll\n"
      "\n"
      "Timestamp is 5f000000 (Sat Jul  4 04:05:20 2020)\n"
      "Preferred load address is 10000000\n"
      "\n"
      "  Address         Publics by Name               Rva+Base\n"
      "\n"
      "  0001:00000010   foo                           10001010\n"
      "  0002:00000000   a_name_longer_than_29_columns_xyz 10002000\n"
      "  0003:000000FF   exactly_twenty_nine_character 100030ff\n"
      "  0041:00000020   slot_one_by_mask              10001020\n";
  EXPECT_EQ(want, read_text_file(path));
}

TEST(MapFile, CreateMapHeaderFields) {
  utc_time_zone utc;
  // One row per header rule. The entry is the same throughout, so its last column changes with the
  // image base alone.
  struct header_case {
    const char* name;
    const char* module_file_name;
    std::uint32_t timestamp;
    std::uint32_t image_base;
    std::string want_head;   // the first three lines
    std::string want_entry;  // the line of 0001:00000010 foo
    // The defaults let the 32-bit rows leave out the last two values.
    bool pe32_plus = false;
    // Upper half of a 64-bit base: 1 here with 0x80000000 below gives 0x180000000.
    std::uint32_t image_base_high = 0;
  };
  // The stamp prints without leading zeros, so 0 is just "0", while addresses are padded to 8 or
  // 16 digits. With base 0xFFFFF000 the sum 0xFFFFF000 + 0x1000 + 0x10 is 0x100000010: a 32-bit
  // image keeps 00000010 of it, a PE32+ image prints it in full.
  const header_case cases[] = {
      {"directories dropped, extension kept", "out/app.dll", 0x5F000000, 0x10000000,
       "app.dll\n\nTimestamp is 5f000000 (Sat Jul  4 04:05:20 2020)\nPreferred load address is 10000000\n",
       "  0001:00000010   foo                           10001010\n"},
      {"backslash directories", "C:\\build\\out\\Lib.DLL", 0x5F000000, 0x10000000,
       "Lib.DLL\n\nTimestamp is 5f000000 (Sat Jul  4 04:05:20 2020)\nPreferred load address is 10000000\n",
       "  0001:00000010   foo                           10001010\n"},
      {"the later separator wins", "a\\b/c\\d.dll", 0x5F000000, 0x10000000,
       "d.dll\n\nTimestamp is 5f000000 (Sat Jul  4 04:05:20 2020)\nPreferred load address is 10000000\n",
       "  0001:00000010   foo                           10001010\n"},
      {"stamp 0, small base", "m", 0, 0x00400000,
       "m\n\nTimestamp is 0 (Thu Jan  1 00:00:00 1970)\nPreferred load address is 00400000\n",
       "  0001:00000010   foo                           00401010\n"},
      // The stamp is unsigned: stamps past 2038 still convert.
      {"stamp with the top bit set", "m.dll", 0x80000000, 0x10000000,
       "m.dll\n\nTimestamp is 80000000 (Tue Jan 19 03:14:08 2038)\nPreferred load address is 10000000\n",
       "  0001:00000010   foo                           10001010\n"},
      {"largest stamp", "m.dll", 0xFFFFFFFF, 0x10000000,
       "m.dll\n\nTimestamp is ffffffff (Sun Feb  7 06:28:15 2106)\nPreferred load address is 10000000\n",
       "  0001:00000010   foo                           10001010\n"},
      {"Rva+Base wraps at 32 bits", "m.dll", 0x5F000000, 0xFFFFF000,
       "m.dll\n\nTimestamp is 5f000000 (Sat Jul  4 04:05:20 2020)\nPreferred load address is fffff000\n",
       "  0001:00000010   foo                           00000010\n"},
      // A 64-bit base prints with all 16 digits, as 64-bit linker maps print it.
      {"PE32+ base of an x64 DLL", "m.dll", 0x5F000000, 0x80000000,
       "m.dll\n\nTimestamp is 5f000000 (Sat Jul  4 04:05:20 2020)\nPreferred load address is "
       "0000000180000000\n",
       "  0001:00000010   foo                           0000000180001010\n", true, 1},
      {"PE32+ base below 4G keeps 16 digits", "m.dll", 0x5F000000, 0x00400000,
       "m.dll\n\nTimestamp is 5f000000 (Sat Jul  4 04:05:20 2020)\nPreferred load address is "
       "0000000000400000\n",
       "  0001:00000010   foo                           0000000000401010\n", true, 0},
      {"PE32+ Rva+Base carries past 32 bits", "m.dll", 0x5F000000, 0xFFFFF000,
       "m.dll\n\nTimestamp is 5f000000 (Sat Jul  4 04:05:20 2020)\nPreferred load address is "
       "00000000fffff000\n",
       "  0001:00000010   foo                           0000000100000010\n", true, 0},
  };
  temp_dir dir;
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    test_image_desc desc = default_test_image();
    desc.timestamp = c.timestamp;
    desc.image_base = c.image_base;
    desc.pe32_plus = c.pe32_plus;
    desc.image_base_high = c.image_base_high;
    loaded_image image = load_into_peinfo(build_test_image(desc));
    add_export(1, 0x10, "foo");
    const std::string path = dir.file("h.map");
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, create_map(path.c_str(), c.module_file_name, peinfo));
    // Ends the capture and drops the text; the message is checked in the test of the whole layout.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.want_head + "\n  Address         Publics by Name               Rva+Base\n\n" + c.want_entry,
              read_text_file(path));
  }
}

// Extract mode: the placeholder entries all sit at 0000:00000000, which the
// placeholder slot 0 resolves to 0x0F000000, plus the image base.
TEST(MapFile, CreateMapOfThePlaceholderList) {
  utc_time_zone utc;
  reset_process_state();
  std::vector<std::uint8_t> file = build_test_image(image_with_edata());
  // .edata's raw data starts at file offset 0xC00, so this sets NumberOfFunctions of its export
  // directory to 2 before the image is loaded.
  write_int32_le_buf(file.data() + 0xC00 + ED_NUMBER_OF_FUNCTIONS, 2);
  loaded_image image = load_into_peinfo(file);
  testing::internal::CaptureStdout();
  // Has to run before create_map, as it fills peinfo with the two entries that are then written.
  ASSERT_EQ(0, read_exports_section(image.bytes.get(), image.length, peinfo));
  temp_dir dir;
  const std::string path = dir.file("x.map");
  EXPECT_EQ(0, create_map(path.c_str(), "dir/x.dll", peinfo));
  EXPECT_EQ(
      "Exports section '.edata' located at RAW 00000C00h.\n"
      "Reading export section from PE is NOT SUPPORTED (yet)!\n"
      "Written 2 names into .MAP file.\n",
      testing::internal::GetCapturedStdout());
  // An empty name still takes up the full column of 29 blanks, which keeps the address in its
  // place.
  const std::string blank_name(29, ' ');
  EXPECT_EQ(
      "x.dll\n\nTimestamp is 5f000000 (Sat Jul  4 04:05:20 2020)\nPreferred load address is 10000000\n"
      "\n  Address         Publics by Name               Rva+Base\n\n"
      "  0000:00000000   " +
          blank_name +
          " 1f000000\n"
          "  0000:00000000   " +
          blank_name + " 1f000000\n",
      read_text_file(path));
  // Read back, the empty name lets the Rva+Base number stand in as the name.
  reset_process_state();
  testing::internal::CaptureStdout();
  EXPECT_EQ(2, read_map(path.c_str(), peinfo.exports));
  testing::internal::GetCapturedStdout();
  // The names come back as "1f000000", that is 0x10000000 + 0x0F000000, so a placeholder map does
  // not survive a round trip the way a real one does.
  expect_entries({{0, 0, "1f000000"}, {0, 0, "1f000000"}});
}

TEST(MapFile, CreateMapThenReadMapGivesTheEntriesBack) {
  utc_time_zone utc;
  reset_process_state();
  loaded_image image = load_into_peinfo(build_test_image(default_test_image()));
  const std::vector<want_entry> entries = {
      {0x0001, 0x00000000, "first"},
      {0x0003, 0xFFFFFFFF, "?decorated@@YAXXZ"},
      {0x0002, 0x12345678, std::string(255, 'L')},
      {0x0041, 0x00000010, "@fast@8"},
      {0x0000, 0x00000004, "in_slot_zero"},
  };
  for (const want_entry& e : entries) add_export(e.seg, e.offset, e.srcname);
  temp_dir dir;
  const std::string path = dir.file("rt.map");
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, create_map(path.c_str(), "rt.dll", peinfo));
  reset_process_state();
  EXPECT_EQ(static_cast<int>(entries.size()), read_map(path.c_str(), peinfo.exports));
  EXPECT_EQ("Written 5 names into .MAP file.\nGot 5 entries from .MAP file.\n",
            testing::internal::GetCapturedStdout());
  expect_entries(entries);

  // The first line is the bare module name, unless the reader would take
  // it for an entry (or refuse the file): such a name goes behind "; ".
  struct module_case {
    const char* module;
    const char* first_line;
  };
  const module_case modules[] = {
      {"lib0.dll", "lib0.dll"},
      {"dir/0lib.dll", "; 0lib.dll"},
      {"0", "; 0"},
      {" \t0lib.dll", ";  \t0lib.dll"},
      {"\xEF\xBB\xBF"
       "0lib.dll",
       "; \xEF\xBB\xBF"
       "0lib.dll"},
      {"\xEF\xBB\xBFlib.dll", "\xEF\xBB\xBFlib.dll"},
      {"\xFF\xFElib.dll", "; \xFF\xFElib.dll"},
      {"\xFE\xFFlib.dll", "; \xFE\xFFlib.dll"},
      {";0lib.dll", ";0lib.dll"},
  };
  for (const module_case& m : modules) {
    SCOPED_TRACE(m.module);
    reset_process_state();
    image = load_into_peinfo(build_test_image(default_test_image()));
    add_export(1, 0, "a");
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, create_map(path.c_str(), m.module, peinfo));
    reset_process_state();
    EXPECT_EQ(1, read_map(path.c_str(), peinfo.exports));
    EXPECT_EQ("Written 1 names into .MAP file.\nGot 1 entries from .MAP file.\n",
              testing::internal::GetCapturedStdout());
    expect_entries({{1, 0, "a"}});
    const std::string text = read_text_file(path);
    EXPECT_EQ(std::string(m.first_line) + "\n", text.substr(0, text.find('\n') + 1));
  }
}

TEST(MapFile, CreateMapRefusals) {
  temp_dir dir;
  // The directories in this path do not exist, so the file cannot be created, whatever rights the
  // test runs with.
  const std::string blocked = dir.file("no/such/dir/out.map");
  const std::string target = dir.file("bad.map");
  for (int v = 0; v <= 1; ++v) {
    SCOPED_TRACE(v ? "verbose" : "quiet");
    reset_process_state();
    verbose = v;
    loaded_image image = load_into_peinfo(build_test_image(default_test_image()));
    // A valid entry comes first, so the second refusal below is met with something that could
    // already have been written.
    add_export(1, 0x10, "good");

    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, create_map(blocked.c_str(), "app.dll", peinfo));
    EXPECT_EQ(
        "Can't create file '" + blocked + "'!\n" + (v ? "Check if you have rights to write to it.\n" : ""),
        testing::internal::GetCapturedStdout());

    // Segment 4 of a three-section image has no address to write.
    add_export(4, 0x20, "beyond");
    testing::internal::CaptureStdout();
    // Just the second entry is bad, yet the whole map is refused: a file with the valid line alone
    // would look complete.
    EXPECT_EQ(-2, create_map(target.c_str(), "app.dll", peinfo));
    EXPECT_EQ(std::string("Export entry 'beyond' at 0004:00000020 names no section of the image!\n") +
                  (v ? "The image has 3 sections; fix the segment number in the .MAP file.\n" : ""),
              testing::internal::GetCapturedStdout());
    // No part of the map may be left in the target, not even the header lines.
    EXPECT_TRUE(read_test_file(target).empty());
  }
  reset_process_state();
}

TEST(MapFile, ReadExportsSectionBuildsThePlaceholderList) {
  struct placeholder_case {
    const char* name;
    const char* section_name;
    std::uint32_t declared;  // NumberOfFunctions
    std::int32_t cut_to;     // > 0: the image length; < 0: the raw size of .edata
    int result;
    int count;
    std::string quiet;
  };
  const std::string located = "Exports section '.edata' located at RAW 00000C00h.\n";
  const std::string unsupported = "Reading export section from PE is NOT SUPPORTED (yet)!\n";
  const placeholder_case cases[] = {
      {"three functions", ".edata", 3, 0, 0, 3, located + unsupported},
      {"zero functions", ".edata", 0, 0, 0, 0, located + unsupported},
      {"negative count", ".edata", 0xFFFFFFFF, 0, 0, 0, located + unsupported},
      {"most negative count", ".edata", 0x80000000, 0, 0, 0, located + unsupported},
      {"upper-case section name", ".EDATA", 1, 0, 0, 1, located + unsupported},
      {"exactly the capacity", ".edata", 32767, 0, 0, 32767, located + unsupported},
      {"one more than the capacity", ".edata", 32768, 0, -3, 0,
       located + "The export directory declares 32768 functions, more than the 32767 the tool can hold!\n"},
      {"largest positive count", ".edata", 0x7FFFFFFF, 0, -3, 0,
       located +
           "The export directory declares 2147483647 functions, more than the 32767 the tool can hold!\n"},
      {"section starts past the end of the file", ".edata", 3, 0xA00, -3, 0,
       located + "The export directory in section '.edata' lies outside the image!\n"},
      {"directory cut by the end of the file", ".edata", 3, 0xC00 + 23, -3, 0,
       located + "The export directory in section '.edata' lies outside the image!\n"},
      {"directory ends exactly at the end of the file", ".edata", 3, 0xC00 + 24, 0, 3, located + unsupported},
      {"section of fewer raw bytes than the directory", ".edata", 3, -16, -3, 0,
       located + "The export directory in section '.edata' lies outside the image!\n"},
      {"no .edata", ".rdata", 3, 0, -2, 0, "Cannot locate entry '.edata' in section headers!\n"},
  };
  for (const placeholder_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A negative cut_to gives .edata that many raw bytes instead, with the
    // file going on after it.
    test_image_desc desc =
        image_with_edata(c.section_name, c.cut_to < 0 ? static_cast<std::uint32_t>(-c.cut_to) : 0x200);
    if (c.cut_to < 0) desc.trailing_bytes = 0x100;
    std::vector<std::uint8_t> file = build_test_image(desc);
    write_int32_le_buf(file.data() + 0xC00 + ED_NUMBER_OF_FUNCTIONS, c.declared);
    std::uint32_t length =
        c.cut_to > 0 ? static_cast<std::uint32_t>(c.cut_to) : static_cast<std::uint32_t>(file.size());
    if (c.cut_to > 0) file.resize(length);
    reset_process_state();
    loaded_image image = load_into_peinfo(file, length);
    peinfo.exports_count = 77;  // whatever came before, the reader starts from 0
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.result, read_exports_section(image.bytes.get(), image.length, peinfo));
    EXPECT_EQ(c.quiet, testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.count, peinfo.exports_count);
    for (int i = 0; i < c.count; ++i) {
      const export_entry* entry = peinfo.exports[i];
      ASSERT_NE(nullptr, entry);
      if (entry->seg != 0 || entry->offset != 0 || entry->name_rva != 0 || entry->srcname == nullptr ||
          entry->srcname[0] != '\0' || entry->dstname == nullptr || entry->dstname[0] != '\0') {
        ADD_FAILURE() << "placeholder " << i << " is not empty";
        break;
      }
    }
    if (c.count < MAX_EXPORTS) {
      EXPECT_EQ(nullptr, peinfo.exports[c.count]);
    }
  }
  reset_process_state();
}

TEST(MapFile, ReadExportsSectionVerboseMessagesInOrder) {
  struct verbose_case {
    const char* name;
    const char* section_name;
    std::uint32_t declared;
    std::string want;
  };
  // The refusal for 40000 functions comes before the line that reports the addresses, so that line
  // must be missing there. The section size is printed in decimal and hex: 512 is 0x200.
  const verbose_case cases[] = {
      {"placeholders made", ".edata", 3,
       "Exports section '.edata' located at RAW 00000C00h.\n"
       "Section size is 512 bytes (00000200h).\n"
       "Got 3 function addresses from .DLL.\n"
       "Reading export section from PE is NOT SUPPORTED (yet)!\n"
       "Got 3 exports from .DLL file.\n"},
      {"none declared", ".edata", 0,
       "Exports section '.edata' located at RAW 00000C00h.\n"
       "Section size is 512 bytes (00000200h).\n"
       "Got 0 function addresses from .DLL.\n"
       "Reading export section from PE is NOT SUPPORTED (yet)!\n"
       "Got 0 exports from .DLL file.\n"},
      {"too many declared", ".edata", 40000,
       "Exports section '.edata' located at RAW 00000C00h.\n"
       "Section size is 512 bytes (00000200h).\n"
       "The export directory declares 40000 functions, more than the 32767 the tool can hold!\n"
       "The export directory is damaged, or the image has too many exports.\n"},
      {"no .edata", ".text2", 3,
       "Cannot locate entry '.edata' in section headers!\n"
       "To fix the problem, create exports section or rename it.\n"},
  };
  for (const verbose_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> file = build_test_image(image_with_edata(c.section_name));
    write_int32_le_buf(file.data() + 0xC00 + ED_NUMBER_OF_FUNCTIONS, c.declared);
    reset_process_state();
    verbose = 1;
    loaded_image image = load_into_peinfo(file);
    testing::internal::CaptureStdout();
    // The result is not looked at, since the test before this one checks the return codes; here
    // the text and its order count.
    read_exports_section(image.bytes.get(), image.length, peinfo);
    EXPECT_EQ(c.want, testing::internal::GetCapturedStdout());
  }
  reset_process_state();
}

// Entries remember the line they came from, for the image checks' messages:
// the file's own line numbers, blank and header lines counted.
TEST(MapFile, ReadMapKeepsEachEntrysLine) {
  reset_process_state();
  temp_dir dir;
  const std::string path = dir.file("in.map");
  ASSERT_TRUE(
      write_text_file(path, "lib.dll\n\n  Address  Publics by Name\n\n  0001:00000010 a\n\n\n0001:20 b\n"));
  testing::internal::CaptureStdout();
  ASSERT_EQ(2, read_map(path.c_str(), peinfo.exports));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(5, peinfo.exports[0]->line);
  EXPECT_EQ(8, peinfo.exports[1]->line);
}

// The entries are checked against the image they are fed to. An entry's
// section reaches as far as the larger of VirtualSize and SizeOfRawData;
// its RVA must lie below SizeOfImage, worked out without a 32-bit wrap.
TEST(MapFile, CheckMapEntriesAgainstTheImage) {
  test_image_desc desc;
  desc.sections = {
      {".text", 0x1000, 0x0600, 0, 0x400, 0x60000020},  // reaches 0x600 by its VirtualSize
      {".data", 0x2000, 0x0100, 0, 0x200, 0xC0000040},  // reaches 0x200 by its raw size
  };
  desc.size_of_image = 0x2180;  // short of .data's extent
  struct check_case {
    const char* name;
    std::uint16_t seg;
    std::uint32_t offset;
    int result;
    std::string message;
    std::string hint;  // only when verbose
  };
  const std::string another_image =
      "The .MAP file was made for another image, or the line is damaged; fix or remove it.\n";
  // .data starts at RVA 0x2000 and the image ends at 0x2180, so offset 0x17F is the last one
  // accepted. Offset 0x200 breaks both limits and must be reported against the section, which is
  // checked first. In 32 bits 0x1000 + 0xFFFFFFFF would wrap to 0xFFF, below SizeOfImage, and
  // pass.
  const check_case cases[] = {
      {"last byte of the VirtualSize", 1, 0x5FF, 0, "", ""},
      {"first byte past the VirtualSize", 1, 0x600, -2,
       "Export entry 'sym' (line 7) at 0001:00000600 lies past the end of section '.text' (00000600h "
       "bytes)!\n",
       another_image},
      {"raw size beyond VirtualSize still counts", 2, 0x17F, 0, "", ""},
      {"inside the raw data, at SizeOfImage", 2, 0x180, -2,
       "Export entry 'sym' (line 7) at 0002:00000180 in section '.data' (00000200h bytes) lies past "
       "SizeOfImage "
       "(00002180h)!\n",
       another_image},
      {"at the raw size", 2, 0x200, -2,
       "Export entry 'sym' (line 7) at 0002:00000200 lies past the end of section '.data' (00000200h "
       "bytes)!\n",
       another_image},
      {"an offset that would wrap to RVA 0xFFF", 1, 0xFFFFFFFF, -2,
       "Export entry 'sym' (line 7) at 0001:FFFFFFFF lies past the end of section '.text' (00000600h "
       "bytes)!\n",
       another_image},
      {"segment 0: what extract mode writes", 0, 0, -2,
       "Export entry 'sym' at 0000:00000000 names no section of the image!\n",
       "Segment 0 marks the placeholder entries that extract mode writes; such a list cannot be fed back.\n"},
      {"0x40 masks to slot 0 but is no placeholder", 0x40, 0x10, -2,
       "Export entry 'sym' at 0040:00000010 names no section of the image!\n",
       "The image has 2 sections; fix the segment number in the .MAP file.\n"},
      {"a slot above the table", 3, 0x10, -2,
       "Export entry 'sym' at 0003:00000010 names no section of the image!\n",
       "The image has 2 sections; fix the segment number in the .MAP file.\n"},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int v = 0; v <= 1; ++v) {
      reset_process_state();
      loaded_image image = load_into_peinfo(build_test_image(desc));
      // The check has to get past a valid entry and name the second one in its message.
      add_export(1, 0x10, "fine");
      add_export(c.seg, c.offset, "sym");
      // add_export does not read a file, so the line number for the messages is set by hand.
      // Messages about a missing section do not show it.
      peinfo.exports[1]->line = 7;
      verbose = v;
      testing::internal::CaptureStdout();
      EXPECT_EQ(c.result, check_map_entries(image.bytes.get(), peinfo));
      EXPECT_EQ(c.message + (v ? c.hint : ""), testing::internal::GetCapturedStdout());
    }
  }
}

// A normal run checks the segments once and the later writers rely on it;
// a pass stands only while the list and the section table can give no
// other answer.
TEST(MapFile, SegmentCheckPassStandsOnlyForTheListItPassed) {
  const std::string beyond = "Export entry 'beyond' at 0004:00000020 names no section of the image!\n";
  const std::string placeholder = "Export entry 'zero' at 0000:00000000 names no section of the image!\n";
  auto start = [](loaded_image& image) {
    reset_process_state();
    image = load_into_peinfo(build_test_image(default_test_image()));
    add_export(1, 0x10, "good");
    add_export(2, 0x20, "other");
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, check_map_entries(image.bytes.get(), peinfo));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
  };
  loaded_image image;
  {
    SCOPED_TRACE("an entry added after the pass");
    start(image);
    add_export(4, 0x20, "beyond");
    testing::internal::CaptureStdout();
    EXPECT_EQ(-2, check_export_segments(peinfo));
    EXPECT_EQ(beyond, testing::internal::GetCapturedStdout());
  }
  {
    SCOPED_TRACE("a section table that lost sections");
    start(image);
    test_image_desc one_section = default_test_image();
    one_section.sections.resize(1);
    std::vector<std::uint8_t> smaller = build_test_image(one_section);
    ASSERT_EQ(0, read_sections_list(smaller.data(), static_cast<std::uint32_t>(smaller.size()), peinfo));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-2, check_export_segments(peinfo));
    EXPECT_EQ("Export entry 'other' at 0002:00000020 names no section of the image!\n",
              testing::internal::GetCapturedStdout());
  }
  {
    SCOPED_TRACE("a pass that let slot 0 through answers only that question");
    reset_process_state();
    image = load_into_peinfo(build_test_image(default_test_image()));
    add_export(0, 0, "zero");
    EXPECT_EQ(0, check_export_segments(peinfo, true));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-2, check_export_segments(peinfo));
    EXPECT_EQ(placeholder, testing::internal::GetCapturedStdout());
  }
  {
    SCOPED_TRACE("entries sorted and dropped after the pass");
    start(image);
    std::swap(peinfo.exports[0], peinfo.exports[1]);
    peinfo.exports[1] = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, check_export_segments(peinfo));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
  }
  reset_process_state();
}

// An export whose RVA lies where the export data goes would be taken for a
// forwarder; the bytes just outside that range are anyone's.
TEST(MapFile, CheckExportsOutsideTheExportData) {
  // The range checked is 0x60 bytes from RVA 0x4000, the start of .edata, so an offset below 0x60
  // is inside it.
  struct range_case {
    std::uint32_t offset;  // into .edata, at RVA 0x4000
    int result;
  };
  // The first and last byte inside the range, then the first byte behind it and the last of the
  // section's 0x200 bytes. Being in .edata is no error in itself; being among the export data is.
  const range_case cases[] = {{0x0, -2}, {0x5F, -2}, {0x60, 0}, {0x1FF, 0}};
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.offset);
    reset_process_state();
    loaded_image image = load_into_peinfo(build_test_image(image_with_edata()));
    // .edata is the fourth section, so segment 4 with offset 0x5F gives RVA 0x405F, the last
    // address refused.
    add_export(4, c.offset, "sym");
    peinfo.exports[0]->line = 3;
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.result, check_exports_outside_range(peinfo, 0x4000, 0x60, ".edata"));
    std::string out = testing::internal::GetCapturedStdout();
    if (c.result == 0) {
      EXPECT_EQ("", out);
    } else {
      // The message repeats the entry in the .MAP file's own form, segment and offset, with its
      // line number, so that it can be found there.
      char want[200];
      std::snprintf(
          want, sizeof want,
          "Export entry 'sym' (line 3) at 0004:%08X lies inside the export data that section '.edata' "
          "receives (RVA 00004000h, 00000060h bytes)!\n",
          static_cast<unsigned>(c.offset));
      EXPECT_EQ(want, out);
    }
  }
}
