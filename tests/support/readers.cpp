// Parsers of llvm-readobj and objdump -p text; see readers.h. They look for
// the few fields the tests compare and pass over everything else, so a
// reader's newer version that prints more still parses.
#include "support/readers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/toolchain.h"

namespace {

// True when the line, leading blanks aside, starts with "key: "; value gets
// the rest of it.
bool field(const std::string& line, const std::string& key, std::string& value) {
  std::size_t at = line.find_first_not_of(' ');
  // The key must match from the first non-blank character up to the colon, so "Size" accepts
  // neither "VirtualSize: " nor "SizeOfImage: ". For "  VirtualSize: 0x234" the value is "0x234".
  if (at == std::string::npos || line.compare(at, key.size() + 2, key + ": ") != 0) return false;
  value = line.substr(at + key.size() + 2);
  return true;
}

std::uint32_t number(const std::string& text) {
  // Base 0 takes "0x1F" as hexadecimal and "31" as decimal. Parsing stops at the first character
  // that does not fit, and text without a number gives 0.
  return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// The section name of a "Name: .text (2E 74 ...)" value.
std::string section_name(const std::string& value) { return value.substr(0, value.find(' ')); }

// One line of a section block; false when it is none of the fields kept.
bool read_section_field(const std::string& line, readobj_section& s) {
  std::string value;
  if (field(line, "VirtualSize", value))
    s.vsize = number(value);
  else if (field(line, "VirtualAddress", value))
    s.rva = number(value);
  else if (field(line, "RawDataSize", value))
    s.raw_size = number(value);
  else if (field(line, "PointerToRawData", value))
    s.raw_offset = number(value);
  else
    return false;
  return true;
}

std::uint32_t hex_number(const std::string& text) {
  // For objdump, which prints hexadecimal without a prefix: "14cb" would stop after 14 in
  // number().
  return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

}  // namespace

std::string tool_output(const std::string& cmd) {
  int code = -1;
  // Standard error is merged into the text, so a failing tool's message appears in the test's
  // report. The failure does not stop the test, and callers go on to parse whatever came out.
  std::string out = run_command(cmd + " 2>&1", &code);
  EXPECT_EQ(0, code) << cmd << "\n" << out;
  return out;
}

std::string readobj(const std::string& flags, const std::string& path) {
  return tool_output("llvm-readobj " + flags + " " + shell_quote(path));
}

std::string header_field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  std::string value;
  // The first matching line wins. A missing key gives an empty string, which header_number turns
  // into 0.
  while (std::getline(in, line))
    if (field(line, key, value)) return value;
  return "";
}

std::uint64_t header_number(const std::string& text, const std::string& key) {
  // Kept at 64 bits so that a PE32+ ImageBase is not cut.
  return std::strtoull(header_field(text, key).c_str(), nullptr, 0);
}

std::vector<readobj_section> parse_sections(const std::string& text) {
  std::vector<readobj_section> rows;
  std::istringstream in(text);
  std::string line;
  std::string value;
  while (std::getline(in, line)) {
    // A Name line opens a new row and the fields after it fill that row. Anything before the first
    // Name has no row to go to and is skipped.
    if (field(line, "Name", value)) {
      rows.push_back({});
      rows.back().name = section_name(value);
    } else if (!rows.empty()) {
      read_section_field(line, rows.back());
    }
  }
  return rows;
}

std::ostream& operator<<(std::ostream& out, const export_row& row) {
  char rva[16];
  std::snprintf(rva, sizeof rva, "0x%X", row.rva);
  return out << "{" << row.ordinal << ", " << row.name << ", " << rva << "}";
}

std::vector<export_row> parse_readobj_exports(const std::string& text) {
  std::vector<export_row> rows;
  std::istringstream in(text);
  std::string line;
  std::string value;
  while (std::getline(in, line)) {
    std::size_t at = line.find_first_not_of(' ');
    // The row opens at the brace rather than at one of the fields, so their order inside the block
    // does not matter and an export without a name still gets a row.
    if (at != std::string::npos && line.compare(at, std::string::npos, "Export {") == 0)
      rows.push_back({0, "", 0});
    if (rows.empty()) continue;
    if (field(line, "Ordinal", value)) rows.back().ordinal = number(value);
    if (field(line, "Name", value)) rows.back().name = value;
    if (field(line, "RVA", value)) rows.back().rva = number(value);
  }
  return rows;
}

std::string describe(const readobj_reloc& r) {
  char text[64];
  // The fixed-width address gives text such as "HIGHLOW@00001004".
  std::snprintf(text, sizeof text, "%s@%08X", r.type.c_str(), static_cast<unsigned>(r.rva));
  return text;
}

std::ostream& operator<<(std::ostream& out, const readobj_reloc& r) { return out << describe(r); }

bool read_with_readobj(const std::string& path, readobj_image& image) {
  int code = -1;
  std::string text = run_command(
      "llvm-readobj --file-headers --sections --coff-basereloc " + shell_quote(path) + " 2>&1", &code);
  if (code != 0) {
    ADD_FAILURE() << "llvm-readobj failed on " << path << ":\n" << text;
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  std::string value;
  bool in_sections = false;
  bool in_relocs = false;
  while (std::getline(lines, line)) {
    // The text is read in three stages: file headers, sections, relocations. These markers must
    // fill the whole line without indentation, and each stage looks only for its own fields, so a
    // key that recurs in another stage is not mixed up.
    if (line == "Sections [") in_sections = true;
    if (line == "BaseReloc [") {
      in_sections = false;
      in_relocs = true;
    }
    if (in_relocs) {
      image.basereloc_text += line + "\n";
      // Type opens an entry and the Address line after it fills in the rva, so this relies on Type
      // being printed first.
      if (field(line, "Type", value)) image.relocs.push_back({value, 0});
      if (!image.relocs.empty() && field(line, "Address", value)) image.relocs.back().rva = number(value);
    } else if (in_sections) {
      if (field(line, "Name", value)) {
        image.sections.push_back({});
        image.sections.back().name = section_name(value);
      } else if (!image.sections.empty()) {
        read_section_field(line, image.sections.back());
      }
    } else {
      // Only the first Magic is kept; a later header line with the same key cannot replace it.
      if (field(line, "Magic", value) && image.magic.empty()) image.magic = value;
      if (field(line, "ImageBase", value)) image.image_base = std::strtoull(value.c_str(), nullptr, 0);
      if (field(line, "BaseRelocationTableRVA", value)) image.reloc_dir_rva = number(value);
      if (field(line, "BaseRelocationTableSize", value)) image.reloc_dir_size = number(value);
    }
  }
  // ABSOLUTE entries are padding that keeps a block aligned to 4 bytes. They are dropped only
  // after the loop: skipped at their Type line, their Address would land on the relocation before
  // them.
  std::erase_if(image.relocs, [](const readobj_reloc& r) { return r.type == "ABSOLUTE"; });
  return true;
}

const readobj_section* find_section(const readobj_image& image, const std::string& name) {
  // The result points into image.sections, so it is valid only while that vector is unchanged.
  // With equal names the first section is returned.
  for (const readobj_section& s : image.sections)
    if (s.name == name) return &s;
  return nullptr;
}

objdump_view parse_objdump(const std::string& text) {
  objdump_view view;
  std::vector<std::uint32_t> addresses;
  std::vector<std::string> names;
  std::uint32_t ordinal_base = 1;
  std::istringstream in(text);
  std::string line;
  enum { none, addresses_table, names_table } part = none;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    // Taking the key moves the stream past the first word, so the reads below continue with the
    // second word of the same line.
    fields >> key;
    if (key == "Magic") fields >> view.magic;
    if (key == "SizeOfImage") {
      std::string value;
      fields >> value;
      view.size_of_image = hex_number(value);
    }
    // The blank after the 0 is part of the match. The words that follow are the entry's number,
    // its address and its size, the last two in bare hexadecimal.
    if (line.rfind("Entry 0 ", 0) == 0) {
      std::string zero, rva, size;
      fields >> zero >> rva >> size;
      view.entry0_rva = hex_number(rva);
      view.entry0_size = hex_number(size);
    }
    // Only the first such line names the module; later lines that start the same way are passed
    // over.
    if (line.rfind("Name ", 0) == 0 && view.module.empty()) {
      std::string rva;
      fields >> rva >> view.module;
    }
    if (line.rfind("Ordinal Base", 0) == 0) {
      std::string base_word, value;
      fields >> base_word >> value;
      ordinal_base = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    }
    if (line.find("Export Address Table -- Ordinal Base") != std::string::npos) {
      part = addresses_table;
      continue;
    }
    if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
      part = names_table;
      continue;
    }
    // Table rows start with a tab. A blank line leaves the current table open, while any other
    // unindented text ends it.
    if (line.empty() || line[0] != '\t') {
      if (!line.empty()) part = none;
      continue;
    }
    std::size_t close = line.find(']');
    if (close == std::string::npos) continue;
    if (part == addresses_table) {
      // "\t[   0] +base[   1] 14cb Export RVA"
      std::size_t second = line.find(']', close + 1);
      // The address follows the second bracket. For the row shown above, the remainder is " 14cb
      // Export RVA", which parses as 0x14CB and stops at the blank.
      if (second != std::string::npos) addresses.push_back(hex_number(line.substr(second + 1)));
    } else if (part == names_table) {
      names.push_back(line.substr(close + 2));
    }
  }
  // Names and addresses are paired by position, without reading the ordinal column. That holds for
  // a table whose ordinals were given out in name order: names[0] belongs to addresses[0] and gets
  // the ordinal base.
  for (std::size_t i = 0; i < names.size() && i < addresses.size(); ++i)
    view.rows.push_back({static_cast<std::uint32_t>(i + ordinal_base), names[i], addresses[i]});
  // Tables of different length add a row with ordinal 0, so that a comparison fails with a
  // readable reason instead of passing on the shorter list.
  if (names.size() != addresses.size()) view.rows.push_back({0, "table sizes differ", 0});
  return view;
}

