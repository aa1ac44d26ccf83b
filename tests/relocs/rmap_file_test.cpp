// The relocation type names, the .RMAP reader's line rules and capacity, the
// relocation sort, the .RMAP writer's exact text, and the checks of a list
// against its image (on Wine's own DLLs too), checked through files in a
// scratch directory and the captured console output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "io/image_file.h"
#include "io/messages.h"
#include "io/text_lines.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/reloc_record.h"
#include "relocs/relocs.h"
#include "support/image_builder.h"
#include "support/loaded_image.h"
#include "support/process_state.h"
#include "support/reloc_lists.h"
#include "support/toolchain.h"

namespace {

// A file in the test temporary directory, unique to this process, removed
// when the test ends.
struct scratch_file {
  std::string path;
  explicit scratch_file(const std::string& name)
      : path(::testing::TempDir() + "relocs_rmap_" + std::to_string(::getpid()) + "_" + name) {
    // A file left by an earlier process with the same id is removed first, so a test may take it
    // that the path does not exist: the missing-file and refused-entry tests depend on that.
    std::remove(path.c_str());
  }
  ~scratch_file() { std::remove(path.c_str()); }
};

// Reads `text` as an .RMAP file into peinfo; returns the result and the output.
int read_rmap_text(const std::string& text, std::string& output) {
  scratch_file file("input.rmap");
  EXPECT_TRUE(write_text_file(file.path, text));
  testing::internal::CaptureStdout();
  int result = read_rmap(file.path.c_str(), peinfo.relocations, peinfo.relocation_lines);
  output = testing::internal::GetCapturedStdout();
  return result;
}

// Gives peinfo the default image's section table: .text, .data and .reloc at
// RVA 0x1000, 0x2000 and 0x3000.
void load_default_sections() {
  std::vector<std::uint8_t> bytes = build_test_image(default_test_image());
  ASSERT_EQ(0, read_sections_list(bytes.data(), static_cast<std::uint32_t>(bytes.size()), peinfo));
  ASSERT_EQ(3, peinfo.sections_count);
}

void set_relocations(const std::vector<relocation_entry>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) peinfo.relocations[i] = list[i];
  peinfo.relocations_count = static_cast<std::int32_t>(list.size());
}

const char rmap_header_for_x[] =
    "; Relocations list file for x.dll\n"
    "; This file can be loaded by Kolvant in order to\n"
    "; rebuild relocation table inside target PE file.\n"
    "\n";

TEST(RmapFile, RecognizeMethodMatchesWholeNamesIgnoringCase) {
  struct name_case {
    const char* name;
    int want;
  };
  // The result is the type's index in relocation_methods, or -1. Names must match from end to end:
  // TYPE1 is a prefix of TYPE15 but no name itself, HIGHLOW with a trailing blank or CR is
  // refused, and a bare number is not taken as a type. TYPE75 has the length and last character of
  // TYPE15, so it takes a comparison of the remaining ones to tell them apart.
  const name_case cases[] = {
      {"HIGHLOW", 3},
      {"highlow", 3},
      {"HighLow", 3},
      {"ABSOLUTE", 0},
      {"absolute", 0},
      {"HIGH", 1},
      {"low", 2},
      {"highadj", 4},
      {"mips_jmpaddr", 5},
      {"Ia64_Imm64", 9},
      {"dir64", 10},
      {"TYPE6", 6},
      {"type15", 15},
      {"", -1},
      {"HIGHLO", -1},
      {"HIGHLOWX", -1},
      {" HIGHLOW", -1},
      {"HIGHLOW ", -1},
      {"TYPE16", -1},
      {"TYPE1", -1},
      {"3", -1},
      {"HIGH LOW", -1},
      {"HIGHLOW\r", -1},
      // The length and the last letter pick one candidate; the rest must match too.
      {"HIGHLAW", -1},
      {"XIGHLOW", -1},
      {"highadw", -1},
      {"TYPE1", -1},
      {"TYPE75", -1},
      {"DIR6", -1},
      // One past the longest name, and far past it.
      {"MIPS_JMPADDRX", -1},
      {"mips_jmpaddr_mips_jmpaddr", -1},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(std::string("name '") + c.name + "'");
    EXPECT_EQ(c.want, recognize_relocation_method(c.name, std::strlen(c.name)));
  }
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(relocation_methods[i]);
    EXPECT_EQ(i, recognize_relocation_method(relocation_methods[i], std::strlen(relocation_methods[i])));
  }
}

