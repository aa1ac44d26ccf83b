// The export section builder: the byte layout of .edata, the size and
// name-space refusals, filling an existing section or appending a new one,
// data-directory entry 0, and the entries it must refuse before any change.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "exports/exports.h"
#include "io/messages.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "support/export_lists.h"
#include "support/image_builder.h"
#include "support/le_bytes.h"
#include "support/loaded_image.h"
#include "support/process_state.h"

namespace {

// The text expected in the last bytes of a filled section, where there is room for it.
const char sentence[] = "Blessed are those who have not seen and yet believe";
// The terminating zero is not counted: the sentence ends on the section's last byte with nothing
// behind it.
constexpr std::uint32_t SENTENCE_LENGTH = 51;
static_assert(sizeof sentence - 1 == SENTENCE_LENGTH, "the filler sentence has 51 characters");

// .edata as the fourth section, at RVA 0x4000 and RAW 0xC00 (the builder
// fills its body with 0xA3 bytes, so bytes the fill leaves alone show).
constexpr std::uint32_t EDATA_RVA = 0x4000;
// Adding this to an offset inside .edata gives the position in the file, while adding EDATA_RVA
// gives the address that the directory's own fields hold.
constexpr std::uint32_t EDATA_RAW = 0xC00;

// raw_size also serves as the virtual size, so the fill has no reason to touch VirtualSize unless
// a test changes it afterwards. The characteristics are the same value that a section appended by
// the builder gets.
test_image_desc image_with_edata(std::uint32_t raw_size = 0x200, const char* name = ".edata") {
  test_image_desc desc = default_test_image();
  desc.sections.push_back({name, EDATA_RVA, raw_size, 0, raw_size, 0x40000040});
  return desc;
}

// .edata of `raw_size` bytes that can neither grow nor move: the next
// section follows it in memory closer than a file-alignment unit, and the
// table of five section headers ends where .text is mapped, at RVA 0x240.
test_image_desc locked_edata(std::uint32_t raw_size) {
  test_image_desc desc = image_with_edata(raw_size);
  desc.headers_size = 0x240;
  desc.sections[0].rva = 0x240;
  desc.sections.push_back({".next", EDATA_RVA + 0x180, 0x10, 0, 0x200, 0x40000040});
  return desc;
}

// Runs the whole builder as the run does, capturing what it prints.
int build_exports(loaded_image& image, const char* module_name, std::string& out) {
  // image.length grows when a section is appended, so callers must read the image through the
  // object after this call and not rely on a length taken before it. The status is 0 on success
  // and -2 for the refusals tested here.
  testing::internal::CaptureStdout();
  int status = create_or_update_export_section(image.bytes, image.length, module_name, peinfo);
  out = testing::internal::GetCapturedStdout();
  return status;
}

}  // namespace

