// The line scanner behind both text readers: how far a line converts as
// " %hx:%lx %255s" would, the number rules (field width, leading zeros, 0x)
// and where a name ends. The readers' own tables keep one row each to show
// they go through it.
#include "io/text_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t UNSET_SEG = 0xBEEF;
constexpr std::uint32_t UNSET_OFFSET = 0xDEADBEEF;

}  // namespace

TEST(TextLines, ScanSegmentLine) {
  struct scan_case {
    const char* name;
    std::string line;
    int fields;  // what the scanner converts; the rest must stay unset
    std::uint16_t seg;
    std::uint32_t offset;
    std::string symbol;
  };
  const scan_case cases[] = {
      // Whole lines as the readers meet them.
      {"the .MAP writer's layout, Rva+Base column ignored",
       "  0001:00000010   foo                           10001010\n", 3, 1, 0x10, "foo"},
      {"the .RMAP writer's layout, comment ignored", "  0001:00000010       HIGHLOW  ; RVA=0x00001010\n", 3,
       1, 0x10, "HIGHLOW"},
      {"tab before the name", "0002:00000020\tbar\n", 3, 2, 0x20, "bar"},
      {"tabs before the segment", "\t\t0002:00000004 DIR64\n", 3, 2, 4, "DIR64"},
      {"CR LF line end", "0001:00000010 foo\r\n", 3, 1, 0x10, "foo"},
      {"no line feed", "0003:0000ABCD TYPE15", 3, 3, 0xABCD, "TYPE15"},
      {"a comment sign is part of the name", "0001:00000010 HIGHLOW;x\n", 3, 1, 0x10, "HIGHLOW;x"},
      {"short segment", "1:00000010 skipped\n", 3, 1, 0x10, "skipped"},
      {"short offset", "0001:10 highlow ; anything\n", 3, 1, 0x10, "highlow"},
      {"segment 0", "0000:00000008 HIGHLOW\n", 3, 0, 8, "HIGHLOW"},

      // Numbers: hexadecimal of either case, as wide as their field.
      {"lower-case hexadecimal digits", "000a:00abcdef low\n", 3, 0xA, 0xABCDEF, "low"},
      {"widest numbers that fit", "0000FFFF:FFFFFFFF top\n", 3, 0xFFFF, 0xFFFFFFFF, "top"},
      {"widest numbers with one leading zero", "0FFFF:FFFFFFFF HIGHLOW\n", 3, 0xFFFF, 0xFFFFFFFF, "HIGHLOW"},
      {"leading zeros beyond the field width", "000000000001:000000000000000010 z\n", 3, 1, 0x10, "z"},
      {"a hundred leading zeros", "0001:" + std::string(100, '0') + "10 z\n", 3, 1, 0x10, "z"},
      {"segment wider than 16 bits", "  010000:00000010   add\n", 0, 0, 0, ""},
      {"offset wider than 32 bits", "0001:100000000 foo\n", 1, 1, 0, ""},
      {"offset of 20 digits", "0001:FFFFFFFFFFFFFFFFFFFF foo\n", 1, 1, 0, ""},
      {"leading zeros do not hide a wide offset", "0001:0000100000000 foo\n", 1, 1, 0, ""},
      {"0x prefixes as %x takes them", "0x2:0X1f x\n", 3, 2, 0x1F, "x"},
      {"0x prefixes before leading zeros", "  0x0001:0x00000010   add\n", 3, 1, 0x10, "add"},
      {"0x prefix does not widen the field", "0x10000:0 foo\n", 0, 0, 0, ""},
      {"0x without a digit is the number 0", "0x:00000010 foo\n", 3, 0, 0x10, "foo"},
      {"0x offset without a digit, as %x reads it", "0001:0x foo\n", 3, 1, 0, "foo"},
      {"0X with a name right after it", "0001:0Xfoo\n", 3, 1, 0xF, "oo"},
      {"no sign, unlike %x", "0001:-10 foo\n", 1, 1, 0, ""},

      // Separators and missing fields.
      {"white space after the colon, as %lx skips it", "0001:   00000010 foo\n", 3, 1, 0x10, "foo"},
      {"missing colon", "0001 00000010 foo\n", 1, 1, 0, ""},
      {"blank before the colon", "0001 :00000010 foo\n", 1, 1, 0, ""},
      {"no offset digits", "0001:xyz foo\n", 1, 1, 0, ""},
      {"no offset digits before a type name", "0001:HIGHLOW\n", 1, 1, 0, ""},
      {"missing name", "0001:00000010\n", 2, 1, 0x10, ""},
      {"only white space after the offset", "0001:00000010 \t \r\n", 2, 1, 0x10, ""},
      {"empty line", "", 0, 0, 0, ""},
      {"white space only", " \t\v\f\r\n", 0, 0, 0, ""},
      {"a header word", "Preferred load address is 10000000\n", 0, 0, 0, ""},
      {"a comment line", "; Relocations list file for x.dll\n", 0, 0, 0, ""},

      // Names keep at most 255 characters, and the rest of the line waits.
      {"255-character name", "0001:00000004 " + std::string(255, 'H') + "\n", 3, 1, 4, std::string(255, 'H')},
      {"256-character name keeps its first 255", "0001:00000004 " + std::string(256, 'H') + "\n", 3, 1, 4,
       std::string(255, 'H')},
      {"300-character name keeps its first 255", "0001:00000010 " + std::string(300, 'n') + " 10001010\n", 3,
       1, 0x10, std::string(255, 'n')},
  };
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t seg = UNSET_SEG;
    std::uint32_t offset = UNSET_OFFSET;
    char symbol[256 + 8];
    std::string unset(sizeof symbol - 1, 'U');
    std::memcpy(symbol, unset.c_str(), sizeof symbol);
    EXPECT_EQ(c.fields, scan_segment_line(c.line.c_str(), seg, offset, symbol));
    EXPECT_EQ(c.fields >= 1 ? c.seg : UNSET_SEG, seg);
    EXPECT_EQ(c.fields >= 2 ? c.offset : UNSET_OFFSET, offset);
    // A name fills at most 256 bytes; the bytes after them stay as they were.
    EXPECT_EQ(c.fields >= 3 ? c.symbol : unset, std::string(symbol));
    if (c.fields >= 3) {
      EXPECT_EQ(unset.substr(c.symbol.size() + 1), std::string(symbol + c.symbol.size() + 1));
    }
  }
}

