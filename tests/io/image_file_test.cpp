// Loading and saving the image. The save paths are driven into real
// failures (a file-size limit, a directory that refuses writes, a target
// that is a directory) to show that the user's old file always survives and
// that no temporary file is left behind.
#include "io/image_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "io/messages.h"
#include "support/image_builder.h"
#include "support/loaded_image.h"
#include "support/process_runner.h"
#include "support/process_state.h"
#include "support/toolchain.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

image_buffer buffer_of(const std::vector<std::uint8_t>& bytes) {
  image_buffer image(new std::uint8_t[bytes.size() + 1]());
  if (!bytes.empty()) std::memcpy(image.get(), bytes.data(), bytes.size());
  return image;
}

unsigned permission_bits(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
  return st.st_mode & 07777;
}

struct child_outcome {
  bool exited = false;
  int code = -1;
  std::string out;  // what the child printed on standard output
};

// Runs `body` in a forked child whose standard output is a pipe (a pipe is
// not subject to the child's file-size limit). The child's exit code is what
// `body` returns.
child_outcome run_in_child(const std::function<int()>& body) {
  child_outcome outcome;
  int fds[2];
  if (pipe(fds) != 0) return outcome;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return outcome;
  }
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    close(fds[1]);
    int code = body();
    std::fflush(stdout);
    _exit(code);
  }
  close(fds[1]);
  char chunk[512];
  ssize_t got;
  while ((got = read(fds[0], chunk, sizeof chunk)) > 0)
    outcome.out.append(chunk, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    outcome.exited = true;
    outcome.code = WEXITSTATUS(status);
  }
  return outcome;
}

// The child's report of one write: the status as a positive number, plus
// 0x40 when the caller's handle was not emptied.
int write_and_report(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  image_buffer image = buffer_of(bytes);
  int status = save_image_output(path.c_str(), image, static_cast<std::uint32_t>(bytes.size()));
  return -status + (image ? 0x40 : 0);
}

constexpr int CHILD_CANNOT_DROP_ROOT = 99;

// Root writes through any permission bits. A child that must meet them as an
// ordinary user gives up root for "nobody" first.
bool drop_root_in_child() {
  if (geteuid() != 0) return true;
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const passwd* pw = getpwnam("nobody")) {
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && geteuid() != 0;
}

}  // namespace

TEST(ImageFile, ReadLoadsTheWholeFileFollowedByZeroSlack) {
  struct test_case {
    const char* name;
    std::size_t size;
  };
  const test_case cases[] = {{"one byte", 1}, {"ten bytes", 10}, {"a page and a bit", 4097}};
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    verbose = 1;
    std::vector<std::uint8_t> bytes = pattern(c.size, 0x31);
    std::string path = dir.file("in.dll");
    ASSERT_TRUE(write_test_file(path, bytes));
    image_buffer image;
    testing::internal::CaptureStdout();
    std::int32_t length = read_file_to_memory(path.c_str(), image);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    ASSERT_EQ(static_cast<std::int32_t>(c.size), length);
    ASSERT_TRUE(image);
    EXPECT_EQ(0, std::memcmp(bytes.data(), image.get(), c.size));
    // Header probes past the end of a short file must see zeroes.
    for (std::uint32_t i = 0; i < IMAGE_SLACK_SIZE; ++i) {
      ASSERT_EQ(0, image[c.size + i]) << "slack byte " << i;
    }
  }
}

TEST(ImageFile, ReadFailuresLeaveTheHandleEmpty) {
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string empty = dir.file("empty.dll");
  ASSERT_TRUE(write_test_file(empty, {}));
  std::string missing = dir.file("missing.dll");
  std::string directory = dir.file("sub.dll");
  ASSERT_TRUE(fs::create_directory(directory));
  struct test_case {
    const char* name;
    std::string path;
    std::int32_t want;
    std::string want_out;
  };
  const test_case cases[] = {
      {"empty file", empty, -4, "Read error in '" + empty + "'.\n"},
      {"missing file", missing, -1, "Can't open '" + missing + "' for reading!\n"},
      {"directory", directory, -4, "Read error in '" + directory + "'.\n"},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int v = 0; v <= 1; ++v) {
      reset_process_state();
      verbose = v;  // these messages have no hint line
      image_buffer image(new std::uint8_t[16]());
      testing::internal::CaptureStdout();
      std::int32_t length = read_file_to_memory(c.path.c_str(), image);
      EXPECT_EQ(c.want_out, testing::internal::GetCapturedStdout());
      EXPECT_EQ(c.want, length);
      EXPECT_FALSE(image);
    }
  }
}

