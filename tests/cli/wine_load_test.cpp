// Images made by real linkers, rebuilt by the tool from their linker maps,
// then used by a real Windows loader under Wine: LoadLibraryA, GetProcAddress
// by name and by ordinal, calls into the code, and programs linked against
// import libraries that llvm-dlltool and mingw's dlltool made from the .DEF
// files the tool wrote. Each image is built once per test process, on first
// use; Wine starts five times in all.
//
// The three images, with different symbol names so one client can import
// from all of them:
//   lld.dll    clang + lld-link, no exports: the tool appends .edata. The
//              msvc target decorates cdecl names with '_', and the map names
//              are kept as they are, so the exports are _ladd, _lcount, ...
//   mingw.dll  mingw gcc with --exclude-all-symbols: GNU ld still leaves an
//              empty export directory in a 512-byte .edata, which has room
//              for these names, so the tool fills it in place. The map names
//              lose their '_' (madd, mcount, ...).
//   exe.dll    an lld-link console EXE with relocations that the tool turns
//              into a DLL, with the prefix k_ (k_eadd, ...). Its preferred
//              base is the loader's own, so Wine has to rebase it through
//              .reloc.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pe/pe_headers.h"
#include "support/image_builder.h"
#include "support/process_runner.h"
#include "support/tool_files.h"
#include "support/toolchain.h"

