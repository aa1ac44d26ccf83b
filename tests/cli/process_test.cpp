// The kolvant executable run as a process, one table of cases: the files put
// in a fresh working directory, the command line, and what must come out —
// the exit code, the whole standard output, and every file written, byte for
// byte. Names are relative to the working directory so the same cases run a
// Windows build under Wine (see support/process_runner.h for the variables).
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pe/pe_headers.h"
#include "support/cli_text.h"
#include "support/image_builder.h"
#include "support/process_runner.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// ---- fixture images ----
//
// Three or four sections laid out by the image builder: .text at 0x1000
// (raw 0x400), .data at 0x2000 (raw 0x800), then .reloc and/or .edata at the
// next 0x1000 step, each with 0x200 raw bytes. ImageBase 0x10000000, header
// time stamp 0x5F000000, Characteristics 0x0102 (an EXE until the tool sets
// the DLL flag).

constexpr std::uint32_t NT = 0x80;  // e_lfanew of every fixture
// Raw offset of the data directory in a 32-bit image. PE32+ puts the directory 16 bytes later (NT
// + 136 instead of NT + 120), so expected images patched through this constant, as in
// rebuilt_image, have to be PE32. fixture_image hides it with a local of the same name that
// follows the width.
constexpr std::uint32_t DATADIR = NT + NT_DATA_DIRECTORY;

// Choices for one fixture; the defaults give .text, .data and .reloc in a PE32 image. Calls such
// as fixture_image({true, true}, 2) fill the fields by position, so inserting a field before
// edata, or swapping the first two, would silently change those fixtures. The edata_* fields have
// no effect while edata is false.
struct fixture_layout {
  bool reloc = true;
  bool edata = false;
  std::uint32_t edata_raw_size = 0x200;
  std::uint32_t edata_vsize = 0x200;
  std::uint32_t edata_characteristics = 0x40000040;
  bool pe32_plus = false;           // the 64-bit layout: the data directory at NT + 136
  std::uint32_t size_of_image = 0;  // 0: the end of the last section
};

// Turns the choices into a section table. Each row reads name, RVA, virtual size, raw offset, raw
// size, characteristics. The virtual and raw sizes of .text differ on purpose of no row here: the
// expected messages take its length as 0x400, the raw size, not 0x234.
test_image_desc fixture_desc(const fixture_layout& f) {
  test_image_desc desc;
  desc.pe32_plus = f.pe32_plus;
  desc.size_of_image = f.size_of_image;
  desc.sections = {
      {".text", 0x1000, 0x0234, 0x400, 0x400, 0x60000020},
      {".data", 0x2000, 0x0100, 0x800, 0x200, 0xC0000040},
  };
  // Next free RVA and raw offset, moved on when a section is added. With .reloc present, .edata
  // lands at RVA 0x4000, raw 0xC00 and is segment 4; without it, .edata takes RVA 0x3000, raw
  // 0xA00 and is segment 3. The numbers in the expected texts depend on this.
  std::uint32_t rva = 0x3000;
  std::uint32_t raw = 0xA00;
  if (f.reloc) {
    desc.sections.push_back({".reloc", rva, 0x0C, raw, 0x200, 0x42000040});
    rva += 0x1000;
    raw += 0x200;
  }
  if (f.edata)
    desc.sections.push_back({".edata", rva, f.edata_vsize, raw, f.edata_raw_size, f.edata_characteristics});
  return desc;
}

// Raw offset of the section after .text and .data: .reloc when there is one.
constexpr std::uint32_t THIRD_RAW = 0xA00;

// The image with a well-formed .reloc: one block for page 0x1000 holding two
// HIGHLOW entries (offsets 4 and 0x10), then zeros; data-directory entry 5
// describes the block.
bytes fixture_image(const fixture_layout& f, std::int32_t edata_functions = 0) {
  // The description is kept beside the built image because the loop below needs each section's raw
  // offset and RVA to find the bytes it patches.
  test_image_desc desc = fixture_desc(f);
  bytes image = build_test_image(desc);
  // Hides the file-level constant for the rest of this function, so that directory entry 5 is
  // written at the right place for both widths. Using the 32-bit offset on a PE32+ image would
  // overwrite optional-header fields that precede the directory.
  const std::uint32_t DATADIR = NT + (f.pe32_plus ? NT64_DATA_DIRECTORY : NT_DATA_DIRECTORY);
  for (const test_section& s : desc.sections) {
    if (s.name == ".reloc") {
      // Clears the whole raw body first: the zeros after the block act as the end of the
      // relocation list, and nothing the builder put there can be taken for another block.
      std::memset(image.data() + s.raw_offset, 0, s.raw_size);
      write_int32_le_buf(image.data() + s.raw_offset, 0x1000);
      // Block size: 8 bytes of header plus two 2-byte entries, 12 in all. The directory size
      // written below has to agree with it.
      write_int32_le_buf(image.data() + s.raw_offset + 4, 12);
      // An entry keeps its type in the top 4 bits and the offset within the page in the low 12.
      // 0x3004 is therefore type 3, HIGHLOW, at 0x1000 + 4 = RVA 0x1004, which extract mode is
      // expected to list as 0001:00000004.
      write_int16_le_buf(image.data() + s.raw_offset + 8, 0x3004);
      write_int16_le_buf(image.data() + s.raw_offset + 10, 0x3010);
      write_int32_le_buf(image.data() + DATADIR + 5 * DATADIR_ENTRY_SIZE, s.rva);
      write_int32_le_buf(image.data() + DATADIR + 5 * DATADIR_ENTRY_SIZE + 4, 12);
    }
    if (s.name == ".edata") {
      // Sets just the function count of the export directory; names and tables are not filled in,
      // and data-directory entry 0 is not pointed here. The tool therefore has to find the section
      // by its name. A negative count is stored as its two's complement: -5 becomes 0xFFFFFFFB.
      write_int32_le_buf(image.data() + s.raw_offset + ED_NUMBER_OF_FUNCTIONS,
                         static_cast<std::uint32_t>(edata_functions));
    }
  }
  return image;
}

// Built on first use and then shared by the cases. The reference is const, so a case that wants to
// patch bytes takes its own copy first, and one case cannot disturb the input of another.
const bytes& plain_image() {  // .text .data .reloc
  static const bytes image = fixture_image({});
  return image;
}

// The image most cases start from. The count of 2 has no names behind it, which is why extract
// mode is expected to write two placeholder lines. In a normal run the count is overwritten
// together with the rest of the section.
const bytes& edata_image() {  // .text .data .reloc .edata(0xC00), directory counting 2
  static const bytes image = fixture_image({true, true}, 2);
  return image;
}

// ---- expected images, laid out by hand ----

struct export_row {
  std::string name;
  std::uint32_t rva;
};

// The export data of `rows` (already in sorted order) in a section of
// raw_size bytes at `rva`, as the loader expects it: directory, address,
// ordinal and name-pointer tables, module name in an 8-byte multiple, the
// names, zeros, and the closing sentence at the very end. Bytes 4..7 (the
// time stamp) are left zero.
bytes export_block(std::uint32_t rva, std::uint32_t raw_size, const std::string& module,
                   const std::vector<export_row>& rows, std::uint32_t* used) {
  // Starting from zeros supplies the NUL after the module name, the padding of its field and the
  // unused fields of the directory, so those are not written again below.
  bytes block(raw_size, 0);
  std::uint8_t* b = block.data();
  std::uint32_t n = static_cast<std::uint32_t>(rows.size());
  // Room for the name and its NUL, rounded up to a multiple of 8. For "lib", (3 + 1 + 7) / 8 * 8 =
  // 8; for "plainlib", (8 + 1 + 7) / 8 * 8 = 16, so a name of exactly 8 characters already takes
  // two units.
  std::uint32_t module_field = static_cast<std::uint32_t>((module.size() + 1 + 7) / 8 * 8);
  // Offsets within the block: the 40-byte directory, then 4 bytes per address, 2 per ordinal and 4
  // per name pointer. With three rows the tables start at 40, 52 and 58, and the module name at
  // 70. The order is part of what is compared byte for byte, so ordinals stand before name
  // pointers.
  std::uint32_t functions = 40, ordinals = 40 + 4 * n, pointers = 40 + 6 * n, name = 40 + 10 * n;
  // The fields hold RVAs, not offsets within the block, hence the added rva. The same rows placed
  // in a section at another address give different bytes.
  write_int32_le_buf(b + 12, rva + name);
  // The ordinal base. The ordinal table further down holds plain indexes from 0, to which the base
  // is added for the public ordinal, so the first row is exported as ordinal 1.
  write_int32_le_buf(b + 16, 1);
  // Functions and names are both n, because each row has one address and one name. No unnamed
  // exports and no shared addresses are described by this layout.
  write_int32_le_buf(b + 20, n);
  write_int32_le_buf(b + 24, n);
  write_int32_le_buf(b + 28, rva + functions);
  write_int32_le_buf(b + 32, rva + pointers);
  write_int32_le_buf(b + 36, rva + ordinals);
  std::memcpy(b + name, module.data(), module.size());
  // Running offset of the next export name, and at the end the number of bytes in use. For
  // lib.map's symbols it goes 78, then 82, 90 and 94 as "add", "counter" and "mul" are stored with
  // their NULs: the 94 bytes in the expected output, leaving 512 - 94 = 418.
  std::uint32_t p = name + module_field;
  for (std::uint32_t i = 0; i < n; ++i) {
    write_int32_le_buf(b + functions + 4 * i, rows[i].rva);
    // Index i serves all three tables, so name i belongs to address i. This holds only because the
    // rows arrive sorted: the loader looks names up by binary search, and an unsorted list would
    // describe an image it cannot search properly.
    write_int16_le_buf(b + ordinals + 2 * i, i);
    write_int32_le_buf(b + pointers + 4 * i, rva + p);
    // Copies the terminator too. Names stand one behind the other without padding, unlike the
    // module name.
    std::memcpy(b + p, rows[i].name.c_str(), rows[i].name.size() + 1);
    p += static_cast<std::uint32_t>(rows[i].name.size()) + 1;
  }
  static const char sentence[] = "Blessed are those who have not seen and yet believe";
  // The sentence is 51 characters and goes in without its NUL, ending on the last byte of the
  // section. In a 512-byte section it starts at offset 461, so the names must end before that;
  // with a raw_size below 51 the start would fall before the block.
  std::memcpy(b + raw_size - 51, sentence, 51);
  *used = p;
  // The whole raw section is returned, not just the part in use, so that zeros between the names
  // and the sentence are checked as well.
  return block;
}