TEST(ExportSection, FillsAnExistingSectionByteForByte) {
  // 95 bytes are 40 for the directory, 3*10 for the tables, 8 for the module name and 6+5+6 for
  // the names with their terminators; 512-95 leaves 417.
  const std::string quiet =
      "Export section '.edata' located at RAW 00000C00h.\n"
      "Created 3 function export names in .DLL.\n"
      "Used 95 bytes in the export section; 417 remain free.\n";
  const std::string loud =
      "Export section '.edata' located at RAW 00000C00h.\n"
      "Section size is 512 bytes (00000200h).\n"
      "Created 3 function export names in .DLL.\n"
      "Export section header updated.\n"
      "Created 3 function export ordinals in .DLL.\n"
      "Created 3 function addresses in .DLL.\n"
      "Placed 3 function name offsets in .DLL.\n"
      "Used 95 bytes in the export section; 417 remain free.\n";
  for (int v = 0; v <= 1; ++v) {
    SCOPED_TRACE(v ? "verbose" : "quiet");
    // peinfo and verbose are shared by the whole process, so each pass begins with a reset, or the
    // entries of the pass before would still be listed. verbose is set after it.
    reset_process_state();
    verbose = v;
    std::vector<std::uint8_t> file = build_test_image(image_with_edata());
    loaded_image image = load_into_peinfo(file);
    // Entry 0 pointing elsewhere is put right.
    write_int32_le_buf(image.bytes.get() + peinfo.datadir_offset, 0x1234);
    write_int32_le_buf(image.bytes.get() + peinfo.datadir_offset + 4, 0x99);
    // Taken after entry 0 was spoiled and before the fill, this copy is the reference for the
    // check that the rest of the file stays as it was.
    const std::vector<std::uint8_t> before = image.copy();
    // The arguments are segment, offset and name. Segment 1 lies at RVA 0x1000 and segment 2 at
    // 0x2000, so the three addresses become 0x1010, 0x2020 and 0x1030.
    add_export(1, 0x10, "alpha");
    add_export(2, 0x20, "beta");
    add_export(1, 0x30, "gamma");

    std::string out;
    // The clock is read before and after the fill, so the stamp can be checked as a range; an
    // exact value would fail whenever the second changed in between.
    std::uint32_t earliest = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_EQ(0, build_exports(image, "mod.dll", out));
    std::uint32_t latest = static_cast<std::uint32_t>(std::time(nullptr));
    EXPECT_EQ(v ? loud : quiet, out);
    ASSERT_EQ(before.size(), image.length);

    // The stamp is the time of the fill, not the header's 0x5F000000.
    std::uint32_t stamp = image.u32(EDATA_RAW + ED_TIME_DATE_STAMP);
    EXPECT_GE(stamp, earliest);
    EXPECT_LE(stamp, latest);
    // With the stamp checked, it is zeroed so that the whole section can be compared with fixed
    // bytes.
    write_int32_le_buf(image.bytes.get() + EDATA_RAW + ED_TIME_DATE_STAMP, 0);

    // In these notes R is the section's start and n the number of entries, here 3. The tables
    // follow the 40-byte directory: addresses at 0x4028, ordinals 12 bytes on at 0x4034, name
    // pointers 6 bytes on at 0x403A, and the module name 12 bytes on at 0x4046.
    le_bytes want;
    want.u32(0)
        .u32(0)
        .u16(0)
        .u16(0)       // Characteristics, TimeDateStamp (masked), versions
        .u32(0x4046)  // Name: R + 40 + 10n
        .u32(1)       // Base
        .u32(3)
        .u32(3)                                // NumberOfFunctions, NumberOfNames
        .u32(0x4028)                           // AddressOfFunctions: rva + 40
        .u32(0x403A)                           // AddressOfNames: R + 40 + 6n
        .u32(0x4034);                          // AddressOfNameOrdinals: R + 40 + 4n
    want.u32(0x1010).u32(0x2020).u32(0x1030);  // addresses
    want.u16(0).u16(1).u16(2);                 // ordinals
    // The first name follows the 8-byte module field: 0x4046+8 is 0x404E. "alpha" with its
    // terminator takes 6 bytes, giving 0x4054, and "beta" takes 5, giving 0x4059.
    want.u32(0x404E).u32(0x4054).u32(0x4059);  // name pointers
    want.str("mod.dll");                       // 7 characters: an 8-byte field
    want.str("alpha").str("beta").str("gamma");
    ASSERT_EQ(0x5Fu, want.bytes.size());
    // From the end of the names at 0x5F up to the sentence at 0x1CD the section must hold zeros,
    // so the 0xA3 filling has to be gone there too.
    want.bytes.resize(0x200 - SENTENCE_LENGTH, 0);
    want.bytes.insert(want.bytes.end(), sentence, sentence + SENTENCE_LENGTH);
    const std::vector<std::uint8_t> section(image.bytes.get() + EDATA_RAW,
                                            image.bytes.get() + EDATA_RAW + 0x200);
    EXPECT_EQ(want.bytes, section);

    EXPECT_EQ(EDATA_RVA, image.dir_rva(0));
    EXPECT_EQ(0x5Fu, image.dir_size(0));
    // The fill also writes each name's address back into its list entry; this is where "beta"
    // went.
    EXPECT_EQ(0x4054u, peinfo.exports[1]->name_rva);

    // Nothing outside the section and entry 0 changed.
    std::vector<std::uint8_t> after = image.copy();
    // The two areas that may differ are put back to their old bytes, after which the whole files
    // must be equal. The 8 bytes are entry 0's address and size. The section header needs no such
    // exception, since a VirtualSize of 0x200 already covers 95 bytes.
    std::memcpy(after.data() + EDATA_RAW, before.data() + EDATA_RAW, 0x200);
    std::memcpy(after.data() + peinfo.datadir_offset, before.data() + peinfo.datadir_offset, 8);
    EXPECT_EQ(before, after);
    EXPECT_EQ(4, peinfo.sections_count);
  }
  reset_process_state();
}

// The field holds the name and at least one zero byte, rounded up to a multiple of 8. Seven
// characters and the zero just fill 8 bytes; an eighth character needs 9 and so takes 16.
TEST(ExportSection, ModuleNameFieldIsRoundedToEightBytes) {
  struct module_case {
    std::string module;
    std::uint32_t field;  // L
  };
  const module_case cases[] = {
      {"", 8},
      {"a.dll", 8},
      {"mod.dll", 8},
      {"modx.dll", 16},
      {std::string(15, 'm'), 16},
      {std::string(16, 'm'), 24},
  };
  for (const module_case& c : cases) {
    SCOPED_TRACE("module name of " + std::to_string(c.module.size()) + " characters");
    reset_process_state();
    loaded_image image = load_into_peinfo(build_test_image(image_with_edata()));
    // Without entries the size is the 40-byte directory and the module field alone.
    EXPECT_EQ(c.field + 40, compute_pe_export_section_size(c.module.c_str(), peinfo));
    add_export(1, 0, "fn");
    // An entry adds 10 bytes of tables, namely a 4-byte address, a 2-byte ordinal and a 4-byte
    // name pointer, and then its name: "fn" and a zero are 3 bytes.
    EXPECT_EQ(c.field + 40 + 10 + 3, compute_pe_export_section_size(c.module.c_str(), peinfo));
    std::string out;
    ASSERT_EQ(0, build_exports(image, c.module.c_str(), out));
    const std::uint32_t module_at = EDATA_RAW + 40 + 10;
    EXPECT_EQ(EDATA_RVA + 50, image.u32(EDATA_RAW + ED_NAME));
    // The name, then zero bytes over the old 0xA3 filling up to L bytes.
    EXPECT_EQ(c.module + std::string(c.field - c.module.size(), '\0'), image.text(module_at, c.field));
    // The function's name starts right behind the module field, so a wrongly rounded field would
    // shift it. The list entry and the name pointer, which lies 6 bytes into the tables of a
    // single entry, must agree on the place.
    EXPECT_EQ(EDATA_RVA + 50 + c.field, peinfo.exports[0]->name_rva);
    EXPECT_EQ(EDATA_RVA + 50 + c.field, image.u32(EDATA_RAW + 40 + 6));
    // The explicit length of 3 brings the terminating zero into the comparison.
    EXPECT_EQ(std::string("fn", 3), image.text(module_at + c.field, 3));
  }
  reset_process_state();
}

