// Control Flow Guard images made by clang + lld-link /guard:cf, 32- and
// 64-bit, DLLs and EXEs turned into DLLs: every exported function the
// linker's guard table lacked must be listed after the run, the table's
// pointer must be rebased with the image, and tables that cannot be
// extended are refused before anything is written. llvm-readobj reads the
// load configuration back, and the Wine loader program reads the table
// through a rebased copy's own load configuration.
//
// Without a C runtime (/nodefaultlib) the image needs a load configuration
// of its own: lld-link fills its guard fields from the __guard_* symbols it
// defines for /guard:cf, and finds the struct by the name _load_config_used.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exports/exports.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "support/image_builder.h"
#include "support/le_bytes.h"
#include "support/loaded_image.h"
#include "support/process_runner.h"
#include "support/process_state.h"
#include "support/readers.h"
#include "support/tool_files.h"
#include "support/toolchain.h"

namespace {

// Expands into the separate arguments of KOLVANT_NEED_TOOLS. The test that loads its results under
// Wine uses it; the other tests that link an image name just the first three tools, so they need
// neither MinGW nor Wine.
#define GUARD_TOOLS \
  "clang", "lld-link", "llvm-readobj", "i686-w64-mingw32-gcc", "x86_64-w64-mingw32-gcc", "wine"

// gadd and gsub have their addresses taken, so the linker lists them; gmul
// and gcall only become callable through GetProcAddress once exported.
const char functions_source[] =
    "int gcount = 5;\n"
    "int gadd(int a, int b) { return a + b; }\n"
    "int gsub(int a, int b) { return a - b; }\n"
    "int gmul(int a, int b) { return a * b; }\n"
    "int (*volatile gfp[2])(int, int) = {gadd, gsub};\n"
    "int gcall(int a, int b) { return gfp[0](a, b) + gfp[1](a, b); }\n";

// No address taken: lld-link writes no table, GuardCFFunctionTable 0, and no
// base relocation for the field.
const char no_table_source[] =
    "int gcount = 5;\n"
    "int gadd(int a, int b) { return a + b; }\n"
    "int gsub(int a, int b) { return a - b; }\n"
    "int gmul(int a, int b) { return a * b; }\n"
    "int gcall(int a, int b) { return gadd(a, b) + gsub(a, b); }\n";

// The entry returns TRUE, so that it serves as DllMain once the EXE is a DLL.
const char entry_source[] =
    "int __stdcall start(void *module, unsigned long reason, void *reserved) { return 1; }\n";

// getline drops the line feed, so text ending in one gives no extra empty line, a last line
// without one is still returned, and empty text gives an empty list. A carriage return would stay
// on its line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// With an error_code the copy reports failure as false instead of throwing. An existing target
// counts as a failure too, so the target name must be new in its directory.
bool copy_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  return std::filesystem::copy_file(from, to, ec);
}

struct guard_image {
  const char* name;
  bool pe32_plus;
  bool exe;
  bool no_table;
  bool big_data = false;  // a 4 KB array of pointers-to-be in .data
};

const guard_image dll32 = {"dll32", false, false, false};
const guard_image dll64 = {"dll64", true, false, false};
const guard_image exe32 = {"exe32", false, true, false};
const guard_image exe64 = {"exe64", true, true, false};
const guard_image bare32 = {"bare32", false, false, true};
const guard_image bare64 = {"bare64", true, false, true};
const guard_image big32 = {"big32", false, false, false, true};

// Room for a page of HIGHLOW relocations in .data.
const char big_data_source[] = "int gbig[1024] = {1};\n";

// An image linked in dir, with its .MAP made from the linker's map.
struct linked {
  std::string path;
  std::string map_text;
};

bool link_guard_image(const std::string& dir, const guard_image& g, linked& out) {
  std::string source =
      std::string(guard_load_config_source) + (g.no_table ? no_table_source : functions_source);
  if (g.big_data) source += big_data_source;
  if (g.exe) source += entry_source;
  const std::string map = dir + "/" + g.name + ".lldmap";
  const std::string flags = "/guard:cf " + shell_quote("/map:" + map);
  if (g.exe)
    out.path = g.pe32_plus ? build_lld_exe64(dir, g.name, source, "start", "", flags)
                           : build_lld_exe(dir, g.name, source, "start", "", flags);
  else
    out.path = g.pe32_plus ? build_lld_dll64(dir, g.name, source, "", flags)
                           : build_lld_dll(dir, g.name, source, "", flags);
  if (out.path.empty()) return false;
  out.map_text = lld_map_publics_to_map(map);
  return !out.map_text.empty();
}

// C names carry a '_' on i386.
std::string symbol(const guard_image& g, const std::string& name) { return (g.pe32_plus ? "" : "_") + name; }

// Offset of GuardCFFunctionTable in the load configuration. On 32-bit, 24 bytes of fixed fields, 6
// pointers, 8 bytes of flags and versions and 6 more pointers give 24 + 24 + 8 + 24 = 80 = 0x50.
// With 8-byte pointers it is 24 + 48 + 8 + 48 = 128 = 0x80. The count and GuardFlags follow, one
// pointer width apart.
std::uint32_t guard_field_offset(const guard_image& g) { return g.pe32_plus ? 0x80 : 0x50; }