// `input` after a normal run: the DLL flag set, the export data written at
// raw offset `raw` and data-directory entry 0 pointing at what it uses.
bytes rebuilt_image(bytes input, std::uint32_t rva, std::uint32_t raw, std::uint32_t raw_size,
                    const std::string& module, const std::vector<export_row>& rows) {
  // Filled by export_block. It becomes the size in data-directory entry 0, which covers the 94
  // bytes in use for lib.map's symbols and not the 0x200 bytes of the section.
  std::uint32_t used = 0;
  bytes block = export_block(rva, raw_size, module, rows, &used);
  // A file that ends before the section's raw data is extended with zeros, so the copy below stays
  // inside the buffer. A longer file keeps its length. The parameter is taken by value, so the
  // caller's image, often a shared one, is left as it was.
  if (input.size() < raw + raw_size) input.resize(raw + raw_size);
  std::memcpy(input.data() + raw, block.data(), block.size());
  // Stores the full field instead of setting one bit: 0x0102 of the fixtures with the DLL flag
  // 0x2000 gives 0x2102. An input with other characteristics needs its own expected value, since
  // they would be lost here.
  write_int16_le_buf(input.data() + NT + NT_CHARACTERISTICS, 0x2102);
  write_int32_le_buf(input.data() + DATADIR, rva);
  write_int32_le_buf(input.data() + DATADIR + 4, used);
  return input;
}

// The three symbols of lib.map in sorted order, with their RVAs.
std::vector<export_row> lib_rows(const std::string& prefix) {
  // Each RVA is the section's address plus the offset in the .MAP line: 0001:00000010 is 0x1000 +
  // 0x10 and 0002:00000004 is 0x2000 + 4. One prefix on every name leaves the order unchanged, so
  // the same list serves with and without -p.
  return {{prefix + "add", 0x1010}, {prefix + "counter", 0x2004}, {prefix + "mul", 0x1020}};
}

// ---- fixture texts ----

const char lib_map[] =
    "lib.dll\n"
    "\n"
    " Timestamp is 5f000000 (whenever)\n"
    "\n"
    "  Address         Publics by Name\n"
    "\n"
    "  0001:00000020   mul\n"
    "  0002:00000004   counter\n"
    "  0001:00000010   add\n";

// The .DEF file of lib.map's symbols for an output image of that name.
std::string lib_def(const std::string& image_name) {
  // The LIBRARY line carries the file name of the output image, extension included, while the
  // module name inside the image is passed to rebuilt_image on its own. The two can differ, as in
  // the --modname case, where plain.dll holds the module name plainlib.
  return "LIBRARY     " + image_name +
         "\n"
         "\n"
         "EXPORTS\n"
         "    add                                  ; RVA=0x00001010\n"
         "    counter                              ; RVA=0x00002004\n"
         "    mul                                  ; RVA=0x00001020\n";
}

// Out of order, with a comment line and a type in lower case, so that the run using it has to
// sort, skip and ignore case before the blocks come out as expected.
const char lib_rmap_text[] =
    "; edited by hand\n"
    "  0001:00000020   HIGHLOW\n"
    "  0002:00000010   highlow\n"
    "  0001:00000008   HIGHLOW\n";

// The range constructor leaves out the terminating NUL, so a fixture text becomes a file of just
// its characters.
bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// The .MAP header shows the header time stamp in local time, in the layout
// of ctime; the zone is the machine's, so the text is compared as a mask and
// its shape checked apart. `shown` gets the text that was masked.
std::string mask_ctime(std::string text, std::string* shown) {
  // When the header does not have the expected form, the text goes back unmasked and `shown` stays
  // empty. Both checks in run_case then fail, so a damaged header cannot slip through as a masked
  // one.
  std::size_t at = text.find("Timestamp is ");
  if (at == std::string::npos) return text;
  std::size_t open = text.find('(', at);
  // Looks for the parenthesis together with the line feed, so that the match is the end of the
  // header line. A file with CR LF line ends would not match and so would stay unmasked.
  std::size_t close = text.find(")\n", at);
  if (open == std::string::npos || close == std::string::npos || close < open) return text;
  *shown = text.substr(open + 1, close - open - 1);
  // Replaces just the characters between the parentheses; the hexadecimal stamp before them stays
  // in the text and is still compared exactly.
  return text.replace(open + 1, close - open - 1, "<time>");
}

// 0x5F000000 is Sat Jul  4 04:05:20 2020 UTC: in any zone a Friday or a
// Saturday, seconds 20, the day of the month padded with a blank.
bool plausible_fixture_time(const std::string& shown) {
  // The hour and the minutes depend on the zone, the seconds do not, since zone offsets are whole
  // minutes. From UTC-12 (Friday 16:05) to UTC+14 (Saturday 18:05) no other date is possible. A
  // wrong stamp or a layout other than ctime's fails the match.
  static const std::regex layout("(Fri Jul  3|Sat Jul  4) [0-2][0-9]:[0-5][0-9]:20 2020");
  return std::regex_match(shown, layout);
}

// Builds the .MAP that extract mode is expected to write when it lists placeholders: a header with
// the time already masked, then the same line `entries` times. `module` is the name on the first
// line; with -o new.dll it is new.dll, although the file read is lib.dll.
std::string extract_map(const std::string& module, int entries, std::uint32_t rva_plus_base) {
  std::string text = module +
                     "\n\nTimestamp is 5f000000 (<time>)\nPreferred load address is 10000000\n\n"
                     "  Address         Publics by Name               Rva+Base\n\n";
  // A line takes 18 characters up to the name, 29 for the blank name, a space, 8 hex digits and
  // the line feed: 57, well within the buffer.
  char line[80];
  for (int i = 0; i < entries; ++i) {
    // The name is an empty string padded to 29 columns. When such a list is read back, the next
    // word on the line is the address, so the tool reports an entry called '1f000000' at segment
    // 0; one of the bad-input cases relies on that. The cast makes the argument fit %lx whatever
    // type std::uint32_t is.
    std::snprintf(line, sizeof line, "  0000:00000000   %-29s %08lx\n", "",
                  static_cast<unsigned long>(rva_plus_base));
    text += line;
  }
  return text;
}

// The two entries of fixture_image's relocation block as extract mode lists them: 0x3004 and
// 0x3010 on page 0x1000 become offsets 4 and 0x10 of segment 1. A change to that block has to be
// made here too.
const char extract_rmap[] =
    "; Relocations list file for lib.dll\n"
    "; This file can be loaded by Kolvant in order to\n"
    "; rebuild relocation table inside target PE file.\n"
    "\n"
    "  0001:00000004       HIGHLOW  ; RVA=0x00001004\n"
    "  0001:00000010       HIGHLOW  ; RVA=0x00001010\n";

// ---- the table ----

struct fixture_file {
  std::string name;  // ending in '/' for a directory
  bytes content;
};

// How run_case compares a written file. EXACT takes the bytes as they are. EXPORT_IMAGE first
// checks the export directory's time stamp against the time of the run and then clears it.
// MAP_TEXT masks the local time in the header, which depends on the machine's zone.
enum compare_kind { EXACT, EXPORT_IMAGE, MAP_TEXT };

// One output of a run. The kind defaults to EXACT, so a row that expects a rebuilt image or an
// extracted .MAP has to name its kind, or the comparison fails on the time it contains.
struct expected_file {
  std::string name;
  bytes content;
  compare_kind kind = EXACT;
  std::uint32_t directory_raw = 0;  // EXPORT_IMAGE: raw offset of the export directory
};

// One row of a table, filled by position. An empty `written` is a strong claim: run_case then
// requires the directory to hold just the files that were put there, unchanged. For `err`, null
// leaves standard error unchecked, while "" demands that nothing is written to it.
struct process_case {
  const char* name;
  std::vector<fixture_file> files;
  std::vector<std::string> args;
  int exit_code;
  std::string out;                     // the whole standard output
  std::vector<expected_file> written;  // created or replaced; every other file stays as it was
  const char* err = nullptr;           // the whole standard error, when the case fixes it
};

// The normal run's output on lib.map with an existing .edata at raw 0xC00.
const char rebuilt_out[] =
    "Got 3 entries from .MAP file.\n"
    "Export section '.edata' located at RAW 00000C00h.\n"
    "Created 3 function export names in .DLL.\n"
    "Used 94 bytes in the export section; 418 remain free.\n";