// Lines at the edges of the layout the writers use, four digits, a colon and
// eight digits: each reads as the general rules read it, and the name's
// length comes back with it.
TEST(TextLines, WritersLayoutAndItsNeighboursReadByTheSameRules) {
  struct layout_case {
    const char* name;
    std::string line;
    bool space_before_name;
    int fields;
    std::uint16_t seg;
    std::uint32_t offset;
    std::string symbol;
  };
  const layout_case cases[] = {
      {"the layout itself", "0001:00000010 HIGHLOW", false, 3, 1, 0x10, "HIGHLOW"},
      {"upper-case digits at both ends", "FFFF:FFFFFFFF x", false, 3, 0xFFFF, 0xFFFFFFFF, "x"},
      {"lower-case digits", "abcd:ef012345 x", false, 3, 0xABCD, 0xEF012345, "x"},
      {"nine offset digits, the first a zero", "0001:000000010 x", false, 3, 1, 0x10, "x"},
      {"nine significant offset digits", "0001:100000000 x", false, 1, 1, 0, ""},
      {"nine digits, three of them significant", "0001:0000001A0 x", false, 3, 1, 0x1A0, "x"},
      {"seven offset digits", "0001:0000001 x", false, 3, 1, 1, "x"},
      {"five segment digits", "00001:00000010 x", false, 3, 1, 0x10, "x"},
      {"three segment digits", "001:00000010 x", false, 3, 1, 0x10, "x"},
      {"0x before the segment", "0x01:00000010 x", false, 3, 1, 0x10, "x"},
      {"0x inside the offset's eight places", "0001:0x000010 x", false, 3, 1, 0x10, "x"},
      {"tab before the colon", "0001\t:00000010 x", false, 1, 1, 0, ""},
      {"tab after the colon", "0001:\t00000010 x", false, 3, 1, 0x10, "x"},
      {"tab before the name", "0001:00000010\tx", false, 3, 1, 0x10, "x"},
      {"a name glued to the offset", "0001:00000010xyz", false, 3, 1, 0x10, "xyz"},
      {"a name glued to the offset, space asked for", "0001:00000010xyz", true, 2, 1, 0x10, ""},
      {"a letter typed into the offset", "0001:0000001G x", false, 3, 1, 1, "G"},
      {"a letter typed into the offset, space asked for", "0001:0000001G x", true, 2, 1, 1, ""},
      {"the line ends after the offset", "0001:00000010", false, 2, 1, 0x10, ""},
      {"the line ends inside the offset", "0001:0000", false, 2, 1, 0, ""},
      {"the line ends at the colon", "0001:", false, 1, 1, 0, ""},
      {"a 256-character name after the layout", "0001:00000010 " + std::string(256, 'n'), false, 3, 1, 0x10,
       std::string(255, 'n')},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t seg = UNSET_SEG;
    std::uint32_t offset = UNSET_OFFSET;
    char symbol[256] = {};
    std::size_t length = 9999;
    EXPECT_EQ(c.fields, scan_segment_line(c.line.c_str(), seg, offset, symbol, c.space_before_name, &length));
    EXPECT_EQ(c.fields >= 1 ? c.seg : UNSET_SEG, seg);
    EXPECT_EQ(c.fields >= 2 ? c.offset : UNSET_OFFSET, offset);
    EXPECT_EQ(c.symbol, std::string(symbol));
    EXPECT_EQ(c.fields >= 3 ? c.symbol.size() : 9999, length);
    // The scan that leaves the name in place finds the same name, within the line.
    const char* name = nullptr;
    std::size_t name_length = 9999;
    seg = UNSET_SEG;
    offset = UNSET_OFFSET;
    EXPECT_EQ(c.fields,
              scan_segment_fields(c.line.c_str(), seg, offset, name, name_length, c.space_before_name));
    EXPECT_EQ(c.fields >= 1 ? c.seg : UNSET_SEG, seg);
    EXPECT_EQ(c.fields >= 2 ? c.offset : UNSET_OFFSET, offset);
    if (c.fields >= 3) {
      ASSERT_NE(nullptr, name);
      EXPECT_EQ(c.symbol, std::string(name, name_length));
      EXPECT_TRUE(name >= c.line.c_str() && name + name_length <= c.line.c_str() + c.line.size());
    } else {
      EXPECT_EQ(nullptr, name);
      EXPECT_EQ(9999u, name_length);
    }
  }
}