TEST(RmapFile, ReadAppliesTheLineRules) {
  struct read_case {
    const char* name;
    std::string text;
    int want_result;
    std::string want_output;
    std::vector<relocation_entry> want_entries;  // checked only on success
  };
  const std::string long_comment_line = "0001:00000010 HIGHLOW ;" + std::string(5000, 'a') + "\n";
  const read_case cases[] = {
      {"only comments and blank lines",
       "; Relocations list file for x.dll\n\n   \t\n;\n  ; indented comment\n",
       0,
       "Got 0 entries from .RMAP file.\n",
       {}},
      {"empty file", "", 0, "Got 0 entries from .RMAP file.\n", {}},
      {"plain title on the first line",
       "Relocations of x.dll\n0001:00000010 HIGHLOW\n",
       -2,
       "Relocation entry 0 (line 1) does not start with 4-digit segment number!\n",
       {}},
      {"segment without a leading zero",
       "0001:00000010 HIGHLOW\n1000:00000010 HIGHLOW\n",
       -2,
       "Relocation entry 1 (line 2) does not start with 4-digit segment number!\n",
       {}},
      {"lines indented with blanks and tabs",
       "  0001:00000010       HIGHLOW  ; RVA=0x00001010\n\t\t0002:00000004 DIR64\n",
       2,
       "Got 2 entries from .RMAP file.\n",
       {entry(1, 0x10, 3), entry(2, 4, 10)}},
      {"short form with a trailing comment",
       "0001:10 highlow ; anything\n",
       1,
       "Got 1 entries from .RMAP file.\n",
       {entry(1, 0x10, 3)}},
      {"last line without a line feed",
       "0003:0000ABCD TYPE15",
       1,
       "Got 1 entries from .RMAP file.\n",
       {entry(3, 0xABCD, 15)}},
      {"CR LF line ends",
       "; header\r\n\r\n0001:00000010 HIGHLOW\r\n0002:0000FFFF DIR64\r\n",
       2,
       "Got 2 entries from .RMAP file.\n",
       {entry(1, 0x10, 3), entry(2, 0xFFFF, 10)}},
      {"joined by cmd's copy: a Ctrl-Z as the last byte ends the file",
       "; header\r\n0001:00000010 HIGHLOW\r\n0002:0000FFFF DIR64\r\n\x1A",
       2,
       "Got 2 entries from .RMAP file.\n",
       {entry(1, 0x10, 3), entry(2, 0xFFFF, 10)}},
      {"a Ctrl-Z before the last line feed is a line of its own",
       "0001:00000010 HIGHLOW\n\x1A\n",
       -2,
       "Relocation entry 1 (line 2) does not start with 4-digit segment number!\n",
       {}},
      {"blank between colon and offset",
       "0001: 20 LOW\n",
       1,
       "Got 1 entries from .RMAP file.\n",
       {entry(1, 0x20, 2)}},
      {"type name cut off by the comment sign",
       "0001:00000010 HIGHLOW;x\n",
       -2,
       "Error reading relocation entry 0 (line 1)!\n",
       {}},
      {"no type name", "0001:00000010\n", -2, "Error reading relocation entry 0 (line 1)!\n", {}},
      {"no type name, only blanks after the offset",
       "0001:00000010   \t \n",
       -2,
       "Error reading relocation entry 0 (line 1)!\n",
       {}},
      {"unknown type name",
       "0001:00000010 HIGHLOW\n0001:00000020 FARCALL\n",
       -2,
       "Error reading relocation entry 1 (line 2)!\n",
       {}},
      {"no colon", "0001 00000010 HIGHLOW\n", -2, "Error reading relocation entry 0 (line 1)!\n", {}},
      {"no offset digits", "0001:HIGHLOW\n", -2, "Error reading relocation entry 0 (line 1)!\n", {}},
      {"comment and blank lines in the middle count in line numbers",
       "; header\n0001:00000010 HIGHLOW\n; a comment\n\n0001:00000020 HIGHLOW\n0001:00000030 BOGUS\n",
       -2,
       "Error reading relocation entry 2 (line 6)!\n",
       {}},
      {"a line longer than the line buffer is one line; the rest is dropped",
       long_comment_line + "0001:00000020 LOW\n",
       2,
       "Got 2 entries from .RMAP file.\n",
       {entry(1, 0x10, 3), entry(1, 0x20, 2)}},
      // The number rules are the scanner's (text_lines_test.cpp); this row
      // shows the reader goes through it.
      {"offset wider than 32 bits",
       "0001:100000000 HIGHLOW\n",
       -2,
       "Error reading relocation entry 0 (line 1)!\n",
       {}},
      {"segment 0", "0000:00000008 HIGHLOW\n", 1, "Got 1 entries from .RMAP file.\n", {entry(0, 8, 3)}},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    std::string output;
    int result = read_rmap_text(c.text, output);
    EXPECT_EQ(c.want_result, result);
    EXPECT_EQ(c.want_output, output);
    if (result == c.want_result && result >= 0) {
      EXPECT_EQ(describe_list(c.want_entries), describe_list(peinfo.relocations, result));
    }
  }
}

TEST(RmapFile, ReadGivesEveryTypeNameItsNumber) {
  reset_process_state();
  std::string text;
  for (int i = 0; i < 16; ++i) {
    char line[64];
    // Offsets differ by type (type 10 gets 0x28), so an entry that ended up in the wrong slot
    // shows even if its type were right.
    std::snprintf(line, sizeof line, "0002:%08X %s\n", i * 4, relocation_methods[i]);
    text += line;
  }
  std::string output;
  ASSERT_EQ(16, read_rmap_text(text, output));
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(relocation_methods[i]);
    EXPECT_EQ(describe(entry(2, static_cast<std::uint32_t>(i * 4), static_cast<std::uint8_t>(i))),
              describe(peinfo.relocations[i]));
  }
}

