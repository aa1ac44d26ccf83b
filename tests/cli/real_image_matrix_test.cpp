// The main job on the images real toolchains make, proved the way a user
// would meet it: every row is linked by mingw gcc or lld-link, rebuilt by the
// kolvant executable, read back by two independent readers (llvm-readobj and
// mingw objdump -p, which must both accept the image and agree on every
// export), and loaded under Wine by tests/data/loader.c, which calls the
// exports by name and by ordinal. All rows' loads run in one Wine start: a
// batch file that cmd runs, one loader run per row.
//
// Next to the images, two tables of runs on files the user already has:
// extract mode beside an existing export list, and inputs and output targets
// that the tool must refuse (or write through) without touching any file
// other than those written before the failing step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process_runner.h"
#include "support/toolchain.h"

namespace {

namespace fs = std::filesystem;

#define MATRIX_TOOLS                                                                  \
  "clang", "lld-link", "llvm-readobj", "i686-w64-mingw32-gcc", "i686-w64-mingw32-nm", \
      "i686-w64-mingw32-objdump", "wine"

std::string load_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool save_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string hex(std::uint32_t value, int digits = 8) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*lX", digits, static_cast<unsigned long>(value));
  return text;
}

// Runs cmd with both streams merged; "" when it succeeded, else the command
// and what it said.
std::string run_step(const std::string& cmd) {
  int code = -1;
  std::string out = run_command(cmd + " 2>&1", &code);
  if (code == 0) return "";
  return "command failed (exit " + std::to_string(code) + "): " + cmd + "\n" + out;
}

std::string trim(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::uint32_t number(const std::string& text) {
  return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// ---------------------------------------------------------------------------
// What llvm-readobj and objdump -p say about an image.

struct section_facts {
  std::string name;
  std::uint32_t virtual_size = 0, virtual_address = 0, raw_size = 0, raw_offset = 0;
};

struct export_facts {
  std::uint32_t ordinal = 0;
  std::string name;
  std::uint32_t rva = 0;
  bool operator==(const export_facts&) const = default;
};

struct reloc_facts {
  std::uint32_t rva = 0;
  std::string type;
  bool operator==(const reloc_facts&) const = default;
};

struct image_facts {
  std::string error;  // the reader's complaint, "" when it accepted the image
  std::string text;   // what llvm-readobj printed
  std::uint32_t characteristics = 0, symbol_table = 0, image_base = 0, size_of_image = 0, size_of_headers = 0;
  std::uint32_t section_alignment = 0;
  std::uint32_t export_rva = 0, export_size = 0, reloc_rva = 0, reloc_size = 0;
  std::vector<section_facts> sections;
  std::vector<export_facts> exports;
  std::vector<reloc_facts> relocs;  // without the ABSOLUTE padding
  const section_facts* section(const std::string& name) const {
    for (const section_facts& s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
  const export_facts* find_export(const std::string& name) const {
    for (const export_facts& e : exports)
      if (e.name == name) return &e;
    return nullptr;
  }
};

std::ostream& operator<<(std::ostream& out, const export_facts& e) {
  return out << e.ordinal << " " << e.name << " " << hex(e.rva);
}
std::ostream& operator<<(std::ostream& out, const reloc_facts& r) {
  return out << hex(r.rva) << " " << r.type;
}

// The hexadecimal value in "Characteristics [ (0x2102)".
std::uint32_t bracketed_value(const std::string& line) {
  std::size_t open = line.find("(0x");
  return open == std::string::npos ? 0 : number(line.substr(open + 1));
}

// Reads the headers, sections, exports and base relocations as llvm-readobj
// prints them. A warning on standard error counts as a rejection.
image_facts read_with_readobj(const std::string& image) {
  image_facts f;
  command_output run = run_command_capture(
      "llvm-readobj --file-headers --sections --coff-exports --coff-basereloc " + shell_quote(image));
  f.text = run.out;
  if (run.exit_code != 0 || !run.err.empty()) {
    f.error = "llvm-readobj exit " + std::to_string(run.exit_code) + ": " + run.err;
    return f;
  }
  std::istringstream in(run.out);
  std::string line;
  std::string block;  // "Section", "Export", "Entry" or "" at the top
  bool seen_file_characteristics = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t == "Section {" || t == "Export {" || t == "Entry {") {
      block = t.substr(0, t.size() - 2);
      if (block == "Section") f.sections.emplace_back();
      if (block == "Export") f.exports.emplace_back();
      if (block == "Entry") f.relocs.emplace_back();
      continue;
    }
    if (t == "}" && line.find_first_not_of(' ') <= 4) {
      if (block == "Entry" && !f.relocs.empty() && f.relocs.back().type == "ABSOLUTE") f.relocs.pop_back();
      if (line.find_first_not_of(' ') == 2) block.clear();
      continue;
    }
    std::size_t colon = t.find(": ");
    std::string key = colon == std::string::npos ? t : t.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : t.substr(colon + 2);
    if (block == "Section") {
      section_facts& s = f.sections.back();
      if (key == "Name") s.name = value.substr(0, value.find(' '));
      if (key == "VirtualSize") s.virtual_size = number(value);
      if (key == "VirtualAddress") s.virtual_address = number(value);
      if (key == "RawDataSize") s.raw_size = number(value);
      if (key == "PointerToRawData") s.raw_offset = number(value);
    } else if (block == "Export") {
      export_facts& e = f.exports.back();
      if (key == "Ordinal") e.ordinal = number(value);
      if (key == "Name") e.name = value;
      if (key == "RVA") e.rva = number(value);
    } else if (block == "Entry") {
      if (key == "Type") f.relocs.back().type = value;
      if (key == "Address") f.relocs.back().rva = number(value);
    } else {
      if (t.rfind("Characteristics [", 0) == 0 && !seen_file_characteristics) {
        f.characteristics = bracketed_value(t);
        seen_file_characteristics = true;
      }
      if (key == "PointerToSymbolTable") f.symbol_table = number(value);
      if (key == "ImageBase") f.image_base = number(value);
      if (key == "SizeOfImage") f.size_of_image = number(value);
      if (key == "SizeOfHeaders") f.size_of_headers = number(value);
      if (key == "SectionAlignment") f.section_alignment = number(value);
      if (key == "ExportTableRVA") f.export_rva = number(value);
      if (key == "ExportTableSize") f.export_size = number(value);
      if (key == "BaseRelocationTableRVA") f.reloc_rva = number(value);
      if (key == "BaseRelocationTableSize") f.reloc_size = number(value);
    }
  }
  return f;
}

struct objdump_facts {
  std::string error;
  std::string text;
  std::vector<export_facts> exports;
  std::vector<reloc_facts> relocs;  // without ABSOLUTE
};

// The export table and base relocations as mingw objdump -p interprets them:
// "[   i] +base[   o] RVA Export RVA" lines give the address of each
// ordinal, and "[   i] name" lines under "[Ordinal/Name Pointer] Table" the
// unbiased ordinal of each name.
objdump_facts read_with_objdump(const std::string& image) {
  objdump_facts f;
  command_output run = run_command_capture("i686-w64-mingw32-objdump -p " + shell_quote(image));
  f.text = run.out;
  if (run.exit_code != 0 || !run.err.empty()) {
    f.error = "objdump exit " + std::to_string(run.exit_code) + ": " + run.err;
    return f;
  }
  std::istringstream in(run.out);
  std::string line;
  std::uint32_t base = 0;
  std::map<std::uint32_t, std::uint32_t> address_of;  // biased ordinal -> RVA
  enum { other, addresses, names } part = other;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.rfind("Ordinal Base", 0) == 0) base = number(trim(t.substr(12)));
    if (t.rfind("Export Address Table -- Ordinal Base", 0) == 0) {
      part = addresses;
      continue;
    }
    if (t.rfind("[Ordinal/Name Pointer] Table", 0) == 0) {
      part = names;
      continue;
    }
    if (t.empty()) {
      part = other;
      continue;
    }
    unsigned index = 0, ordinal = 0, rva = 0;
    char name[512];
    if (part == addresses && std::sscanf(t.c_str(), "[%u] +base[%u] %x", &index, &ordinal, &rva) == 3)
      address_of[ordinal] = rva;
    if (part == names && std::sscanf(t.c_str(), "[%u] %511s", &index, name) == 2) {
      export_facts e;
      e.ordinal = index + base;
      e.name = name;
      e.rva = address_of.count(e.ordinal) ? address_of[e.ordinal] : 0xFFFFFFFFu;
      f.exports.push_back(e);
    }
    unsigned number_in_block = 0, offset = 0;
    char type[64];
    if (std::sscanf(t.c_str(), "reloc %u offset %x [%x] %63s", &number_in_block, &offset, &rva, type) == 4 &&
        std::string(type) != "ABSOLUTE")
      f.relocs.push_back({rva, type});
  }
  return f;
}

