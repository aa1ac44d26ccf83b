// Child processes for the end-to-end tests: fork, change directory, exec the
// launcher and the tool, and read both pipes until the child ends or its time
// runs out.
#include "support/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

std::string kolvant_test_exe() {
  const char* from_env = std::getenv("KOLVANT_TEST_EXE");
  // A variable that is set but empty counts as unset.
  if (from_env != nullptr && from_env[0] != '\0') return from_env;
  return KOLVANT_EXE;
}

std::vector<std::string> kolvant_test_runner() {
  std::vector<std::string> words;
  const char* from_env = std::getenv("KOLVANT_TEST_RUNNER");
  if (from_env == nullptr) return words;
  // There is no quoting: a launcher path that contains a blank would be split into two words.
  std::istringstream in(from_env);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

std::string kolvant_test_program_name() {
  std::string exe = kolvant_test_exe();
  // Both separators count, as the executable may be given by a Windows path on a POSIX host.
  std::size_t separator = exe.find_last_of("/\\");
  return separator == std::string::npos ? exe : exe.substr(separator + 1);
}

// Appends what is waiting on the non-blocking `fd` to `text`; false once the
// pipe is closed at the other end.
static bool drain_pipe(int fd, std::string& text) {
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Running out of waiting data means the pipe is still open. A read of 0 is the end of the
    // stream, and it and other errors return false so that the caller stops polling this pipe.
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

static process_result run_process_once(const std::string& work_dir, const std::vector<std::string>& args,
                                       int timeout_seconds) {
  process_result result;
  std::vector<std::string> words = kolvant_test_runner();
  words.push_back(kolvant_test_exe());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings inside words, so words must not change from here until the
  // exec.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0) return result;
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  pid_t child = fork();
  if (child == 0) {
    // Once the streams are duplicated, the child drops all four pipe descriptors, so the program
    // inherits the pipes only as its standard output and error.
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    // With /dev/null as its input, a program that reads standard input gets end of file instead of
    // waiting on the terminal.
    int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, STDIN_FILENO);
    // The change of directory happens in the child, so the test process stays where it is. It also
    // means that a relative executable path with a slash in it is resolved from work_dir.
    if (chdir(work_dir.c_str()) != 0) _exit(126);
    execvp(argv[0], argv.data());
    // Reached only if the exec fails. _exit leaves without flushing stdio buffers or running exit
    // handlers copied from the test process.
    _exit(127);
  }
  // The parent must give up its write ends, or its reads would never see the end of the stream.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (child < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }

  // The run ends when the child does, not when the pipes close: a program
  // under Wine may start a wineserver that inherits them and lives on.
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool out_open = true;
  bool err_open = true;
  bool timed_out = false;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      kill(child, SIGKILL);
      // SIGKILL does not reap the child; this blocking wait does, and it is repeated if a signal
      // interrupts it.
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    // poll ignores a negative descriptor, so a pipe already at its end does not wake it again and
    // again. The 20 ms limit brings the loop back to check the child and the deadline even when
    // nothing is printed.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    poll(fds, 2, 20);
    if (out_open) out_open = drain_pipe(out_pipe[0], result.out);
    if (err_open) err_open = drain_pipe(err_pipe[0], result.err);
  }
  // Output written between the last drain and the child's exit is still in the pipes. The
  // descriptors are non-blocking, so a surviving process that holds the other end cannot stall
  // this.
  if (out_open) drain_pipe(out_pipe[0], result.out);
  if (err_open) drain_pipe(err_pipe[0], result.err);
  close(out_pipe[0]);
  close(err_pipe[0]);
  // Tested before the status, because the kill above would otherwise be reported as 128 + 9 = 137.
  if (timed_out) {
    result.exit_code = 124;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

// Wine's launcher now and then fails to start the program at all on a busy
// machine ("ShellExecuteEx failed"). The program never ran, so nothing in
// the work directory changed and the run is simply made again.
process_result run_kolvant_process(const std::string& work_dir, const std::vector<std::string>& args,
                                   int timeout_seconds) {
  const bool under_a_runner = !kolvant_test_runner().empty();
  process_result result = run_process_once(work_dir, args, timeout_seconds);
  for (int retry = 0; retry < 3 && under_a_runner; ++retry) {
    const bool not_started = result.out.find("ShellExecuteEx failed") != std::string::npos ||
                             result.err.find("ShellExecuteEx failed") != std::string::npos;
    if (!not_started) break;
    result = run_process_once(work_dir, args, timeout_seconds);
  }
  // Now and then Wine's own process trips over the host's dynamic loader as
  // it shuts down, after the program has ended, and the host loader says so
  // on standard error. A Windows program cannot print that line; it is not
  // the program's output.
  if (under_a_runner) {
    const std::string host_loader = "Inconsistency detected by ld.so:";
    for (std::size_t at = result.err.find(host_loader); at != std::string::npos;
         at = result.err.find(host_loader, at)) {
      const std::size_t end = result.err.find('\n', at);
      result.err.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
  }
  return result;
}

std::string normalize_line_ends(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the CR directly before an LF is dropped: "a\r\r\n" becomes "a\r\n", and a lone CR
    // stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    result.push_back(text[i]);
  }
  return result;
}

scratch_dir::scratch_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "kolvant-cli-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real name once it
  // succeeds.
  if (mkdtemp(pattern.data()) != nullptr) path = pattern;
}

scratch_dir::~scratch_dir() {
  if (path.empty()) return;
  std::error_code ec;
  // A test may have taken write permission away; give it back to clean up.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The permission is added before the iterator advances, which is when it opens this directory
    // to descend into it.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path, ec);
}

current_dir_guard::current_dir_guard(const std::string& dir) {
  std::error_code ec;
  saved = fs::current_path(ec).string();
  if (ec) return;
  fs::current_path(dir, ec);
  // Set only when the old directory is known and the change worked, so the destructor never goes
  // back to an empty or unrelated path.
  entered = !ec;
}

current_dir_guard::~current_dir_guard() {
  if (!entered) return;
  std::error_code ec;
  fs::current_path(saved, ec);
}

std::vector<std::string> list_dir_tree(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = fs::relative(it->path(), dir, ec).generic_string();
    if (it->is_directory(ec)) name += "/";
    names.push_back(name);
  }
  // Directory iteration has no defined order; sorting makes two listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

bool is_temporary_name(const std::string& name) {
  // More than 8 characters means at least one between the prefix and the suffix, so ".kvt.tmp"
  // itself is refused. The middle is not checked for hex digits.
  return name.size() > 8 && name.compare(0, 4, ".kvt") == 0 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

std::vector<std::string> temporaries_in(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : list_dir_tree(dir)) {
    // A directory's name ends in '/', which leaves an empty filename, so only non-directories can
    // match.
    if (is_temporary_name(fs::path(name).filename().string())) found.push_back(name);
  }
  return found;
}