namespace {

namespace fs = std::filesystem;

#define WINE_LOAD_TOOLS                                                                                    \
  "clang", "lld-link", "llvm-readobj", "llvm-dlltool", "i686-w64-mingw32-gcc", "i686-w64-mingw32-dlltool", \
      "i686-w64-mingw32-nm", "i686-w64-mingw32-objdump", "wine"

const char lld_source[] =
    "int lcount = 40;\n"
    "int ladd(int a, int b) { return a + b; }\n"
    "int lmul(int a, int b) { return a * b; }\n"
    "int lget(int a, int b) { return lcount + a - b; }\n";

const char mingw_source[] =
    "int mcount = 50;\n"
    "int madd(int a, int b) { return a + b + 1000; }\n"
    "int mmul(int a, int b) { return a * b * 10; }\n"
    "int mget(int a, int b) { return mcount + a - b; }\n";

// The entry point returns TRUE so that it also serves as DllMain once the
// image is a DLL.
const char exe_source[] =
    "int ecount = 60;\n"
    "int eadd(int a, int b) { return a + b + 2000; }\n"
    "int emul(int a, int b) { return a * b * 100; }\n"
    "int eget(int a, int b) { return ecount + a - b; }\n"
    "int __stdcall start(void *module, unsigned long reason, void *reserved) { return 1; }\n";

// The client declares each import under the name its import library gives
// it: on i386 both dlltools put a '_' in front of the .DEF name, so the
// export _ladd is the C function _ladd (symbol __ladd) and madd is madd.
// Writing through a data import and reading it back through the DLL's own
// code shows that both reach the same variable.
const char client_source[] =
    "#include <stdio.h>\n"
    "int _ladd(int, int);\n"
    "int _lmul(int, int);\n"
    "int _lget(int, int);\n"
    "__declspec(dllimport) extern int _lcount;\n"
    "int madd(int, int);\n"
    "int mmul(int, int);\n"
    "int mget(int, int);\n"
    "__declspec(dllimport) extern int mcount;\n"
    "int k_eadd(int, int);\n"
    "int k_emul(int, int);\n"
    "int k_eget(int, int);\n"
    "__declspec(dllimport) extern int k_ecount;\n"
    "int main(void) {\n"
    "  printf(\"_ladd=%d _lmul=%d _lcount=%d\", _ladd(2, 3), _lmul(6, 7), _lcount);\n"
    "  _lcount = 7;\n"
    "  printf(\" _lget=%d\\n\", _lget(1, 0));\n"
    "  printf(\"madd=%d mmul=%d mcount=%d\", madd(2, 3), mmul(6, 7), mcount);\n"
    "  mcount = 8;\n"
    "  printf(\" mget=%d\\n\", mget(1, 0));\n"
    "  printf(\"k_eadd=%d k_emul=%d k_ecount=%d\", k_eadd(2, 3), k_emul(6, 7), k_ecount);\n"
    "  k_ecount = 9;\n"
    "  printf(\" k_eget=%d\\n\", k_eget(1, 0));\n"
    "  return 0;\n"
    "}\n";

const char client_output[] =
    "_ladd=5 _lmul=42 _lcount=40 _lget=8\n"
    "madd=1005 mmul=420 mcount=50 mget=9\n"
    "k_eadd=2005 k_emul=4200 k_ecount=60 k_eget=10\n";

// One image through the tool: the linker's file, its .MAP, and the tool's
// two runs (.DEF in the default format with the image, then the mslib one).
struct rebuilt {
  std::string linked;     // the linker's image, under built/
  std::string map_text;   // the .MAP made from its map
  std::string image;      // name.dll, rebuilt
  std::string def;        // name.def, default format
  std::string def_mslib;  // name_ms.def
  process_result run;     // the first tool run
  process_result run_mslib;
};

struct suite_state {
  std::string missing;  // tools not installed
  std::string error;    // what went wrong while building
  std::unique_ptr<temp_dir> dir;
  rebuilt lld, mingw, exe;
  bool lld_done = false, mingw_done = false, exe_done = false, clients_done = false;
  std::string client1, client2;  // the two client programs
};

suite_state& state() {
  static suite_state s;
  return s;
}

bool kolvant_rebuild(const std::string& dir, const std::string& name, const std::string& prefix, rebuilt& r,
                     std::string& error) {
  if (!write_text_file(dir + "/" + name + ".map", r.map_text)) {
    error = "cannot write " + name + ".map";
    return false;
  }
  std::string input = fs::relative(r.linked, dir).generic_string();
  std::vector<std::string> args = {"-m", name + ".map", "-o", name + ".dll"};
  if (!prefix.empty()) args.insert(args.end(), {"-p", prefix});
  args.push_back(input);
  r.run = run_kolvant_process(dir, args);
  // The second run writes its image under ms/, so both .DEF files name the
  // same library, name.dll.
  std::vector<std::string> mslib = {"-m", name + ".map", "-o", "ms/" + name + ".dll",
                                    "-e", "mslib",       "-f", name + "_ms.def"};
  if (!prefix.empty()) mslib.insert(mslib.end(), {"-p", prefix});
  mslib.push_back(input);
  r.run_mslib = run_kolvant_process(dir, mslib);
  r.image = dir + "/" + name + ".dll";
  r.def = dir + "/" + name + ".def";
  r.def_mslib = dir + "/" + name + "_ms.def";
  if (r.run.exit_code != 0 || r.run_mslib.exit_code != 0) {
    error = "kolvant failed on " + name + ":\n" + r.run.out + r.run_mslib.out;
    return false;
  }
  return true;
}

// Runs cmd; on failure records it with its output.
bool step(const std::string& cmd, std::string& error) {
  int code = -1;
  std::string out = run_command(cmd + " 2>&1", &code);
  if (code == 0) return true;
  error = "command failed (exit " + std::to_string(code) + "): " + cmd + "\n" + out;
  return false;
}

// Each image is linked and rebuilt on first use only: ctest runs every test
// in a process of its own, and most need one image.
bool prepare_lld(suite_state& s) {
  if (s.lld_done || !s.error.empty()) return s.error.empty();
  if (!make_work_dir(s.dir, s.error)) return false;
  const std::string built = s.dir->path + "/built";
  s.lld.linked = build_lld_dll(built, "lld", lld_source, "",
                               "/filealign:0x400 " + shell_quote("/map:" + built + "/lld.lldmap"));
  if (s.lld.linked.empty()) {
    s.error = "lld-link could not build lld.dll";
    return false;
  }
  s.lld.map_text = lld_map_publics_to_map(built + "/lld.lldmap");
  if (s.lld.map_text.empty()) {
    s.error = "the lld-link map could not be turned into a .MAP file";
    return false;
  }
  s.lld_done = kolvant_rebuild(s.dir->path, "lld", "", s.lld, s.error);
  return s.lld_done;
}

bool prepare_mingw(suite_state& s) {
  if (s.mingw_done || !s.error.empty()) return s.error.empty();
  if (!make_work_dir(s.dir, s.error)) return false;
  const std::string built = s.dir->path + "/built";
  s.mingw.linked = build_mingw_dll(built, "mingw", mingw_source);
  if (s.mingw.linked.empty()) {
    s.error = "mingw gcc could not build mingw.dll";
    return false;
  }
  s.mingw.map_text = mingw_publics_to_map(s.mingw.linked, {built + "/mingw.o"}, true);
  if (s.mingw.map_text.empty()) {
    s.error = "the mingw symbols could not be turned into a .MAP file";
    return false;
  }
  s.mingw_done = kolvant_rebuild(s.dir->path, "mingw", "", s.mingw, s.error);
  return s.mingw_done;
}

bool prepare_exe(suite_state& s) {
  if (s.exe_done || !s.error.empty()) return s.error.empty();
  if (!make_work_dir(s.dir, s.error)) return false;
  const std::string built = s.dir->path + "/built";
  s.exe.linked = build_lld_exe(built, "exe", exe_source, "start", "",
                               "/filealign:0x400 " + shell_quote("/map:" + built + "/exe.lldmap"));
  if (s.exe.linked.empty()) {
    s.error = "lld-link could not build exe.exe";
    return false;
  }
  s.exe.map_text = lld_map_publics_to_map(built + "/exe.lldmap", true);
  if (s.exe.map_text.empty()) {
    s.error = "the lld-link map could not be turned into a .MAP file";
    return false;
  }
  s.exe_done = kolvant_rebuild(s.dir->path, "exe", "k_", s.exe, s.error);
  return s.exe_done;
}

// The import libraries and the two clients. Each client takes every DLL
// through another pair of dlltool and .DEF format, so that across the two
// each dlltool reads each format.
bool prepare_clients(suite_state& s) {
  if (s.clients_done || !s.error.empty()) return s.error.empty();
  if (!prepare_lld(s) || !prepare_mingw(s) || !prepare_exe(s)) return false;
  const std::string dir = s.dir->path;
  std::string& e = s.error;
  auto q = [](const std::string& path) { return shell_quote(path); };
  const std::string llvm = "llvm-dlltool -m i386 -d ";
  const std::string gnu = "i686-w64-mingw32-dlltool -d ";
  if (!step(llvm + q(s.lld.def) + " -l " + q(dir + "/lld0.lib"), e) ||
      !step(gnu + q(s.mingw.def) + " -l " + q(dir + "/libmingw0.a"), e) ||
      !step(llvm + q(s.exe.def_mslib) + " -l " + q(dir + "/exems.lib"), e) ||
      !step(gnu + q(s.lld.def_mslib) + " -l " + q(dir + "/liblldms.a"), e) ||
      !step(llvm + q(s.mingw.def_mslib) + " -D mingw.dll -l " + q(dir + "/mingwms.lib"), e) ||
      !step(gnu + q(s.exe.def) + " -l " + q(dir + "/libexe0.a"), e))
    return false;
  if (!write_text_file(dir + "/client.c", client_source)) {
    e = "cannot write client.c";
    return false;
  }
  const std::string cc = "i686-w64-mingw32-gcc -O1 -o ";
  s.client1 = dir + "/client1.exe";
  s.client2 = dir + "/client2.exe";
  if (!step(cc + q(s.client1) + " " + q(dir + "/client.c") + " " + q(dir + "/lld0.lib") + " " +
                q(dir + "/libmingw0.a") + " " + q(dir + "/exems.lib"),
            e) ||
      !step(cc + q(s.client2) + " " + q(dir + "/client.c") + " " + q(dir + "/liblldms.a") + " " +
                q(dir + "/mingwms.lib") + " " + q(dir + "/libexe0.a"),
            e))
    return false;
  s.clients_done = true;
  return true;
}

class WineLoad : public testing::Test {
 protected:
  static void SetUpTestSuite() { state().missing = missing_tools({WINE_LOAD_TOOLS}); }
  static void TearDownTestSuite() { state().dir.reset(); }
};

// Skips or fails the test when a tool is missing, then prepares what it
// needs and fails with the reason when that goes wrong.
#define WINE_LOAD_READY(prepare)                                                             \
  do {                                                                                       \
    if (!state().missing.empty()) KOLVANT_SKIP_OR_FAIL("missing tools: " + state().missing); \
    prepare(state());                                                                        \
    ASSERT_EQ("", state().error);                                                            \
    ASSERT_NE("", loader_exe()) << "the loader program could not be built";                  \
  } while (0)

std::uint16_t file_characteristics(const std::vector<std::uint8_t>& image) {
  std::uint32_t nt = read_int32_le_buf(image.data() + DOS_NEW_HEADER_OFFSET_FIELD);
  return read_int16_le_buf(image.data() + nt + NT_CHARACTERISTICS);
}

std::uint16_t section_count(const std::vector<std::uint8_t>& image) {
  std::uint32_t nt = read_int32_le_buf(image.data() + DOS_NEW_HEADER_OFFSET_FIELD);
  return read_int16_le_buf(image.data() + nt + NT_NUMBER_OF_SECTIONS);
}

std::string run_loader(const std::string& dll, const std::vector<std::string>& requests, int* code) {
  std::vector<std::string> args = {wine_path(dll)};
  args.insert(args.end(), requests.begin(), requests.end());
  return normalize_line_ends(run_wine(loader_exe(), args, code));
}

// The tool's first run prints the .MAP count, the fill and the .DEF count.
void expect_rebuilt(const rebuilt& r, int entries) {
  std::string got = "Got " + std::to_string(entries) + " entries from .MAP file.\n";
  std::string written = "Written " + std::to_string(entries) + " names into .DEF file.\n";
  EXPECT_EQ(0, r.run.exit_code);
  EXPECT_EQ(0u, normalize_line_ends(r.run.out).find(got)) << r.run.out;
  EXPECT_NE(std::string::npos, normalize_line_ends(r.run.out).find(written)) << r.run.out;
}

// An independent reader of the export table agrees with the .DEF file on
// every name, its ordinal and its address.
void expect_readobj_exports(const std::string& image, const std::vector<def_entry>& entries) {
  int code = -1;
  std::string readobj = run_command("llvm-readobj --coff-exports " + shell_quote(image) + " 2>&1", &code);
  EXPECT_EQ(0, code) << readobj;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    char rva[16];
    std::snprintf(rva, sizeof rva, "0x%lX", std::strtoul(entries[i].rva.c_str(), nullptr, 16));
    std::string block =
        "Ordinal: " + std::to_string(i + 1) + "\n  Name: " + entries[i].name + "\n  RVA: " + rva + "\n";
    EXPECT_NE(std::string::npos, readobj.find(block)) << block << "\n" << readobj;
  }
}

