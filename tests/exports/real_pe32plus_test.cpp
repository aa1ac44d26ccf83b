// 64-bit images made by real linkers, rebuilt by the tool and then used by
// their real consumers: llvm-readobj and mingw objdump read the export
// directory, the 64-bit Wine loader loads the images and calls into them,
// and programs linked against import libraries that both dlltools made from
// the tool's .DEF files run under 64-bit Wine.
//
// The images, each with names of its own so one client can import from all:
//   lld64.dll    clang + lld-link /dll, no exports: the tool appends .edata.
//   mingw64.dll  mingw gcc --exclude-all-symbols: GNU ld leaves an empty
//                export directory in an .edata, which the tool fills.
//   exe64.dll    an lld-link x64 EXE with its .reloc, turned into a DLL with
//                the prefix k_. Its preferred base, 0x140000000, is the one
//                every x64 EXE has, the loader's too, so Wine has to put it
//                elsewhere and apply its DIR64 relocations.
//   fixed64.dll  the same EXE linked /fixed (no .reloc, relocations
//                stripped) and given the .RMAP that extract mode wrote for
//                exe64: the tool writes a new .reloc of DIR64 entries.
//   mexe64.dll   a mingw x64 EXE with a .bss and its COFF symbol table,
//                turned into a DLL (prefix x_).
// Each export that reads a global does so through an absolute pointer in a
// table, so a copy that was loaded elsewhere without its relocations
// answers with the address at the preferred base: Wine 8 loads such an
// image anyway, so the test compares pointers, not just load success.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/image_builder.h"
#include "support/process_runner.h"
#include "support/toolchain.h"

namespace {

namespace fs = std::filesystem;

#define PE32PLUS_TOOLS                                                                                    \
  "clang", "lld-link", "llvm-readobj", "llvm-dlltool", "x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-nm", \
      "x86_64-w64-mingw32-objdump", "x86_64-w64-mingw32-dlltool"

const char lld_source[] =
    "int lcount = 40;\n"
    "int *const lcount_ref[1] = {&lcount};\n"
    "int ladd(int a, int b) { return a + b; }\n"
    "int lmul(int a, int b) { return a * b; }\n"
    "int lget(int a, int b) { return *lcount_ref[0] + a - b; }\n"
    "void *lptr(void) { return lcount_ref[0]; }\n";

const char mingw_source[] =
    "int mcount = 50;\n"
    "int *const mcount_ref[1] = {&mcount};\n"
    "int madd(int a, int b) { return a + b + 1000; }\n"
    "int mmul(int a, int b) { return a * b * 10; }\n"
    "int mget(int a, int b) { return *mcount_ref[0] + a - b; }\n"
    "void *mptr(void) { return mcount_ref[0]; }\n";

// The entry point returns TRUE so that it also serves as DllMain once the
// image is a DLL.
const char exe_source[] =
    "int ecount = 60;\n"
    "int *const ecount_ref[1] = {&ecount};\n"
    "int eadd(int a, int b) { return a + b + 2000; }\n"
    "int emul(int a, int b) { return a * b * 100; }\n"
    "int eget(int a, int b) { return *ecount_ref[0] + a - b; }\n"
    "void *eptr(void) { return ecount_ref[0]; }\n"
    "int start(void *module, unsigned long reason, void *reserved) { return 1; }\n";

// xbuf has no initialiser, so it lands in .bss, which has no raw data.
const char mingw_exe_source[] =
    "int xcount = 70;\n"
    "int xbuf[64];\n"
    "int *const xcount_ref[1] = {&xcount};\n"
    "int xadd(int a, int b) { return a + b + 3000; }\n"
    "int xget(int a, int b) { xbuf[a & 63] = b; return *xcount_ref[0] + xbuf[a & 63]; }\n"
    "void *xptr(void) { return xcount_ref[0]; }\n"
    "int entry(void *module, unsigned long reason, void *reserved) { return 1; }\n";

// x64 C names carry no decoration, so each .DEF name is the C name. Writing
// through a data import and reading it back through the DLL's own code
// shows that both reach the same variable.
const char client_source[] =
    "#include <stdio.h>\n"
    "int ladd(int, int);\n"
    "int lget(int, int);\n"
    "__declspec(dllimport) extern int lcount;\n"
    "int madd(int, int);\n"
    "int mget(int, int);\n"
    "__declspec(dllimport) extern int mcount;\n"
    "int k_eadd(int, int);\n"
    "int k_eget(int, int);\n"
    "__declspec(dllimport) extern int k_ecount;\n"
    "int main(void) {\n"
    "  printf(\"ladd=%d lcount=%d\", ladd(2, 3), lcount);\n"
    "  lcount = 7;\n"
    "  printf(\" lget=%d\\n\", lget(1, 0));\n"
    "  printf(\"madd=%d mcount=%d\", madd(2, 3), mcount);\n"
    "  mcount = 8;\n"
    "  printf(\" mget=%d\\n\", mget(1, 0));\n"
    "  printf(\"k_eadd=%d k_ecount=%d\", k_eadd(2, 3), k_ecount);\n"
    "  k_ecount = 9;\n"
    "  printf(\" k_eget=%d\\n\", k_eget(1, 0));\n"
    "  return 0;\n"
    "}\n";

const char client_output[] =
    "ladd=5 lcount=40 lget=8\n"
    "madd=1005 mcount=50 mget=9\n"
    "k_eadd=2005 k_ecount=60 k_eget=10\n";

// ---- what the readers say ----

std::string run_tool(const std::string& cmd) {
  int code = -1;
  std::string out = run_command(cmd + " 2>&1", &code);
  EXPECT_EQ(0, code) << cmd << "\n" << out;
  return out;
}

// The value after "Key: " on the first line that has it, or "".
std::string header_field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t at = line.find_first_not_of(' ');
    if (at != std::string::npos && line.compare(at, key.size() + 2, key + ": ") == 0)
      return line.substr(at + key.size() + 2);
  }
  return "";
}

