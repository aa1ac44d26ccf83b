// scripts/lld_map_to_map.sh against maps that lld-link really wrote: the .MAP
// it makes lists the public symbols of the objects given to the linker, and
// nothing that an import library, another library member or the linker put
// into the image, so the user's own names get the ordinals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/toolchain.h"

namespace {

struct source_file {
  std::string object;  // file name of the object, e.g. "a.obj" or "b.o"
  std::string text;    // its C source
};

struct lld_map_case {
  const char* name;
  std::vector<source_file> objects;  // given to lld-link directly
  std::string library_member;        // when not empty: the source of mylib.lib's only member
  std::vector<std::string> want;     // the .MAP's names, in its order
};

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs cmd; on failure adds its output to the test's failure message.
bool run_ok(const std::string& cmd) {
  command_output run = run_command_capture(cmd + " 2>&1");
  if (run.exit_code != 0) ADD_FAILURE() << cmd << "\n" << run.out << run.err;
  return run.exit_code == 0;
}

struct map_entry {
  std::string address;  // "SSSS:OOOOOOOO", upper-case hex
  std::string name;
};

// The entry lines of a .MAP text.
std::vector<map_entry> map_entries(const std::string& text) {
  std::vector<map_entry> entries;
  std::istringstream in(text);
  std::string address, name;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (fields >> address >> name && address.size() == 13 && address[4] == ':')
      entries.push_back({address, name});
  }
  return entries;
}

// Where the lld-link map's "Publics by Value" block puts name, upper-cased.
std::string lld_map_address(const std::string& lld_map, const std::string& name) {
  std::istringstream in(lld_map);
  std::string address, field;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (fields >> address >> field && field == name) {
      std::transform(address.begin(), address.end(), address.begin(),
                     [](unsigned char c) { return std::toupper(c); });
      return address;
    }
  }
  return "";
}

// The Name: lines of llvm-readobj --coff-exports, in ordinal order.
std::vector<std::string> exported_names(const std::string& readobj_text) {
  std::vector<std::string> names;
  std::istringstream in(readobj_text);
  for (std::string line; std::getline(in, line);) {
    std::size_t at = line.find("Name: ");
    if (at != std::string::npos && line.find_first_not_of(' ') == at) names.push_back(line.substr(at + 6));
  }
  return names;
}

}  // namespace

TEST(LldMapToMap, KeepsOnlyTheSymbolsOfTheLinkedObjects) {
  KOLVANT_NEED_TOOLS("clang", "lld-link", "llvm-dlltool", "llvm-lib", "llvm-readobj");
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  // No kernel32.lib comes with the cross toolchain; an import library made
  // from a .DEF file is what a Windows SDK's would be to the linker.
  ASSERT_TRUE(write_text(dir.file("kernel32.def"), "LIBRARY kernel32.dll\nEXPORTS\nExitProcess@4\n"));
  ASSERT_TRUE(run_ok("llvm-dlltool -m i386 -d " + shell_quote(dir.file("kernel32.def")) + " -l " +
                     shell_quote(dir.file("kernel32.lib"))));

  const lld_map_case cases[] = {
      // Called without dllimport: the linker takes the code thunk
      // _ExitProcess@4 and the slot __imp__ExitProcess@4 from the import
      // library, and both sort before the user's names.
      {"import thunk and slot",
       {{"quit.obj",
         "void __stdcall ExitProcess(unsigned);\n"
         "int value = 3;\n"
         "void quit(void) { ExitProcess(value); }\n"}},
       "",
       {"_quit", "_value"}},
      {"dllimport slot only",
       {{"quit.obj",
         "__declspec(dllimport) void __stdcall ExitProcess(unsigned);\n"
         "int add(int a, int b) { return a + b; }\n"
         "void quit(void) { ExitProcess(0); }\n"}},
       "",
       {"_add", "_quit"}},
      // A member of a static library is not one of the linked objects
      // (a C runtime's start-up code comes in this way).
      {"static library member",
       {{"use.o",
         "int from_lib(int);\n"
         "int use(int x) { return from_lib(x) + 1; }\n"}},
       "int from_lib(int x) { return x * 3; }\n",
       {"_use"}},
      // lld-link makes the slot __imp__shared itself, owned by no object.
      {"locally defined import, .obj and .o",
       {{"a.obj", "int shared = 1;\nint get(void) { return shared; }\n"},
        {"b.o", "__declspec(dllimport) extern int shared;\nint get2(void) { return shared; }\n"}},
       "",
       {"_get", "_get2", "_shared"}},
  };

  int row = 0;
  for (const lld_map_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir.file("case" + std::to_string(++row));
    std::string inputs;
    for (const source_file& source : c.objects) {
      const std::string object = base + "-" + source.object;
      ASSERT_TRUE(write_text(object + ".c", source.text));
      ASSERT_TRUE(run_ok("clang --target=i686-pc-windows-msvc -O1 -c -o " + shell_quote(object) + " " +
                         shell_quote(object + ".c")));
      inputs += " " + shell_quote(object);
    }
    if (!c.library_member.empty()) {
      ASSERT_TRUE(write_text(base + "-member.c", c.library_member));
      ASSERT_TRUE(run_ok("clang --target=i686-pc-windows-msvc -O1 -c -o " +
                         shell_quote(base + "-member.obj") + " " + shell_quote(base + "-member.c")));
      ASSERT_TRUE(run_ok("llvm-lib " + shell_quote("/out:" + base + "-mylib.lib") + " " +
                         shell_quote(base + "-member.obj")));
      inputs += " " + shell_quote(base + "-mylib.lib");
    }
    ASSERT_TRUE(run_ok("lld-link /nologo /dll /noentry /nodefaultlib " +
                       shell_quote("/map:" + base + ".lldmap") + " " + shell_quote("/out:" + base + ".dll") +
                       inputs + " " + shell_quote(dir.file("kernel32.lib"))));

    const std::string lld_map = read_text(base + ".lldmap");
    const std::string map = lld_map_publics_to_map(base + ".lldmap");
    ASSERT_FALSE(map.empty()) << "the script failed";
    const std::vector<map_entry> entries = map_entries(map);
    std::vector<std::string> names;
    for (const map_entry& e : entries) {
      names.push_back(e.name);
      EXPECT_EQ(lld_map_address(lld_map, e.name), e.address) << e.name;
    }
    EXPECT_EQ(c.want, names) << map;

    // Exported from the image, the user's names are all there is, and they
    // hold ordinals 1..n.
    ASSERT_TRUE(write_text(base + ".map", map));
    ASSERT_TRUE(run_ok(shell_quote(KOLVANT_EXE) + " -m " + shell_quote(base + ".map") + " -o " +
                       shell_quote(base + "-out.dll") + " " + shell_quote(base + ".dll")));
    std::vector<std::string> want_exports = c.want;
    std::sort(want_exports.begin(), want_exports.end());
    EXPECT_EQ(want_exports,
              exported_names(
                  run_command_capture("llvm-readobj --coff-exports " + shell_quote(base + "-out.dll")).out));
  }
}