TEST(ImageFile, WriteRoundTripsAndEmptiesTheHandle) {
  reset_process_state();
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string path = dir.file("out.dll");
  std::vector<std::uint8_t> bytes = build_test_image(default_test_image());
  image_buffer image = buffer_of(bytes);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, save_image_output(path.c_str(), image, static_cast<std::uint32_t>(bytes.size())));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_FALSE(image);
  EXPECT_EQ(bytes, read_test_file(path));
  EXPECT_TRUE(temporaries_in(dir.path).empty());

  image_buffer back;
  ASSERT_EQ(static_cast<std::int32_t>(bytes.size()), read_file_to_memory(path.c_str(), back));
  EXPECT_EQ(0, std::memcmp(bytes.data(), back.get(), bytes.size()));
}

// The run may name the input image as its output: the file then holds the
// new bytes, not a mix.
TEST(ImageFile, WriteOverTheInputReplacesIt) {
  reset_process_state();
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string path = dir.file("lib.dll");
  ASSERT_TRUE(write_test_file(path, pattern(0x1000, 0x10)));
  image_buffer image;
  std::int32_t length = read_file_to_memory(path.c_str(), image);
  ASSERT_EQ(0x1000, length);
  std::vector<std::uint8_t> grown = pattern(0x1400, 0x77);
  image_buffer replacement = buffer_of(grown);
  image.reset();
  EXPECT_EQ(0, save_image_output(path.c_str(), replacement, 0x1400));
  EXPECT_FALSE(replacement);
  EXPECT_EQ(grown, read_test_file(path));
  // A shorter image leaves no tail of the old one.
  std::vector<std::uint8_t> shrunk = pattern(0x10, 0x55);
  image_buffer small = buffer_of(shrunk);
  EXPECT_EQ(0, save_image_output(path.c_str(), small, 0x10));
  EXPECT_EQ(shrunk, read_test_file(path));
  EXPECT_TRUE(temporaries_in(dir.path).empty());
}

TEST(ImageFile, WriteKeepsThePermissionBitsOfAReplacedFile) {
  const unsigned modes[] = {0640, 0600, 0755, 0604};
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  for (unsigned mode : modes) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    std::string path = dir.file("keep.dll");
    ASSERT_TRUE(write_test_file(path, pattern(100, 1)));
    ASSERT_EQ(0, chmod(path.c_str(), mode));
    image_buffer image = buffer_of(pattern(200, 2));
    EXPECT_EQ(0, save_image_output(path.c_str(), image, 200));
    EXPECT_EQ(pattern(200, 2), read_test_file(path));
    EXPECT_EQ(mode, permission_bits(path));
    std::remove(path.c_str());
  }
  // A new file gets what the umask allows, as a plain creation would.
  mode_t saved = umask(027);
  std::string fresh = dir.file("fresh.dll");
  image_buffer image = buffer_of(pattern(10, 3));
  EXPECT_EQ(0, save_image_output(fresh.c_str(), image, 10));
  umask(saved);
  EXPECT_EQ(0640u, permission_bits(fresh));
}

