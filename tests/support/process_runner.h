// Running the kolvant executable under test as a child process, and working
// directories for runs that use relative file names.
//
// The executable and its launcher come from the environment, so the same
// cases can run against another build of the tool (a Windows kolvant.exe
// under Wine, say):
//   KOLVANT_TEST_EXE     the executable; default: the kolvant built with the tests
//   KOLVANT_TEST_RUNNER  words put in front of it, split at blanks, e.g. "wine";
//                        default: none
#pragma once

#include <string>
#include <vector>

struct process_result {
  int exit_code = -1;  // exit status, 128 + signal, 124 on time-out, -1 if it never ran
  std::string out;     // standard output, as written
  std::string err;     // standard error
};

// The executable under test (KOLVANT_TEST_EXE or the built kolvant).
std::string kolvant_test_exe();
// The launcher words (KOLVANT_TEST_RUNNER split at blanks), often none.
std::vector<std::string> kolvant_test_runner();
// The name the tool shows for itself in its usage line: the executable's
// file name without directories, e.g. "kolvant" or "kolvant.exe".
std::string kolvant_test_program_name();

// Runs the launcher, the executable and `args` with `work_dir` as the
// current directory and collects both output streams. A run that takes
// longer than `timeout_seconds` is killed and reports 124.
process_result run_kolvant_process(const std::string& work_dir, const std::vector<std::string>& args,
                                   int timeout_seconds = 300);

// The text with every CR LF pair turned into LF: a Windows console program
// may end its lines either way.
std::string normalize_line_ends(const std::string& text);

// A fresh empty directory under the system's temporary directory, removed
// with its contents on destruction. path is empty when it could not be made.
struct scratch_dir {
  std::string path;
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// Makes `dir` the process's current directory until destruction, for
// in-process runs that use relative names.
struct current_dir_guard {
  std::string saved;
  bool entered = false;
  explicit current_dir_guard(const std::string& dir);
  ~current_dir_guard();
  current_dir_guard(const current_dir_guard&) = delete;
  current_dir_guard& operator=(const current_dir_guard&) = delete;
};

// The relative names of every file and directory under `dir`, sorted;
// directories end in '/'.
std::vector<std::string> list_dir_tree(const std::string& dir);

// True when `name` (a file name without directories) has the shape of the
// output writer's temporaries, ".kvt<hex>.tmp".
bool is_temporary_name(const std::string& name);
// The relative names of the writer's temporaries anywhere under `dir`,
// sorted: a finished run, whatever its outcome, leaves none.
std::vector<std::string> temporaries_in(const std::string& dir);