TEST_F(WineLoad, LldDllGainsAnExportSection) {
  WINE_LOAD_READY(prepare_lld);
  const rebuilt& r = state().lld;
  expect_rebuilt(r, 4);
  std::vector<std::uint8_t> before = read_test_file(r.linked);
  std::vector<std::uint8_t> after = read_test_file(r.image);
  EXPECT_EQ(section_count(before) + 1, section_count(after));

  std::vector<def_entry> entries = read_def_entries(r.def);
  ASSERT_EQ(4u, entries.size());
  EXPECT_EQ("_ladd", entries[0].name);
  EXPECT_EQ("_lcount", entries[1].name);
  EXPECT_EQ("_lget", entries[2].name);
  EXPECT_EQ("_lmul", entries[3].name);

  expect_readobj_exports(r.image, entries);
  load_check c = address_checks(entries);
  c.requests.insert(c.requests.end(),
                    {"name:_ladd:2,3", "name:_lmul:6,7", "ord:1:20,22", "ord:4:5,5", "data:_lcount",
                     "data:#2", "name:_lget:5,1", "ord:3:0,40", "name:ladd", "ord:5"});
  c.want +=
      "name:_ladd=5\nname:_lmul=42\nord:1=42\nord:4=25\ndata:_lcount=40\ndata:#2=40\n"
      "name:_lget=44\nord:3=0\nname:ladd=NOTFOUND\nord:5=NOTFOUND\n";
  int code = -1;
  EXPECT_EQ(c.want, run_loader(r.image, c.requests, &code));
  EXPECT_EQ(0, code);
}