// The load configuration's RVA, from data-directory entry 10.
std::uint32_t load_config_rva(const std::string& path) {
  return static_cast<std::uint32_t>(header_number(readobj("--file-headers", path), "LoadConfigTableRVA"));
}

// The linker's table plus every export in .text, as VAs, sorted.
std::vector<std::uint64_t> expected_fids(const readobj_load_config& before, const readobj_image& image,
                                         const std::string& map_text) {
  std::vector<std::uint64_t> fids = before.fids;
  for (const map_line& m : parse_map_lines(map_text)) {
    // Map segments count from 1 and the section list from 0. Segment 0 would wrap to a huge index,
    // which at() turns into an exception instead of a wrong section.
    const readobj_section& s = image.sections.at(m.seg - 1u);
    // gcount is exported as well but lies in a data section; listing it would make data a valid
    // call target.
    if (s.name == ".text") fids.push_back(image.image_base + s.rva + m.offset);
  }
  std::sort(fids.begin(), fids.end());
  // gadd and gsub come in twice, from the linker's table and from the map, and must be listed
  // once. unique removes neighbours alone, so the sort has to come first.
  fids.erase(std::unique(fids.begin(), fids.end()), fids.end());
  return fids;
}

// Counts instead of searching, because a second relocation at the same RVA would be as wrong as
// none: the loader would add the load delta twice.
int count_relocs_at(const readobj_image& image, const std::string& type, std::uint32_t rva) {
  return static_cast<int>(std::count(image.relocs.begin(), image.relocs.end(), readobj_reloc{type, rva}));
}

// A process can load DLLs of its own bitness alone, so the loader program has to match the image.
std::string loader_for(const guard_image& g) { return g.pe32_plus ? loader64_exe() : loader_exe(); }

// Hands both DLL paths to the loader in Wine's form, followed by the requests, which it answers
// for both copies. The loader's exit code comes back through code, its output as the return value.
std::string run_loader_pair(const guard_image& g, const std::string& first, const std::string& second,
                            const std::vector<std::string>& requests, int* code) {
  std::vector<std::string> args = {"--pair", wine_path(first), wine_path(second)};
  args.insert(args.end(), requests.begin(), requests.end());
  std::string out = g.pe32_plus ? run_wine64(loader_for(g), args, code) : run_wine(loader_for(g), args, code);
  return normalize_line_ends(out);
}

// RMAP_TEXT_ONLY keeps only the .text lines, so the new blocks are fewer
// than the linker's; RMAP_FULL_PAGE is 248 HIGHLOW entries in one page of
// .data without the field, whose block fills the linker's 512-byte .reloc
// together with the end marker.
enum rmap_use {
  NO_RMAP,
  RMAP_AS_EXTRACTED,
  RMAP_WITHOUT_FIELD,
  RMAP_FIELD_ONLY,
  RMAP_TEXT_ONLY,
  RMAP_FULL_PAGE
};

// Type and RVA of every line of an .RMAP that extract mode wrote.
std::vector<readobj_reloc> rmap_relocs(const std::string& text) {
  std::vector<readobj_reloc> relocs;
  for (const std::string& line : split_lines(text)) {
    std::size_t rva = line.find("; RVA=0x");
    if (line.empty() || line[0] == ';' || rva == std::string::npos) continue;
    std::istringstream fields(line);
    std::string address, type;
    fields >> address >> type;
    relocs.push_back({type, static_cast<std::uint32_t>(std::stoul(line.substr(rva + 8), nullptr, 16))});
  }
  return relocs;
}

struct guard_case {
  const char* name;
  const guard_image* image;
  rmap_use rmap;
  // The run takes the tool's own output of a first run without gcall, whose
  // table lies in the .edata that the second run fills again.
  bool second_run = false;
  // The first run has the same .MAP: the second one adds nothing to the
  // table, but must still write it again.
  bool same_map = false;
};