std::vector<export_row> expected_exports(std::vector<map_line> entries,
                                         const std::vector<readobj_section>& sections,
                                         const std::string& prefix) {
  for (map_line& e : entries) e.name = prefix + e.name;
  // The order is by byte value, as strcmp gives it, so "Beta" comes before "alpha". The sort is
  // stable, so entries with equal names keep their input order.
  std::stable_sort(entries.begin(), entries.end(), [](const map_line& a, const map_line& b) {
    return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  std::vector<export_row> rows;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Segments count from 1: seg 2 with offset 0x10 and a second section at 0x2000 gives 0x2010. A
    // seg of 0 or past the last section makes at() throw.
    std::uint32_t rva = entries[i].offset + sections.at(entries[i].seg - 1u).rva;
    rows.push_back({static_cast<std::uint32_t>(i + 1), entries[i].name, rva});
  }
  return rows;
}

std::uint32_t export_data_size(const std::string& module, const std::vector<export_row>& rows) {
  // The module name and its zero byte are rounded up to a multiple of 8, then 40 bytes follow for
  // the export directory. Each export adds 4 bytes of address, 4 of name pointer, 2 of ordinal,
  // and its name with a terminator. Module "a.dll" with one export "run" gives 8 + 40 + 10 + 4 =
  // 62.
  std::uint32_t size = static_cast<std::uint32_t>((module.size() + 8) / 8 * 8) + 40;
  for (const export_row& r : rows) size += 10 + static_cast<std::uint32_t>(r.name.size() + 1);
  return size;
}

std::uint32_t raw_offset_of_rva(const std::vector<readobj_section>& sections, std::uint32_t rva) {
  // The range is measured by raw size, so an address in the part of a section that only exists in
  // memory has no file offset and gives 0. Testing rva >= s.rva first keeps the unsigned
  // subtraction from wrapping.
  for (const readobj_section& s : sections)
    if (rva >= s.rva && rva - s.rva < s.raw_size) return s.raw_offset + (rva - s.rva);
  return 0;
}

readobj_load_config read_load_config(const std::string& path) {
  readobj_load_config config;
  std::istringstream in(readobj("--coff-load-config", path));
  std::string line;
  std::string value;
  bool in_fids = false;
  while (std::getline(in, line)) {
    // Inside the function table each line is taken only as an address, up to the closing bracket;
    // the named fields are looked for outside it.
    if (in_fids) {
      if (line.find(']') != std::string::npos) {
        in_fids = false;
        continue;
      }
      std::size_t at = line.find("0x");
      if (at != std::string::npos) config.fids.push_back(std::strtoull(line.c_str() + at, nullptr, 16));
      continue;
    }
    if (line.find("GuardFidTable [") != std::string::npos) in_fids = true;
    if (field(line, "Size", value)) config.size = std::strtoull(value.c_str(), nullptr, 0);
    if (field(line, "GuardCFFunctionTable", value))
      config.table_va = std::strtoull(value.c_str(), nullptr, 0);
    if (field(line, "GuardCFFunctionCount", value)) config.count = std::strtoull(value.c_str(), nullptr, 0);
    if (field(line, "GuardFlags", value)) config.flags = number(value);
  }
  return config;
}

namespace {

// The availability check and the checksum reader share this fixed path, so both use the same
// interpreter and the same installed modules.
const char pefile_python[] = "/usr/bin/python3";

}  // namespace

bool pefile_available() {
  int code = -1;
  // Only the exit code matters: a failed import makes Python exit with a nonzero status.
  run_command(std::string(pefile_python) + " -c 'import pefile' >/dev/null 2>&1", &code);
  return code == 0;
}

pefile_checksum read_pefile_checksum(const std::string& path) {
  // The path reaches Python as an argument and is not pasted into the script, so quotes or
  // backslashes in it cannot alter the Python code.
  std::string out = tool_output(std::string(pefile_python) +
                                " -c 'import sys, pefile; pe = pefile.PE(sys.argv[1]); "
                                "print(pe.OPTIONAL_HEADER.CheckSum, pe.generate_checksum())' " +
                                shell_quote(path));
  pefile_checksum sums;
  std::istringstream fields(out);
  unsigned long stored = 0, computed = 0;
  fields >> stored >> computed;
  // Without this check, output that is not two numbers could leave both sums at 0, and they would
  // compare as equal. Standard error is merged in, so a warning printed before the numbers also
  // fails here.
  EXPECT_FALSE(fields.fail()) << "pefile said: " << out;
  sums.stored = static_cast<std::uint32_t>(stored);
  sums.computed = static_cast<std::uint32_t>(computed);
  return sums;
}

pefile_view read_pefile_view(const std::string& path) {
  // One line of relocations ("type:rva" each, padding left out), then the
  // guard table's entry RVAs as the load configuration points at them.
  const char script[] =
      "import sys, pefile\n"
      "pe = pefile.PE(sys.argv[1])\n"
      "print(' '.join('%d:%x' % (e.type, e.rva) for b in getattr(pe, 'DIRECTORY_ENTRY_BASERELOC', [])"
      " for e in b.entries if e.type != 0))\n"
      "lc = pe.DIRECTORY_ENTRY_LOAD_CONFIG.struct\n"
      "base = pe.OPTIONAL_HEADER.ImageBase\n"
      "stride = 4 + ((lc.GuardFlags >> 28) & 15)\n"
      "t = lc.GuardCFFunctionTable - base\n"
      "print(' '.join('%x' % pe.get_dword_at_rva(t + i * stride) for i in range(lc.GuardCFFunctionCount)))\n";
  std::string out =
      tool_output(std::string(pefile_python) + " -c " + shell_quote(script) + " " + shell_quote(path));
  pefile_view view;
  std::istringstream lines(out);
  std::string relocs, table;
  std::getline(lines, relocs);
  std::getline(lines, table);
  EXPECT_FALSE(lines.fail()) << "pefile said: " << out;
  std::istringstream r(relocs);
  std::string item;
  while (r >> item) {
    std::size_t colon = item.find(':');
    const int type = std::stoi(item.substr(0, colon));
    view.relocs.push_back({type == 3    ? "HIGHLOW"
                           : type == 10 ? "DIR64"
                                        : "TYPE" + std::to_string(type),
                           static_cast<std::uint32_t>(std::stoul(item.substr(colon + 1), nullptr, 16))});
  }
  std::istringstream t(table);
  while (t >> item) view.guard_table.push_back(static_cast<std::uint32_t>(std::stoul(item, nullptr, 16)));
  return view;
}

pefile_layout read_pefile_layout(const std::string& path) {
  std::string out =
      tool_output(std::string(pefile_python) +
                  " -c 'import sys, pefile; pe = pefile.PE(sys.argv[1]); "
                  "print(\"sections\", *[s.Name.rstrip(b\"\\0\").decode() for s in pe.sections]); "
                  "[print(\"entry\", d.VirtualAddress, d.Size) for d in pe.OPTIONAL_HEADER.DATA_DIRECTORY]; "
                  "print(\"bound\", int(hasattr(pe, \"DIRECTORY_ENTRY_BOUND_IMPORT\")))' " +
                  shell_quote(path));
  pefile_layout layout;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "sections") {
      for (std::string name; words >> name;) layout.sections.push_back(name);
    } else if (kind == "entry") {
      unsigned long rva = 0, size = 0;
      words >> rva >> size;
      layout.directory_rvas.push_back(static_cast<std::uint32_t>(rva));
      layout.directory_sizes.push_back(static_cast<std::uint32_t>(size));
    } else if (kind == "bound") {
      int bound = 0;
      words >> bound;
      layout.bound_imports = bound != 0;
    } else {
      ADD_FAILURE() << "pefile said: " << out;
    }
  }
  return layout;
}