TEST_F(WineLoad, MingwDllExistingExportSectionFilled) {
  WINE_LOAD_READY(prepare_mingw);
  const rebuilt& r = state().mingw;
  expect_rebuilt(r, 4);
  std::vector<std::uint8_t> before = read_test_file(r.linked);
  std::vector<std::uint8_t> after = read_test_file(r.image);
  EXPECT_EQ(section_count(before), section_count(after));
  ASSERT_EQ(before.size(), after.size());

  std::vector<def_entry> entries = read_def_entries(r.def);
  ASSERT_EQ(4u, entries.size());
  EXPECT_EQ("madd", entries[0].name);
  EXPECT_EQ("mcount", entries[1].name);
  expect_readobj_exports(r.image, entries);

  load_check c = address_checks(entries);
  c.requests.insert(c.requests.end(),
                    {"name:madd:2,3", "ord:4:6,7", "data:mcount", "name:mget:1,0", "name:_madd", "ord:0"});
  c.want += "name:madd=1005\nord:4=420\ndata:mcount=50\nname:mget=51\nname:_madd=NOTFOUND\nord:0=NOTFOUND\n";
  int code = -1;
  EXPECT_EQ(c.want, run_loader(r.image, c.requests, &code));
  EXPECT_EQ(0, code);
}