// Rows for the run that builds a DLL. Expected images are computed here from the input image and
// hand-laid export data, not taken from the tool, so a fault in the tool does not carry over into
// what it is compared with.
std::vector<process_case> normal_cases() {
  // The result shared by several rows: export data at RVA 0x4000 and raw 0xC00, where .edata lies
  // when .reloc comes before it.
  const bytes lib_rebuilt = rebuilt_image(edata_image(), 0x4000, 0xC00, 0x200, "lib", lib_rows(""));
  const std::vector<fixture_file> lib = {{"lib.dll", edata_image()}, {"lib.map", text_bytes(lib_map)}};

  // The appended section: header 4 after .reloc, RVA 0x4000, one 0x1000 page,
  // a body of one FileAlignment unit at the old end of the file.
  fixture_layout appended;
  // The input of this case is plain_image, which has no .edata. The expected file is made by
  // letting the image builder lay out the extra section, so header count, image size and section
  // header come from the builder.
  appended.edata = true;
  appended.edata_vsize = 0x1000;
  bytes appended_input = build_test_image(fixture_desc(appended));
  // build_test_image alone does not write the relocation block, so the .reloc body is taken from
  // plain_image, the image the tool starts from.
  std::memcpy(appended_input.data() + THIRD_RAW, plain_image().data() + THIRD_RAW, 0x200);
  // All 16 directory entries are taken over, above all entry 5 for .reloc. This has to come before
  // rebuilt_image, which sets entry 0; done afterwards, it would wipe out the export entry.
  std::memcpy(appended_input.data() + DATADIR, plain_image().data() + DATADIR, 16 * DATADIR_ENTRY_SIZE);
  const bytes appended_rebuilt =
      rebuilt_image(appended_input, 0x4000, 0xC00, 0x200, "plainlib", lib_rows(""));

  // The .RMAP of lib_rmap_text, sorted, in the existing .reloc: one block per
  // page, the odd one padded, the end marker, entry 5 covering the blocks.
  bytes relocated = lib_rebuilt;
  // The blocks as 16-bit words, low word first. Page 0x1000, size 12, entries for offsets 8 and
  // 0x20; then page 0x2000, size 12, one entry for offset 0x10 and a zero word that brings the
  // block to a multiple of 4; then 8 zero bytes as the end marker. The entries are in rising order
  // although the text lists 0x20 first.
  const std::uint16_t blocks[] = {0x1000, 0, 12, 0, 0x3008, 0x3020, 0x2000, 0, 12, 0, 0x3010, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < 16; ++i) write_int16_le_buf(relocated.data() + THIRD_RAW + 2 * i, blocks[i]);
  // Two blocks of 12 bytes. The 8 bytes of the end marker are not counted in the directory size.
  write_int32_le_buf(relocated.data() + DATADIR + 5 * DATADIR_ENTRY_SIZE + 4, 24);
  // .reloc's VirtualSize grows from 12 to the 24 bytes of blocks.
  write_int32_le_buf(
      relocated.data() + DATADIR + 16 * DATADIR_ENTRY_SIZE + 2 * SECTION_HEADER_SIZE + SH_VIRTUAL_SIZE, 24);

  // A .edata too small for the list that can neither grow (a section
  // follows it in memory) nor move (a new section would pass 4 GB).
  fixture_layout small;
  // .reloc stays, so this .edata is at RVA 0x4000, with 0x40 = 64 raw bytes. The run asks for 333:
  // 40 for the directory, 30 for the tables of three entries, 8 for the module name and 255 for
  // names.
  small.edata = true;
  small.edata_raw_size = 0x40;
  // The two extra sections have no raw data and exist in the section table alone. .tail blocks
  // growth in memory. .top ends at 0xFFFFF000 + 0x1000 = 0x100000000, so the RVA after it no
  // longer fits in 32 bits and a further section is refused.
  test_image_desc stuck = fixture_desc(small);
  stuck.sections.push_back({".tail", 0x4100, 0x100, 0, 0, 0x40000040});
  stuck.sections.push_back({".top", 0xFFFFF000, 0x1000, 0, 0, 0x40000040});

  // Exit codes in this table: 1 for an input that cannot be read or parsed, 7 for duplicate names,
  // 8 for duplicate offsets, 9 for a refused image, 10 for an output that cannot be created. Names
  // that differ in case count as duplicates, so foo and Foo collide; offsets collide within one
  // segment, so 0002:000000CD beside 0001:000000CD does not. Several failing rows show the full
  // fill messages and still write nothing: the export data is built in memory and the files come
  // last.
  return {
      {"existing .edata filled, default names replace the input",
       lib,
       {"lib.dll"},
       0,
       std::string(rebuilt_out) + "Written 3 names into .DEF file.\n",
       {{"lib.dll", lib_rebuilt, EXPORT_IMAGE, 0xC00}, {"lib.def", text_bytes(lib_def("lib.dll"))}}},
      {"verbose, prefix and mslib .DEF into another output",
       lib,
       {"-v", "-o", "out.dll", "-p", "x_", "-e", "mslib", "lib.dll"},
       0,
       banner_text() + "Got 3 entries from .MAP file.\n"
                       "Entries are now sorted in memory.\n"
                       "Export section '.edata' located at RAW 00000C00h.\n"
                       "Section size is 512 bytes (00000200h).\n"
                       "Created 3 function export names in .DLL.\n"
                       "Export section header updated.\n"
                       "Created 3 function export ordinals in .DLL.\n"
                       "Created 3 function addresses in .DLL.\n"
                       "Placed 3 function name offsets in .DLL.\n"
                       "Used 100 bytes in the export section; 412 remain free.\n"
                       "Written 3 names into .DEF file.\n",
       {{"out.dll", rebuilt_image(edata_image(), 0x4000, 0xC00, 0x200, "out", lib_rows("x_")), EXPORT_IMAGE,
         0xC00},
        {"out.def", text_bytes("LIBRARY     out.dll\n\nEXPORTS\n"
                               "    x_add ; RVA=0x00001010\n"
                               "    x_counter DATA ; RVA=0x00002004\n"
                               "    x_mul ; RVA=0x00001020\n")}}},
      {"new .edata appended, verbose",
       {{"plain.exe", plain_image()}, {"plain.map", text_bytes(lib_map)}},
       {"--verbose", "--modname=plainlib", "plain.exe"},
       0,
       banner_text() + "Got 3 entries from .MAP file.\n"
                       "Entries are now sorted in memory.\n"
                       "Header for new PE section no 4, '.edata', created.\n"
                       "Body for PE section '.edata', created at RAW address 0x00000C00.\n"
                       "PE data directory no 0 set to RVA=00004000h.\n"
                       "Export section '.edata' located at RAW 00000C00h.\n"
                       "Section size is 512 bytes (00000200h).\n"
                       "Created 3 function export names in .DLL.\n"
                       "Export section header updated.\n"
                       "Created 3 function export ordinals in .DLL.\n"
                       "Created 3 function addresses in .DLL.\n"
                       "Placed 3 function name offsets in .DLL.\n"
                       "Used 102 bytes in the export section; 410 remain free.\n"
                       "Written 3 names into .DEF file.\n",
       {{"plain.dll", appended_rebuilt, EXPORT_IMAGE, 0xC00},
        {"plain.def", text_bytes(lib_def("plain.dll"))}}},
      {"a named .RMAP that cannot be read fails the run before the image is written",
       lib,
       {"-r", "missing.rmap", "lib.dll"},
       1,
       std::string(rebuilt_out) + "Can't open 'missing.rmap' for reading!\n",
       {}},
      {".RMAP rebuilds the relocations",
       {{"lib.dll", edata_image()},
        {"lib.map", text_bytes(lib_map)},
        {"lib.rmap", text_bytes(lib_rmap_text)}},
       {"--rmap", "lib.rmap", "lib.dll"},
       0,
       std::string(rebuilt_out) + "Got 3 entries from .RMAP file.\n"
                                  "Relocations section '.reloc' located at RAW 00000A00h.\n"
                                  "Placed 3 relocations in .DLL.\n"
                                  "Written 3 names into .DEF file.\n",
       {{"lib.dll", relocated, EXPORT_IMAGE, 0xC00}, {"lib.def", text_bytes(lib_def("lib.dll"))}}},
      {"names in directories",
       {{"in/", {}}, {"out/", {}}, {"in/lib.dll", edata_image()}, {"in/lib.map", text_bytes(lib_map)}},
       {"-o", "out/x.dll", "in/lib.dll"},
       0,
       std::string(rebuilt_out) + "Written 3 names into .DEF file.\n",
       {{"out/x.dll", rebuilt_image(edata_image(), 0x4000, 0xC00, 0x200, "x.dll", lib_rows("")), EXPORT_IMAGE,
         0xC00},
        {"out/x.def", text_bytes(lib_def("x.dll"))}}},
      {"missing input", {}, {"missing.dll"}, 1, "Can't open 'missing.dll' for reading!\n", {}},
      {"empty input", {{"empty.dll", {}}}, {"empty.dll"}, 1, "Read error in 'empty.dll'.\n", {}},
      {"rejected image never opens the .MAP",
       {{"junk.dll", text_bytes("not a PE\r\n")}},
       {"-m", "missing.map", "junk.dll"},
       9,
       "The .DLL file has no valid 'new header'!\n",
       {}},
      {"missing .MAP writes nothing",
       {{"lib.dll", edata_image()}},
       {"lib.dll"},
       1,
       "Can't open 'lib.map' for reading!\n",
       {}},
      {"bad .MAP line writes nothing",
       {{"lib.dll", edata_image()}, {"lib.map", text_bytes("  0001:00000010   add\n  0001 add\n")}},
       {"-v", "lib.dll"},
       1,
       banner_text() + "Error reading export entry 1 (line 2)!\nFix the .MAP file and then retry.\n",
       {}},
      {"duplicate names, the one sorting first is shown with its prefix",
       {{"lib.dll", edata_image()},
        {"lib.map", text_bytes("  0001:00000030   zed\n  0001:00000010   foo\n  0001:00000020   Foo\n")}},
       {"-px_", "lib.dll"},
       7,
       "Got 3 entries from .MAP file.\nEntry \"x_Foo\" duplicates. Aborting.\n",
       {}},
      {"duplicate names, verbose",
       {{"lib.dll", edata_image()},
        {"lib.map", text_bytes("  0001:00000030   zed\n  0001:00000010   foo\n  0001:00000020   Foo\n")}},
       {"-v", "-px_", "lib.dll"},
       7,
       banner_text() + "Got 3 entries from .MAP file.\n"
                       "Entries are now sorted in memory.\n"
                       "Duplicate entry name found!\n"
                       "Entry \"x_Foo\" duplicates. Aborting.\n"
                       "Remove duplicated entry from .MAP file to fix this.\n",
       {}},
      {"duplicate offsets",
       {{"lib.dll", edata_image()},
        {"lib.map", text_bytes("  0001:000000CD   b\n  0002:000000CD   a\n  0001:000000CD   c\n")}},
       {"lib.dll"},
       8,
       "Got 3 entries from .MAP file.\nOffset 0x000000CD duplicates. Aborting.\n",
       {}},
      {"duplicate offsets, verbose",
       {{"lib.dll", edata_image()},
        {"lib.map", text_bytes("  0001:000000CD   b\n  0002:000000CD   a\n  0001:000000CD   c\n")}},
       {"-v", "lib.dll"},
       8,
       banner_text() + "Got 3 entries from .MAP file.\n"
                       "Entries are now sorted in memory.\n"
                       "Duplicate entry offset found!\n"
                       "Offset 0x000000CD duplicates. Aborting.\n"
                       "Remove duplicated entry from .MAP file to fix this.\n",
       {}},
      {"name and offset both duplicate: the name decides",
       {{"lib.dll", edata_image()},
        {"lib.map", text_bytes("  0001:00000010   add\n  0001:00000010   ADD\n")}},
       {"lib.dll"},
       7,
       "Got 2 entries from .MAP file.\nEntry \"ADD\" duplicates. Aborting.\n",
       {}},
      {"existing .edata too small writes nothing",
       {{"lib.dll", build_test_image(stuck)}, {"lib.map", text_bytes(lib_map)}},
       {"lib.dll"},
       9,
       // 94 bytes of export data, and the fill's 255 bytes of name space.
       "Got 3 entries from .MAP file.\nExport section '.edata' has only 64 bytes, but 333 bytes are needed.\n"
       "The new section '.edata' does not fit the 32-bit image!\n",
       {}},
      {"output image cannot be created: input unchanged",
       lib,
       {"-o", "nodir/out.dll", "lib.dll"},
       10,
       std::string(rebuilt_out) + "Can't open 'nodir/out.dll' for writing!\n",
       {}},
      {".DEF cannot be created: the input image is not replaced either",
       lib,
       {"-f", "nodir/lib.def", "lib.dll"},
       10,
       std::string(rebuilt_out) + "Can't create file 'nodir/lib.def'!\n",
       {}},
  };
}

