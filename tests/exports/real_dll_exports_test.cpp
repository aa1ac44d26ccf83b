// Export directories written into DLLs that real linkers made, checked with
// readers that share no code with the tool: llvm-readobj and mingw objdump.
// lld-link leaves no .edata, so the tool appends one; GNU ld leaves a small
// empty .edata, which the tool fills in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exports/exports.h"
#include "pe/pe.h"
#include "support/image_builder.h"
#include "support/process_state.h"
#include "support/toolchain.h"

namespace {

// Functions and data in three sections, with names whose byte order differs
// from their letter order ('@' and upper case sort first).
const char library_source[] =
    "int counter = 5;\n"
    "const int table[4] = {1, 2, 3, 4};\n"
    "int add(int a, int b) { return a + b + counter; }\n"
    "int alpha(int a, int b) { return a - b; }\n"
    "int Beta(int a, int b) { return table[a & 3] + b; }\n"
    "int __stdcall mul(int a, int b) { return a * b; }\n"
    "int __fastcall fast(int a) { return a * 3; }\n";

struct map_line {
  std::uint16_t seg;
  std::uint32_t offset;
  std::string name;
};

// The entry lines of a .MAP text, read with sscanf rather than the tool.
std::vector<map_line> parse_map_lines(const std::string& text) {
  std::vector<map_line> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    unsigned seg = 0;
    unsigned long offset = 0;
    char name[256];
    if (std::sscanf(line.c_str(), " %4x:%8lx %255s", &seg, &offset, name) == 3) {
      lines.push_back({static_cast<std::uint16_t>(seg), static_cast<std::uint32_t>(offset), name});
    }
  }
  return lines;
}

struct section_row {
  std::string name;
  std::uint32_t vsize = 0;
  std::uint32_t rva = 0;
  std::uint32_t raw_size = 0;
};

// "Name: .text (2E 74 ...)", "VirtualSize: 0x36", ... of llvm-readobj --sections.
std::vector<section_row> parse_sections(const std::string& text) {
  std::vector<section_row> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(' '));
    std::string value = line.substr(colon + 2 <= line.size() ? colon + 2 : line.size());
    if (key == "Name") {
      rows.push_back({});
      rows.back().name = value.substr(0, value.find(' '));
    } else if (!rows.empty() && key == "VirtualSize") {
      rows.back().vsize = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
    } else if (!rows.empty() && key == "VirtualAddress") {
      rows.back().rva = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
    } else if (!rows.empty() && key == "RawDataSize") {
      rows.back().raw_size = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
    }
  }
  return rows;
}

// The value after "Key: " on the first line that has it, or "".
std::string header_field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t at = line.find_first_not_of(' ');
    if (at != std::string::npos && line.compare(at, key.size() + 2, key + ": ") == 0) {
      return line.substr(at + key.size() + 2);
    }
  }
  return "";
}

