// Helpers for tests that need real tools: running shell commands, building
// small PE32 images with clang + lld-link or with mingw-w64, turning linker
// output into .MAP files, and running 32-bit programs under Wine.
//
// A test that finds a tool missing skips with the reason; with
// KOLVANT_REQUIRE_TOOLS=1 in the environment (CI sets it) it fails instead,
// so a machine without the toolchain can never pass the suite by skipping.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

// Runs cmd through /bin/sh and returns what it wrote to standard output.
// Standard error goes to the test's own. *exit_code (when not null) gets
// the exit status, or 128 + the signal number, or -1 if the shell did not run.
std::string run_command(const std::string& cmd, int* exit_code);

struct command_output {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// As run_command, but captures standard error too.
command_output run_command_capture(const std::string& cmd);

// Quotes text for /bin/sh so it reaches the command as one argument.
std::string shell_quote(const std::string& text);

// True when name is an executable found on PATH (or is a path to one).
bool tool_available(const char* name);

// The comma-separated names of the tools not available, or "" when all are.
std::string missing_tools(std::initializer_list<const char*> names);

// True when KOLVANT_REQUIRE_TOOLS=1: a missing tool is then a failure.
bool tools_required();

// Skips the current test with the reason, or fails it when tools are
// required. Like GTEST_SKIP it returns from the enclosing function, so use
// it in the TEST body itself.
#define KOLVANT_SKIP_OR_FAIL(reason)                                                   \
  do {                                                                                 \
    const std::string kolvant_reason_ = (reason);                                      \
    if (tools_required()) {                                                            \
      FAIL() << kolvant_reason_ << " (KOLVANT_REQUIRE_TOOLS=1, so this is a failure)"; \
    } else {                                                                           \
      GTEST_SKIP() << kolvant_reason_;                                                 \
    }                                                                                  \
  } while (0)

// KOLVANT_NEED_TOOLS("clang", "lld-link"): skip or fail unless all are there.
#define KOLVANT_NEED_TOOLS(...)                                                                \
  do {                                                                                         \
    const std::string kolvant_missing_ = missing_tools({__VA_ARGS__});                         \
    if (!kolvant_missing_.empty()) KOLVANT_SKIP_OR_FAIL("missing tools: " + kolvant_missing_); \
  } while (0)

// A fresh directory under /tmp, removed with everything in it when the
// object goes away. path is empty if mkdtemp failed.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  // path + "/" + name.
  std::string file(const std::string& name) const;
};

// The work directory of a suite that rebuilds linked images, made on first
// use with built/ (for the linkers' files) and ms/ (for the images of the
// tool's second runs) in it. False, with the reason in error, when it
// cannot be made.
bool make_work_dir(std::unique_ptr<temp_dir>& dir, std::string& error);

// Writes dir/name.c, compiles it with clang --target=i686-pc-windows-msvc -O1
// and links it with lld-link /dll /noentry /nodefaultlib plus the extra
// flags (e.g. "/filealign:0x400 /map:x.lldmap"). Returns dir/name.dll, or ""
// after printing the failing command and its output to standard error.
std::string build_lld_dll(const std::string& dir, const std::string& name, const std::string& c_source,
                          const std::string& extra_cc_flags = "", const std::string& extra_link_flags = "");

// The same for a console EXE without a C runtime: /entry:entry
// /subsystem:console /nodefaultlib. entry is the undecorated C name; the
// entry function's return value becomes the process exit code.
std::string build_lld_exe(const std::string& dir, const std::string& name, const std::string& c_source,
                          const std::string& entry = "start", const std::string& extra_cc_flags = "",
                          const std::string& extra_link_flags = "");

// Writes dir/name.c, compiles it to dir/name.o with i686-w64-mingw32-gcc -O1
// and links dir/name.dll with -shared -Wl,--exclude-all-symbols and the
// extra flags, so nothing is exported (but note: GNU ld still writes an
// empty export directory in an .edata section). Returns the DLL path or "".
std::string build_mingw_dll(const std::string& dir, const std::string& name, const std::string& c_source,
                            const std::string& extra_flags = "");

// Writes dir/name.c, compiles it to dir/name.o and links the console
// program dir/name.exe with i686-w64-mingw32-gcc -O1 and the extra flags;
// the object stays for mingw_publics_to_map. Returns the path or "".
std::string build_mingw_exe(const std::string& dir, const std::string& name, const std::string& c_source,
                            const std::string& extra_flags = "");