// The reader takes the layout its writer uses a word at a time and every
// other line through the general scanner; both must give the same fields
// and the same refusals. Lines near that layout, each broken in one of the
// ways that layout's scan has to notice, go through the reader and, one
// by one, through the scanner and the type lookup. Thousands of them in one
// file put lines at every place of the reader's blocks.
TEST(RmapFile, ReadTakesEveryLineAsTheGeneralScannerDoes) {
  std::mt19937 rng(2029);
  auto pick = [&rng](const std::vector<std::string>& choices) {
    return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(rng)];
  };
  auto chance = [&rng](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  auto hex_run = [&](int digits) {
    static const char hex[] = "0123456789abcdefABCDEF";
    std::string text;
    for (int i = 0; i < digits; ++i) text += hex[std::uniform_int_distribution<int>(0, 21)(rng)];
    // Now and then a byte just outside the digits' ranges.
    if (chance(8))
      text[static_cast<std::size_t>(std::uniform_int_distribution<int>(0, digits - 1)(rng))] =
          pick({"/", ":", "@", "G", "`", "g", "\xB0"})[0];
    return text;
  };
  auto name = [&]() {
    std::string text = relocation_methods[std::uniform_int_distribution<int>(0, 15)(rng)];
    for (char& c : text)
      if (chance(10) && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (chance(8)) text += pick({"X", "W", "\x01", "\x7F", "\xC3\xA9", "_LONGER_NAME"});
    if (chance(5))
      text.insert(static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 3)(rng)),
                  pick({"\x01", "\x1F", "\t", "\xE1"}));
    if (chance(4)) text = text.substr(0, text.size() - 1);
    return text;
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 6000; ++i) {
    std::string line =
        std::string(static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 3)(rng)), ' ');
    line += "0" + hex_run(3);
    line += chance(3) ? pick({";", " ", "x"}) : ":";
    line += chance(4) ? pick({"0x" + hex_run(6), hex_run(7), hex_run(9), "0" + hex_run(8)}) : hex_run(8);
    if (chance(5)) line += pick({"G", "\x01", "x", "\xC3"});
    line += std::string(static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 20)(rng)), ' ');
    if (chance(5)) line += pick({"\t", "\v", "\f", " \t "});
    line += name();
    line += pick({"", "", "  ; RVA=0x00001004", "\r", "\t; x", " \x01", "\x01", "\xC3"});
    lines.push_back(line);
  }
  // What the reader must make of each line: the general scanner's fields
  // and the type lookup, or a refusal.
  struct expected {
    bool taken;
    relocation_entry entry;
  };
  std::vector<expected> want;
  for (const std::string& line : lines) {
    relocation_entry e{};
    const char* found = nullptr;
    std::size_t length = 0;
    int method = -1;
    if (scan_segment_fields(skip_white_space(line.c_str()), e.seg, e.offset, found, length) == 3)
      method = recognize_relocation_method(found, length);
    e.method = static_cast<std::uint8_t>(method < 0 ? 0 : method);
    want.push_back({method >= 0, e});
  }
  std::string taken_text;
  std::vector<relocation_entry> taken;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!want[i].taken) continue;
    taken_text += lines[i] + "\n";
    taken.push_back(want[i].entry);
  }
  ASSERT_GT(taken.size(), 1000u);
  reset_process_state();
  std::string output;
  ASSERT_EQ(static_cast<int>(taken.size()), read_rmap_text(taken_text, output));
  EXPECT_EQ(describe_list(taken), describe_list(peinfo.relocations, static_cast<int>(taken.size())));
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (relocation_line(peinfo.relocation_lines, static_cast<int>(i)) != static_cast<long>(i + 1)) {
      ADD_FAILURE() << "entry " << i << " has line "
                    << relocation_line(peinfo.relocation_lines, static_cast<int>(i));
      break;
    }
  }
  // The refused lines, each after a good one, in a file of its own.
  int refused = 0;
  for (std::size_t i = 0; i < lines.size() && refused < 300; ++i) {
    if (want[i].taken) continue;
    ++refused;
    SCOPED_TRACE(lines[i]);
    reset_process_state();
    ASSERT_EQ(-2, read_rmap_text("0001:00000000 HIGHLOW\n" + lines[i] + "\n", output));
    EXPECT_EQ("Error reading relocation entry 1 (line 2)!\n", output);
  }
  EXPECT_GT(refused, 100);
}

TEST(RmapFile, ReadPrintsHintsOnlyWhenVerbose) {
  struct hint_case {
    const char* name;
    std::string text;
    int want_result;
    std::string want_message;
    std::string want_hint;
  };
  // A line without a segment number and an entry that cannot be read have hints of their own, so
  // the two faults stay distinguishable; a good file has none.
  const hint_case cases[] = {
      {"invalid line", "Title\n", -2,
       "Relocation entry 0 (line 1) does not start with 4-digit segment number!\n",
       "Fix the .RMAP file with text editor and try again.\n"},
      {"unreadable entry", "0001:00000010 NOPE\n", -2, "Error reading relocation entry 0 (line 1)!\n",
       "Fix the .RMAP file and then retry.\n"},
      {"good file", "0001:00000010 HIGHLOW\n", 1, "Got 1 entries from .RMAP file.\n", ""},
  };
  for (const hint_case& c : cases) {
    for (int verbose_flag = 0; verbose_flag <= 1; ++verbose_flag) {
      SCOPED_TRACE(std::string(c.name) + (verbose_flag ? ", verbose" : ", quiet"));
      reset_process_state();
      verbose = verbose_flag;
      std::string output;
      EXPECT_EQ(c.want_result, read_rmap_text(c.text, output));
      EXPECT_EQ(c.want_message + (verbose_flag ? c.want_hint : ""), output);
    }
  }
}

TEST(RmapFile, ReadOfAMissingFileFailsWithMinusOne) {
  for (int verbose_flag = 0; verbose_flag <= 1; ++verbose_flag) {
    SCOPED_TRACE(verbose_flag ? "verbose" : "quiet");
    reset_process_state();
    verbose = verbose_flag;
    scratch_file missing("missing.rmap");
    testing::internal::CaptureStdout();
    int result = read_rmap(missing.path.c_str(), peinfo.relocations, peinfo.relocation_lines);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(-1, result);
    EXPECT_EQ("Can't open '" + missing.path + "' for reading!\n" +
                  (verbose_flag ? "Check if file name is correct, and you have rights to read it.\n" : ""),
              output);
  }
}

// The full list is MAX_RELOCATIONS entries; the capacity check comes before
// the line is scanned, so even a malformed entry line past it reports -6.
TEST(RmapFile, ReadHoldsExactlyTheCapacity) {
  std::string full;
  full.reserve(static_cast<std::size_t>(MAX_RELOCATIONS) * 22);
  char line[32];
  for (int i = 0; i < MAX_RELOCATIONS; ++i) {
    std::snprintf(line, sizeof line, "0001:%08X HIGHLOW\n", static_cast<unsigned>(i) * 2);
    full += line;
  }
  struct capacity_case {
    const char* name;
    std::string tail;
    int want_result;
    std::string want_output;
  };
  const capacity_case cases[] = {
      {"exactly full", "", MAX_RELOCATIONS, "Got 524287 entries from .RMAP file.\n"},
      {"full, then comment and blank lines", "; trailing comment\n\n   \n", MAX_RELOCATIONS,
       "Got 524287 entries from .RMAP file.\n"},
      {"one entry more", "0002:00000000 HIGHLOW\n", -6,
       "Too many (over 524287) relocations in .RMAP file!\n"},
      {"one malformed entry line more", "0zzz\n", -6, "Too many (over 524287) relocations in .RMAP file!\n"},
      {"a title line more", "Title\n", -2,
       "Relocation entry 524287 (line 524288) does not start with 4-digit segment number!\n"},
  };
  for (const capacity_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    verbose = 1;
    std::string output;
    EXPECT_EQ(c.want_result, read_rmap_text(full + c.tail, output));
    std::string hint = c.want_result == -6   ? "Strip the file or increase MAX_RELOCATIONS to fix this.\n"
                       : c.want_result == -2 ? "Fix the .RMAP file with text editor and try again.\n"
                                             : "";
    EXPECT_EQ(c.want_output + hint, output);
    EXPECT_EQ(describe(entry(1, (MAX_RELOCATIONS - 1) * 2, 3)),
              describe(peinfo.relocations[MAX_RELOCATIONS - 1]));
  }
}