// Each case links its image, runs the tool and then checks the result with
// llvm-readobj and with two copies loaded under Wine, the second one rebased.
TEST(GuardCf, NewExportsJoinTheGuardTable) {
  KOLVANT_NEED_TOOLS(GUARD_TOOLS);
  KOLVANT_NEED_TOOLS(wine64_loader().c_str());
  const guard_case cases[] = {
      {"DLL, 32-bit", &dll32, NO_RMAP},
      {"DLL, 64-bit", &dll64, NO_RMAP},
      {"EXE turned into a DLL, 32-bit", &exe32, NO_RMAP},
      {"EXE turned into a DLL, 64-bit", &exe64, NO_RMAP},
      {"no table and no relocations: a list of the field alone, 32-bit", &bare32, RMAP_FIELD_ONLY},
      {"no table and no relocations: a list of the field alone, 64-bit", &bare64, RMAP_FIELD_ONLY},
      {".reloc rebuilt from the extracted list, 64-bit", &dll64, RMAP_AS_EXTRACTED},
      {".reloc rebuilt from a list without the field, 32-bit", &dll32, RMAP_WITHOUT_FIELD},
      {"second run on the tool's output, .edata filled again, 32-bit", &dll32, NO_RMAP, true},
      {"second run on the tool's output, .edata filled again, 64-bit", &dll64, NO_RMAP, true},
      {"second run with the same .MAP, nothing to add, 32-bit", &dll32, NO_RMAP, true, true},
      {"second run with the same .MAP, nothing to add, 64-bit", &dll64, NO_RMAP, true, true},
      {"second run with the same .MAP and the extracted list, 64-bit", &dll64, RMAP_AS_EXTRACTED, true, true},
      {".reloc rebuilt from the .text lines alone, 32-bit", &dll32, RMAP_TEXT_ONLY},
      {".reloc rebuilt from the .text lines alone, 64-bit", &dll64, RMAP_TEXT_ONLY},
      {"a page of relocations that fills .reloc with its end marker, 32-bit", &big32, RMAP_FULL_PAGE},
  };
  for (const guard_case& c : cases) {
    SCOPED_TRACE(c.name);
    const guard_image& g = *c.image;
    scratch_dir dir;
    linked in;
    ASSERT_TRUE(link_guard_image(dir.path, g, in));
    ASSERT_TRUE(write_text_file(dir.file("in.map"), in.map_text));
    const std::uint32_t field_rva = load_config_rva(in.path) + guard_field_offset(g);
    const std::string type = g.pe32_plus ? "DIR64" : "HIGHLOW";

    std::vector<std::string> args = {"-v", "-m", "in.map", "-o", "out.dll"};
    if (c.rmap == RMAP_FIELD_ONLY) {
      readobj_image linked_image;
      ASSERT_TRUE(read_with_readobj(in.path, linked_image));
      const readobj_section& rdata = linked_image.sections.at(1);
      ASSERT_EQ(".rdata", rdata.name);
      char line[64];
      std::snprintf(line, sizeof line, "0002:%08lX %s\n", static_cast<unsigned long>(field_rva - rdata.rva),
                    type.c_str());
      ASSERT_TRUE(write_text_file(dir.file("in.rmap"), line));
      args.insert(args.end(), {"-r", "in.rmap"});
    } else if (c.rmap == RMAP_FULL_PAGE) {
      readobj_image linked_image;
      ASSERT_TRUE(read_with_readobj(in.path, linked_image));
      const readobj_section* reloc = find_section(linked_image, ".reloc");
      ASSERT_NE(nullptr, reloc);
      ASSERT_EQ(512u, reloc->raw_size);
      std::uint32_t gbig = 0;
      for (const map_line& m : parse_map_lines(in.map_text))
        if (m.name == symbol(g, "gbig")) gbig = linked_image.sections.at(m.seg - 1u).rva + m.offset;
      ASSERT_NE(0u, gbig);
      // The page of gbig that holds more of it.
      std::uint32_t page = (gbig + 0xFFF) & ~0xFFFu;
      if (page - gbig >= 0x800) page -= 0x1000;
      const std::uint32_t first = page > gbig ? page : gbig;
      const readobj_section& data = *find_section(linked_image, ".data");
      std::string list;
      for (std::uint32_t k = 0; k < 248; ++k) {
        char line[64];
        std::snprintf(line, sizeof line, "%04X:%08lX HIGHLOW\n",
                      static_cast<unsigned>(&data - linked_image.sections.data() + 1),
                      static_cast<unsigned long>(first + 4 * k - data.rva));
        list += line;
      }
      ASSERT_LE(first + 4 * 248, page + 0x1000);
      ASSERT_TRUE(write_text_file(dir.file("in.rmap"), list));
      args.insert(args.end(), {"-r", "in.rmap"});
    } else if (c.rmap != NO_RMAP) {
      process_result x = run_kolvant_process(dir.path, {"-x", "-r", "in.rmap", "-m", "x.map", in.path});
      ASSERT_EQ(0, x.exit_code) << x.out;
      std::string kept;
      int dropped = 0;
      char field_comment[32];
      std::snprintf(field_comment, sizeof field_comment, "; RVA=0x%08lX",
                    static_cast<unsigned long>(field_rva));
      for (const std::string& line : split_lines(read_text_file(dir.file("in.rmap")))) {
        if (c.rmap == RMAP_WITHOUT_FIELD && line.find(field_comment) != std::string::npos) {
          ++dropped;
          continue;
        }
        if (c.rmap == RMAP_TEXT_ONLY && line.rfind("  0001:", 0) != 0 && line.rfind(";", 0) != 0 &&
            !line.empty()) {
          ++dropped;
          continue;
        }
        kept += line + "\n";
      }
      if (c.rmap == RMAP_WITHOUT_FIELD) {
        ASSERT_EQ(1, dropped) << "the linker did not relocate the field";
      }
      if (c.rmap == RMAP_TEXT_ONLY) {
        ASSERT_GE(dropped, 2) << "the linker relocated little outside .text";
      }
      ASSERT_TRUE(write_text_file(dir.file("in.rmap"), kept));
      args.insert(args.end(), {"-r", "in.rmap"});
    }
    std::string input = in.path;
    if (c.second_run) {
      std::string first_map;
      for (const std::string& line : split_lines(in.map_text))
        if (c.same_map || line.find("gcall") == std::string::npos) first_map += line + "\n";
      ASSERT_TRUE(write_text_file(dir.file("first.map"), first_map));
      process_result first = run_kolvant_process(dir.path, {"-m", "first.map", "-o", "first.dll", in.path});
      ASSERT_EQ(0, first.exit_code) << first.out;
      input = dir.file("first.dll");
    }
    args.push_back(input);
    process_result run = run_kolvant_process(dir.path, args);
    ASSERT_EQ(0, run.exit_code) << run.out;
    // An EXE keeps its entry point, which the run points out; nothing else
    // goes to standard error.
    if (g.exe) {
      EXPECT_NE(std::string::npos, run.err.find("keeps its entry point")) << run.err;
      EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n')) << run.err;
    } else {
      EXPECT_EQ("", run.err);
    }

    const std::string out = dir.file("out.dll");
    readobj_image image;
    ASSERT_TRUE(read_with_readobj(out, image));
    readobj_load_config before = read_load_config(input);
    readobj_load_config after = read_load_config(out);
    std::vector<std::uint64_t> want = expected_fids(before, image, in.map_text);
    EXPECT_EQ(want, after.fids);
    EXPECT_TRUE(std::is_sorted(after.fids.begin(), after.fids.end()));
    EXPECT_EQ(want.size(), after.count);
    EXPECT_EQ(IMAGE_GUARD_CF_FUNCTION_TABLE_PRESENT, after.flags & IMAGE_GUARD_CF_FUNCTION_TABLE_PRESENT);
    const readobj_section* edata = find_section(image, ".edata");
    ASSERT_NE(nullptr, edata);
    const std::uint64_t table_rva = after.table_va - image.image_base;
    EXPECT_GE(table_rva, edata->rva);
    EXPECT_LE(table_rva + 4 * after.count, static_cast<std::uint64_t>(edata->rva) + edata->vsize);
    EXPECT_EQ(0u, table_rva % 4);
    EXPECT_EQ(1, count_relocs_at(image, type, field_rva)) << image.basereloc_text;
    // The second reader is one the tests need: missing, it fails the test
    // where the tools are required.
    if (pefile_available()) {
      pefile_view view = read_pefile_view(out);
      EXPECT_EQ(image.relocs, view.relocs);
      std::vector<std::uint64_t> listed;
      for (std::uint32_t rva : view.guard_table) listed.push_back(image.image_base + rva);
      EXPECT_EQ(want, listed);
    } else if (tools_required()) {
      ADD_FAILURE() << "python3-pefile is missing";
    }
    if (c.rmap != NO_RMAP) {
      // What extract mode lists is what the loader applies: the blocks of
      // entry 5, which an end marker follows, and nothing behind them.
      process_result back = run_kolvant_process(dir.path, {"-x", "-r", "back.rmap", "-m", "back.map", out});
      ASSERT_EQ(0, back.exit_code) << back.out;
      EXPECT_EQ(image.relocs, rmap_relocs(read_text_file(dir.file("back.rmap"))));
      const std::vector<std::uint8_t> bytes = read_test_file(out);
      const std::uint32_t end = raw_offset_of_rva(image.sections, image.reloc_dir_rva) + image.reloc_dir_size;
      ASSERT_LE(end + 8u, bytes.size());
      EXPECT_EQ(std::vector<std::uint8_t>(8, 0),
                std::vector<std::uint8_t>(bytes.begin() + end, bytes.begin() + end + 8));
    }
    if (c.rmap == RMAP_FULL_PAGE) {
      EXPECT_EQ(249u, image.relocs.size());
      EXPECT_EQ(0, run.exit_code);
    }
    const std::string added =
        "Control Flow Guard table: " + std::to_string(want.size() - before.fids.size()) +
        " exported functions added, " + std::to_string(want.size()) + " entries at RVA ";
    EXPECT_NE(std::string::npos, run.out.find(added)) << run.out;

    // Two copies: wherever each one lands, the table it reads through its
    // own load configuration is the new one.
    ASSERT_TRUE(copy_file(out, dir.file("one.dll")) && copy_file(out, dir.file("two.dll")));
    ASSERT_NE("", loader_for(g)) << "the loader program could not be built";
    int code = -1;
    std::string loaded =
        run_loader_pair(g, dir.file("one.dll"), dir.file("two.dll"),
                        {"guard", "cfg:" + symbol(g, "gmul"), "cfg:" + symbol(g, "gcall"),
                         "cfg:" + symbol(g, "gadd"), "cfg:" + symbol(g, "gcount"),
                         "name:" + symbol(g, "gmul") + ":6,7", "name:" + symbol(g, "gcall") + ":7,2"},
                        &code);
    EXPECT_EQ(0, code) << loaded;
    std::vector<std::string> lines = split_lines(loaded);
    ASSERT_GE(lines.size(), 2u) << loaded;
    EXPECT_NE(lines[0].substr(lines[0].find('=')), lines[1].substr(lines[1].find('='))) << "not rebased";
    char guard[64];
    std::snprintf(guard, sizeof guard, "guard=0x%08lX count=%lu", static_cast<unsigned long>(table_rva),
                  static_cast<unsigned long>(after.count));
    std::string want_loaded;
    for (const std::string& answer :
         {std::string(guard), "cfg:" + symbol(g, "gmul") + "=LISTED", "cfg:" + symbol(g, "gcall") + "=LISTED",
          "cfg:" + symbol(g, "gadd") + "=LISTED", "cfg:" + symbol(g, "gcount") + "=MISSING",
          "name:" + symbol(g, "gmul") + "=42", "name:" + symbol(g, "gcall") + "=14"})
      want_loaded += "1:" + answer + "\n2:" + answer + "\n";
    EXPECT_EQ(want_loaded, loaded.substr(loaded.find('\n', loaded.find('\n') + 1) + 1));
  }
}

