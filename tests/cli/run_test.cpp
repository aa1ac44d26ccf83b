// run_kolvant called in this process: the cases that need a POSIX file
// system (directories that open but cannot be read, permission bits) or an
// argument vector no shell can give, and the banner count of -v runs. The
// portable end-to-end table is in process_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "pe/pe_headers.h"
#include "support/cli_text.h"
#include "support/image_builder.h"
#include "support/process_runner.h"
#include "support/process_state.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

struct run_result {
  int exit_code = -1;
  std::string out;
};

// Runs the tool in `dir` as `kolvant args...`, its output captured.
run_result run_in(const std::string& dir, std::vector<std::string> args) {
  reset_process_state();
  args.insert(args.begin(), "kolvant");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  current_dir_guard inside(dir);
  run_result r;
  if (!inside.entered) return r;
  testing::internal::CaptureStdout();
  r.exit_code = run_kolvant(static_cast<int>(args.size()), argv.data());
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

constexpr std::uint32_t RELOC_RAW = 0xA00;  // .reloc of the default test image
constexpr std::uint32_t RELOC_DATADIR = 0x80 + NT_DATA_DIRECTORY + 5 * DATADIR_ENTRY_SIZE;

// The default test image with a real relocation block in .reloc (two
// HIGHLOW entries on page 0x1000) that data-directory entry 5 describes.
bytes relocated_image() {
  bytes image = build_test_image(default_test_image());
  std::memset(image.data() + RELOC_RAW, 0, 0x200);
  write_int32_le_buf(image.data() + RELOC_RAW, 0x1000);
  write_int32_le_buf(image.data() + RELOC_RAW + 4, 12);
  write_int16_le_buf(image.data() + RELOC_RAW + 8, 0x3004);
  write_int16_le_buf(image.data() + RELOC_RAW + 10, 0x3010);
  write_int32_le_buf(image.data() + RELOC_DATADIR, 0x3000);
  write_int32_le_buf(image.data() + RELOC_DATADIR + 4, 12);
  return image;
}

const char one_symbol_map[] = "  0001:00000010   add\n";

// A process may be started with no arguments at all, not even its name.
TEST(Run, EmptyArgumentVector) {
  reset_process_state();
  char* argv[] = {nullptr};
  testing::internal::CaptureStdout();
  int code = run_kolvant(0, argv);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(11, code);
  EXPECT_EQ("Incorrectly specified input file name.\n" + banner_text() + usage_text("kolvant"), out);
}

TEST(Run, UsageNamesTheProgramAsStarted) {
  reset_process_state();
  std::string name = "/opt/tools/kolvant-1.0";
  char* argv[] = {name.data(), nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(11, run_kolvant(1, argv));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("\n    kolvant-1.0 [options] <filename>\n")) << out;
}

// A directory where a file is expected: it can be opened on POSIX systems
// but not read or replaced. Reading must fail like a missing file, and no
// write may leave a temporary behind.
TEST(Run, DirectoryWhereAFileBelongs) {
  struct test_case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* out_contains;
    bool image_rebuilt;  // lib.dll replaced by the rebuilt image
    bool def_written;
  };
  const test_case cases[] = {
      {"input", {"dir"}, 1, "Read error in 'dir'.\n", false, false},
      {".MAP", {"-m", "dir", "lib.dll"}, 1, "Read error in 'dir'.\n", false, false},
      {"output image", {"-o", "dir", "lib.dll"}, 10, "Can't open 'dir' for writing!\n", false, false},
      {".DEF: the input it would replace stays",
       {"-f", "dir", "lib.dll"},
       10,
       "Can't create file 'dir'!\n",
       false,
       false},
      {"extract .RMAP",
       {"-x", "-r", "dir", "lib.dll"},
       10,
       "Can't create file 'dir'!\nCreating Relocations Map file failed.\n",
       false,
       false},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir work;
    ASSERT_TRUE(write_test_file(work.file("lib.dll"), relocated_image()));
    ASSERT_TRUE(write_text_file(work.file("lib.map"), one_symbol_map));
    ASSERT_TRUE(fs::create_directory(work.file("dir")));
    run_result r = run_in(work.path, c.args);
    EXPECT_EQ(c.exit_code, r.exit_code);
    EXPECT_NE(std::string::npos, r.out.find(c.out_contains)) << r.out;
    EXPECT_EQ(c.image_rebuilt, read_test_file(work.file("lib.dll")) != relocated_image());
    EXPECT_EQ(c.def_written, fs::exists(work.file("lib.def")));
    std::vector<std::string> want = {"dir/", "lib.dll", "lib.map"};
    if (c.def_written) want.push_back("lib.def");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, list_dir_tree(work.path));
  }
}

