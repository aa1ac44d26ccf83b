// Relocations of real 64-bit DLLs: Wine's own x86-64 DLLs, which its build
// linked with GNU ld, of a few sizes. Extract mode must list what
// llvm-readobj lists (DIR64 entries, padding aside), and feeding that list
// back in a normal run on the same DLL must give the linker's blocks and
// data-directory entry 5 byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/image_builder.h"
#include "support/toolchain.h"

namespace {

const char wine_dll_dir[] = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/";

struct section {
  std::string name;
  std::uint32_t vsize = 0;
  std::uint32_t rva = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
};

struct reloc {
  std::string type;
  std::uint32_t rva = 0;
  bool operator==(const reloc& o) const { return type == o.type && rva == o.rva; }
};

std::ostream& operator<<(std::ostream& out, const reloc& r) {
  char text[48];
  std::snprintf(text, sizeof text, "%s@%08X", r.type.c_str(), static_cast<unsigned>(r.rva));
  return out << text;
}

struct readobj_view {
  std::string magic;
  std::uint64_t image_base = 0;
  std::uint32_t reloc_dir_rva = 0;
  std::uint32_t reloc_dir_size = 0;
  std::vector<section> sections;
  std::vector<reloc> relocs;   // ABSOLUTE padding left out
  std::string basereloc_text;  // the "BaseReloc [" listing itself
};

// "Key: value" at the start of a trimmed line.
bool field(const std::string& line, const char* key, std::string& value) {
  std::size_t at = line.find_first_not_of(' ');
  std::string k = std::string(key) + ": ";
  if (at == std::string::npos || line.compare(at, k.size(), k) != 0) return false;
  value = line.substr(at + k.size());
  return true;
}

std::uint32_t number(const std::string& text) {
  return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

bool read_with_readobj(const std::string& path, readobj_view& view) {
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
    if (line == "Sections [") in_sections = true;
    if (line == "BaseReloc [") {
      in_sections = false;
      in_relocs = true;
    }
    if (in_relocs) view.basereloc_text += line + "\n";
    if (!in_sections && !in_relocs) {
      if (field(line, "Magic", value) && view.magic.empty()) view.magic = value;
      if (field(line, "ImageBase", value)) view.image_base = std::strtoull(value.c_str(), nullptr, 0);
      if (field(line, "BaseRelocationTableRVA", value)) view.reloc_dir_rva = number(value);
      if (field(line, "BaseRelocationTableSize", value)) view.reloc_dir_size = number(value);
    }
    if (in_sections) {
      if (field(line, "Name", value)) {
        view.sections.emplace_back();
        view.sections.back().name = value.substr(0, value.find(' '));
      }
      if (view.sections.empty()) continue;
      section& s = view.sections.back();
      if (field(line, "VirtualSize", value)) s.vsize = number(value);
      if (field(line, "VirtualAddress", value)) s.rva = number(value);
      if (field(line, "RawDataSize", value)) s.raw_size = number(value);
      if (field(line, "PointerToRawData", value)) s.raw_offset = number(value);
    }
    if (in_relocs) {
      if (field(line, "Type", value)) view.relocs.push_back({value, 0});
      if (!view.relocs.empty() && field(line, "Address", value)) view.relocs.back().rva = number(value);
    }
  }
  std::vector<reloc> kept;
  for (const reloc& r : view.relocs)
    if (r.type != "ABSOLUTE") kept.push_back(r);
  view.relocs = kept;
  return true;
}

const section* find_section(const readobj_view& view, const std::string& name) {
  for (const section& s : view.sections)
    if (s.name == name) return &s;
  return nullptr;
}

command_output kolvant(const std::string& args) {
  return run_command_capture(shell_quote(KOLVANT_EXE) + " " + args);
}

TEST(RealPe32PlusRelocs, WineSystemDllsExtractAndRefillByteForByte) {
  KOLVANT_NEED_TOOLS("llvm-readobj");
  // From a few relocations to a few thousand, in images of 150 KB to 15 MB
  // with some twenty sections each, DWARF sections among them.
  const char* const dlls[] = {"version.dll", "msvcrt.dll", "comctl32.dll", "shell32.dll"};
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  // A normal run needs a .MAP; one export fits any existing .edata.
  const std::string map = dir.file("one.map");
  ASSERT_TRUE(
      write_text_file(map, "  Address         Publics by Value\n\n  0001:00000000       first_code\n"));
  for (const char* name : dlls) {
    SCOPED_TRACE(name);
    const std::string dll = std::string(wine_dll_dir) + name;
    if (read_test_file(dll).empty())
      KOLVANT_SKIP_OR_FAIL(dll + " is missing (the wine64 package installs it)");
    readobj_view linked;
    ASSERT_TRUE(read_with_readobj(dll, linked));
    ASSERT_EQ("0x20B", linked.magic);
    ASSERT_FALSE(linked.relocs.empty());
    const section* reloc_section = find_section(linked, ".reloc");
    ASSERT_NE(nullptr, reloc_section);

    // Extract: the .RMAP lists the linker's entries in block order, each
    // seg:offset naming the same RVA through the section table.
    const std::string stem = std::string(name).substr(0, std::string(name).find('.'));
    const std::string rmap = dir.file(stem + ".rmap");
    const std::string placeholders = dir.file(stem + "_x.map");
    command_output x =
        kolvant("-x -r " + shell_quote(rmap) + " -m " + shell_quote(placeholders) + " " + shell_quote(dll));
    ASSERT_EQ(0, x.exit_code) << x.out << x.err;
    EXPECT_NE(std::string::npos,
              x.out.find("Written " + std::to_string(linked.relocs.size()) + " entries into .RMAP file.\n"))
        << x.out;
    char base_line[64];
    std::snprintf(base_line, sizeof base_line, "Preferred load address is %016llx\n",
                  static_cast<unsigned long long>(linked.image_base));
    EXPECT_NE(std::string::npos, read_text_file(placeholders).find(base_line))
        << read_text_file(placeholders);

    std::vector<reloc> listed;
    std::istringstream lines(read_text_file(rmap));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == ';') continue;
      unsigned seg = 0, offset = 0, rva = 0;
      char type[32] = {};
      ASSERT_EQ(4, std::sscanf(line.c_str(), " %x:%x %31s ; RVA=0x%x", &seg, &offset, type, &rva)) << line;
      ASSERT_GE(seg, 1u);
      ASSERT_LE(seg, linked.sections.size());
      const std::uint32_t through_table = linked.sections[seg - 1].rva + offset;
      EXPECT_EQ(through_table, rva) << line;
      listed.push_back({type, through_table});
    }
    EXPECT_EQ(linked.relocs, listed);