// Where the guard fields and the table of a linked image lie in its file.
struct guard_layout {
  // The whole file as read. The tests patch this copy and write it out as the tool's input; the
  // other fields keep describing the image as it was before the patch.
  std::vector<std::uint8_t> bytes;
  readobj_image image;
  std::uint32_t load_config_rva = 0;
  std::uint32_t load_config_raw = 0;
  std::uint32_t table_rva = 0;
  // Stays 0 for an image without a table, for which table_rva has no meaning either.
  std::uint32_t table_raw = 0;
  std::vector<std::uint32_t> table;  // the entries' RVAs
};

// Fails when readobj cannot read the image or the load configuration has no place in the file,
// since the patches would then hit offset 0, the DOS header.
bool read_guard_layout(const std::string& path, guard_layout& layout) {
  layout.bytes = read_test_file(path);
  if (!read_with_readobj(path, layout.image)) return false;
  layout.load_config_rva = load_config_rva(path);
  layout.load_config_raw = raw_offset_of_rva(layout.image.sections, layout.load_config_rva);
  readobj_load_config config = read_load_config(path);
  layout.table_rva = static_cast<std::uint32_t>(config.table_va - layout.image.image_base);
  if (config.table_va != 0)
    layout.table_raw = raw_offset_of_rva(
        layout.image.sections, static_cast<std::uint32_t>(config.table_va - layout.image.image_base));
  for (std::uint64_t va : config.fids)
    layout.table.push_back(static_cast<std::uint32_t>(va - layout.image.image_base));
  return layout.load_config_raw != 0;
}