// Rows for -x. They show that the relocation list and the .MAP are handled one after the other and
// that trouble with the first does not stop the second, while the exit code still reports it. No
// row expects an image or a .DEF, even with -o and -f given.
std::vector<process_case> extract_cases() {
  // Without .reloc the export section moves up to RVA 0x3000 and raw 0xA00, which is why the
  // messages of these rows name 00000A00h.
  fixture_layout no_reloc;
  no_reloc.reloc = false;
  no_reloc.edata = true;
  const bytes no_reloc_image = fixture_image(no_reloc, 2);
  // Same sections, but with the lowest characteristics bit set: 0x0102 becomes 0x0103, relocations
  // stripped. That bit alone separates an image that needs no relocations (an empty .RMAP, exit 0)
  // from one whose relocations are lost (no .RMAP, exit 9).
  bytes stripped_image = no_reloc_image;
  write_int16_le_buf(stripped_image.data() + NT + NT_CHARACTERISTICS, 0x0103);
  // Two lines because the fixture's export directory counts 2. The text does not depend on where
  // .edata lies, so the images with and without .reloc share it.
  const std::string two_placeholders = extract_map("lib.dll", 2, 0x1F000000);
  // The header without entry lines: a run that finds nothing to list still creates the file.
  static const char empty_rmap[] =
      "; Relocations list file for lib.dll\n"
      "; This file can be loaded by Kolvant in order to\n"
      "; rebuild relocation table inside target PE file.\n"
      "\n";
  // Goes to standard error, apart from the table's standard output. It names both the image and
  // the .RMAP, so it fits the rows that use lib.dll and lib.rmap.
  static const char no_relocations_note[] =
      "Note: 'lib.dll' has no base relocations and needs none (no .reloc, data-directory entry 5 empty, "
      "IMAGE_FILE_RELOCS_STRIPPED clear); 'lib.rmap' lists none.\n";
  // The expected note for the stripped image. The text is compared in full, so a change of wording
  // in the tool has to be made here as well.
  static const char stripped_note[] =
      "Note: 'lib.dll' has IMAGE_FILE_RELOCS_STRIPPED set: the linker removed its relocations, and they "
      "cannot "
      "be read back. Link it once more with relocations and extract the .RMAP from that image (README, "
      "\"Turning an EXE into a DLL\", Relocations).\n";
  // The count in the export directory decides about the .MAP: 2 gives two lines, 0 and -5 give no
  // file and exit 0, and 40000 exceeds the limit of 32767 and ends with 9. A .MAP already present
  // at the default name is kept, since it may be the user's own; naming it with -m allows the
  // replacement. A failed .RMAP ends with 10, a failed .MAP with 11.
  return {
      {"relocations and placeholder exports",
       {{"lib.dll", edata_image()}},
       {"-x", "-r", "lib.rmap", "lib.dll"},
       0,
       "Relocations section '.reloc' located at RAW 00000A00h.\n"
       "Written 2 entries into .RMAP file.\n"
       "Exports section '.edata' located at RAW 00000C00h.\n"
       "Reading export section from PE is NOT SUPPORTED (yet)!\n"
       "Written 2 names into .MAP file.\n",
       {{"lib.rmap", text_bytes(extract_rmap)}, {"lib.map", text_bytes(two_placeholders), MAP_TEXT}}},
      {"never writes the image or the .DEF, even when named",
       {{"lib.dll", edata_image()}},
       {"-o", "new.dll", "-f", "new.def", "--extract", "lib.dll"},
       0,
       "No Relocations Map file creation requested.\n"
       "Exports section '.edata' located at RAW 00000C00h.\n"
       "Reading export section from PE is NOT SUPPORTED (yet)!\n"
       "Written 2 names into .MAP file.\n",
       {{"lib.map", text_bytes(extract_map("new.dll", 2, 0x1F000000)), MAP_TEXT}}},
      {"the user's own .MAP at the default name is kept",
       {{"lib.dll", edata_image()}, {"lib.map", text_bytes(lib_map)}},
       {"-x", "lib.dll"},
       0,
       "No Relocations Map file creation requested.\n"
       "Exports section '.edata' located at RAW 00000C00h.\n"
       "Reading export section from PE is NOT SUPPORTED (yet)!\n"
       "The .MAP file 'lib.map' exists and is not replaced; name it with -m to write the placeholder list.\n",
       {}},
      {"the kept .MAP does not hide an .RMAP failure",
       {{"lib.dll", edata_image()}, {"lib.map", text_bytes(lib_map)}},
       {"-x", "-r", "nodir/lib.rmap", "lib.dll"},
       10,
       "Relocations section '.reloc' located at RAW 00000A00h.\n"
       "Can't create file 'nodir/lib.rmap'!\n"
       "Creating Relocations Map file failed.\n"
       "Exports section '.edata' located at RAW 00000C00h.\n"
       "Reading export section from PE is NOT SUPPORTED (yet)!\n"
       "The .MAP file 'lib.map' exists and is not replaced; name it with -m to write the placeholder list.\n",
       {}},
      {"-m names the .MAP: it is replaced",
       {{"lib.dll", edata_image()}, {"lib.map", text_bytes(lib_map)}},
       {"-x", "-m", "lib.map", "lib.dll"},
       0,
       "No Relocations Map file creation requested.\n"
       "Exports section '.edata' located at RAW 00000C00h.\n"
       "Reading export section from PE is NOT SUPPORTED (yet)!\n"
       "Written 2 names into .MAP file.\n",
       {{"lib.map", text_bytes(two_placeholders), MAP_TEXT}}},
      {"no -r and no .edata: nothing written",
       {{"lib.dll", plain_image()}},
       {"-x", "lib.dll"},
       0,
       "No Relocations Map file creation requested.\n"
       "Cannot locate entry '.edata' in section headers!\n",
       {}},
      {"no -r and no .edata, verbose",
       {{"lib.dll", plain_image()}},
       {"-xv", "lib.dll"},
       0,
       banner_text() + "No Relocations Map file creation requested.\n"
                       "To create relocation file from existing PE data, use -r<file> option.\n"
                       "Cannot locate entry '.edata' in section headers!\n"
                       "To fix the problem, create exports section or rename it.\n",
       {}},
      {"no .reloc and nothing that needs one: an .RMAP without entries, exit 0",
       {{"lib.dll", no_reloc_image}},
       {"-x", "-r", "lib.rmap", "lib.dll"},
       0,
       "Written 0 entries into .RMAP file.\n"
       "Exports section '.edata' located at RAW 00000A00h.\n"
       "Reading export section from PE is NOT SUPPORTED (yet)!\n"
       "Written 2 names into .MAP file.\n",
       {{"lib.rmap", text_bytes(empty_rmap)}, {"lib.map", text_bytes(two_placeholders), MAP_TEXT}},
       no_relocations_note},
      {"no .reloc and the .MAP cannot be created: exit 11",
       {{"lib.dll", no_reloc_image}},
       {"-x", "-r", "lib.rmap", "-m", "nodir/lib.map", "lib.dll"},
       11,
       "Written 0 entries into .RMAP file.\n"
       "Exports section '.edata' located at RAW 00000A00h.\n"
       "Reading export section from PE is NOT SUPPORTED (yet)!\n"
       "Can't create file 'nodir/lib.map'!\n"
       "Creating Exports Map file failed.\n",
       {{"lib.rmap", text_bytes(empty_rmap)}},
       no_relocations_note},
      {"relocations stripped: still writes the .MAP, exit 9",
       {{"lib.dll", stripped_image}},
       {"-x", "-r", "lib.rmap", "lib.dll"},
       9,
       "Cannot locate entry '.reloc' in section headers!\n"
       "Preparing data for Relocations Map file failed.\n"
       "Exports section '.edata' located at RAW 00000A00h.\n"
       "Reading export section from PE is NOT SUPPORTED (yet)!\n"
       "Written 2 names into .MAP file.\n",
       {{"lib.map", text_bytes(two_placeholders), MAP_TEXT}},
       stripped_note},
      {".RMAP cannot be created: .MAP still written, exit 10",
       {{"lib.dll", edata_image()}},
       {"-x", "-r", "nodir/lib.rmap", "lib.dll"},
       10,
       "Relocations section '.reloc' located at RAW 00000A00h.\n"
       "Can't create file 'nodir/lib.rmap'!\n"
       "Creating Relocations Map file failed.\n"
       "Exports section '.edata' located at RAW 00000C00h.\n"
       "Reading export section from PE is NOT SUPPORTED (yet)!\n"
       "Written 2 names into .MAP file.\n",
       {{"lib.map", text_bytes(two_placeholders), MAP_TEXT}}},
      {"directory counting 0 functions: no .MAP",
       {{"lib.dll", fixture_image({true, true}, 0)}},
       {"-x", "-r", "lib.rmap", "lib.dll"},
       0,
       "Relocations section '.reloc' located at RAW 00000A00h.\n"
       "Written 2 entries into .RMAP file.\n"
       "Exports section '.edata' located at RAW 00000C00h.\n"
       "Reading export section from PE is NOT SUPPORTED (yet)!\n",
       {{"lib.rmap", text_bytes(extract_rmap)}}},
      {"directory counting a negative number of functions: no .MAP",
       {{"lib.dll", fixture_image({true, true}, -5)}},
       {"-x", "lib.dll"},
       0,
       "No Relocations Map file creation requested.\n"
       "Exports section '.edata' located at RAW 00000C00h.\n"
       "Reading export section from PE is NOT SUPPORTED (yet)!\n",
       {}},
      {"directory counting more functions than the list holds: exit 9",
       {{"lib.dll", fixture_image({true, true}, 40000)}},
       {"-x", "lib.dll"},
       9,
       "No Relocations Map file creation requested.\n"
       "Exports section '.edata' located at RAW 00000C00h.\n"
       "The export directory declares 40000 functions, more than the 32767 the tool can hold!\n",
       {}},
      {"rejected image",
       {{"junk.dll", text_bytes("MZ")}},
       {"-x", "-r", "x.rmap", "junk.dll"},
       9,
       "The .DLL file has no valid 'new header'!\n",
       {}},
  };
}

