// The command line: the option table in all the forms getopt_long accepts,
// the default names derived from the input and output names, the input-name
// count, and the banner and usage texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "io/messages.h"
#include "support/cli_text.h"
#include "support/process_state.h"

namespace {

// An argument vector whose texts stay put while getopt_long permutes the
// pointers, so a test can tell whether a field points into it.
struct arg_vector {
  // These strings own the characters and `pointers` refers into them, so the helper is passed by
  // reference: a copy's pointers would still lead to the original's texts.
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  // The list holds the arguments after the program name. A test that indexes `texts` must
  // therefore count from 1 for its own first argument.
  explicit arg_vector(std::vector<std::string> args) : texts(std::move(args)) {
    // getopt_long starts scanning at index 1, so without a program name in front the first real
    // argument would be skipped.
    texts.insert(texts.begin(), "kolvant");
    // Addresses are taken only after the insert, which moves the strings and may reallocate the
    // vector. Taken earlier, they could dangle.
    for (std::string& t : texts) pointers.push_back(t.data());
    // argv[argc] is a null pointer, as in main.
    pointers.push_back(nullptr);
  }
  // Counted from `texts`, since `pointers` holds one element more, the closing null.
  int argc() const { return static_cast<int>(texts.size()); }
  char** argv() { return pointers.data(); }
};

struct parse_result {
  // Neither 0 nor 1, the two results the tests expect, so a value that was never assigned cannot
  // pass.
  int result = -1;
  std::string out;
  std::string err;
};

// getopt_long keeps its scan position in globals, and the verbose and extract flags outlive a
// call, so the process state is reset before each parse and not after it. Tests can then read the
// flags that this very parse left behind.
parse_result parse(arg_vector& args, prog_options& opts) {
  reset_process_state();
  parse_result r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.result = load_command_line_options(opts, args.argc(), args.argv());
  // Both captures must be ended here, because googletest allows one capture per stream at a time
  // and the next parse starts new ones.
  r.err = testing::internal::GetCapturedStderr();
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

std::string text_of(const std::unique_ptr<char[]>& text) { return text ? std::string(text.get()) : "<null>"; }
// Needed for the prefix, which is held as a plain pointer and not as an owned array.
std::string text_of(const char* text) { return text ? std::string(text) : "<null>"; }

// The names form a chain: the output name is the input with its extension changed to dll, and the
// module name is the body of that output name. For "dir\a.b" the output is "dir\a.dll", whose base
// "a.dll" has one character before the dot, so the module name stays "a.dll". For "ab.c" the
// output "ab.dll" gives "ab".
TEST(Options, DefaultNamesFromTheInputName) {
  struct test_case {
    const char* input;
    const char* out;
    const char* map;
    const char* def;
    const char* mod;
  };
  const test_case cases[] = {
      {"lib", "lib.dll", "lib.map", "lib.def", "lib"},
      {"lib.dll", "lib.dll", "lib.map", "lib.def", "lib"},
      {"a.b", "a.b.dll", "a.b.map", "a.b.def", "a.b"},
      {"a.DLL", "a.DLL.dll", "a.DLL.map", "a.DLL.def", "a.DLL"},
      {"ab.c", "ab.dll", "ab.map", "ab.def", "ab"},
      {"x.y.z", "x.y.dll", "x.y.map", "x.y.def", "x.y"},
      {"abc.", "abc.dll", "abc.map", "abc.def", "abc"},
      {"dir/.x", "dir/.x.dll", "dir/.x.map", "dir/.x.def", ".x"},
      {"dir\\a.b", "dir\\a.dll", "dir\\a.map", "dir\\a.def", "a.dll"},
      {"my.dir/file", "my.dir/file.dll", "my.dir/file.map", "my.dir/file.def", "file"},
      {"a\\b/c.d", "a\\b/c.dll", "a\\b/c.map", "a\\b/c.def", "c.dll"},
      {"a/b\\c.d", "a/b\\c.dll", "a/b\\c.map", "a/b\\c.def", "c.dll"},
      {"c:\\x\\lib.ver.dll", "c:\\x\\lib.ver.dll", "c:\\x\\lib.ver.map", "c:\\x\\lib.ver.def", "lib.ver"},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.input);
    arg_vector args({c.input});
    prog_options opts;
    parse_result r = parse(args, opts);
    // Stops the whole test, since the fields checked below have the expected values only after a
    // successful parse.
    ASSERT_EQ(1, r.result);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.input, text_of(opts.inpfname));
    EXPECT_EQ(c.out, text_of(opts.outfname));
    EXPECT_EQ(c.map, text_of(opts.mapfname));
    EXPECT_EQ(c.def, text_of(opts.deffname));
    EXPECT_EQ(c.mod, text_of(opts.modname));
    EXPECT_EQ(nullptr, opts.rmapfname);
    EXPECT_EQ(nullptr, opts.deffmt);
    // A missing -p leaves an empty text, while a missing -r or -e leaves null, so the two kinds of
    // default are checked differently.
    ASSERT_NE(nullptr, opts.funcpfx);
    EXPECT_STREQ("", opts.funcpfx);
    EXPECT_EQ(0, verbose);
    EXPECT_EQ(0, extract);
  }
}

