// Shell, toolchain and Wine helpers for the tests that use real tools; see
// toolchain.h. Everything goes through /bin/sh, so commands are built as
// strings and every path is quoted with shell_quote.
#include "support/toolchain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process_runner.h"

#ifndef KOLVANT_SOURCE_DIR
#error "KOLVANT_SOURCE_DIR must name the source tree (set by tests/CMakeLists.txt)"
#endif

namespace {

// Decodes a wait status the way a shell reports it.
int decode_status(int status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool save_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string load_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs cmd with both output streams merged; on failure prints the command
// and what it said, so a broken build shows up in the test log.
bool run_step(const std::string& cmd) {
  int code = -1;
  std::string output = run_command(cmd + " 2>&1", &code);
  if (code == 0) return true;
  std::fprintf(stderr, "command failed (exit %d): %s\n%s\n", code, cmd.c_str(), output.c_str());
  return false;
}

std::string script_path(const char* name) { return std::string(KOLVANT_SOURCE_DIR) + "/scripts/" + name; }

}  // namespace

std::string run_command(const std::string& cmd, int* exit_code) {
  std::string output;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    if (exit_code != nullptr) *exit_code = -1;
    return output;
  }
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  int code = decode_status(pclose(pipe));
  if (exit_code != nullptr) *exit_code = code;
  return output;
}

command_output run_command_capture(const std::string& cmd) {
  command_output result;
  temp_dir dir;
  if (dir.path.empty()) return result;
  std::string err_path = dir.file("stderr");
  result.out = run_command("( " + cmd + " ) 2>" + shell_quote(err_path), &result.exit_code);
  result.err = load_text(err_path);
  return result;
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += "'";
  return quoted;
}