// The RVAs that an .RMAP file written by extract mode lists ("; RVA=0x...").
std::vector<reloc_facts> read_rmap_rvas(const std::string& path) {
  std::vector<reloc_facts> relocs;
  std::istringstream in(load_file(path));
  std::string line;
  while (std::getline(in, line)) {
    std::size_t at = line.find("; RVA=");
    if (line.empty() || line[0] == ';' || at == std::string::npos) continue;
    std::istringstream fields(line);
    std::string address, type;
    fields >> address >> type;
    relocs.push_back({number(line.substr(at + 6)), type});
  }
  return relocs;
}

// ---------------------------------------------------------------------------
// The image rows.

// One loader request and its answer; an answer that depends on where the
// copy was loaded is a pointer: load base + `rva`.
struct request {
  std::string text;
  std::string answer;  // used when !pointer
  bool pointer = false;
  std::uint32_t rva = 0;
};

struct image_row {
  std::string name;
  std::string error;          // what went wrong while building or rebuilding
  std::string linked;         // the linker's image
  std::string rebuilt;        // kolvant's output
  std::string copy;           // a second file of it for --pair rows, else ""
  process_result run;         // the kolvant run that made `rebuilt`
  image_facts before, after;  // llvm-readobj on `linked` and `rebuilt`
  objdump_facts objdump;      // objdump -p on `rebuilt`
  std::vector<request> requests;
  // Extra checks of the images, done once both readers agree.
  std::function<void(const image_row&)> check;
  // A loader run of the row's own choosing in the same batch, and the text
  // its output must hold.
  std::vector<std::string> control_run;
  std::string control_holds;
};

// Every export by name and by ordinal must land on the address both readers
// give, then the row's own calls.
std::vector<request> address_requests(const image_facts& f) {
  std::vector<request> requests;
  for (const export_facts& e : f.exports) {
    requests.push_back({"rva:" + e.name, hex(e.rva)});
    requests.push_back({"rva:#" + std::to_string(e.ordinal), hex(e.rva)});
  }
  return requests;
}

std::string ordinal_of(const image_row& row, const std::string& name) {
  const export_facts* e = row.after.find_export(name);
  return e != nullptr ? std::to_string(e->ordinal) : "0";
}

std::uint32_t rva_of(const image_row& row, const std::string& name) {
  const export_facts* e = row.after.find_export(name);
  return e != nullptr ? e->rva : 0;
}

// Runs kolvant in dir on the row's linked image and reads the result back.
void rebuild(image_row& row, const std::string& dir, const std::vector<std::string>& args) {
  row.run = run_kolvant_process(dir, args);
  if (row.run.exit_code != 0) {
    row.error = "kolvant exit " + std::to_string(row.run.exit_code) + ":\n" + row.run.out + row.run.err;
    return;
  }
  row.before = read_with_readobj(row.linked);
  row.after = read_with_readobj(row.rebuilt);
  row.objdump = read_with_objdump(row.rebuilt);
  if (!row.copy.empty()) {
    std::error_code ec;
    fs::copy_file(row.rebuilt, row.copy, fs::copy_options::overwrite_existing, ec);
    if (ec) row.error = "cannot copy " + row.rebuilt;
  }
}

// A section header that no tool should misread: the table's end inside
// SizeOfHeaders, and every body that holds raw data after the headers.
void expect_sane_layout(const image_facts& f) {
  std::uint32_t table_end = 0;
  std::size_t nt = f.text.find("AddressOfNewExeHeader: ");
  if (nt != std::string::npos) {
    std::uint32_t optional_size = number(trim(f.text.substr(f.text.find("OptionalHeaderSize: ") + 20, 8)));
    table_end = number(trim(f.text.substr(nt + 23, 12))) + 24 + optional_size +
                40 * static_cast<std::uint32_t>(f.sections.size());
  }
  EXPECT_LE(table_end, f.size_of_headers);
  std::uint32_t image_end = 0;
  for (const section_facts& s : f.sections) {
    SCOPED_TRACE(s.name);
    if (s.raw_size != 0) {
      EXPECT_GE(s.raw_offset, f.size_of_headers);
    }
    std::uint32_t end = s.virtual_address + std::max(s.virtual_size, s.raw_size);
    image_end = std::max(image_end, end);
  }
  EXPECT_GE(f.size_of_image, image_end);
  for (std::size_t i = 1; i < f.sections.size(); ++i)
    EXPECT_LE(f.sections[i - 1].virtual_address + f.sections[i - 1].virtual_size,
              f.sections[i].virtual_address)
        << f.sections[i - 1].name << " reaches " << f.sections[i].name;
}

// lld-link's headers fill their 512 bytes; a larger file alignment leaves
// room for the headers of the sections the tool adds.
const std::string header_room = "/filealign:0x400 ";

const std::uint32_t IMAGE_FILE_RELOCS_STRIPPED_FLAG = 0x0001;
const std::uint32_t IMAGE_FILE_DLL_FLAG = 0x2000;

// Row 1: a mingw console program with its C runtime, an uninitialised array
// in .bss and the COFF symbol table the linker leaves in an unstripped EXE.
// The entry point is a function that returns TRUE, so that the DLL's entry
// does not run the C runtime's start-up (which would call main and exit).
const char mingw_exe_source[] =
    "#include <stdio.h>\n"
    "#include <windows.h>\n"
    "int mcount = 70;\n"
    "int mzero[256];\n"
    "int *mpointer = &mcount;\n"
    "int madd(int a, int b) { return a + b + 3000; }\n"
    "int mget(int a, int b) { mzero[0] += a; return *mpointer + mzero[0] - b; }\n"
    "int main(void) { printf(\"%d\\n\", madd(1, 2)); return 0; }\n"
    "BOOL WINAPI dll_entry(HINSTANCE module, DWORD reason, LPVOID reserved) {\n"
    "  (void)module; (void)reason; (void)reserved;\n"
    "  return TRUE;\n"
    "}\n";

