// The three file-name functions behind the default names: which separator
// ends the directory part, which dot starts an extension, and when a short
// base name keeps its dot.
#include "io/file_names.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/cli.h"

namespace {

std::string text_of(const std::unique_ptr<char[]>& text) { return text ? std::string(text.get()) : "<null>"; }

TEST(FileNames, ChangeExtension) {
  struct test_case {
    const char* name;
    const char* input;
    const char* ext;
    const char* want;
  };
  const test_case cases[] = {
      {"no extension gains one", "lib", "dll", "lib.dll"},
      {"extension replaced", "lib.dll", "map", "lib.map"},
      {"one character before the dot keeps the dot", "a.b", "dll", "a.b.dll"},
      {"two characters before the dot", "ab.c", "dll", "ab.dll"},
      {"only the last dot counts", "x.y.z", "dll", "x.y.dll"},
      {"trailing dot replaced", "abc.", "dll", "abc.dll"},
      {"dot right after the separator is kept", "dir/.x", "dll", "dir/.x.dll"},
      {"one character after a separator is enough", "dir/a.b", "dll", "dir/a.dll"},
      {"backslash separates too", "dir\\a.b", "dll", "dir\\a.dll"},
      {"dot in a directory never counts", "my.dir/file", "dll", "my.dir/file.dll"},
      {"dot in a backslash directory never counts", "my.dir\\file", "map", "my.dir\\file.map"},
      {"later backslash wins over slash", "a/b.c\\d", "map", "a/b.c\\d.map"},
      {"later slash wins over backslash", "a\\b.c/d", "map", "a\\b.c/d.map"},
      {"mixed separators, extension after both", "a\\b/c.d", "dll", "a\\b/c.dll"},
      {"drive path", "c:\\x\\lib.ver.dll", "def", "c:\\x\\lib.ver.def"},
      {"leading separator acts like one", "/a.b", "dll", "/a.dll"},
      {"empty name", "", "dll", ".dll"},
      {"name ends in a separator", "dir/", "map", "dir/.map"},
      {"empty extension", "lib.dll", "", "lib."},
      {"longer extension", "k.exe.old", "dllx", "k.exe.dllx"},
      // The rule counts characters: a letter of two or three UTF-8 bytes is
      // still one letter before the dot.
      {"one two-byte letter keeps the dot", "\xC3\xA9.dll", "map", "\xC3\xA9.dll.map"},
      {"one three-byte letter keeps the dot", "\xEF\xBD\x81.dll", "map", "\xEF\xBD\x81.dll.map"},
      {"two letters of several bytes", "\xE6\x97\xA5\xE6\x9C\xAC.dll", "map", "\xE6\x97\xA5\xE6\x9C\xAC.map"},
      {"one wide letter after a separator is enough", "d/\xC3\xA9.dll", "def", "d/\xC3\xA9.def"},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, text_of(file_name_change_extension(c.input, c.ext)));
  }
}

TEST(FileNames, StripToBodyAndStripPath) {
  struct test_case {
    const char* name;
    const char* input;
    const char* body;
    const char* base;
  };
  const test_case cases[] = {
      {"plain name", "lib.dll", "lib", "lib.dll"},
      {"no extension", "lib", "lib", "lib"},
      {"last dot only", "lib.ver.dll", "lib.ver", "lib.ver.dll"},
      {"one character before the dot keeps the extension", "a.dll", "a.dll", "a.dll"},
      {"dot first keeps it", ".x", ".x", ".x"},
      {"two characters cut", "ab.c", "ab", "ab.c"},
      {"one two-byte letter keeps the extension", "\xC3\xA9.dll", "\xC3\xA9.dll", "\xC3\xA9.dll"},
      {"two letters of several bytes cut", "\xC5\x81k.dll", "\xC5\x81k", "\xC5\x81k.dll"},
      {"slash directory", "out/x.dll", "x.dll", "x.dll"},
      {"backslash directory", "c:\\x\\lib.ver.dll", "lib.ver", "lib.ver.dll"},
      {"later separator wins", "a\\b/c.d", "c.d", "c.d"},
      {"dot in a directory", "my.dir/file", "file", "file"},
      {"dot in a directory, none in the base", "a.bc\\de", "de", "de"},
      {"trailing separator", "dir/", "", ""},
      {"empty", "", "", ""},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.body, text_of(file_name_strip_to_body(c.input)));
    EXPECT_EQ(c.base, text_of(file_name_strip_path(c.input)));
  }
}

TEST(FileNames, NullNameGivesNull) {
  EXPECT_EQ(nullptr, file_name_change_extension(nullptr, "dll"));
  EXPECT_EQ(nullptr, file_name_strip_to_body(nullptr));
  EXPECT_EQ(nullptr, file_name_strip_path(nullptr));
}

// Every result is a fresh copy the caller owns, never a view of the argument.
TEST(FileNames, ResultsAreCopies) {
  char name[] = "dir/lib.dll";
  std::unique_ptr<char[]> changed = file_name_change_extension(name, "map");
  std::unique_ptr<char[]> body = file_name_strip_to_body(name);
  std::unique_ptr<char[]> base = file_name_strip_path(name);
  name[4] = 'X';
  EXPECT_EQ("dir/lib.map", text_of(changed));
  EXPECT_EQ("lib", text_of(body));
  EXPECT_EQ("lib.dll", text_of(base));
  EXPECT_STREQ("dir/Xib.dll", name);
}

}  // namespace
