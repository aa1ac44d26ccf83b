// Relocations of real 64-bit DLLs: Wine's own x86-64 DLLs, which its build
// linked with GNU ld, of a few sizes. Extract mode must list what
// llvm-readobj lists (DIR64 entries, padding aside), and feeding that list
// back in a normal run on the same DLL must give the linker's blocks and
// data-directory entry 5 byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/image_builder.h"
#include "support/readers.h"
#include "support/tool_files.h"
#include "support/toolchain.h"

namespace {

const char wine_dll_dir[] = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/";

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
    readobj_image linked;
    ASSERT_TRUE(read_with_readobj(dll, linked));
    ASSERT_EQ("0x20B", linked.magic);
    ASSERT_FALSE(linked.relocs.empty());
    const readobj_section* reloc_section = find_section(linked, ".reloc");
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

    std::vector<readobj_reloc> listed;
    for (const rmap_line& r : parse_rmap(read_text_file(rmap))) {
      ASSERT_GE(r.seg, 1u);
      ASSERT_LE(r.seg, linked.sections.size());
      const std::uint32_t through_table = linked.sections[r.seg - 1].rva + r.offset;
      EXPECT_EQ(through_table, r.comment_rva) << r.type << " at " << r.seg << ":" << r.offset;
      listed.push_back({r.type, through_table});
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
    readobj_image rebuilt;
    ASSERT_TRUE(read_with_readobj(out, rebuilt));
    EXPECT_EQ(linked.basereloc_text, rebuilt.basereloc_text);
    EXPECT_EQ(linked.reloc_dir_rva, rebuilt.reloc_dir_rva);
    EXPECT_EQ(linked.reloc_dir_size, rebuilt.reloc_dir_size);
    const readobj_section* new_reloc = find_section(rebuilt, ".reloc");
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