TEST(TextLines, SkipWhiteSpaceSkipsTheCLocalesSix) {
  struct skip_case {
    const char* name;
    std::string text;
    std::size_t skipped;
  };
  const skip_case cases[] = {
      {"nothing to skip", "0001", 0},
      {"empty text", "", 0},
      {"all six", " \t\n\v\f\r0001", 6},
      {"white space only", " \t\n\v\f\r", 6},
      {"no-break space is not white space", "\xA0 0001", 0},
      {"a NUL ends the text", std::string(" \0 x", 4), 1},
      {"control characters are not white space", "\x1C\x1F 1", 0},
  };
  for (const skip_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.c_str() + c.skipped, skip_white_space(c.text.c_str()));
  }
}

// The .MAP reader asks for white space before the name: a typo in the offset
// must make a bad line, not export the rest of the word.
TEST(TextLines, NameMustFollowWhiteSpaceWhenAsked) {
  struct space_case {
    const char* name;
    const char* line;
    int fields;
  };
  const space_case cases[] = {
      {"a letter typed into the offset", "0001:0000001G add\n", 2},
      {"a name glued to the offset", "0001:00000010xyz\n", 2},
      {"0x prefix then the name", "0001:0x foo\n", 3},
      {"tab before the name", "0001:00000010\tadd\n", 3},
      {"CR before the name", "0001:00000010\radd\n", 3},
  };
  for (const space_case& c : cases) {
    SCOPED_TRACE(c.line);
    std::uint16_t seg = 0;
    std::uint32_t offset = 0;
    char symbol[256] = {};
    EXPECT_EQ(c.fields, scan_segment_line(c.line, seg, offset, symbol, true));
    // Without the rule the scanner converts the name as %s would.
    EXPECT_EQ(3, scan_segment_line(c.line, seg, offset, symbol));
  }
}

using line_reader = bool (*)(text_input&, const char*&, long&);