// An empty list is not an error: the result is a valid directory of 40 bytes plus an 8-byte module
// field, 48 in total, whether .edata was there or had to be added.
TEST(ExportSection, NoEntriesLeaveOnlyTheDirectoryAndModuleName) {
  struct empty_case {
    const char* name;
    bool existing;
    std::uint32_t section_size;
    std::string out;
  };
  const empty_case cases[] = {
      {"existing .edata", true, 0x200,
       "Export section '.edata' located at RAW 00000C00h.\n"
       "Created 0 function export names in .DLL.\n"
       "Used 48 bytes in the export section; 464 remain free.\n"},
      {"new .edata", false, 0x200,
       "Export section '.edata' located at RAW 00000C00h.\n"
       "Created 0 function export names in .DLL.\n"
       "Used 48 bytes in the export section; 464 remain free.\n"},
  };
  for (const empty_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    loaded_image image =
        load_into_peinfo(build_test_image(c.existing ? image_with_edata() : default_test_image()));
    EXPECT_EQ(48u, compute_pe_export_section_size("m.dll", peinfo));
    std::string out;
    ASSERT_EQ(0, build_exports(image, "m.dll", out));
    EXPECT_EQ(c.out, out);
    // Sections are counted from 1, with slot 0 as a placeholder, so the fourth section is
    // sections[4]. In the second case it is the one just appended.
    ASSERT_EQ(4, peinfo.sections_count);
    EXPECT_EQ(c.section_size, peinfo.sections[4]->raw_size);
    const std::uint32_t r = EDATA_RAW;
    EXPECT_EQ(0u, image.u32(r + ED_NUMBER_OF_FUNCTIONS));
    EXPECT_EQ(0u, image.u32(r + ED_NUMBER_OF_NAMES));
    // With no entries the three tables have no length, so their addresses and that of the module
    // name all fall on the same spot, right behind the directory.
    EXPECT_EQ(EDATA_RVA + 40, image.u32(r + ED_NAME));
    EXPECT_EQ(EDATA_RVA + 40, image.u32(r + ED_ADDRESS_OF_FUNCTIONS));
    EXPECT_EQ(EDATA_RVA + 40, image.u32(r + ED_ADDRESS_OF_NAMES));
    EXPECT_EQ(EDATA_RVA + 40, image.u32(r + ED_ADDRESS_OF_NAME_ORDINALS));
    EXPECT_EQ(std::string("m.dll\0\0\0", 8), image.text(r + 40, 8));
    EXPECT_EQ(EDATA_RVA, image.dir_rva(0));
    EXPECT_EQ(48u, image.dir_size(0));
  }
  reset_process_state();
}

// The sentence goes in only when 51 bytes or more remain after the names;
// otherwise those bytes keep what they held.
TEST(ExportSection, FillerSentenceEndsTheSection) {
  // With an 8-byte module field, one entry's names start at byte 58. In a 320-byte section that
  // leaves 262 bytes: a name of 211 characters and its zero leave 50, one of 210 leaves 51.
  struct filler_case {
    const char* name;
    bool existing;
    std::uint32_t section_size;      // raw size of an existing .edata
    std::vector<std::size_t> names;  // lengths of the names
    std::uint32_t remaining;         // bytes from the end of the names to R + S
    std::string tail;                // what those bytes must hold
  };
  // Built with a length, so the terminator stays out of the expected tail.
  const std::string s(sentence, SENTENCE_LENGTH);
  // The 50-byte case still shows the 0xA3 filling, so without the sentence the rest is not zeroed
  // either. With 52 bytes left, one zero comes before the sentence. The new section holds
  // 40+20+8+2*206=480 bytes, which leaves 32 of its 512.
  const filler_case cases[] = {
      {"50 bytes left in an existing section", true, 320, {211}, 50, std::string(50, '\xA3')},
      {"51 bytes left", true, 320, {210}, 51, s},
      {"52 bytes left", true, 320, {209}, 52, std::string(1, '\0') + s},
      {"32 bytes left in a new section", false, 0, {205, 205}, 32, std::string(32, '\0')},
  };
  for (const filler_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    loaded_image image = load_into_peinfo(
        build_test_image(c.existing ? image_with_edata(c.section_size) : default_test_image()));
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // Each name repeats a letter of its own, so two names of the same length still differ.
      add_export(1, static_cast<std::uint32_t>(i * 4), std::string(c.names[i], static_cast<char>('a' + i)));
    }
    std::string out;
    ASSERT_EQ(0, build_exports(image, "m.dll", out));
    const pe_section& edata = *peinfo.sections[4];
    const std::uint32_t end = edata.raw_offset + edata.raw_size;
    EXPECT_EQ(c.tail, image.text(end - c.remaining, c.remaining));
    EXPECT_EQ(edata.raw_size - c.remaining, image.dir_size(0));
  }
  reset_process_state();
}

