// The export directory reader of extract mode on crafted images: what it
// lists from a sound directory (order, segments, aliases, forwarders and
// ordinal-only exports, ordinals that a rebuild changes) and how it refuses
// damaged ones without reading past the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "exports/exports.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/export_record.h"
#include "support/image_builder.h"
#include "support/loaded_image.h"
#include "support/process_runner.h"
#include "support/process_state.h"

namespace {

// The directory lives in a fourth section, .rdata at RVA 0x4000 (RAW
// 0xC00, 0x200 bytes), as MSVC and lld-link place it.
constexpr std::uint32_t RDATA_RVA = 0x4000;
// File offset of the section's bytes. at_rva uses it to turn an RVA into a file position: 0x40A0
// becomes 0xC00 + 0xA0 = 0xCA0.
constexpr std::uint32_t RDATA_RAW = 0xC00;
constexpr std::uint32_t RDATA_SIZE = 0x200;
// The table starts right behind the 40-byte directory. Up to NAME_POINTERS there is room for 0x38
// / 4 = 14 addresses; build_directory does not check this, so a longer list would run into the
// name pointers.
constexpr std::uint32_t ADDRESSES = RDATA_RVA + 0x28;
// Room for 0x20 / 4 = 8 name pointers before the ordinals begin.
constexpr std::uint32_t NAME_POINTERS = RDATA_RVA + 0x60;
constexpr std::uint32_t ORDINALS = RDATA_RVA + 0x80;
// From here 0x160 bytes remain to the end of the section for the texts and their zero bytes.
constexpr std::uint32_t TEXTS = RDATA_RVA + 0xA0;  // names and forwarders, back to back
// Data-directory entry 0 of the builder's PE32 image.
constexpr std::uint32_t EXPORT_ENTRY = 0x80 + NT_DATA_DIRECTORY;

struct named_export {
  std::string name;
  // Counts from 0 and leaves the base out: index 1 under base 1 is ordinal 2.
  std::uint16_t index;  // into the address table
};

// A sound directory: the addresses, then the names in the order given.
struct directory_desc {
  std::uint32_t base = 1;
  // RVAs in index order. A 0 marks an unused index, which the reader passes over unless a name
  // points at it; then it refuses the directory.
  std::vector<std::uint32_t> addresses;
  std::vector<named_export> names;
  std::vector<std::string> forwarders;  // address i of "@fN" is forwarders[N]'s text
};

// The damage cases start from this directory. Its names are in byte order on indexes 0, 1 and 2,
// so ordinals 1, 2 and 3 survive a rebuild. The text of Alpha sits at 0x40A0, beta at 0x40A6 and
// gamma at 0x40AB, and some expected messages quote such RVAs.
directory_desc three_functions() {
  directory_desc d;
  d.addresses = {0x1000, 0x1010, 0x2004};
  d.names = {{"Alpha", 0}, {"beta", 1}, {"gamma", 2}};
  return d;
}

struct crafted {
  std::vector<std::uint8_t> file;
  std::uint32_t text_rva = TEXTS;  // where the next text would go
};

// Meant for RVAs inside .rdata; the range is up to the caller. The pointer goes straight into the
// file vector, so it must not be kept across a resize.
std::uint8_t* at_rva(crafted& c, std::uint32_t rva) { return c.file.data() + RDATA_RAW + (rva - RDATA_RVA); }

std::uint32_t put_text(crafted& c, const std::string& text) {
  std::uint32_t rva = c.text_rva;
  if (rva + text.size() + 1 > RDATA_RVA + RDATA_SIZE) {
    ADD_FAILURE() << "the texts do not fit .rdata";
    return rva;
  }
  std::memcpy(at_rva(c, rva), text.c_str(), text.size() + 1);
  c.text_rva += static_cast<std::uint32_t>(text.size() + 1);
  return rva;
}

// Forwarder addresses are written as 0xF0000000 + N in the description and
// replaced by the RVA of forwarder N's text, which lies inside entry 0.
crafted build_directory(const directory_desc& d) {
  test_image_desc desc = default_test_image();
  desc.sections.push_back({".rdata", RDATA_RVA, RDATA_SIZE, 0, RDATA_SIZE, 0x40000040});
  crafted c;
  c.file = build_test_image(desc);
  // Directory fields that are not set below then read as zero, and so do the table slots past the
  // last entry.
  std::memset(at_rva(c, RDATA_RVA), 0, RDATA_SIZE);
  std::uint8_t* dir = at_rva(c, RDATA_RVA);
  write_int32_le_buf(dir + ED_BASE, d.base);
  write_int32_le_buf(dir + ED_NUMBER_OF_FUNCTIONS, static_cast<std::uint32_t>(d.addresses.size()));
  write_int32_le_buf(dir + ED_NUMBER_OF_NAMES, static_cast<std::uint32_t>(d.names.size()));
  write_int32_le_buf(dir + ED_ADDRESS_OF_FUNCTIONS, ADDRESSES);
  write_int32_le_buf(dir + ED_ADDRESS_OF_NAMES, NAME_POINTERS);
  write_int32_le_buf(dir + ED_ADDRESS_OF_NAME_ORDINALS, ORDINALS);
  for (std::size_t i = 0; i < d.addresses.size(); ++i) {
    std::uint32_t address = d.addresses[i];
    // Addresses from 0xF0000000 up are markers, not RVAs: 0xF0000001 picks the text of forwarder
    // 1. These texts are stored ahead of the names.
    if (address >= 0xF0000000u) address = put_text(c, d.forwarders[address - 0xF0000000u]);
    write_int32_le_buf(at_rva(c, ADDRESSES + 4 * static_cast<std::uint32_t>(i)), address);
  }
  for (std::size_t i = 0; i < d.names.size(); ++i) {
    // The pointers keep the order of the description even where it is unsorted, so the name order
    // in the results has to come from the reader.
    write_int32_le_buf(at_rva(c, NAME_POINTERS + 4 * static_cast<std::uint32_t>(i)),
                       put_text(c, d.names[i].name));
    write_int16_le_buf(at_rva(c, ORDINALS + 2 * static_cast<std::uint32_t>(i)), d.names[i].index);
  }
  // Entry 0 covers the directory, the tables and the texts.
  write_int32_le_buf(c.file.data() + EXPORT_ENTRY, RDATA_RVA);
  // The size is known only once the texts are placed. It decides how addresses are read: one
  // inside this range is a forwarder, while the code addresses lie outside it. For three_functions
  // it is 0xB1.
  write_int32_le_buf(c.file.data() + EXPORT_ENTRY + 4, c.text_rva - RDATA_RVA);
  return c;
}

// A copy of one export entry, so that a test can look at it after read_directory has reset the
// global list.
struct listed {
  std::uint16_t seg;
  std::uint32_t offset;
  std::string name;
};

struct read_result {
  int status = 0;
  std::string out, err;
  std::vector<listed> entries;
  export_directory_notes notes;
};

// Loads the file, runs the reader once and gathers the status, both output streams, the entries
// and the notes. A length of 0 stands for the whole file; another value makes the image end early.
read_result read_directory(const std::vector<std::uint8_t>& file, std::uint32_t length = 0) {
  reset_process_state();
  loaded_image image = load_into_peinfo(file, length);
  read_result r;
  testing::internal::CaptureStdout();
  // Results go to stdout and warnings to stderr, and separate captures let the tests check which
  // text went where.
  testing::internal::CaptureStderr();
  r.status = read_export_directory(image.bytes.get(), image.length, peinfo, r.notes);
  r.err = testing::internal::GetCapturedStderr();
  r.out = testing::internal::GetCapturedStdout();
  // After a refusal the list is not looked at, so entries stays empty.
  if (r.status == 0) {
    for (int i = 0; i < peinfo.exports_count; ++i) {
      const export_entry* e = peinfo.exports[i];
      // Reported and skipped, since the copy below would read through the null pointer.
      if (e == nullptr) {
        ADD_FAILURE() << "empty slot " << i;
        continue;
      }
      r.entries.push_back({e->seg, e->offset, e->srcname});
    }
  }
  reset_process_state();
  return r;
}

std::string describe(const std::vector<listed>& entries) {
  std::string text;
  // The digits, separators and newline take 15 bytes, a name up to 255 and the final zero one
  // more. That makes 271, so the longest name the reader accepts still fits.
  char line[300];
  for (const listed& e : entries) {
    std::snprintf(line, sizeof line, "%04X:%08X %s\n", e.seg, e.offset, e.name.c_str());
    text += line;
  }
  return text;
}

// Printed once the directory itself has been found inside a section. A refusal before that point
// comes without this line.
const char located[] = "Export directory located at RVA 00004000h in section '.rdata'.\n";

}  // namespace

