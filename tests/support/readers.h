// What independent readers say about an image, read back from their text:
// llvm-readobj (file headers, sections, export table, base relocations) and
// mingw objdump -p. The tests on real 32-bit and 64-bit images compare the
// tool's work with these, and with what a .MAP says the exports must be.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/tool_files.h"

// Runs cmd with both output streams merged and returns what it wrote; an
// exit status other than 0 fails the test, showing the command and text.
std::string tool_output(const std::string& cmd);

// tool_output of llvm-readobj with the flags on the file at path.
std::string readobj(const std::string& flags, const std::string& path);

// The value after "Key: " on the first line that has it (leading blanks
// aside), or "" when no line has it.
std::string header_field(const std::string& text, const std::string& key);
// header_field read as a number in hex (0x...) or decimal; 0 when missing.
std::uint64_t header_number(const std::string& text, const std::string& key);

struct readobj_section {
  std::string name;
  std::uint32_t vsize = 0;       // VirtualSize
  std::uint32_t rva = 0;         // VirtualAddress
  std::uint32_t raw_size = 0;    // RawDataSize
  std::uint32_t raw_offset = 0;  // PointerToRawData
};

// The sections of llvm-readobj --sections, in table order (slot k is
// element k - 1).
std::vector<readobj_section> parse_sections(const std::string& text);

struct export_row {
  std::uint32_t ordinal;
  std::string name;
  std::uint32_t rva;
  bool operator==(const export_row& o) const {
    return ordinal == o.ordinal && name == o.name && rva == o.rva;
  }
};
// "{ordinal, name, 0xRVA}", so a failed comparison shows the rows.
std::ostream& operator<<(std::ostream& out, const export_row& row);

// The Export { Ordinal / Name / RVA } blocks of llvm-readobj --coff-exports.
std::vector<export_row> parse_readobj_exports(const std::string& text);

struct readobj_reloc {
  std::string type;  // HIGHLOW, DIR64, ...
  std::uint32_t rva = 0;
  bool operator==(const readobj_reloc& o) const { return type == o.type && rva == o.rva; }
};
// "TYPE@RRRRRRRR".
std::string describe(const readobj_reloc& r);
std::ostream& operator<<(std::ostream& out, const readobj_reloc& r);

// llvm-readobj --file-headers --sections --coff-basereloc of one image.
struct readobj_image {
  std::string magic;  // "0x10B" or "0x20B"
  std::uint64_t image_base = 0;
  std::uint32_t reloc_dir_rva = 0;   // BaseRelocationTableRVA
  std::uint32_t reloc_dir_size = 0;  // BaseRelocationTableSize
  std::vector<readobj_section> sections;
  std::vector<readobj_reloc> relocs;  // ABSOLUTE padding left out
  std::string basereloc_text;         // the "BaseReloc [ ... ]" listing itself
};

// Runs llvm-readobj on the image at path; false (after a test failure
// showing what it said) when it fails.
bool read_with_readobj(const std::string& path, readobj_image& image);

// The section of that name, or null.
const readobj_section* find_section(const readobj_image& image, const std::string& name);

// What objdump -p says: the module name, the export table joined by
// position with the name table (a last row "table sizes differ" when their
// lengths do), data-directory entry 0, SizeOfImage and Magic.
struct objdump_view {
  std::string module;
  std::vector<export_row> rows;
  std::uint32_t entry0_rva = 0, entry0_size = 0;
  std::uint32_t size_of_image = 0;
  std::string magic;  // "010b" or "020b"
};

objdump_view parse_objdump(const std::string& text);

// A correct export directory for the .MAP entries: names (with the prefix)
// in byte order, ordinals from 1, each RVA the section's address plus the
// offset.
std::vector<export_row> expected_exports(std::vector<map_line> entries,
                                         const std::vector<readobj_section>& sections,
                                         const std::string& prefix = "");

// Bytes of export data for those rows: directory, three tables, the module
// name field in steps of 8, and the names.
std::uint32_t export_data_size(const std::string& module, const std::vector<export_row>& rows);

// The file offset of `rva` by the section table, or 0 when no section's raw
// data holds it.
std::uint32_t raw_offset_of_rva(const std::vector<readobj_section>& sections, std::uint32_t rva);

// What llvm-readobj --coff-load-config says about the guard fields.
struct readobj_load_config {
  std::uint64_t size = 0;           // Size
  std::uint64_t table_va = 0;       // GuardCFFunctionTable
  std::uint64_t count = 0;          // GuardCFFunctionCount
  std::uint32_t flags = 0;          // GuardFlags
  std::vector<std::uint64_t> fids;  // GuardFidTable, in the order listed
};
readobj_load_config read_load_config(const std::string& path);

// pefile (Debian's python3-pefile, run by /usr/bin/python3 when that has it)
// as the independent judge of CheckSum.
bool pefile_available();
struct pefile_checksum {
  std::uint32_t stored = 0;    // OPTIONAL_HEADER.CheckSum
  std::uint32_t computed = 0;  // generate_checksum()
};
// Fails the test when pefile cannot read the image.
pefile_checksum read_pefile_checksum(const std::string& path);

// What pefile makes of the base relocations (the blocks of data-directory
// entry 5, padding left out) and of the load configuration's guard table.
struct pefile_view {
  std::vector<readobj_reloc> relocs;
  std::vector<std::uint32_t> guard_table;  // entry RVAs, as listed
};
// Fails the test when pefile cannot read the image.
pefile_view read_pefile_view(const std::string& path);

// What pefile makes of the section table and the data directory.
struct pefile_layout {
  std::vector<std::string> sections;                           // names, in table order
  std::vector<std::uint32_t> directory_rvas, directory_sizes;  // one per data-directory entry
  bool bound_imports = false;                                  // pefile parsed a bound import directory
};
// Fails the test when pefile cannot read the image.
pefile_layout read_pefile_layout(const std::string& path);