image_row mingw_exe_row(const std::string& dir) {
  image_row row;
  row.name = "mingw i686 EXE with .bss, C runtime and symbol table";
  row.linked = build_mingw_exe(dir, "mexe", mingw_exe_source, "-Wl,-e,_dll_entry@12");
  row.rebuilt = dir + "/mexe.dll";
  if (row.linked.empty()) {
    row.error = "mingw gcc could not build mexe.exe";
    return row;
  }
  std::string map = mingw_publics_to_map(row.linked, {dir + "/mexe.o"}, true);
  if (map.empty() || !save_file(dir + "/mexe.map", map)) {
    row.error = "no .MAP from the mingw symbols";
    return row;
  }
  rebuild(row, dir, {"-m", "mexe.map", "-o", "mexe.dll", "mexe.exe"});
  if (!row.error.empty()) return row;
  row.requests = address_requests(row.after);
  row.requests.push_back({"name:madd:2,3", "3005"});
  row.requests.push_back({"ord:" + ordinal_of(row, "madd") + ":4,5", "3009"});
  row.requests.push_back({"name:mget:5,1", "74"});
  row.requests.push_back({"ord:" + ordinal_of(row, "mget") + ":1,0", "76"});
  row.requests.push_back({"data:mcount", "70"});
  row.requests.push_back({"data:#" + ordinal_of(row, "mzero"), "6"});
  row.check = [](const image_row& r) {
    const section_facts* bss = r.before.section(".bss");
    ASSERT_NE(nullptr, bss) << r.before.text;
    EXPECT_EQ(0u, bss->raw_size);
    EXPECT_NE(0u, r.before.symbol_table) << "the EXE should not be stripped";
    // The symbol table follows the bodies, so it moves up by the bytes the
    // new section added; nm reads it through that pointer.
    std::uint64_t grown = fs::file_size(r.rebuilt) - fs::file_size(r.linked);
    EXPECT_EQ(r.before.symbol_table + grown, r.after.symbol_table);
    int code_before = -1, code_after = -1;
    std::string nm_before =
        run_command("i686-w64-mingw32-nm " + shell_quote(r.linked) + " 2>&1", &code_before);
    std::string nm_after =
        run_command("i686-w64-mingw32-nm " + shell_quote(r.rebuilt) + " 2>&1", &code_after);
    EXPECT_EQ(0, code_after) << nm_after;
    EXPECT_EQ(nm_before, nm_after);
    EXPECT_NE(std::string::npos, nm_after.find(" T _madd\n")) << nm_after;
  };
  return row;
}

// Row 2: an lld-link EXE whose only data is zero, so its .data holds no
// byte of the file (SizeOfRawData 0, PointerToRawData 0).
const char lld_zero_data_source[] =
    "int zbuf[32];\n"
    "int zcount;\n"
    "int zadd(int a, int b) { return a + b + 4000; }\n"
    "int zget(int a, int b) { zcount += a; zbuf[3] = b; return zcount - zbuf[3]; }\n"
    "int __stdcall start(void *module, unsigned long reason, void *reserved) { return 1; }\n";

image_row lld_zero_data_row(const std::string& dir) {
  image_row row;
  row.name = "lld-link EXE with an all-zero .data";
  row.linked = build_lld_exe(dir, "zexe", lld_zero_data_source, "start", "",
                             header_room + shell_quote("/map:" + dir + "/zexe.lldmap"));
  row.rebuilt = dir + "/zexe.dll";
  if (row.linked.empty()) {
    row.error = "lld-link could not build zexe.exe";
    return row;
  }
  std::string map = lld_map_publics_to_map(dir + "/zexe.lldmap", true);
  if (map.empty() || !save_file(dir + "/zexe.map", map)) {
    row.error = "no .MAP from the lld-link map";
    return row;
  }
  rebuild(row, dir, {"-m", "zexe.map", "-o", "zexe.dll", "zexe.exe"});
  if (!row.error.empty()) return row;
  row.requests = address_requests(row.after);
  row.requests.push_back({"name:zadd:2,3", "4005"});
  row.requests.push_back({"ord:" + ordinal_of(row, "zadd") + ":1,1", "4002"});
  row.requests.push_back({"ord:" + ordinal_of(row, "zget") + ":5,2", "3"});
  row.requests.push_back({"name:zget:4,0", "9"});
  row.requests.push_back({"data:zcount", "9"});
  row.requests.push_back({"data:#" + ordinal_of(row, "zcount"), "9"});
  row.check = [](const image_row& r) {
    const section_facts* data = r.before.section(".data");
    ASSERT_NE(nullptr, data) << r.before.text;
    EXPECT_EQ(0u, data->raw_size);
    EXPECT_EQ(0u, data->raw_offset);
  };
  return row;
}

// Rows 3 and 4 read globals through a table of absolute pointers, which only
// base relocations keep right in a copy loaded away from its preferred base.
// pget returns a pointer's value, pbad counts the pointers that do not point
// where the code (itself relocated) says they should.
std::string pointer_table_source(const std::string& prefix, int count, int relocated,
                                 std::uint32_t values_va) {
  std::string s = "int " + prefix + "vals[4] = {1, 10, 100, 1000};\n";
  s += "int *" + prefix + "table[" + std::to_string(count) + "] = {";
  for (int i = 0; i < count; ++i) {
    if (i > 0) s += ", ";
    if (i < relocated)
      s += "&" + prefix + "vals[" + std::to_string(i % 4) + "]";
    else  // the same address as a plain number: no relocation for the linker to record
      s += "(int *)" + hex(values_va + 4 * static_cast<std::uint32_t>(i % 4));
  }
  s += "};\n";
  s += "int " + prefix + "get(int i, int b) { return (int)" + prefix + "table[i]; }\n";
  s += "int " + prefix + "bad(int a, int b) {\n  int bad = 0;\n  for (int i = 0; i < " +
       std::to_string(count) + "; ++i) bad += " + prefix + "table[i] != &" + prefix +
       "vals[i % 4];\n  return bad;\n}\n";
  s += "int " + prefix + "bump(int a, int b) { " + prefix + "vals[0] += a; return *" + prefix +
       "table[0]; }\n";
  return s;
}