// A run asks the layout step for the room the fill checks, the name space
// included, so an existing section that holds the data but not 255 bytes of
// name space grows like one that cannot hold the data. Where it can neither
// grow nor move, the run is refused before anything changes.
TEST(ExportSection, ExistingSectionSizeAndNameSpaceRefusals) {
  struct size_case {
    const char* name;
    std::uint32_t section_size;
    bool grows;  // the run grows the section to 512 bytes first
  };
  const size_case cases[] = {
      {"one byte less than needed", 61, true},
      {"exactly as large as needed", 62, true},
      {"name space of 254 bytes", 312, true},
      {"name space of 255 bytes", 313, false},
  };
  auto filled = [&](std::uint32_t raw, std::uint32_t size, bool loud) {
    char located[64];
    std::snprintf(located, sizeof located, "Export section '.edata' located at RAW %08Xh.\n", raw);
    char used[96];
    std::snprintf(used, sizeof used, "Used 62 bytes in the export section; %u remain free.\n", size - 62);
    char size_line[64];
    std::snprintf(size_line, sizeof size_line, "Section size is %u bytes (%08Xh).\n", size, size);
    if (!loud) return located + std::string("Created 1 function export names in .DLL.\n") + used;
    return located + std::string(size_line) +
           "Created 1 function export names in .DLL.\nExport section header updated.\n"
           "Created 1 function export ordinals in .DLL.\nCreated 1 function addresses in .DLL.\n"
           "Placed 1 function name offsets in .DLL.\n" +
           used;
  };
  for (const size_case& c : cases) {
    for (int v = 0; v <= 1; ++v) {
      SCOPED_TRACE(std::string(c.name) + (v ? ", verbose" : ", quiet"));
      reset_process_state();
      verbose = v;
      loaded_image image = load_into_peinfo(build_test_image(image_with_edata(c.section_size)));
      add_export(1, 0x10, "foo");
      ASSERT_EQ(62u, compute_pe_export_section_size("m.dll", peinfo));
      std::string out;
      EXPECT_EQ(0, build_exports(image, "m.dll", out));
      std::string grown;
      if (c.grows)
        grown = "Section '.edata' grown in place from " + std::to_string(c.section_size) + " to 512 bytes.\n";
      EXPECT_EQ(grown + filled(EDATA_RAW, c.grows ? 512 : c.section_size, v), out);
      EXPECT_EQ(4, peinfo.sections_count);
      EXPECT_EQ(c.grows ? 512u : c.section_size, peinfo.sections[4]->raw_size);
      EXPECT_EQ(EDATA_RVA, image.dir_rva(0));

      reset_process_state();
      verbose = v;
      loaded_image locked = load_into_peinfo(build_test_image(locked_edata(c.section_size)));
      const std::uint32_t locked_raw = peinfo.sections[4]->raw_offset;
      const std::vector<std::uint8_t> before = locked.copy();
      add_export(1, 0x10, "foo");
      EXPECT_EQ(c.grows ? -2 : 0, build_exports(locked, "m.dll", out));
      if (!c.grows) {
        EXPECT_EQ(filled(locked_raw, c.section_size, v), out);
        continue;
      }
      EXPECT_EQ("Export section '.edata' has only " + std::to_string(c.section_size) +
                    " bytes, but 313 bytes are needed.\n"
                    "There's not enough free space to add new section header!\n"
                    "The headers would need 1024 bytes, but only 576 bytes lie below the first section's "
                    "RVA.\n" +
                    (v ? "Adding a new section header would overwrite body of first section.\n"
                         " Relink the image with more room for headers (lld-link /filealign:0x400, GNU ld "
                         "--file-alignment,0x1000).\n"
                         "Section is too small; it can neither grow in place nor move to a new section.\n"
                         " Remove some MAP entries to fix this.\n"
                       : ""),
                out);
      EXPECT_EQ(before, locked.copy());
      EXPECT_EQ(5, peinfo.sections_count);
      EXPECT_EQ(0u, peinfo.exports[0]->name_rva);
    }
  }
  verbose = 0;
  reset_process_state();
}

// GNU ld gives an empty .edata a VirtualSize of just its directory and
// module name; once filled, the section must cover the bytes written, or
// readers find the directory running past the section's end.
TEST(ExportSection, VirtualSizeOfAnExistingSectionCoversTheData) {
  struct vsize_case {
    const char* name;
    std::uint32_t vsize;
    std::uint32_t want;
  };
  // The rule is the larger of the old VirtualSize and the bytes used, so the value can grow but
  // does not shrink.
  const vsize_case cases[] = {
      {"GNU ld's 49 bytes grow to the 62 used", 49, 62},
      {"exactly the bytes used stays", 62, 62},
      {"larger stays", 0x180, 0x180},
  };
  for (const vsize_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    test_image_desc desc = image_with_edata();
    desc.sections.back().vsize = c.vsize;
    loaded_image image = load_into_peinfo(build_test_image(desc));
    const std::vector<std::uint8_t> before = image.copy();
    add_export(1, 0x10, "foo");
    std::string out;
    ASSERT_EQ(0, build_exports(image, "m.dll", out));
    // The section table follows the 16 data-directory entries, and three headers come before that
    // of .edata.
    const std::uint32_t header = peinfo.datadir_offset + DATADIR_ENTRY_SIZE * 16 + 3 * SECTION_HEADER_SIZE;
    EXPECT_EQ(c.want, image.u32(header + SH_VIRTUAL_SIZE));
    // The copy in peinfo must follow the header in the file, or later steps would work with the
    // old size.
    EXPECT_EQ(c.want, peinfo.sections[4]->vsize);
    // Nothing else in the header changes.
    for (std::uint32_t at :
         {SH_VIRTUAL_ADDRESS, SH_SIZE_OF_RAW_DATA, SH_POINTER_TO_RAW_DATA, SH_CHARACTERISTICS}) {
      EXPECT_EQ(read_int32_le_buf(before.data() + header + at), image.u32(header + at));
    }
    // Growing from 49 to 62 bytes stays within the same 0x1000-byte page, so the image takes up no
    // more memory than before.
    EXPECT_EQ(read_int32_le_buf(before.data() + peinfo.new_header_offset + NT_SIZE_OF_IMAGE),
              image.u32(peinfo.new_header_offset + NT_SIZE_OF_IMAGE));
  }
  reset_process_state();
}