TEST(ExportRead, ListsNamedExportsAndDescribesTheRest) {
  struct sound_case {
    const char* name;
    directory_desc desc;
    std::string entries;  // "SSSS:OOOOOOOO name" lines, in the builder's order
    std::string out;      // after the location line
    std::string err;
    std::string header;
  };
  directory_desc forwarding;
  forwarding.addresses = {0x1000, 0xF0000000u, 0x1020, 0, 0xF0000001u};
  forwarding.names = {{"fwd", 1}, {"kept", 0}};
  forwarding.forwarders = {"other.func", "other.#7"};
  directory_desc aliased;
  aliased.addresses = {0x1000, 0x1010};
  aliased.names = {{"one", 0}, {"uno", 0}, {"two", 1}};
  directory_desc unsorted;
  unsorted.base = 5;
  unsorted.addresses = {0x1000, 0x1010};
  unsorted.names = {{"zeta", 0}, {"alpha", 1}};
  directory_desc upper_first;
  upper_first.addresses = {0x1000, 0x1010, 0x1020};
  upper_first.names = {{"a", 2}, {"B", 0}, {"_c", 1}};  // ordinals follow strcmp order: B, _c, a
  directory_desc empty;
  const std::string long_name(255, 'L');
  const std::string kept_name(254, 'K');
  directory_desc too_long;
  too_long.addresses = {0x1000, 0x1010};
  too_long.names = {{"ok", 0}, {long_name, 1}};
  directory_desc longest_kept;
  longest_kept.addresses = {0x1000, 0x1010};
  longest_kept.names = {{"ok", 1}, {kept_name, 0}};
  directory_desc case_apart;
  case_apart.addresses = {0x1000, 0x1010, 0x1020, 0x1030};
  case_apart.names = {{"ImmDisableIME", 0}, {"ImmDisableIme", 1}, {"Other", 2}, {"OTHER", 3}};
  directory_desc case_split;  // B sorts between the two, so a rebuild takes them
  case_split.addresses = {0x1000, 0x1010, 0x1020};
  case_split.names = {{"Abc", 0}, {"B", 1}, {"abc", 2}};
  directory_desc nothing_named;
  nothing_named.addresses = {0xF0000000u, 0x1020};
  nothing_named.names = {{"fwd", 0}};
  nothing_named.forwarders = {"other.func"};
  directory_desc only_long;
  only_long.addresses = {0x1000};
  only_long.names = {{long_name, 0}};
  const std::string dropped =
      "; The export directory also holds these exports, which .MAP entries cannot describe;\n"
      "; a rebuild from this file drops them:\n";

  const sound_case cases[] = {
      {"ordinals 1..n in name order", three_functions(),
       "0001:00000000 Alpha\n0001:00000010 beta\n0002:00000004 gamma\n",
       "Read 3 named exports from the export directory.\n"
       "The 3 named exports keep their ordinals when this .MAP is fed back.\n",
       "", ""},
      {"forwarders and an ordinal-only export", forwarding, "0001:00000000 kept\n",
       "Read 1 named exports from the export directory.\n"
       "The 1 named exports keep their ordinals when this .MAP is fed back.\n",
       "3 exports forward to another DLL or have only an ordinal: the .MAP header lists them, and a rebuild "
       "from this .MAP would drop them.\n",
       "; The export directory also holds these exports, which .MAP entries cannot describe;\n"
       "; a rebuild from this file drops them:\n"
       ";   ordinal 2     fwd forwards to other.func\n"
       ";   ordinal 3     (no name) at RVA 00001020\n"
       ";   ordinal 5     (no name) forwards to other.#7\n"},
      {"several names on one ordinal are aliases", aliased,
       "0001:00000000 one\n0001:00000010 two\n0001:00000000 uno\n",
       "Read 3 named exports from the export directory.\n",
       "2 exported names share their address with another name: rebuild with --aliases to keep them all.\n"
       "1 of the 3 named exports get another ordinal when this .MAP is fed back.\n",
       ""},
      {"another base and another order", unsorted, "0001:00000010 alpha\n0001:00000000 zeta\n",
       "Read 2 named exports from the export directory.\n",
       "2 of the 2 named exports get another ordinal when this .MAP is fed back.\n", ""},
      {"unsigned byte order", upper_first, "0001:00000000 B\n0001:00000010 _c\n0001:00000020 a\n",
       "Read 3 named exports from the export directory.\n"
       "The 3 named exports keep their ordinals when this .MAP is fed back.\n",
       "", ""},
      {"a directory without functions", empty, "", "Read 0 named exports from the export directory.\n", "",
       ""},
      // A rebuild cuts a name to 254 characters: a longer one is not offered.
      {"a 254-character name is an entry", longest_kept,
       "0001:00000000 " + kept_name + "\n0001:00000010 ok\n",
       "Read 2 named exports from the export directory.\n"
       "The 2 named exports keep their ordinals when this .MAP is fed back.\n",
       "", ""},
      {"a 255-character name goes to the header", too_long, "0001:00000000 ok\n",
       "Read 1 named exports from the export directory.\n"
       "The 1 named exports keep their ordinals when this .MAP is fed back.\n",
       "1 exported names are longer than the 254 characters a rebuild keeps: the .MAP header lists them, "
       "and a rebuild from this .MAP would drop them.\n",
       dropped + ";   ordinal 2     " + long_name + " at RVA 00001010, longer than 254 characters\n"},
      // The rebuild refuses neighbours equal ignoring case, so no ordinal is promised.
      {"names equal ignoring case are named", case_apart,
       "0001:00000000 ImmDisableIME\n0001:00000010 ImmDisableIme\n0001:00000030 OTHER\n"
       "0001:00000020 Other\n",
       "Read 4 named exports from the export directory.\n",
       "Exported names \"ImmDisableIME\" and \"ImmDisableIme\" differ only in letter case, which a rebuild "
       "from this .MAP refuses: remove or rename one of them first.\n"
       "Exported names \"OTHER\" and \"Other\" differ only in letter case, which a rebuild from this .MAP "
       "refuses: remove or rename one of them first.\n",
       ""},
      {"names equal ignoring case but apart in byte order", case_split,
       "0001:00000000 Abc\n0001:00000010 B\n0001:00000020 abc\n",
       "Read 3 named exports from the export directory.\n"
       "The 3 named exports keep their ordinals when this .MAP is fed back.\n",
       "", ""},
      // No entry is left, so no .MAP is written and none is spoken of.
      {"only a forwarder and an ordinal-only export", nothing_named, "",
       "Read 0 named exports from the export directory.\n",
       "2 exports forward to another DLL or have only an ordinal, which .MAP entries cannot describe.\n"
       "No .MAP file is written: none of the exports can be a .MAP entry.\n",
       dropped +
           ";   ordinal 1     fwd forwards to other.func\n;   ordinal 2     (no name) at RVA 00001020\n"},
      {"only a 255-character name", only_long, "", "Read 0 named exports from the export directory.\n",
       "1 exported names are longer than the 254 characters a rebuild keeps, so .MAP entries cannot carry "
       "them.\nNo .MAP file is written: none of the exports can be a .MAP entry.\n",
       dropped + ";   ordinal 1     " + long_name + " at RVA 00001000, longer than 254 characters\n"},
  };
  for (const sound_case& c : cases) {
    SCOPED_TRACE(c.name);
    read_result r = read_directory(build_directory(c.desc).file);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.entries, describe(r.entries));
    EXPECT_EQ(located + c.out, r.out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(c.header, r.notes.header);
  }
}

