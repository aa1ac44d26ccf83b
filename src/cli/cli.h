// Command line and run: the options record, the file-name functions, banner
// and usage, and the run sequence that turns phase statuses into exit codes.
#pragma once

#include <memory>

#include "pe/pe_info.h"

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
  bool map_named = false;             // -m was given, not derived
  bool read_exports = false;          // --read-exports: extract lists the image's own exports
  bool aliases = false;               // -a: several names may share one address
  const char* entry = nullptr;        // --entry: none, an address or a .MAP name; points at the argument
  bool keep_exports = false;          // -k: the image's exports stay, the .MAP's are added
  bool modname_named = false;         // -n was given, not derived
};

// What load_command_line_options found besides a run: --help or --version,
// which end the run with exit code 0.
constexpr int OPTIONS_HELP = 2;
constexpr int OPTIONS_VERSION = 3;

extern const char* const kolvant_version;

// Empties every name and points the prefix at an empty text.
void clear_prog_options(prog_options& opts);
// Returns 1 when the command line was accepted and the default names made,
// OPTIONS_HELP or OPTIONS_VERSION when one of those options came first, 0
// otherwise (after getopt_long's or our own message).
int load_command_line_options(prog_options& opts, int argc, char** argv);
// Releases the names (the same as clearing them).
void free_prog_options(prog_options& opts);
// Prints the banner. Returns 0.
int show_head();
// Prints the usage text, naming the program by `path` without directories.
// Returns 0.
int show_usage(const char* path);

// ---- entry_point.cpp ----

// What --entry names: RVA 0 for none, else a place in a code section.
struct entry_choice {
  bool given = false;
  std::uint32_t rva = 0;
  std::uint16_t seg = 0;
  std::uint32_t offset = 0;
  const char* name = nullptr;  // the .MAP name it was given by, if any
};
// Turns the --entry value into `choice`, checking that it lies inside a
// section marked executable. Returns 0, or -2 after a message naming it.
int resolve_entry_option(const char* value, const std::uint8_t* image, const pe_info& info,
                         entry_choice& choice);
// Writes the chosen entry point; the verbose line names the old and the new.
void apply_entry_choice(std::uint8_t* image, const pe_info& info, const entry_choice& choice);
// On standard error, when `input` is no DLL and has an entry point: that
// entry runs as DllMain once the image is a DLL.
void warn_kept_program_entry(const std::uint8_t* image, const pe_info& info, const char* input);

// ---- run.cpp ----

// The process exit codes of a run.
enum exit_code : int {
  EXIT_DONE = 0,
  EXIT_INPUT = 1,  // input image or .MAP file unreadable
  EXIT_DUPLICATE_NAME = 7,
  EXIT_DUPLICATE_OFFSET = 8,
  EXIT_IMAGE = 9,   // headers, section table or a builder refused the image
  EXIT_WRITE = 10,  // an output file could not be written
  EXIT_USAGE = 11,  // bad command line, or extract mode's .MAP not written
};

// One whole run of the tool; returns the process exit code.
int run_kolvant(int argc, char** argv);