std::uint64_t header_number(const std::string& text, const std::string& key) {
  return std::strtoull(header_field(text, key).c_str(), nullptr, 0);
}

struct section_row {
  std::string name;
  std::uint32_t vsize = 0;
  std::uint32_t rva = 0;
  std::uint32_t raw_size = 0;
};

// The Name / VirtualSize / VirtualAddress / RawDataSize of llvm-readobj --sections.
std::vector<section_row> parse_sections(const std::string& text) {
  std::vector<section_row> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos) continue;
    std::string t = line.substr(at);
    auto number = [&](std::size_t skip) {
      return static_cast<std::uint32_t>(std::strtoul(t.c_str() + skip, nullptr, 0));
    };
    if (t.rfind("Name: ", 0) == 0) {
      rows.push_back({});
      rows.back().name = t.substr(6, t.find(' ', 6) - 6);
    } else if (rows.empty()) {
      continue;
    } else if (t.rfind("VirtualSize: ", 0) == 0) {
      rows.back().vsize = number(13);
    } else if (t.rfind("VirtualAddress: ", 0) == 0) {
      rows.back().rva = number(16);
    } else if (t.rfind("RawDataSize: ", 0) == 0) {
      rows.back().raw_size = number(13);
    }
  }
  return rows;
}

struct export_row {
  std::uint32_t ordinal;
  std::string name;
  std::uint32_t rva;
  bool operator==(const export_row& o) const {
    return ordinal == o.ordinal && name == o.name && rva == o.rva;
  }
};

std::ostream& operator<<(std::ostream& out, const export_row& row) {
  char rva[16];
  std::snprintf(rva, sizeof rva, "0x%X", row.rva);
  return out << "{" << row.ordinal << ", " << row.name << ", " << rva << "}";
}

// The Export { Ordinal / Name / RVA } blocks of llvm-readobj --coff-exports.
std::vector<export_row> parse_readobj_exports(const std::string& text) {
  std::vector<export_row> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos) continue;
    std::string t = line.substr(at);
    if (t == "Export {") rows.push_back({0, "", 0});
    if (rows.empty()) continue;
    if (t.rfind("Ordinal: ", 0) == 0)
      rows.back().ordinal = static_cast<std::uint32_t>(std::stoul(t.substr(9)));
    if (t.rfind("Name: ", 0) == 0) rows.back().name = t.substr(6);
    if (t.rfind("RVA: ", 0) == 0)
      rows.back().rva = static_cast<std::uint32_t>(std::stoul(t.substr(5), nullptr, 0));
  }
  return rows;
}