// Eight upper-case digits without a prefix, as the tool's messages print an RVA: 0x1000 gives
// "00001000". The messages add the 'h' themselves.
std::string hex8(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(value));
  return text;
}

// Each case breaks one thing about a linked image; the run must refuse it
// with its message and write neither the image nor the .DEF file.
TEST(GuardCf, UnextendableTablesAreRefused) {
  KOLVANT_NEED_TOOLS("clang", "lld-link", "llvm-readobj");
  struct refusal {
    const char* name;
    const guard_image* image;
    void (*patch)(guard_layout&);
    // Called after the patch but with the layout read before it, so l.table still holds the
    // linker's order. It is a function because addresses are not known until the image is linked.
    std::string (*message)(const guard_layout&);
  };
  const refusal cases[] = {
      {"load configuration too short, 32-bit", &dll32,
       [](guard_layout& l) { put32(l.bytes, l.load_config_raw, 0x40); },
       [](const guard_layout&) {
         // 0x40 is 64 bytes. GuardFlags starts at 0x58 and takes 4 bytes, so the fields end at
         // 0x5C = 92.
         return std::string(
             "The load configuration (64 bytes) is too short to hold the Control Flow Guard fields (92 "
             "bytes)!\n");
       }},
      {"load configuration too short, 64-bit", &dll64,
       [](guard_layout& l) { put32(l.bytes, l.load_config_raw, 0x90); },
       [](const guard_layout&) {
         // 0x90 is 144, exactly where GuardFlags starts in a 64-bit image. Its 4 bytes bring the
         // need to 148, without the CodeIntegrity half that the test's own struct includes.
         return std::string(
             "The load configuration (144 bytes) is too short to hold the Control Flow Guard fields (148 "
             "bytes)!\n");
       }},
      {"load configuration outside the image", &dll32,
       [](guard_layout& l) {
         // The dword at 0x3C locates the PE signature. From there 4 bytes of signature, 20 of file
         // header and 96 of PE32 optional header make 120, and load configuration is directory 10
         // at 8 bytes each. Just its RVA is replaced, not its size.
         put32(l.bytes, read_int32_le_buf(l.bytes.data() + 0x3C) + 120 + 10 * 8, 0x00F00000);
       },
       [](const guard_layout&) {
         return std::string("The load configuration at RVA 00F00000h lies outside the image's raw data!\n");
       }},
      {"table outside the image", &dll32,
       [](guard_layout& l) { put32(l.bytes, l.load_config_raw + 0x50, 0x10F00000); },
       [](const guard_layout&) {
         return std::string(
             "The Control Flow Guard table at VA 10F00000h (2 entries of 4 bytes) lies outside the image's "
             "raw "
             "data!\n");
       }},
      {"a 64-bit count whose table size wraps to 0", &dll64,
       [](guard_layout& l) {
         put32(l.bytes, l.load_config_raw + 0x88, 0);
         // The upper half of the 64-bit count: 0x40000000 there means 2^62 entries. Times 4 bytes
         // that is 2^64, which wraps to 0, and a size of 0 would pass a plain range test.
         put32(l.bytes, l.load_config_raw + 0x8C, 0x40000000);
       },
       [](const guard_layout& l) {
         char text[160];
         std::snprintf(
             text, sizeof text,
             "The Control Flow Guard table at VA %08llXh (4611686018427387904 entries of 4 bytes) lies "
             "outside the image's raw data!\n",
             static_cast<unsigned long long>(l.image.image_base + l.table_rva));
         return std::string(text);
       }},
      {"entry outside the image", &dll32,
       [](guard_layout& l) { put32(l.bytes, l.table_raw + 4, 0x00F00000); },
       [](const guard_layout&) {
         return std::string("Control Flow Guard table entry 1 (RVA 00F00000h) lies outside the image!\n");
       }},
      {"table not sorted", &dll32,
       [](guard_layout& l) {
         put32(l.bytes, l.table_raw, l.table.at(1));
         put32(l.bytes, l.table_raw + 4, l.table.at(0));
       },
       [](const guard_layout& l) {
         // The entries were swapped, so the lower RVA, number 0 in the unpatched list, is now
         // found in slot 1, the first place where the order breaks.
         return "Control Flow Guard table entry 1 (RVA " + hex8(l.table.at(0)) +
                "h) is below the one before it: the table is not sorted!\n";
       }},
      {"movable image without base relocations", &bare32, [](guard_layout&) {},
       [](const guard_layout& l) {
         // Nothing is patched here: the bare image is refused just because no -r list comes with
         // it. With a list holding the field, the same image is accepted in the test above.
         return "The image has no base relocations, so the Control Flow Guard table's address at RVA " +
                hex8(l.load_config_rva + 0x50) + "h would not be rebased!\n";
       }},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    linked in;
    ASSERT_TRUE(link_guard_image(dir.path, *c.image, in));
    guard_layout layout;
    ASSERT_TRUE(read_guard_layout(in.path, layout));
    // The messages above quote 2 entries and entry number 1, so the linker's table must really
    // have that size.
    ASSERT_EQ(c.image->no_table ? 0u : 2u, layout.table.size());
    c.patch(layout);
    ASSERT_TRUE(write_test_file(dir.file("in.dll"), layout.bytes));
    ASSERT_TRUE(write_text_file(dir.file("in.map"), in.map_text));
    process_result run = run_kolvant_process(dir.path, {"-m", "in.map", "-o", "out.dll", "in.dll"});
    EXPECT_EQ(9, run.exit_code);
    EXPECT_NE(std::string::npos, run.out.find(c.message(layout))) << run.out;
    // The refusal has to come before any output, and no temporary file may stay behind either.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.dll")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.def")));
    EXPECT_EQ((std::vector<std::string>{}), temporaries_in(dir.path));
  }
}