// A failed match would append a second export section, so the count must stay at 4. The message
// prints '.edata' whatever the spelling, while the section keeps the name it had.
TEST(ExportSection, SectionNameIsFoundIgnoringCase) {
  for (const char* name : {".EDATA", ".Edata", ".eDaTa"}) {
    SCOPED_TRACE(name);
    reset_process_state();
    loaded_image image = load_into_peinfo(build_test_image(image_with_edata(0x200, name)));
    add_export(2, 0x8, "data_item");
    std::string out;
    ASSERT_EQ(0, build_exports(image, "m.dll", out));
    EXPECT_EQ(
        "Export section '.edata' located at RAW 00000C00h.\n"
        "Created 1 function export names in .DLL.\n"
        "Used 68 bytes in the export section; 444 remain free.\n",
        out);
    EXPECT_EQ(4, peinfo.sections_count);
    EXPECT_STREQ(name, peinfo.sections[4]->name);
    // Segment 2 lies at RVA 0x2000, and offset 8 is added to it.
    EXPECT_EQ(0x2008u, image.u32(EDATA_RAW + 40));
    EXPECT_EQ(EDATA_RVA, image.dir_rva(0));
  }
  reset_process_state();
}

// A section the builder appends always has room for 255 name bytes, so a
// list of short names is no longer refused.
TEST(ExportSection, NewSectionIsAppendedAndFilled) {
  // The raw size is the directory, tables and module field plus the larger of 255 and the actual
  // name bytes, rounded up to 0x200. For 25 short names that is 40+250+8+255=553, hence 0x400,
  // although just 398 bytes are used; the three long names need 603 bytes for themselves, 681 in
  // total.
  struct new_case {
    const char* name;
    int count;
    std::size_t name_length;
    std::uint32_t raw_size;  // of the new section
    std::uint32_t used;
  };
  const new_case cases[] = {
      {"25 names of 3 characters", 25, 3, 0x400, 398},
      {"three 200-character names need more than the minimum", 3, 200, 0x400, 681},
      {"one name", 1, 3, 0x200, 62},
  };
  for (const new_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    loaded_image image = load_into_peinfo(build_test_image(default_test_image()));
    const std::uint32_t old_length = image.length;
    // The section table's position is worked out before the call; the new header must land in its
    // fourth place.
    const std::uint32_t table = peinfo.datadir_offset + DATADIR_ENTRY_SIZE * 16;
    for (int i = 0; i < c.count; ++i) {
      char name[256];
      // A letter followed by a number padded with zeros gives distinct names of exactly the wanted
      // length, such as "e00" and "e24".
      std::snprintf(name, sizeof name, "%c%0*d", 'e', static_cast<int>(c.name_length - 1), i);
      add_export(1, static_cast<std::uint32_t>(i * 0x10), name);
    }
    std::string out;
    ASSERT_EQ(0, build_exports(image, "mod.dll", out));
    char want_out[512];
    std::snprintf(want_out, sizeof want_out,
                  "Export section '.edata' located at RAW 00000C00h.\n"
                  "Created %d function export names in .DLL.\n"
                  "Used %u bytes in the export section; %u remain free.\n",
                  c.count, c.used, c.raw_size - c.used);
    EXPECT_EQ(want_out, out);

    // The header of slot 4 and the image's sizes.
    ASSERT_EQ(4, peinfo.sections_count);
    const std::uint32_t header = table + 3 * SECTION_HEADER_SIZE;
    EXPECT_EQ(std::string(".edata\0\0", 8), image.text(header, 8));
    // The new section takes a whole page in memory whatever its raw size, which is why SizeOfImage
    // becomes 0x4000+0x1000=0x5000 in all three cases.
    EXPECT_EQ(0x1000u, image.u32(header + SH_VIRTUAL_SIZE));
    EXPECT_EQ(EDATA_RVA, image.u32(header + SH_VIRTUAL_ADDRESS));
    EXPECT_EQ(c.raw_size, image.u32(header + SH_SIZE_OF_RAW_DATA));
    EXPECT_EQ(EDATA_RAW, image.u32(header + SH_POINTER_TO_RAW_DATA));
    EXPECT_EQ(0x40000040u, image.u32(header + SH_CHARACTERISTICS));
    EXPECT_EQ(old_length + c.raw_size, image.length);
    EXPECT_EQ(0x5000u, image.u32(peinfo.new_header_offset + NT_SIZE_OF_IMAGE));
    // Entry 0 gives the bytes used, not the section's virtual size.
    EXPECT_EQ(EDATA_RVA, image.dir_rva(0));
    EXPECT_EQ(c.used, image.dir_size(0));

    const std::uint32_t n = static_cast<std::uint32_t>(c.count);
    const std::uint32_t r = EDATA_RAW;
    EXPECT_EQ(n, image.u32(r + ED_NUMBER_OF_FUNCTIONS));
    EXPECT_EQ(n, image.u32(r + ED_NUMBER_OF_NAMES));
    // The first name comes after the directory, 10 bytes of tables per entry and the 8-byte field
    // of "mod.dll".
    std::uint32_t name_rva = EDATA_RVA + 40 + 10 * n + 8;
    for (std::uint32_t i = 0; i < n; ++i) {
      SCOPED_TRACE("slot " + std::to_string(i));
      EXPECT_EQ(0x1000 + 0x10 * i, image.u32(r + 40 + 4 * i));
      EXPECT_EQ(i, image.u16(r + 40 + 4 * n + 2 * i));
      EXPECT_EQ(name_rva, image.u32(r + 40 + 6 * n + 4 * i));
      // Subtracting EDATA_RVA and adding the raw offset turns the name's address into its position
      // in the file.
      EXPECT_EQ(std::string(peinfo.exports[i]->dstname), image.text(name_rva - EDATA_RVA + r, c.name_length));
      name_rva += static_cast<std::uint32_t>(c.name_length + 1);
    }
    // In each of the three cases at least 51 bytes are left over, 343 in the tightest, so the
    // sentence must be there.
    EXPECT_EQ(std::string(sentence), image.text(r + c.raw_size - SENTENCE_LENGTH, SENTENCE_LENGTH));
  }
  reset_process_state();
}

