// The kolvant executable under conditions that break a write part-way: a
// file-size limit that hits while one particular output file is written, and
// SIGKILL at each system call of a run. Whatever happens, every file at an
// output path is either the user's old file or the complete new one, and the
// input image is never touched unless it is itself the named output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "io/image_file.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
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

// `count` (up to 1024) exports with 8-character names on distinct offsets
// of .text.
std::string map_of(int count) {
  std::string text = "lib\n\n  Address         Publics by Name\n\n";
  char line[64];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "  0001:%08X   fn%06d\n", static_cast<unsigned>(i), i);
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
      {".DEF over the limit: the image, written in full, is not put in place either",
       plain_image(),
       map_of(1000),
       {"-o", "out.dll", "lib.dll"},
       40000,
       10,
       "Write error in 'out.def'.\n",
       {"out.def", "out.dll"},
       {}},
      {".DEF over the limit, output is the input",
       plain_image(),
       map_of(1000),
       {"lib.dll"},
       40000,
       10,
       "Write error in 'lib.def'.\n",
       {"lib.def"},
       {}},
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

// How SIGKILLed runs left their output paths.
struct kill_statistics {
  int stops = 0;     // system-call stops of a whole run: the moments a kill can land on
  int old_file = 0;  // the target still held the old bytes
  int new_file = 0;  // the target held the complete new output
  int torn = 0;      // anything else: a lost or partial file
  int input_changed = 0;
  int leftovers = 0;  // temporaries left beside the target (nothing can remove them after SIGKILL)
};

// Starts KOLVANT_EXE in `dir` as a traced child, stopped before its first
// instruction. Standard streams go to /dev/null. A sanitizer's leak check
// traces the process itself at exit, which a traced process cannot allow, so
// it is turned off for these runs.
pid_t start_traced(const std::string& dir, const std::vector<std::string>& args) {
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
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
  }
  if (chdir(dir.c_str()) != 0) _exit(126);
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
  raise(SIGSTOP);
  execv(argv[0], argv.data());
  _exit(127);
}

// Runs the traced child until its `stop`-th system-call stop (entry and exit
// stops both count) and kills it there; a `stop` past the end lets it run to
// completion. Returns the number of stops it went through, or -1 when it
// could not be traced.
int run_until_stop(const std::string& dir, const std::vector<std::string>& args, int stop) {
  pid_t pid = start_traced(dir, args);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             reinterpret_cast<void*>(PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC)) != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  int stops = 0;
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0) break;
    deliver = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) return stops;
    if (!WIFSTOPPED(status)) continue;
    const int signal = WSTOPSIG(status);
    if (signal == (SIGTRAP | 0x80)) {
      if (++stops == stop) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return stops;
      }
    } else if (signal != SIGTRAP) {
      deliver = signal;  // the child's own signals go on to it
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return stops;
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

// Kills one run at each of its system calls in turn, just before the call
// and just after it, from the first to the last. Each kill lands at a moment
// the process itself decides, not at one a timer picks, so the same moments
// are met however busy the machine is: before anything was opened, with a
// temporary half written, between the two renames, and after the end.
kill_statistics kill_at_every_system_call(const std::string& dir, const kill_case& k) {
  kill_statistics stats;
  const std::uint32_t edata_raw = edata_raw_offset(k.new_target);
  const std::string input_path = dir + "/lib.dll";
  const std::string target_path = dir + "/" + k.target;
  const std::string def_path = dir + "/" + k.def;
  auto restore = [&] {
    put_file(input_path, k.input);
    if (target_path != input_path) put_file(target_path, k.old_target);
    put_file(def_path, k.old_def);
  };
  restore();
  stats.stops = run_until_stop(dir, k.args, 0);
  EXPECT_GT(stats.stops, 0) << "the run could not be traced";
  for (const std::string& name : temporaries_in(dir)) fs::remove(dir + "/" + name);
  for (int stop = 1; stop <= stats.stops; ++stop) {
    restore();
    run_until_stop(dir, k.args, stop);
    bytes have = slurp(target_path);
    if (have == k.old_target) {
      ++stats.old_file;
    } else if (same_image_but_stamp(k.new_target, have, edata_raw)) {
      ++stats.new_file;
    } else {
      ++stats.torn;
      ADD_FAILURE() << "killed at stop " << stop << " of " << stats.stops << ", the target holds "
                    << have.size() << " bytes, neither file";
    }
    if (target_path != input_path && slurp(input_path) != k.input) ++stats.input_changed;
    bytes def_now = slurp(def_path);
    EXPECT_TRUE(def_now == k.old_def || def_now == k.new_def)
        << "killed at stop " << stop << ", the .DEF is torn";
    // The two are replaced together, the .DEF first: a new image beside an
    // old .DEF would be half a result.
    if (have != k.old_target) {
      EXPECT_EQ(k.new_def, def_now) << "killed at stop " << stop;
    }
    std::vector<std::string> left = temporaries_in(dir);
    stats.leftovers += static_cast<int>(left.size());
    for (const std::string& name : left) fs::remove(dir + "/" + name);
  }
  std::printf("[ kills    ] %s: killed at each of %d stops: %d old, %d new, %d torn; %d temporaries left\n",
              k.target.c_str(), stats.stops, stats.old_file, stats.new_file, stats.torn, stats.leftovers);
  return stats;
}

}  // namespace

// SIGKILL can stop a run anywhere, also in the middle of writing the image.
// The target path must then hold the old file or the whole new one, never
// a part; a temporary may stay behind (nothing can remove it), but beside
// the target, not in its place.
TEST(NoLostData, KilledRunsLeaveTheOldFileOrTheWholeNewOne) {
  const bytes input = plain_image();
  const std::string map = map_of(50);
  const bytes old_def = text_bytes("LIBRARY     old.dll\n\nEXPORTS\n");
  struct test_case {
    const char* name;
    std::vector<std::string> args;
    std::string target;
    std::string def;
    bytes old_target;
  };
  bytes older(1u << 16);
  for (std::size_t i = 0; i < older.size(); ++i) older[i] = static_cast<std::uint8_t>(0x5A ^ (i >> 9));
  const test_case cases[] = {
      {"separate output over an older file", {"-o", "out.dll", "lib.dll"}, "out.dll", "out.def", older},
      {"output is the input", {"lib.dll"}, "lib.dll", "lib.def", input},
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
    kill_statistics stats = kill_at_every_system_call(dir.path, k);
    EXPECT_EQ(0, stats.torn);
    EXPECT_EQ(0, stats.input_changed);
    // Every kill point is met, so both outcomes and the killed writes
    // between them always occur; without them the test would prove nothing.
    EXPECT_GT(stats.old_file, 0);
    EXPECT_GT(stats.new_file, 0);
    EXPECT_GT(stats.leftovers, 0);
    RecordProperty(c.target + "_old", stats.old_file);
    RecordProperty(c.target + "_new", stats.new_file);
    RecordProperty(c.target + "_leftovers", stats.leftovers);
  }
}