// Row 3: an EXE linked /fixed has no relocations and RELOCS_STRIPPED set;
// the .RMAP comes from extract mode on the same objects linked with them.
image_row lld_fixed_row(const std::string& dir) {
  image_row row;
  row.name = "lld-link /fixed EXE plus an extracted .RMAP";
  row.linked = dir + "/pfixed.exe";
  row.rebuilt = dir + "/pfixed.dll";
  row.copy = dir + "/pfixed_copy.dll";
  std::string source =
      pointer_table_source("p", 8, 8, 0) +
      "int __stdcall start(void *module, unsigned long reason, void *reserved) { return 1; }\n";
  if (!save_file(dir + "/p.c", source)) {
    row.error = "cannot write p.c";
    return row;
  }
  const std::string obj = shell_quote(dir + "/p.obj");
  // lld-link's defaults: the headers have room for no more section headers.
  const std::string link = "lld-link /nologo /subsystem:console /nodefaultlib /entry:start ";
  row.error =
      run_step("clang --target=i686-pc-windows-msvc -c -O1 -o " + obj + " " + shell_quote(dir + "/p.c"));
  if (row.error.empty())
    row.error = run_step(link + "/fixed " + shell_quote("/map:" + dir + "/p.lldmap") + " " +
                         shell_quote("/out:" + row.linked) + " " + obj);
  if (row.error.empty()) row.error = run_step(link + shell_quote("/out:" + dir + "/preloc.exe") + " " + obj);
  if (!row.error.empty()) return row;
  process_result extracted =
      run_kolvant_process(dir, {"-x", "-r", "p.rmap", "-m", "scratch.map", "preloc.exe"});
  if (extracted.exit_code != 0) {
    row.error = "extract mode failed:\n" + extracted.out;
    return row;
  }
  std::string map = lld_map_publics_to_map(dir + "/p.lldmap", true);
  if (map.empty() || !save_file(dir + "/p.map", map)) {
    row.error = "no .MAP from the lld-link map";
    return row;
  }
  rebuild(row, dir, {"-m", "p.map", "-r", "p.rmap", "-o", "pfixed.dll", "pfixed.exe"});
  if (!row.error.empty()) return row;
  row.requests = address_requests(row.after);
  std::uint32_t vals = rva_of(row, "pvals");
  for (int i : {0, 3, 5, 7})
    row.requests.push_back(
        {"name:pget:" + std::to_string(i), "", true, vals + 4 * static_cast<std::uint32_t>(i % 4)});
  row.requests.push_back({"ord:" + ordinal_of(row, "pget") + ":6", "", true, vals + 8});
  row.requests.push_back({"name:pbad", "0"});
  row.requests.push_back({"ord:" + ordinal_of(row, "pbump") + ":5", "6"});
  row.requests.push_back({"name:pbump:1", "7"});
  row.check = [dir](const image_row& r) {
    EXPECT_NE(0u, r.before.characteristics & IMAGE_FILE_RELOCS_STRIPPED_FLAG);
    EXPECT_EQ(nullptr, r.before.section(".reloc"));
    EXPECT_EQ(0u, r.after.characteristics & IMAGE_FILE_RELOCS_STRIPPED_FLAG);
    const section_facts* reloc = r.after.section(".reloc");
    ASSERT_NE(nullptr, reloc) << r.after.text;
    EXPECT_EQ(reloc->virtual_address, r.after.reloc_rva);
    EXPECT_LE(r.after.reloc_size, reloc->virtual_size);
    // The image now holds what the linker wrote for the same objects.
    std::vector<reloc_facts> listed = read_rmap_rvas(dir + "/p.rmap");
    EXPECT_EQ(read_with_readobj(dir + "/preloc.exe").relocs, listed);
    EXPECT_EQ(listed, r.after.relocs);
    EXPECT_LT(8u, listed.size());  // the 8 table entries and the code's absolute addresses
  };
  return row;
}

// Row 4: a DLL whose table holds two relocated pointers and 1998 that are
// the right addresses as plain numbers, so lld-link's .reloc covers few
// entries and grows to thousands; linked with lld-link's defaults, so its
// headers grow too.
// The .RMAP comes from the same source with every pointer relocated; the two
// builds lay out every section alike.
image_row lld_growing_reloc_row(const std::string& dir) {
  image_row row;
  row.name = "lld-link DLL whose .reloc grows";
  row.copy = dir + "/ggrown_copy.dll";
  const int count = 2000;
  std::string many = build_lld_dll(dir, "gmany", pointer_table_source("g", count, count, 0), "",
                                   shell_quote("/map:" + dir + "/gmany.lldmap"));
  if (many.empty()) {
    row.error = "lld-link could not build gmany.dll";
    return row;
  }
  // The preferred address of gvals, from the "Rva+Base" column of the map.
  std::istringstream map_lines(load_file(dir + "/gmany.lldmap"));
  std::string line;
  std::uint32_t values_va = 0;
  while (std::getline(map_lines, line)) {
    std::istringstream fields(line);
    std::string address, name, va;
    if (fields >> address >> name >> va && name == "_gvals")
      values_va = static_cast<std::uint32_t>(std::strtoull(va.c_str(), nullptr, 16));
  }
  if (values_va == 0) {
    row.error = "no _gvals in gmany.lldmap";
    return row;
  }
  row.linked = build_lld_dll(dir, "gfew", pointer_table_source("g", count, 2, values_va), "",
                             shell_quote("/map:" + dir + "/gfew.lldmap"));
  row.rebuilt = dir + "/ggrown.dll";
  if (row.linked.empty()) {
    row.error = "lld-link could not build gfew.dll";
    return row;
  }
  process_result extracted =
      run_kolvant_process(dir, {"-x", "-r", "gmany.rmap", "-m", "scratch.map", "gmany.dll"});
  std::string map = lld_map_publics_to_map(dir + "/gfew.lldmap", true);
  if (extracted.exit_code != 0 || map.empty() || !save_file(dir + "/gfew.map", map)) {
    row.error = "no .RMAP or .MAP:\n" + extracted.out;
    return row;
  }
  rebuild(row, dir, {"-m", "gfew.map", "-r", "gmany.rmap", "-o", "ggrown.dll", "gfew.dll"});
  if (!row.error.empty()) return row;
  // Rebuilt with the linker's own relocations only, a rebased copy keeps the
  // plain numbers as they are: so the .RMAP's extra entries are what makes
  // the rebuilt copy right.
  process_result control = run_kolvant_process(dir, {"-m", "gfew.map", "-o", "gkept.dll", "gfew.dll"});
  std::error_code ec;
  fs::copy_file(dir + "/gkept.dll", dir + "/gkept_copy.dll", ec);
  if (control.exit_code != 0 || ec) {
    row.error = "the control image failed:\n" + control.out;
    return row;
  }
  row.control_run = {"--pair", wine_path(dir + "/gkept.dll"), wine_path(dir + "/gkept_copy.dll"),
                     "name:gbad"};
  row.control_holds = "1:name:gbad=0\n2:name:gbad=" + std::to_string(count - 2) + "\n";
  row.requests = address_requests(row.after);
  std::uint32_t vals = rva_of(row, "gvals");
  for (int i : {0, 1, 2, 77, count - 1})
    row.requests.push_back(
        {"name:gget:" + std::to_string(i), "", true, vals + 4 * static_cast<std::uint32_t>(i % 4)});
  row.requests.push_back(
      {"ord:" + ordinal_of(row, "gget") + ":" + std::to_string(count - 2), "", true, vals + 8});
  row.requests.push_back({"name:gbad", "0"});
  row.requests.push_back({"ord:" + ordinal_of(row, "gbad"), "0"});
  row.requests.push_back({"name:gbump:2", "3"});
  row.check = [dir, many](const image_row& r) {
    image_facts full = read_with_readobj(many);
    for (const char* name : {".text", ".data"}) {
      SCOPED_TRACE(name);
      ASSERT_NE(nullptr, full.section(name));
      ASSERT_NE(nullptr, r.before.section(name));
      EXPECT_EQ(full.section(name)->virtual_address, r.before.section(name)->virtual_address);
      EXPECT_EQ(full.section(name)->virtual_size, r.before.section(name)->virtual_size);
    }
    const section_facts* old_reloc = r.before.section(".reloc");
    const section_facts* reloc = r.after.section(".reloc");
    ASSERT_NE(nullptr, old_reloc);
    ASSERT_NE(nullptr, reloc) << r.after.text;
    EXPECT_GT(10u, r.before.relocs.size());
    EXPECT_EQ(full.relocs, r.after.relocs);
    EXPECT_LT(1900u, r.after.relocs.size());
    EXPECT_EQ(old_reloc->virtual_address, reloc->virtual_address);
    EXPECT_EQ(reloc->virtual_address, r.after.reloc_rva);
    EXPECT_LT(old_reloc->virtual_size, r.after.reloc_size);
    EXPECT_EQ(r.after.reloc_size, reloc->virtual_size);
    EXPECT_EQ(full.reloc_size, r.after.reloc_size);
  };
  return row;
}