std::uint32_t header_number(const std::string& text, const std::string& key) {
  return static_cast<std::uint32_t>(std::strtoul(header_field(text, key).c_str(), nullptr, 0));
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

// objdump -p: the module name, the address table and the name table.
struct objdump_exports {
  std::string module;
  std::vector<export_row> rows;  // from the two tables, joined by position
};

objdump_exports parse_objdump_exports(const std::string& text) {
  objdump_exports result;
  std::vector<std::uint32_t> addresses;
  std::vector<std::string> names;
  std::istringstream in(text);
  std::string line;
  enum { none, addresses_table, names_table } part = none;
  while (std::getline(in, line)) {
    if (line.rfind("Name ", 0) == 0 && result.module.empty()) {
      std::istringstream fields(line.substr(5));
      std::string rva;
      fields >> rva >> result.module;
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
      if (second == std::string::npos) continue;
      addresses.push_back(static_cast<std::uint32_t>(std::strtoul(line.c_str() + second + 1, nullptr, 16)));
    } else if (part == names_table) {
      names.push_back(line.substr(close + 2));
    }
  }
  for (std::size_t i = 0; i < names.size() && i < addresses.size(); ++i) {
    result.rows.push_back({static_cast<std::uint32_t>(i + 1), names[i], addresses[i]});
  }
  if (names.size() != addresses.size()) result.rows.push_back({0, "table sizes differ", 0});
  return result;
}

// What a correct export directory holds for a .MAP: names in byte order,
// ordinals from 1, each RVA the section's address plus the offset.
std::vector<export_row> expected_exports(std::vector<map_line> entries,
                                         const std::vector<section_row>& sections) {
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

// Bytes the export data takes: directory, three tables, the module name
// field in steps of 8, and the names.
std::uint32_t export_data_size(const std::string& module, const std::vector<map_line>& entries) {
  std::uint32_t size = static_cast<std::uint32_t>((module.size() + 8) / 8 * 8) + 40;
  for (const map_line& e : entries) size += 10 + static_cast<std::uint32_t>(e.name.size() + 1);
  return size;
}

std::string readobj(const std::string& flags, const std::string& path) {
  int code = -1;
  std::string out = run_command("llvm-readobj " + flags + " " + shell_quote(path), &code);
  EXPECT_EQ(0, code) << "llvm-readobj " << flags << " " << path;
  return out;
}

std::string objdump_p(const std::string& path) {
  int code = -1;
  std::string out = run_command("i686-w64-mingw32-objdump -p " + shell_quote(path), &code);
  EXPECT_EQ(0, code) << "objdump -p " << path;
  return out;
}

command_output run_kolvant_exe(const std::string& args) {
  return run_command_capture(shell_quote(KOLVANT_EXE) + " " + args);
}

#define REAL_DLL_TOOLS                                                                                     \
  "clang", "lld-link", "llvm-readobj", "llvm-dlltool", "i686-w64-mingw32-gcc", "i686-w64-mingw32-objdump", \
      "i686-w64-mingw32-nm", "i686-w64-mingw32-dlltool"

}  // namespace

class RealDllExports : public testing::Test {
 protected:
  // Built once for the suite; empty paths when a tool is missing or a build
  // failed (the build helpers print why).
  struct fixtures {
    temp_dir dir;
    std::string lld_dll, lld_raw_map, lld_map;
    std::string mingw_dll, mingw_obj, mingw_map;
  };
  static inline fixtures* built = nullptr;

  static void SetUpTestSuite() {
    built = new fixtures();
    if (!missing_tools({REAL_DLL_TOOLS}).empty() || built->dir.path.empty()) return;
    const std::string& dir = built->dir.path;
    built->lld_raw_map = dir + "/lib.lldmap";
    built->lld_dll = build_lld_dll(dir, "lib", library_source, "",
                                   "/filealign:0x400 /map:" + shell_quote(built->lld_raw_map));
    if (!built->lld_dll.empty()) {
      std::string map = lld_map_publics_to_map(built->lld_raw_map, true);
      if (!map.empty() && write_text_file(dir + "/lib.map", map)) built->lld_map = dir + "/lib.map";
    }
    built->mingw_dll = build_mingw_dll(dir, "mlib", library_source);
    built->mingw_obj = dir + "/mlib.o";
    if (!built->mingw_dll.empty()) {
      std::string map = mingw_publics_to_map(built->mingw_dll, {built->mingw_obj}, true);
      if (!map.empty() && write_text_file(dir + "/mlib.map", map)) built->mingw_map = dir + "/mlib.map";
    }
  }
  static void TearDownTestSuite() {
    delete built;
    built = nullptr;
  }
};

TEST_F(RealDllExports, LldDllGetsANewExportSection) {
  KOLVANT_NEED_TOOLS(REAL_DLL_TOOLS);
  ASSERT_FALSE(built->lld_map.empty()) << "the lld-link fixture could not be built";
  const std::string& dir = built->dir.path;
  const std::vector<map_line> entries = parse_map_lines(read_text_file(built->lld_map));
  ASSERT_EQ(7u, entries.size()) << read_text_file(built->lld_map);
  const std::string in_headers = readobj("--file-headers", built->lld_dll);
  const std::vector<section_row> in_sections = parse_sections(readobj("--sections", built->lld_dll));
  ASSERT_EQ(4u, in_sections.size());
  EXPECT_EQ(0x400u, header_number(in_headers, "FileAlignment"));
  EXPECT_TRUE(parse_readobj_exports(readobj("--coff-exports", built->lld_dll)).empty())
      << "lld-link exported something";

  std::error_code ec;
  std::filesystem::create_directories(dir + "/out", ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string out_dll = dir + "/out/lib.dll";
  const std::string def = dir + "/lib.def";
  command_output run =
      run_kolvant_exe("-n lib.dll -m " + shell_quote(built->lld_map) + " -o " + shell_quote(out_dll) +
                      " -f " + shell_quote(def) + " " + shell_quote(built->lld_dll));
  ASSERT_EQ(0, run.exit_code) << run.out << run.err;
  EXPECT_NE(std::string::npos, run.out.find("Got 7 entries from .MAP file.\n")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("Created 7 function export names in .DLL.\n")) << run.out;

  // Both readers see every name with its RVA, in byte order, ordinals 1..n.
  const std::vector<export_row> want = expected_exports(entries, in_sections);
  EXPECT_EQ("@fast@4", want.front().name);
  EXPECT_EQ(want, parse_readobj_exports(readobj("--coff-exports", out_dll)));
  const objdump_exports dumped = parse_objdump_exports(objdump_p(out_dll));
  EXPECT_EQ("lib.dll", dumped.module);
  EXPECT_EQ(want, dumped.rows);

  // The appended section, entry 0 and SizeOfImage.
  const std::string out_headers = readobj("--file-headers", out_dll);
  const std::vector<section_row> out_sections = parse_sections(readobj("--sections", out_dll));
  ASSERT_EQ(5u, out_sections.size());
  const section_row& edata = out_sections.back();
  EXPECT_EQ(".edata", edata.name);
  const section_row& last = in_sections.back();
  EXPECT_EQ((last.rva + std::max(last.raw_size, last.vsize) + 0xFFF) & ~0xFFFu, edata.rva);
  EXPECT_EQ(0u, edata.vsize % 0x1000);
  EXPECT_EQ(edata.rva, header_number(out_headers, "ExportTableRVA"));
  EXPECT_EQ(export_data_size("lib.dll", entries), header_number(out_headers, "ExportTableSize"));
  EXPECT_EQ(edata.rva + edata.vsize, header_number(out_headers, "SizeOfImage"));
  EXPECT_NE(std::string::npos, out_headers.find("IMAGE_FILE_DLL (0x2000)"));
  for (std::size_t i = 0; i < in_sections.size(); ++i) {
    SCOPED_TRACE(in_sections[i].name);
    EXPECT_EQ(in_sections[i].name, out_sections[i].name);
    EXPECT_EQ(in_sections[i].rva, out_sections[i].rva);
    EXPECT_EQ(in_sections[i].vsize, out_sections[i].vsize);
  }

  // The .DEF file names the output file and goes through both dlltools.
  const std::string def_text = read_text_file(def);
  EXPECT_EQ(0u, def_text.rfind("LIBRARY     lib.dll\n\nEXPORTS\n", 0)) << def_text;
  int code = -1;
  run_command(
      "llvm-dlltool -m i386 -d " + shell_quote(def) + " -l " + shell_quote(dir + "/lib.lib") + " 2>&1",
      &code);
  EXPECT_EQ(0, code);
  run_command(
      "i686-w64-mingw32-dlltool -d " + shell_quote(def) + " -l " + shell_quote(dir + "/lib.a") + " 2>&1",
      &code);
  EXPECT_EQ(0, code);

  // Extract mode finds as many functions as were written.
  const std::string back = dir + "/back.map";
  command_output extract_run = run_kolvant_exe("-x -m " + shell_quote(back) + " " + shell_quote(out_dll));
  EXPECT_EQ(0, extract_run.exit_code) << extract_run.out;
  EXPECT_NE(std::string::npos,
            extract_run.out.find("Reading export section from PE is NOT SUPPORTED (yet)!\n"));
  const std::vector<map_line> placeholders = parse_map_lines(read_text_file(back));
  EXPECT_EQ(entries.size(), placeholders.size());
  for (const map_line& p : placeholders) EXPECT_EQ(0u, p.seg + p.offset);
}

// The lld map itself is not a .MAP file: its section list parses as entries,
// and the line after it is refused.
TEST_F(RealDllExports, RawLldMapIsRefusedAfterItsSectionList) {
  KOLVANT_NEED_TOOLS(REAL_DLL_TOOLS);
  ASSERT_FALSE(built->lld_map.empty()) << "the lld-link fixture could not be built";
  const std::string raw = read_text_file(built->lld_raw_map);
  // The section list: the lines before the publics block that start with '0'.
  long section_lines = 0;
  long header_line = 0;
  std::istringstream in(raw);
  std::string line;
  for (long number = 1; std::getline(in, line); ++number) {
    if (line.find("Publics by Value") != std::string::npos) {
      header_line = number;
      break;
    }
    std::size_t at = line.find_first_not_of(" \t\r");
    if (at != std::string::npos && line[at] == '0') ++section_lines;
  }
  ASSERT_GT(section_lines, 0) << raw;
  ASSERT_GT(header_line, 0) << raw;

  reset_process_state();
  testing::internal::CaptureStdout();
  EXPECT_EQ(-2, read_map(built->lld_raw_map.c_str(), peinfo.exports));
  EXPECT_EQ("Export entry " + std::to_string(section_lines) + " (line " + std::to_string(header_line) +
                ") does not start with 4-digit segment number!\n",
            testing::internal::GetCapturedStdout());
  // A section line "0001:00000000 00000036H .text CODE" gave the length as the name.
  ASSERT_NE(nullptr, peinfo.exports[0].get());
  EXPECT_EQ(1, peinfo.exports[0]->seg);
  EXPECT_EQ('H', peinfo.exports[0]->srcname[std::strlen(peinfo.exports[0]->srcname) - 1]);

  // The converted publics read back whole.
  reset_process_state();
  testing::internal::CaptureStdout();
  EXPECT_EQ(7, read_map(built->lld_map.c_str(), peinfo.exports));
  EXPECT_EQ("Got 7 entries from .MAP file.\n", testing::internal::GetCapturedStdout());
  reset_process_state();
}

TEST_F(RealDllExports, MingwDllHasItsEmptyEdataFilled) {
  KOLVANT_NEED_TOOLS(REAL_DLL_TOOLS);
  ASSERT_FALSE(built->mingw_map.empty()) << "the mingw fixture could not be built";
  const std::string& dir = built->dir.path;
  const std::vector<map_line> entries = parse_map_lines(read_text_file(built->mingw_map));
  ASSERT_EQ(7u, entries.size()) << read_text_file(built->mingw_map);

  // GNU ld leaves an export directory of no functions: the directory and the
  // module name, in a section whose VirtualSize covers just those.
  const std::vector<section_row> in_sections = parse_sections(readobj("--sections", built->mingw_dll));
  const std::string in_headers = readobj("--file-headers", built->mingw_dll);
  auto edata_in = std::find_if(in_sections.begin(), in_sections.end(),
                               [](const section_row& s) { return s.name == ".edata"; });
  ASSERT_NE(in_sections.end(), edata_in);
  EXPECT_EQ(40u + sizeof "mlib.dll", edata_in->vsize);
  EXPECT_EQ(0x200u, edata_in->raw_size);
  EXPECT_EQ(edata_in->rva, header_number(in_headers, "ExportTableRVA"));
  EXPECT_EQ(edata_in->vsize, header_number(in_headers, "ExportTableSize"));
  EXPECT_TRUE(parse_readobj_exports(readobj("--coff-exports", built->mingw_dll)).empty());

  const std::string out_dll = dir + "/mlib_out.dll";
  command_output run = run_kolvant_exe("-e mslib -n mlib.dll -m " + shell_quote(built->mingw_map) + " -o " +
                                       shell_quote(out_dll) + " -f " + shell_quote(dir + "/mlib.def") + " " +
                                       shell_quote(built->mingw_dll));
  ASSERT_EQ(0, run.exit_code) << run.out << run.err;
  EXPECT_NE(std::string::npos, run.out.find("Export section '.edata' located at RAW")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("Created 7 function export names in .DLL.\n")) << run.out;

  const std::vector<export_row> want = expected_exports(entries, in_sections);
  EXPECT_EQ(want, parse_readobj_exports(readobj("--coff-exports", out_dll)));
  const objdump_exports dumped = parse_objdump_exports(objdump_p(out_dll));
  EXPECT_EQ("mlib.dll", dumped.module);
  EXPECT_EQ(want, dumped.rows);

  // Filled in place: same sections, same SizeOfImage; entry 0 and the
  // section's VirtualSize give the bytes written.
  const std::string out_headers = readobj("--file-headers", out_dll);
  const std::vector<section_row> out_sections = parse_sections(readobj("--sections", out_dll));
  ASSERT_EQ(in_sections.size(), out_sections.size());
  const std::uint32_t used = export_data_size("mlib.dll", entries);
  for (std::size_t i = 0; i < in_sections.size(); ++i) {
    SCOPED_TRACE(in_sections[i].name);
    EXPECT_EQ(in_sections[i].rva, out_sections[i].rva);
    EXPECT_EQ(in_sections[i].raw_size, out_sections[i].raw_size);
    EXPECT_EQ(in_sections[i].name == ".edata" ? used : in_sections[i].vsize, out_sections[i].vsize);
  }
  EXPECT_EQ(edata_in->rva, header_number(out_headers, "ExportTableRVA"));
  EXPECT_EQ(used, header_number(out_headers, "ExportTableSize"));
  EXPECT_EQ(header_number(in_headers, "SizeOfImage"), header_number(out_headers, "SizeOfImage"));
  EXPECT_NE(std::string::npos, out_headers.find("IMAGE_FILE_DLL (0x2000)"));

  // The mslib .DEF marks the .data and .rdata symbols (sections 2 and 3 of
  // this image) as DATA, and dlltool then makes no code thunk for them.
  const std::string def = dir + "/mlib.def";
  const std::string def_text = read_text_file(def);
  EXPECT_NE(std::string::npos, def_text.find("    counter DATA ; RVA=0x")) << def_text;
  EXPECT_NE(std::string::npos, def_text.find("    table DATA ; RVA=0x")) << def_text;
  EXPECT_NE(std::string::npos, def_text.find("    add ; RVA=0x")) << def_text;
  int code = -1;
  const std::string lib = dir + "/mlib.lib";
  run_command("llvm-dlltool -m i386 -d " + shell_quote(def) + " -l " + shell_quote(lib) + " 2>&1", &code);
  ASSERT_EQ(0, code);
  run_command(
      "i686-w64-mingw32-dlltool -d " + shell_quote(def) + " -l " + shell_quote(dir + "/mlib.a") + " 2>&1",
      &code);
  EXPECT_EQ(0, code);
  const std::string symbols = run_command("i686-w64-mingw32-nm " + shell_quote(lib) + " 2>/dev/null", &code);
  EXPECT_NE(std::string::npos, symbols.find("__imp__counter")) << symbols;
  EXPECT_EQ(std::string::npos, symbols.find(" T _counter")) << symbols;
  EXPECT_NE(std::string::npos, symbols.find(" T _add")) << symbols;
}

// More export data than the raw size of GNU ld's .edata: refused, and the
// output image is not written.
TEST_F(RealDllExports, MingwEdataTooSmallIsRefused) {
  KOLVANT_NEED_TOOLS(REAL_DLL_TOOLS);
  ASSERT_FALSE(built->mingw_map.empty()) << "the mingw fixture could not be built";
  const std::string& dir = built->dir.path;
  std::string map = "  Address         Publics by Value\n\n";
  char line[80];
  for (int i = 0; i < 30; ++i) {
    std::snprintf(line, sizeof line, "  0001:%08X       function_name_%02d____\n", static_cast<unsigned>(i),
                  i);
    map += line;
  }
  ASSERT_TRUE(write_text_file(dir + "/big.map", map));
  const std::string out_dll = dir + "/big_out.dll";
  command_output run =
      run_kolvant_exe("-n mlib.dll -m " + shell_quote(dir + "/big.map") + " -o " + shell_quote(out_dll) +
                      " -f " + shell_quote(dir + "/big.def") + " " + shell_quote(built->mingw_dll));
  EXPECT_EQ(9, run.exit_code);
  // 16 (module name field) + 40 + 30 * 10 + 30 * 21 = 986.
  EXPECT_EQ(
      "Got 30 entries from .MAP file.\n"
      "Export section '.edata' has only 512 bytes, but 986 bytes are needed.\n",
      run.out);
  EXPECT_TRUE(read_test_file(out_dll).empty());
  EXPECT_TRUE(read_test_file(dir + "/big.def").empty());
}