// Without entry 0 the loader could not find the directory, so both paths must fail with the image
// unchanged. With an existing section the "located" line comes first, because the fill looks up
// the section before it checks the entry.
TEST(ExportSection, NoDataDirectoryEntryZero) {
  struct datadir_case {
    const char* name;
    bool existing;
    std::string out;
  };
  const datadir_case cases[] = {
      {"existing .edata", true,
       "Export section '.edata' located at RAW 00000C00h.\n"
       "The PE file data directory doesn't have entry no 0!\n"},
      // A new section: the layout step refuses the missing entry before it
      // changes anything.
      {"new .edata", false, "The PE file data directory doesn't have entry no 0!\n"},
  };
  for (const datadir_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    test_image_desc desc = c.existing ? image_with_edata() : default_test_image();
    desc.datadir_count = 0;
    loaded_image image = load_into_peinfo(build_test_image(desc));
    const std::vector<std::uint8_t> before = image.copy();
    add_export(1, 0x10, "foo");
    std::string out;
    EXPECT_EQ(-2, build_exports(image, "m.dll", out));
    EXPECT_EQ(c.out, out);
    EXPECT_EQ(0u, peinfo.exports[0]->name_rva);
    EXPECT_EQ(before, image.copy());
    // Where .edata was missing the count stays at 3: the refusal comes before a section is
    // appended.
    EXPECT_EQ(c.existing ? 4 : 3, peinfo.sections_count);
  }
  reset_process_state();
}

// The fill would cut the names off at the first that overruns the name
// space; a run asks for room for every name, so none is cut: a section one
// byte short of the names grows, and one that holds them exactly stays.
TEST(ExportSection, EveryNameFitsTheRoomTheRunMakes) {
  struct fit_case {
    const char* name;
    std::vector<std::string> names;
    std::uint32_t section_size;
    std::uint32_t room;  // raw size once the run has made its room
    std::uint32_t used;
  };
  const fit_case cases[] = {
      {"three 200-character names in 333 bytes",
       {std::string(200, 'a'), std::string(200, 'b'), std::string(200, 'c')},
       333,
       0x400,
       681},
      {"a 254-character name fills 313 bytes exactly", {std::string(254, 'x')}, 313, 313, 313},
      {"a 255-character name is one byte over", {std::string(255, 'y')}, 313, 0x200, 314},
  };
  for (const fit_case& c : cases) {
    for (int v = 0; v <= 1; ++v) {
      SCOPED_TRACE(std::string(c.name) + (v ? ", verbose" : ", quiet"));
      reset_process_state();
      loaded_image image = load_into_peinfo(build_test_image(image_with_edata(c.section_size)));
      verbose = v;
      for (std::size_t i = 0; i < c.names.size(); ++i) {
        add_export(1, static_cast<std::uint32_t>(0x10 * (i + 1)), c.names[i]);
      }
      std::string out;
      ASSERT_EQ(0, build_exports(image, "m.dll", out));
      const std::uint32_t n = static_cast<std::uint32_t>(c.names.size());
      if (!v) {
        char want[512];
        std::snprintf(want, sizeof want,
                      "%sExport section '.edata' located at RAW 00000C00h.\n"
                      "Created %u function export names in .DLL.\n"
                      "Used %u bytes in the export section; %u remain free.\n",
                      c.room == c.section_size
                          ? ""
                          : ("Section '.edata' grown in place from " + std::to_string(c.section_size) +
                             " to " + std::to_string(c.room) + " bytes.\n")
                                .c_str(),
                      n, c.used, c.room - c.used);
        EXPECT_EQ(want, out);
      }
      EXPECT_EQ(std::string::npos, out.find("exceeded")) << out;
      EXPECT_EQ(c.room, peinfo.sections[4]->raw_size);
      const std::uint32_t r = EDATA_RAW;
      EXPECT_EQ(n, image.u32(r + ED_NUMBER_OF_FUNCTIONS));
      EXPECT_EQ(n, image.u32(r + ED_NUMBER_OF_NAMES));
      EXPECT_EQ(c.used, image.dir_size(0));
      std::uint32_t name_rva = EDATA_RVA + 40 + 10 * n + 8;
      for (std::uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE("slot " + std::to_string(i));
        ASSERT_NE(nullptr, peinfo.exports[i]);
        EXPECT_EQ(0x10 * (i + 1) + 0x1000, image.u32(r + 40 + 4 * i));
        EXPECT_EQ(i, image.u16(r + 40 + 4 * n + 2 * i));
        EXPECT_EQ(name_rva, image.u32(r + 40 + 6 * n + 4 * i));
        EXPECT_EQ(name_rva, peinfo.exports[i]->name_rva);
        EXPECT_EQ(c.names[i] + '\0', image.text(name_rva - EDATA_RVA + r, c.names[i].size() + 1));
        name_rva += static_cast<std::uint32_t>(c.names[i].size() + 1);
      }
    }
  }
  verbose = 0;
  reset_process_state();
}

