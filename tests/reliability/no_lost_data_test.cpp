// The kolvant executable under conditions that break a write part-way: a
// file-size limit that hits while one particular output file is written, and
// SIGKILL at random moments of a run. Whatever happens, every file at an
// output path is either the user's old file or the complete new one, and the
// input image is never touched unless it is itself the named output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pe/pe.h"
#include "support/image_builder.h"
#include "support/loaded_image.h"
#include "support/process_runner.h"
#include "support/process_state.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<std::uint8_t>;

// ---- files ----

// Whole-file reads and writes fast enough for images of tens of megabytes.
bytes slurp(const std::string& path) {
  bytes data;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return data;
  char chunk[1 << 16];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + got);
  std::fclose(f);
  return data;
}

bool put_file(const std::string& path, const bytes& data) { return write_test_file(path, data); }

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// The export directory's TimeDateStamp is the time of the run; two runs of
// the same input differ only there.
constexpr std::uint32_t EXPORT_STAMP_OFFSET = ED_TIME_DATE_STAMP;

// Raw offset of .edata in an image, found as the tool finds it, or 0.
std::uint32_t edata_raw_offset(const bytes& image) {
  reset_process_state();
  image_buffer buffer = image_with_slack(image);
  if (read_sections_list(buffer.get(), static_cast<std::uint32_t>(image.size()), peinfo) != 0) return 0;
  int index = get_section_index(".edata", peinfo);
  std::uint32_t raw = index > 0 ? peinfo.sections[index]->raw_offset : 0;
  reset_process_state();
  return raw;
}

bool same_image_but_stamp(const bytes& a, const bytes& b, std::uint32_t edata_raw) {
  if (a.size() != b.size()) return false;
  std::size_t stamp = static_cast<std::size_t>(edata_raw) + EXPORT_STAMP_OFFSET;
  if (stamp + 4 > a.size()) return a == b;
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(stamp), b.begin()) &&
         std::equal(a.begin() + static_cast<std::ptrdiff_t>(stamp + 4), a.end(),
                    b.begin() + static_cast<std::ptrdiff_t>(stamp + 4));
}

// ---- the executable as a child ----

// Starts KOLVANT_EXE in `dir` with at most `file_size_limit` bytes per file
// it writes (SIGXFSZ ignored, so an oversized write fails with EFBIG instead
// of killing the process). Standard output goes to `out_fd` (or /dev/null).
// The native executable is meant here, not a launcher: limits and signals
// are POSIX matters.
pid_t start_kolvant(const std::string& dir, const std::vector<std::string>& args, rlim_t file_size_limit,
                    int out_fd) {
  std::vector<std::string> words = {KOLVANT_EXE};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDERR_FILENO);
  }
  dup2(out_fd >= 0 ? out_fd : null_fd, STDOUT_FILENO);
  if (chdir(dir.c_str()) != 0) _exit(126);
  if (file_size_limit != RLIM_INFINITY) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{file_size_limit, file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
  }
  execv(argv[0], argv.data());
  _exit(127);
}

struct run_outcome {
  int exit_code = -1;  // exit status, or 128 + signal
  std::string out;
};

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

run_outcome run_limited(const std::string& dir, const std::vector<std::string>& args,
                        rlim_t file_size_limit = RLIM_INFINITY) {
  run_outcome r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = start_kolvant(dir, args, file_size_limit, fds[1]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return r;
  }
  char chunk[4096];
  ssize_t got;
  while ((got = read(fds[0], chunk, sizeof chunk)) > 0) r.out.append(chunk, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = decode_status(status);
  return r;
}

// ---- fixtures ----

// The default test image (.text, .data, .reloc, no .edata), so a normal
// run appends .edata.
bytes plain_image() { return build_test_image(default_test_image()); }

// `count` exports with 8-character names on distinct offsets of .text.
std::string map_of(int count) {
  std::string text = "lib\n\n  Address         Publics by Name\n\n";
  char line[64];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "  0001:%08X   fn%06d\n", static_cast<unsigned>(i * 4), i);
    text += line;
  }
  return text;
}