std::vector<process_case> command_line_cases() {
  const std::vector<fixture_file> lib = {{"lib.dll", edata_image()}, {"lib.map", text_bytes(lib_map)}};
  // Banner and usage, printed for a refusal and for --help alike; the exit code, 11 or 0, tells
  // them apart. The usage contains the program's own name, so the helper supplies the name under
  // which the tested executable runs.
  const std::string refused = banner_text() + usage_text(kolvant_test_program_name());
  // A wrong number of file names puts its message before the banner, even with -v.
  const std::string wrong_name = "Incorrectly specified input file name.\n" + refused;
  // Options are taken in order, so -q before --help is refused with 11 and help is not reached. A
  // long option may be shortened while it stays unique: --he and --vers work, --ver and --d are
  // ambiguous. The --verb row proves its point by failing later: it gets as far as opening
  // nothing.map and prints the extra hint of a verbose run.
  return {
      {"unknown option", lib, {"-q", "lib.dll"}, 11, refused, {}},
      {"unknown option with -v: one banner", lib, {"-v", "--bogus", "lib.dll"}, 11, refused, {}},
      {"--d is ambiguous", lib, {"--d", "x", "lib.dll"}, 11, refused, {}},
      {"--help: banner and usage, nothing else done", lib, {"--help", "lib.dll"}, 0, refused, {}},
      {"--help needs no file name", lib, {"--he"}, 0, refused, {}},
      {"-h is --help", lib, {"-h", "lib.dll"}, 0, refused, {}},
      {"-h after -v: one banner", lib, {"-v", "-h"}, 0, refused, {}},
      {"--version: banner only", lib, {"--version"}, 0, banner_text(), {}},
      {"--vers is --version", lib, {"-v", "--vers"}, 0, banner_text(), {}},
      {"--ver is ambiguous now", lib, {"--ver", "lib.dll"}, 11, refused, {}},
      {"--verb is still --verbose",
       lib,
       {"--verb", "-m", "nothing.map", "lib.dll"},
       1,
       banner_text() + "Can't open 'nothing.map' for reading!\n"
                       "Check if file name is correct, and you have rights to read it.\n",
       {}},
      {"an option rejected before --help", lib, {"-q", "--help"}, 11, refused, {}},
      {"option value missing", lib, {"lib.dll", "-m"}, 11, refused, {}},
      {"no arguments", lib, {}, 11, wrong_name, {}},
      {"two file names", lib, {"lib.dll", "lib.map"}, 11, wrong_name, {}},
      {"two file names with -v: one banner", lib, {"-v", "lib.dll", "lib.map"}, 11, wrong_name, {}},
      {"--out= and --def accepted",
       lib,
       {"--out=o.dll", "--def", "o.def", "--map=lib.map", "lib.dll"},
       0,
       std::string(rebuilt_out) + "Written 3 names into .DEF file.\n",
       {{"o.dll", rebuilt_image(edata_image(), 0x4000, 0xC00, 0x200, "o.dll", lib_rows("")), EXPORT_IMAGE,
         0xC00},
        {"o.def", text_bytes(lib_def("o.dll"))}}},
  };
}