// The README's example program: absolute addresses of `counter` in the code
// need relocations in a rebased copy.
const char readme_app_source[] =
    "int counter = 40;\n"
    "int add(int a, int b) { return a + b + counter; }\n"
    "int get(int a, int b) { return counter + a - b; }\n"
    "int __stdcall dll_entry(void *module, unsigned long reason, void *reserved) {\n"
    "  (void)module, (void)reason, (void)reserved;\n"
    "  return 1;\n"
    "}\n"
    "int main(void) { return add(1, 2) == 43 ? 0 : 1; }\n";

void add_readme_app_requests(image_row& row) {
  row.requests = address_requests(row.after);
  row.requests.push_back({"name:add:1,2", "43"});
  row.requests.push_back({"ord:" + ordinal_of(row, "get") + ":5,1", "44"});
  row.requests.push_back({"data:counter", "40"});
}

// Row 5: the README's example EXE linked by lld-link with its defaults: 24
// bytes of room, so the headers grow for .edata.
image_row lld_default_exe_row(const std::string& dir) {
  image_row row;
  row.name = "lld-link EXE with its default headers (24 bytes of room)";
  row.linked = build_lld_exe(dir, "rapp", readme_app_source, "dll_entry", "",
                             shell_quote("/map:" + dir + "/rapp.lldmap"));
  row.rebuilt = dir + "/rapp.dll";
  row.copy = dir + "/rapp_copy.dll";
  std::string map = lld_map_publics_to_map(dir + "/rapp.lldmap", true);
  if (row.linked.empty() || map.empty() || !save_file(dir + "/rapp.map", map)) {
    row.error = "lld-link could not build rapp.exe and its .MAP";
    return row;
  }
  rebuild(row, dir, {"-m", "rapp.map", "-o", "rapp.dll", "rapp.exe"});
  if (!row.error.empty()) return row;
  add_readme_app_requests(row);
  row.check = [](const image_row& r) {
    EXPECT_GT(r.after.size_of_headers, r.before.size_of_headers);
    EXPECT_NE(std::string::npos, r.run.out.find("Headers grown from 512 to 1024 bytes")) << r.run.out;
  };
  return row;
}

// Row 6: the same program linked by GNU ld with --disable-reloc-section (8
// bytes of room): the headers grow for .edata and .reloc, whose entries
// come from extract mode on the program linked with relocations.
image_row mingw_no_reloc_exe_row(const std::string& dir) {
  image_row row;
  row.name = "mingw EXE without relocations (8 bytes of room) plus an extracted .RMAP";
  const std::string entry = "-Wl,-e,_dll_entry@12 ";
  row.linked = build_mingw_exe(dir, "mnr", readme_app_source, entry + "-Wl,--disable-reloc-section");
  std::string relocated = build_mingw_exe(dir, "mrel", readme_app_source, entry);
  row.rebuilt = dir + "/mnr.dll";
  row.copy = dir + "/mnr_copy.dll";
  std::string map = row.linked.empty() ? "" : mingw_publics_to_map(row.linked, {dir + "/mnr.o"}, true);
  if (relocated.empty() || map.empty() || !save_file(dir + "/mnr.map", map)) {
    row.error = "mingw gcc could not build mnr.exe, mrel.exe and the .MAP";
    return row;
  }
  process_result extracted =
      run_kolvant_process(dir, {"-x", "-r", "mrel.rmap", "-m", "scratch.map", "mrel.exe"});
  if (extracted.exit_code != 0) {
    row.error = "extract mode failed:\n" + extracted.out;
    return row;
  }
  rebuild(row, dir, {"-m", "mnr.map", "-r", "mrel.rmap", "-o", "mnr.dll", "mnr.exe"});
  if (!row.error.empty()) return row;
  add_readme_app_requests(row);
  row.check = [](const image_row& r) {
    EXPECT_EQ(nullptr, r.before.section(".reloc"));
    ASSERT_NE(nullptr, r.after.section(".reloc")) << r.after.text;
    EXPECT_GT(r.after.size_of_headers, r.before.size_of_headers);
    EXPECT_NE(std::string::npos, r.run.out.find("Headers grown from ")) << r.run.out;
  };
  return row;
}

// Row 7: a mingw DLL with three exports of its own given 300 more names:
// GNU ld's .edata holds only its own, and the next section follows a page
// later, too close for the new export data, so a new .edata takes over.
image_row mingw_many_names_row(const std::string& dir) {
  image_row row;
  row.name = "mingw DLL given its own exports plus 300 names";
  std::string source =
      "int xcount = 7;\n"
      "__declspec(dllexport) int xadd(int a, int b) { return a + b + xcount; }\n"
      "__declspec(dllexport) int xmul(int a, int b) { return a * b; }\n"
      "__declspec(dllexport) int xget(int a, int b) { return xcount + a - b; }\n";
  for (int i = 0; i < 300; ++i)
    source += "int extra_function_" + std::to_string(i) + "(int a, int b) { return a + " + std::to_string(i) +
              "; }\n";
  row.linked = build_mingw_dll(dir, "xmany", source);
  row.rebuilt = dir + "/xmany_out.dll";
  row.copy = dir + "/xmany_copy.dll";
  std::string map = row.linked.empty() ? "" : mingw_publics_to_map(row.linked, {dir + "/xmany.o"}, true);
  if (map.empty() || !save_file(dir + "/xmany.map", map)) {
    row.error = "mingw gcc could not build xmany.dll and its .MAP";
    return row;
  }
  rebuild(row, dir, {"-m", "xmany.map", "-o", "xmany_out.dll", "xmany.dll"});
  if (!row.error.empty()) return row;
  // A batch line holds at most 8191 characters: a sample of the 304 exports.
  for (const export_facts& e : row.after.exports) {
    if (e.name.rfind("extra_function_", 0) == 0 && e.name.size() > 17) continue;
    row.requests.push_back({"rva:" + e.name, hex(e.rva)});
    row.requests.push_back({"rva:#" + std::to_string(e.ordinal), hex(e.rva)});
  }
  row.requests.push_back({"name:xadd:1,2", "10"});
  row.requests.push_back({"ord:" + ordinal_of(row, "xget") + ":5,1", "11"});
  row.requests.push_back({"name:extra_function_299:1,0", "300"});
  row.requests.push_back({"ord:" + ordinal_of(row, "extra_function_150") + ":2,0", "152"});
  row.check = [](const image_row& r) {
    EXPECT_EQ(304u, r.after.exports.size());
    EXPECT_EQ(3u, r.before.exports.size());
    EXPECT_NE(nullptr, r.after.section("~edata")) << r.after.text;
    EXPECT_NE(std::string::npos, r.run.out.find("renamed '~edata'")) << r.run.out;
  };
  return row;
}