// The .DEF name and the module name follow the output name, given or not;
// the .MAP name always follows the input name.
TEST(Options, DefaultNamesFollowTheOutputName) {
  struct test_case {
    const char* name;
    std::vector<std::string> args;
    const char* out;
    const char* map;
    const char* def;
    const char* mod;
  };
  // In the first row the input "in/lib.ver.dll" gives the map name "in/lib.ver.map", while the
  // output "out/x.dll" gives "out/x.def". The module name is "x.dll" because a single character
  // stands before the dot, whereas "kernel.dll" gives "kernel". Names that are given are taken as
  // they stand, even with an unusual extension such as "sym/all.txt".
  const test_case cases[] = {
      {"output with a directory",
       {"-o", "out/x.dll", "in/lib.ver.dll"},
       "out/x.dll",
       "in/lib.ver.map",
       "out/x.def",
       "x.dll"},
      {"output without a directory",
       {"-o", "kernel.dll", "lib"},
       "kernel.dll",
       "lib.map",
       "kernel.def",
       "kernel"},
      {"def given", {"-o", "out/x.dll", "-f", "my.def", "lib"}, "out/x.dll", "lib.map", "my.def", "x.dll"},
      {"module name given",
       {"-o", "out/x.dll", "-n", "KERNEL32.dll", "lib"},
       "out/x.dll",
       "lib.map",
       "out/x.def",
       "KERNEL32.dll"},
      {"map given", {"-m", "sym/all.txt", "lib.exe"}, "lib.dll", "sym/all.txt", "lib.def", "lib"},
      {"exe input", {"app.exe"}, "app.dll", "app.map", "app.def", "app"},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    arg_vector args(c.args);
    prog_options opts;
    ASSERT_EQ(1, parse(args, opts).result);
    EXPECT_EQ(c.out, text_of(opts.outfname));
    EXPECT_EQ(c.map, text_of(opts.mapfname));
    EXPECT_EQ(c.def, text_of(opts.deffname));
    EXPECT_EQ(c.mod, text_of(opts.modname));
  }
}

// Every option in each form getopt_long gives it: short with the value
// attached or next, long with '=' or next, and a shortened long name.
TEST(Options, EveryOptionInEveryForm) {
  using field = std::function<std::string(const prog_options&)>;
  struct option_row {
    char letter;
    const char* long_name;
    // Must still select one option: "--rm" cannot mean read-exports, which "--r" could. "--def" is
    // also the start of "--deff" and works because it is an exact name.
    const char* shortened;
    // Reads back the one field the option sets, so a single loop can serve all rows.
    field get;
  };
  const option_row rows[] = {
      {'o', "output", "--out", [](const prog_options& o) { return text_of(o.outfname); }},
      {'n', "modname", "--mod", [](const prog_options& o) { return text_of(o.modname); }},
      {'m', "map", "--map", [](const prog_options& o) { return text_of(o.mapfname); }},
      {'f', "def", "--def", [](const prog_options& o) { return text_of(o.deffname); }},
      {'p', "prefix", "--pre", [](const prog_options& o) { return text_of(o.funcpfx); }},
      {'r', "rmap", "--rm", [](const prog_options& o) { return text_of(o.rmapfname); }},
      {'e', "deff", "--deff", [](const prog_options& o) { return text_of(o.deffmt); }},
  };
  for (const option_row& row : rows) {
    const std::string s = std::string("-") + row.letter;
    const std::string l = std::string("--") + row.long_name;
    // For 'o' the forms begin with "-ov.1", then "-o" "v.1", "--output=v.1" and "--output" "v.1".
    // The fifth puts the file name first, so getopt_long has to permute the arguments. The last
    // gives "-oold" before "-ov.1" and expects the later value to win.
    const std::vector<std::vector<std::string>> forms = {
        {s + "v.1", "lib"},
        {s, "v.1", "lib"},
        {l + "=v.1", "lib"},
        {l, "v.1", "lib"},
        {"lib", s, "v.1"},
        {std::string(row.shortened) + "=v.1", "lib"},
        {s + "old", s + "v.1", "lib"},
    };
    for (const std::vector<std::string>& form : forms) {
      std::string shown;
      // The joined command line labels a failure, since the forms have no names of their own.
      for (const std::string& a : form) shown += a + " ";
      SCOPED_TRACE(shown);
      arg_vector args(form);
      prog_options opts;
      ASSERT_EQ(1, parse(args, opts).result);
      EXPECT_EQ("v.1", row.get(opts));
      EXPECT_EQ("lib", text_of(opts.inpfname));
    }
  }
}