// A named .RMAP file that cannot be used (missing, a directory, a bad line,
// too many entries) fails the run with exit code 1 before the image is
// written: writing it with the old relocations would report success.
TEST(Run, UnusableRmapFailsTheRun) {
  struct test_case {
    const char* name;
    const char* rmap;
    std::string contents;  // written to the file unless empty
    const char* message;
  };
  std::string too_many;
  for (int i = 0; i <= MAX_RELOCATIONS; ++i) too_many += "0001:00000000 HIGHLOW\n";
  const test_case cases[] = {
      {"missing", "missing.rmap", "", "Can't open 'missing.rmap' for reading!\n"},
      {"a directory", "dir", "", "Read error in 'dir'.\n"},
      {"a bad line", "bad.rmap", "0001:00000010 HIGHLOW\n0001:00000014 NOSUCHTYPE\n",
       "Error reading relocation entry 1 (line 2)!\n"},
      {"too many entries", "many.rmap", too_many, "Too many (over 524287) relocations in .RMAP file!\n"},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir work;
    ASSERT_TRUE(write_test_file(work.file("lib.dll"), relocated_image()));
    ASSERT_TRUE(write_text_file(work.file("lib.map"), one_symbol_map));
    ASSERT_TRUE(fs::create_directory(work.file("dir")));
    if (!c.contents.empty()) {
      ASSERT_TRUE(write_text_file(work.file(c.rmap), c.contents));
    }
    run_result r = run_in(work.path, {"-r", c.rmap, "-o", "out.dll", "lib.dll"});
    EXPECT_EQ(1, r.exit_code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.message)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Placed")) << r.out;
    EXPECT_FALSE(fs::exists(work.file("out.dll")));
    EXPECT_FALSE(fs::exists(work.file("out.def")));
    EXPECT_EQ(relocated_image(), read_test_file(work.file("lib.dll")));
  }
}

// Replacing the input in place (default names on lib.dll) keeps the file's
// permission bits; a new file gets the usual ones.
TEST(Run, ReplacedImageKeepsItsPermissions) {
  scratch_dir work;
  ASSERT_TRUE(write_test_file(work.file("lib.dll"), relocated_image()));
  ASSERT_TRUE(write_text_file(work.file("lib.map"), one_symbol_map));
  ASSERT_EQ(0, chmod(work.file("lib.dll").c_str(), 0751));
  run_result r = run_in(work.path, {"lib.dll"});
  ASSERT_EQ(0, r.exit_code) << r.out;
  struct stat info {};
  ASSERT_EQ(0, stat(work.file("lib.dll").c_str(), &info));
  EXPECT_EQ(0751u, info.st_mode & 07777);
  EXPECT_NE(relocated_image(), read_test_file(work.file("lib.dll")));
  ASSERT_EQ(0, stat(work.file("lib.def").c_str(), &info));
  EXPECT_EQ(0u, info.st_mode & 0111);  // not made executable
}

// The -v banner comes first and once; the refusal path prints its own only.
TEST(Run, BannerPrintedOnce) {
  const std::string head = banner_text();
  struct test_case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
  };
  const test_case cases[] = {
      {"success", {"-v", "lib.dll"}, 0},
      {"refused option", {"-v", "-z", "lib.dll"}, 11},
      {"two names", {"-v", "lib.dll", "x"}, 11},
      {"missing input", {"-v", "none.dll"}, 1},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir work;
    ASSERT_TRUE(write_test_file(work.file("lib.dll"), relocated_image()));
    ASSERT_TRUE(write_text_file(work.file("lib.map"), one_symbol_map));
    run_result r = run_in(work.path, c.args);
    EXPECT_EQ(c.exit_code, r.exit_code);
    std::size_t first = r.out.find(head);
    ASSERT_NE(std::string::npos, first) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find(head, first + 1)) << r.out;
    if (c.exit_code != 11) {
      EXPECT_EQ(0u, first);
    }
  }
}

}  // namespace

namespace {

// The image a run writes, with the export directory's time stamp (at 0xC04:
// .edata is appended at raw 0xC00) cleared, so two runs compare equal.
bytes without_stamp(bytes image) {
  if (image.size() >= 0xC08) std::memset(image.data() + 0xC04, 0, 4);
  return image;
}

}  // namespace