// One loader run per row in one batch file, so Wine starts once. Each run is
// framed by "==row N" and "==exit CODE" lines.
struct batch_result {
  std::vector<std::string> output;
  std::vector<int> exit_codes;
};

batch_result run_loader_batch(const std::string& dir, const std::vector<std::vector<std::string>>& runs) {
  std::string bat = "@echo off\r\n";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    bat += "echo ==row " + std::to_string(i) + "\r\n" + wine_path(loader_exe());
    for (const std::string& arg : runs[i]) bat += " " + arg;
    bat += "\r\necho ==exit %ERRORLEVEL%\r\n";
  }
  batch_result result;
  result.output.resize(runs.size());
  result.exit_codes.assign(runs.size(), -1);
  if (!save_file(dir + "/rows.bat", bat)) return result;
  int code = -1;
  std::istringstream in(normalize_line_ends(run_wine("cmd", {"/c", wine_path(dir + "/rows.bat")}, &code)));
  std::string line;
  int row = -1;
  while (std::getline(in, line)) {
    if (line.rfind("==row ", 0) == 0) {
      row = std::atoi(line.c_str() + 6);
    } else if (line.rfind("==exit ", 0) == 0 && row >= 0 && row < static_cast<int>(runs.size())) {
      result.exit_codes[row] = std::atoi(line.c_str() + 7);
      row = -1;
    } else if (row >= 0 && row < static_cast<int>(runs.size())) {
      result.output[row] += line + "\n";
    }
  }
  return result;
}

std::uint32_t base_line(const std::string& output, const std::string& key) {
  std::size_t at = output.find(key + "=0x");
  return at == std::string::npos ? 0 : number(output.substr(at + key.size() + 1, 10));
}

// The loader's line for a request: the request without its call arguments,
// then the answer.
std::string answer_line(const request& r, std::uint32_t base) {
  std::string echoed = r.text;
  std::size_t symbol = echoed.find(':');
  if (echoed.rfind("name:", 0) == 0 || echoed.rfind("ord:", 0) == 0)
    echoed = echoed.substr(0, echoed.find(':', symbol + 1));
  return echoed + "=" + (r.pointer ? std::to_string(static_cast<int>(base + r.rva)) : r.answer) + "\n";
}

TEST(RealImageMatrix, RealImagesBecomeLoadableDlls) {
  KOLVANT_NEED_TOOLS(MATRIX_TOOLS);
  ASSERT_NE("", loader_exe()) << "the loader program could not be built";
  temp_dir dir;
  ASSERT_NE("", dir.path);
  std::vector<image_row> rows;
  rows.push_back(mingw_exe_row(dir.path));
  rows.push_back(lld_zero_data_row(dir.path));
  rows.push_back(lld_fixed_row(dir.path));
  rows.push_back(lld_growing_reloc_row(dir.path));
  rows.push_back(lld_default_exe_row(dir.path));
  rows.push_back(mingw_no_reloc_exe_row(dir.path));
  rows.push_back(mingw_many_names_row(dir.path));

  std::vector<std::vector<std::string>> runs;
  std::vector<std::size_t> run_rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    image_row& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ("", row.error);
    if (!row.error.empty()) continue;
    EXPECT_EQ("", row.after.error) << row.after.text;
    EXPECT_EQ("", row.objdump.error) << row.objdump.text;
    if (!row.after.error.empty() || !row.objdump.error.empty()) continue;
    EXPECT_NE(0u, row.after.characteristics & IMAGE_FILE_DLL_FLAG);
    ASSERT_NE(nullptr, row.after.section(".edata")) << row.after.text;
    EXPECT_EQ(row.after.section(".edata")->virtual_address, row.after.export_rva);
    EXPECT_FALSE(row.after.exports.empty());
    EXPECT_EQ(row.after.exports, row.objdump.exports);
    EXPECT_EQ(row.after.relocs, row.objdump.relocs);
    EXPECT_NE(std::string::npos, row.run.out.find("Got " + std::to_string(row.after.exports.size()) +
                                                  " entries from .MAP file.\n"))
        << row.run.out;
    expect_sane_layout(row.after);
    if (row.check) row.check(row);
    std::vector<std::string> args;
    if (!row.copy.empty())
      args = {"--pair", wine_path(row.rebuilt), wine_path(row.copy)};
    else
      args = {wine_path(row.rebuilt)};
    for (const request& r : row.requests) args.push_back(r.text);
    if (row.copy.empty()) args.push_back("base");
    runs.push_back(args);
    run_rows.push_back(i);
    if (!row.control_run.empty()) {
      runs.push_back(row.control_run);
      run_rows.push_back(i);
    }
  }
  if (runs.empty()) return;

  auto started = std::chrono::steady_clock::now();
  batch_result loaded = run_loader_batch(dir.path, runs);
  std::printf("one Wine start for %zu loader runs: %.1f s\n", runs.size(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const image_row& row = rows[run_rows[k]];
    SCOPED_TRACE(row.name);
    const std::string& out = loaded.output[k];
    EXPECT_EQ(0, loaded.exit_codes[k]) << out;
    if (runs[k] == row.control_run) {
      EXPECT_NE(std::string::npos, out.find(row.control_holds)) << out;
      continue;
    }
    std::string want;
    if (row.copy.empty()) {
      std::uint32_t base = base_line(out, "base");
      // Every EXE here prefers the loader's own base, so the copy was rebased.
      EXPECT_NE(0u, base) << out;
      EXPECT_NE(row.after.image_base, base) << out;
      for (const request& r : row.requests) want += answer_line(r, base);
      want += "base=" + hex(base) + "\n";
    } else {
      std::uint32_t base1 = base_line(out, "base1"), base2 = base_line(out, "base2");
      EXPECT_NE(base1, base2) << out;
      EXPECT_NE(row.after.image_base, base2) << out;
      want = "base1=" + hex(base1) + "\nbase2=" + hex(base2) + "\n";
      for (const request& r : row.requests) {
        want += "1:" + answer_line(r, base1);
        want += "2:" + answer_line(r, base2);
      }
    }
    EXPECT_EQ(want, out);
  }
}

// ---------------------------------------------------------------------------
// Runs on files the user already has.

// What stands at each path under dir: a regular file with its bytes, or the
// kind of anything else, so that a file replaced by another kind shows.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = fs::relative(it->path(), dir, ec).generic_string();
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode))
      entries[name] = "file:" + load_file(it->path().string());
    else if (S_ISDIR(st.st_mode))
      entries[name] = "directory";
    else if (S_ISFIFO(st.st_mode))
      entries[name] = "fifo";
    else if (S_ISCHR(st.st_mode))
      entries[name] =
          "character device " + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    else
      entries[name] = "other";
  }
  return entries;
}

// The paths that appeared, went away or changed, sorted.
std::vector<std::string> changed_paths(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [name, state] : after) {
    auto old = before.find(name);
    if (old == before.end() || old->second != state) changed.push_back(name);
  }
  for (const auto& [name, state] : before)
    if (after.find(name) == after.end()) changed.push_back(name);
  std::sort(changed.begin(), changed.end());
  return changed;
}

struct file_case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // name and contents, made before the run
  std::vector<std::string> directories, devices, fifos;    // made before the run too
  std::vector<std::string> args;
  int exit_code;
  std::vector<std::string> lines;    // whole lines the run must print
  std::string absent;                // text the run must not print, or ""
  std::vector<std::string> written;  // what the run creates or changes, sorted
  std::string def_holds;             // text out.def must hold, or ""
};