TEST(ExportRead, NoExportDirectoryIsNothingToList) {
  crafted c = build_directory(three_functions());
  // This clears the RVA and leaves the size, so a zero RVA alone is enough to make the entry
  // empty.
  write_int32_le_buf(c.file.data() + EXPORT_ENTRY, 0);
  read_result r = read_directory(c.file);
  EXPECT_EQ(-2, r.status);
  EXPECT_EQ("The image has no export directory: data-directory entry 0 is empty.\n", r.out);

  test_image_desc no_entries = default_test_image();
  // With a count of 0 there is no entry 0 to read, and that gives the same -2 as an empty one.
  no_entries.datadir_count = 0;
  r = read_directory(build_test_image(no_entries));
  EXPECT_EQ(-2, r.status);
}

TEST(ExportRead, DamagedDirectoriesAreRefused) {
  struct damage_case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture and reach the file through
    // their argument.
    void (*damage)(crafted& c);
    std::string message;       // the line after the location line, or the only line
    std::uint32_t length = 0;  // the file cut to this many bytes, or 0
  };
  // Several cases sit close to a limit. The directory takes 40 bytes: at 0x41EC 20 remain, and a
  // file cut at RDATA_RAW + 30 holds 30. A cut at RDATA_RAW + 0x30 leaves 8 of the 12 bytes of the
  // address table. Starting at 0xFFFFFFFC, those 12 bytes would end at 8 in 32-bit arithmetic and
  // pass for a small end.
  const damage_case cases[] = {
      {"directory outside every section",
       [](crafted& c) { write_int32_le_buf(c.file.data() + EXPORT_ENTRY, 0x9000); },
       "The export directory at RVA 00009000h lies outside the image's data!\n"},
      {"directory running past the section's raw data",
       [](crafted& c) { write_int32_le_buf(c.file.data() + EXPORT_ENTRY, RDATA_RVA + RDATA_SIZE - 20); },
       "The export directory at RVA 000041ECh lies outside the image's data!\n"},
      {"directory in the headers",
       [](crafted& c) { write_int32_le_buf(c.file.data() + EXPORT_ENTRY, 0x100); },
       "The export directory at RVA 00000100h lies outside the image's data!\n"},
      {"file cut inside the directory", [](crafted&) {},
       "The export directory at RVA 00004000h lies outside the image's data!\n", RDATA_RAW + 30},
      {"file cut inside the address table", [](crafted&) {},
       "The export address table (3 entries at RVA 00004028h) lies outside the image's data!\n",
       RDATA_RAW + 0x30},
      {"address table past the section",
       [](crafted& c) {
         // Three entries of 4 bytes from 0x1F8 end at 0x204, past the section's 0x200. The start
         // alone is inside, so the whole span has to be checked.
         write_int32_le_buf(at_rva(c, RDATA_RVA) + ED_ADDRESS_OF_FUNCTIONS, RDATA_RVA + 0x1F8);
       },
       "The export address table (3 entries at RVA 000041F8h) lies outside the image's data!\n"},
      {"address table wrapping round",
       [](crafted& c) { write_int32_le_buf(at_rva(c, RDATA_RVA) + ED_ADDRESS_OF_FUNCTIONS, 0xFFFFFFFC); },
       "The export address table (3 entries at RVA FFFFFFFCh) lies outside the image's data!\n"},
      {"name pointer table past the image",
       [](crafted& c) { write_int32_le_buf(at_rva(c, RDATA_RVA) + ED_ADDRESS_OF_NAMES, 0x7FFFFFF0); },
       "The export name pointer table (3 entries at RVA 7FFFFFF0h) lies outside the image's data!\n"},
      {"ordinal table past the section",
       [](crafted& c) {
         // Three entries of 2 bytes from 0x1FE also end at 0x204; just the first one fits.
         write_int32_le_buf(at_rva(c, RDATA_RVA) + ED_ADDRESS_OF_NAME_ORDINALS, RDATA_RVA + 0x1FE);
       },
       "The export ordinal table (3 entries at RVA 000041FEh) lies outside the image's data!\n"},
      {"more names than the list holds",
       [](crafted& c) { write_int32_le_buf(at_rva(c, RDATA_RVA) + ED_NUMBER_OF_NAMES, 32768); },
       "The export directory declares 32768 names, more than the 32767 the tool can hold!\n"},
      {"more functions than ordinals number",
       [](crafted& c) { write_int32_le_buf(at_rva(c, RDATA_RVA) + ED_NUMBER_OF_FUNCTIONS, 0xFFFFFFFF); },
       "The export directory declares 4294967295 functions, more than the 65536 that ordinals can number!\n"},
      {"name pointer past the image",
       [](crafted& c) { write_int32_le_buf(at_rva(c, NAME_POINTERS + 4), 0x00900000); },
       "Export name 1 at RVA 00900000h lies outside the image's data!\n"},
      {"name pointer into the headers",
       [](crafted& c) { write_int32_le_buf(at_rva(c, NAME_POINTERS), 0x80); },
       "Export name 0 at RVA 00000080h lies outside the image's data!\n"},
      {"name without a terminator",
       [](crafted& c) {
         // Fills the last 8 bytes of the section, so a search for the zero byte meets the end of
         // the data first.
         std::memset(at_rva(c, RDATA_RVA + RDATA_SIZE - 8), 'z', 8);
         write_int32_le_buf(at_rva(c, NAME_POINTERS + 8), RDATA_RVA + RDATA_SIZE - 8);
       },
       "Export name 2 at RVA 000041F8h has no terminating zero byte!\n"},
      {"name of 256 characters",
       [](crafted& c) {
         // Offset 0xE0 is clear of the texts, which end at 0xB1, and the zero byte lands at 0x1E0,
         // still within the section. The length is then the one thing wrong: 256 is one more than
         // allowed.
         std::uint8_t* text = at_rva(c, RDATA_RVA + 0xE0);
         std::memset(text, 'n', 256);
         text[256] = 0;
         write_int32_le_buf(at_rva(c, NAME_POINTERS), RDATA_RVA + 0xE0);
       },
       "Export name 0 at RVA 000040E0h is longer than 255 characters!\n"},
      {"name with a blank", [](crafted& c) { std::memcpy(at_rva(c, TEXTS), "Al ha", 5); },
       "Export name 0 at RVA 000040A0h is empty or holds a blank or a control character!\n"},
      {"empty name", [](crafted& c) { *at_rva(c, TEXTS) = 0; },
       "Export name 0 at RVA 000040A0h is empty or holds a blank or a control character!\n"},
      {"ordinal entry at NumberOfFunctions",
       [](crafted& c) { write_int16_le_buf(at_rva(c, ORDINALS + 4), 3); },
       "Export name 2 has ordinal index 3, past the 3 functions of the directory!\n"},
      {"ordinal entry far past NumberOfFunctions",
       [](crafted& c) { write_int16_le_buf(at_rva(c, ORDINALS), 0xFFFF); },
       "Export name 0 has ordinal index 65535, past the 3 functions of the directory!\n"},
      {"named export without an address", [](crafted& c) { write_int32_le_buf(at_rva(c, ADDRESSES + 4), 0); },
       "Export 'beta' at RVA 00000000h lies in no section of the image!\n"},
      {"named export in the headers", [](crafted& c) { write_int32_le_buf(at_rva(c, ADDRESSES), 0x200); },
       "Export 'Alpha' at RVA 00000200h lies in no section of the image!\n"},
      {"forwarder without a terminator",
       [](crafted& c) {
         // Entry 0 reaches to the end of .rdata, so this address is a forwarder.
         write_int32_le_buf(c.file.data() + EXPORT_ENTRY + 4, RDATA_SIZE);
         std::memset(at_rva(c, RDATA_RVA + RDATA_SIZE - 4), 'f', 4);
         // Index 0 with base 1 is ordinal 1, the number in the message.
         write_int32_le_buf(at_rva(c, ADDRESSES), RDATA_RVA + RDATA_SIZE - 4);
       },
       "Forwarder of ordinal 1 at RVA 000041FCh has no terminating zero byte!\n"},
  };
  // The counts are judged ahead of the tables: 32768 name pointers would not fit in the section
  // either, yet the expected message is about the count.
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the damage of one does not carry over to the next.
    crafted image = build_directory(three_functions());
    c.damage(image);
    read_result r = read_directory(image.file, c.length);
    EXPECT_EQ(-3, r.status);
    std::string out = r.out;
    // The location line is cut off where it was printed. What remains must equal the message, so a
    // second complaint about the same damage would fail the test.
    if (out.rfind(located, 0) == 0) out = out.substr(std::strlen(located));
    EXPECT_EQ(c.message, out);
    // Refusals go to stdout, so stderr stays empty here.
    EXPECT_EQ("", r.err);
  }
}