// Segment numbers name slots through their low six bits; a slot above the
// section count has no address, and the list is refused before any change.
TEST(ExportSection, SegmentsResolveThroughTheirSlot) {
  struct resolve_case {
    const char* name;
    std::uint16_t seg;
    std::uint32_t offset;
    std::uint32_t address;
  };
  // 0xFFC3 & 0x3F is 3, so the address is 0x3000+4. In the last case 0x1000+0xFFFFF000 is 2 to the
  // power of 32, of which the low 32 bits are 0; the wrapped address is written, not refused.
  const resolve_case cases[] = {
      {"the .edata slot itself", 0x0004, 0x100, 0x4100},
      {"0xFFC3 masks to slot 3", 0xFFC3, 0x4, 0x3004},
      {"sum wraps at 32 bits", 0x0001, 0xFFFFF000, 0x00000000},
  };
  for (const resolve_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    loaded_image image = load_into_peinfo(build_test_image(image_with_edata()));
    add_export(c.seg, c.offset, "sym");
    std::string out;
    ASSERT_EQ(0, build_exports(image, "m.dll", out));
    EXPECT_EQ(c.address, image.u32(EDATA_RAW + 40));
  }

  struct refuse_case {
    const char* name;
    bool existing;
    std::uint16_t seg;
    std::string message;
    std::string hint;
  };
  // 0x40 has no low bits set and so means slot 0, and 0x45 means slot 5. The message prints the
  // number as the .MAP gave it, not the masked one. In the last case slot 4 would exist once
  // .edata was appended, but the check counts the sections there are now.
  const refuse_case refusals[] = {
      {"segment 0: the placeholder slot lies outside every image", true, 0x0000,
       "Export entry 'bad' at 0000:00000010 names no section of the image!\n",
       "The image has 4 sections; fix the segment number in the .MAP file.\n"},
      {"0x40 masks to slot 0", true, 0x0040,
       "Export entry 'bad' at 0040:00000010 names no section of the image!\n",
       "The image has 4 sections; fix the segment number in the .MAP file.\n"},
      {"segment 5 of four sections", true, 0x0005,
       "Export entry 'bad' at 0005:00000010 names no section of the image!\n",
       "The image has 4 sections; fix the segment number in the .MAP file.\n"},
      {"0x45 masks to slot 5", true, 0x0045,
       "Export entry 'bad' at 0045:00000010 names no section of the image!\n",
       "The image has 4 sections; fix the segment number in the .MAP file.\n"},
      {"slot 63", true, 0x003F, "Export entry 'bad' at 003F:00000010 names no section of the image!\n",
       "The image has 4 sections; fix the segment number in the .MAP file.\n"},
      {"segment 4 before .edata is added", false, 0x0004,
       "Export entry 'bad' at 0004:00000010 names no section of the image!\n",
       "The image has 3 sections; fix the segment number in the .MAP file.\n"},
  };
  for (const refuse_case& c : refusals) {
    for (int v = 0; v <= 1; ++v) {
      SCOPED_TRACE(std::string(c.name) + (v ? ", verbose" : ", quiet"));
      reset_process_state();
      verbose = v;
      loaded_image image =
          load_into_peinfo(build_test_image(c.existing ? image_with_edata() : default_test_image()));
      const int sections = peinfo.sections_count;
      const std::vector<std::uint8_t> before = image.copy();
      // A good entry comes before the bad one, so the checks below show that the whole list is
      // examined first: even the good entry gets no name address.
      add_export(1, 0x0, "good");
      add_export(c.seg, 0x10, "bad");
      std::string out;
      EXPECT_EQ(-2, build_exports(image, "m.dll", out));
      // The hint with the section count is printed in verbose mode only.
      EXPECT_EQ(c.message + (v ? c.hint : ""), out);
      EXPECT_EQ(before, image.copy());
      EXPECT_EQ(sections, peinfo.sections_count);
      EXPECT_EQ(0u, peinfo.exports[0]->name_rva);
    }
  }
  reset_process_state();
}

