// The export round trip on DLLs that real linkers made: extract mode lists
// an image's own exports as a .MAP, the user appends new names, and a normal
// run rebuilds the directory. llvm-readobj and mingw objdump check that the
// old names keep their addresses and the new ones get theirs, and Wine
// loads the result and calls every export by name. lld-link keeps its
// export directory in .rdata, GNU ld in .edata.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/image_builder.h"
#include "support/process_runner.h"
#include "support/readers.h"
#include "support/tool_files.h"
#include "support/toolchain.h"

namespace {

// The list has no trailing comma, so it can stand in the middle of an argument list; the
// round-trip test puts the 64-bit Wine loader's path behind it, because that path is only known at
// run time.
#define ROUND_TRIP_TOOLS                                                                   \
  "clang", "lld-link", "llvm-readobj", "i686-w64-mingw32-gcc", "i686-w64-mingw32-objdump", \
      "i686-w64-mingw32-nm", "x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-objdump",       \
      "x86_64-w64-mingw32-nm", "wine"

// EXPORTED is empty for lld-link, whose /export flags choose the exports,
// and dllexport for GNU ld. new_* are what the user adds.
const char library_source[] =
    "int base_value = 7;\n"
    "EXPORTED int old_add(int a, int b) { return a + b + base_value; }\n"
    "EXPORTED int old_mul(int a, int b) { return a * b; }\n"
    "int new_sub(int a, int b) { return a - b; }\n"
    "int new_neg(int a, int b) { return base_value - a - b; }\n";

// With lld-link, new_sub and new_neg are compiled into the DLL but stay out of its export
// directory, which gives the rebuild something to add.
const char old_exports[] = "/export:old_add /export:old_mul";

// The loader's answers for the four exports: old_add(2,3), old_mul(6,7),
// new_sub(9,4), new_neg(1,2).
const std::vector<std::string> calls = {"name:old_add:2,3", "name:old_mul:6,7", "name:new_sub:9,4",
                                        "name:new_neg:1,2"};
// One line per request, in the order of calls: 2+3+7=12, 6*7=42, 9-4=5 and 7-1-2=4. The first and
// last also read base_value, so they come out right only if the rebuilt DLL's data still loads
// where its code expects it.
const char call_results[] = "name:old_add=12\nname:old_mul=42\nname:new_sub=5\nname:new_neg=4\n";

// Searching backwards from position 0 can match only at the start, so this is a prefix test and a
// "new_" further inside a name does not count.
bool is_new_name(const std::string& name) { return name.rfind("new_", 0) == 0; }

// Formats one entry as the .MAP lists it: segment 1, offset 0x10 and new_sub give "  0001:00000010
// new_sub". The fixed columns take 18 characters, so with the line end and the terminator a name
// of up to 280 characters fits in the buffer.
std::string map_entry_line(const map_line& m) {
  char line[300];
  std::snprintf(line, sizeof line, "  %04X:%08X   %s\n", m.seg, static_cast<unsigned>(m.offset),
                m.name.c_str());
  return line;
}

// Both streams get plain "\n" line ends, so the tests can search for messages that include their
// line end. They stay separate because some checks look for a warning in err and others for
// progress in out.
process_result run_tool(const std::string& dir, const std::vector<std::string>& args) {
  process_result r = run_kolvant_process(dir, args);
  r.out = normalize_line_ends(r.out);
  r.err = normalize_line_ends(r.err);
  return r;
}

// The result points into the caller's vector, so it lasts only as long as that vector is left
// alone. Of several rows with the same name the first is returned, and a missing name gives
// nullptr, which callers must check.
const export_row* find_row(const std::vector<export_row>& rows, const std::string& name) {
  for (const export_row& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::string run_loader_for(bool pe32_plus, const std::string& dll, const std::vector<std::string>& requests,
                           int* code) {
  std::vector<std::string> args = {wine_path(dll)};
  args.insert(args.end(), requests.begin(), requests.end());
  return run_loader(pe32_plus, args, code);
}

}  // namespace

TEST(ExportRoundTrip, ExtractAppendRebuildKeepsTheOldExports) {
  KOLVANT_NEED_TOOLS(ROUND_TRIP_TOOLS, wine64_loader().c_str());
  struct producer {
    const char* name;
    bool pe32_plus;
    bool mingw;
    // The section the extract run must name as the home of the directory.
    const char* directory_section;
    const char* objdump;
  };
  const producer producers[] = {
      {"lld-link 32-bit", false, false, ".rdata", "i686-w64-mingw32-objdump"},
      {"lld-link 64-bit", true, false, ".rdata", "x86_64-w64-mingw32-objdump"},
      {"mingw 32-bit", false, true, ".edata", "i686-w64-mingw32-objdump"},
      {"mingw 64-bit", true, true, ".edata", "x86_64-w64-mingw32-objdump"},
  };
  for (const producer& p : producers) {
    SCOPED_TRACE(p.name);
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string dll;
    std::string publics;
    if (p.mingw) {
      // The macro is put in front of the source as text, so the same library_source serves both
      // linkers.
      const std::string source = "#define EXPORTED __declspec(dllexport)\n" + std::string(library_source);
      dll =
          p.pe32_plus ? build_mingw_dll64(dir.path, "lib", source) : build_mingw_dll(dir.path, "lib", source);
      ASSERT_NE("", dll);
      // The addresses of the functions not yet exported come from outside the tool: here from the
      // DLL and its object file, in the other branch from the map that lld-link writes.
      publics = p.pe32_plus ? mingw64_publics_to_map(dll, {dir.file("lib.o")})
                            : mingw_publics_to_map(dll, {dir.file("lib.o")}, true);
    } else {
      const std::string source = "#define EXPORTED\n" + std::string(library_source);
      // /opt:noref keeps the functions that nothing exports yet.
      const std::string flags =
          std::string(old_exports) + " /opt:noref /map:" + shell_quote(dir.file("lib.lldmap"));
      dll = p.pe32_plus ? build_lld_dll64(dir.path, "lib", source, "", flags)
                        : build_lld_dll(dir.path, "lib", source, "", flags);
      ASSERT_NE("", dll);
      publics = lld_map_publics_to_map(dir.file("lib.lldmap"), !p.pe32_plus);
    }
    ASSERT_NE("", publics);
    // lld-link 14 starts its ordinals at 0 and leaves slot 0 empty.
    std::vector<export_row> before;
    // Unnamed rows are skipped so that the empty slot does not count; what stays is the record of
    // where the linker itself put old_add and old_mul.
    for (const export_row& row : parse_readobj_exports(readobj("--coff-exports", dll))) {
      if (!row.name.empty()) before.push_back(row);
    }
    ASSERT_EQ(2u, before.size());

    process_result x = run_tool(dir.path, {"-x", "--read-exports", "-m", "lib.map", "lib.dll"});
    ASSERT_EQ(0, x.exit_code) << x.out << x.err;
    // This is the one check that depends on where the linker keeps the directory; the remaining
    // steps treat the four images alike.
    EXPECT_NE(std::string::npos, x.out.find(std::string("in section '") + p.directory_section + "'.\n"))
        << x.out;
    EXPECT_EQ(std::string::npos, x.out.find("NOT SUPPORTED")) << x.out;
    EXPECT_NE(std::string::npos, x.out.find("The 2 named exports keep their ordinals")) << x.out;
    const std::string extracted = read_text_file(dir.file("lib.map"));
    std::vector<map_line> entries = parse_map_lines(extracted);
    ASSERT_EQ(2u, entries.size()) << extracted;
    EXPECT_EQ("old_add", entries[0].name);
    EXPECT_EQ("old_mul", entries[1].name);

    // The extracted text is kept as it is and new lines go behind it. Taking only the new_ names
    // from the publics keeps old_add and old_mul from being entered twice.
    std::string appended = extracted;
    for (const map_line& m : parse_map_lines(publics)) {
      if (is_new_name(m.name)) appended += map_entry_line(m);
    }
    ASSERT_TRUE(write_text_file(dir.file("all.map"), appended));
    // The output gets its own name so that lib.dll stays as the linker made it; its section table
    // is read again below.
    process_result rebuild = run_tool(dir.path, {"-m", "all.map", "-o", "rebuilt.dll", "lib.dll"});
    ASSERT_EQ(0, rebuild.exit_code) << rebuild.out << rebuild.err;

    const std::vector<map_line> wanted_entries = parse_map_lines(appended);
    ASSERT_EQ(4u, wanted_entries.size()) << appended;
    // The expected rows are worked out from the four entries and the section table of the original
    // DLL, not from anything the rebuild printed.
    const std::vector<export_row> want =
        expected_exports(wanted_entries, parse_sections(readobj("--sections", dll)));
    const std::vector<export_row> after =
        parse_readobj_exports(readobj("--coff-exports", dir.file("rebuilt.dll")));
    EXPECT_EQ(want, after);
    // The wanted rows rest on the extracted .MAP, so an address misread during extraction would be
    // wrong in them and in the rebuilt directory alike. Comparing with the rows read before the
    // extraction catches that.
    for (const export_row& old : before) {
      const export_row* now = find_row(after, old.name);
      ASSERT_NE(nullptr, now) << old.name;
      EXPECT_EQ(old.rva, now->rva) << old.name;
    }
    // A second, unrelated reader has to see the same rows, so a directory that just one of them
    // tolerates does not pass.
    EXPECT_EQ(want, parse_objdump(
                        tool_output(std::string(p.objdump) + " -p " + shell_quote(dir.file("rebuilt.dll"))))
                        .rows);

    // Starting at -1 means that a run which leaves the code unset cannot pass for a success.
    int code = -1;
    EXPECT_EQ(call_results, run_loader_for(p.pe32_plus, dir.file("rebuilt.dll"), calls, &code));
    EXPECT_EQ(0, code);
  }
}

// lld-link writes a forwarder's text into the directory and gives the
// ordinal-only export no name: neither can be a .MAP entry, so the header
// lists them and the run says they would be dropped.
TEST(ExportRoundTrip, ForwardersAndOrdinalOnlyExportsAreListedInTheHeader) {
  KOLVANT_NEED_TOOLS("clang", "lld-link", "llvm-readobj");
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  // One export of each kind: a plain name, a forwarder, and new_sub with the fixed ordinal 5, so
  // that its header line can be matched exactly.
  const std::string dll =
      build_lld_dll(dir.path, "lib", "#define EXPORTED\n" + std::string(library_source), "",
                    "/export:old_add /export:fwd=other.func /export:new_sub,@5,NONAME");
  ASSERT_NE("", dll);
  process_result x = run_tool(dir.path, {"-x", "--read-exports", "-m", "lib.map", "lib.dll"});
  ASSERT_EQ(0, x.exit_code) << x.out << x.err;
  // The losses are a warning on the error stream, not a failure: the exit code above is still 0.
  EXPECT_NE(
      std::string::npos,
      x.err.find("2 exports forward to another DLL or have only an ordinal: the .MAP header lists them, "
                 "and a rebuild from this .MAP would drop them.\n"))
      << x.err;
  const std::string map = read_text_file(dir.file("lib.map"));
  std::vector<map_line> entries = parse_map_lines(map);
  ASSERT_EQ(1u, entries.size()) << map;
  EXPECT_EQ("old_add", entries[0].name);
  // The column heading divides the header from the entries. Searching just the part before it
  // shows that the two exports are listed there and not among the entries.
  const std::size_t header_end = map.find("  Address ");
  ASSERT_NE(std::string::npos, header_end);
  const std::string header = map.substr(0, header_end);
  EXPECT_NE(std::string::npos, header.find(" fwd forwards to other.func\n")) << header;
  EXPECT_NE(std::string::npos, header.find("ordinal 5     (no name) at RVA ")) << header;

  // What it lists, a normal run takes back: the one named export.
  process_result rebuild = run_tool(dir.path, {"-m", "lib.map", "-o", "rebuilt.dll", "lib.dll"});
  ASSERT_EQ(0, rebuild.exit_code) << rebuild.out;
  std::vector<export_row> after = parse_readobj_exports(readobj("--coff-exports", dir.file("rebuilt.dll")));
  // Rows are not filtered by name here, so a count of one shows that both the forwarder and the
  // ordinal-only export are gone.
  ASSERT_EQ(1u, after.size());
  EXPECT_EQ("old_add", after[0].name);
}

// Two names on one function: the extracted list is refused as it stands
// and rebuilt with -a, and both names reach the same code under Wine.
TEST(ExportRoundTrip, AliasesNeedTheAliasesOption) {
  KOLVANT_NEED_TOOLS("clang", "lld-link", "llvm-readobj", "i686-w64-mingw32-gcc", "wine");
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  // plus is a second name for old_add, while old_mul has an address of its own and must not be
  // counted as an alias.
  const std::string dll = build_lld_dll(dir.path, "lib", "#define EXPORTED\n" + std::string(library_source),
                                        "", "/export:old_add /export:plus=old_add /export:old_mul");
  ASSERT_NE("", dll);
  process_result x = run_tool(dir.path, {"-x", "--read-exports", "-m", "lib.map", "lib.dll"});
  ASSERT_EQ(0, x.exit_code) << x.out << x.err;
  // The count takes in both names at the shared address, old_add and plus, hence 2 and not 1.
  EXPECT_NE(std::string::npos,
            x.err.find("2 exported names share their address with another name: rebuild with --aliases"))
      << x.err;
  std::vector<map_line> entries = parse_map_lines(read_text_file(dir.file("lib.map")));
  ASSERT_EQ(3u, entries.size());

  process_result refused = run_tool(dir.path, {"-m", "lib.map", "-o", "rebuilt.dll", "lib.dll"});
  EXPECT_EQ(8, refused.exit_code) << refused.out;
  EXPECT_NE(std::string::npos, refused.out.find(" duplicates. Aborting.\n")) << refused.out;
  // The listing holds what the build and the extract run left and nothing more, so the refused run
  // wrote neither rebuilt.dll nor a stray temporary file.
  EXPECT_EQ(std::vector<std::string>({"lib.c", "lib.dll", "lib.lib", "lib.map", "lib.obj"}),
            list_dir_tree(dir.path));

  // Both spellings must work. The passes share one output name, so the Wine run below loads the
  // file that --aliases made.
  for (const char* option : {"-a", "--aliases"}) {
    SCOPED_TRACE(option);
    process_result rebuilt = run_tool(dir.path, {option, "-m", "lib.map", "-o", "rebuilt.dll", "lib.dll"});
    ASSERT_EQ(0, rebuilt.exit_code) << rebuilt.out;
    std::vector<export_row> after = parse_readobj_exports(readobj("--coff-exports", dir.file("rebuilt.dll")));
    ASSERT_EQ(3u, after.size());
    const export_row* add = find_row(after, "old_add");
    const export_row* plus = find_row(after, "plus");
    ASSERT_TRUE(add != nullptr && plus != nullptr);
    // The names share an address, yet each has its own ordinal, because every entry takes a slot
    // of its own in the address table.
    EXPECT_EQ(add->rva, plus->rva);
    EXPECT_NE(add->ordinal, plus->ordinal);
  }
  int code = -1;
  std::string answers =
      run_loader_for(false, dir.file("rebuilt.dll"), {"rva:old_add", "rva:plus", "name:plus:2,3"}, &code);
  EXPECT_EQ(0, code) << answers;
  const std::size_t add_end = answers.find('\n');
  ASSERT_EQ(0u, answers.rfind("rva:old_add=", 0)) << answers;
  ASSERT_NE(std::string::npos, add_end) << answers;
  // "rva:old_add=" is 12 characters long, so the value runs from there to the end of the first
  // line.
  const std::string rva = answers.substr(12, add_end - 12);
  // The search starts at the second line, and taking that start off the result gives 0 only if the
  // match begins right there. A match further on, or none, gives another number.
  EXPECT_EQ(0u, answers.find("rva:plus=" + rva + "\n", add_end + 1) - add_end - 1) << answers;
  EXPECT_NE(std::string::npos, answers.find("name:plus=12\n")) << answers;
}

// What extract mode lists, a normal run takes back as it stands, or the
// extract says why not. Each shape is linked by lld-link and GNU ld, both
// widths: a list of 24 names (GNU ld's .edata holds them in 512 bytes,
// less than the fill's name space asks for), a 255-character name (a
// rebuild keeps 254), two names equal but for letter case (a rebuild
// refuses them), a module whose name starts with '0' (the .MAP's first
// line), and, from lld-link, a directory of forwarders and ordinal-only
// exports alone.
TEST(ExportRoundTrip, ExtractedListsRebuildAsTheyStand) {
  KOLVANT_NEED_TOOLS(ROUND_TRIP_TOOLS, wine64_loader().c_str());
  struct producer {
    const char* name;
    bool pe32_plus;
    bool mingw;
  };
  const producer producers[] = {
      {"lld-link 32-bit", false, false},
      {"lld-link 64-bit", true, false},
      {"mingw 32-bit", false, true},
      {"mingw 64-bit", true, true},
  };
  const std::string long_name(255, 'z');  // sorts after "ok", which keeps ordinal 1
  auto numbered = [](int count) {
    std::vector<std::string> names;
    char name[8];
    for (int i = 0; i < count; ++i) {
      std::snprintf(name, sizeof name, "f%02d", i);
      names.push_back(name);
    }
    return names;
  };
  struct shape {
    const char* name;
    const char* module;                // the DLL's file name, without .dll
    std::vector<std::string> exports;  // each int NAME(int a, int b) { return a + b + its index; }
    std::string lld_extra;             // further /export flags for lld-link; "" and skipped for GNU ld
    std::vector<std::string> listed;   // the .MAP entries, in order
    std::string extract_err;           // in extract's standard error
    int rebuild_exit;                  // -1: no .MAP is written
    std::string first_line;            // of the .MAP
  };
  const shape shapes[] = {
      {"24 exports", "many", numbered(24), "", numbered(24), "", 0, "many.dll"},
      {"a 255-character name",
       "long",
       {"ok", long_name},
       "",
       {"ok"},
       "1 exported names are longer than the 254 characters a rebuild keeps: the .MAP header lists them, "
       "and a rebuild from this .MAP would drop them.\n",
       0,
       "long.dll"},
      {"names equal but for letter case",
       "imm",
       {"ImmDisableIME", "ImmDisableIme", "other"},
       "",
       {"ImmDisableIME", "ImmDisableIme", "other"},
       "Exported names \"ImmDisableIME\" and \"ImmDisableIme\" differ only in letter case, which a rebuild "
       "from this .MAP refuses: remove or rename one of them first.\n",
       7,
       "imm.dll"},
      {"a module name starting with '0'",
       "0day",
       {"alpha", "beta"},
       "",
       {"alpha", "beta"},
       "",
       0,
       "; 0day.dll"},
      {"forwarders and an ordinal-only export alone",
       "fwd",
       {},
       "/export:fwd=other.func /export:ok,@3,NONAME",
       {},
       "2 exports forward to another DLL or have only an ordinal, which .MAP entries cannot describe.\n"
       "No .MAP file is written: none of the exports can be a .MAP entry.\n",
       -1,
       ""},
  };
  for (const producer& p : producers) {
    for (const shape& s : shapes) {
      if (p.mingw && !s.lld_extra.empty()) continue;
      SCOPED_TRACE(std::string(p.name) + ", " + s.name);
      temp_dir dir;
      ASSERT_FALSE(dir.path.empty());
      std::vector<std::string> functions = s.exports;
      if (!s.lld_extra.empty()) functions.push_back("ok");
      std::string source;
      std::string flags = "/opt:noref";
      for (std::size_t i = 0; i < functions.size(); ++i) {
        source += std::string(p.mingw ? "__declspec(dllexport) " : "") + "int " + functions[i] +
                  "(int a, int b) { return a + b + " + std::to_string(i) + "; }\n";
      }
      for (const std::string& name : s.exports) flags += " /export:" + name;
      flags += " " + s.lld_extra;
      std::string dll;
      if (p.mingw) {
        dll = p.pe32_plus ? build_mingw_dll64(dir.path, s.module, source)
                          : build_mingw_dll(dir.path, s.module, source);
      } else {
        dll = p.pe32_plus ? build_lld_dll64(dir.path, s.module, source, "", flags)
                          : build_lld_dll(dir.path, s.module, source, "", flags);
      }
      ASSERT_NE("", dll);
      std::vector<export_row> before;
      for (const export_row& row : parse_readobj_exports(readobj("--coff-exports", dll))) {
        if (!row.name.empty()) before.push_back(row);
      }
      const std::string file = std::string(s.module) + ".dll";

      process_result x = run_tool(dir.path, {"-x", "--read-exports", "-m", "x.map", file});
      ASSERT_EQ(0, x.exit_code) << x.out << x.err;
      EXPECT_NE(std::string::npos, x.err.find(s.extract_err)) << x.err;
      if (s.rebuild_exit < 0) {
        EXPECT_EQ(std::string::npos, (x.out + x.err).find(".MAP header")) << x.out << x.err;
        EXPECT_FALSE(std::ifstream(dir.file("x.map")).good());
        continue;
      }
      // No ordinal is promised for a list the rebuild refuses.
      EXPECT_EQ(s.rebuild_exit == 0, x.out.find("keep their ordinals") != std::string::npos) << x.out;
      const std::string map = read_text_file(dir.file("x.map"));
      EXPECT_EQ(s.first_line + "\n", map.substr(0, map.find('\n') + 1));
      std::vector<std::string> listed;
      for (const map_line& m : parse_map_lines(map)) listed.push_back(m.name);
      EXPECT_EQ(s.listed, listed);
      if (std::find(s.exports.begin(), s.exports.end(), long_name) != s.exports.end()) {
        EXPECT_NE(std::string::npos, map.find(";   ordinal ")) << map;
        EXPECT_NE(std::string::npos, map.find(long_name + " at RVA ")) << map;
      }

      process_result rebuild = run_tool(dir.path, {"-m", "x.map", "-o", "rebuilt.dll", file});
      ASSERT_EQ(s.rebuild_exit, rebuild.exit_code) << rebuild.out << rebuild.err;
      if (s.rebuild_exit != 0) {
        EXPECT_NE(std::string::npos, rebuild.out.find("Entry \"ImmDisableIME\" duplicates. Aborting.\n"))
            << rebuild.out;
        continue;
      }
      // Every listed name comes back at its address, with the ordinal it had.
      std::vector<export_row> want;
      for (const export_row& row : before) {
        if (std::find(s.listed.begin(), s.listed.end(), row.name) != s.listed.end()) want.push_back(row);
      }
      std::vector<export_row> after =
          parse_readobj_exports(readobj("--coff-exports", dir.file("rebuilt.dll")));
      EXPECT_EQ(want, after);
      for (const export_row& row : after) EXPECT_LE(row.name.size(), 254u) << row.name;
      // A second round over the tool's own output lists and rebuilds the same.
      process_result again = run_tool(dir.path, {"-x", "--read-exports", "-m", "y.map", "rebuilt.dll"});
      ASSERT_EQ(0, again.exit_code) << again.out << again.err;
      std::vector<std::string> relisted;
      for (const map_line& m : parse_map_lines(read_text_file(dir.file("y.map")))) relisted.push_back(m.name);
      EXPECT_EQ(s.listed, relisted);
      again = run_tool(dir.path, {"-m", "y.map", "-o", "again.dll", "rebuilt.dll"});
      ASSERT_EQ(0, again.exit_code) << again.out << again.err;
      EXPECT_EQ(want, parse_readobj_exports(readobj("--coff-exports", dir.file("again.dll"))));
      std::vector<std::string> calls;
      std::string results;
      for (std::size_t i = 0; i < functions.size(); ++i) {
        if (std::find(s.listed.begin(), s.listed.end(), functions[i]) == s.listed.end()) continue;
        calls.push_back("name:" + functions[i] + ":1,2");
        results += "name:" + functions[i] + "=" + std::to_string(3 + i) + "\n";
      }
      int code = -1;
      EXPECT_EQ(results, run_loader_for(p.pe32_plus, dir.file("rebuilt.dll"), calls, &code));
      EXPECT_EQ(0, code);
    }
  }
}