// An image for extract mode: .reloc holds one block of `relocations`
// HIGHLOW entries on page 0x1000 (inside .text), and .edata's directory
// declares `functions` functions.
bytes extract_image(int relocations, int functions) {
  test_image_desc desc;
  desc.sections = {
      {".text", 0x1000, 0x1000, 0x400, 0x400, 0x60000020},
      {".data", 0x2000, 0x0100, 0x800, 0x200, 0xC0000040},
      {".reloc", 0x3000, 0x0800, 0xA00, 0x800, 0x42000040},
      {".edata", 0x4000, 0x0200, 0x1200, 0x200, 0x40000040},
  };
  bytes image = build_test_image(desc);
  std::uint8_t* reloc = image.data() + 0xA00;
  std::memset(reloc, 0, 0x800);
  std::uint32_t size = RELOC_BLOCK_HEADER_SIZE +
                       RELOC_ENTRY_SIZE * static_cast<std::uint32_t>(relocations + (relocations & 1));
  write_int32_le_buf(reloc, 0x1000);
  write_int32_le_buf(reloc + 4, size);
  for (int i = 0; i < relocations; ++i)
    write_int16_le_buf(reloc + 8 + 2 * i, 0x3000 | static_cast<std::uint32_t>(i * 4));
  std::memset(image.data() + 0x1200, 0, 0x200);
  write_int32_le_buf(image.data() + 0x1200 + ED_NUMBER_OF_FUNCTIONS, static_cast<std::uint32_t>(functions));
  return image;
}

struct prepared_file {
  std::string name;
  bytes data;
};

// The files a run leaves, by name, after a clean run on `inputs` in a fresh
// directory.
std::vector<prepared_file> reference_run(const std::vector<prepared_file>& inputs,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>& outputs, run_outcome& outcome) {
  scratch_dir dir;
  for (const prepared_file& f : inputs) put_file(dir.file(f.name), f.data);
  outcome = run_limited(dir.path, args);
  std::vector<prepared_file> result;
  for (const std::string& name : outputs) result.push_back({name, slurp(dir.file(name))});
  return result;
}

}  // namespace