    // Fed back: the blocks, entry 5 and the .reloc section as the linker
    // wrote them.
    const std::string out = dir.file(stem + "_out.dll");
    command_output run =
        kolvant("-r " + shell_quote(rmap) + " -m " + shell_quote(map) + " -o " + shell_quote(out) + " -f " +
                shell_quote(dir.file(stem + ".def")) + " " + shell_quote(dll));
    ASSERT_EQ(0, run.exit_code) << run.out << run.err;
    const std::string count = std::to_string(linked.relocs.size());
    EXPECT_NE(std::string::npos, run.out.find("Got " + count + " entries from .RMAP file.\n")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("Placed " + count + " relocations in .DLL.\n")) << run.out;
    readobj_view rebuilt;
    ASSERT_TRUE(read_with_readobj(out, rebuilt));
    EXPECT_EQ(linked.basereloc_text, rebuilt.basereloc_text);
    EXPECT_EQ(linked.reloc_dir_rva, rebuilt.reloc_dir_rva);
    EXPECT_EQ(linked.reloc_dir_size, rebuilt.reloc_dir_size);
    const section* new_reloc = find_section(rebuilt, ".reloc");
    ASSERT_NE(nullptr, new_reloc);
    EXPECT_EQ(reloc_section->raw_offset, new_reloc->raw_offset);
    EXPECT_EQ(reloc_section->raw_size, new_reloc->raw_size);

    const std::vector<std::uint8_t> before = read_test_file(dll);
    const std::vector<std::uint8_t> after = read_test_file(out);
    const std::uint32_t start = reloc_section->raw_offset;
    const std::uint32_t blocks = linked.reloc_dir_size;
    ASSERT_LE(start + blocks, before.size());
    ASSERT_LE(start + blocks, after.size());
    EXPECT_TRUE(std::equal(before.begin() + start, before.begin() + start + blocks, after.begin() + start))
        << "the rebuilt blocks differ from the linker's";
  }
}

}  // namespace