// What objdump -p says: the module name, the export table joined by
// position with the name table, data-directory entry 0 and SizeOfImage.
struct objdump_view {
  std::string module;
  std::vector<export_row> rows;
  std::uint32_t entry0_rva = 0, entry0_size = 0;
  std::uint32_t size_of_image = 0;
  std::string magic;
};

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
    fields >> key;
    if (key == "Magic") fields >> view.magic;
    if (key == "SizeOfImage") {
      std::string value;
      fields >> value;
      view.size_of_image = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 16));
    }
    if (line.rfind("Entry 0 ", 0) == 0) {
      std::string zero, rva, size;
      fields >> zero >> rva >> size;
      view.entry0_rva = static_cast<std::uint32_t>(std::strtoul(rva.c_str(), nullptr, 16));
      view.entry0_size = static_cast<std::uint32_t>(std::strtoul(size.c_str(), nullptr, 16));
    }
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
    if (line.empty() || line[0] != '\t') {
      if (!line.empty()) part = none;
      continue;
    }
    std::size_t close = line.find(']');
    if (close == std::string::npos) continue;
    if (part == addresses_table) {
      // "\t[   0] +base[   1] 14cb Export RVA"
      std::size_t second = line.find(']', close + 1);
      if (second != std::string::npos)
        addresses.push_back(static_cast<std::uint32_t>(std::strtoul(line.c_str() + second + 1, nullptr, 16)));
    } else if (part == names_table) {
      names.push_back(line.substr(close + 2));
    }
  }
  for (std::size_t i = 0; i < names.size() && i < addresses.size(); ++i)
    view.rows.push_back({static_cast<std::uint32_t>(i + ordinal_base), names[i], addresses[i]});
  if (names.size() != addresses.size()) view.rows.push_back({0, "table sizes differ", 0});
  return view;
}

struct map_line {
  unsigned seg;
  std::uint32_t offset;
  std::string name;
};

std::vector<map_line> parse_map_lines(const std::string& text) {
  std::vector<map_line> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    unsigned seg = 0;
    unsigned long offset = 0;
    char name[256];
    if (std::sscanf(line.c_str(), " %4x:%8lx %255s", &seg, &offset, name) == 3)
      lines.push_back({seg, static_cast<std::uint32_t>(offset), name});
  }
  return lines;
}