// The general line reader and the inline one the text readers call, which
// must hand out exactly the same lines, counts and messages.
const struct {
  const char* name;
  line_reader read;
} line_readers[] = {{"read_text_line", read_text_line}, {"read_next_text_line", read_next_text_line}};

// Reads `text` through a line reader as the text readers do, from a
// temporary stream. Returns the lines, and in `status` what finishing gave.
static std::vector<std::string> read_lines(const std::string& text, long& line_number, int& status,
                                           line_reader read = read_next_text_line) {
  std::FILE* file = std::tmpfile();
  std::vector<std::string> got;
  if (file == nullptr) {
    ADD_FAILURE() << "no temporary file";
    return got;
  }
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  text_input input;
  attach_text_input(input, file, "tmp");
  line_number = 0;
  const char* line = nullptr;
  while (read(input, line, line_number)) got.push_back(line);
  status = finish_text_input(input);
  return got;
}

// Only the first line of a file loses a UTF-8 byte-order mark; elsewhere the
// bytes are text like any other.
TEST(TextLines, ByteOrderMarkIsDroppedFromTheFirstLineOnly) {
  struct bom_case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const bom_case cases[] = {
      {"mark before an entry",
       "\xEF\xBB\xBF"
       "0001:00000010 foo\n",
       {"0001:00000010 foo"}},
      {"mark alone on the first line", "\xEF\xBB\xBF\n0001:0 x\n", {"", "0001:0 x"}},
      {"mark on the second line stays",
       "a\n\xEF\xBB\xBF"
       "b\n",
       {"a",
        "\xEF\xBB\xBF"
        "b"}},
      {"two bytes of a mark stay",
       "\xEF\xBB"
       "0001\n",
       {"\xEF\xBB"
        "0001"}},
      {"no mark", "0001:0 x", {"0001:0 x"}},
  };
  for (const auto& reader : line_readers) {
    for (const bom_case& c : cases) {
      SCOPED_TRACE(std::string(reader.name) + ": " + c.name);
      long line_number = 0;
      int status = 1;
      EXPECT_EQ(c.lines, read_lines(c.text, line_number, status, reader.read));
      EXPECT_EQ(static_cast<long>(c.lines.size()), line_number);
      EXPECT_EQ(0, status);
    }
  }
}

// cmd's copy ends the files it joins with a Ctrl-Z: as the file's last byte
// it ends the file, wherever else it stands it is a byte like any other.
TEST(TextLines, CtrlZEndsTheFileOnlyAsItsLastByte) {
  struct ctrl_z_case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const ctrl_z_case cases[] = {
      {"after the last line end", "a\r\nb\r\n\x1A", {"a\r", "b\r"}},
      {"at the end of the last line", "a\nb\x1A", {"a", "b"}},
      {"the whole file", "\x1A", {}},
      {"at the end of a line longer than the buffer",
       std::string(4095, 'c') + "\x1A",
       {std::string(4095, 'c')}},
      {"followed by a line feed", "a\n\x1A\n", {"a", "\x1A"}},
      {"inside a line",
       "a\x1A"
       "b\n",
       {"a\x1A"
        "b"}},
      {"two at the end: only the last ends the file", "a\n\x1A\x1A", {"a", "\x1A"}},
  };
  for (const auto& reader : line_readers) {
    for (const ctrl_z_case& c : cases) {
      SCOPED_TRACE(std::string(reader.name) + ": " + c.name);
      long line_number = 0;
      int status = 1;
      EXPECT_EQ(c.lines, read_lines(c.text, line_number, status, reader.read));
      EXPECT_EQ(static_cast<long>(c.lines.size()), line_number);
      EXPECT_EQ(0, status);
    }
  }
}