TEST(RmapFile, SortOrdersBySegmentThenOffset) {
  struct sort_case {
    const char* name;
    std::vector<relocation_entry> input;
    std::vector<relocation_entry> want;
  };
  // Keys are the segment, then the offset, both unsigned: 0x80000000 sorts after 0x7FFFFFFF and
  // segment 0x8000 after 1. The type is no key, so entries at one place keep their order; types 3,
  // 10, 1, 0 at offset 0x10 come out in that same order behind the entry at 0x08.
  const sort_case cases[] = {
      {"three entries",
       {entry(2, 0x10, 3), entry(1, 0x20, 3), entry(1, 0x10, 3)},
       {entry(1, 0x10, 3), entry(1, 0x20, 3), entry(2, 0x10, 3)}},
      {"equal keys keep their file order",
       {entry(1, 0x10, 3), entry(1, 0x10, 10), entry(1, 0x08, 3), entry(1, 0x10, 1), entry(1, 0x10, 0)},
       {entry(1, 0x08, 3), entry(1, 0x10, 3), entry(1, 0x10, 10), entry(1, 0x10, 1), entry(1, 0x10, 0)}},
      {"the type takes no part",
       {entry(1, 0x20, 1), entry(1, 0x10, 15)},
       {entry(1, 0x10, 15), entry(1, 0x20, 1)}},
      {"keys compare unsigned",
       {entry(0xFFFF, 0, 3), entry(0x8000, 0, 3), entry(1, 0xFFFFFFFF, 3), entry(1, 0x80000000, 3),
        entry(1, 0x7FFFFFFF, 3), entry(0, 0, 3)},
       {entry(0, 0, 3), entry(1, 0x7FFFFFFF, 3), entry(1, 0x80000000, 3), entry(1, 0xFFFFFFFF, 3),
        entry(0x8000, 0, 3), entry(0xFFFF, 0, 3)}},
      {"already in order",
       {entry(1, 1, 3), entry(1, 2, 3), entry(2, 0, 3)},
       {entry(1, 1, 3), entry(1, 2, 3), entry(2, 0, 3)}},
      {"one entry", {entry(5, 5, 5)}, {entry(5, 5, 5)}},
      {"no entries", {}, {}},
  };
  for (const sort_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<relocation_entry> list = c.input;
    // Its key (0, 0) is the lowest possible, so a sort that ran one entry too far would pull it
    // forward past any higher key. It also gives the empty list a valid data() pointer.
    list.push_back(entry(0, 0, 9));  // beyond the count: must stay where it is
    relocation_sort(list.data(), static_cast<int>(c.input.size()));
    EXPECT_EQ(describe_list(c.want), describe_list(list.data(), static_cast<int>(c.input.size())));
    EXPECT_EQ(describe(entry(0, 0, 9)), describe(list.back()));
  }
}

// The order the neighbour-exchange passes give, written out plainly.
void reference_bubble_sort(std::vector<relocation_entry>& list) {
  // Passes repeat until one finds nothing to exchange, so the cost grows with the square of the
  // size; lists compared with this sort have to stay short, 1500 entries at most here.
  for (bool exchanged = true; exchanged;) {
    exchanged = false;
    for (std::size_t i = 1; i < list.size(); ++i) {
      relocation_entry& a = list[i - 1];
      relocation_entry& b = list[i];
      // Both comparisons are strict: equal keys are not exchanged, which keeps their order and
      // lets the loop end. With >= two equal neighbours would change places for ever.
      if (a.seg > b.seg || (a.seg == b.seg && a.offset > b.offset)) {
        std::swap(a, b);
        exchanged = true;
      }
    }
  }
}

TEST(RmapFile, SortMatchesNeighbourExchangesOnRandomLists) {
  std::mt19937 random(20240611);
  const int sizes[] = {2, 3, 17, 256, 1500};
  for (int size : sizes) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("size " + std::to_string(size) + ", round " + std::to_string(round));
      // Narrow ranges make many equal keys, whose order the sort must keep.
      std::uint32_t offset_range = round % 2 == 0 ? 8 : 0xFFFFFFFF;
      std::vector<relocation_entry> list;
      for (int i = 0; i < size; ++i) {
        // The range is widened to 64 bits before 1 is added; in 32 bits 0xFFFFFFFF + 1 would be 0
        // and the remainder undefined. Segments 0 to 3 and 8 offsets make 32 keys in the narrow
        // rounds, so 1500 entries must share them.
        list.push_back(
            entry(static_cast<std::uint16_t>(random() % 4),
                  static_cast<std::uint32_t>(random() % (static_cast<std::uint64_t>(offset_range) + 1)),
                  static_cast<std::uint8_t>(random() % 16)));
      }
      std::vector<relocation_entry> want = list;
      reference_bubble_sort(want);
      relocation_sort(list.data(), size);
      EXPECT_EQ(describe_list(want), describe_list(list));
    }
  }
}

TEST(RmapFile, SortTurnsAFullReversedListAround) {
  reset_process_state();
  for (int i = 0; i < MAX_RELOCATIONS; ++i) {
    // k is the place the entry belongs in. A segment takes up to 65536 entries 4 bytes apart: slot
    // 0 gets k = 524286, which is segment 8, offset 65534 * 4. A fully reversed list would need
    // about 137 thousand million neighbour exchanges, so a sort that worked that way would not
    // finish here in useful time.
    int k = MAX_RELOCATIONS - 1 - i;
    peinfo.relocations[i] =
        entry(static_cast<std::uint16_t>(1 + k / 65536), static_cast<std::uint32_t>(k % 65536) * 4, 3);
  }
  relocation_sort(peinfo.relocations, MAX_RELOCATIONS);
  for (int i = 0; i < MAX_RELOCATIONS; ++i) {
    const relocation_entry want =
        entry(static_cast<std::uint16_t>(1 + i / 65536), static_cast<std::uint32_t>(i % 65536) * 4, 3);
    // Compared field by field and stopped at the first difference, so that half a million entries
    // are not turned into text when nothing is wrong.
    if (peinfo.relocations[i].seg != want.seg || peinfo.relocations[i].offset != want.offset) {
      FAIL() << "slot " << i << ": " << describe(peinfo.relocations[i]) << ", want " << describe(want);
    }
  }
}