// A correct export directory for a .MAP: names (with the prefix) in byte
// order, ordinals from 1, each RVA the section's address plus the offset.
std::vector<export_row> expected_exports(std::vector<map_line> entries,
                                         const std::vector<section_row>& sections,
                                         const std::string& prefix) {
  for (map_line& e : entries) e.name = prefix + e.name;
  std::stable_sort(entries.begin(), entries.end(), [](const map_line& a, const map_line& b) {
    return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  std::vector<export_row> rows;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint32_t rva = entries[i].offset + sections.at(entries[i].seg - 1u).rva;
    rows.push_back({static_cast<std::uint32_t>(i + 1), entries[i].name, rva});
  }
  return rows;
}

// Bytes of export data: directory, three tables, the module name field in
// steps of 8, and the names.
std::uint32_t export_data_size(const std::string& module, const std::vector<export_row>& rows) {
  std::uint32_t size = static_cast<std::uint32_t>((module.size() + 8) / 8 * 8) + 40;
  for (const export_row& r : rows) size += 10 + static_cast<std::uint32_t>(r.name.size() + 1);
  return size;
}

// ---- the images through the tool ----

enum image_kind { lld_dll, mingw_dll, lld_exe, lld_fixed_exe, mingw_exe, kind_count };

struct rebuilt {
  std::string name;          // lld64, ...; the output is name.dll
  std::string prefix;        // -p
  std::string linked;        // the linker's image, under built/
  std::string map;           // the .MAP for it
  std::string rmap;          // -r, when the run has one
  std::string image;         // name.dll, rebuilt (default .DEF)
  std::string def;           // name.def, default format
  std::string def_mslib;     // name_ms.def, from a second run writing ms/name.dll
  process_result run;        // the first tool run
  process_result run_mslib;  // the second
};

struct suite_state {
  std::string error;  // what went wrong while building
  std::unique_ptr<temp_dir> dir;
  rebuilt images[kind_count];
  bool done[kind_count] = {};
};

suite_state& state() {
  static suite_state s;
  return s;
}

bool make_work_dir(suite_state& s) {
  if (s.dir) return !s.dir->path.empty();
  s.dir = std::make_unique<temp_dir>();
  std::error_code ec;
  if (s.dir->path.empty() || !fs::create_directories(s.dir->path + "/built", ec) ||
      !fs::create_directories(s.dir->path + "/ms", ec)) {
    s.error = "cannot make the work directories";
    return false;
  }
  return true;
}

// The tool's two runs on r.linked: the .DEF in the default format with the
// image name.dll, then the mslib one with ms/name.dll, so both .DEF files
// name the same library.
bool kolvant_rebuild(suite_state& s, rebuilt& r) {
  const std::string& dir = s.dir->path;
  std::string input = fs::relative(r.linked, dir).generic_string();
  std::vector<std::string> common = {"-n", r.name + ".dll", "-m", fs::relative(r.map, dir).generic_string()};
  if (!r.rmap.empty()) common.insert(common.end(), {"-r", fs::relative(r.rmap, dir).generic_string()});
  if (!r.prefix.empty()) common.insert(common.end(), {"-p", r.prefix});
  std::vector<std::string> args = common;
  args.insert(args.end(), {"-o", r.name + ".dll", input});
  r.run = run_kolvant_process(dir, args);
  std::vector<std::string> mslib = common;
  mslib.insert(mslib.end(), {"-o", "ms/" + r.name + ".dll", "-e", "mslib", "-f", r.name + "_ms.def", input});
  r.run_mslib = run_kolvant_process(dir, mslib);
  r.image = dir + "/" + r.name + ".dll";
  r.def = dir + "/" + r.name + ".def";
  r.def_mslib = dir + "/" + r.name + "_ms.def";
  if (r.run.exit_code != 0 || r.run_mslib.exit_code != 0) {
    s.error = "kolvant failed on " + r.linked + " (exit " + std::to_string(r.run.exit_code) + ", " +
              std::to_string(r.run_mslib.exit_code) + "):\n" + r.run.out + r.run.err + "---\n" +
              r.run_mslib.out + r.run_mslib.err;
    return false;
  }
  return true;
}

bool save_map(suite_state& s, rebuilt& r, const std::string& text) {
  r.map = s.dir->path + "/built/" + r.name + ".map";
  if (text.empty() || !write_text_file(r.map, text)) {
    s.error = "no .MAP file for " + r.name;
    return false;
  }
  return true;
}

// Links the image of one kind (and what it depends on) and rebuilds it;
// each is made on first use only, since ctest runs every test in a process
// of its own.
bool prepare(suite_state& s, image_kind kind) {
  if (!s.error.empty()) return false;
  if (s.done[kind]) return true;
  if (!make_work_dir(s)) return false;
  const std::string built = s.dir->path + "/built";
  rebuilt& r = s.images[kind];
  switch (kind) {
    case lld_dll:
      r.name = "lld64";
      r.linked = build_lld_dll64(built, r.name, lld_source, "",
                                 "/filealign:0x400 " + shell_quote("/map:" + built + "/lld64.lldmap"));
      if (r.linked.empty() || !save_map(s, r, lld_map_publics_to_map(built + "/lld64.lldmap"))) break;
      s.done[kind] = kolvant_rebuild(s, r);
      break;
    case mingw_dll:
      r.name = "mingw64";
      r.linked = build_mingw_dll64(built, r.name, mingw_source);
      if (r.linked.empty() || !save_map(s, r, mingw64_publics_to_map(r.linked, {built + "/mingw64.o"})))
        break;
      s.done[kind] = kolvant_rebuild(s, r);
      break;
    case lld_exe:
      r.name = "exe64";
      r.prefix = "k_";
      r.linked = build_lld_exe64(built, r.name, exe_source, "start", "",
                                 "/filealign:0x400 " + shell_quote("/map:" + built + "/exe64.lldmap"));
      if (r.linked.empty() || !save_map(s, r, lld_map_publics_to_map(built + "/exe64.lldmap"))) break;
      s.done[kind] = kolvant_rebuild(s, r);
      break;
    case lld_fixed_exe: {
      if (!prepare(s, lld_exe)) return false;
      const rebuilt& relocatable = s.images[lld_exe];
      r.name = "fixed64";
      r.prefix = "k_";
      r.map = relocatable.map;
      r.linked = build_lld_exe64(built, r.name, exe_source, "start", "", "/filealign:0x400 /fixed");
      if (r.linked.empty()) break;
      // The list comes from the relocatable link of the same code.
      r.rmap = built + "/exe64.rmap";
      process_result x = run_kolvant_process(built, {"-x", "-r", "exe64.rmap", "-m", "exe64_placeholders.map",
                                                     fs::path(relocatable.linked).filename().string()});
      if (x.exit_code != 0) {
        s.error = "extract mode failed on exe64.exe:\n" + x.out + x.err;
        return false;
      }
      s.done[kind] = kolvant_rebuild(s, r);
      break;
    }
    case mingw_exe:
      r.name = "mexe64";
      r.prefix = "x_";
      r.linked = build_mingw_exe64(built, r.name, mingw_exe_source, "-nostdlib -Wl,-e,entry");
      if (r.linked.empty() || !save_map(s, r, mingw64_publics_to_map(r.linked, {built + "/mexe64.o"}))) break;
      s.done[kind] = kolvant_rebuild(s, r);
      break;
    case kind_count:
      break;
  }
  if (!s.done[kind] && s.error.empty()) s.error = "the " + r.name + " fixture could not be built (see above)";
  return s.done[kind];
}

class RealPe32Plus : public testing::Test {
 protected:
  static void TearDownTestSuite() { state().dir.reset(); }
};

#define PE32PLUS_READY(...)                                         \
  do {                                                              \
    KOLVANT_NEED_TOOLS(PE32PLUS_TOOLS);                             \
    for (image_kind kind_ : {__VA_ARGS__}) prepare(state(), kind_); \
    ASSERT_EQ("", state().error);                                   \
  } while (0)

#define WINE64_READY()                                                               \
  do {                                                                               \
    KOLVANT_NEED_TOOLS(wine64_loader().c_str(), "wineserver");                       \
    ASSERT_NE("", loader64_exe()) << "the 64-bit loader program could not be built"; \
  } while (0)

// ---- the rows ----

// Both readers agree with the .MAP on every name, RVA and ordinal, and
// with each other on the module name, entry 0 and SizeOfImage; the new
// .edata lies after the last section and the filled one stays where it was.
TEST_F(RealPe32Plus, ExportsAgreeWithReadobjAndObjdump) {
  PE32PLUS_READY(lld_dll, mingw_dll);
  struct row {
    image_kind kind;
    bool new_section;
  };
  const row rows[] = {{lld_dll, true}, {mingw_dll, false}};
  for (const row& c : rows) {
    const rebuilt& r = state().images[c.kind];
    SCOPED_TRACE(r.name);
    const std::vector<map_line> entries = parse_map_lines(read_text_file(r.map));
    ASSERT_EQ(6u, entries.size()) << read_text_file(r.map);
    EXPECT_EQ(0u, normalize_line_ends(r.run.out).find("Got 6 entries from .MAP file.\n")) << r.run.out;
    EXPECT_NE(std::string::npos, normalize_line_ends(r.run.out).find("Written 6 names into .DEF file.\n"))
        << r.run.out;

    const std::string in_headers = run_tool("llvm-readobj --file-headers " + shell_quote(r.linked));
    const std::vector<section_row> in_sections =
        parse_sections(run_tool("llvm-readobj --sections " + shell_quote(r.linked)));
    EXPECT_EQ("0x20B", header_field(in_headers, "Magic"));
    EXPECT_TRUE(
        parse_readobj_exports(run_tool("llvm-readobj --coff-exports " + shell_quote(r.linked))).empty());

    const std::string readobj =
        run_tool("llvm-readobj --coff-exports --file-headers " + shell_quote(r.image));
    const std::vector<section_row> out_sections =
        parse_sections(run_tool("llvm-readobj --sections " + shell_quote(r.image)));
    const objdump_view dumped =
        parse_objdump(run_tool("x86_64-w64-mingw32-objdump -p " + shell_quote(r.image)));
    const std::vector<export_row> want = expected_exports(entries, in_sections, "");
    EXPECT_EQ(want, parse_readobj_exports(readobj));
    EXPECT_EQ(want, dumped.rows);
    EXPECT_EQ(r.name + ".dll", dumped.module);
    EXPECT_EQ("020b", dumped.magic);
    EXPECT_EQ("0x20B", header_field(readobj, "Magic"));
    EXPECT_EQ(header_field(in_headers, "ImageBase"), header_field(readobj, "ImageBase"));
    EXPECT_NE(std::string::npos, readobj.find("IMAGE_FILE_DLL (0x2000)"));

    const std::uint64_t entry0_rva = header_number(readobj, "ExportTableRVA");
    const std::uint64_t entry0_size = header_number(readobj, "ExportTableSize");
    const std::uint64_t size_of_image = header_number(readobj, "SizeOfImage");
    EXPECT_EQ(entry0_rva, dumped.entry0_rva);
    EXPECT_EQ(entry0_size, dumped.entry0_size);
    EXPECT_EQ(size_of_image, dumped.size_of_image);
    EXPECT_EQ(export_data_size(r.name + ".dll", want), entry0_size);

    auto edata = std::find_if(out_sections.begin(), out_sections.end(),
                              [](const section_row& s) { return s.name == ".edata"; });
    ASSERT_NE(out_sections.end(), edata);
    EXPECT_EQ(edata->rva, entry0_rva);
    if (c.new_section) {
      ASSERT_EQ(in_sections.size() + 1, out_sections.size());
      EXPECT_EQ(out_sections.end() - 1, edata);
      const section_row& last = in_sections.back();
      EXPECT_EQ((last.rva + std::max(last.raw_size, last.vsize) + 0xFFFu) & ~0xFFFu, edata->rva);
      EXPECT_EQ((edata->rva + edata->vsize + 0xFFFull) & ~0xFFFull, size_of_image);
    } else {
      ASSERT_EQ(in_sections.size(), out_sections.size());
      EXPECT_EQ(entry0_size, edata->vsize);
      EXPECT_EQ(header_number(in_headers, "SizeOfImage"), size_of_image);
    }
    for (std::size_t i = 0; i < in_sections.size(); ++i) {
      SCOPED_TRACE(in_sections[i].name);
      EXPECT_EQ(in_sections[i].rva, out_sections[i].rva);
      if (in_sections[i].name != ".edata") {
        EXPECT_EQ(in_sections[i].vsize, out_sections[i].vsize);
      }
    }
  }
}

// The .DEF entries of a rebuilt image, in order (entry i has ordinal i + 1).
struct def_entry {
  std::string name;
  std::string rva;  // "0x0000HHHH"
};

std::vector<def_entry> read_def_entries(const std::string& path) {
  std::vector<def_entry> entries;
  std::istringstream in(read_text_file(path));
  std::string line;
  bool exports = false;
  while (std::getline(in, line)) {
    if (line == "EXPORTS") {
      exports = true;
      continue;
    }
    std::size_t rva = line.find("; RVA=");
    if (!exports || rva == std::string::npos) continue;
    std::istringstream fields(line);
    def_entry entry;
    fields >> entry.name;
    entry.rva = line.substr(rva + 6);
    entries.push_back(entry);
  }
  return entries;
}

// The "key=value" answers of the loader, split per DLL at its "dll:" lines.
std::vector<std::vector<std::string>> split_per_dll(const std::string& text) {
  std::vector<std::vector<std::string>> parts;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("dll:", 0) == 0) parts.emplace_back();
    if (parts.empty()) parts.emplace_back();
    parts.back().push_back(line);
  }
  return parts;
}