// Writes that really fail part-way: the child may write at most `limit`
// bytes to any file. The old target must come through byte for byte.
TEST(ImageFile, WriteBeyondTheFileSizeLimitKeepsTheOldFile) {
  struct test_case {
    const char* name;
    rlim_t limit;
    std::size_t new_size;
    bool target_exists;
  };
  const test_case cases[] = {
      {"image larger than the stream buffer", 1000, 0x2000, true},
      {"image that fails only when flushed", 100, 600, true},
      {"no old file: none appears", 1000, 0x2000, false},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_process_state();
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string path = dir.file("lib.dll");
    std::vector<std::uint8_t> old = pattern(0x600, 0x21);
    if (c.target_exists) {
      ASSERT_TRUE(write_test_file(path, old));
    }
    std::vector<std::uint8_t> bytes = pattern(c.new_size, 0x42);
    child_outcome child = run_in_child([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{c.limit, c.limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 98;
      verbose = 1;  // a write error has no hint line
      return write_and_report(path, bytes);
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(5, child.code) << "status -5 with the handle emptied";
    EXPECT_EQ("Write error in '" + path + "'.\n", child.out);
    if (c.target_exists) {
      EXPECT_EQ(old, read_test_file(path));
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(std::vector<std::string>{}, temporaries_in(dir.path));
  }
}

// A directory that refuses new entries: nothing can be created beside the
// target, so the write fails before the old file is touched.
TEST(ImageFile, WriteIntoAReadOnlyDirectoryFailsCleanly) {
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_EQ(0, chmod(dir.path.c_str(), 0755));  // "nobody" must reach the subdirectory
  std::string locked = dir.file("locked");
  ASSERT_TRUE(fs::create_directory(locked));
  std::string existing = locked + "/lib.dll";
  std::string fresh = locked + "/new.dll";
  std::vector<std::uint8_t> old = pattern(0x300, 0x61);
  ASSERT_TRUE(write_test_file(existing, old));
  ASSERT_EQ(0, chmod(existing.c_str(), 0666));
  ASSERT_EQ(0, chmod(locked.c_str(), 0555));
  // Writable again on the way out, or the directory could not be removed.
  struct unlock_on_exit {
    std::string path;
    ~unlock_on_exit() { chmod(path.c_str(), 0755); }
  } unlock{locked};

  struct test_case {
    const char* name;
    std::string path;
  };
  const test_case cases[] = {{"existing target", existing}, {"new target", fresh}};
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int v = 0; v <= 1; ++v) {
      SCOPED_TRACE(v ? "verbose" : "quiet");
      reset_process_state();
      child_outcome child = run_in_child([&] {
        if (!drop_root_in_child()) return CHILD_CANNOT_DROP_ROOT;
        verbose = v;
        return write_and_report(c.path, pattern(0x500, 0x13));
      });
      ASSERT_TRUE(child.exited);
      if (child.code == CHILD_CANNOT_DROP_ROOT) {
        GTEST_SKIP() << "running as root and cannot switch to the user 'nobody', so no directory refuses "
                        "writes here; the read-only directory case is NOT tested";
      }
      EXPECT_EQ(1, child.code) << "status -1 with the handle emptied";
      EXPECT_EQ("Can't open '" + c.path + "' for writing!\n" +
                    (v ? "Check if it's not read-only, and you have rights to write it.\n" : ""),
                child.out);
    }
  }
  EXPECT_EQ(old, read_test_file(existing));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(std::vector<std::string>{}, temporaries_in(locked));
}

// A file the user may not write is not replaced behind its back, even
// though its directory would allow a new entry.
TEST(ImageFile, WriteOverAReadOnlyFileIsRefused) {
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_EQ(0, chmod(dir.path.c_str(), 0777));
  std::string path = dir.file("lib.dll");
  std::vector<std::uint8_t> old = pattern(0x300, 0x71);
  ASSERT_TRUE(write_test_file(path, old));
  ASSERT_EQ(0, chmod(path.c_str(), 0444));
  reset_process_state();
  child_outcome child = run_in_child([&] {
    if (!drop_root_in_child()) return CHILD_CANNOT_DROP_ROOT;
    verbose = 1;
    return write_and_report(path, pattern(0x500, 0x13));
  });
  ASSERT_TRUE(child.exited);
  if (child.code == CHILD_CANNOT_DROP_ROOT) {
    GTEST_SKIP() << "running as root and cannot switch to the user 'nobody', so permission bits do not "
                    "refuse writes here; the read-only file case is NOT tested";
  }
  EXPECT_EQ(1, child.code) << "status -1 with the handle emptied";
  EXPECT_EQ("Can't open '" + path +
                "' for writing!\nCheck if it's not read-only, and you have rights to write it.\n",
            child.out);
  EXPECT_EQ(old, read_test_file(path));
  EXPECT_EQ(0444u, permission_bits(path));
  EXPECT_EQ(std::vector<std::string>{}, temporaries_in(dir.path));
}

// Failures that need no special rights: a directory that does not exist,
// and a target that is itself a directory (the final rename fails).
TEST(ImageFile, WriteToAnImpossibleTarget) {
  temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string nowhere = dir.file("no/such/dir/lib.dll");
  std::string directory = dir.file("lib.dll");
  ASSERT_TRUE(fs::create_directory(directory));
  ASSERT_TRUE(write_test_file(directory + "/inside.txt", pattern(5, 9)));
  struct test_case {
    const char* name;
    std::string path;
    int want;
    std::string want_out;
    std::string want_hint;
  };
  const test_case cases[] = {
      {"missing directory", nowhere, -1, "Can't open '" + nowhere + "' for writing!\n",
       "Check if it's not read-only, and you have rights to write it.\n"},
      {"target is a directory", directory, -1, "Can't open '" + directory + "' for writing!\n",
       "Check if it's not read-only, and you have rights to write it.\n"},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int v = 0; v <= 1; ++v) {
      SCOPED_TRACE(v ? "verbose" : "quiet");
      reset_process_state();
      verbose = v;
      image_buffer image = buffer_of(pattern(0x200, 4));
      testing::internal::CaptureStdout();
      int status = save_image_output(c.path.c_str(), image, 0x200);
      EXPECT_EQ(v ? c.want_out + c.want_hint : c.want_out, testing::internal::GetCapturedStdout());
      EXPECT_EQ(c.want, status);
      EXPECT_FALSE(image);
    }
  }
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_EQ(pattern(5, 9), read_test_file(directory + "/inside.txt"));
  EXPECT_EQ(std::vector<std::string>{}, temporaries_in(dir.path));
  EXPECT_FALSE(fs::exists(dir.file("no")));
}