// The table is planned before the export section is built: a table that
// cannot be extended stops the run before the export builder prints or
// changes anything, also when -k keeps the image's own directory.
TEST(GuardCf, UnextendableTableRefusedBeforeTheExportSection) {
  KOLVANT_NEED_TOOLS("clang", "lld-link", "llvm-readobj");
  struct order_case {
    const char* name;
    bool own_exports;  // linked with an export directory of its own
    std::vector<std::string> args;
  };
  const order_case cases[] = {
      {"a new export directory", false, {"-m", "in.map", "-o", "out.dll", "in.dll"}},
      {"the image's own directory kept", true, {"-k", "-m", "in.map", "-o", "out.dll", "in.dll"}},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string map = dir.file("g.lldmap");
    const std::string path =
        build_lld_dll64(dir.path, "g", std::string(guard_load_config_source) + functions_source, "",
                        "/guard:cf " + shell_quote("/map:" + map) + (c.own_exports ? " /export:gadd" : ""));
    ASSERT_FALSE(path.empty());
    guard_layout layout;
    ASSERT_TRUE(read_guard_layout(path, layout));
    ASSERT_EQ(2u, layout.table.size());
    put32(layout.bytes, layout.table_raw, layout.table.at(1));
    put32(layout.bytes, layout.table_raw + 4, layout.table.at(0));
    ASSERT_TRUE(write_test_file(dir.file("in.dll"), layout.bytes));
    ASSERT_TRUE(write_text_file(dir.file("in.map"), lld_map_publics_to_map(map)));
    process_result run = run_kolvant_process(dir.path, c.args);
    EXPECT_EQ(9, run.exit_code);
    const std::string refusal = "Control Flow Guard table entry 1 (RVA " + hex8(layout.table.at(0)) +
                                "h) is below the one before it: the table is not sorted!\n";
    ASSERT_GE(run.out.size(), refusal.size()) << run.out;
    EXPECT_EQ(refusal, run.out.substr(run.out.size() - refusal.size())) << run.out;
    for (const char* builder_line : {"xport section", "Created ", "grown in place"})
      EXPECT_EQ(std::string::npos, run.out.find(builder_line)) << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.dll")));
  }
}