std::vector<std::string> output_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(normalize_line_ends(out));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The read end of a FIFO, held open by the test itself from before the run,
// so the writer's open never waits. The pipe is made large enough to hold
// all a run writes, so nothing waits on a reader either, and what was
// written is there to read once the run has ended: no other process, and no
// waiting for one.
struct fifo_reader {
  int fd = -1;
  explicit fifo_reader(const std::string& path) {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  }
  ~fifo_reader() {
    if (fd >= 0) close(fd);
  }
  fifo_reader(const fifo_reader&) = delete;
  fifo_reader& operator=(const fifo_reader&) = delete;
  std::string take() {
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
    return text;
  }
};

// Runs each case in a fresh directory of its own.
void run_file_cases(const std::vector<file_case>& cases) {
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    ASSERT_NE("", dir.path);
    for (const auto& [name, contents] : c.files) {
      fs::create_directories(fs::path(dir.file(name)).parent_path());
      ASSERT_TRUE(save_file(dir.file(name), contents)) << name;
    }
    for (const std::string& name : c.directories) ASSERT_TRUE(fs::create_directory(dir.file(name))) << name;
    for (const std::string& name : c.devices)
      ASSERT_EQ(0, mknod(dir.file(name).c_str(), S_IFCHR | 0666, makedev(1, 3))) << name;
    std::vector<std::unique_ptr<fifo_reader>> fifo_readers;
    for (const std::string& name : c.fifos) {
      ASSERT_EQ(0, mkfifo(dir.file(name).c_str(), 0666)) << name;
      fifo_readers.push_back(std::make_unique<fifo_reader>(dir.file(name)));
      ASSERT_GE(fifo_readers.back()->fd, 0) << name;
    }
    std::map<std::string, std::string> before = snapshot(dir.path);
    process_result run = run_kolvant_process(dir.path, c.args);
    std::map<std::string, std::string> after = snapshot(dir.path);

    EXPECT_EQ(c.exit_code, run.exit_code) << run.out << run.err;
    std::vector<std::string> lines = output_lines(run.out);
    for (const std::string& line : c.lines)
      EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), line)) << line << "\nin:\n" << run.out;
    if (!c.absent.empty()) {
      EXPECT_EQ(std::string::npos, run.out.find(c.absent)) << run.out;
    }
    EXPECT_EQ(c.written, changed_paths(before, after)) << run.out;
    if (!c.def_holds.empty()) {
      EXPECT_NE(std::string::npos, load_file(dir.file("out.def")).find(c.def_holds))
          << load_file(dir.file("out.def"));
    }
    for (const std::unique_ptr<fifo_reader>& reader : fifo_readers) {
      std::string got = reader->take();
      EXPECT_EQ(0u, got.find("LIBRARY     ")) << "the FIFO received: " << got;
    }
  }
}

// A small DLL with code, data and relocations: the linker's image (in.dll),
// the .MAP of its publics, its relocations as extract mode writes them, and
// the image rebuilt with its exports (ex.dll).
struct file_inputs {
  std::string error;
  std::string image, map, rmap, exported;
};

const char file_case_source[] =
    "int bval = 3;\n"
    "int *bpointer = &bval;\n"
    "int badd(int a, int b) { return a + b; }\n"
    "int bget(int a, int b) { return *bpointer + a - b; }\n";

file_inputs make_file_inputs(const temp_dir& dir) {
  file_inputs in;
  std::string dll = build_lld_dll(dir.path, "in", file_case_source, "",
                                  header_room + shell_quote("/map:" + dir.file("in.lldmap")));
  in.map = lld_map_publics_to_map(dir.file("in.lldmap"), true);
  if (dll.empty() || in.map.empty() || !save_file(dir.file("in.map"), in.map)) {
    in.error = "cannot build in.dll and its .MAP";
    return in;
  }
  process_result x = run_kolvant_process(dir.path, {"-x", "-r", "in.rmap", "-m", "unused.map", "in.dll"});
  process_result e =
      run_kolvant_process(dir.path, {"-m", "in.map", "-o", "ex.dll", "-f", "ex.def", "in.dll"});
  if (x.exit_code != 0 || e.exit_code != 0) {
    in.error = "kolvant could not prepare the inputs:\n" + x.out + e.out;
    return in;
  }
  in.image = load_file(dll);
  in.rmap = load_file(dir.file("in.rmap"));
  in.exported = load_file(dir.file("ex.dll"));
  return in;
}

// The entry lines of a .MAP or .RMAP text, without header or comment lines.
std::string entry_lines(const std::string& text) {
  std::string entries;
  for (const std::string& line : output_lines(text)) {
    std::string t = trim(line);
    if (!t.empty() && t[0] == '0') entries += line + "\n";
  }
  return entries;
}

#define FILE_CASE_TOOLS "clang", "lld-link"

TEST(RealImageMatrix, ExtractModeKeepsTheUsersExportList) {
  KOLVANT_NEED_TOOLS(FILE_CASE_TOOLS);
  temp_dir dir;
  file_inputs in = make_file_inputs(dir);
  ASSERT_EQ("", in.error);
  const std::string kept =
      "The .MAP file 'app.map' exists and is not replaced; name it with -m to write the placeholder list.";
  const std::string kept_sub =
      "The .MAP file 'sub/app.map' exists and is not replaced; name it with -m to write the placeholder "
      "list.";
  const std::string& user_map = in.map;  // the user's own list, with its real names
  const std::vector<file_case> cases = {
      {"an existing app.map stays as it was",
       {{"app.dll", in.exported}, {"app.map", user_map}},
       {},
       {},
       {},
       {"-x", "-r", "app.rmap", "app.dll"},
       0,
       {kept, "Written 2 entries into .RMAP file."},
       "",
       {"app.rmap"},
       ""},
      {"an existing map beside an input in a directory",
       {{"sub/app.dll", in.exported}, {"sub/app.map", user_map}},
       {},
       {},
       {},
       {"-x", "-r", "app.rmap", "sub/app.dll"},
       0,
       {kept_sub},
       "",
       {"app.rmap"},
       ""},
      {"without -r, an existing app.map only gets the line",
       {{"app.dll", in.exported}, {"app.map", user_map}},
       {},
       {},
       {},
       {"-x", "app.dll"},
       0,
       {"No Relocations Map file creation requested.", kept},
       "",
       {},
       ""},
      {"-m names another file: it is written",
       {{"app.dll", in.exported}, {"app.map", user_map}},
       {},
       {},
       {},
       {"-x", "-r", "app.rmap", "-m", "list.map", "app.dll"},
       0,
       {"Written 4 names into .MAP file."},
       "exists and is not replaced",
       {"app.rmap", "list.map"},
       ""},
      {"-m names the existing file itself: it is replaced",
       {{"app.dll", in.exported}, {"app.map", user_map}},
       {},
       {},
       {},
       {"-x", "-r", "app.rmap", "-m", "app.map", "app.dll"},
       0,
       {"Written 4 names into .MAP file."},
       "exists and is not replaced",
       {"app.map", "app.rmap"},
       ""},
      {"nothing at app.map: the placeholder list is written",
       {{"app.dll", in.exported}},
       {},
       {},
       {},
       {"-x", "-r", "app.rmap", "app.dll"},
       0,
       {"Written 4 names into .MAP file."},
       "exists and is not replaced",
       {"app.map", "app.rmap"},
       ""},
  };
  run_file_cases(cases);
}

