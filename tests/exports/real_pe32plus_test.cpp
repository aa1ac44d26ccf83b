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
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/image_builder.h"
#include "support/process_runner.h"
#include "support/readers.h"
#include "support/tool_files.h"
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
  if (!make_work_dir(s.dir, s.error)) return false;
  const std::string built = s.dir->path + "/built";
  rebuilt& r = s.images[kind];
  switch (kind) {
    case lld_dll:
      r.name = "lld64";
      r.linked =
          build_lld_dll64(built, r.name, lld_source, "", shell_quote("/map:" + built + "/lld64.lldmap"));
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
                                 shell_quote("/map:" + built + "/exe64.lldmap"));
      if (r.linked.empty() || !save_map(s, r, lld_map_publics_to_map(built + "/exe64.lldmap"))) break;
      s.done[kind] = kolvant_rebuild(s, r);
      break;
    case lld_fixed_exe: {
      if (!prepare(s, lld_exe)) return false;
      const rebuilt& relocatable = s.images[lld_exe];
      r.name = "fixed64";
      r.prefix = "k_";
      r.map = relocatable.map;
      r.linked = build_lld_exe64(built, r.name, exe_source, "start", "", "/fixed");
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

    const std::string in_headers = readobj("--file-headers", r.linked);
    const std::vector<readobj_section> in_sections = parse_sections(readobj("--sections", r.linked));
    EXPECT_EQ("0x20B", header_field(in_headers, "Magic"));
    EXPECT_TRUE(parse_readobj_exports(readobj("--coff-exports", r.linked)).empty());

    const std::string out_readobj = readobj("--coff-exports --file-headers", r.image);
    const std::vector<readobj_section> out_sections = parse_sections(readobj("--sections", r.image));
    const objdump_view dumped =
        parse_objdump(tool_output("x86_64-w64-mingw32-objdump -p " + shell_quote(r.image)));
    const std::vector<export_row> want = expected_exports(entries, in_sections);
    EXPECT_EQ(want, parse_readobj_exports(out_readobj));
    EXPECT_EQ(want, dumped.rows);
    EXPECT_EQ(r.name + ".dll", dumped.module);
    EXPECT_EQ("020b", dumped.magic);
    EXPECT_EQ("0x20B", header_field(out_readobj, "Magic"));
    EXPECT_EQ(header_field(in_headers, "ImageBase"), header_field(out_readobj, "ImageBase"));
    EXPECT_NE(std::string::npos, out_readobj.find("IMAGE_FILE_DLL (0x2000)"));

    const std::uint64_t entry0_rva = header_number(out_readobj, "ExportTableRVA");
    const std::uint64_t entry0_size = header_number(out_readobj, "ExportTableSize");
    const std::uint64_t size_of_image = header_number(out_readobj, "SizeOfImage");
    EXPECT_EQ(entry0_rva, dumped.entry0_rva);
    EXPECT_EQ(entry0_size, dumped.entry0_size);
    EXPECT_EQ(size_of_image, dumped.size_of_image);
    EXPECT_EQ(export_data_size(r.name + ".dll", want), entry0_size);

    auto edata = std::find_if(out_sections.begin(), out_sections.end(),
                              [](const readobj_section& s) { return s.name == ".edata"; });
    ASSERT_NE(out_sections.end(), edata);
    EXPECT_EQ(edata->rva, entry0_rva);
    if (c.new_section) {
      ASSERT_EQ(in_sections.size() + 1, out_sections.size());
      EXPECT_EQ(out_sections.end() - 1, edata);
      const readobj_section& last = in_sections.back();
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
    load_check check = address_checks(entries);
    requests.insert(requests.end(), check.requests.begin(), check.requests.end());
    std::string want = check.want;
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
    for (const std::string& cmd : c.library_commands) tool_output(cmd);
    std::string link =
        "x86_64-w64-mingw32-gcc -O1 -o " + q(dir + "/" + c.name + ".exe") + " " + q(dir + "/client.c");
    for (const std::string& lib : c.libraries) link += " " + q(lib);
    tool_output(link);
    int code = -1;
    EXPECT_EQ(client_output, normalize_line_ends(run_wine64(dir + "/" + c.name + ".exe", {}, &code)));
    EXPECT_EQ(0, code);
  }
}

}  // namespace