TEST(RmapFile, CreateWritesTheExactText) {
  struct write_case {
    const char* name;
    std::vector<relocation_entry> list;
    std::string want_lines;
  };
  // The RVA in the comment is the section's RVA plus the offset, in 32 bits: 0x2000 + 0xFFFFF000
  // wraps to 0x1000. The slot is the segment's low six bits, so 0x41 uses slot 1, .text, while the
  // line keeps 0041. Slot 0 has RVA 0x0F000000. Type names are padded to 8 columns; a longer one
  // is written whole and moves the comment to the right.
  const write_case cases[] = {
      {"no entries", {}, ""},
      {"entries in list order with their RVAs",
       {entry(2, 0xABC, 10), entry(1, 0x10, 3), entry(3, 0, 1)},
       "  0002:00000ABC       DIR64    ; RVA=0x00002ABC\n"
       "  0001:00000010       HIGHLOW  ; RVA=0x00001010\n"
       "  0003:00000000       HIGH     ; RVA=0x00003000\n"},
      {"long names written whole",
       {entry(1, 4, 5), entry(1, 8, 9), entry(1, 12, 0), entry(1, 16, 4)},
       "  0001:00000004       MIPS_JMPADDR ; RVA=0x00001004\n"
       "  0001:00000008       IA64_IMM64 ; RVA=0x00001008\n"
       "  0001:0000000C       ABSOLUTE ; RVA=0x0000100C\n"
       "  0001:00000010       HIGHADJ  ; RVA=0x00001010\n"},
      {"segment 0 resolves to the placeholder slot",
       {entry(0, 0x20, 3)},
       "  0000:00000020       HIGHLOW  ; RVA=0x0F000020\n"},
      {"segment slot taken from the low six bits",
       {entry(0x41, 0x20, 3)},
       "  0041:00000020       HIGHLOW  ; RVA=0x00001020\n"},
      {"RVA added in 32 bits",
       {entry(2, 0xFFFFF000, 2)},
       "  0002:FFFFF000       LOW      ; RVA=0x00001000\n"},
  };
  for (const write_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    // The writer works out RVAs from peinfo's section table, so the table has to be there before
    // create_rmap runs; the list goes in afterwards and is written in the order given, unsorted.
    load_default_sections();
    set_relocations(c.list);
    scratch_file file("out.rmap");
    testing::internal::CaptureStdout();
    int status = create_rmap(file.path.c_str(), "out\\sub/x.dll", peinfo);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, status);
    EXPECT_EQ("Written " + std::to_string(c.list.size()) + " entries into .RMAP file.\n", output);
    EXPECT_EQ(rmap_header_for_x + c.want_lines, read_text_file(file.path));
  }
}

TEST(RmapFile, CreateNamesTheImageWithoutItsDirectories) {
  struct name_case {
    const char* image_name;
    const char* want;
  };
  // Both kinds of slash separate directories, in any mixture, and the last one of either kind
  // counts; the letters of the name keep their case.
  const name_case cases[] = {
      {"out\\sub/x.dll", "x.dll"},      {"out/sub\\x.dll", "x.dll"},   {"x.dll", "x.dll"},
      {"/abs/path/lib.dll", "lib.dll"}, {"C:\\w\\LIB.DLL", "LIB.DLL"},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.image_name);
    reset_process_state();
    load_default_sections();
    std::FILE* out = std::tmpfile();
    ASSERT_NE(nullptr, out);
    write_rmap_text(out, c.image_name, peinfo);
    // A stream that was written must be repositioned before it is read; the rewind also goes back
    // to the first line, the one under test.
    std::rewind(out);
    char first[256] = {};
    ASSERT_NE(nullptr, std::fgets(first, sizeof first, out));
    std::fclose(out);
    EXPECT_EQ(std::string("; Relocations list file for ") + c.want + "\n", first);
  }
}

TEST(RmapFile, CreateRefusesAnEntryWithoutASection) {
  for (int verbose_flag = 0; verbose_flag <= 1; ++verbose_flag) {
    SCOPED_TRACE(verbose_flag ? "verbose" : "quiet");
    reset_process_state();
    verbose = verbose_flag;
    load_default_sections();
    // Entries 1 and 2 both name slots the 3-section image lacks, 4 and 5; the message must tell of
    // the first and stop there.
    set_relocations({entry(1, 0x10, 3), entry(4, 0x10, 3), entry(5, 0, 3)});
    scratch_file file("refused.rmap");
    testing::internal::CaptureStdout();
    int status = create_rmap(file.path.c_str(), "x.dll", peinfo);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(-2, status);
    EXPECT_EQ(
        std::string("Relocation entry 1 at 0004:00000010 names no section of the image!\n") +
            (verbose_flag ? "The image has 3 sections; fix the segment number in the .RMAP file.\n" : ""),
        output);
    // The whole list is checked before the file is opened, so a fault in entry 1 leaves no file
    // with entry 0 in it.
    EXPECT_NE(0, ::access(file.path.c_str(), F_OK)) << "no file may be written";
  }
}