// Inputs that used to pass as success (or as the wrong failure): entries
// that lie outside the image they are fed to, extract mode's placeholders
// fed back, a .MAP with no entry line, and outputs that cannot all be
// written. The image checks run on both widths; each row names the exit
// code, the whole output and every file afterwards.
std::vector<process_case> bad_input_cases(bool pe32_plus) {
  // The same rows are built for either width and expect the same texts. They write nothing, so no
  // expected image is needed here; rebuilt_image could not supply a PE32+ one.
  fixture_layout layout;
  layout.edata = true;
  layout.pe32_plus = pe32_plus;
  const bytes image = fixture_image(layout, 2);
  // .edata runs from 0x4000 to 0x4200, so with SizeOfImage at 0x4100 its second half belongs to
  // the section but not to the image. An entry at 0004:00000180 (RVA 0x4180) passes the section
  // check and has to be caught by the second limit.
  fixture_layout short_layout = layout;  // SizeOfImage ends inside .edata
  short_layout.size_of_image = 0x4100;
  const bytes short_image = fixture_image(short_layout, 2);
  // Both helpers return finished file lists holding copies, so the rows remain valid after this
  // function's local images are gone.
  auto with_map = [&](const bytes& dll, const std::string& map) {
    return std::vector<fixture_file>{{"lib.dll", dll}, {"lib.map", text_bytes(map)}};
  };
  // Uses the good lib.map, so the export part succeeds and the row tests the .RMAP alone.
  auto with_rmap = [&](const bytes& dll, const std::string& rmap) {
    return std::vector<fixture_file>{
        {"lib.dll", dll}, {"lib.map", text_bytes(lib_map)}, {"lib.rmap", text_bytes(rmap)}};
  };
  const std::string got_one = "Got 1 entries from .MAP file.\n";
  // The .RMAP is read after the export data has been filled in, hence the whole text of a normal
  // fill before the relocation message. Nothing has been written to disk by then.
  const std::string rmap_read = std::string(rebuilt_out) + "Got 2 entries from .RMAP file.\n";
  // The limits, in numbers: .text holds 0x400 bytes, so an export at 0x400 is the first one
  // outside. A fix-up must fit whole: HIGHLOW at 0x3FD ends at 0x401 and DIR64 at 0x3FC ends at
  // 0x404, both too far. Offset FFFFFFF0 plus 0x1000 would wrap to RVA 0xFF0, inside the headers,
  // so the offset has to be checked before the addition. For 'inside', the export data takes 40 +
  // 10 + 8 + 7 = 65 bytes, 41h, and covers RVA 0x4010.
  std::vector<process_case> cases = {
      {"export offset at the end of its section",
       with_map(image, "  0001:00000400   edge\n"),
       {"lib.dll"},
       9,
       got_one +
           "Export entry 'edge' (line 1) at 0001:00000400 lies past the end of section '.text' (00000400h "
           "bytes)!\n",
       {}},
      {"export far past the image",
       with_map(image, "lib.dll\n\n  0001:00005000   far\n"),
       {"-v", "lib.dll"},
       9,
       banner_text() + got_one +
           "Export entry 'far' (line 3) at 0001:00005000 lies past the end of section '.text' (00000400h "
           "bytes)!\n"
           "The .MAP file was made for another image, or the line is damaged; fix or remove it.\n",
       {}},
      {"export offset that would wrap to the headers",
       with_map(image, "  0001:FFFFFFF0   wrap\n"),
       {"lib.dll"},
       9,
       got_one +
           "Export entry 'wrap' (line 1) at 0001:FFFFFFF0 lies past the end of section '.text' (00000400h "
           "bytes)!\n",
       {}},
      {"export inside its section but past SizeOfImage",
       with_map(short_image, "  0002:00000010   data\n  0004:00000180   late\n"),
       {"lib.dll"},
       9,
       "Got 2 entries from .MAP file.\n"
       "Export entry 'late' (line 2) at 0004:00000180 in section '.edata' (00000200h bytes) lies past "
       "SizeOfImage (00004100h)!\n",
       {}},
      {"a segment with no section is named before the duplicates",
       with_map(image, "  0001:00000010   add\n  0001:00000010   add\n  0009:00000010   x\n"),
       {"lib.dll"},
       9,
       "Got 3 entries from .MAP file.\nExport entry 'x' at 0009:00000010 names no section of the image!\n",
       {}},
      {"extract mode's placeholder list fed back",
       with_map(image, extract_map("lib.dll", 2, 0x1F000000)),
       {"-v", "lib.dll"},
       9,
       banner_text() +
           "Got 2 entries from .MAP file.\n"
           "Export entry '1f000000' at 0000:00000000 names no section of the image!\n"
           "Segment 0 marks the placeholder entries that extract mode writes; such a list cannot be fed "
           "back.\n",
       {}},
      {"export inside the export data the run writes",
       with_map(image, "  0004:00000010   inside\n"),
       {"lib.dll"},
       9,
       got_one + "Export section '.edata' located at RAW 00000C00h.\n"
                 "Export entry 'inside' (line 1) at 0004:00000010 lies inside the export data that section "
                 "'.edata' "
                 "receives (RVA 00004000h, 00000041h bytes)!\n",
       {}},
      {"HIGHLOW running past its section",
       with_rmap(image, "; two entries\n  0001:00000010   HIGHLOW\n  0001:000003FD   HIGHLOW\n"),
       {"-r", "lib.rmap", "lib.dll"},
       9,
       rmap_read +
           "Relocation entry 1 (line 3) at 0001:000003FD (HIGHLOW, 4 bytes) runs past the end of section "
           "'.text' (00000400h bytes)!\n",
       {}},
      {"DIR64 in the last 4 bytes of its section",
       with_rmap(image, "  0001:000003FC   DIR64\n  0001:00000010   HIGHLOW\n"),
       {"-v", "-r", "lib.rmap", "lib.dll"},
       9,
       banner_text() +
           "Got 3 entries from .MAP file.\nEntries are now sorted in memory.\n"
           "Export section '.edata' located at RAW 00000C00h.\n"
           "Section size is 512 bytes (00000200h).\n"
           "Created 3 function export names in .DLL.\n"
           "Export section header updated.\n"
           "Created 3 function export ordinals in .DLL.\n"
           "Created 3 function addresses in .DLL.\n"
           "Placed 3 function name offsets in .DLL.\n"
           "Used 94 bytes in the export section; 418 remain free.\n"
           "Got 2 entries from .RMAP file.\n"
           "Relocation entry 0 (line 1) at 0001:000003FC (DIR64, 8 bytes) runs past the end of section "
           "'.text' (00000400h bytes)!\n"
           "The .RMAP file was made for another image, or the line is damaged; fix or remove it.\n",
       {}},
      {"relocation inside its section but past SizeOfImage",
       with_rmap(short_image, "  0001:00000010   HIGHLOW\n  0004:000000FE   HIGHLOW\n"),
       {"-r", "lib.rmap", "lib.dll"},
       9,
       rmap_read +
           "Relocation entry 1 (line 2) at 0004:000000FE (HIGHLOW, 4 bytes) in section '.edata' (00000200h "
           "bytes) runs past SizeOfImage (00004100h)!\n",
       {}},
      {"HIGHLOW and DIR64 at one offset",
       with_rmap(image, "  0001:00000010   HIGHLOW\n  0001:00000010   DIR64\n"),
       {"-v", "-r", "lib.rmap", "lib.dll"},
       9,
       banner_text() +
           "Got 3 entries from .MAP file.\nEntries are now sorted in memory.\n"
           "Export section '.edata' located at RAW 00000C00h.\n"
           "Section size is 512 bytes (00000200h).\n"
           "Created 3 function export names in .DLL.\n"
           "Export section header updated.\n"
           "Created 3 function export ordinals in .DLL.\n"
           "Created 3 function addresses in .DLL.\n"
           "Placed 3 function name offsets in .DLL.\n"
           "Used 94 bytes in the export section; 418 remain free.\n"
           "Got 2 entries from .RMAP file.\n"
           "Relocation entries on lines 1 and 2 fix up overlapping bytes: HIGHLOW at 0001:00000010 and "
           "DIR64 at 0001:00000010!\n"
           "Remove one of the two lines from the .RMAP file.\n",
       {}},
      {"the same relocation twice, out of order",
       with_rmap(image, "  0002:00000010   HIGHLOW\n  0001:00000020   HIGHLOW\n  0002:00000010   highlow\n"),
       {"-r", "lib.rmap", "lib.dll"},
       9,
       std::string(rebuilt_out) +
           "Got 3 entries from .RMAP file.\n"
           "Relocation entries on lines 1 and 3 fix up overlapping bytes: HIGHLOW at 0002:00000010 and "
           "HIGHLOW at 0002:00000010!\n",
       {}},
  };
  return cases;
}

// Describes a mismatch of two images, which would be unreadable printed whole. The index stops at
// the first differing byte or at the end of the shorter one; a byte past an end is shown as 00,
// and the two sizes tell that apart from a real zero.
std::string show_bytes_around(const bytes& want, const bytes& have) {
  std::size_t i = 0;
  while (i < want.size() && i < have.size() && want[i] == have[i]) ++i;
  char text[128];
  std::snprintf(text, sizeof text, "sizes %zu/%zu, first difference at 0x%zX: want %02X have %02X",
                want.size(), have.size(), i, i < want.size() ? want[i] : 0, i < have.size() ? have[i] : 0);
  return text;
}

// Sets up one case, runs it and checks everything it left behind. The ASSERT checks return from
// this function alone, so a case whose files cannot be created is given up while the caller's loop
// goes on to the next. The trace puts the case name into each failure message.
void run_case(const process_case& c) {
  SCOPED_TRACE(c.name);
  scratch_dir work;
  ASSERT_FALSE(work.path.empty());
  // A set, because a file that is both supplied and rewritten is to appear once, and because its
  // sorted order is the one the listing is compared in.
  std::set<std::string> want_tree;
  for (const fixture_file& f : c.files) {
    // A directory is created one level at a time, so a row has to list it before the files inside
    // it, as "in/" before "in/lib.dll".
    if (!f.name.empty() && f.name.back() == '/') {
      ASSERT_TRUE(std::filesystem::create_directory(work.file(f.name)));
    } else {
      ASSERT_TRUE(write_test_file(work.file(f.name), f.content));
    }
    // Directories keep their trailing slash here, so the listing has to show them the same way.
    want_tree.insert(f.name);
  }
  for (const expected_file& f : c.written) want_tree.insert(f.name);

  // The times before and after the run enclose the moment at which the tool can have stamped the
  // export directory.
  std::time_t started = std::time(nullptr);
  process_result r = run_kolvant_process(work.path, c.args);
  std::time_t ended = std::time(nullptr);

  // The checks from here on do not stop at a failure, so one run of a case shows a wrong exit code
  // together with wrong output and files. Standard error is added to the message, since it often
  // tells why the code differs.
  EXPECT_EQ(c.exit_code, r.exit_code) << "stderr: " << r.err;
  // Console text may come with CR LF from a Windows build, so line ends are made equal first.
  // Written files get no such treatment.
  EXPECT_EQ(c.out, normalize_line_ends(r.out));
  if (c.err != nullptr) {
    EXPECT_EQ(c.err, normalize_line_ends(r.err));
  }
  std::vector<std::string> tree = list_dir_tree(work.path);
  // Compares the complete listing, so a file left over, such as a temporary or a partial output,
  // fails the case just as an absent one does.
  EXPECT_EQ(std::vector<std::string>(want_tree.begin(), want_tree.end()), tree);

  for (const fixture_file& f : c.files) {
    bool replaced = false;
    for (const expected_file& w : c.written) replaced = replaced || w.name == f.name;
    // Files that the row expects to be rewritten are compared in the next loop; directories have
    // no content to compare.
    if (replaced || f.name.back() == '/') continue;
    // A plain comparison in EXPECT_TRUE keeps whole binary images out of the failure message; the
    // file name is enough there.
    EXPECT_TRUE(f.content == read_test_file(work.file(f.name))) << f.name << " changed";
  }
  for (const expected_file& w : c.written) {
    SCOPED_TRACE(w.name);
    bytes have = read_test_file(work.file(w.name));
    bytes want = w.content;
    if (w.kind == MAP_TEXT) {
      std::string text(have.begin(), have.end());
      std::string shown;
      // On a header of unexpected form mask_ctime changes nothing, and since the expected text
      // contains <time>, this comparison then fails.
      EXPECT_EQ(std::string(want.begin(), want.end()), mask_ctime(text, &shown));
      EXPECT_TRUE(plausible_fixture_time(shown)) << "time shown as '" << shown << "'";
      // The .MAP is to have bare line feeds on every platform, a Windows build included.
      EXPECT_EQ(std::string::npos, text.find('\r'));
      continue;
    }
    // Makes sure that the stamp, bytes 4 to 7 of the directory, lies inside the file before it is
    // read. A shorter file skips this and fails in the comparison below.
    if (w.kind == EXPORT_IMAGE && have.size() >= w.directory_raw + 8) {
      // The directory's TimeDateStamp is the time of the run.
      std::uint32_t stamp = read_int32_le_buf(have.data() + w.directory_raw + ED_TIME_DATE_STAMP);
      // One second of slack on either side allows for clocks that round differently in the two
      // processes.
      EXPECT_GE(static_cast<std::time_t>(stamp), started - 1);
      EXPECT_LE(static_cast<std::time_t>(stamp), ended + 1);
      // export_block leaves these four bytes zero, so once the stamp has been checked it is
      // cleared here to let the rest be compared byte for byte.
      std::memset(have.data() + w.directory_raw + ED_TIME_DATE_STAMP, 0, 4);
    }
    // Text is compared as strings, so that a failure prints both versions; for an image the
    // position of the first difference says more.
    if (w.kind == EXACT) {
      EXPECT_EQ(std::string(want.begin(), want.end()), std::string(have.begin(), have.end()));
    } else {
      EXPECT_TRUE(want == have) << show_bytes_around(want, have);
    }
  }
}