// A file-size limit that the chosen output file exceeds and every file
// written before it does not. The limit counts per file, so each case sizes
// its files: many exports make the .DEF text larger than the image; many
// relocations make the .RMAP larger than a .MAP of two placeholders, and
// many placeholder functions the other way round.
TEST(NoLostData, FileSizeLimitDuringEachWrite) {
  const bytes old_output = text_bytes("an older image that must survive\n");
  const bytes old_def = text_bytes("LIBRARY     old.dll\n\nEXPORTS\n    old\n");
  const bytes old_map = text_bytes("old map\n");
  const bytes old_rmap = text_bytes("; old rmap\n");
  struct test_case {
    const char* name;
    bytes image;
    std::string map;  // "" in extract mode: no .MAP is read
    std::vector<std::string> args;
    rlim_t limit;
    int want_exit;
    std::string want_tail;               // how standard output ends
    std::vector<std::string> kept;       // outputs that must still hold their old bytes
    std::vector<std::string> rewritten;  // outputs that must equal the clean run's
  };
  const test_case cases[] = {
      {"image over the limit, separate output",
       plain_image(),
       map_of(20),
       {"-o", "out.dll", "lib.dll"},
       2000,
       10,
       "Write error in 'out.dll'.\n",
       {"out.dll", "out.def"},
       {}},
      {"image over the limit, output is the input",
       plain_image(),
       map_of(20),
       {"lib.dll"},
       2000,
       10,
       "Write error in 'lib.dll'.\n",
       {"lib.def"},
       {}},
      {".DEF over the limit after the image",
       plain_image(),
       map_of(1000),
       {"-o", "out.dll", "lib.dll"},
       40000,
       10,
       "Write error in 'out.def'.\n",
       {"out.def"},
       {"out.dll"}},
      {".RMAP over the limit in extract mode",
       extract_image(1000, 2),
       "",
       {"-x", "-r", "lib.rmap", "-m", "lib.map", "lib.dll"},
       10000,
       10,
       "Write error in 'lib.rmap'.\nCreating Relocations Map file failed.\n"
       "Exports section '.edata' located at RAW 00001200h.\n"
       "Reading export section from PE is NOT SUPPORTED (yet)!\nWritten 2 names into .MAP file.\n",
       {"lib.rmap"},
       {"lib.map"}},
      {".MAP over the limit in extract mode",
       extract_image(2, 1000),
       "",
       {"-x", "-r", "lib.rmap", "-m", "lib.map", "lib.dll"},
       10000,
       11,
       "Write error in 'lib.map'.\nCreating Exports Map file failed.\n",
       {"lib.map"},
       {"lib.rmap"}},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<prepared_file> inputs = {{"lib.dll", c.image}};
    if (!c.map.empty()) inputs.push_back({"lib.map", text_bytes(c.map)});
    std::vector<std::string> outputs = c.kept;
    outputs.insert(outputs.end(), c.rewritten.begin(), c.rewritten.end());
    run_outcome clean;
    std::vector<prepared_file> want_new = reference_run(inputs, c.args, c.rewritten, clean);
    ASSERT_EQ(0, clean.exit_code) << clean.out;
    for (const prepared_file& f : want_new) {
      // Each file of the clean run must fit the limit, or the case would
      // not show which write failed.
      EXPECT_LT(f.data.size(), c.limit) << f.name;
      EXPECT_FALSE(f.data.empty()) << f.name;
    }

    scratch_dir dir;
    for (const prepared_file& f : inputs) ASSERT_TRUE(put_file(dir.file(f.name), f.data));
    auto old_bytes_of = [&](const std::string& name) {
      if (name == "lib.dll") return c.image;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".def") == 0) return old_def;
      if (name == "lib.map") return old_map;
      if (name == "lib.rmap") return old_rmap;
      return old_output;
    };
    for (const std::string& name : outputs) {
      if (name != "lib.dll") {
        ASSERT_TRUE(put_file(dir.file(name), old_bytes_of(name)));
      }
    }

    run_outcome r = run_limited(dir.path, c.args, c.limit);
    EXPECT_EQ(c.want_exit, r.exit_code) << r.out;
    ASSERT_GE(r.out.size(), c.want_tail.size()) << r.out;
    EXPECT_EQ(c.want_tail, r.out.substr(r.out.size() - c.want_tail.size())) << r.out;
    EXPECT_EQ(c.image, slurp(dir.file("lib.dll"))) << "the input image changed";
    for (const std::string& name : c.kept) EXPECT_EQ(old_bytes_of(name), slurp(dir.file(name))) << name;
    for (const prepared_file& f : want_new) {
      bytes have = slurp(dir.file(f.name));
      if (f.name.size() > 4 && f.name.compare(f.name.size() - 4, 4, ".dll") == 0) {
        EXPECT_TRUE(same_image_but_stamp(f.data, have, edata_raw_offset(f.data))) << f.name;
      } else {
        EXPECT_EQ(f.data, have) << f.name;
      }
    }
    EXPECT_EQ(std::vector<std::string>{}, temporaries_in(dir.path));
  }
}

namespace {

// How SIGKILLed runs left their output path.
struct kill_statistics {
  int iterations = 0;
  int old_file = 0;  // the target still held the old bytes
  int new_file = 0;  // the target held the complete new output
  int torn = 0;      // anything else: a lost or partial file
  int input_changed = 0;
  int leftovers = 0;  // temporaries left beside the target (nothing can remove them after SIGKILL)
};

using run_clock = std::chrono::steady_clock;

// Watches a directory for the writer's temporaries being created and for
// files being renamed into place.
struct directory_watch {
  int fd = -1;
  explicit directory_watch(const std::string& dir) {
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      close(fd);
      fd = -1;
    }
  }
  ~directory_watch() {
    if (fd >= 0) close(fd);
  }
  directory_watch(const directory_watch&) = delete;
  directory_watch& operator=(const directory_watch&) = delete;

  void drain() {
    alignas(inotify_event) char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
  }

  // Waits up to `timeout` for a temporary to be created (want_rename_of
  // empty) or for `want_rename_of` to be renamed into place. Returns the
  // moment it was seen, or nothing.
  std::optional<run_clock::time_point> wait_for(const std::string& want_rename_of,
                                                std::chrono::milliseconds timeout) {
    auto deadline = run_clock::now() + timeout;
    alignas(inotify_event) char buffer[4096];
    while (run_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5) <= 0) continue;
      ssize_t got = read(fd, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const inotify_event* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->len == 0) continue;
        if (want_rename_of.empty() ? (e->mask & IN_CREATE) && is_temporary_name(e->name)
                                   : (e->mask & IN_MOVED_TO) && want_rename_of == e->name)
          return run_clock::now();
      }
    }
    return std::nullopt;
  }
};

