// Export directories written into DLLs that real linkers made, checked with
// readers that share no code with the tool: llvm-readobj and mingw objdump.
// lld-link leaves no .edata, so the tool appends one; GNU ld leaves a small
// empty .edata, which the tool fills in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exports/exports.h"
#include "pe/pe_info.h"
#include "support/image_builder.h"
#include "support/process_state.h"
#include "support/readers.h"
#include "support/tool_files.h"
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
  const std::vector<readobj_section> in_sections = parse_sections(readobj("--sections", built->lld_dll));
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
  const objdump_view dumped =
      parse_objdump(tool_output("i686-w64-mingw32-objdump -p " + shell_quote(out_dll)));
  EXPECT_EQ("lib.dll", dumped.module);
  EXPECT_EQ(want, dumped.rows);

  // The appended section, entry 0 and SizeOfImage.
  const std::string out_headers = readobj("--file-headers", out_dll);
  const std::vector<readobj_section> out_sections = parse_sections(readobj("--sections", out_dll));
  ASSERT_EQ(5u, out_sections.size());
  const readobj_section& edata = out_sections.back();
  EXPECT_EQ(".edata", edata.name);
  const readobj_section& last = in_sections.back();
  EXPECT_EQ((last.rva + std::max(last.raw_size, last.vsize) + 0xFFF) & ~0xFFFu, edata.rva);
  EXPECT_EQ(0u, edata.vsize % 0x1000);
  EXPECT_EQ(edata.rva, header_number(out_headers, "ExportTableRVA"));
  EXPECT_EQ(export_data_size("lib.dll", want), header_number(out_headers, "ExportTableSize"));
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
  ASSERT_NE(nullptr, peinfo.exports[0]);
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
  const std::vector<readobj_section> in_sections = parse_sections(readobj("--sections", built->mingw_dll));
  const std::string in_headers = readobj("--file-headers", built->mingw_dll);
  auto edata_in = std::find_if(in_sections.begin(), in_sections.end(),
                               [](const readobj_section& s) { return s.name == ".edata"; });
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
  const objdump_view dumped =
      parse_objdump(tool_output("i686-w64-mingw32-objdump -p " + shell_quote(out_dll)));
  EXPECT_EQ("mlib.dll", dumped.module);
  EXPECT_EQ(want, dumped.rows);

  // Filled in place: same sections, same SizeOfImage; entry 0 and the
  // section's VirtualSize give the bytes written.
  const std::string out_headers = readobj("--file-headers", out_dll);
  const std::vector<readobj_section> out_sections = parse_sections(readobj("--sections", out_dll));
  ASSERT_EQ(in_sections.size(), out_sections.size());
  const std::uint32_t used = export_data_size("mlib.dll", want);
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

// More export data than the raw size of GNU ld's .edata: the section grows
// in place (the next section starts a page later) and an independent reader
// finds every name.
TEST_F(RealDllExports, MingwEdataTooSmallGrowsInPlace) {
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
  EXPECT_EQ(0, run.exit_code) << run.out;
  // 16 (module name field) + 40 + 30 * 10 + 30 * 21 = 986.
  EXPECT_NE(std::string::npos, run.out.find("Section '.edata' grown in place from 512 to 1024 bytes.\n"))
      << run.out;
  EXPECT_NE(std::string::npos, run.out.find("Used 986 bytes in the export section; 38 remain free.\n"))
      << run.out;
  std::vector<export_row> rows = parse_readobj_exports(readobj("--coff-exports", out_dll));
  ASSERT_EQ(30u, rows.size());
  EXPECT_EQ("function_name_00____", rows[0].name);
}
