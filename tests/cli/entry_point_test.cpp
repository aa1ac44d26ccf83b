// Programs made by real linkers turned into DLLs, and loaded under Wine:
// with the entry point kept, the program's start-up code runs as DllMain
// (a C runtime's ends the host; a bare main that returns 0 fails the load);
// with --entry none the DLL loads and its plain functions work; with --entry
// naming a function that returns TRUE, that function runs once, on the load.
// Also the image that needs no base relocations, extracted and fed back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/image_builder.h"
#include "support/process_runner.h"
#include "support/readers.h"
#include "support/toolchain.h"

namespace {

// answer needs nothing of the C runtime; init_calls says how often dll_init
// ran with DLL_PROCESS_ATTACH.
const char crt_source[] =
    "#include <stdio.h>\n"
    "#include <stdlib.h>\n"
    "static int init_count;\n"
    "int answer(int a, int b) { return a * b + 1; }\n"
    "int init_calls(int a, int b) { (void)a, (void)b; return init_count; }\n"
    "int __stdcall dll_init(void *module, unsigned long reason, void *reserved) {\n"
    "  (void)module, (void)reserved;\n"
    "  if (reason == 1) ++init_count;\n"
    "  return 1;\n"
    "}\n"
    "int main(void) { puts(\"main ran\"); fflush(stdout); exit(7); }\n";

// Without a C runtime: main is the entry point, and it returns 0.
const char bare_source[] =
    "static int init_count;\n"
    "int answer(int a, int b) { return a * b + 1; }\n"
    "int init_calls(int a, int b) { (void)a, (void)b; return init_count; }\n"
    "int __stdcall dll_init(void *module, unsigned long reason, void *reserved) {\n"
    "  (void)module, (void)reserved;\n"
    "  if (reason == 1) ++init_count;\n"
    "  return 1;\n"
    "}\n"
    "int main(void) { return answer(6, 7) == 43 ? 0 : 1; }\n";

struct linked_program {
  std::string exe;
  std::string map_text;
};

// The three DLLs of one program: entry kept, none, and dll_init; each run
// must succeed, and only the first may print the note.
void check_three_dlls(const std::string& dir, const linked_program& p, bool pe32_plus, bool with_crt) {
  ASSERT_TRUE(write_text_file(dir + "/prog.map", p.map_text));
  const std::string init_name = pe32_plus ? "dll_init" : "dll_init@12";
  process_result kept = run_kolvant_process(dir, {"-m", "prog.map", "-o", "kept.dll", p.exe});
  ASSERT_EQ(0, kept.exit_code) << kept.out;
  EXPECT_NE(std::string::npos, kept.err.find("keeps its entry point")) << kept.err;
  process_result none =
      run_kolvant_process(dir, {"-m", "prog.map", "-o", "none.dll", "--entry", "none", p.exe});
  ASSERT_EQ(0, none.exit_code) << none.out;
  EXPECT_EQ("", none.err);
  process_result init =
      run_kolvant_process(dir, {"-m", "prog.map", "-o", "init.dll", "--entry", init_name, p.exe});
  ASSERT_EQ(0, init.exit_code) << init.out;
  EXPECT_EQ("", init.err);

  std::string entries = run_command("llvm-readobj --file-headers " + shell_quote(dir + "/none.dll"), nullptr);
  EXPECT_NE(std::string::npos, entries.find("AddressOfEntryPoint: 0x0\n")) << entries;
  // GNU ld gives the program a CheckSum, which must cover the new entry.
  if (read_pefile_checksum(p.exe).stored != 0) {
    for (const char* name : {"/none.dll", "/init.dll"}) {
      SCOPED_TRACE(name);
      pefile_checksum sum = read_pefile_checksum(dir + name);
      EXPECT_EQ(sum.computed, sum.stored);
    }
  }

  int code = -1;
  std::string out = run_loader(pe32_plus, {wine_path(dir + "/kept.dll"), "name:answer:6,7"}, &code);
  if (with_crt) {
    // The runtime's start-up ran main, whose exit ended the host.
    EXPECT_EQ(7, code) << out;
    EXPECT_EQ("main ran\n", out);
  } else {
    // main returned 0, which as DllMain fails the load.
    EXPECT_EQ(2, code) << out;
    EXPECT_NE(std::string::npos, out.find("LOADFAIL")) << out;
  }
  out = run_loader(pe32_plus,
                   {wine_path(dir + "/none.dll"), "name:answer:6,7", "name:init_calls",
                    "dll:" + wine_path(dir + "/init.dll"), "name:answer:2,3", "name:init_calls"},
                   &code);
  EXPECT_EQ(0, code) << out;
  EXPECT_EQ(std::string::npos, out.find("main ran")) << out;
  EXPECT_NE(std::string::npos, out.find("name:answer=43\nname:init_calls=0\ndll:")) << out;
  EXPECT_NE(std::string::npos, out.find("\nname:answer=7\nname:init_calls=1\n")) << out;
}

TEST(EntryPoint, MingwProgramWithTheCRuntime) {
  KOLVANT_NEED_TOOLS("i686-w64-mingw32-gcc", "x86_64-w64-mingw32-gcc", "i686-w64-mingw32-nm",
                     "x86_64-w64-mingw32-nm", "llvm-readobj", "wine");
  KOLVANT_NEED_TOOLS(wine64_loader().c_str());
  if (!pefile_available()) KOLVANT_SKIP_OR_FAIL("python3-pefile is missing");
  for (bool pe32_plus : {false, true}) {
    SCOPED_TRACE(pe32_plus ? "64-bit" : "32-bit");
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    linked_program p;
    p.exe = pe32_plus ? build_mingw_exe64(dir.path, "prog", crt_source)
                      : build_mingw_exe(dir.path, "prog", crt_source);
    ASSERT_FALSE(p.exe.empty());
    p.map_text = pe32_plus ? mingw64_publics_to_map(p.exe, {dir.file("prog.o")})
                           : mingw_publics_to_map(p.exe, {dir.file("prog.o")}, true);
    ASSERT_NE(std::string::npos, p.map_text.find(" dll_init")) << p.map_text;
    check_three_dlls(dir.path, p, pe32_plus, true);
  }
}

TEST(EntryPoint, LldProgramWithMainAsItsEntry) {
  KOLVANT_NEED_TOOLS("clang", "lld-link", "llvm-readobj", "i686-w64-mingw32-gcc", "x86_64-w64-mingw32-gcc",
                     "wine");
  KOLVANT_NEED_TOOLS(wine64_loader().c_str());
  if (!pefile_available()) KOLVANT_SKIP_OR_FAIL("python3-pefile is missing");
  for (bool pe32_plus : {false, true}) {
    SCOPED_TRACE(pe32_plus ? "64-bit" : "32-bit");
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    linked_program p;
    const std::string link = "/filealign:0x400 " + shell_quote("/map:" + dir.file("prog.lldmap"));
    p.exe = pe32_plus ? build_lld_exe64(dir.path, "prog", bare_source, "main", "", link)
                      : build_lld_exe(dir.path, "prog", bare_source, "main", "", link);
    ASSERT_FALSE(p.exe.empty());
    p.map_text = lld_map_publics_to_map(dir.file("prog.lldmap"), !pe32_plus);
    ASSERT_NE(std::string::npos, p.map_text.find(" dll_init")) << p.map_text;
    check_three_dlls(dir.path, p, pe32_plus, false);
  }
}

// An x64 DLL whose code is all RIP-relative: lld-link writes no .reloc, and
// it loads anywhere. Extracted with -r it gives an .RMAP without entries;
// fed back, the image still has none and still loads at a second base.
TEST(EntryPoint, ImageWithoutBaseRelocationsRoundTrips) {
  KOLVANT_NEED_TOOLS("clang", "lld-link", "llvm-readobj", "x86_64-w64-mingw32-gcc");
  KOLVANT_NEED_TOOLS(wine64_loader().c_str());
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  const char source[] =
      "int counter = 40;\n"
      "int add(int a, int b) { return a + b + counter; }\n"
      "int get(int a, int b) { return counter + a - b; }\n";
  const std::string linked = build_lld_dll64(
      dir.path, "nr", source, "", "/filealign:0x400 " + shell_quote("/map:" + dir.file("nr.lldmap")));
  ASSERT_FALSE(linked.empty());
  ASSERT_TRUE(write_text_file(dir.file("nr.map"), lld_map_publics_to_map(dir.file("nr.lldmap"))));
  process_result first = run_kolvant_process(dir.path, {"-m", "nr.map", "-o", "first.dll", linked});
  ASSERT_EQ(0, first.exit_code) << first.out;

  process_result x =
      run_kolvant_process(dir.path, {"-x", "--read-exports", "-r", "x.rmap", "-m", "x.map", "first.dll"});
  ASSERT_EQ(0, x.exit_code) << x.out;
  EXPECT_NE(std::string::npos, x.err.find("has no base relocations and needs none")) << x.err;
  EXPECT_TRUE(parse_rmap(read_text_file(dir.file("x.rmap"))).empty());

  process_result back =
      run_kolvant_process(dir.path, {"-r", "x.rmap", "-m", "x.map", "-o", "back.dll", "first.dll"});
  ASSERT_EQ(0, back.exit_code) << back.out;
  auto readobj = [&](const std::string& name) {
    std::string text = run_command(
        "llvm-readobj --coff-exports --coff-basereloc --sections " + shell_quote(dir.file(name)), nullptr);
    std::size_t file_line = text.find('\n', text.find("File:"));
    return text.substr(file_line);  // the rest names no file
  };
  const std::string before = readobj("first.dll");
  EXPECT_EQ(before, readobj("back.dll"));
  EXPECT_EQ(std::string::npos, before.find(".reloc"));
  EXPECT_NE(std::string::npos, before.find("Name: add")) << before;

  const std::string copy = dir.file("back-copy.dll");
  ASSERT_EQ(0, std::system(("cp " + shell_quote(dir.file("back.dll")) + " " + shell_quote(copy)).c_str()));
  int code = -1;
  std::string out = run_loader(
      true, {"--pair", wine_path(dir.file("back.dll")), wine_path(copy), "name:add:1,2", "name:get:5,1"},
      &code);
  EXPECT_EQ(0, code) << out;
  EXPECT_NE(std::string::npos, out.find("1:name:add=43\n")) << out;
  EXPECT_NE(std::string::npos, out.find("2:name:add=43\n")) << out;
  EXPECT_NE(std::string::npos, out.find("2:name:get=44\n")) << out;
  auto base_of = [&](const std::string& key) {
    std::size_t at = out.find(key);
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  ASSERT_FALSE(base_of("base2=").empty()) << out;
  EXPECT_NE(base_of("base1=").substr(6), base_of("base2=").substr(6)) << "the second copy was not rebased";
}

}  // namespace