std::string value_of(const std::vector<std::string>& lines, const std::string& key) {
  for (const std::string& line : lines)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "(no " + key + " line)";
}

// Under 64-bit Wine, each rebuilt image loads; every .DEF entry found by
// name and by its ordinal has the address the .DEF states; calls and data
// reads answer; and the pointer an export reads from its absolute table is
// the address of the global it points at, at the base the image got. The
// EXEs' preferred base is the loader's own, so they must have moved.
TEST_F(RealPe32Plus, RebuiltImagesWorkUnderWine64) {
  PE32PLUS_READY(lld_dll, mingw_dll, lld_exe, lld_fixed_exe, mingw_exe);
  WINE64_READY();
  struct row {
    image_kind kind;
    std::vector<std::string> calls;  // requests after the address checks
    std::string answers;             // and what they must print
    std::string pointer_export;      // returns the address of
    std::string pointed_export;      // this global
    bool must_move;                  // preferred base taken by the loader
  };
  const row rows[] = {
      {lld_dll,
       {"name:ladd:2,3", "name:lmul:6,7", "ord:1:20,22", "data:lcount", "name:lget:5,1", "name:_ladd",
        "ord:7"},
       "name:ladd=5\nname:lmul=42\nord:1=42\ndata:lcount=40\nname:lget=44\nname:_ladd=NOTFOUND\nord:7="
       "NOTFOUND\n",
       "lptr",
       "lcount",
       false},
      {mingw_dll,
       {"name:madd:2,3", "ord:5:6,7", "data:mcount", "name:mget:1,0", "ord:0"},
       "name:madd=1005\nord:5=420\ndata:mcount=50\nname:mget=51\nord:0=NOTFOUND\n",
       "mptr",
       "mcount",
       false},
      {lld_exe,
       {"name:k_eadd:2,3", "ord:5:6,7", "data:k_ecount", "name:k_eget:5,1", "name:eadd"},
       "name:k_eadd=2005\nord:5=4200\ndata:k_ecount=60\nname:k_eget=64\nname:eadd=NOTFOUND\n",
       "k_eptr",
       "k_ecount",
       true},
      {lld_fixed_exe,
       {"name:k_eadd:2,3", "data:k_ecount", "name:k_eget:5,1"},
       "name:k_eadd=2005\ndata:k_ecount=60\nname:k_eget=64\n",
       "k_eptr",
       "k_ecount",
       true},
      {mingw_exe,
       {"name:x_xadd:2,3", "data:x_xcount", "name:x_xget:5,1", "data:x_xbuf"},
       "name:x_xadd=3005\ndata:x_xcount=70\nname:x_xget=71\ndata:x_xbuf=0\n",
       "x_xptr",
       "x_xcount",
       true},
  };

  // One start of the loader for all of them.
  std::vector<std::string> requests;
  std::vector<std::string> wants;
  for (const row& c : rows) {
    const rebuilt& r = state().images[c.kind];
    std::vector<def_entry> entries = read_def_entries(r.def);
    EXPECT_FALSE(entries.empty()) << r.def;
    const std::string dll = "dll:" + wine_path(r.image);
    requests.push_back(dll);
    std::string want;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string ordinal = "#" + std::to_string(i + 1);
      requests.push_back("rva:" + entries[i].name);
      requests.push_back("rva:" + ordinal);
      want += "rva:" + entries[i].name + "=" + entries[i].rva + "\n";
      want += "rva:" + ordinal + "=" + entries[i].rva + "\n";
    }
    requests.insert(requests.end(), c.calls.begin(), c.calls.end());
    want += c.answers;
    requests.insert(requests.end(), {"ptr:" + c.pointer_export, "addr:" + c.pointed_export, "base"});
    wants.push_back(want);
  }
  // The loader takes a first DLL before any request; its dll: line loads
  // the same module again and starts its part of the answers.
  requests.insert(requests.begin(), wine_path(state().images[rows[0].kind].image));
  int code = -1;
  const std::string out = normalize_line_ends(run_wine64(loader64_exe(), requests, &code));
  EXPECT_EQ(0, code) << out;
  const std::vector<std::vector<std::string>> parts = split_per_dll(out);
  ASSERT_EQ(std::size(rows), parts.size()) << out;
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    const row& c = rows[k];
    const rebuilt& r = state().images[c.kind];
    SCOPED_TRACE(r.name);
    const std::vector<std::string>& lines = parts[k];
    ASSERT_GE(lines.size(), 4u);
    std::string body;
    for (std::size_t i = 1; i + 3 < lines.size(); ++i) body += lines[i] + "\n";
    EXPECT_EQ(wants[k], body);
    const std::string base = value_of(lines, "base");
    EXPECT_EQ(base, lines[0].substr(lines[0].find('=') + 1));
    EXPECT_EQ(18u, base.size()) << "a 64-bit address has 16 digits: " << base;
    const std::string pointer = value_of(lines, "ptr:" + c.pointer_export);
    const std::string address = value_of(lines, "addr:" + c.pointed_export);
    EXPECT_EQ(address, pointer) << "the absolute pointer was not relocated to the load address " << base;
    if (c.must_move) {
      EXPECT_NE("0x0000000140000000", base) << "the image was not moved";
    }
  }
}