// An output path that is a symbolic link is written through to the file the
// link names, and the link stays a link; a dangling link creates its file.
// Relative links count from their own directory, and chains are followed.
TEST(Run, OutputLinksAreWrittenThrough) {
  scratch_dir reference;
  ASSERT_TRUE(write_test_file(reference.file("lib.dll"), relocated_image()));
  ASSERT_TRUE(write_text_file(reference.file("lib.map"), one_symbol_map));
  ASSERT_EQ(0, run_in(reference.path, {"-o", "out.dll", "lib.dll"}).exit_code);
  const bytes want_image = without_stamp(read_test_file(reference.file("out.dll")));
  const std::string want_def = read_text_file(reference.file("out.def"));

  struct link_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link name, what it points at
    std::vector<std::string> args;
    std::string image_file;  // where the image must land
    std::string def_file;    // where the .DEF must land
  };
  const link_case cases[] = {
      {"links to existing files",
       {{"out.dll", "store/real.dll"}, {"out.def", "store/real.def"}},
       {"-o", "out.dll", "lib.dll"},
       "store/real.dll",
       "store/real.def"},
      {"dangling links create the files they name",
       {{"out.dll", "store/new.dll"}, {"out.def", "store/new.def"}},
       {"-o", "out.dll", "lib.dll"},
       "store/new.dll",
       "store/new.def"},
      {"a relative link in another directory, and a chain of two",
       {{"sub/out.dll", "../store/real.dll"}, {"hop.def", "store/real.def"}, {"out.def", "hop.def"}},
       {"-o", "sub/out.dll", "-f", "out.def", "lib.dll"},
       "store/real.dll",
       "store/real.def"},
  };
  for (const link_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir work;
    ASSERT_TRUE(fs::create_directory(work.file("store")));
    ASSERT_TRUE(fs::create_directory(work.file("sub")));
    ASSERT_TRUE(write_test_file(work.file("lib.dll"), relocated_image()));
    ASSERT_TRUE(write_text_file(work.file("lib.map"), one_symbol_map));
    ASSERT_TRUE(write_text_file(work.file("store/real.dll"), "old image"));
    ASSERT_TRUE(write_text_file(work.file("store/real.def"), "old def"));
    for (const auto& [link, target] : c.links) fs::create_symlink(target, work.file(link));
    run_result r = run_in(work.path, c.args);
    ASSERT_EQ(0, r.exit_code) << r.out;
    for (const auto& [link, target] : c.links) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(work.file(link)))) << link;
      EXPECT_EQ(fs::path(target), fs::read_symlink(work.file(link))) << link;
    }
    EXPECT_EQ(want_image, without_stamp(read_test_file(work.file(c.image_file))));
    EXPECT_EQ(want_def, read_text_file(work.file(c.def_file)));
    EXPECT_EQ(std::vector<std::string>{}, temporaries_in(work.path));
    EXPECT_EQ(relocated_image(), read_test_file(work.file("lib.dll")));
  }
}

// An input replaced in place through a link: the file behind the link gets
// the new image and keeps its permission bits, the link stays.
TEST(Run, InPlaceRunThroughALink) {
  scratch_dir work;
  ASSERT_TRUE(fs::create_directory(work.file("store")));
  ASSERT_TRUE(write_test_file(work.file("store/lib.dll"), relocated_image()));
  ASSERT_EQ(0, chmod(work.file("store/lib.dll").c_str(), 0750));
  ASSERT_TRUE(write_text_file(work.file("lib.map"), one_symbol_map));
  fs::create_symlink("store/lib.dll", work.file("lib.dll"));
  run_result r = run_in(work.path, {"lib.dll"});
  ASSERT_EQ(0, r.exit_code) << r.out;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(work.file("lib.dll"))));
  EXPECT_NE(relocated_image(), read_test_file(work.file("store/lib.dll")));
  struct stat info {};
  ASSERT_EQ(0, stat(work.file("store/lib.dll").c_str(), &info));
  EXPECT_EQ(0750u, info.st_mode & 07777);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work.file("lib.def"))));
  EXPECT_EQ(std::vector<std::string>{}, temporaries_in(work.path));
}

// A chain of links that never ends names no file: the run refuses it as a
// plain open would, and leaves both links as they were.
TEST(Run, OutputLinkLoopIsRefused) {
  scratch_dir work;
  ASSERT_TRUE(write_test_file(work.file("lib.dll"), relocated_image()));
  ASSERT_TRUE(write_text_file(work.file("lib.map"), one_symbol_map));
  fs::create_symlink("loop.dll", work.file("out.dll"));
  fs::create_symlink("out.dll", work.file("loop.dll"));
  run_result r = run_in(work.path, {"-o", "out.dll", "lib.dll"});
  EXPECT_EQ(10, r.exit_code);
  EXPECT_NE(std::string::npos, r.out.find("Can't open 'out.dll' for writing!\n")) << r.out;
  EXPECT_EQ(fs::path("loop.dll"), fs::read_symlink(work.file("out.dll")));
  EXPECT_EQ(fs::path("out.dll"), fs::read_symlink(work.file("loop.dll")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(work.file("out.def"))));
  EXPECT_EQ(std::vector<std::string>{}, temporaries_in(work.path));
}