// With one flag byte per entry (GuardFlags bits 28-31 = 1) the old entries
// keep theirs and the new ones get zero.
TEST(GuardCf, FlagBytesKeptAndNewEntriesZero) {
  KOLVANT_NEED_TOOLS("clang", "lld-link", "llvm-readobj");
  scratch_dir dir;
  linked in;
  ASSERT_TRUE(link_guard_image(dir.path, dll32, in));
  guard_layout layout;
  ASSERT_TRUE(read_guard_layout(in.path, layout));
  ASSERT_EQ(2u, layout.table.size());
  // GuardFlags of a 32-bit image: the table pointer at 0x50, the count at 0x54, the flags at 0x58.
  const std::uint32_t flags_at = layout.load_config_raw + 0x58;
  // The top four bits of GuardFlags give the extra bytes that follow each RVA. Setting them to 1
  // turns the 4-byte entries into 5-byte ones.
  put32(layout.bytes, flags_at, read_int32_le_buf(layout.bytes.data() + flags_at) | 0x10000000);
  le_bytes old_table;
  // Different flag values, so that a byte that ends up with the wrong entry after the sort is
  // noticed.
  old_table.u32(layout.table[0]).u8(0x01).u32(layout.table[1]).u8(0x02);
  std::copy(old_table.bytes.begin(), old_table.bytes.end(), layout.bytes.begin() + layout.table_raw);
  ASSERT_TRUE(write_test_file(dir.file("in.dll"), layout.bytes));
  ASSERT_TRUE(write_text_file(dir.file("in.map"), in.map_text));
  process_result run = run_kolvant_process(dir.path, {"-m", "in.map", "-o", "out.dll", "in.dll"});
  ASSERT_EQ(0, run.exit_code) << run.out;

  guard_layout out;
  ASSERT_TRUE(read_guard_layout(dir.file("out.dll"), out));
  std::vector<std::uint32_t> want = {layout.table[0], layout.table[1]};
  const readobj_section& text = out.image.sections.at(0);
  for (const map_line& m : parse_map_lines(in.map_text))
    if (m.seg == 1) want.push_back(text.rva + m.offset);
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  // Two old entries and four exported functions, of which gadd and gsub are the old ones: 6
  // values, 4 of them different.
  ASSERT_EQ(4u, want.size());
  le_bytes table;
  for (std::uint32_t rva : want)
    table.u32(rva).u8(rva == layout.table[0] ? 0x01 : rva == layout.table[1] ? 0x02 : 0);
  // With 0 the comparison below would read the start of the file instead of a table.
  ASSERT_NE(0u, out.table_raw);
  // Compares 4 entries of 5 bytes, 20 bytes in all, so the RVAs, their order, the kept flags and
  // the zero flags are checked together.
  EXPECT_EQ(table.bytes, std::vector<std::uint8_t>(out.bytes.begin() + out.table_raw,
                                                   out.bytes.begin() + out.table_raw + table.bytes.size()));
  readobj_load_config config = read_load_config(dir.file("out.dll"));
  EXPECT_EQ(4u, config.count);
  EXPECT_EQ(0x10000000u, config.flags & 0xF0000000u);
}

// Without GUARD_CF the load configuration is not the tool's business.
TEST(GuardCf, ImagesWithoutGuardCfUntouched) {
  KOLVANT_NEED_TOOLS("clang", "lld-link", "llvm-readobj");
  scratch_dir dir;
  linked in;
  ASSERT_TRUE(link_guard_image(dir.path, dll32, in));
  guard_layout layout;
  ASSERT_TRUE(read_guard_layout(in.path, layout));
  // From the PE signature: 4 bytes of signature, 20 of file header, then 70 into the optional
  // header, which makes 94.
  const std::uint32_t dll_characteristics = read_int32_le_buf(layout.bytes.data() + 0x3C) + 94;
  // Clears the single GUARD_CF bit and leaves GuardFlags and the table in place, so that the
  // header bit alone decides whether the tool acts.
  put16(layout.bytes, dll_characteristics,
        read_int16_le_buf(layout.bytes.data() + dll_characteristics) & ~IMAGE_DLLCHARACTERISTICS_GUARD_CF);
  ASSERT_TRUE(write_test_file(dir.file("in.dll"), layout.bytes));
  ASSERT_TRUE(write_text_file(dir.file("in.map"), in.map_text));
  process_result run = run_kolvant_process(dir.path, {"-v", "-m", "in.map", "-o", "out.dll", "in.dll"});
  ASSERT_EQ(0, run.exit_code) << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("Control Flow Guard")) << run.out;
  guard_layout out;
  ASSERT_TRUE(read_guard_layout(dir.file("out.dll"), out));
  EXPECT_EQ(layout.table, out.table);
  // 0x5C bytes reach from the start of the load configuration to the end of GuardFlags. Each side
  // is read at its own file offset, as the section may move in the file.
  EXPECT_EQ(std::vector<std::uint8_t>(layout.bytes.begin() + layout.load_config_raw,
                                      layout.bytes.begin() + layout.load_config_raw + 0x5C),
            std::vector<std::uint8_t>(out.bytes.begin() + out.load_config_raw,
                                      out.bytes.begin() + out.load_config_raw + 0x5C));
}

}  // namespace