TEST(RmapFile, CreateRefusedLeavesAnExistingFileAlone) {
  reset_process_state();
  load_default_sections();
  set_relocations({entry(0x3F, 0, 3)});  // slot 63 of a 3-section image
  scratch_file file("kept.rmap");
  // Opening the file for writing would empty it at once, so the old text surviving shows that the
  // refusal comes before the open.
  ASSERT_TRUE(write_text_file(file.path, "old content\n"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(-2, create_rmap(file.path.c_str(), "x.dll", peinfo));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("old content\n", read_text_file(file.path));
}

TEST(RmapFile, CreateReportsAFileThatCannotBeCreated) {
  for (int verbose_flag = 0; verbose_flag <= 1; ++verbose_flag) {
    SCOPED_TRACE(verbose_flag ? "verbose" : "quiet");
    reset_process_state();
    verbose = verbose_flag;
    load_default_sections();
    // The file cannot be created because its directory does not exist; the status -1 sets this
    // apart from the -2 for a bad entry.
    std::string path = ::testing::TempDir() + "relocs_no_such_directory/out.rmap";
    testing::internal::CaptureStdout();
    int status = create_rmap(path.c_str(), "x.dll", peinfo);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(-1, status);
    EXPECT_EQ("Can't create file '" + path + "'!\n" +
                  (verbose_flag ? "Check if you have rights to write to it.\n" : ""),
              output);
  }
}

TEST(RmapFile, WrittenFileReadsBackIntoTheSameEntries) {
  reset_process_state();
  load_default_sections();
  std::mt19937 random(7);
  std::vector<relocation_entry> list;
  for (int i = 0; i < 16; ++i)
    list.push_back(entry(1, static_cast<std::uint32_t>(i) * 2, static_cast<std::uint8_t>(i)));
  for (int i = 0; i < 500; ++i) {
    list.push_back(entry(static_cast<std::uint16_t>(random() % 4), static_cast<std::uint32_t>(random()),
                         static_cast<std::uint8_t>(random() % 16)));
  }
  list.push_back(entry(0x43, 0xFFFFFFFF, 3));  // written as 0043, still slot 3
  set_relocations(list);
  scratch_file file("roundtrip.rmap");
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, create_rmap(file.path.c_str(), "x.dll", peinfo));
  peinfo.relocations_count = 0;
  for (std::size_t i = 0; i < list.size(); ++i) peinfo.relocations[i] = entry(0x7777, 0x77777777, 7);
  int count = read_rmap(file.path.c_str(), peinfo.relocations, peinfo.relocation_lines);
  std::string output = testing::internal::GetCapturedStdout();
  ASSERT_EQ(static_cast<int>(list.size()), count);
  EXPECT_EQ(describe_list(list), describe_list(peinfo.relocations, count));
  EXPECT_EQ("Written 517 entries into .RMAP file.\nGot 517 entries from .RMAP file.\n", output);
}

}  // namespace

// Entries remember their line, which the image checks name, also once the
// sort has moved them; a list read from an image has none.
TEST(RmapFile, ReadKeepsEachEntrysLine) {
  reset_process_state();
  std::string out;
  ASSERT_EQ(2, read_rmap_text("; header\n\n  0001:00000010 HIGHLOW\n; note\n0001:20 DIR64\n", out));
  EXPECT_EQ((std::vector<long>{3, 5}), lines_of(peinfo.relocation_lines, 2));

  // Out of order, with runs of consecutive lines and gaps between them.
  const std::string text =
      "; header\n0002:00000010 HIGHLOW\n0002:00000000 HIGHLOW\n\n0001:00000030 LOW\n0001:00000010 LOW\n"
      "0001:00000010 HIGH\n; gap\n\n0001:00000000 DIR64\n0002:00000000 LOW\n";
  ASSERT_EQ(7, read_rmap_text(text, out));
  EXPECT_EQ((std::vector<long>{2, 3, 5, 6, 7, 10, 11}), lines_of(peinfo.relocation_lines, 7));
  relocation_sort(peinfo.relocations, 7, &peinfo.relocation_lines);
  EXPECT_EQ(
      (std::vector<std::string>{"0001:00000000/10", "0001:00000010/2", "0001:00000010/1", "0001:00000030/2",
                                "0002:00000000/3", "0002:00000000/2", "0002:00000010/3"}),
      describe_list(peinfo.relocations, 7));
  EXPECT_EQ((std::vector<long>{10, 6, 7, 5, 3, 11, 2}), lines_of(peinfo.relocation_lines, 7));
  // A second sort of a moved list keeps them too.
  std::reverse(peinfo.relocations, peinfo.relocations + 7);
  std::reverse(peinfo.relocation_lines.origin.begin(), peinfo.relocation_lines.origin.end());
  relocation_sort(peinfo.relocations, 7, &peinfo.relocation_lines);
  EXPECT_EQ((std::vector<long>{10, 7, 6, 5, 11, 3, 2}), lines_of(peinfo.relocation_lines, 7));

  peinfo.relocation_lines = {};
  EXPECT_EQ((std::vector<long>{0, 0}), lines_of(peinfo.relocation_lines, 2));
}