// The two switches are globals and not fields of the record. Rows that expect 0 after a row that
// set a flag rely on the reset inside parse.
TEST(Options, VerboseAndExtractSetTheGlobals) {
  struct test_case {
    const char* name;
    std::vector<std::string> args;
    int verbose;
    int extract;
  };
  const test_case cases[] = {
      {"neither", {"lib"}, 0, 0},
      {"-v", {"-v", "lib"}, 1, 0},
      {"--verbose", {"--verbose", "lib"}, 1, 0},
      {"--verb", {"--verb", "lib"}, 1, 0},
      {"-x", {"-x", "lib"}, 0, 1},
      {"--extract", {"--extract", "lib"}, 0, 1},
      {"--ex", {"--ex", "lib"}, 0, 1},
      {"-vx grouped", {"-vx", "lib"}, 1, 1},
      {"after the name", {"lib", "-x", "-v"}, 1, 1},
      {"twice", {"-v", "-v", "lib"}, 1, 0},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    arg_vector args(c.args);
    prog_options opts;
    ASSERT_EQ(1, parse(args, opts).result);
    // The unqualified name is the program's global; the member of `c` is the wanted value.
    EXPECT_EQ(c.verbose, verbose);
    EXPECT_EQ(c.extract, extract);
  }
}

// The two switches of the export round trip. --read-exports belongs to
// extract mode: without -x the run would rebuild the image, and with the
// default names replace the input file, where the user asked only to read it.
TEST(Options, ReadExportsAndAliasesSwitches) {
  struct test_case {
    const char* name;
    std::vector<std::string> args;
    int result;
    bool read_exports;
    bool aliases;
    std::string out;
  };
  // The check for -x comes after the whole scan, so the switch may stand before or after it. When
  // the check fails the result is 0, yet the field is still true, because the option itself was
  // parsed. Its message goes to standard output, unlike the complaints of getopt_long.
  const test_case cases[] = {
      {"neither", {"-x", "lib"}, 1, false, false, ""},
      {"--read-exports with -x", {"-x", "--read-exports", "lib"}, 1, true, false, ""},
      {"--read-exports before -x", {"--read-exports", "lib", "-x"}, 1, true, false, ""},
      {"shortened --rea", {"-x", "--rea", "lib"}, 1, true, false, ""},
      {"--read-exports without -x",
       {"--read-exports", "lib"},
       0,
       true,
       false,
       "The option --read-exports works only with -x (extract mode).\n"},
      {"-a", {"-a", "lib"}, 1, false, true, ""},
      {"--aliases", {"--aliases", "lib"}, 1, false, true, ""},
      {"grouped after -v", {"-va", "lib"}, 1, false, true, ""},
      {"--rm still names the .RMAP file", {"--rm", "r.rmap", "lib"}, 1, false, false, ""},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    arg_vector args(c.args);
    prog_options opts;
    parse_result r = parse(args, opts);
    EXPECT_EQ(c.result, r.result);
    EXPECT_EQ(c.read_exports, opts.read_exports);
    EXPECT_EQ(c.aliases, opts.aliases);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
  }
  // Both switches are set first, so that clearing has something to undo.
  arg_vector args({"-a", "-x", "--read-exports", "lib"});
  prog_options opts;
  ASSERT_EQ(1, parse(args, opts).result);
  clear_prog_options(opts);
  EXPECT_FALSE(opts.read_exports);
  EXPECT_FALSE(opts.aliases);
}