bool tool_available(const char* name) {
  std::string tool = name;
  if (tool.empty()) return false;
  if (tool.find('/') != std::string::npos) return access(tool.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) dir = ".";
    if (access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string missing_tools(std::initializer_list<const char*> names) {
  std::string missing;
  for (const char* name : names) {
    if (tool_available(name)) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  return missing;
}

bool tools_required() {
  const char* value = std::getenv("KOLVANT_REQUIRE_TOOLS");
  return value != nullptr && std::string(value) == "1";
}

temp_dir::temp_dir() {
  char templ[] = "/tmp/kolvant-test-XXXXXX";
  if (mkdtemp(templ) != nullptr) path = templ;
}

temp_dir::~temp_dir() {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string temp_dir::file(const std::string& name) const { return path + "/" + name; }

bool make_work_dir(std::unique_ptr<temp_dir>& dir, std::string& error) {
  if (dir) return !dir->path.empty();
  dir = std::make_unique<temp_dir>();
  std::error_code ec;
  if (dir->path.empty() || !std::filesystem::create_directories(dir->path + "/built", ec) ||
      !std::filesystem::create_directories(dir->path + "/ms", ec)) {
    error = "cannot make the work directories";
    return false;
  }
  return true;
}

namespace {

// What a 32-bit build differs in from a 64-bit one: the target, the
// machine flag for lld-link (which takes the i386 machine from the object)
// and the mingw-w64 tools.
struct target_tools {
  const char* clang_target;
  const char* lld_machine;  // "" or a flag followed by a blank
  const char* mingw_gcc;
  const char* publics_env;  // NM= and OBJDUMP= for mingw_publics_to_map.sh, or ""
};
const target_tools x86_tools = {"i686-pc-windows-msvc", "", "i686-w64-mingw32-gcc", ""};
const target_tools x64_tools = {"x86_64-pc-windows-msvc", "/machine:x64 ", "x86_64-w64-mingw32-gcc",
                                "NM=x86_64-w64-mingw32-nm OBJDUMP=x86_64-w64-mingw32-objdump "};

// Writes base.c and compiles it to base.obj with clang.
bool compile_msvc_object(const target_tools& t, const std::string& base, const std::string& c_source,
                         const std::string& extra_cc_flags) {
  return save_text(base + ".c", c_source) &&
         run_step("clang --target=" + std::string(t.clang_target) + " -c -O1 " + extra_cc_flags + " -o " +
                  shell_quote(base + ".obj") + " " + shell_quote(base + ".c"));
}

// Links base.obj into base + suffix with lld-link and no C runtime.
std::string link_lld(const target_tools& t, const std::string& base, const std::string& kind_flags,
                     const std::string& extra_link_flags, const char* suffix) {
  const std::string out = base + suffix;
  if (!run_step("lld-link /nologo " + std::string(t.lld_machine) + kind_flags + " /nodefaultlib " +
                extra_link_flags + " " + shell_quote("/out:" + out) + " " + shell_quote(base + ".obj")))
    return "";
  return out;
}

std::string build_lld_dll_for(const target_tools& t, const std::string& dir, const std::string& name,
                              const std::string& c_source, const std::string& extra_cc_flags,
                              const std::string& extra_link_flags) {
  const std::string base = dir + "/" + name;
  if (!compile_msvc_object(t, base, c_source, extra_cc_flags)) return "";
  return link_lld(t, base, "/dll /noentry", extra_link_flags, ".dll");
}

std::string build_lld_exe_for(const target_tools& t, const std::string& dir, const std::string& name,
                              const std::string& c_source, const std::string& entry,
                              const std::string& extra_cc_flags, const std::string& extra_link_flags) {
  const std::string base = dir + "/" + name;
  if (!compile_msvc_object(t, base, c_source, extra_cc_flags)) return "";
  return link_lld(t, base, "/subsystem:console " + shell_quote("/entry:" + entry), extra_link_flags, ".exe");
}

// Writes base.c and compiles it to base.o, which stays for
// mingw_publics_to_map.sh, then links base + suffix from it.
std::string build_mingw_for(const target_tools& t, const std::string& base, const std::string& c_source,
                            const std::string& link_flags, const char* suffix) {
  const std::string gcc = t.mingw_gcc;
  const std::string out = base + suffix;
  if (!save_text(base + ".c", c_source) ||
      !run_step(gcc + " -O1 -c -o " + shell_quote(base + ".o") + " " + shell_quote(base + ".c")) ||
      !run_step(gcc + " " + link_flags + " -o " + shell_quote(out) + " " + shell_quote(base + ".o")))
    return "";
  return out;
}

std::string mingw_publics_to_map_for(const target_tools& t, const std::string& image_path,
                                     const std::vector<std::string>& object_paths, bool strip_underscore) {
  std::string cmd = std::string(t.publics_env) + "sh " + shell_quote(script_path("mingw_publics_to_map.sh")) +
                    (strip_underscore ? " -u " : " ") + shell_quote(image_path);
  for (const std::string& object : object_paths) cmd += " " + shell_quote(object);
  int code = -1;
  std::string map = run_command(cmd, &code);
  return code == 0 ? map : "";
}

}  // namespace

std::string build_lld_dll(const std::string& dir, const std::string& name, const std::string& c_source,
                          const std::string& extra_cc_flags, const std::string& extra_link_flags) {
  return build_lld_dll_for(x86_tools, dir, name, c_source, extra_cc_flags, extra_link_flags);
}

std::string build_lld_exe(const std::string& dir, const std::string& name, const std::string& c_source,
                          const std::string& entry, const std::string& extra_cc_flags,
                          const std::string& extra_link_flags) {
  return build_lld_exe_for(x86_tools, dir, name, c_source, entry, extra_cc_flags, extra_link_flags);
}

std::string build_mingw_dll(const std::string& dir, const std::string& name, const std::string& c_source,
                            const std::string& extra_flags) {
  return build_mingw_for(x86_tools, dir + "/" + name, c_source,
                         "-shared -Wl,--exclude-all-symbols " + extra_flags, ".dll");
}

std::string build_mingw_exe(const std::string& dir, const std::string& name, const std::string& c_source,
                            const std::string& extra_flags) {
  return build_mingw_for(x86_tools, dir + "/" + name, c_source, "-O1 " + extra_flags, ".exe");
}

std::string lld_map_publics_to_map(const std::string& map_path, bool strip_underscore) {
  int code = -1;
  std::string map = run_command("sh " + shell_quote(script_path("lld_map_to_map.sh")) +
                                    (strip_underscore ? " -u " : " ") + shell_quote(map_path),
                                &code);
  return code == 0 ? map : "";
}

std::string mingw_publics_to_map(const std::string& dll_path, const std::vector<std::string>& object_paths,
                                 bool strip_underscore) {
  return mingw_publics_to_map_for(x86_tools, dll_path, object_paths, strip_underscore);
}

std::string wine_path(const std::string& unix_path) {
  std::error_code ignored;
  std::string path = std::filesystem::absolute(unix_path, ignored).string();
  for (char& c : path)
    if (c == '/') c = '\\';
  return "Z:" + path;
}

namespace {

// The two kinds of prefix: a 32-bit one run by `wine`, and a 64-bit one run
// by the 64-bit loader itself (Debian installs it outside PATH).
struct wine_kind {
  const char* tag;   // part of the prefix's directory name
  const char* arch;  // WINEARCH
  bool win64;
};
const wine_kind wine32_kind = {"wine", "win32", false};
const wine_kind wine64_kind = {"wine64", "win64", true};

std::string wine_prefix(const wine_kind& kind) {
  return "/tmp/kolvant-" + std::string(kind.tag) + "-" + std::to_string(getuid());
}

std::string wine_program(const wine_kind& kind) { return kind.win64 ? wine64_loader() : std::string("wine"); }

// The environment of every Wine command: a private prefix, no debug
// channels, no display (console programs need none), and no offer to
// install Mono or Gecko while the prefix is made.
std::string wine_env(const wine_kind& kind) {
  std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX=" + shell_quote(wine_prefix(kind)) +
                    " WINEARCH=" + kind.arch + " WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' ";
  if (kind.win64) env += "WINELOADER=" + shell_quote(wine64_loader()) + " ";
  return env;
}

// Makes the prefix on first use. Test processes may run in parallel, so
// whoever takes the lock first builds it and the others wait; a marker file
// written last tells a finished prefix from one whose wineboot died.
// wineboot's output goes to a file: a wineserver it starts would inherit a
// pipe and keep it open. Waiting for that server to end (wineserver -w)
// makes it write the registry out before the prefix counts as made.
bool make_wine_prefix(const wine_kind& kind) {
  std::string prefix = wine_prefix(kind);
  int lock = open((prefix + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) close(lock);
    return false;
  }
  std::string marker = prefix + "/.kolvant-ready";
  bool ready = access(marker.c_str(), F_OK) == 0;
  if (!ready) {
    std::error_code ignored;
    std::filesystem::remove_all(prefix, ignored);
    std::string log = prefix + ".log";
    int code = -1;
    run_command("timeout -k 10 300 " + wine_env(kind) + shell_quote(wine_program(kind)) +
                    " wineboot -i </dev/null >" + shell_quote(log) + " 2>&1",
                &code);
    if (code == 0)
      run_command("timeout -k 10 120 " + wine_env(kind) + "wineserver -w </dev/null >/dev/null 2>&1", &code);
    ready = code == 0 && access((prefix + "/system.reg").c_str(), F_OK) == 0 && save_text(marker, "");
    if (!ready) std::fprintf(stderr, "wineboot failed (exit %d):\n%s\n", code, load_text(log).c_str());
  }
  close(lock);
  return ready;
}

// Makes the prefix once per test process and starts a server that
// outlives each program by 30 s: that keeps Wine's own services running
// between tests, so a start takes well under a second instead of three or
// four. Exit code 2 just means one is already running.
bool wine_prefix_ready(const wine_kind& kind) {
  if (!make_wine_prefix(kind)) return false;
  int ignored = 0;
  run_command(wine_env(kind) + "wineserver -p30 </dev/null >/dev/null 2>&1", &ignored);
  return true;
}

std::string run_wine_program(const wine_kind& kind, bool prefix_ready, const std::string& exe_path,
                             const std::vector<std::string>& args, int* exit_code) {
  if (exit_code != nullptr) *exit_code = -1;
  if (!prefix_ready) {
    std::fprintf(stderr, "could not make the Wine prefix %s\n", wine_prefix(kind).c_str());
    return "";
  }

  // Output goes to files, not a pipe: a wineserver started by this run
  // would inherit the pipe and hold it open long after the program ends.
  temp_dir dir;
  if (dir.path.empty()) return "";
  std::string out_path = dir.file("stdout");
  std::string err_path = dir.file("stderr");
  std::string cmd =
      "timeout -k 5 120 " + wine_env(kind) + shell_quote(wine_program(kind)) + " " + shell_quote(exe_path);
  for (const std::string& arg : args) cmd += " " + shell_quote(arg);
  cmd += " </dev/null >" + shell_quote(out_path) + " 2>" + shell_quote(err_path);
  int code = -1;
  run_command(cmd, &code);
  if (exit_code != nullptr) *exit_code = code;
  std::string err = load_text(err_path);
  if (!err.empty()) std::fprintf(stderr, "%s %s: %s\n", kind.tag, exe_path.c_str(), err.c_str());
  return load_text(out_path);
}

// Builds tests/data/loader.c with the given mingw-w64 compiler into dir.
std::string build_loader(const temp_dir& dir, const char* compiler) {
  if (dir.path.empty()) return std::string();
  std::string exe = dir.file("loader.exe");
  std::string source = std::string(KOLVANT_SOURCE_DIR) + "/tests/data/loader.c";
  if (!run_step(std::string(compiler) + " -O1 -static-libgcc -o " + shell_quote(exe) + " " +
                shell_quote(source)))
    return std::string();
  return exe;
}

}  // namespace

std::string run_wine(const std::string& exe_path, const std::vector<std::string>& args, int* exit_code) {
  static const bool prefix_ready = wine_prefix_ready(wine32_kind);
  return run_wine_program(wine32_kind, prefix_ready, exe_path, args, exit_code);
}

const std::string& loader_exe() {
  static temp_dir dir;
  static const std::string path = [] {
#ifdef KOLVANT_LOADER_EXE
    if (access(KOLVANT_LOADER_EXE, R_OK) == 0) return std::string(KOLVANT_LOADER_EXE);
#endif
    return build_loader(dir, x86_tools.mingw_gcc);
  }();
  return path;
}

// ---- 64-bit images and 64-bit Wine ----

std::string build_lld_dll64(const std::string& dir, const std::string& name, const std::string& c_source,
                            const std::string& extra_cc_flags, const std::string& extra_link_flags) {
  return build_lld_dll_for(x64_tools, dir, name, c_source, extra_cc_flags, extra_link_flags);
}

std::string build_lld_exe64(const std::string& dir, const std::string& name, const std::string& c_source,
                            const std::string& entry, const std::string& extra_cc_flags,
                            const std::string& extra_link_flags) {
  return build_lld_exe_for(x64_tools, dir, name, c_source, entry, extra_cc_flags, extra_link_flags);
}

std::string build_mingw_dll64(const std::string& dir, const std::string& name, const std::string& c_source,
                              const std::string& extra_flags) {
  return build_mingw_for(x64_tools, dir + "/" + name, c_source,
                         "-shared -Wl,--exclude-all-symbols " + extra_flags, ".dll");
}

std::string build_mingw_exe64(const std::string& dir, const std::string& name, const std::string& c_source,
                              const std::string& extra_flags) {
  return build_mingw_for(x64_tools, dir + "/" + name, c_source, "-O1 " + extra_flags, ".exe");
}

std::string mingw64_publics_to_map(const std::string& image_path,
                                   const std::vector<std::string>& object_paths) {
  return mingw_publics_to_map_for(x64_tools, image_path, object_paths, false);
}

const std::string& wine64_loader() {
  static const std::string path =
      tool_available("wine64") ? std::string("wine64") : std::string("/usr/lib/wine/wine64");
  return path;
}

std::string run_wine64(const std::string& exe_path, const std::vector<std::string>& args, int* exit_code) {
  static const bool prefix_ready = wine_prefix_ready(wine64_kind);
  return run_wine_program(wine64_kind, prefix_ready, exe_path, args, exit_code);
}

const std::string& loader64_exe() {
  static temp_dir dir;
  static const std::string path = build_loader(dir, x64_tools.mingw_gcc);
  return path;
}

std::string run_loader(bool pe32_plus, const std::vector<std::string>& args, int* code) {
  return normalize_line_ends(pe32_plus ? run_wine64(loader64_exe(), args, code)
                                       : run_wine(loader_exe(), args, code));
}

const char guard_load_config_source[] =
    "typedef __UINTPTR_TYPE__ uptr;\n"
    "typedef struct {\n"
    "  unsigned int Size, TimeDateStamp;\n"
    "  unsigned short MajorVersion, MinorVersion;\n"
    "  unsigned int GlobalFlagsClear, GlobalFlagsSet, CriticalSectionDefaultTimeout;\n"
    "  uptr DeCommitFreeBlockThreshold, DeCommitTotalFreeThreshold, LockPrefixTable, MaximumAllocationSize;\n"
    "  uptr VirtualMemoryThreshold, ProcessAffinityMask;\n"
    "  unsigned int ProcessHeapFlags;\n"
    "  unsigned short CSDVersion, DependentLoadFlags;\n"
    "  uptr EditList, SecurityCookie, SEHandlerTable, SEHandlerCount;\n"
    "  uptr GuardCFCheckFunctionPointer, GuardCFDispatchFunctionPointer;\n"
    "  uptr GuardCFFunctionTable, GuardCFFunctionCount, GuardFlags;\n"
    "} load_config;\n"
    "extern char __guard_fids_table[], __guard_fids_count[], __guard_flags[];\n"
    "const load_config _load_config_used = {sizeof(load_config),\n"
    "  .GuardCFFunctionTable = (uptr)__guard_fids_table, .GuardCFFunctionCount = (uptr)__guard_fids_count,\n"
    "  .GuardFlags = (uptr)__guard_flags};\n";