TEST(ExportRead, ExtractedMapCarriesTheNotesInItsHeader) {
  directory_desc d = three_functions();
  // Index 3 with base 1 is ordinal 4. No name refers to it, so it shows up in the header and not
  // in the list.
  d.addresses.push_back(0x1030);  // ordinal 4 has no name
  crafted c = build_directory(d);
  reset_process_state();
  loaded_image image = load_into_peinfo(c.file);
  export_directory_notes notes;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, read_export_directory(image.bytes.get(), image.length, peinfo, notes));
  std::FILE* out = std::tmpfile();
  ASSERT_NE(nullptr, out);
  write_map_text(out, "dir/lib.dll", peinfo, notes.header.c_str());
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  // A stream needs a repositioning call between writing and reading, and the text is to be read
  // from its start.
  std::rewind(out);
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
  std::fclose(out);
  // Just the end of the text is compared; whatever stands above the load address is left open.
  // Rva+Base adds the image base to the RVA: 0x10000000 + 0x2004 gives 10002004 for gamma.
  const std::string tail =
      "Preferred load address is 10000000\n"
      "\n"
      "; The export directory also holds these exports, which .MAP entries cannot describe;\n"
      "; a rebuild from this file drops them:\n"
      ";   ordinal 4     (no name) at RVA 00001030\n"
      "\n"
      "  Address         Publics by Name               Rva+Base\n"
      "\n"
      "  0001:00000000   Alpha                         10001000\n"
      "  0001:00000010   beta                          10001010\n"
      "  0002:00000004   gamma                         10002004\n";
  // On a shorter text the subtraction below would wrap round and substr would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
  reset_process_state();
}