// The prefix is the argument text itself: the run keeps argv alive, so no
// copy is made, and a repeated -p simply points at the later text.
TEST(Options, PrefixPointsAtTheArgumentText) {
  {
    arg_vector args({"-p", "first_", "-psecond_", "lib"});
    prog_options opts;
    ASSERT_EQ(1, parse(args, opts).result);
    EXPECT_STREQ("second_", opts.funcpfx);
    // Index 0 is the program name, which makes "-psecond_" index 3, and adding 2 skips "-p".
    // EXPECT_EQ on two pointers compares addresses, so an equal text stored elsewhere would fail.
    EXPECT_EQ(args.texts[3].data() + 2, opts.funcpfx);
  }
  {
    arg_vector args({"-pfirst_", "lib", "--prefix", "second_"});
    prog_options opts;
    ASSERT_EQ(1, parse(args, opts).result);
    // "second_" is an argument of its own here, so the pointer is the start of texts[4].
    EXPECT_EQ(args.texts[4].data(), opts.funcpfx);
  }
  {
    arg_vector args({"--prefix=x_", "lib"});
    prog_options opts;
    ASSERT_EQ(1, parse(args, opts).result);
    // "--prefix=" has nine characters, and the value starts right after them.
    EXPECT_EQ(args.texts[1].data() + 9, opts.funcpfx);
  }
}

// The other texts are copies: changing argv afterwards changes nothing.
TEST(Options, OtherTextsAreCopies) {
  arg_vector args(
      {"-o", "out.dll", "-m", "in.map", "-f", "x.def", "-n", "mod", "-r", "r.rmap", "-e", "mslib", "lib"});
  prog_options opts;
  ASSERT_EQ(1, parse(args, opts).result);
  // The same length is written back, so the characters change in place. A field still pointing
  // into argv would read "###" instead of "lib".
  for (std::size_t i = 1; i < args.texts.size(); ++i) args.texts[i].assign(args.texts[i].size(), '#');
  EXPECT_EQ("lib", text_of(opts.inpfname));
  EXPECT_EQ("out.dll", text_of(opts.outfname));
  EXPECT_EQ("in.map", text_of(opts.mapfname));
  EXPECT_EQ("x.def", text_of(opts.deffname));
  EXPECT_EQ("mod", text_of(opts.modname));
  EXPECT_EQ("r.rmap", text_of(opts.rmapfname));
  EXPECT_EQ("mslib", text_of(opts.deffmt));
}

// A record that held values from before is cleared first.
TEST(Options, ParsingClearsTheRecordFirst) {
  // Fills the fields that the second command line leaves out, so that anything kept from the first
  // parse would show below.
  arg_vector first({"-r", "a.rmap", "-e", "mslib", "-p", "x_", "-f", "a.def", "a.dll"});
  prog_options opts;
  ASSERT_EQ(1, parse(first, opts).result);
  arg_vector second({"bb.dll"});
  ASSERT_EQ(1, parse(second, opts).result);
  EXPECT_EQ(nullptr, opts.rmapfname);
  EXPECT_EQ(nullptr, opts.deffmt);
  EXPECT_STREQ("", opts.funcpfx);
  EXPECT_EQ("bb.def", text_of(opts.deffname));
  // Freeing leaves null pointers behind, not dangling ones.
  free_prog_options(opts);
  EXPECT_EQ(nullptr, opts.inpfname);
  EXPECT_EQ(nullptr, opts.outfname);
  EXPECT_EQ(nullptr, opts.modname);
}

