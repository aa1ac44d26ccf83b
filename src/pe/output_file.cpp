// Writing any output file without ever leaving a partial one at its path:
// the bytes go to a temporary file in the target's directory, which is
// renamed over the target only once it is complete and closed.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "pe/pe.h"
#include "pe/platform_files.h"

// After pe.h: winnt.h defines the PE format's constants as macros.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#endif

namespace fs = std::filesystem;

// What stands at an output path decides how it is written.
enum target_kind {
  TARGET_ABSENT_OR_REGULAR,  // replaced through a temporary
  TARGET_DIRECTORY,          // refused, as a plain open would refuse it
  TARGET_SPECIAL,            // a device, FIFO or socket: written through, never replaced
};

// The steps that differ by platform. On Windows the C runtime's fopen knows
// no "x" (Wine's ignores it), so the temporary is made with _O_EXCL; every
// name goes through the wide calls (see platform_files.h). A Windows file's
// only permission is its read-only attribute, and MoveFileEx cannot replace
// a read-only file, so such a target is refused as soon as the output is
// opened.
#ifdef _WIN32
static bool target_refuses_replacement(const char* path) {
  std::wstring name = wide_path(path);
  return _waccess(name.c_str(), 0) == 0 && _waccess(name.c_str(), 2) != 0;
}

static std::FILE* create_exclusive(const char* name) {
  int fd = _wopen(wide_path(name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* f = _fdopen(fd, "wb");
  if (f == nullptr) _close(fd);
  return f;
}

static bool name_exists(const char* name) { return _waccess(wide_path(name).c_str(), 0) == 0; }

// Devices such as NUL or CON have no attributes of a file; their handle
// tells what they are.
static target_kind classify_target(const char* path) {
  DWORD attributes = named_file_attributes(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return TARGET_DIRECTORY;
  HANDLE handle =
      CreateFileW(wide_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return TARGET_ABSENT_OR_REGULAR;
  DWORD type = GetFileType(handle);
  CloseHandle(handle);
  return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE ? TARGET_SPECIAL : TARGET_ABSENT_OR_REGULAR;
}

static int replace_target(const output_file& out) {
  return replace_named_file(out.temp.c_str(), out.target.c_str());
}

static bool resolve_link_chain(const char* path, std::string& target) {
  return resolve_final_path(path, target);
}
#else
// The rename needs only the directory's permission, so a file that a plain
// write could not open would be replaced behind its owner's back. Opening it
// for appending asks the same question as that write without changing it.
static bool target_refuses_replacement(const char* path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  std::FILE* probe = std::fopen(path, "ab");
  if (probe == nullptr) return true;
  std::fclose(probe);
  return false;
}

static std::FILE* create_exclusive(const char* name) {
  std::FILE* f = std::fopen(name, "wbx");
  // C libraries that reject the "x" flag get a plain create; the random name suffices there.
  if (f == nullptr && errno == EINVAL) f = std::fopen(name, "wb");
  return f;
}

static bool name_exists(const char* name) {
  std::error_code ec;
  return fs::exists(name, ec);
}

static target_kind classify_target(const char* path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status) || fs::is_regular_file(status)) return TARGET_ABSENT_OR_REGULAR;
  return fs::is_directory(status) ? TARGET_DIRECTORY : TARGET_SPECIAL;
}

// An output path that is a symbolic link names the file to write: replacing
// the link by a regular file would leave the file it points to stale, the
// opposite of what tools that edit files do. The chain is followed link by
// link (a relative link is read from its own directory), so a dangling link
// gives the path of the file to create. Returns false for a chain that
// does not end (a loop), which a plain open would refuse too.
static bool resolve_link_chain(const char* path, std::string& target) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec)) || ec) {
      target = current.string();
      return true;
    }
    fs::path next = fs::read_symlink(current, ec);
    if (ec) return false;
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return false;
}

