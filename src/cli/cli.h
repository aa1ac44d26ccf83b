// Command line and run: the options record, the file-name functions, banner
// and usage, and the run sequence that turns phase statuses into exit codes.
#pragma once

#include <memory>

// ---- options.cpp ----

struct prog_options {
  std::unique_ptr<char[]> inpfname;   // input PE file
  std::unique_ptr<char[]> outfname;   // -o: output PE file
  std::unique_ptr<char[]> mapfname;   // -m: .MAP file
  std::unique_ptr<char[]> deffname;   // -f: .DEF file
  std::unique_ptr<char[]> rmapfname;  // -r: .RMAP file, none by default
  std::unique_ptr<char[]> modname;    // -n: module name of the export table
  const char* funcpfx = "";           // -p: points at the argument itself
  std::unique_ptr<char[]> deffmt;     // -e: .DEF format text
};

extern const char* const kolvant_version;

void clear_prog_options(prog_options& opts);
// Returns 1 when the command line was accepted and the default names made, 0 otherwise.
int load_command_line_options(prog_options& opts, int argc, char** argv);
void free_prog_options(prog_options& opts);
int show_head();
int show_usage(const char* path);

// ---- file_names.cpp ----

std::unique_ptr<char[]> file_name_change_extension(const char* name, const char* ext);
std::unique_ptr<char[]> file_name_strip_to_body(const char* name);
std::unique_ptr<char[]> file_name_strip_path(const char* name);

// ---- run.cpp ----

// One whole run of the tool; returns the process exit code.
int run_kolvant(int argc, char** argv);
