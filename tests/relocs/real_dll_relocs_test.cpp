// Relocations of DLLs made by real linkers (lld-link and the mingw-w64 GNU
// linker), run through the kolvant executable: extract mode must list what
// llvm-readobj lists, feeding that list back must rebuild the linker's blocks
// byte for byte, and a DLL whose relocations the tool supplied must work when
// Wine loads a second copy of it at another address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pe/pe_headers.h"
#include "support/image_builder.h"
#include "support/readers.h"
#include "support/tool_files.h"
#include "support/toolchain.h"

namespace {

const std::string kolvant_exe = KOLVANT_EXE;

// ---- the DLLs ----

// Pointer tables in writable and in read-only data, and code that uses
// absolute addresses: well over two thousand base relocations, spread over
// several pages of .text, .rdata and .data. set_pointer keeps cell_pointers
// writable, and the initialised counter gives .data raw bytes: lld leaves a
// .data of zeros without any, and a section without raw data leaves no
// room for the header of the .edata a normal run adds.
std::string relocation_heavy_source() {
  const int cells = 1200;
  const int handlers = 40;
  std::string s = "static int cells[" + std::to_string(cells) + "];\nstatic int calls = 1;\n";
  s += "static int *cell_pointers[] = {\n";
  for (int i = 0; i < cells; ++i) s += "  &cells[" + std::to_string(i) + "],\n";
  s += "};\nstatic const char *const cell_names[] = {\n";
  for (int i = 0; i < cells; ++i) s += "  \"c" + std::to_string(i) + "\",\n";
  s += "};\n";
  for (int k = 0; k < handlers; ++k) {
    s += "static int touch" + std::to_string(k) + "(int a, int b) { cells[" + std::to_string(k * 7 % cells) +
         "] += a; return cells[" + std::to_string(k * 13 % cells) + "] + b; }\n";
  }
  s += "static int (*const handlers[])(int, int) = {\n";
  for (int k = 0; k < handlers; ++k) s += "  touch" + std::to_string(k) + ",\n";
  s += "};\n";
  s += "int sum_cells(int from, int count) {\n"
       "  int sum = 0;\n"
       "  for (int i = from; i < from + count && i < " +
       std::to_string(cells) +
       "; ++i) sum += *cell_pointers[i];\n"
       "  return sum;\n"
       "}\n"
       "int name_char(int i, int k) { return cell_names[(unsigned)i % " +
       std::to_string(cells) +
       "u][k & 1]; }\n"
       "int dispatch(int k, int a) { ++calls; return handlers[(unsigned)k % " +
       std::to_string(handlers) +
       "u](a, k) + calls; }\n"
       "int set_pointer(int i, int j) {\n"
       "  cell_pointers[(unsigned)i % " +
       std::to_string(cells) + "u] = &cells[(unsigned)j % " + std::to_string(cells) +
       "u];\n"
       "  return 0;\n"
       "}\n";
  return s;
}

enum class linker { lld, mingw };

// A linked DLL, its .MAP for a normal run, and the .RMAP that extract mode
// wrote for it.
struct linked_dll {
  std::string error;  // empty when everything below was made
  std::string dll;
  std::string map;
  std::string rmap;
  int extract_exit = -1;
  std::string extract_output;
  readobj_image readobj;
};

struct dll_cache {
  temp_dir dir;
  std::map<int, linked_dll> made;
};

dll_cache& cache() {
  static dll_cache c;
  return c;
}

// Built once per test process and kept for every test that needs it.
const linked_dll& relocation_heavy_dll(linker kind) {
  dll_cache& c = cache();
  auto found = c.made.find(static_cast<int>(kind));
  if (found != c.made.end()) return found->second;
  linked_dll& d = c.made[static_cast<int>(kind)];
  if (c.dir.path.empty()) {
    d.error = "no temporary directory";
    return d;
  }
  const std::string name = kind == linker::lld ? "heavylld" : "heavymingw";
  d.map = c.dir.file(name + ".map");
  d.rmap = c.dir.file(name + ".rmap");
  std::string map_text;
  if (kind == linker::lld) {
    // A larger FileAlignment gives the headers room for the .edata header
    // that a normal run adds.
    d.dll = build_lld_dll(c.dir.path, name, relocation_heavy_source(), "",
                          "/filealign:0x400 " + shell_quote("/map:" + c.dir.file(name + ".lldmap")));
    if (!d.dll.empty()) map_text = lld_map_publics_to_map(c.dir.file(name + ".lldmap"), true);
  } else {
    d.dll = build_mingw_dll(c.dir.path, name, relocation_heavy_source());
    if (!d.dll.empty()) map_text = mingw_publics_to_map(d.dll, {c.dir.file(name + ".o")}, true);
  }
  if (d.dll.empty()) {
    d.error = "the DLL could not be built (see the command output above)";
    return d;
  }
  if (map_text.empty() || !write_text_file(d.map, map_text)) {
    d.error = "no .MAP file for the DLL";
    return d;
  }
  if (!read_with_readobj(d.dll, d.readobj)) {
    d.error = "llvm-readobj failed";
    return d;
  }
  d.extract_output =
      run_command(shell_quote(kolvant_exe) + " -x -r " + shell_quote(d.rmap) + " -m " +
                      shell_quote(c.dir.file(name + "-extracted.map")) + " " + shell_quote(d.dll),
                  &d.extract_exit);
  return d;
}

#define NEED_LINKER_TOOLS(kind)                                                                     \
  do {                                                                                              \
    if ((kind) == linker::lld)                                                                      \
      KOLVANT_NEED_TOOLS("clang", "lld-link", "llvm-readobj");                                      \
    else                                                                                            \
      KOLVANT_NEED_TOOLS("i686-w64-mingw32-gcc", "i686-w64-mingw32-nm", "i686-w64-mingw32-objdump", \
                         "llvm-readobj");                                                           \
  } while (0)

// The .RMAP lists the linker's relocations in block order, each seg:offset
// naming the same RVA through the section table.
void check_extract(linker kind) {
  const linked_dll& d = relocation_heavy_dll(kind);
  ASSERT_EQ("", d.error);
  ASSERT_EQ(0, d.extract_exit) << d.extract_output;
  const std::vector<readobj_reloc>& want = d.readobj.relocs;
  ASSERT_GE(want.size(), 2000u) << "the fixture should have thousands of relocations";
  const readobj_section* reloc = find_section(d.readobj, ".reloc");
  ASSERT_NE(nullptr, reloc);
  char located[80];
  std::snprintf(located, sizeof located, "Relocations section '.reloc' located at RAW %08Xh.\n",
                static_cast<unsigned>(reloc->raw_offset));
  EXPECT_EQ(0u, d.extract_output.find(located)) << d.extract_output;
  EXPECT_NE(std::string::npos,
            d.extract_output.find("Written " + std::to_string(want.size()) + " entries into .RMAP file.\n"))
      << d.extract_output;

  std::vector<rmap_line> lines = parse_rmap(read_text_file(d.rmap));
  std::vector<std::string> have;
  std::map<unsigned, int> per_segment;
  for (const rmap_line& r : lines) {
    ASSERT_GE(r.seg, 1u);
    ASSERT_LE(r.seg, d.readobj.sections.size());
    const readobj_section& s = d.readobj.sections[r.seg - 1];
    EXPECT_LT(r.offset, s.vsize) << "the offset lies inside section " << s.name;
    readobj_reloc through_table{r.type, s.rva + r.offset};
    EXPECT_EQ(through_table.rva, r.comment_rva) << "RVA comment of " << describe(through_table);
    have.push_back(describe(through_table));
    ++per_segment[r.seg];
  }
  std::vector<std::string> want_text;
  for (const readobj_reloc& r : want) want_text.push_back(describe(r));
  EXPECT_EQ(want_text, have);
  EXPECT_GE(per_segment.size(), 3u) << "relocations in .text, .rdata and .data at least";
}

// Feeding the extracted list back rewrites .reloc in place with exactly the
// linker's bytes, and data-directory entry 5 as the linker set it.
void check_round_trip(linker kind) {
  const linked_dll& d = relocation_heavy_dll(kind);
  ASSERT_EQ("", d.error);
  ASSERT_EQ(0, d.extract_exit) << d.extract_output;
  const readobj_section* reloc = find_section(d.readobj, ".reloc");
  ASSERT_NE(nullptr, reloc);
  ASSERT_GE(reloc->raw_size, d.readobj.reloc_dir_size + 8)
      << "the linker's .reloc leaves no room for the end marker; change the fixture's table sizes";

  temp_dir out_dir;
  ASSERT_FALSE(out_dir.path.empty());
  const std::string out = out_dir.file("rebuilt.dll");
  int code = -1;
  std::string output = run_command(shell_quote(kolvant_exe) + " -r " + shell_quote(d.rmap) + " -m " +
                                       shell_quote(d.map) + " -o " + shell_quote(out) + " -f " +
                                       shell_quote(out_dir.file("rebuilt.def")) + " " + shell_quote(d.dll),
                                   &code);
  ASSERT_EQ(0, code) << output;
  const std::string count = std::to_string(d.readobj.relocs.size());
  EXPECT_NE(std::string::npos, output.find("Got " + count + " entries from .RMAP file.\n")) << output;
  EXPECT_NE(std::string::npos, output.find("Placed " + count + " relocations in .DLL.\n")) << output;

  readobj_image rebuilt;
  ASSERT_TRUE(read_with_readobj(out, rebuilt));
  EXPECT_EQ(d.readobj.basereloc_text, rebuilt.basereloc_text);
  EXPECT_EQ(d.readobj.reloc_dir_rva, rebuilt.reloc_dir_rva);
  EXPECT_EQ(d.readobj.reloc_dir_size, rebuilt.reloc_dir_size);
  const readobj_section* new_reloc = find_section(rebuilt, ".reloc");
  ASSERT_NE(nullptr, new_reloc);
  EXPECT_EQ(reloc->raw_offset, new_reloc->raw_offset);
  EXPECT_EQ(reloc->raw_size, new_reloc->raw_size);

  std::vector<std::uint8_t> before = read_test_file(d.dll);
  std::vector<std::uint8_t> after = read_test_file(out);
  const std::uint32_t blocks = d.readobj.reloc_dir_size;
  ASSERT_LE(reloc->raw_offset + blocks + 8, before.size());
  ASSERT_LE(reloc->raw_offset + blocks + 8, after.size());
  std::vector<std::uint8_t> linker_blocks(before.begin() + reloc->raw_offset,
                                          before.begin() + reloc->raw_offset + blocks);
  std::vector<std::uint8_t> tool_blocks(after.begin() + reloc->raw_offset,
                                        after.begin() + reloc->raw_offset + blocks);
  EXPECT_TRUE(linker_blocks == tool_blocks) << "the rebuilt blocks differ from the linker's";
  EXPECT_EQ(std::vector<std::uint8_t>(8, 0),
            std::vector<std::uint8_t>(after.begin() + reloc->raw_offset + blocks,
                                      after.begin() + reloc->raw_offset + blocks + 8));
}

TEST(RealDllRelocs, ExtractListsTheLldLinkerRelocations) {
  NEED_LINKER_TOOLS(linker::lld);
  check_extract(linker::lld);
}

TEST(RealDllRelocs, ExtractListsTheMingwLinkerRelocations) {
  NEED_LINKER_TOOLS(linker::mingw);
  check_extract(linker::mingw);
}

TEST(RealDllRelocs, RoundTripRebuildsTheLldLinkerBlocks) {
  NEED_LINKER_TOOLS(linker::lld);
  check_round_trip(linker::lld);
}

TEST(RealDllRelocs, RoundTripRebuildsTheMingwLinkerBlocks) {
  NEED_LINKER_TOOLS(linker::mingw);
  check_round_trip(linker::mingw);
}

// ---- a rebased copy under Wine ----

// Every value the exports return comes through an absolute address: the
// pointer table in .data, and value_a itself in the code of bump.
const char rebase_source[] =
    "static int value_a = 1234;\n"
    "static int value_b = 5678;\n"
    "int *volatile pointers[2] = {&value_a, &value_b};\n"
    "int get_value(int which, int unused) { (void)unused; return *pointers[which & 1]; }\n"
    "int bump(int by, int unused) { (void)unused; value_a += by; return value_a; }\n"
    "int addr_a(int a, int b) { (void)a; (void)b; return (int)pointers[0]; }\n";

// The rebase DLL with its .MAP, its extracted .RMAP and the RVA of value_a.
struct rebase_dll {
  std::string error;
  std::string dll;
  std::string map;
  std::string rmap;
  readobj_image readobj;
  std::uint32_t value_a_rva = 0;
};

rebase_dll make_rebase_dll(const temp_dir& dir) {
  rebase_dll d;
  d.dll = build_lld_dll(dir.path, "rebase", rebase_source, "",
                        "/filealign:0x400 " + shell_quote("/map:" + dir.file("rebase.lldmap")));
  if (d.dll.empty()) {
    d.error = "the DLL could not be built";
    return d;
  }
  d.map = dir.file("rebase.map");
  std::string map_text = lld_map_publics_to_map(dir.file("rebase.lldmap"), true);
  if (map_text.empty() || !write_text_file(d.map, map_text)) {
    d.error = "no .MAP file";
    return d;
  }
  if (!read_with_readobj(d.dll, d.readobj)) {
    d.error = "llvm-readobj failed";
    return d;
  }
  // pointers[0] holds value_a's address at the preferred base.
  unsigned seg = 0;
  unsigned offset = 0;
  std::istringstream lines(map_text);
  std::string line;
  while (std::getline(lines, line)) {
    char name[64] = {};
    unsigned s = 0;
    unsigned o = 0;
    if (std::sscanf(line.c_str(), " %x:%x %63s", &s, &o, name) == 3 && std::string(name) == "pointers") {
      seg = s;
      offset = o;
    }
  }
  std::vector<std::uint8_t> bytes = read_test_file(d.dll);
  if (seg == 0 || seg > d.readobj.sections.size() ||
      d.readobj.sections[seg - 1].raw_offset + offset + 4 > bytes.size()) {
    d.error = "'pointers' not found in the .MAP file";
    return d;
  }
  d.value_a_rva = static_cast<std::uint32_t>(
      read_int32_le_buf(bytes.data() + d.readobj.sections[seg - 1].raw_offset + offset) -
      d.readobj.image_base);
  d.rmap = dir.file("rebase.rmap");
  int code = -1;
  std::string output =
      run_command(shell_quote(kolvant_exe) + " -x -r " + shell_quote(d.rmap) + " -m " +
                      shell_quote(dir.file("rebase-extracted.map")) + " " + shell_quote(d.dll),
                  &code);
  if (code != 0) d.error = "extract mode failed:\n" + output;
  return d;
}

// The input image with its relocation blocks gone: the .reloc body zeroed
// and data-directory entry 5 cleared, so a loader finds nothing to apply.
std::vector<std::uint8_t> strip_relocations(std::vector<std::uint8_t> bytes, const readobj_image& image) {
  const readobj_section* reloc = find_section(image, ".reloc");
  if (reloc == nullptr) return {};
  std::fill(bytes.begin() + reloc->raw_offset, bytes.begin() + reloc->raw_offset + reloc->raw_size, 0);
  const std::uint32_t nt = read_int32_le_buf(bytes.data() + DOS_NEW_HEADER_OFFSET_FIELD);
  std::uint8_t* entry =
      bytes.data() + nt + NT_DATA_DIRECTORY + DATADIR_ENTRY_SIZE * IMAGE_DIRECTORY_ENTRY_BASERELOC;
  write_int32_le_buf(entry, 0);
  write_int32_le_buf(entry + 4, 0);
  return bytes;
}

// The input image as a linker would have laid it out without a .reloc: the
// last section (.reloc) taken out of the table and the file, SizeOfImage
// cut back, entry 5 cleared.
std::vector<std::uint8_t> remove_reloc_section(std::vector<std::uint8_t> bytes, const readobj_image& image) {
  if (image.sections.empty() || image.sections.back().name != ".reloc") return {};
  const readobj_section& reloc = image.sections.back();
  bytes = strip_relocations(bytes, image);
  const std::uint32_t nt = read_int32_le_buf(bytes.data() + DOS_NEW_HEADER_OFFSET_FIELD);
  const std::uint32_t count = read_int16_le_buf(bytes.data() + nt + NT_NUMBER_OF_SECTIONS);
  const std::uint32_t datadir_count = read_int32_le_buf(bytes.data() + nt + NT_NUMBER_OF_RVA_AND_SIZES);
  const std::uint32_t last_header =
      nt + NT_DATA_DIRECTORY + DATADIR_ENTRY_SIZE * datadir_count + SECTION_HEADER_SIZE * (count - 1);
  std::fill(bytes.begin() + last_header, bytes.begin() + last_header + SECTION_HEADER_SIZE, 0);
  write_int16_le_buf(bytes.data() + nt + NT_NUMBER_OF_SECTIONS, count - 1);
  write_int32_le_buf(bytes.data() + nt + NT_SIZE_OF_IMAGE, reloc.rva);
  bytes.resize(reloc.raw_offset);
  return bytes;
}

// Runs the tool on `input` (with the .RMAP when `rmap` is not empty) and
// returns the output DLL path, or "" after a failure has been recorded.
std::string run_tool(const temp_dir& dir, const std::string& input, const std::string& map,
                     const std::string& rmap, const std::string& out_name) {
  const std::string out = dir.file(out_name + ".dll");
  std::string cmd = shell_quote(kolvant_exe) + " -m " + shell_quote(map) + " -o " + shell_quote(out) +
                    " -f " + shell_quote(dir.file(out_name + ".def"));
  if (!rmap.empty()) cmd += " -r " + shell_quote(rmap);
  int code = -1;
  std::string output = run_command(cmd + " " + shell_quote(input), &code);
  if (code != 0) {
    ADD_FAILURE() << "kolvant exited with " << code << ":\n" << output;
    return "";
  }
  return out;
}

const std::vector<std::string> wine_requests = {"name:get_value:0", "name:get_value:1", "name:addr_a",
                                                "name:bump:5", "name:get_value:0"};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// What the loader prints for wine_requests when both copies work on their
// own data, given the load addresses it reported.
std::vector<std::string> working_pair_output(const std::vector<std::string>& got, std::uint32_t value_a_rva) {
  std::uint32_t bases[2] = {0, 0};
  for (const std::string& line : got) {
    unsigned value = 0;
    if (std::sscanf(line.c_str(), "base1=0x%x", &value) == 1) bases[0] = value;
    if (std::sscanf(line.c_str(), "base2=0x%x", &value) == 1) bases[1] = value;
  }
  std::vector<std::string> want;
  char line[64];
  for (int m = 0; m < 2; ++m) {
    std::snprintf(line, sizeof line, "base%d=0x%08X", m + 1, static_cast<unsigned>(bases[m]));
    want.push_back(line);
  }
  const char* results[] = {"name:get_value=1234", "name:get_value=5678", nullptr, "name:bump=1239",
                           "name:get_value=1239"};
  for (const char* result : results) {
    for (int m = 0; m < 2; ++m) {
      if (result != nullptr) {
        want.push_back(std::to_string(m + 1) + ":" + result);
      } else {
        want.push_back(std::to_string(m + 1) +
                       ":name:addr_a=" + std::to_string(static_cast<int>(bases[m] + value_a_rva)));
      }
    }
  }
  return want;
}

// Loads two copies of `dll` under Wine (the second one must be rebased) and
// returns the loader's lines.
std::vector<std::string> load_pair(const temp_dir& dir, const std::string& dll, const std::string& tag,
                                   int& exit_code) {
  std::vector<std::uint8_t> bytes = read_test_file(dll);
  const std::string first = dir.file(tag + "_one.dll");
  const std::string second = dir.file(tag + "_two.dll");
  EXPECT_TRUE(write_test_file(first, bytes));
  EXPECT_TRUE(write_test_file(second, bytes));
  std::vector<std::string> args = {"--pair", wine_path(first), wine_path(second)};
  args.insert(args.end(), wine_requests.begin(), wine_requests.end());
  return split_lines(run_wine(loader_exe(), args, &exit_code));
}

void expect_working_pair(const std::vector<std::string>& got, int exit_code, std::uint32_t value_a_rva) {
  EXPECT_EQ(0, exit_code);
  ASSERT_GE(got.size(), 2u);
  EXPECT_NE(got[0].substr(6), got[1].substr(6)) << "the two copies must load at different addresses";
  EXPECT_EQ(working_pair_output(got, value_a_rva), got);
}

#define NEED_WINE_TOOLS() \
  KOLVANT_NEED_TOOLS("clang", "lld-link", "llvm-readobj", "i686-w64-mingw32-gcc", "wine")

// The input's .reloc is there but holds no blocks; the tool refills it from
// the .RMAP. Without that step the second copy writes to the first one's
// data, which the control run shows.
TEST(RealDllRelocs, RefilledRelocLetsARebasedCopyWorkUnderWine) {
  NEED_WINE_TOOLS();
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  rebase_dll d = make_rebase_dll(dir);
  ASSERT_EQ("", d.error);
  ASSERT_FALSE(loader_exe().empty());
  std::vector<std::uint8_t> stripped = strip_relocations(read_test_file(d.dll), d.readobj);
  ASSERT_FALSE(stripped.empty());
  const std::string input = dir.file("stripped.dll");
  ASSERT_TRUE(write_test_file(input, stripped));

  const std::string without = run_tool(dir, input, d.map, "", "exports_only");
  const std::string with = run_tool(dir, input, d.map, d.rmap, "relocated");
  ASSERT_FALSE(without.empty());
  ASSERT_FALSE(with.empty());
  readobj_image rebuilt;
  ASSERT_TRUE(read_with_readobj(with, rebuilt));
  EXPECT_EQ(d.readobj.basereloc_text, rebuilt.basereloc_text);

  int exit_code = -1;
  std::vector<std::string> control = load_pair(dir, without, "control", exit_code);
  EXPECT_NE(working_pair_output(control, d.value_a_rva), control)
      << "without relocations the rebased copy must not work, or this test shows nothing";
  std::vector<std::string> got = load_pair(dir, with, "fixed", exit_code);
  expect_working_pair(got, exit_code, d.value_a_rva);
}

// The input has no .reloc at all; the tool appends one after the new .edata.
TEST(RealDllRelocs, NewRelocLetsARebasedCopyWorkUnderWine) {
  NEED_WINE_TOOLS();
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  rebase_dll d = make_rebase_dll(dir);
  ASSERT_EQ("", d.error);
  ASSERT_FALSE(loader_exe().empty());
  std::vector<std::uint8_t> bare = remove_reloc_section(read_test_file(d.dll), d.readobj);
  ASSERT_FALSE(bare.empty()) << ".reloc should be the linker's last section";
  const std::string input = dir.file("bare.dll");
  ASSERT_TRUE(write_test_file(input, bare));

  const std::string with = run_tool(dir, input, d.map, d.rmap, "relocated");
  ASSERT_FALSE(with.empty());
  readobj_image rebuilt;
  ASSERT_TRUE(read_with_readobj(with, rebuilt));
  EXPECT_EQ(d.readobj.basereloc_text, rebuilt.basereloc_text);
  ASSERT_FALSE(rebuilt.sections.empty());
  EXPECT_EQ(".reloc", rebuilt.sections.back().name);
  EXPECT_EQ(rebuilt.sections.back().rva, rebuilt.reloc_dir_rva);

  int exit_code = -1;
  std::vector<std::string> got = load_pair(dir, with, "fixed", exit_code);
  expect_working_pair(got, exit_code, d.value_a_rva);
}

}  // namespace
