// Runs with -k on DLLs that real linkers gave an export directory of every
// kind: ordinals that are not 1..n (lld-link then writes OrdinalBase 0), an
// alias, an export with only an ordinal, a forwarder to kernel32 and a data
// export. Two functions the linker did not export are added. pefile,
// llvm-readobj and mingw objdump must still list every old export with its
// ordinal and address or target, and the new names after them; Wine and
// 64-bit Wine must resolve all of them, at two bases; import libraries made
// from the .DEF by both dlltools must bind a client to an old export by
// ordinal and to a new one by name. Then the refusals, in one table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pe/pe_headers.h"
#include "support/image_builder.h"
#include "support/process_runner.h"
#include "support/readers.h"
#include "support/tool_files.h"
#include "support/toolchain.h"

namespace {

namespace fs = std::filesystem;

#define KEEP_TOOLS                                                                                    \
  "clang", "lld-link", "llvm-readobj", "llvm-dlltool", "i686-w64-mingw32-gcc", "i686-w64-mingw32-nm", \
      "i686-w64-mingw32-objdump", "i686-w64-mingw32-dlltool", "x86_64-w64-mingw32-gcc",               \
      "x86_64-w64-mingw32-nm", "x86_64-w64-mingw32-objdump", "x86_64-w64-mingw32-dlltool"

// neg and twice are not exported by the linker: the tool adds them.
const char dll_source[] =
    "int counter = 42;\n"
    "int add(int a, int b) { return a + b; }\n"
    "int sub(int a, int b) { return a - b + 100; }\n"
    "int mul(int a, int b) { return a * b; }\n"
    "int neg(int a, int b) { return -a - b; }\n"
    "int twice(int a, int b) { return 2 * (a + b) + counter; }\n";

const char lld_exports[] =
    "/export:add,@10 /export:sub,@20 /export:plus=add /export:mul,@7,NONAME "
    "/export:tick=kernel32.GetTickCount /export:counter,DATA";

const char mingw_def[] =
    "EXPORTS\n"
    "  add @10\n"
    "  sub @20\n"
    "  plus = add\n"
    "  mul @7 NONAME\n"
    "  tick = kernel32.GetTickCount\n"
    "  counter DATA\n";

// The client imports mul by its ordinal alone (the .DEF's NONAME line),
// add, neg and twice by name, and counter as data.
const char client_source[] =
    "#include <stdio.h>\n"
    "int add(int, int);\n"
    "int neg(int, int);\n"
    "int twice(int, int);\n"
    "int ordinal_7(int, int);\n"
    "__declspec(dllimport) extern int counter;\n"
    "int main(void) {\n"
    "  printf(\"add=%d mul=%d neg=%d twice=%d counter=%d\\n\", add(2, 3), ordinal_7(6, 7), neg(2, 3),\n"
    "         twice(1, 2), counter);\n"
    "  return 0;\n"
    "}\n";
const char client_output[] = "add=5 mul=42 neg=-5 twice=48 counter=42\n";

enum flavour { lld32, lld64, mingw32, mingw64, flavour_count };

struct flavour_info {
  const char* name;
  bool wide;  // PE32+
  bool lld;
};
const flavour_info flavours[flavour_count] = {
    {"lld32", false, true}, {"lld64", true, true}, {"mingw32", false, false}, {"mingw64", true, false}};

// One export as pefile reads it: "ORDINAL NAME VALUE", VALUE the RVA in
// hex, or "->" and the forwarder's target; NAME is "-" without a name.
struct listed_export {
  std::uint32_t ordinal = 0;
  std::string name;
  std::uint32_t rva = 0;
  std::string target;
  std::string text() const {
    char value[16];
    std::snprintf(value, sizeof value, "%08X", rva);
    return std::to_string(ordinal) + " " + name + " " + (target.empty() ? value : "->" + target);
  }
};

struct pefile_view {
  std::uint32_t base = 0;
  std::string module;
  unsigned major_version = 0, minor_version = 0;
  std::vector<listed_export> exports;
};

pefile_view read_pefile_exports(const std::string& path) {
  std::string out = tool_output(
      "/usr/bin/python3 -c 'import sys, pefile\n"
      "pe = pefile.PE(sys.argv[1])\n"
      "d = pe.DIRECTORY_ENTRY_EXPORT\n"
      "print(d.struct.Base, d.name.decode(), d.struct.MajorVersion, d.struct.MinorVersion)\n"
      "for e in d.symbols:\n"
      "    print(e.ordinal, e.name.decode() if e.name else \"-\", e.address, "
      "e.forwarder.decode() if e.forwarder else \"-\")' " +
      shell_quote(path));
  pefile_view view;
  std::istringstream lines(out);
  lines >> view.base >> view.module >> view.major_version >> view.minor_version;
  listed_export e;
  std::string target;
  while (lines >> e.ordinal >> e.name >> e.rva >> target) {
    e.target = target == "-" ? "" : target;
    view.exports.push_back(e);
  }
  return view;
}

std::set<std::string> export_texts(const std::vector<listed_export>& exports) {
  std::set<std::string> texts;
  for (const listed_export& e : exports) texts.insert(e.text());
  return texts;
}

struct keep_case {
  std::string error;
  std::string linked;      // the linker's DLL
  std::string image;       // NAME_k.dll, written with -k
  std::string def;         // NAME_k.def
  std::string client;      // linked against the llvm-dlltool library
  std::string client_gnu;  // and against the mingw dlltool one
  process_result run;
  pefile_view before, after;
  std::uint32_t neg_rva = 0, twice_rva = 0;
  bool done = false;
};

struct suite_state {
  std::unique_ptr<temp_dir> dir;
  keep_case cases[flavour_count];
};

suite_state& state() {
  static suite_state s;
  return s;
}

bool step(const std::string& cmd, std::string& error) {
  int code = -1;
  std::string out = run_command(cmd + " 2>&1", &code);
  if (code == 0) return true;
  error = "command failed (exit " + std::to_string(code) + "): " + cmd + "\n" + out;
  return false;
}

// The .MAP lines of neg and twice out of the publics of the whole image.
std::string new_names_map(const std::string& publics, keep_case& c,
                          const std::vector<readobj_section>& sections) {
  std::string text = "  Address         Publics by Value\n\n";
  for (const map_line& line : parse_map_lines(publics)) {
    if (line.name != "neg" && line.name != "twice") continue;
    char entry[128];
    std::snprintf(entry, sizeof entry, "  %04X:%08X       %s\n", line.seg, line.offset, line.name.c_str());
    text += entry;
    std::uint32_t rva = sections[line.seg - 1].rva + line.offset;
    (line.name == "neg" ? c.neg_rva : c.twice_rva) = rva;
  }
  return text;
}

bool prepare(flavour f) {
  suite_state& s = state();
  keep_case& c = s.cases[f];
  if (c.done || !c.error.empty()) return c.error.empty();
  if (!make_work_dir(s.dir, c.error)) return false;
  const flavour_info& info = flavours[f];
  const std::string dir = s.dir->path + "/" + info.name;
  fs::create_directories(dir + "/built");
  const std::string built = dir + "/built";
  std::string publics;
  if (info.lld) {
    const std::string link = std::string(lld_exports) + " " + shell_quote("/map:" + built + "/keep.lldmap");
    c.linked = info.wide ? build_lld_dll64(built, "keep", dll_source, "", link)
                         : build_lld_dll(built, "keep", dll_source, "", link);
    if (!c.linked.empty()) publics = lld_map_publics_to_map(built + "/keep.lldmap", !info.wide);
  } else {
    write_text_file(built + "/keep.def", mingw_def);
    const std::string flags = shell_quote(built + "/keep.def");
    c.linked = info.wide ? build_mingw_dll64(built, "keep", dll_source, flags)
                         : build_mingw_dll(built, "keep", dll_source, flags);
    if (!c.linked.empty())
      publics = info.wide ? mingw64_publics_to_map(c.linked, {built + "/keep.o"})
                          : mingw_publics_to_map(c.linked, {built + "/keep.o"}, true);
  }
  if (c.linked.empty() || publics.empty()) {
    c.error = std::string("the ") + info.name + " DLL could not be linked";
    return false;
  }
  const std::vector<readobj_section> sections = parse_sections(readobj("--sections", c.linked));
  write_text_file(dir + "/new.map", new_names_map(publics, c, sections));
  c.run = run_kolvant_process(dir, {"-k", "-m", "new.map", "-o", "keep_k.dll", "built/keep.dll"});
  c.image = dir + "/keep_k.dll";
  c.def = dir + "/keep_k.def";
  if (c.run.exit_code != 0) {
    c.error = std::string("kolvant -k failed on ") + info.name + ":\n" + c.run.out + c.run.err;
    return false;
  }
  c.before = read_pefile_exports(c.linked);
  c.after = read_pefile_exports(c.image);

  const std::string machine = info.wide ? "i386:x86-64" : "i386";
  const std::string gnu = info.wide ? "x86_64-w64-mingw32-" : "i686-w64-mingw32-";
  write_text_file(dir + "/client.c", client_source);
  c.client = dir + "/client.exe";
  c.client_gnu = dir + "/client_gnu.exe";
  const auto q = [](const std::string& p) { return shell_quote(p); };
  if (!step("llvm-dlltool -m " + machine + " -d " + q(c.def) + " -l " + q(dir + "/keep_k.lib"), c.error) ||
      !step(gnu + "dlltool -d " + q(c.def) + " -l " + q(dir + "/libkeep_k.a"), c.error) ||
      !step(gnu + "gcc -O1 -o " + q(c.client) + " " + q(dir + "/client.c") + " " + q(dir + "/keep_k.lib"),
            c.error) ||
      !step(
          gnu + "gcc -O1 -o " + q(c.client_gnu) + " " + q(dir + "/client.c") + " " + q(dir + "/libkeep_k.a"),
          c.error))
    return false;
  c.done = true;
  return true;
}

class KeepExports : public testing::Test {
 protected:
  static void TearDownTestSuite() { state().dir.reset(); }
};

#define KEEP_READY(f)                                           \
  do {                                                          \
    KOLVANT_NEED_TOOLS(KEEP_TOOLS);                             \
    if (!pefile_available()) KOLVANT_SKIP_OR_FAIL("no pefile"); \
    prepare(f);                                                 \
    ASSERT_EQ("", state().cases[f].error);                      \
  } while (0)

std::uint32_t highest_ordinal(const std::vector<listed_export>& exports) {
  std::uint32_t highest = 0;
  for (const listed_export& e : exports) highest = std::max(highest, e.ordinal);
  return highest;
}

// Every flavour's linker wrote what the case is about, and after the run all
// three readers list each old export unchanged and the two new ones behind
// the highest ordinal, in name order.
TEST_F(KeepExports, ReadersListOldAndNewExports) {
  for (int f = 0; f < flavour_count; ++f) {
    SCOPED_TRACE(flavours[f].name);
    KEEP_READY(static_cast<flavour>(f));
    const keep_case& c = state().cases[f];
    const std::set<std::string> before = export_texts(c.before.exports);
    const std::uint32_t top = highest_ordinal(c.before.exports);
    // The linked directory: five names, two of them on add, and mul.
    EXPECT_EQ(6u, c.before.exports.size());
    if (flavours[f].lld) {
      EXPECT_EQ(0u, c.before.base);
    }
    listed_export mul{7, "-", 0, ""};
    bool forwarder = false;
    for (const listed_export& e : c.before.exports) {
      if (e.ordinal == 7) mul = e;
      if (e.name == "tick") forwarder = e.target == "kernel32.GetTickCount";
    }
    EXPECT_EQ("-", mul.name);
    EXPECT_TRUE(forwarder);

    std::set<std::string> want = before;
    want.insert(listed_export{top + 1, "neg", c.neg_rva, ""}.text());
    want.insert(listed_export{top + 2, "twice", c.twice_rva, ""}.text());
    EXPECT_EQ(want, export_texts(c.after.exports));
    EXPECT_EQ(c.before.base, c.after.base);
    EXPECT_EQ(c.before.module, c.after.module);
    EXPECT_NE(std::string::npos,
              normalize_line_ends(c.run.out).find(
                  "Kept the image's 5 named exports, 1 forwarders and 1 exports with only an ordinal; "
                  "0 .MAP entries are exported already, 2 are new.\n"))
        << c.run.out;

    // llvm-readobj: every ordinal with its name and, but for the forwarder
    // (whose text moved into the new export data), its RVA.
    const std::vector<export_row> rows = parse_readobj_exports(readobj("--coff-exports", c.image));
    for (const listed_export& e : c.after.exports) {
      auto at =
          std::find_if(rows.begin(), rows.end(), [&](const export_row& r) { return r.ordinal == e.ordinal; });
      ASSERT_NE(rows.end(), at) << e.text();
      EXPECT_EQ(e.name == "-" ? "" : e.name, at->name);
      if (e.target.empty()) {
        EXPECT_EQ(e.rva, at->rva) << e.text();
      }
    }

    // objdump -p: the address table by ordinal, with the forwarder's target.
    const std::string objdump = tool_output(std::string(flavours[f].wide ? "x86_64" : "i686") +
                                            "-w64-mingw32-objdump -p " + shell_quote(c.image));
    for (const listed_export& e : c.after.exports) {
      char row[128];
      if (e.target.empty()) {
        std::snprintf(row, sizeof row, "+base[%4u] %04x Export RVA\n", e.ordinal, e.rva);
      } else {
        std::snprintf(row, sizeof row, "+base[%4u] %04x Forwarder RVA -- %s\n", e.ordinal, e.rva,
                      e.target.c_str());
      }
      EXPECT_NE(std::string::npos, objdump.find(row)) << row << objdump;
      if (e.name != "-") {
        EXPECT_NE(std::string::npos, objdump.find("] " + e.name + "\n")) << e.name;
      }
    }
  }
}

// A second run over the output, as users make one: the same .MAP changes
// nothing but what -n names, and the directory's version fields (set here
// by hand, as no linker at hand writes them) stay.
TEST_F(KeepExports, SecondRunOverItsOwnOutput) {
  for (int f = 0; f < flavour_count; ++f) {
    SCOPED_TRACE(flavours[f].name);
    KEEP_READY(static_cast<flavour>(f));
    const keep_case& c = state().cases[f];
    const std::string dir = fs::path(c.image).parent_path().string();
    std::vector<std::uint8_t> bytes = read_test_file(c.image);
    const std::vector<readobj_section> sections = parse_sections(readobj("--sections", c.image));
    const std::uint32_t nt = read_int32_le_buf(bytes.data() + DOS_NEW_HEADER_OFFSET_FIELD);
    const std::uint32_t datadir = nt + (flavours[f].wide ? NT64_DATA_DIRECTORY : NT_DATA_DIRECTORY);
    const std::uint32_t directory = raw_offset_of_rva(sections, read_int32_le_buf(bytes.data() + datadir));
    ASSERT_NE(0u, directory);
    write_int16_le_buf(bytes.data() + directory + ED_MAJOR_VERSION, 3);
    write_int16_le_buf(bytes.data() + directory + ED_MINOR_VERSION, 7);
    ASSERT_TRUE(write_test_file(dir + "/versioned.dll", bytes));
    process_result run = run_kolvant_process(
        dir, {"-k", "-n", "other.dll", "-m", "new.map", "-o", "again.dll", "versioned.dll"});
    ASSERT_EQ(0, run.exit_code) << run.out << run.err;
    EXPECT_NE(std::string::npos,
              normalize_line_ends(run.out).find("2 .MAP entries are exported already, 0 are new.\n"))
        << run.out;
    const pefile_view again = read_pefile_exports(dir + "/again.dll");
    EXPECT_EQ(export_texts(c.after.exports), export_texts(again.exports));
    EXPECT_EQ("other.dll", again.module);
    EXPECT_EQ(3u, again.major_version);
    EXPECT_EQ(7u, again.minor_version);
    EXPECT_EQ(read_text_file(c.def).substr(read_text_file(c.def).find("EXPORTS")),
              read_text_file(dir + "/again.def").substr(read_text_file(dir + "/again.def").find("EXPORTS")));
  }
}

// The loader requests for every export by name and by ordinal, the
// forwarder's address beside kernel32's GetTickCount, and calls.
struct load_requests {
  std::vector<std::string> requests;
  std::string want;
};

load_requests export_requests(const keep_case& c, std::uint32_t top) {
  load_requests r;
  char line[160];
  for (const listed_export& e : c.after.exports) {
    if (!e.target.empty()) continue;
    std::snprintf(line, sizeof line, "=0x%08X\n", e.rva);
    const std::string ordinal = "rva:#" + std::to_string(e.ordinal);
    r.requests.push_back(ordinal);
    r.want += ordinal + line;
    if (e.name == "-") continue;
    r.requests.push_back("rva:" + e.name);
    r.want += "rva:" + e.name + line;
  }
  const std::string neg = "ord:" + std::to_string(top + 1) + ":2,3";
  r.requests.insert(r.requests.end(), {"name:add:2,3", "ord:10:2,3", "ord:20:5,1", "ord:7:6,7",
                                       "name:plus:1,1", neg, "name:twice:1,2", "data:counter"});
  r.want += "name:add=5\nord:10=5\nord:20=104\nord:7=42\nname:plus=2\n" + neg.substr(0, neg.size() - 4) +
            "=-5\nname:twice=48\ndata:counter=42\n";
  return r;
}

std::string value_of(const std::string& out, const std::string& key) {
  std::size_t at = out.find(key + "=");
  if (at == std::string::npos) return "";
  std::size_t end = out.find('\n', at);
  return out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

TEST_F(KeepExports, WineResolvesEveryExportAtTwoBases) {
  for (int f = 0; f < flavour_count; ++f) {
    SCOPED_TRACE(flavours[f].name);
    KEEP_READY(static_cast<flavour>(f));
    const bool wide = flavours[f].wide;
    if (wide) {
      KOLVANT_NEED_TOOLS(wine64_loader().c_str(), "wineserver");
      ASSERT_NE("", loader64_exe());
    } else {
      KOLVANT_NEED_TOOLS("wine", "wineserver");
      ASSERT_NE("", loader_exe());
    }
    const keep_case& c = state().cases[f];
    const std::uint32_t top = highest_ordinal(c.before.exports);
    load_requests r = export_requests(c, top);
    auto run = [&](const std::vector<std::string>& args, int* code) { return run_loader(wide, args, code); };

    std::vector<std::string> args = {wine_path(c.image)};
    args.insert(args.end(), r.requests.begin(), r.requests.end());
    std::uint32_t tick_ordinal = 0;
    for (const listed_export& e : c.after.exports)
      if (e.name == "tick") tick_ordinal = e.ordinal;
    const std::string tick_by_ordinal = "addr:#" + std::to_string(tick_ordinal);
    args.insert(args.end(), {"addr:tick", tick_by_ordinal, "dll:kernel32.dll", "addr:GetTickCount"});
    int code = -1;
    std::string out = run(args, &code);
    EXPECT_EQ(0, code) << out;
    ASSERT_EQ(0u, out.find(r.want)) << out;
    const std::string tick = value_of(out, "addr:tick");
    EXPECT_NE("", tick);
    EXPECT_NE("NOTFOUND", tick);
    EXPECT_EQ(value_of(out, "addr:GetTickCount"), tick) << out;
    EXPECT_EQ(tick, value_of(out, tick_by_ordinal)) << out;

    // Two copies: the second has to load elsewhere, and answers alike.
    const std::string copy = fs::path(c.image).parent_path().string() + "/keep_k2.dll";
    fs::copy_file(c.image, copy, fs::copy_options::overwrite_existing);
    std::vector<std::string> pair = {"--pair", wine_path(c.image), wine_path(copy)};
    pair.insert(pair.end(), r.requests.begin(), r.requests.end());
    code = -1;
    out = run(pair, &code);
    EXPECT_EQ(0, code) << out;
    EXPECT_NE(value_of(out, "base1"), value_of(out, "base2")) << out;
    std::istringstream want(r.want);
    std::string line;
    while (std::getline(want, line)) {
      EXPECT_NE(std::string::npos, out.find("1:" + line + "\n")) << line << "\n" << out;
      EXPECT_NE(std::string::npos, out.find("2:" + line + "\n")) << line << "\n" << out;
    }
  }
}

// Both dlltools take the .DEF; the client binds mul by ordinal, the new
// names by name.
TEST_F(KeepExports, DefMakesImportLibrariesThatBindByOrdinalAndName) {
  for (int f = 0; f < flavour_count; ++f) {
    SCOPED_TRACE(flavours[f].name);
    KEEP_READY(static_cast<flavour>(f));
    const keep_case& c = state().cases[f];
    const std::string def = read_text_file(c.def);
    EXPECT_NE(std::string::npos, def.find("    ordinal_7 @7 NONAME ; RVA=")) << def;
    EXPECT_NE(std::string::npos, def.find("    tick @")) << def;
    EXPECT_NE(std::string::npos, def.find(" ; forwards to kernel32.GetTickCount\n")) << def;
    EXPECT_NE(std::string::npos, def.find("    counter @")) << def;
    EXPECT_NE(std::string::npos, def.find(" DATA ; RVA=")) << def;
    EXPECT_NE(std::string::npos, def.find("    add @10 ; RVA=")) << def;
    for (const std::string& client : {c.client, c.client_gnu}) {
      SCOPED_TRACE(client);
      // The client finds the DLL beside it by the .DEF's LIBRARY name.
      int code = -1;
      std::string out = flavours[f].wide ? run_wine64(client, {}, &code) : run_wine(client, {}, &code);
      EXPECT_EQ(client_output, normalize_line_ends(out));
      EXPECT_EQ(0, code);
    }
  }
}

// The lld32 image with the name pointer table moved out of the image: the
// listing reader's refusal, word for word.
std::vector<std::uint8_t> damaged_directory(const std::string& image) {
  std::vector<std::uint8_t> bytes = read_test_file(image);
  const std::vector<readobj_section> sections = parse_sections(readobj("--sections", image));
  const std::uint32_t nt = read_int32_le_buf(bytes.data() + DOS_NEW_HEADER_OFFSET_FIELD);
  const std::uint32_t rva = read_int32_le_buf(bytes.data() + nt + NT_DATA_DIRECTORY);
  const std::uint32_t directory = raw_offset_of_rva(sections, rva);
  write_int32_le_buf(bytes.data() + directory + ED_ADDRESS_OF_NAMES, 0x7FFFFFF0u);
  return bytes;
}

// Each refusal gets its message and exit code, and writes nothing.
TEST_F(KeepExports, RefusalsWriteNothing) {
  KEEP_READY(lld32);
  const keep_case& c = state().cases[lld32];
  const std::string dir = state().dir->path + "/refusals";
  fs::create_directories(dir + "/built");
  fs::copy_file(c.linked, dir + "/keep.dll", fs::copy_options::overwrite_existing);
  write_test_file(dir + "/damaged.dll", damaged_directory(c.linked));
  // An export at the highest ordinal leaves none for a new name.
  const std::string full = build_lld_dll(dir + "/built", "full", dll_source, "", "/export:add,@65535");
  ASSERT_NE("", full);
  fs::copy_file(full, dir + "/full.dll", fs::copy_options::overwrite_existing);
  // Room for a full .MAP of data entries, two bytes apart, beside the
  // image's own names.
  const std::string roomy =
      build_lld_dll(dir + "/built", "roomy", std::string(dll_source) + "char roomy_data[70000] = {1};\n", "",
                    "/export:add /export:sub");
  ASSERT_NE("", roomy);
  fs::copy_file(roomy, dir + "/roomy.dll", fs::copy_options::overwrite_existing);
  const std::vector<readobj_section> roomy_sections = parse_sections(readobj("--sections", roomy));
  std::size_t data_slot = 0;  // slot k is element k - 1
  for (std::size_t k = 0; k < roomy_sections.size(); ++k)
    if (roomy_sections[k].name == ".data") data_slot = k + 1;
  ASSERT_NE(0u, data_slot);
  std::string full_map = "  Address         Publics by Value\n\n";
  for (int i = 0; i < MAX_EXPORTS; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "  %04X:%08X       many_%05d\n", static_cast<unsigned>(data_slot),
                  static_cast<unsigned>(2 * i), i);
    full_map += line;
  }

  char neg[16], add[16];
  std::snprintf(neg, sizeof neg, "%08X", c.neg_rva);
  std::snprintf(add, sizeof add, "%08X", c.before.exports[1].rva);
  const std::string head = "  Address         Publics by Value\n\n";
  auto at_neg = [&](const std::string& name) { return head + "  0001:00000030       " + name + "\n"; };
  struct refusal {
    const char* name;
    std::vector<std::string> args;
    std::string map;
    int exit_code;
    std::string message;
  };
  const refusal cases[] = {
      {"a name the image exports at another address",
       {"-k", "keep.dll"},
       at_neg("add"),
       7,
       "Entry \"add\" (.MAP line 3, RVA " + std::string(neg) +
           "h) is exported by the image at RVA 00001000h. "
           "Aborting.\n"},
      {"a name the image forwards",
       {"-k", "keep.dll"},
       at_neg("tick"),
       7,
       "Entry \"tick\" (.MAP line 3, RVA " + std::string(neg) +
           "h) is exported by the image as a forwarder to kernel32.GetTickCount. Aborting.\n"},
      {"a name equal to a kept one ignoring case",
       {"-k", "keep.dll"},
       at_neg("ADD"),
       7,
       "Entry \"ADD\" (.MAP line 3) equals the image's export \"add\" ignoring case. Aborting.\n"},
      {"a prefixed name equal to a kept one ignoring case",
       {"-k", "-p", "S", "keep.dll"},
       at_neg("ub"),
       7,
       "Entry \"Sub\" (.MAP line 3) equals the image's export \"sub\" ignoring case. Aborting.\n"},
      {"two new names equal ignoring case",
       {"-k", "keep.dll"},
       head + "  0001:00000030       neg\n  0001:00000040       NEG\n",
       7,
       "Entry \"NEG\" duplicates. Aborting.\n"},
      {"a new name on a kept address",
       {"-k", "keep.dll"},
       head + "  0001:00000000       add2\n",
       8,
       "Entry \"add2\" (.MAP line 3) shares RVA 00001000h with the image's export of ordinal 10. "
       "Aborting.\n"},
      {"two new names on one address",
       {"-k", "keep.dll"},
       head + "  0001:00000030       neg\n  0001:00000030       neg2\n",
       8,
       "Offset 0x00000030 duplicates. Aborting.\n"},
      {"a damaged export directory",
       {"-k", "damaged.dll"},
       at_neg("neg"),
       9,
       "The export name pointer table (5 entries at RVA 7FFFFFF0h) lies outside the image's data!\n"},
      {"no ordinal left above the highest",
       {"-k", "full.dll"},
       at_neg("neg"),
       9,
       "The image's exports and the 1 new ones need ordinals up to 65536, more than 65535. Aborting.\n"},
      {"more names than a run reads back",
       {"-k", "roomy.dll"},
       full_map,
       9,
       "exported names and the 32767 new ones make "},
      {"-k in extract mode",
       {"-k", "-x", "keep.dll"},
       at_neg("neg"),
       11,
       "The option -k (--keep-exports) works only without -x (extract mode).\n"},
  };
  for (const refusal& r : cases) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(write_text_file(dir + "/keep.map", r.map));
    std::vector<std::string> args = {"-m", "keep.map", "-o", "out.dll", "-f", "out.def"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    process_result run = run_kolvant_process(dir, args);
    EXPECT_EQ(r.exit_code, run.exit_code) << run.out << run.err;
    EXPECT_NE(std::string::npos, normalize_line_ends(run.out).find(r.message)) << run.out;
    EXPECT_FALSE(fs::exists(dir + "/out.dll"));
    EXPECT_FALSE(fs::exists(dir + "/out.def"));
    EXPECT_TRUE(temporaries_in(dir).empty());
  }
  // The listing refuses the damaged directory with the same words.
  process_result listing =
      run_kolvant_process(dir, {"-x", "--read-exports", "-m", "listed.map", "damaged.dll"});
  EXPECT_EQ(9, listing.exit_code);
  EXPECT_NE(std::string::npos, normalize_line_ends(listing.out).find(cases[7].message)) << listing.out;
}

// Kept names never pass through a .MAP line, so a C++ name longer than a
// .MAP entry holds is kept whole, in the image and in the .DEF, and a
// second -k run over the output keeps it again.
TEST_F(KeepExports, NamesLongerThanAMapEntryAreKept) {
  KOLVANT_NEED_TOOLS("clang", "lld-link", "llvm-readobj");
  temp_dir dir;
  const std::string long_name = "kept_" + std::string(300, 'x');
  const std::string linked =
      build_lld_dll(dir.path, "long", std::string(dll_source) + "int " + long_name + "(void) { return 7; }\n",
                    "", "/export:add /export:" + long_name);
  ASSERT_NE("", linked);
  ASSERT_TRUE(write_text_file(dir.file("new.map"),
                              "  Address         Publics by Value\n\n  0001:00000030       neg\n"));
  process_result first = run_kolvant_process(dir.path, {"-k", "-m", "new.map", "-o", "once.dll", "long.dll"});
  ASSERT_EQ(0, first.exit_code) << first.out << first.err;
  process_result second =
      run_kolvant_process(dir.path, {"-k", "-m", "new.map", "-o", "twice.dll", "-a", "once.dll"});
  ASSERT_EQ(0, second.exit_code) << second.out << second.err;
  for (const char* image : {"once.dll", "twice.dll"}) {
    SCOPED_TRACE(image);
    std::vector<std::string> names;
    for (const export_row& row : parse_readobj_exports(readobj("--coff-exports", dir.file(image))))
      if (!row.name.empty()) names.push_back(row.name);  // slots without a name have none
    EXPECT_EQ((std::vector<std::string>{"add", long_name, "neg"}), names);
  }
  EXPECT_NE(std::string::npos, read_text_file(dir.file("once.def")).find("    " + long_name + " @"));
}

// Without an export directory -k has nothing to keep: the run is a plain
// one, byte for byte, and says so on standard error.
TEST_F(KeepExports, ImageWithoutExportsGetsAPlainRun) {
  KOLVANT_NEED_TOOLS("clang", "lld-link");
  temp_dir dir;
  const std::string linked = build_lld_dll(dir.path, "plain", dll_source);
  ASSERT_NE("", linked);
  ASSERT_TRUE(write_text_file(dir.file("plain.map"),
                              "  Address         Publics by Value\n\n"
                              "  0001:00000000       add\n  0001:00000030       neg\n"));
  process_result plain =
      run_kolvant_process(dir.path, {"-m", "plain.map", "-o", "first.dll", "-n", "x.dll", "plain.dll"});
  process_result kept = run_kolvant_process(
      dir.path, {"-k", "-m", "plain.map", "-o", "second.dll", "-n", "x.dll", "plain.dll"});
  EXPECT_EQ(0, plain.exit_code);
  EXPECT_EQ(0, kept.exit_code) << kept.out << kept.err;
  EXPECT_EQ(plain.out, kept.out);
  EXPECT_EQ("", plain.err);
  EXPECT_EQ("The image has no export directory, so -k keeps nothing: the .MAP entries alone are exported.\n",
            normalize_line_ends(kept.err));
  // The export directory's time stamp differs from run to run; the rest not.
  std::vector<std::uint8_t> a = read_test_file(dir.file("first.dll"));
  std::vector<std::uint8_t> b = read_test_file(dir.file("second.dll"));
  ASSERT_EQ(a.size(), b.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
  EXPECT_LE(differ, 8u);
  const std::string first = read_text_file(dir.file("first.def"));
  const std::string second = read_text_file(dir.file("second.def"));
  ASSERT_NE(std::string::npos, first.find("EXPORTS"));
  EXPECT_EQ(first.substr(first.find("EXPORTS")), second.substr(second.find("EXPORTS")));
}

// ---- DLLs nobody here built ----

// The first .MAP entry of the image's own listing, as "SSSS:OOOOOOOO".
std::string first_listed_address(const std::string& map_text) {
  const std::vector<map_line> lines = parse_map_lines(map_text);
  if (lines.empty()) return "";
  char address[32];
  std::snprintf(address, sizeof address, "%04X:%08X", lines[0].seg, lines[0].offset);
  return address;
}

// Debian's Wine DLLs, 32- and 64-bit, each given one name more with -k -a
// on the address of its first listed export: pefile finds every export it
// had, with its ordinal and address or target, the new one behind the
// highest ordinal, and the image loads under Wine as its copy does.
TEST_F(KeepExports, DebianWineDllsKeepEveryExport) {
  struct wine_tree {
    const char* path;
    bool wide;
  };
  const wine_tree trees[] = {{"/usr/lib/i386-linux-gnu/wine/i386-windows", false},
                             {"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", true}};
  // imm32 exports ImmDisableIME and ImmDisableIme: kept names are never
  // compared with each other.
  const char* const dlls[] = {"kernel32", "shlwapi", "advapi32", "msvcrt",
                              "ws2_32",   "ntdll",   "version",  "imm32"};
  KOLVANT_NEED_TOOLS("wine", "wineserver", wine64_loader().c_str(), "i686-w64-mingw32-gcc",
                     "x86_64-w64-mingw32-gcc");
  if (!pefile_available()) KOLVANT_SKIP_OR_FAIL("no pefile");
  temp_dir dir;
  for (const wine_tree& tree : trees) {
    for (const char* dll : dlls) {
      const std::string source = std::string(tree.path) + "/" + dll + ".dll";
      SCOPED_TRACE(source);
      if (!fs::exists(source)) KOLVANT_SKIP_OR_FAIL(source + " is missing (Debian's wine32 and wine64)");
      const std::string tag = std::string(tree.wide ? "w64_" : "w32_") + dll;
      fs::copy_file(source, dir.file(tag + ".dll"));
      process_result listing =
          run_kolvant_process(dir.path, {"-x", "--read-exports", "-m", tag + ".map", tag + ".dll"});
      ASSERT_EQ(0, listing.exit_code) << listing.out << listing.err;
      const std::string address = first_listed_address(read_text_file(dir.file(tag + ".map")));
      ASSERT_NE("", address);
      // The image's own listing with one line appended: its names are the
      // exports the image has, so only the appended one is new.
      ASSERT_TRUE(write_text_file(dir.file(tag + "_add.map"), read_text_file(dir.file(tag + ".map")) + "  " +
                                                                  address + "       KolvantAdded\n"));
      process_result run = run_kolvant_process(
          dir.path, {"-k", "-a", "-m", tag + "_add.map", "-o", "kept_" + tag + ".dll", tag + ".dll"});
      ASSERT_EQ(0, run.exit_code) << run.out << run.err;
      EXPECT_NE(std::string::npos,
                normalize_line_ends(run.out).find(" .MAP entries are exported already, 1 are new.\n"))
          << run.out;

      const pefile_view before = read_pefile_exports(dir.file(tag + ".dll"));
      const pefile_view after = read_pefile_exports(dir.file("kept_" + tag + ".dll"));
      const std::uint32_t top = highest_ordinal(before.exports);
      std::uint32_t added_rva = 0;
      for (const listed_export& e : after.exports)
        if (e.name == "KolvantAdded") added_rva = e.rva;
      std::set<std::string> want = export_texts(before.exports);
      want.insert(listed_export{top + 1, "KolvantAdded", added_rva, ""}.text());
      EXPECT_EQ(want, export_texts(after.exports));
      EXPECT_EQ(before.base, after.base);
      EXPECT_EQ(before.module, after.module);

      // A copy under another name is loaded beside Wine's own module. Some
      // refuse to start twice (ws2_32's DllMain fails); the kept image must
      // do as its copy does.
      char rva[32];
      std::snprintf(rva, sizeof rva, "=0x%08X\n", added_rva);
      auto load = [&](const std::string& image, int* code) {
        std::vector<std::string> args = {wine_path(image), "rva:KolvantAdded",
                                         "rva:#" + std::to_string(top + 1)};
        return run_loader(tree.wide, args, code);
      };
      int copy_code = -1;
      const std::string copy_out = load(dir.file(tag + ".dll"), &copy_code);
      int kept_code = -1;
      const std::string kept_out = load(dir.file("kept_" + tag + ".dll"), &kept_code);
      EXPECT_EQ(copy_code, kept_code) << copy_out << kept_out;
      if (std::string(dll) == "kernel32" || std::string(dll) == "version") {
        EXPECT_EQ(0, copy_code) << copy_out;
      }
      if (copy_code == 0) {
        EXPECT_EQ("rva:KolvantAdded" + std::string(rva) + "rva:#" + std::to_string(top + 1) + rva, kept_out);
      }
    }
  }
}

// ---- Control Flow Guard ----

// A guarded DLL with a load configuration of its own; gsub has its address
// taken, so the linker lists it in the guard table.
const std::string guard_source = std::string(guard_load_config_source) +
                                 "int gadd(int a, int b) { return a + b; }\n"
                                 "int gsub(int a, int b) { return a - b; }\n"
                                 "int gmul(int a, int b) { return a * b; }\n"
                                 "int (*volatile gfp[1])(int, int) = {gsub};\n"
                                 "int gcall(int a, int b) { return gfp[0](a, b) + 1; }\n";

// The new exported functions join the guard table beside the kept ones, and
// the 64-bit Wine loader finds them listed through the rebased copy's table.
TEST_F(KeepExports, NewFunctionsJoinTheGuardTable) {
  KOLVANT_NEED_TOOLS("clang", "lld-link", "llvm-readobj", "x86_64-w64-mingw32-gcc", wine64_loader().c_str(),
                     "wineserver");
  ASSERT_NE("", loader64_exe());
  temp_dir dir;
  const std::string linked = build_lld_dll64(dir.path, "guarded", guard_source, "",
                                             "/guard:cf /export:gadd,@5 /export:tick=kernel32.GetTickCount " +
                                                 shell_quote("/map:" + dir.file("guarded.lldmap")));
  ASSERT_NE("", linked);
  std::string map = "  Address         Publics by Value\n\n";
  for (const map_line& line : parse_map_lines(lld_map_publics_to_map(dir.file("guarded.lldmap")))) {
    if (line.name != "gmul" && line.name != "gcall") continue;
    char entry[128];
    std::snprintf(entry, sizeof entry, "  %04X:%08X       %s\n", line.seg, line.offset, line.name.c_str());
    map += entry;
  }
  ASSERT_TRUE(write_text_file(dir.file("new.map"), map));
  process_result run =
      run_kolvant_process(dir.path, {"-k", "-m", "new.map", "-o", "kept.dll", "guarded.dll"});
  ASSERT_EQ(0, run.exit_code) << run.out << run.err;

  const readobj_load_config before = read_load_config(linked);
  const readobj_load_config after = read_load_config(dir.file("kept.dll"));
  EXPECT_EQ(before.fids.size() + 2, after.fids.size());
  for (std::uint64_t fid : before.fids) {
    EXPECT_NE(after.fids.end(), std::find(after.fids.begin(), after.fids.end(), fid)) << fid;
  }
  const pefile_view kept = read_pefile_exports(dir.file("kept.dll"));
  const std::string copy = dir.file("kept2.dll");
  fs::copy_file(dir.file("kept.dll"), copy);
  int code = -1;
  std::string out = normalize_line_ends(
      run_wine64(loader64_exe(),
                 {"--pair", wine_path(dir.file("kept.dll")), wine_path(copy), "cfg:gmul", "cfg:gcall",
                  "cfg:gadd", "name:gmul:6,7", "name:gcall:5,3", "name:gadd:1,2"},
                 &code));
  EXPECT_EQ(0, code) << out;
  for (const char* line : {"cfg:gmul=LISTED", "cfg:gcall=LISTED", "cfg:gadd=LISTED", "name:gmul=42",
                           "name:gcall=3", "name:gadd=3"}) {
    EXPECT_NE(std::string::npos, out.find(std::string("1:") + line + "\n")) << line << "\n" << out;
    EXPECT_NE(std::string::npos, out.find(std::string("2:") + line + "\n")) << line << "\n" << out;
  }
  EXPECT_EQ(4u, kept.exports.size());
}

}  // namespace