// Both .DEF formats through both dlltools: each client takes every DLL
// through another pair of dlltool and format, so across the two each
// dlltool reads each format, and the clients run under 64-bit Wine.
TEST_F(RealPe32Plus, DefFilesMakeImportLibrariesForWine64Clients) {
  PE32PLUS_READY(lld_dll, mingw_dll, lld_exe);
  WINE64_READY();
  const suite_state& s = state();
  const rebuilt& lld = s.images[lld_dll];
  const rebuilt& mingw = s.images[mingw_dll];
  const rebuilt& exe = s.images[lld_exe];
  EXPECT_NE(std::string::npos, read_text_file(lld.def_mslib).find("    lcount DATA ; RVA="))
      << read_text_file(lld.def_mslib);
  EXPECT_EQ(std::string::npos, read_text_file(lld.def).find("DATA"));
  EXPECT_EQ(0u, read_text_file(exe.def).rfind("LIBRARY     exe64.dll\n", 0)) << read_text_file(exe.def);

  const std::string dir = s.dir->path;
  auto q = [](const std::string& path) { return shell_quote(path); };
  const std::string llvm = "llvm-dlltool -m i386:x86-64 -d ";
  const std::string gnu = "x86_64-w64-mingw32-dlltool -m i386:x86-64 -d ";
  struct client {
    std::string name;
    std::vector<std::string> library_commands;
    std::vector<std::string> libraries;
  };
  const client clients[] = {
      {"client1",
       {llvm + q(lld.def) + " -l " + q(dir + "/lld0.lib"),
        gnu + q(mingw.def) + " -l " + q(dir + "/libmingw0.a"),
        llvm + q(exe.def_mslib) + " -l " + q(dir + "/exems.lib")},
       {dir + "/lld0.lib", dir + "/libmingw0.a", dir + "/exems.lib"}},
      {"client2",
       {gnu + q(lld.def_mslib) + " -l " + q(dir + "/liblldms.a"),
        llvm + q(mingw.def_mslib) + " -l " + q(dir + "/mingwms.lib"),
        gnu + q(exe.def) + " -l " + q(dir + "/libexe0.a")},
       {dir + "/liblldms.a", dir + "/mingwms.lib", dir + "/libexe0.a"}},
  };
  ASSERT_TRUE(write_text_file(dir + "/client.c", client_source));
  for (const client& c : clients) {
    SCOPED_TRACE(c.name);
    for (const std::string& cmd : c.library_commands) run_tool(cmd);
    std::string link =
        "x86_64-w64-mingw32-gcc -O1 -o " + q(dir + "/" + c.name + ".exe") + " " + q(dir + "/client.c");
    for (const std::string& lib : c.libraries) link += " " + q(lib);
    run_tool(link);
    int code = -1;
    EXPECT_EQ(client_output, normalize_line_ends(run_wine64(dir + "/" + c.name + ".exe", {}, &code)));
    EXPECT_EQ(0, code);
  }
}

}  // namespace