struct run_timing {
  std::chrono::microseconds whole{0};        // start of the child to its end
  std::chrono::microseconds image_write{0};  // image temporary created to renamed over the target
};

// The median timing of three complete runs; `before` runs ahead of each.
run_timing median_timing(const std::string& dir, const std::vector<std::string>& args,
                         const std::string& target, const std::function<void()>& before) {
  std::vector<std::chrono::microseconds> whole;
  std::vector<std::chrono::microseconds> writes;
  for (int i = 0; i < 3; ++i) {
    before();
    directory_watch watch(dir);
    auto start = run_clock::now();
    pid_t pid = start_kolvant(dir, args, RLIM_INFINITY, -1);
    std::optional<run_clock::time_point> created = watch.wait_for("", std::chrono::seconds(20));
    std::optional<run_clock::time_point> renamed = watch.wait_for(target, std::chrono::seconds(20));
    int status = 0;
    waitpid(pid, &status, 0);
    auto end = run_clock::now();
    whole.push_back(std::chrono::duration_cast<std::chrono::microseconds>(end - start));
    if (created && renamed)
      writes.push_back(std::chrono::duration_cast<std::chrono::microseconds>(*renamed - *created));
  }
  std::sort(whole.begin(), whole.end());
  std::sort(writes.begin(), writes.end());
  run_timing t;
  t.whole = whole[1];
  if (!writes.empty()) t.image_write = writes[writes.size() / 2];
  return t;
}