// A replaced file keeps its permission bits.
static int replace_target(const output_file& out) {
  std::error_code ec;
  fs::file_status status = fs::status(out.target, ec);
  if (!ec && fs::exists(status)) {
    fs::permissions(out.temp, status.permissions(), fs::perm_options::replace, ec);
    if (ec) return -1;
  }
  fs::rename(out.temp, out.target, ec);
  return ec ? -1 : 0;
}
#endif

bool output_target_exists(const char* path) { return name_exists(path); }

output_file::~output_file() {
  if (file != nullptr) std::fclose(file);
  if (!temp.empty()) remove_named_file(temp.c_str());
}

// A short name in the target's directory that no other run is likely to
// pick; short, so that a target whose name is near the length limit still
// gets a temporary. Exclusive creation guards against a clash where the C
// library supports it.
static std::string make_temp_name(const std::string& target, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  unsigned long long salt =
      (static_cast<unsigned long long>(device()) << 32) ^
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<unsigned long long>(counter++) << 16) ^ attempt;
#ifdef _WIN32
  std::size_t separator = target.find_last_of("/\\:");
#else
  std::size_t separator = target.find_last_of('/');  // a backslash is part of a POSIX name
#endif
  std::string directory = separator == std::string::npos ? std::string() : target.substr(0, separator + 1);
  char name[40];
  std::snprintf(name, sizeof name, ".kvt%016llx.tmp", salt);
  return directory + name;
}

// A device, FIFO or socket is not a file to replace: renaming over it would
// delete the node (run as root, -f /dev/null would leave a regular file in
// its place). It is opened and written as a plain open would.
int open_output_file(const char* path, output_file& out) {
  if (!resolve_link_chain(path, out.target)) return -1;
  switch (classify_target(out.target.c_str())) {
    case TARGET_DIRECTORY:
      return -1;
    case TARGET_SPECIAL:
      out.file = open_named_file(out.target.c_str(), "wb");
      return out.file != nullptr ? 0 : -1;
    case TARGET_ABSENT_OR_REGULAR:
      break;
  }
  if (target_refuses_replacement(out.target.c_str())) return -1;
  for (unsigned attempt = 0; attempt < 16; ++attempt) {
    std::string name = make_temp_name(out.target, attempt);
    errno = 0;
    std::FILE* f = create_exclusive(name.c_str());
    if (f != nullptr) {
      out.file = f;
      out.temp = name;
      return 0;
    }
    if (!name_exists(name.c_str())) break;  // not a clash: the directory refuses us
  }
  return -1;
}

// Flushes and closes the file; a failure leaves the temporary for the
// destructor to remove.
static int close_output_file(output_file& out) {
  std::FILE* f = out.file;
  out.file = nullptr;
  if (f == nullptr) return -5;
  bool written = std::fflush(f) == 0 && !std::ferror(f);
  written = (std::fclose(f) == 0) && written;
  return written ? 0 : -5;
}

static int replace_output_target(output_file& out) {
  if (out.temp.empty()) return 0;  // written in place
  if (replace_target(out) != 0) return -5;
  out.temp.clear();
  return 0;
}

int commit_output_file(output_file& out) {
  if (close_output_file(out) != 0) return -5;
  return replace_output_target(out);
}

int commit_outputs_together(output_file& first, const char* first_path, output_file& second,
                            const char* second_path) {
  if (close_output_file(first) != 0) {
    std::printf("Write error in '%s'.\n", first_path);
    return -5;
  }
  if (close_output_file(second) != 0) {
    std::printf("Write error in '%s'.\n", second_path);
    return -5;
  }
  if (replace_output_target(first) != 0) {
    std::printf("Write error in '%s'.\n", first_path);
    return -5;
  }
  if (replace_output_target(second) != 0) {
    std::printf("Write error in '%s'.\n", second_path);
    return -5;
  }
  return 0;
}

int create_text_output(const char* path, output_file& out) {
  if (open_output_file(path, out) == 0) return 0;
  std::printf("Can't create file '%s'!\n", path);
  print_hint("Check if you have rights to write to it.\n");
  return -1;
}

int finish_text_output(const char* path, output_file& out) {
  if (commit_output_file(out) == 0) return 0;
  std::printf("Write error in '%s'.\n", path);
  return -5;
}