// The table is built inside the test, not as a global, so the fixture images are made when the
// test runs and each row is checked in a directory of its own.
TEST(Process, NormalRuns) {
  for (const process_case& c : normal_cases()) run_case(c);
}

TEST(Process, ExtractRuns) {
  for (const process_case& c : extract_cases()) run_case(c);
}

// The rows that are no image check run once, on the 32-bit fixture.
std::vector<process_case> bad_output_cases() {
  // The .DEF row shows that an image is not replaced when the file beside it cannot be created. In
  // the other two, no entry line is found: the result is an empty export directory of 40 + 8 = 48
  // bytes and exit 0. "add 0001:00000000" does not begin with the address, and "1:00000010 mul"
  // does not begin with 0, so neither counts and a warning follows; a .MAP of blank lines expects
  // an empty standard error.
  return {
      {"in-place run whose .DEF path is a directory leaves the input",
       {{"lib.dll", edata_image()}, {"lib.map", text_bytes(lib_map)}, {"defdir/", {}}},
       {"-f", "defdir", "lib.dll"},
       10,
       std::string(rebuilt_out) + "Can't create file 'defdir'!\n",
       {}},
      {"a .MAP with text but no entry line: warned, then an empty export directory",
       {{"lib.dll", edata_image()},
        {"lib.map", text_bytes("lib.dll\n\nadd 0001:00000000\n1:00000010 mul\n")}},
       {"lib.dll"},
       0,
       "Got 0 entries from .MAP file.\n"
       "Export section '.edata' located at RAW 00000C00h.\n"
       "Created 0 function export names in .DLL.\n"
       "Used 48 bytes in the export section; 464 remain free.\n"
       "Written 0 names into .DEF file.\n",
       {{"lib.dll", rebuilt_image(edata_image(), 0x4000, 0xC00, 0x200, "lib", {}), EXPORT_IMAGE, 0xC00},
        {"lib.def", text_bytes("LIBRARY     lib.dll\n\nEXPORTS\n")}},
       "Warning: 'lib.map' has no entry line, so no function is exported. An entry line reads "
       "\"0001:00000000 name\": the segment, beginning with the digit 0, a colon, the offset, then the "
       "name.\n"},
      {"an empty .MAP is no mistake: no warning",
       {{"lib.dll", edata_image()}, {"lib.map", text_bytes("\n  \n")}},
       {"lib.dll"},
       0,
       "Got 0 entries from .MAP file.\n"
       "Export section '.edata' located at RAW 00000C00h.\n"
       "Created 0 function export names in .DLL.\n"
       "Used 48 bytes in the export section; 464 remain free.\n"
       "Written 0 names into .DEF file.\n",
       {{"lib.dll", rebuilt_image(edata_image(), 0x4000, 0xC00, 0x200, "lib", {}), EXPORT_IMAGE, 0xC00},
        {"lib.def", text_bytes("LIBRARY     lib.dll\n\nEXPORTS\n")}},
       ""},
  };
}

// Runs the input checks for both widths, then the output rows once. Despite the test's name, two
// of those last rows do expect a rewritten image and a .DEF.
TEST(Process, BadInputsChangeNothing) {
  for (bool pe32_plus : {false, true}) {
    SCOPED_TRACE(pe32_plus ? "PE32+" : "PE32");
    for (const process_case& c : bad_input_cases(pe32_plus)) run_case(c);
  }
  for (const process_case& c : bad_output_cases()) run_case(c);
}

TEST(Process, CommandLines) {
  for (const process_case& c : command_line_cases()) run_case(c);
}

// lib.dll as an EXE with an entry point (0001:00000030), which a DLL would
// run as DllMain.
bytes exe_with_entry(std::uint32_t entry_rva = 0x1030) {
  // Copies the shared image before patching it. The characteristics stay 0x0102, so the tool sees
  // an EXE with an entry point, the combination that calls for the note below.
  bytes image = edata_image();
  write_int32_le_buf(image.data() + NT + NT_ADDRESS_OF_ENTRY_POINT, entry_rva);
  return image;
}

// Sets the entry point in an image that is already rebuilt, to get the expected result of --entry
// from the result without it.
bytes with_entry(bytes image, std::uint32_t entry_rva) {
  write_int32_le_buf(image.data() + NT + NT_ADDRESS_OF_ENTRY_POINT, entry_rva);
  return image;
}

// Expected when the entry point is kept without the user having said so. The RVA in it is
// exe_with_entry's default, 0x1030.
const char kept_entry_note[] =
    "Note: 'lib.dll' is no DLL and keeps its entry point (RVA 00001030h): the program's start-up code will "
    "run "
    "as DllMain when the DLL loads. Give --entry none to load it without that.\n";

// --entry: each accepted form writes its address (and nothing else changes
// beside the export data); each refusal comes before anything is written.
std::vector<process_case> entry_cases() {
  // Every row fixes standard error as empty, although the input is an EXE with an entry point in
  // nearly all of them: giving --entry, whatever its value, is an answer to the question the note
  // raises.
  const bytes exe = exe_with_entry();
  const bytes rebuilt = rebuilt_image(exe, 0x4000, 0xC00, 0x200, "lib", lib_rows(""));
  const std::vector<fixture_file> lib = {{"lib.dll", exe}, {"lib.map", text_bytes(lib_map)}};
  const std::string done = std::string(rebuilt_out) + "Written 3 names into .DEF file.\n";
  // The .MAP is read before the entry point is looked up, since the value may be one of its names.
  // The refusal follows at once, before any message about the export section.
  const std::string refused = "Got 3 entries from .MAP file.\n";
  // Both the image and the .DEF are expected, the image with the given entry point as its sole
  // difference from `rebuilt`. The lambda refers to locals, which is fine because it is called
  // while the table is being built.
  auto written = [&](std::uint32_t entry_rva) {
    return std::vector<expected_file>{{"lib.dll", with_entry(rebuilt, entry_rva), EXPORT_IMAGE, 0xC00},
                                      {"lib.def", text_bytes(lib_def("lib.dll"))}};
  };
  // Accepted values become an RVA by adding the section's address: 1:2a is 0x1000 + 0x2A = 0x102A.
  // Refusals differ by where the address falls: 0001:00000400 is just past .text, whereas
  // 0001:FFFFF000 wraps to RVA 0 and is reported as lying in the headers. An address in .data
  // fails because that section is not executable. A nine-digit offset is not read as an address at
  // all, so it ends in the same message as an unknown name.
  return {
      {"none: no entry point", lib, {"--entry", "none", "lib.dll"}, 0, done, written(0), ""},
      {"a .MAP name", lib, {"--entry=add", "lib.dll"}, 0, done, written(0x1010), ""},
      {"a segment address", lib, {"--entry", "0001:00000020", "lib.dll"}, 0, done, written(0x1020), ""},
      {"a short segment address", lib, {"--entry", "1:2a", "lib.dll"}, 0, done, written(0x102A), ""},
      {"verbose: the old and the new entry",
       lib,
       {"-v", "--entry", "mul", "lib.dll"},
       0,
       banner_text() +
           "Got 3 entries from .MAP file.\nEntries are now sorted in memory.\n"
           "Export section '.edata' located at RAW 00000C00h.\n"
           "Section size is 512 bytes (00000200h).\n"
           "Created 3 function export names in .DLL.\n"
           "Export section header updated.\n"
           "Created 3 function export ordinals in .DLL.\n"
           "Created 3 function addresses in .DLL.\n"
           "Placed 3 function name offsets in .DLL.\n"
           "Used 94 bytes in the export section; 418 remain free.\n"
           "Entry point changed from RVA 00001030h (0001:00000030) to RVA 00001020h (0001:00000020 mul).\n"
           "Written 3 names into .DEF file.\n",
       written(0x1020),
       ""},
      {"verbose: none before, none after",
       {{"lib.dll", edata_image()}, {"lib.map", text_bytes(lib_map)}},
       {"-v", "--entry", "none", "lib.dll"},
       0,
       banner_text() + "Got 3 entries from .MAP file.\nEntries are now sorted in memory.\n"
                       "Export section '.edata' located at RAW 00000C00h.\n"
                       "Section size is 512 bytes (00000200h).\n"
                       "Created 3 function export names in .DLL.\n"
                       "Export section header updated.\n"
                       "Created 3 function export ordinals in .DLL.\n"
                       "Created 3 function addresses in .DLL.\n"
                       "Placed 3 function name offsets in .DLL.\n"
                       "Used 94 bytes in the export section; 418 remain free.\n"
                       "Entry point changed from none to none.\n"
                       "Written 3 names into .DEF file.\n",
       {{"lib.dll", rebuilt_image(edata_image(), 0x4000, 0xC00, 0x200, "lib", lib_rows("")), EXPORT_IMAGE,
         0xC00},
        {"lib.def", text_bytes(lib_def("lib.dll"))}},
       ""},
      {"refused: a .MAP name in .data",
       lib,
       {"--entry", "counter", "lib.dll"},
       9,
       refused +
           "The entry point 'counter' (0002:00000004, RVA 00002004h) lies in section 2 ('.data'), which "
           "holds no code!\n",
       {},
       ""},
      {"refused: an address in .data, verbose",
       lib,
       {"-v", "--entry", "0002:00000000", "lib.dll"},
       9,
       banner_text() + refused +
           "The entry point '0002:00000000' (0002:00000000, RVA 00002000h) lies in section 2 ('.data'), "
           "which "
           "holds no code!\n"
           "The loader calls the entry point: give a function in a section marked executable.\n",
       {},
       ""},
      {"refused: past the end of its section",
       lib,
       {"--entry", "0001:00000400", "lib.dll"},
       9,
       refused + "The entry point '0001:00000400' (0001:00000400) lies past the end of section 1 ('.text', "
                 "00000400h bytes)!\n",
       {},
       ""},
      {"refused: an offset that wraps into the headers",
       lib,
       {"--entry", "0001:FFFFF000", "lib.dll"},
       9,
       refused +
           "The entry point '0001:FFFFF000' (0001:FFFFF000, RVA 00000000h) lies in the PE headers, not in "
           "a section!\n",
       {},
       ""},
      {"refused: segment 0",
       lib,
       {"--entry", "0000:00000010", "lib.dll"},
       9,
       refused + "The entry point '0000:00000010' (0000:00000010) names no section of the image!\n",
       {},
       ""},
      {"refused: a segment past the section table",
       lib,
       {"--entry", "0009:00000010", "lib.dll"},
       9,
       refused + "The entry point '0009:00000010' (0009:00000010) names no section of the image!\n",
       {},
       ""},
      {"refused: a name the .MAP lacks",
       lib,
       {"--entry", "DllMain", "lib.dll"},
       9,
       refused + "The entry point 'DllMain' is neither none, nor an address SSSS:OOOOOOOO, nor a name of the "
                 ".MAP file!\n",
       {},
       ""},
      {"refused: an address with a field too wide",
       lib,
       {"--entry", "0001:000000010", "lib.dll"},
       9,
       refused + "The entry point '0001:000000010' is neither none, nor an address SSSS:OOOOOOOO, nor a name "
                 "of the .MAP file!\n",
       {},
       ""},
      {"refused: with -x",
       lib,
       {"-x", "--entry", "none", "lib.dll"},
       11,
       "The option --entry works only without -x (extract mode writes no image).\n" + banner_text() +
           usage_text(kolvant_test_program_name()),
       {},
       ""},
  };
}