// A physical line is one line however long it is: what does not fit the
// line buffer is dropped, never read as the next line. Files that are not
// 8-bit text are refused, with the line where that shows.
TEST(TextLines, LongLinesAndTextThatIsNotEightBit) {
  const std::string cut(4095, 'c');
  // Short lines over several read blocks, with a NUL byte some blocks on:
  // the inline reader takes most of them and must stop where the general one
  // does.
  std::string many;
  std::vector<std::string> many_lines;
  for (int i = 0; i < 6000; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "0001:%08X HIGHLOW", static_cast<unsigned>(i * 4));
    many += std::string(text) + (i % 3 == 0 ? "\r\n" : "\n");
    many_lines.push_back(std::string(text) + (i % 3 == 0 ? "\r" : ""));
  }
  const std::string many_then_nul = many + cut + "\n" + std::string("a\0b\n", 4) + many;
  std::vector<std::string> before_nul = many_lines;
  before_nul.push_back(cut);
  struct line_case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
    long line_number;
    int status;
    std::string message;
  };
  const line_case cases[] = {
      {"4094 characters and a line feed fit",
       std::string(4094, 'a') + "\nb\n",
       {std::string(4094, 'a'), "b"},
       2,
       0,
       ""},
      {"4095 characters and a line feed", cut + "\nb\n", {cut, "b"}, 2, 0, ""},
      {"4096 characters: the last is dropped", cut + "X\nb\n", {cut, "b"}, 2, 0, ""},
      {"a long comment hides no entry",
       ";" + std::string(5000, ' ') + "0001:00000010 HIGHLOW\n0001:4 LOW\n",
       {";" + std::string(4094, ' '), "0001:4 LOW"},
       2,
       0,
       ""},
      {"a line longer than a read block",
       std::string(200000, 'z') + "\r\nlast",
       {std::string(4095, 'z'), "last"},
       2,
       0,
       ""},
      {"a long last line without a line feed",
       "a\n" + std::string(9000, 'q'),
       {"a", std::string(4095, 'q')},
       2,
       0,
       ""},
      {"a short last line without a line feed", "a\nxyz", {"a", "xyz"}, 2, 0, ""},
      {"empty file", "", {}, 0, 0, ""},
      {"CR LF line ends keep their CR", "a\r\n\r\n", {"a\r", "\r"}, 2, 0, ""},
      {"UTF-16 little-endian",
       std::string("\xFF\xFE"
                   "0\0"
                   "0\0"
                   "\n\0",
                   8),
       {},
       0,
       -2,
       "'tmp' starts with a UTF-16 byte-order mark: it is not 8-bit text!\n"},
      {"UTF-16 big-endian",
       std::string("\xFE\xFF\0"
                   "0\0\n",
                   6),
       {},
       0,
       -2,
       "'tmp' starts with a UTF-16 byte-order mark: it is not 8-bit text!\n"},
      {"the mark alone",
       "\xFF\xFE",
       {},
       0,
       -2,
       "'tmp' starts with a UTF-16 byte-order mark: it is not 8-bit text!\n"},
      {"a UTF-16 mark after the first line is text", "a\n\xFF\xFE\n", {"a", "\xFF\xFE"}, 2, 0, ""},
      {"NUL in an entry line",
       std::string("a\n0001:00000010 fo\0o\nb\n", 24),
       {"a"},
       2,
       -2,
       "'tmp' holds a NUL byte on line 2: it is not 8-bit text!\n"},
      {"NUL in the dropped part of a long line",
       "x\n" + cut + std::string("yy\0y\nz\n", 7),
       {"x", cut},
       2,
       -2,
       "'tmp' holds a NUL byte on line 2: it is not 8-bit text!\n"},
      {"NUL right after the kept part",
       cut + std::string("\0\n", 2),
       {},
       1,
       -2,
       "'tmp' holds a NUL byte on line 1: it is not 8-bit text!\n"},
      {"NUL on the last line",
       std::string("a\n\0", 3),
       {"a"},
       2,
       -2,
       "'tmp' holds a NUL byte on line 2: it is not 8-bit text!\n"},
      {"short lines over several blocks", many, many_lines, 6000, 0, ""},
      {"a NUL byte blocks ahead", many_then_nul, before_nul, 6002, -2,
       "'tmp' holds a NUL byte on line 6002: it is not 8-bit text!\n"},
  };
  for (const auto& reader : line_readers) {
    for (const line_case& c : cases) {
      SCOPED_TRACE(std::string(reader.name) + ": " + c.name);
      long line_number = 0;
      int status = 1;
      testing::internal::CaptureStdout();
      std::vector<std::string> lines = read_lines(c.text, line_number, status, reader.read);
      std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(c.lines, lines);
      EXPECT_EQ(c.line_number, line_number);
      EXPECT_EQ(c.status, status);
      EXPECT_EQ(c.message, printed);
    }
  }
}