// The guard table pointer's relocation goes behind the image's blocks in
// .reloc; where the file ends before the section's raw data does, there is
// no room for it in the file, whatever the section table says.
TEST(GuardCf, NoGuardRelocationPastTheEndOfTheFile) {
  test_image_desc desc;
  desc.sections = {{".text", 0x1000, 0x200, 0, 0x200, 0x60000020},
                   {".rdata", 0x2000, 0x200, 0, 0x200, 0x40000040},
                   {".reloc", 0x3000, 0x200, 0, 0x200, 0x42000040}};
  desc.characteristics = 0x2102;  // a DLL
  // The relocation directory is 12 bytes, one block: an 8-byte header and two 2-byte entries.
  desc.directories = {{IMAGE_DIRECTORY_ENTRY_BASERELOC, 0x3000, 12},
                      {IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG, 0x2000, 0x5C}};
  std::vector<std::uint8_t> file = build_test_image(desc);
  put16(file, desc.new_header_offset + 24 + 70, IMAGE_DLLCHARACTERISTICS_GUARD_CF);
  const std::uint32_t rdata = 0x600;  // the bodies follow the 0x400 bytes of headers
  const std::uint32_t reloc = 0x800;
  std::fill(file.begin() + rdata, file.begin() + rdata + 0x200, std::uint8_t{0});
  put32(file, rdata, 0x5C);                        // Size
  put32(file, rdata + 0x50, 0x10000000 + 0x2100);  // GuardCFFunctionTable
  put32(file, rdata + 0x54, 1);                    // GuardCFFunctionCount
  // The table is at RVA 0x2100, which is 0x100 into .rdata's raw data.
  put32(file, rdata + 0x2100 - 0x2000, 0x1000);    // the table's one entry
  put32(file, reloc, 0x1000);                      // one block: page 0x1000
  put32(file, reloc + 4, 12);
  // Type 3, HIGHLOW, in the top four bits, and offset 0x10 into the page below them. The zero
  // entry after it pads the block to a multiple of 4 bytes.
  put16(file, reloc + 8, 0x3000 | 0x10);
  put16(file, reloc + 10, 0);
  // The second length, 0x800 + 12 + 8 = 0x814, leaves 8 bytes behind the first block. That holds a
  // block header but not an entry, while the section table still claims 0x200 raw bytes.
  for (std::uint32_t length : {static_cast<std::uint32_t>(file.size()), reloc + 12 + 8}) {
    SCOPED_TRACE("file of " + std::to_string(length) + " bytes");
    reset_process_state();
    loaded_image image = load_into_peinfo(file, length);
    testing::internal::CaptureStdout();
    const int status = ensure_guard_cf_relocation(image.bytes.get(), image.length, peinfo);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (length == file.size()) {
      EXPECT_EQ(0, status) << printed;
      // The pointer at RVA 0x2050 belongs to page 0x2000, which the first block does not cover. A
      // new block therefore has to start right behind the first one's 12 bytes.
      EXPECT_EQ(0x2000u, read_int32_le_buf(image.bytes.get() + reloc + 12))
          << printed;  // the new block's page
    } else {
      EXPECT_EQ(-2, status);
      EXPECT_NE(std::string::npos, printed.find("Section '.reloc' has no room for the base relocation"))
          << printed;
    }
  }
}

// Without -r, an image whose own blocks leave .reloc no room for the guard
// table pointer's block has them written again with that block planned
// among them, so that the layout step makes the room: here one block of 248
// entries fills the 512 bytes but 8.
TEST(GuardCf, NoRoomInTheImagesOwnRelocMakesRoom) {
  KOLVANT_NEED_TOOLS("llvm-readobj");
  test_image_desc desc;
  desc.sections = {{".text", 0x1000, 0x400, 0, 0x400, 0x60000020},
                   {".rdata", 0x2000, 0x200, 0, 0x200, 0x40000040},
                   {".reloc", 0x3000, 0x1F8, 0, 0x200, 0x42000040}};
  desc.characteristics = 0x2102;  // a DLL
  desc.directories = {{IMAGE_DIRECTORY_ENTRY_BASERELOC, 0x3000, 0x1F8},
                      {IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG, 0x2000, 0x5C}};
  std::vector<std::uint8_t> file = build_test_image(desc);
  put16(file, desc.new_header_offset + 24 + 70, IMAGE_DLLCHARACTERISTICS_GUARD_CF);
  const std::uint32_t rdata = 0x800;  // the bodies follow the 0x400 bytes of headers
  const std::uint32_t reloc = 0xA00;
  std::fill(file.begin() + rdata, file.begin() + reloc + 0x200, std::uint8_t{0});
  put32(file, rdata, 0x5C);                        // Size
  put32(file, rdata + 0x50, 0x10000000 + 0x2100);  // GuardCFFunctionTable
  put32(file, rdata + 0x54, 1);                    // GuardCFFunctionCount
  put32(file, rdata + 0x2100 - 0x2000, 0x1000);    // the table's one entry
  le_bytes blocks;
  blocks.block(0x1000, 0x1F8);
  std::vector<readobj_reloc> want;
  for (std::uint32_t k = 0; k < 248; ++k) {
    blocks.u16(0x3000 | (4 * k));
    want.push_back({"HIGHLOW", 0x1000 + 4 * k});
  }
  std::copy(blocks.bytes.begin(), blocks.bytes.end(), file.begin() + reloc);
  scratch_dir dir;
  ASSERT_TRUE(write_test_file(dir.file("in.dll"), file));
  ASSERT_TRUE(write_text_file(dir.file("in.map"), "  0001:00000010   f\n"));
  process_result run = run_kolvant_process(dir.path, {"-m", "in.map", "-o", "out.dll", "in.dll"});
  ASSERT_EQ(0, run.exit_code) << run.out;
  EXPECT_NE(std::string::npos,
            normalize_line_ends(run.out).find(
                "Section '.reloc' has no room for the base relocation of the Control Flow Guard table's "
                "address; its blocks are written again with it.\n"))
      << run.out;
  readobj_image image;
  ASSERT_TRUE(read_with_readobj(dir.file("out.dll"), image));
  want.push_back({"HIGHLOW", 0x2050});
  EXPECT_EQ(want, image.relocs) << image.basereloc_text;
  EXPECT_EQ(0x1F8u + 12, image.reloc_dir_size);
  readobj_load_config config = read_load_config(dir.file("out.dll"));
  EXPECT_EQ((std::vector<std::uint64_t>{0x10001000, 0x10001010}), config.fids);
  process_result back = run_kolvant_process(dir.path, {"-x", "-r", "back.rmap", "-m", "back.map", "out.dll"});
  ASSERT_EQ(0, back.exit_code) << back.out;
  EXPECT_EQ(want, rmap_relocs(read_text_file(dir.file("back.rmap"))));
}