// The .MAP text (for Kolvant) of the public symbols in an lld-link /map
// file, made by scripts/lld_map_to_map.sh; strip_underscore removes the
// i386 cdecl '_' from each name. Returns "" when the script fails.
std::string lld_map_publics_to_map(const std::string& map_path, bool strip_underscore = false);

// The .MAP text of the global symbols that the given objects define, at
// their places in the mingw-linked dll, made by
// scripts/mingw_publics_to_map.sh. Returns "" when the script fails.
std::string mingw_publics_to_map(const std::string& dll_path, const std::vector<std::string>& object_paths,
                                 bool strip_underscore = false);

// The Windows name under which a Wine process sees a Unix path ("Z:\...").
std::string wine_path(const std::string& unix_path);

// Runs a 32-bit Windows program under Wine with WINEDEBUG=-all, in a
// private 32-bit prefix under /tmp made on first use (that takes about
// half a minute, once per machine; a start with no Wine server running takes
// about 3 seconds, later ones a fraction of a second). Returns the
// program's standard output; *exit_code gets its exit code, or -1 when the
// prefix could not be made, or 124 when the run hit its time limit.
std::string run_wine(const std::string& exe_path, const std::vector<std::string>& args, int* exit_code);

// tests/data/loader.c built with mingw-w64, once per test process (or the
// prebuilt one named by KOLVANT_LOADER_EXE when the build defines it).
// Returns "" when it cannot be built.
const std::string& loader_exe();

// ---- 64-bit images and 64-bit Wine ----

// build_lld_dll for x86-64: clang --target=x86_64-pc-windows-msvc -O1 and
// lld-link /machine:x64 /dll /noentry /nodefaultlib plus the extra flags.
// x64 C names carry no decoration. Returns dir/name.dll or "".
std::string build_lld_dll64(const std::string& dir, const std::string& name, const std::string& c_source,
                            const std::string& extra_cc_flags = "", const std::string& extra_link_flags = "");

// build_lld_exe for x86-64 (/machine:x64 /subsystem:console /nodefaultlib
// /entry:entry). lld-link gives an x64 EXE a .reloc unless /fixed is among
// the flags. Returns dir/name.exe or "".
std::string build_lld_exe64(const std::string& dir, const std::string& name, const std::string& c_source,
                            const std::string& entry = "start", const std::string& extra_cc_flags = "",
                            const std::string& extra_link_flags = "");

// build_mingw_dll for x86-64 (x86_64-w64-mingw32-gcc; dir/name.o is kept
// for mingw64_publics_to_map). Returns dir/name.dll or "".
std::string build_mingw_dll64(const std::string& dir, const std::string& name, const std::string& c_source,
                              const std::string& extra_flags = "");

// Compiles dir/name.c to dir/name.o and links dir/name.exe with
// x86_64-w64-mingw32-gcc -O1 and the extra flags (not stripped unless they
// say -s). Returns the path or "".
std::string build_mingw_exe64(const std::string& dir, const std::string& name, const std::string& c_source,
                              const std::string& extra_flags = "");

// mingw_publics_to_map with the x86-64 nm and objdump.
std::string mingw64_publics_to_map(const std::string& image_path,
                                   const std::vector<std::string>& object_paths);

// The 64-bit Wine loader: wine64 when it is on PATH, else where Debian
// installs it (/usr/lib/wine/wine64). Pass it to KOLVANT_NEED_TOOLS.
const std::string& wine64_loader();

// run_wine for 64-bit programs: the same, in a private 64-bit prefix
// (WINEARCH=win64) of its own under /tmp, made on first use, run by
// wine64_loader().
std::string run_wine64(const std::string& exe_path, const std::vector<std::string>& args, int* exit_code);

// tests/data/loader.c built with x86_64-w64-mingw32-gcc, once per test
// process; "" when it cannot be built.
const std::string& loader64_exe();

// The loader of the image's width (loader64_exe under run_wine64 for PE32+,
// loader_exe under run_wine otherwise) with `args`, its output with CR LF
// line ends made LF.
std::string run_loader(bool pe32_plus, const std::vector<std::string>& args, int* code);

// A load configuration of an image's own (the test DLLs have no C runtime):
// lld-link fills its guard fields from the __guard_* symbols of /guard:cf.
// GuardFlags is declared pointer-wide: lld-link gives __guard_flags as an
// absolute value, which a 64-bit image can only take in a 64-bit field; its
// upper half is the CodeIntegrity field that follows, left zero.
extern const char guard_load_config_source[];