// The image large enough that writing it takes measurable time: 8 MB of
// overlay after the last section, which the new .edata body is inserted in
// front of.
bytes big_image() {
  test_image_desc desc = default_test_image();
  desc.trailing_bytes = 8u << 20;
  bytes image = build_test_image(desc);
  for (std::size_t i = image.size() - desc.trailing_bytes; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>(i * 131 >> 7);
  return image;
}

struct kill_case {
  std::vector<std::string> args;
  bytes input;         // lib.dll
  std::string target;  // the output image
  bytes old_target;    // what the target holds before each run
  bytes new_target;    // what a complete run writes there
  std::string def;     // the .DEF the run writes
  bytes old_def;
  bytes new_def;
};

// Kills runs at random moments. Half of the runs are killed anywhere in 0
// to 1.5 times a typical run, spread evenly in random order, so that kills
// before anything was written and after the end are among them even when
// the runs are slower than the calibration said. The other half are killed
// at a random moment of the image write itself, counted from the creation
// of its temporary, which the directory watch reports: that window is a
// few milliseconds of a run, and random kills alone would seldom meet it.
kill_statistics kill_runs_at_random(const std::string& dir, const kill_case& k, int iterations,
                                    unsigned seed) {
  kill_statistics stats;
  const std::uint32_t edata_raw = edata_raw_offset(k.new_target);
  const std::string input_path = dir + "/lib.dll";
  const std::string target_path = dir + "/" + k.target;
  const std::string def_path = dir + "/" + k.def;
  // Files are put back only when a run changed them: rewriting megabytes
  // every time would cost more than the runs.
  bool input_dirty = true;
  bool target_dirty = true;
  auto restore = [&] {
    if (input_dirty) put_file(input_path, k.input);
    if (target_dirty && target_path != input_path) put_file(target_path, k.old_target);
    put_file(def_path, k.old_def);
    input_dirty = target_dirty = false;
  };
  run_timing typical = median_timing(dir, k.args, k.target, [&] {
    input_dirty = target_dirty = true;
    restore();
  });
  input_dirty = target_dirty = true;
  const long long longest = typical.whole.count() * 3 / 2;
  const long long write_window = typical.image_write.count() > 0 ? typical.image_write.count() : 1000;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  const int anywhere = iterations / 2;
  std::vector<long long> delays;
  for (int i = 0; i < anywhere; ++i)
    delays.push_back(static_cast<long long>((i + within(rng)) / anywhere * static_cast<double>(longest)));
  std::shuffle(delays.begin(), delays.end(), rng);
  for (int i = anywhere; i < iterations; ++i)
    delays.push_back(static_cast<long long>(within(rng) * write_window));

  for (int i = 0; i < iterations; ++i) {
    restore();
    const bool during_write = i >= anywhere;
    long long wait_us = delays[static_cast<std::size_t>(i)];
    directory_watch watch(dir);
    pid_t pid = start_kolvant(dir, k.args, RLIM_INFINITY, -1);
    if (during_write) watch.wait_for("", std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ++stats.iterations;
    bytes have = slurp(target_path);
    if (have == k.old_target) {
      ++stats.old_file;
    } else if (same_image_but_stamp(k.new_target, have, edata_raw)) {
      ++stats.new_file;
      target_dirty = true;
    } else {
      ++stats.torn;
      target_dirty = true;
      ADD_FAILURE() << "killed " << wait_us << " us after "
                    << (during_write ? "the write began" : "the start") << ", the target holds "
                    << have.size() << " bytes, neither file";
    }
    if (target_path == input_path) {
      input_dirty = target_dirty;
    } else if (slurp(input_path) != k.input) {
      ++stats.input_changed;
      input_dirty = true;
    }
    bytes def_now = slurp(def_path);
    EXPECT_TRUE(def_now == k.old_def || def_now == k.new_def)
        << "killed " << wait_us << " us in, the .DEF is torn";
    std::vector<std::string> left = temporaries_in(dir);
    stats.leftovers += static_cast<int>(left.size());
    for (const std::string& name : left) fs::remove(dir + "/" + name);
  }
  std::printf(
      "[ kills    ] %s: %d runs (typical %lld us, image write %lld us), %d killed anywhere, %d during the "
      "write: "
      "%d old, %d new, %d torn; %d temporaries left\n",
      k.target.c_str(), stats.iterations, static_cast<long long>(typical.whole.count()), write_window,
      anywhere, iterations - anywhere, stats.old_file, stats.new_file, stats.torn, stats.leftovers);
  return stats;
}

}  // namespace

// SIGKILL can stop a run anywhere, also in the middle of writing the image.
// The target path must then hold the old file or the whole new one, never
// a part; a temporary may stay behind (nothing can remove it), but beside
// the target, not in its place.
TEST(NoLostData, KilledRunsLeaveTheOldFileOrTheWholeNewOne) {
  const bytes input = big_image();
  const std::string map = map_of(50);
  const bytes old_def = text_bytes("LIBRARY     old.dll\n\nEXPORTS\n");
  struct test_case {
    const char* name;
    std::vector<std::string> args;
    std::string target;
    std::string def;
    bytes old_target;
    unsigned seed;
  };
  bytes older(1u << 20);
  for (std::size_t i = 0; i < older.size(); ++i) older[i] = static_cast<std::uint8_t>(0x5A ^ (i >> 9));
  const test_case cases[] = {
      {"separate output over an older file",
       {"-o", "out.dll", "lib.dll"},
       "out.dll",
       "out.def",
       older,
       20240601},
      {"output is the input", {"lib.dll"}, "lib.dll", "lib.def", input, 7},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    run_outcome clean;
    std::vector<prepared_file> want =
        reference_run({{"lib.dll", input}, {"lib.map", text_bytes(map)}}, c.args, {c.target, c.def}, clean);
    ASSERT_EQ(0, clean.exit_code) << clean.out;
    ASSERT_GT(want[0].data.size(), input.size());

    scratch_dir dir;
    ASSERT_TRUE(put_file(dir.file("lib.map"), text_bytes(map)));
    kill_case k{c.args, input, c.target, c.old_target, want[0].data, c.def, old_def, want[1].data};
    kill_statistics stats = kill_runs_at_random(dir.path, k, 30, c.seed);
    EXPECT_EQ(0, stats.torn);
    EXPECT_EQ(0, stats.input_changed);
    // Both outcomes must have occurred, or the kills all landed on one side
    // of the rename and the test proved nothing about the other.
    EXPECT_GT(stats.old_file, 0);
    EXPECT_GT(stats.new_file, 0);
    // A temporary left behind shows a kill that landed while a file was
    // being written, the moment this test is about.
    EXPECT_GT(stats.leftovers, 0);
    RecordProperty(c.target + "_old", stats.old_file);
    RecordProperty(c.target + "_new", stats.new_file);
    RecordProperty(c.target + "_leftovers", stats.leftovers);
  }
}