// The bytes an entry fixes up (4 for HIGHLOW, 8 for DIR64, 2 for HIGH, LOW
// and HIGHADJ, 1 for the rest) must lie inside its section's extent and
// below SizeOfImage, and no two entries may share a byte. ABSOLUTE entries
// are padding and are never refused. Each case is checked in file order and
// reversed, so that both the one-pass and the sorting path are taken.
TEST(RmapFile, CheckRelocationEntriesAgainstTheImage) {
  test_image_desc desc;
  desc.sections = {
      {".text", 0x1000, 0x0400, 0, 0x400, 0x60000020},
      {".data", 0x2000, 0x0100, 0, 0x200, 0xC0000040},  // reaches 0x200 by its raw size
  };
  desc.size_of_image = 0x2180;
  struct check_case {
    const char* name;
    std::vector<relocation_entry> list;
    int result;
    std::string message;  // for the list in file order
  };
  const std::string hint =
      "The .RMAP file was made for another image, or the line is damaged; fix or remove it.\n";
  const check_case cases[] = {
      {"each type in the last bytes it may take",
       {entry(1, 0x3FC, 3), entry(1, 0x3F4, 10), entry(1, 0x3F0, 1), entry(1, 0x3F2, 2), entry(1, 0x3EE, 4),
        entry(2, 0x17F, 9), entry(2, 0x17E, 5), entry(2, 0x17D, 6)},
       0,
       ""},
      {"HIGHLOW one byte further",
       {entry(1, 0x3FD, 3)},
       -2,
       "Relocation entry 0 (line 10) at 0001:000003FD (HIGHLOW, 4 bytes) runs past the end of section "
       "'.text' "
       "(00000400h bytes)!\n"},
      {"DIR64 in the last 4 bytes",
       {entry(1, 0x3FC, 10)},
       -2,
       "Relocation entry 0 (line 10) at 0001:000003FC (DIR64, 8 bytes) runs past the end of section '.text' "
       "(00000400h bytes)!\n"},
      {"HIGHADJ on the last byte",
       {entry(1, 0x3FF, 4)},
       -2,
       "Relocation entry 0 (line 10) at 0001:000003FF (HIGHADJ, 2 bytes) runs past the end of section "
       "'.text' "
       "(00000400h bytes)!\n"},
      {"a one-byte type at the extent",
       {entry(1, 0x400, 7)},
       -2,
       "Relocation entry 0 (line 10) at 0001:00000400 (TYPE7, 1 byte) runs past the end of section '.text' "
       "(00000400h bytes)!\n"},
      {"inside the raw data, across SizeOfImage",
       {entry(2, 0x17E, 3)},
       -2,
       "Relocation entry 0 (line 10) at 0002:0000017E (HIGHLOW, 4 bytes) in section '.data' (00000200h "
       "bytes) "
       "runs past SizeOfImage (00002180h)!\n"},
      {"an offset that would wrap",
       {entry(1, 0xFFFFFFFE, 3)},
       -2,
       "Relocation entry 0 (line 10) at 0001:FFFFFFFE (HIGHLOW, 4 bytes) runs past the end of section "
       "'.text' "
       "(00000400h bytes)!\n"},
      {"ABSOLUTE anywhere, also where others are",
       {entry(1, 0x10, 3), entry(1, 0x10, 0), entry(1, 0x12, 0), entry(1, 0xFFFFFFF0, 0), entry(2, 0x1FF, 0)},
       0,
       ""},
      {"neighbours that touch do not overlap",
       {entry(1, 0x10, 3), entry(1, 0x14, 10), entry(1, 0x1C, 2), entry(1, 0x1E, 7), entry(1, 0x1F, 3)},
       0,
       ""},
      {"an exact duplicate",
       {entry(1, 0x10, 3), entry(1, 0x10, 3)},
       -2,
       "Relocation entries on lines 10 and 11 fix up overlapping bytes: HIGHLOW at 0001:00000010 and HIGHLOW "
       "at "
       "0001:00000010!\n"},
      {"HIGHLOW and DIR64 at one offset",
       {entry(1, 0x10, 3), entry(1, 0x10, 10)},
       -2,
       "Relocation entries on lines 10 and 11 fix up overlapping bytes: HIGHLOW at 0001:00000010 and DIR64 "
       "at "
       "0001:00000010!\n"},
      {"DIR64 reaching into the next HIGHLOW",
       {entry(1, 0x10, 10), entry(1, 0x17, 3)},
       -2,
       "Relocation entries on lines 10 and 11 fix up overlapping bytes: DIR64 at 0001:00000010 and HIGHLOW "
       "at "
       "0001:00000017!\n"},
      {"a long one covering a later short one across another",
       {entry(1, 0x10, 10), entry(1, 0x12, 7), entry(2, 0x10, 3)},
       -2,
       "Relocation entries on lines 10 and 11 fix up overlapping bytes: DIR64 at 0001:00000010 and TYPE7 at "
       "0001:00000012!\n"},
      {"a segment with no section",
       {entry(3, 0x10, 3)},
       -2,
       "Relocation entry 0 at 0003:00000010 names no section of the image!\n"},
  };
  // The overlaps are found by their own pass, or by the entry check's sweep
  // handed to it: both must say the same.
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int variant = 0; variant < 4; ++variant) {
      const bool reversed = variant % 2 == 1;
      const bool with_sweep = variant >= 2;
      SCOPED_TRACE(reversed ? "reversed" : "in file order");
      SCOPED_TRACE(with_sweep ? "swept by the entry check" : "own pass");
      reset_process_state();
      loaded_image image = load_into_peinfo(build_test_image(desc));
      std::vector<relocation_entry> list = c.list;
      std::vector<std::uint32_t> lines;
      for (std::size_t i = 0; i < list.size(); ++i) lines.push_back(static_cast<std::uint32_t>(10 + i));
      if (reversed) {
        std::reverse(list.begin(), list.end());
        std::reverse(lines.begin(), lines.end());
      }
      set_relocations(list);
      peinfo.relocation_lines = line_index_of(lines);
      verbose = 1;
      testing::internal::CaptureStdout();
      relocation_overlap_sweep swept;
      int status =
          check_relocation_entries(image.bytes.get(), peinfo, nullptr, with_sweep ? &swept : nullptr);
      if (status == 0) status = check_relocation_overlaps(peinfo, with_sweep ? &swept : nullptr);
      EXPECT_EQ(c.result, status);
      std::string out = testing::internal::GetCapturedStdout();
      if (c.result == 0) {
        EXPECT_EQ("", out);
      } else if (!reversed && c.list.size() == 1) {
        EXPECT_EQ(c.message + (c.message.find("names no section") == std::string::npos
                                   ? hint
                                   : "The image has 2 sections; fix the segment number in the .RMAP file.\n"),
                  out);
      } else if (!reversed) {
        EXPECT_EQ(c.message + "Remove one of the two lines from the .RMAP file.\n", out);
      }
    }
  }
}