// Extract runs with --read-exports, as a user runs them: what is written and
// the exit code. A .MAP that already stands at the default name is the
// user's own list and stays; the run then fails, so that a script does not
// go on with the old file.
TEST(ExportRead, ExtractRunsWriteTheListOrFail) {
  struct run_case {
    const char* name;
    std::vector<std::string> args;  // before the input name
    bool damaged;
    bool old_map;  // lib.map holds "old" before the run
    int exit_code;
    std::vector<std::string> files;  // besides lib.dll
    bool map_listed;                 // lib.map (or x.map) holds the three entries
  };
  const run_case cases[] = {
      {"default .MAP name", {}, false, false, 0, {"lib.map"}, true},
      {"default name taken", {}, false, true, 11, {"lib.map"}, false},
      {"taken name given with -m", {"-m", "lib.map"}, false, true, 0, {"lib.map"}, true},
      {"damaged directory", {}, true, false, 9, {}, false},
      // The image's .reloc holds filler bytes, no blocks: damage, so no
      // .RMAP is written, but the export list still is.
      {"with -r and a damaged .reloc in the image", {"-r", "lib.rmap"}, false, false, 9, {"lib.map"}, true},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    ASSERT_FALSE(dir.path.empty());
    crafted image = build_directory(three_functions());
    if (c.damaged) write_int16_le_buf(at_rva(image, ORDINALS), 3);
    ASSERT_TRUE(write_test_file(dir.file("lib.dll"), image.file));
    if (c.old_map) {
      ASSERT_TRUE(write_text_file(dir.file("lib.map"), "old"));
    }
    std::vector<std::string> args = {"-x", "--read-exports"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("lib.dll");
    process_result r = run_kolvant_process(dir.path, args);
    EXPECT_EQ(c.exit_code, r.exit_code) << r.out;
    std::vector<std::string> files = c.files;
    files.push_back("lib.dll");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, list_dir_tree(dir.path));
    EXPECT_EQ(std::string::npos, r.out.find("NOT SUPPORTED")) << r.out;
    const std::string map = read_text_file(dir.file("lib.map"));
    if (c.map_listed) {
      EXPECT_NE(std::string::npos, map.find("  0001:00000000   Alpha                         10001000\n"
                                            "  0001:00000010   beta                          10001010\n"
                                            "  0002:00000004   gamma                         10002004\n"))
          << map;
    } else if (c.old_map) {
      EXPECT_EQ("old", map);
      EXPECT_NE(std::string::npos,
                r.out.find("The .MAP file 'lib.map' exists and is not replaced; name it with -m to write the "
                           "export list.\n"))
          << r.out;
      // Nothing is said about a .MAP that was not written.
      EXPECT_EQ(std::string::npos, (r.out + r.err).find("fed back")) << r.out << r.err;
    }
  }
}