TEST(Process, EntryPointOption) {
  for (const process_case& c : entry_cases()) run_case(c);
}

// The notes on standard error, each with the input that calls for it. Their
// standard output is what the same inputs always gave.
std::vector<process_case> note_cases() {
  const std::vector<fixture_file> exe = {{"lib.dll", exe_with_entry()}, {"lib.map", text_bytes(lib_map)}};
  // The same image and entry point with the DLL flag already set. A DLL's entry point is meant to
  // run on loading, so this row expects no note.
  bytes dll = exe_with_entry();
  write_int16_le_buf(dll.data() + NT + NT_CHARACTERISTICS, 0x2102);
  // fixture_image leaves data-directory entry 0 alone, so edata_image has a section called .edata
  // but no declared export directory. Filling the entry in is what makes the hint about
  // --read-exports appear; the row after it uses the unpatched image and expects silence.
  bytes exported = edata_image();  // entry 0 points at the export directory
  write_int32_le_buf(exported.data() + DATADIR, 0x4000);
  write_int32_le_buf(exported.data() + DATADIR + 4, 0x40);
  // 0x200 zero bytes with MZ at the start and a new-header offset of 0x80. The offset lies inside
  // the file, but zeros stand there in place of the PE signature. Read as a header, they also give
  // the 0 entries and 0 bytes in the expected standard output.
  bytes no_pe_signature(0x200, 0);
  no_pe_signature[0] = 'M';
  no_pe_signature[1] = 'Z';
  write_int32_le_buf(no_pe_signature.data() + DOS_NEW_HEADER_OFFSET_FIELD, 0x80);
  // No .reloc, and the stripped bit is clear, so this image counts as one that needs no
  // relocations. .edata is at RVA 0x3000 and raw 0xA00 here, which the last row's expected image
  // has to use.
  fixture_layout no_reloc;
  no_reloc.reloc = false;
  no_reloc.edata = true;
  const bytes no_reloc_image = fixture_image(no_reloc);
  // Shared by the two extract rows, whose standard output is the same; the note on standard error
  // is what separates them.
  const std::string placeholders =
      "No Relocations Map file creation requested.\n"
      "Exports section '.edata' located at RAW 00000C00h.\n"
      "Reading export section from PE is NOT SUPPORTED (yet)!\n"
      "Written 2 names into .MAP file.\n";
  return {
      {"an EXE keeps its entry point",
       exe,
       {"lib.dll"},
       0,
       std::string(rebuilt_out) + "Written 3 names into .DEF file.\n",
       {{"lib.dll", rebuilt_image(exe_with_entry(), 0x4000, 0xC00, 0x200, "lib", lib_rows("")), EXPORT_IMAGE,
         0xC00},
        {"lib.def", text_bytes(lib_def("lib.dll"))}},
       kept_entry_note},
      {"a DLL keeps its entry point: no note",
       {{"lib.dll", dll}, {"lib.map", text_bytes(lib_map)}},
       {"lib.dll"},
       0,
       std::string(rebuilt_out) + "Written 3 names into .DEF file.\n",
       {{"lib.dll", rebuilt_image(dll, 0x4000, 0xC00, 0x200, "lib", lib_rows("")), EXPORT_IMAGE, 0xC00},
        {"lib.def", text_bytes(lib_def("lib.dll"))}},
       ""},
      {"duplicate offsets: both entries and -a",
       {{"lib.dll", edata_image()},
        {"lib.map", text_bytes("  0001:000000CD   b\n  0002:000000CD   a\n  0001:000000CD   c\n")}},
       {"lib.dll"},
       8,
       "Got 3 entries from .MAP file.\nOffset 0x000000CD duplicates. Aborting.\n",
       {},
       "Note: 'b' (line 1) and 'c' (line 3) of 'lib.map' share the address 0001:000000CD. Remove one of the "
       "two "
       "lines, or give -a (--aliases) to export both names at that address.\n"},
      {"extract mode's placeholders from an export directory: --read-exports",
       {{"lib.dll", exported}},
       {"-x", "-m", "x.map", "lib.dll"},
       0,
       placeholders,
       {{"x.map", text_bytes(extract_map("lib.dll", 2, 0x1F000000)), MAP_TEXT}},
       "Note: 'lib.dll' has an export directory; give --read-exports to write its own exports to the .MAP "
       "file instead of placeholders.\n"},
      {"extract mode without an export directory: no note",
       {{"lib.dll", edata_image()}},
       {"-x", "-m", "x.map", "lib.dll"},
       0,
       placeholders,
       {{"x.map", text_bytes(extract_map("lib.dll", 2, 0x1F000000)), MAP_TEXT}},
       ""},
      {"an empty file",
       {{"lib.dll", {}}},
       {"-x", "lib.dll"},
       1,
       "Read error in 'lib.dll'.\n",
       {},
       "Note: 'lib.dll' is not a PE image: the file is empty.\n"},
      {"a text file",
       {{"lib.dll", text_bytes("LIBRARY lib.dll\n")}, {"lib.map", text_bytes(lib_map)}},
       {"lib.dll"},
       9,
       "The .DLL file has no valid 'new header'!\n",
       {},
       "Note: 'lib.dll' is not a PE image: it does not start with the MZ signature.\n"},
      {"MZ and nothing else",
       {{"lib.dll", text_bytes("MZ")}},
       {"-x", "lib.dll"},
       9,
       "The .DLL file has no valid 'new header'!\n",
       {},
       "Note: 'lib.dll' is not a PE image: its new-header offset (at 0x3C) is 0x00000000, past the end of "
       "the "
       "2-byte file.\n"},
      {"no PE signature where e_lfanew points",
       {{"lib.dll", no_pe_signature}},
       {"-x", "lib.dll"},
       9,
       "The PE32 file's data directory of 0 entries runs past its optional header of 0 bytes!\n",
       {},
       "Note: 'lib.dll' is not a PE image: there is no PE signature at offset 0x00000080, where its "
       "new-header "
       "offset points.\n"},
      {"an empty .RMAP for an image that needs no relocations: none added",
       {{"lib.dll", no_reloc_image}, {"lib.map", text_bytes(lib_map)}, {"lib.rmap", text_bytes("; none\n")}},
       {"-r", "lib.rmap", "lib.dll"},
       0,
       "Got 3 entries from .MAP file.\n"
       "Export section '.edata' located at RAW 00000A00h.\n"
       "Created 3 function export names in .DLL.\n"
       "Used 94 bytes in the export section; 418 remain free.\n"
       "Got 0 entries from .RMAP file.\n"
       "Written 3 names into .DEF file.\n",
       {{"lib.dll", rebuilt_image(no_reloc_image, 0x3000, 0xA00, 0x200, "lib", lib_rows("")), EXPORT_IMAGE,
         0xA00},
        {"lib.def", text_bytes(lib_def("lib.dll"))}},
       "Note: 'lib.rmap' lists no relocations and 'lib.dll' needs none: no .reloc section is added.\n"},
  };
}

// Each row of this table sets `err`, so standard error is compared in full throughout this test,
// the silent cases included.
TEST(Process, NotesOnStandardError) {
  for (const process_case& c : note_cases()) run_case(c);
}

}  // namespace