// A full list of a linker's kind (ascending, no overlap) and the same list
// shuffled both pass; one duplicate added anywhere is found either way.
TEST(RmapFile, CheckRelocationEntriesOnAFullList) {
  test_image_desc desc;
  desc.sections = {{".text", 0x1000, 0x200000, 0, 0x200, 0x60000020}};
  reset_process_state();
  loaded_image image = load_into_peinfo(build_test_image(desc));
  std::vector<relocation_entry> list;
  for (int i = 0; i < MAX_RELOCATIONS; ++i) list.push_back(entry(1, static_cast<std::uint32_t>(i) * 4, 3));
  for (bool shuffled : {false, true}) {
    SCOPED_TRACE(shuffled ? "shuffled" : "ascending");
    if (shuffled) std::shuffle(list.begin(), list.end(), std::mt19937(5));
    set_relocations(list);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, check_relocation_entries(image.bytes.get(), peinfo));
    EXPECT_EQ(0, check_relocation_overlaps(peinfo));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    peinfo.relocations[MAX_RELOCATIONS / 2].offset = peinfo.relocations[7].offset + 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, check_relocation_entries(image.bytes.get(), peinfo));
    EXPECT_EQ(-2, check_relocation_overlaps(peinfo));
    const std::string own_pass = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, own_pass.find("fix up overlapping bytes"));
    // Handed the entry check's sweep, the overlap check names the same pair.
    relocation_overlap_sweep swept;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, check_relocation_entries(image.bytes.get(), peinfo, nullptr, &swept));
    EXPECT_EQ(-2, check_relocation_overlaps(peinfo, &swept));
    EXPECT_EQ(own_pass, testing::internal::GetCapturedStdout());
  }
  // An overlap at the end of a full list in order.
  std::sort(list.begin(), list.end(),
            [](const relocation_entry& a, const relocation_entry& b) { return a.offset < b.offset; });
  list.back().offset = list[list.size() - 2].offset + 3;
  set_relocations(list);
  relocation_overlap_sweep swept;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, check_relocation_entries(image.bytes.get(), peinfo, nullptr, &swept));
  EXPECT_TRUE(swept.done);
  EXPECT_EQ(MAX_RELOCATIONS - 2, swept.first);
  EXPECT_EQ(MAX_RELOCATIONS - 1, swept.second);
  EXPECT_EQ(-2, check_relocation_overlaps(peinfo, &swept));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("fix up overlapping bytes"));
}

// The entry check also says whether the list stands as relocation_sort
// leaves it, so that the run can skip that pass: exactly when sorting would
// change nothing.
TEST(RmapFile, CheckRelocationEntriesTellsWhetherTheListIsInOrder) {
  test_image_desc desc;
  desc.sections = {{".text", 0x1000, 0x2000, 0, 0x200, 0x60000020},
                   {".data", 0x3000, 0x2000, 0, 0x200, 0xC0000040}};
  reset_process_state();
  loaded_image image = load_into_peinfo(build_test_image(desc));
  struct order_case {
    const char* name;
    std::vector<relocation_entry> list;
  };
  // ABSOLUTE entries count for the order although they are not refused for range or overlap:
  // padding at 0x8 after 0x10 makes the list unsorted. A repeated place does not, since the sort
  // leaves equal keys alone. In the last case the flag has to drop at the very last entry.
  const order_case cases[] = {
      {"empty", {}},
      {"one", {entry(2, 0x10, 3)}},
      {"ascending over both segments", {entry(1, 0x10, 3), entry(1, 0x20, 3), entry(2, 0x0, 3)}},
      {"a repeated place", {entry(1, 0x10, 0), entry(1, 0x10, 0), entry(1, 0x20, 3)}},
      {"offsets out of order", {entry(1, 0x20, 3), entry(1, 0x10, 3)}},
      {"segments out of order", {entry(2, 0x0, 3), entry(1, 0x100, 3)}},
      {"padding out of order", {entry(1, 0x10, 3), entry(1, 0x8, 0)}},
      {"out of order only at the end",
       {entry(1, 0x0, 3), entry(1, 0x4, 3), entry(2, 0x8, 3), entry(1, 0x20, 3)}},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.name);
    set_relocations(c.list);
    // The sort itself sets the standard: a sorted copy is compared with the input, the type
    // included, so that an exchange of two entries at one place would be noticed too.
    std::vector<relocation_entry> sorted = c.list;
    relocation_sort(sorted.data(), static_cast<int>(sorted.size()));
    bool unchanged = true;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      unchanged = unchanged && sorted[i].seg == c.list[i].seg && sorted[i].offset == c.list[i].offset &&
                  sorted[i].method == c.list[i].method;
    }
    // Starts as the opposite of the expected answer, so a check that left it unset would fail.
    bool in_order = !unchanged;
    EXPECT_EQ(0, check_relocation_entries(image.bytes.get(), peinfo, &in_order));
    EXPECT_EQ(unchanged, in_order);
  }
}

// What a linker writes is never refused: the relocations of every DLL Wine
// ships, 32-bit and 64-bit, extracted into an .RMAP file and read back, pass
// the image checks against the DLL they came from.
TEST(RmapFile, WineDllRelocationsPassTheChecks) {
  const char* const dirs[] = {"/usr/lib/i386-linux-gnu/wine/i386-windows",
                              "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"};
  temp_dir scratch;
  const std::string rmap = scratch.file("x.rmap");
  for (const char* dir : dirs) {
    SCOPED_TRACE(dir);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
      KOLVANT_SKIP_OR_FAIL(std::string(dir) + " is missing (the wine32 and wine64 packages install it)");
    std::vector<std::string> dlls;
    for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
      if (item.path().extension() == ".dll") dlls.push_back(item.path().string());
    }
    std::sort(dlls.begin(), dlls.end());
    int checked = 0;
    long relocations = 0;
    for (const std::string& dll : dlls) {
      SCOPED_TRACE(dll);
      reset_process_state();
      image_buffer image;
      testing::internal::CaptureStdout();
      std::int32_t length = read_file_to_memory(dll.c_str(), image);
      bool extracted =
          length > 0 && read_sections_list(image.get(), static_cast<std::uint32_t>(length), peinfo) == 0 &&
          get_section_index(".reloc", peinfo) > 0 &&
          read_relocations_section(image.get(), static_cast<std::uint32_t>(length), peinfo) == 0 &&
          create_rmap(rmap.c_str(), "x.dll", peinfo) == 0;
      const int written = peinfo.relocations_count;
      const int read = extracted ? read_rmap(rmap.c_str(), peinfo.relocations, peinfo.relocation_lines) : -1;
      testing::internal::GetCapturedStdout();
      if (!extracted) continue;  // no .reloc: nothing to feed back
      ASSERT_EQ(written, read);
      peinfo.relocations_count = read;
      testing::internal::CaptureStdout();
      int status = check_relocation_entries(image.get(), peinfo);
      relocation_sort(peinfo.relocations, peinfo.relocations_count);
      if (status == 0) status = check_relocation_overlaps(peinfo);
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(0, status) << out;
      ++checked;
      relocations += read;
    }
    std::printf("[ wine     ] %s: %d DLLs with .reloc, %ld relocations, all accepted\n", dir, checked,
                relocations);
    EXPECT_GT(checked, 100);
  }
}