TEST(ExportSection, UnusableSectionsAndImages) {
  struct unusable_case {
    const char* name;
    test_image_desc desc;
    std::uint32_t length;  // the image is cut to this many bytes when nonzero
    std::string out;
  };
  // The table of three ends at the first body, and the headers cannot grow:
  // .text is mapped at RVA 0x200.
  test_image_desc no_header_room = default_test_image();
  no_header_room.headers_size = 0x1F0;
  no_header_room.sections[0].rva = 0x200;
  const unusable_case cases[] = {
      {".edata raw data past the end of the file", image_with_edata(), 0xD00,
       "Export section '.edata' located at RAW 00000C00h.\n"
       "Section '.edata' (RAW 00000C00h, 512 bytes) lies outside the 3328-byte image!\n"},
      {".edata raw data one byte past the end", image_with_edata(), 0xDFF,
       "Export section '.edata' located at RAW 00000C00h.\n"
       "Section '.edata' (RAW 00000C00h, 512 bytes) lies outside the 3583-byte image!\n"},
      {"no room for the new section header", no_header_room, 0,
       "There's not enough free space to add new section header!\n"
       "The headers would need 1008 bytes, but only 512 bytes lie below the first section's RVA.\n"},
  };
  for (const unusable_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    loaded_image image = load_into_peinfo(build_test_image(c.desc), c.length);
    const std::vector<std::uint8_t> before = image.copy();
    const int sections = peinfo.sections_count;
    add_export(1, 0x10, "foo");
    std::string out;
    EXPECT_EQ(-2, build_exports(image, "m.dll", out));
    EXPECT_EQ(c.out, out);
    EXPECT_EQ(before, image.copy());
    EXPECT_EQ(sections, peinfo.sections_count);
  }

  // The hint, with -v: a run that must add .edata says how to make room.
  reset_process_state();
  verbose = 1;
  loaded_image image = load_into_peinfo(build_test_image(no_header_room));
  add_export(1, 0x10, "foo");
  std::string out;
  EXPECT_EQ(-2, build_exports(image, "m.dll", out));
  EXPECT_EQ(
      "There's not enough free space to add new section header!\n"
      "The headers would need 1008 bytes, but only 512 bytes lie below the first section's RVA.\n"
      "Adding a new section header would overwrite body of first section.\n"
      " Relink the image with more room for headers (lld-link /filealign:0x400, GNU ld "
      "--file-alignment,0x1000).\n",
      out);
  verbose = 0;
  reset_process_state();
}

// Growing VirtualSize must keep .edata clear of the next section in memory,
// or the loader maps the export data over it; the last section takes
// SizeOfImage with it.
TEST(ExportSection, GrownVirtualSizeStaysClearOfTheNextSection) {
  {
    SCOPED_TRACE("a section right behind .edata in memory");
    reset_process_state();
    test_image_desc desc = image_with_edata();
    desc.sections.back().vsize = 49;
    // The next section starts 0x38=56 bytes after .edata. The old VirtualSize of 49 ends before
    // it, while the 62 bytes the fill needs would run 6 bytes into it.
    desc.sections.push_back({".next", EDATA_RVA + 0x38, 0x10, 0, 0x200, 0x40000040});
    loaded_image image = load_into_peinfo(build_test_image(desc));
    const std::vector<std::uint8_t> before = image.copy();
    add_export(1, 0x10, "foo");
    std::string out;
    EXPECT_EQ(-2, build_exports(image, "m.dll", out));
    // Searched for and not compared whole, because other progress lines may stand around this
    // message.
    EXPECT_NE(
        std::string::npos,
        out.find("Section '.edata' at RVA 00004000h would need a VirtualSize of 62 bytes, which reaches the "
                 "addresses of section 5 ('.next')!\n"))
        << out;
    EXPECT_EQ(before, image.copy());
  }
  {
    SCOPED_TRACE("the last section past its page");
    reset_process_state();
    // The raw size has room for the data from the start, so only the sizes in memory have to grow:
    // VirtualSize from 49, and SizeOfImage, which at first ends one page after the start of
    // .edata.
    test_image_desc desc = image_with_edata(0x2000);
    desc.sections.back().vsize = 49;
    desc.size_of_image = EDATA_RVA + 0x1000;
    loaded_image image = load_into_peinfo(build_test_image(desc));
    // Each name is 20 characters and a zero, so the data comes to 40+200*10+8+200*21=6248 bytes,
    // more than one page and less than two.
    for (int i = 0; i < 200; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "function_number_%04d", i);
      add_export(1, static_cast<std::uint32_t>(i), name);
    }
    std::string out;
    ASSERT_EQ(0, build_exports(image, "m.dll", out)) << out;
    std::uint32_t used = image.dir_size(IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_GT(used, 0x1000u);
    EXPECT_EQ(used, peinfo.sections[4]->vsize);
    // 6248 bytes round up to two pages, so the image must now end 0x2000 after the start of
    // .edata; with the old value the second page would lie outside the mapped image.
    EXPECT_EQ(EDATA_RVA + 0x2000, image.u32(peinfo.new_header_offset + NT_SIZE_OF_IMAGE));
  }
}
