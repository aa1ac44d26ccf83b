// The temporary-then-rename helper behind every output file: nothing at the
// target until the commit, no temporary left over whatever happens.
#include "io/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "io/image_file.h"
#include "support/image_builder.h"
#include "support/loaded_image.h"
#include "support/process_runner.h"
#include "support/toolchain.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

bool is_temp_name(const std::string& name) {
  if (name.size() != 24 || name.compare(0, 4, ".kvt") != 0 || name.compare(20, 4, ".tmp") != 0) return false;
  for (std::size_t i = 4; i < 20; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

}  // namespace

TEST(OutputFile, NothingAtTheTargetUntilCommit) {
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string target = dir.file("lib.def");
  {
    output_file out;
    ASSERT_EQ(0, open_output_file(target.c_str(), out));
    ASSERT_NE(nullptr, out.file);
    EXPECT_EQ(target, out.target);
    EXPECT_EQ(dir.path, fs::path(out.temp).parent_path().string());
    EXPECT_TRUE(is_temp_name(fs::path(out.temp).filename().string())) << out.temp;
    std::fputs("EXPORTS\n", out.file);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(out.temp));
  }
  // Dropped without a commit: the temporary goes, no target appears.
  EXPECT_EQ(std::vector<std::string>{}, entries(dir.path));

  {
    output_file out;
    ASSERT_EQ(0, open_output_file(target.c_str(), out));
    std::fputs("EXPORTS\n", out.file);
    EXPECT_EQ(0, commit_output_file(out));
  }
  EXPECT_EQ("EXPORTS\n", read_text_file(target));
  EXPECT_EQ(std::vector<std::string>{"lib.def"}, entries(dir.path));
}

TEST(OutputFile, AnUncommittedReplacementLeavesTheOldFile) {
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string target = dir.file("lib.map");
  ASSERT_TRUE(write_text_file(target, "old contents\n"));
  {
    output_file out;
    ASSERT_EQ(0, open_output_file(target.c_str(), out));
    std::fputs("half of the new", out.file);
  }
  EXPECT_EQ("old contents\n", read_text_file(target));
  EXPECT_EQ(std::vector<std::string>{"lib.map"}, entries(dir.path));
}

TEST(OutputFile, FailedCommitRemovesTheTemporary) {
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string target = dir.file("lib.rmap");
  {
    output_file out;
    ASSERT_EQ(0, open_output_file(target.c_str(), out));
    std::fputs("text", out.file);
    // A directory appearing at the target after the open: the rename cannot replace it.
    ASSERT_TRUE(fs::create_directory(target));
    EXPECT_EQ(-5, commit_output_file(out));
  }
  EXPECT_EQ(std::vector<std::string>{"lib.rmap"}, entries(dir.path));
  EXPECT_TRUE(fs::is_directory(target));
}

// A directory at the target is refused at once, as a plain open refuses it;
// a device or FIFO is written through and stays what it is.
TEST(OutputFile, TargetsThatAreNotRegularFiles) {
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string directory = dir.file("lib.def");
  ASSERT_TRUE(fs::create_directory(directory));
  {
    output_file out;
    EXPECT_EQ(-1, open_output_file(directory.c_str(), out));
    EXPECT_EQ(nullptr, out.file);
  }
  EXPECT_TRUE(fs::is_directory(directory));

  // The system's null device is a real device node, which renaming over would delete.
  {
    output_file out;
    ASSERT_EQ(0, open_output_file("/dev/null", out));
    EXPECT_TRUE(out.temp.empty());
    std::fputs("EXPORTS\n", out.file);
    EXPECT_EQ(0, commit_output_file(out));
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  std::string fifo = dir.file("lib.map");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::string received;
  std::thread reader([&] { received = read_text_file(fifo); });
  {
    output_file out;
    ASSERT_EQ(0, open_output_file(fifo.c_str(), out));
    std::fputs("through the pipe\n", out.file);
    EXPECT_EQ(0, commit_output_file(out));
  }
  reader.join();
  EXPECT_EQ("through the pipe\n", received);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ((std::vector<std::string>{"lib.def", "lib.map"}), [&] {
    std::vector<std::string> names = entries(dir.path);
    std::sort(names.begin(), names.end());
    return names;
  }());
}

TEST(OutputFile, TargetsThatAPlainWriteCouldCreate) {
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  struct test_case {
    const char* name;
    std::string file_name;
  };
  const test_case cases[] = {
      // The temporary must not need more room in a name than the target.
      {"name at the length limit", std::string(251, 'n') + ".dll"},
      // On POSIX a backslash is an ordinary character of a file name.
      {"backslash in the name", "odd\\name.dll"},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = dir.file(c.file_name);
    std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
    image_buffer image(new std::uint8_t[5]{1, 2, 3, 4, 5});
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, save_image_output(target.c_str(), image, 5));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(bytes, read_test_file(target));
    EXPECT_EQ(std::vector<std::string>{c.file_name}, entries(dir.path));
    std::remove(target.c_str());
  }
}

// A bare file name puts the temporary in the current directory.
TEST(OutputFile, RelativeTargetWithoutDirectory) {
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  current_dir_guard inside(dir.path);
  ASSERT_TRUE(inside.entered);
  {
    output_file out;
    ASSERT_EQ(0, open_output_file("lib.def", out));
    EXPECT_TRUE(is_temp_name(out.temp)) << out.temp;
    std::fputs("x", out.file);
    EXPECT_EQ(0, commit_output_file(out));
  }
  EXPECT_EQ("x", read_text_file(dir.file("lib.def")));
  EXPECT_EQ(std::vector<std::string>{"lib.def"}, entries(dir.path));
}

TEST(OutputFile, OpenFailsQuietlyWhereNothingCanBeCreated) {
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  output_file out;
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, open_output_file(dir.file("missing/lib.def").c_str(), out));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(nullptr, out.file);
  EXPECT_TRUE(out.temp.empty());
}

// The temporary is found through the directory it was made in: when that
// directory is moved away during the write, the commit fails (the path no
// longer leads to the target) and the temporary goes all the same, from
// the directory's new place.
TEST(OutputFile, AMovedDirectoryKeepsNoTemporary) {
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    ASSERT_TRUE(fs::create_directory(dir.file("sub")));
    std::string target = dir.file("sub/lib.def");
    ASSERT_TRUE(write_text_file(target, "old contents\n"));
    {
      output_file out;
      ASSERT_EQ(0, open_output_file(target.c_str(), out));
      std::fputs("new contents\n", out.file);
      fs::rename(dir.file("sub"), dir.file("moved"));
      if (commit) {
        EXPECT_EQ(-5, commit_output_file(out));
      }
    }
    EXPECT_EQ(std::vector<std::string>{"lib.def"}, entries(dir.file("moved")));
    EXPECT_EQ("old contents\n", read_text_file(dir.file("moved/lib.def")));
    fs::remove_all(dir.file("moved"));
  }
}