TEST_F(WineLoad, ExeBecomesALoadableDll) {
  WINE_LOAD_READY(prepare_exe);
  const rebuilt& r = state().exe;
  expect_rebuilt(r, 5);
  EXPECT_EQ(0, file_characteristics(read_test_file(r.linked)) & IMAGE_FILE_DLL);
  EXPECT_NE(0, file_characteristics(read_test_file(r.image)) & IMAGE_FILE_DLL);
  std::string readobj = run_command("llvm-readobj --file-headers " + shell_quote(r.image), nullptr);
  EXPECT_NE(std::string::npos, readobj.find("IMAGE_FILE_DLL (0x2000)")) << readobj;
  std::string readobj_exe = run_command("llvm-readobj --file-headers " + shell_quote(r.linked), nullptr);
  EXPECT_EQ(std::string::npos, readobj_exe.find("IMAGE_FILE_DLL")) << readobj_exe;

  std::vector<def_entry> entries = read_def_entries(r.def);
  ASSERT_EQ(5u, entries.size());
  EXPECT_EQ("k_eadd", entries[0].name);
  EXPECT_EQ("k_start@12", entries[4].name);
  expect_readobj_exports(r.image, entries);

  // eget reads ecount through an absolute address, so its answer shows the
  // relocations were applied at the new base.
  load_check c = address_checks(entries);
  c.requests.insert(c.requests.end(), {"name:k_eadd:2,3", "ord:4:6,7", "data:k_ecount", "name:k_eget:5,1",
                                       "name:eadd", "base"});
  c.want += "name:k_eadd=2005\nord:4=4200\ndata:k_ecount=60\nname:k_eget=64\nname:eadd=NOTFOUND\n";
  int code = -1;
  std::string out = run_loader(r.image, c.requests, &code);
  EXPECT_EQ(0, code) << out;
  ASSERT_EQ(0u, out.find(c.want)) << out;
  std::string base = out.substr(c.want.size());
  EXPECT_EQ(0u, base.find("base=0x")) << base;
  EXPECT_NE("base=0x00400000\n", base) << "the image was not rebased";
}

TEST_F(WineLoad, DefFilesMakeWorkingImportLibraries) {
  WINE_LOAD_READY(prepare_clients);
  const suite_state& s = state();
  EXPECT_EQ("LIBRARY     lld.dll", read_text_file(s.lld.def_mslib).substr(0, 19));
  EXPECT_NE(std::string::npos, read_text_file(s.lld.def_mslib).find("    _lcount DATA ; RVA="));
  EXPECT_EQ(std::string::npos, read_text_file(s.lld.def).find("DATA"));
  for (const std::string& client : {s.client1, s.client2}) {
    SCOPED_TRACE(client);
    int code = -1;
    EXPECT_EQ(client_output, normalize_line_ends(run_wine(client, {}, &code)));
    EXPECT_EQ(0, code);
  }
}

}  // namespace