// getopt_long refuses these and explains on standard error; nothing goes to
// standard output, and the run then shows the usage.
TEST(Options, RejectedByTheParser) {
  struct test_case {
    const char* name;
    std::vector<std::string> args;
  };
  // A shortened name is refused when two options begin with it: "--d" fits def and deff, "--m"
  // fits map and modname. The rows with a missing value put the option last, because otherwise the
  // next argument would be taken as its value.
  const test_case cases[] = {
      {"unknown short option", {"-q", "lib"}},
      {"unknown long option", {"--quiet", "lib"}},
      {"--d is ambiguous between def and deff", {"--d", "x", "lib"}},
      {"--d= is ambiguous too", {"--d=x", "lib"}},
      {"--m is ambiguous between map and modname", {"--m", "x", "lib"}},
      {"--r is ambiguous between rmap and read-exports", {"--r", "x", "lib"}},
      {"value given to --aliases", {"--aliases=1", "lib"}},
      {"short option without its value", {"lib", "-o"}},
      {"long option without its value", {"lib", "--rmap"}},
      {"value given to a flag", {"--verbose=1", "lib"}},
      {"unknown option after a good one", {"-v", "-q", "lib"}},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    arg_vector args(c.args);
    prog_options opts;
    parse_result r = parse(args, opts);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ("", r.out);
    // Only the presence of a message is checked, since its wording belongs to getopt_long.
    EXPECT_NE("", r.err);
  }
}

// "--def" is also the beginning of "--deff", but an exact match is not ambiguous. "--deff=mslib"
// on the same line shows that each reaches its own field.
TEST(Options, ExactLongNameWinsOverLongerOne) {
  arg_vector args({"--def", "x.def", "--deff=mslib", "lib"});
  prog_options opts;
  ASSERT_EQ(1, parse(args, opts).result);
  EXPECT_EQ("x.def", text_of(opts.deffname));
  EXPECT_EQ("mslib", text_of(opts.deffmt));
}

TEST(Options, ExactlyOneInputName) {
  struct test_case {
    const char* name;
    std::vector<std::string> args;
    int result;
    const char* input;
  };
  // "--" ends the options, so a following "-v" is a file name. In the last row "-x" after "--"
  // becomes a second name, and the count is wrong.
  const test_case cases[] = {
      {"no arguments", {}, 0, nullptr},
      {"options only", {"-v", "-o", "x.dll"}, 0, nullptr},
      {"two names", {"a.dll", "b.dll"}, 0, nullptr},
      {"two names around options", {"a.dll", "-v", "b.dll"}, 0, nullptr},
      {"name between options", {"-v", "a.dll", "-x"}, 1, "a.dll"},
      {"name after --", {"--", "-v"}, 1, "-v"},
      {"options after --", {"a.dll", "--", "-x"}, 0, nullptr},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    arg_vector args(c.args);
    prog_options opts;
    parse_result r = parse(args, opts);
    EXPECT_EQ(c.result, r.result);
    if (c.result == 1) {
      EXPECT_EQ("", r.out);
      EXPECT_EQ(c.input, text_of(opts.inpfname));
    } else {
      // The same message stands for no name and for too many, and it goes to standard output.
      EXPECT_EQ("Incorrectly specified input file name.\n", r.out);
    }
  }
}

// The flags are never reset: a -v before a rejected option stays set.
TEST(Options, FlagsSurviveARejectedCommandLine) {
  // The scan runs left to right, so both flags are set before -q is refused.
  arg_vector args({"-v", "-x", "-q", "lib"});
  prog_options opts;
  EXPECT_EQ(0, parse(args, opts).result);
  EXPECT_EQ(1, verbose);
  EXPECT_EQ(1, extract);
}

TEST(Options, BannerText) {
  testing::internal::CaptureStdout();
  // The expected text comes from support/cli_text.h, which the process tests use too, so a change
  // of the banner is made there.
  EXPECT_EQ(0, show_head());
  EXPECT_EQ(banner_text(), testing::internal::GetCapturedStdout());
}

// The name starts after the last separator of either kind: "Z:\tmp/build\kolvant.exe" is shown as
// "kolvant.exe". The extension stays.
TEST(Options, UsageShowsTheProgramNameWithoutDirectories) {
  struct test_case {
    const char* path;
    const char* shown;
  };
  const test_case cases[] = {
      {"kolvant", "kolvant"},
      {"/usr/local/bin/kolvant", "kolvant"},
      {"C:\\Tools\\kolvant.exe", "kolvant.exe"},
      {"Z:\\tmp/build\\kolvant.exe", "kolvant.exe"},
      {"./kv", "kv"},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, show_usage(c.path));
    EXPECT_EQ(usage_text(c.shown), testing::internal::GetCapturedStdout());
  }
}

}  // namespace
