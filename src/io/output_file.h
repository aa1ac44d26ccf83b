// The outputs, written under temporary names and committed together.
#pragma once

#include <string>

// A file being written under a temporary name beside its target. Nothing
// stands at the target path until commit_output_file succeeds; destroying an
// uncommitted file removes the temporary.
struct output_file {
  std::FILE* file = nullptr;
  std::string target;
  std::string temp;       // empty when the target is written in place
  int directory = -1;     // POSIX: the target's directory, held open while the temporary exists
  int cleanup_slot = -1;  // where an interrupt finds the temporary to remove, or -1
  ~output_file();
};
// Creates the temporary file for `path`; a target that is a device, FIFO or
// socket is opened itself instead, and a symbolic link is written through
// to the file it names. Returns 0, or -1 with nothing printed (also when the
// target is a directory).
int open_output_file(const char* path, output_file& out);
// Flushes and closes the temporary, gives it the target's permission bits
// (and, as root, its owner and group) and renames it over the target. Returns 0, or -5 with nothing printed;
// on failure the target is untouched and the temporary is gone.
int commit_output_file(output_file& out);

// Commits two outputs as one: both are flushed and closed, and the second
// target checked, before either target is replaced; when the second rename
// still fails, the first target's old file is put back. Either both targets
// change or neither does. The targets are replaced in the order given, so
// the one that matters more goes second. Returns 0, or -5 after "Write error in '%s'."
// naming the file that failed.
int commit_outputs_together(output_file& first, const char* first_path, output_file& second,
                            const char* second_path);

// True when something (a file, a directory, a device) stands at `path`.
bool output_target_exists(const char* path);

// What a path names, for telling whether two paths name one file: the
// volume and file number of a file that exists (links followed), else the
// full normalised name.
struct path_identity {
  bool exists = false;
  bool regular = false;
  unsigned long long volume = 0;
  unsigned long long index = 0;
  std::string name;
};
void identify_path(const char* path, path_identity& id);
// True when the two identities are one regular file: by name (./ forms and
// links followed) for files that do not exist yet, by volume and file
// number for files that do, so that hard links count too.
bool identities_name_one_file(const path_identity& first, const path_identity& second);

// Readies the process for writing outputs, before any file is opened: a
// closed standard stream keeps its descriptor taken, SIGINT, SIGTERM and
// SIGHUP remove the temporaries that exist before the process ends with
// the signal, and SIGXFSZ is ignored so that a write past the file-size
// limit fails as an ordinary write error.
void guard_run_outputs();

// The text files' versions of the two steps, which print the text writers'
// messages themselves: "Can't create file '%s'!" (-1) and "Write error in
// '%s'." (-5).
int create_text_output(const char* path, output_file& out);
int finish_text_output(const char* path, output_file& out);