TEST(RealImageMatrix, BadInputsAndOddTargetsChangeNothingPastTheFailingStep) {
  KOLVANT_NEED_TOOLS(FILE_CASE_TOOLS);
  temp_dir dir;
  file_inputs in = make_file_inputs(dir);
  ASSERT_EQ("", in.error);
  const std::string bom = "\xEF\xBB\xBF";
  const std::string rmap_entries = entry_lines(in.rmap);
  const std::string map_entries = entry_lines(in.map);
  const std::vector<std::pair<std::string, std::string>> image = {{"in.dll", in.image}};
  auto with = [&](const std::string& name, const std::string& text) {
    std::vector<std::pair<std::string, std::string>> files = image;
    files.emplace_back(name, text);
    return files;
  };
  const std::vector<std::string> normal = {"-o", "out.dll", "-f", "out.def", "in.dll"};
  auto args = [&](std::vector<std::string> front, std::vector<std::string> back = {}) {
    if (back.empty()) back = normal;
    front.insert(front.end(), back.begin(), back.end());
    return front;
  };
  const std::vector<file_case> cases = {
      {"segment 0 in the .MAP",
       with("a.map", in.map + "  0000:00000010       zero\n"),
       {},
       {},
       {},
       args({"-m", "a.map"}),
       9,
       {"Export entry 'zero' at 0000:00000010 names no section of the image!"},
       "",
       {},
       ""},
      {"segment 0 in the .RMAP",
       {{"in.dll", in.image},
        {"in.map", in.map},
        {"a.rmap", "  0000:00000004       HIGHLOW\n" + rmap_entries}},
       {},
       {},
       {},
       args({"-m", "in.map", "-r", "a.rmap"}),
       9,
       {"Relocation entry 0 at 0000:00000004 names no section of the image!"},
       "",
       {},
       ""},
      {"a bad .RMAP line",
       {{"in.dll", in.image},
        {"in.map", in.map},
        {"a.rmap", "; list\n  0002:00000004       HIGHLOW\n  0002:00000008       SIDEWAYS\n"}},
       {},
       {},
       {},
       args({"-m", "in.map", "-r", "a.rmap"}),
       1,
       {"Error reading relocation entry 1 (line 3)!"},
       "",
       {},
       ""},
      {"a missing .RMAP",
       with("in.map", in.map),
       {},
       {},
       {},
       args({"-m", "in.map", "-r", "none.rmap"}),
       1,
       {"Can't open 'none.rmap' for reading!"},
       "",
       {},
       ""},
      {"a byte-order mark before the first .MAP entry",
       with("a.map", bom + map_entries),
       {},
       {},
       {},
       args({"-m", "a.map"}),
       0,
       {"Got 4 entries from .MAP file."},
       "",
       {"out.def", "out.dll"},
       "    badd "},
      {"a byte-order mark before the first .RMAP entry",
       {{"in.dll", in.image}, {"in.map", in.map}, {"a.rmap", bom + rmap_entries}},
       {},
       {},
       {},
       args({"-m", "in.map", "-r", "a.rmap"}),
       0,
       {"Got 2 entries from .RMAP file."},
       "",
       {"out.def", "out.dll"},
       ""},
      {"no white space between offset and name",
       with("a.map", "  0001:0000001G add\n"),
       {},
       {},
       {},
       args({"-m", "a.map"}),
       1,
       {"Error reading export entry 0 (line 1)!"},
       "",
       {},
       ""},
      {"0x without digits is offset 0",
       with("a.map", "  0001:0x foo\n"),
       {},
       {},
       {},
       args({"-m", "a.map"}),
       0,
       {"Got 1 entries from .MAP file."},
       "",
       {"out.def", "out.dll"},
       "    foo                                  ; RVA=0x00001000"},
      {"a device node as the .DEF target",
       with("in.map", in.map),
       {},
       {"null"},
       {},
       args({"-m", "in.map"}, {"-o", "out.dll", "-f", "null", "in.dll"}),
       0,
       {"Written 4 names into .DEF file."},
       "",
       {"out.dll"},
       ""},
      {"a device node as the image target",
       with("in.map", in.map),
       {},
       {"null"},
       {},
       args({"-m", "in.map"}, {"-o", "null", "-f", "out.def", "in.dll"}),
       0,
       {"Written 4 names into .DEF file."},
       "",
       {"out.def"},
       ""},
      {"a FIFO with a reader as the .DEF target",
       with("in.map", in.map),
       {},
       {},
       {"pipe"},
       args({"-m", "in.map"}, {"-o", "out.dll", "-f", "pipe", "in.dll"}),
       0,
       {"Written 4 names into .DEF file."},
       "",
       {"out.dll"},
       ""},
      {"a directory as the image target",
       with("in.map", in.map),
       {"outdir"},
       {},
       {},
       args({"-m", "in.map"}, {"-o", "outdir", "-f", "out.def", "in.dll"}),
       10,
       {"Can't open 'outdir' for writing!"},
       "Write error",
       {},
       ""},
      {"a directory as the image target, verbose",
       with("in.map", in.map),
       {"outdir"},
       {},
       {},
       args({"-v", "-m", "in.map"}, {"-o", "outdir", "-f", "out.def", "in.dll"}),
       10,
       {"Can't open 'outdir' for writing!", "Check if it's not read-only, and you have rights to write it."},
       "Write error",
       {},
       ""},
      {"a directory as the .DEF target, verbose",
       with("in.map", in.map),
       {"defdir"},
       {},
       {},
       args({"-v", "-m", "in.map"}, {"-o", "out.dll", "-f", "defdir", "in.dll"}),
       10,
       {"Can't create file 'defdir'!", "Check if you have rights to write to it."},
       "Write error",
       {},
       ""},
      {"a directory as the .DEF target: the image is not written either",
       with("in.map", in.map),
       {"defdir"},
       {},
       {},
       args({"-m", "in.map"}, {"-o", "out.dll", "-f", "defdir", "in.dll"}),
       10,
       {"Can't create file 'defdir'!"},
       "Write error",
       {},
       ""},
      {"extract mode: a directory as the .RMAP target",
       {{"ex.dll", in.exported}},
       {"rdir"},
       {},
       {},
       {"-x", "-r", "rdir", "-m", "x.map", "ex.dll"},
       10,
       {"Can't create file 'rdir'!", "Creating Relocations Map file failed.",
        "Written 4 names into .MAP file."},
       "Write error",
       {"x.map"},
       ""},
      {"extract mode: a directory as the .MAP target",
       {{"ex.dll", in.exported}},
       {"mdir"},
       {},
       {},
       {"-x", "-r", "x.rmap", "-m", "mdir", "ex.dll"},
       11,
       {"Can't create file 'mdir'!", "Creating Exports Map file failed."},
       "Write error",
       {"x.rmap"},
       ""},
  };
  // Only root may make a device node; the other rows run for anyone.
  std::vector<file_case> runnable;
  for (const file_case& c : cases)
    if (c.devices.empty() || geteuid() == 0) runnable.push_back(c);
  run_file_cases(runnable);
  if (runnable.size() != cases.size()) KOLVANT_SKIP_OR_FAIL("the device-node rows need root");
}

}  // namespace
