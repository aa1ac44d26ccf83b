// Writing any output file without ever leaving a partial one at its path:
// the bytes go to a temporary file in the target's directory, which is
// renamed over the target only once it is complete and closed. Also what
// guards the user's files around that: whether two paths name one file,
// the joint commit of two outputs, and the temporaries' removal when the
// process is interrupted.
#include "io/output_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "io/messages.h"
#include "io/platform_files.h"

// After pe.h: winnt.h defines the PE format's constants as macros.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#endif

namespace fs = std::filesystem;

// What stands at an output path decides how it is written.
enum target_kind {
  TARGET_ABSENT_OR_REGULAR,  // replaced through a temporary
  TARGET_DIRECTORY,          // refused, as a plain open would refuse it
  TARGET_SPECIAL,            // a device, FIFO or socket: written through, never replaced
  TARGET_DESCRIPTOR,         // one of the process's own descriptors (/dev/stdout): written to it
};

// What names a file, for telling whether two paths are one file: the
// volume and file number of a file that exists, the full name of one that
// does not.
// Where the target's directory part ends: just past its last separator, or
// 0 for a bare name.
static std::size_t directory_part_length(const std::string& path) {
#ifdef _WIN32
  std::size_t separator = path.find_last_of("/\\:");
#else
  std::size_t separator = path.find_last_of('/');  // a backslash is part of a POSIX name
#endif
  return separator == std::string::npos ? 0 : separator + 1;
}

// The steps that differ by platform. On Windows the C runtime's fopen knows
// no "x" (Wine's ignores it), so the temporary is made with _O_EXCL; every
// name goes through the wide calls (see platform_files.h). A Windows file's
// only permission is its read-only attribute, and MoveFileEx cannot replace
// a read-only file, so such a target is refused as soon as the output is
// opened.
#ifdef _WIN32
static bool target_refuses_replacement(const output_file& out) {
  std::wstring name = wide_path(out.target.c_str());
  return _waccess(name.c_str(), 0) == 0 && _waccess(name.c_str(), 2) != 0;
}

// Windows has no directory handles to hold; the temporary is named by path.
static int open_target_directory(output_file&) { return 0; }

static std::FILE* create_exclusive(output_file&, const std::string& name) {
  int fd = _wopen(wide_path(name.c_str()).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                  _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* f = _fdopen(fd, "wb");
  if (f == nullptr) _close(fd);
  return f;
}

static bool name_exists(const output_file&, const std::string& name) {
  return _waccess(wide_path(name.c_str()).c_str(), 0) == 0;
}

static void remove_file_named(const output_file&, const std::string& name) {
  remove_named_file(name.c_str());
}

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

static int open_descriptor_target(output_file&) { return -1; }

// The read-only attribute is refused before anything is written; there is
// nothing else of the old file to carry over.
static int give_target_attributes(const output_file&, std::FILE*) { return 0; }

// A file that another program holds open without letting it be deleted
// (a DLL that a running program has loaded, say) cannot be replaced: asking
// for the right to delete it tells so without changing it.
static bool target_cannot_take_temporary(const output_file& out) {
  if (_waccess(wide_path(out.temp.c_str()).c_str(), 0) != 0) return true;
  if (!named_file_can_be_replaced(out.target.c_str())) return true;
  return target_refuses_replacement(out);
}

static int replace_target(const output_file& out) {
  return replace_named_file(out.temp.c_str(), out.target.c_str());
}

static bool link_old_target(const output_file& out, const std::string& backup) {
  return CreateHardLinkW(wide_path(backup.c_str()).c_str(), wide_path(out.target.c_str()).c_str(), nullptr) !=
         0;
}

// Where the volume makes no hard links (FAT, exFAT, many network shares).
static bool copy_old_target(const output_file& out, const std::string& backup) {
  return CopyFileW(wide_path(out.target.c_str()).c_str(), wide_path(backup.c_str()).c_str(), TRUE) != 0;
}

static bool rename_back(const output_file& out, const std::string& backup) {
  return MoveFileExW(wide_path(backup.c_str()).c_str(), wide_path(out.target.c_str()).c_str(),
                     MOVEFILE_REPLACE_EXISTING) != 0;
}

static bool target_exists(const output_file& out) {
  return _waccess(wide_path(out.target.c_str()).c_str(), 0) == 0;
}

static bool resolve_link_chain(const char* path, std::string& target) {
  return resolve_final_path(path, target);
}

void identify_path(const char* path, path_identity& id) {
  HANDLE handle =
      CreateFileW(wide_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    bool known = GetFileInformationByHandle(handle, &info) != 0;
    DWORD type = GetFileType(handle);
    CloseHandle(handle);
    if (known) {
      id.exists = true;
      id.regular = type == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
      id.volume = info.dwVolumeSerialNumber;
      id.index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
      return;
    }
  }
  // Windows names ignore letter case.
  std::wstring wide = wide_text(path);
  DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(length, L'\0');
  DWORD written = length > 0 ? GetFullPathNameW(wide.c_str(), length, full.data(), nullptr) : 0;
  id.name = written > 0 && written < length ? utf8_text(full.c_str()) : path;
  for (char& c : id.name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/') c = '\\';
  }
}

// Console interrupts are left to the system on Windows.
struct run_signals_held {
  run_signals_held() {}
  ~run_signals_held() {}
};
static void forget_temporary(int& slot) { slot = -1; }
static void close_target_directory(output_file&) {}
static void guard_process() {}
#else
static std::string base_name_of(const std::string& path) { return path.substr(directory_part_length(path)); }

// The temporaries that exist at this moment, where the signal handler finds
// them: plain memory filled before a temporary is created, with the
// directory it lies in held open, so that removing it does not depend on
// its path still leading there.
struct cleanup_entry {
  volatile std::sig_atomic_t used;
  int directory;
  char name[40];
};
// A run has at most two at a time, its two outputs. The old file the joint
// commit keeps lives only while the interrupts are held, so no handler
// meets it.
constexpr int CLEANUP_SLOTS = 8;
static cleanup_entry cleanup_entries[CLEANUP_SLOTS];

// The interrupts that end a run early. While one of them is held, nothing
// the handler undoes can happen half-way: a temporary is created and noted
// as one step, two targets are replaced as one.
struct run_signals_held {
  sigset_t saved;
  run_signals_held() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, &saved);
  }
  ~run_signals_held() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
  run_signals_held(const run_signals_held&) = delete;
  run_signals_held& operator=(const run_signals_held&) = delete;
};

static int note_temporary(const output_file& out, const std::string& name) {
  if (name.size() >= sizeof cleanup_entries[0].name) return -1;
  for (int i = 0; i < CLEANUP_SLOTS; ++i) {
    cleanup_entry& entry = cleanup_entries[i];
    if (entry.used) continue;
    entry.directory = out.directory;
    std::memcpy(entry.name, name.c_str(), name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    entry.used = 1;
    return i;
  }
  return -1;
}

static void forget_temporary(int& slot) {
  if (slot >= 0) cleanup_entries[slot].used = 0;
  slot = -1;
}

// Only calls that are safe in a signal handler: the temporaries go, then
// the signal ends the process as it would have without the handler, so the
// caller sees the status it expects.
static void remove_temporaries_and_end(int signal_number) {
  for (cleanup_entry& entry : cleanup_entries) {
    if (entry.used) unlinkat(entry.directory, entry.name, 0);
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t pending;
  sigemptyset(&pending);
  sigaddset(&pending, signal_number);
  sigprocmask(SIG_UNBLOCK, &pending, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

// A standard stream that the caller closed leaves its descriptor free, and
// the next file the run opens would get it: "-f /dev/stdout" would then
// name the image's temporary. The descriptor is taken by a read-only
// directory instead, which nothing can write to, as nothing could before.
static void reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int placeholder = open("/", O_RDONLY | O_DIRECTORY);
    if (placeholder >= 0 && placeholder != fd) {
      dup2(placeholder, fd);
      close(placeholder);
    }
  }
}

// Interrupts remove the run's temporaries; one the caller had ignored (as
// nohup does with SIGHUP) stays ignored. A write past the file-size limit
// fails instead of killing the process, so the failure takes the ordinary
// way out, which removes the temporary.
static void guard_process() {
  reserve_standard_descriptors();
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_end;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    sigaction(signal_number, &action, nullptr);
  }
  std::signal(SIGXFSZ, SIG_IGN);
}

// The names under which a process reaches its own open descriptors. Such a
// path shows whatever the descriptor holds (a pipe, a terminal, a file the
// shell opened); it is not a file to resolve and rename over. `number` is
// the descriptor, or -1 when the name in such a directory is no number.
static bool is_descriptor_directory(const fs::path& directory) {
  static const char* const known[] = {"/dev/fd", "/proc/self/fd", "/proc/thread-self/fd"};
  for (const char* name : known) {
    if (directory == name) return true;
  }
  // Also the same directories under another name, such as /proc/<pid>/fd.
  // Their real names hold the process's own number, so they are looked up
  // once: every path of the run is asked about.
  static const std::vector<fs::path> known_real = [] {
    std::vector<fs::path> real_names;
    for (const char* name : known) {
      std::error_code ec;
      fs::path real = fs::canonical(name, ec);
      if (!ec) real_names.push_back(real);
    }
    return real_names;
  }();
  std::error_code ec;
  fs::path real = fs::canonical(directory, ec);
  if (ec) return false;
  return std::find(known_real.begin(), known_real.end(), real) != known_real.end();
}

static bool names_descriptor(const fs::path& path, int& number) {
  std::error_code ec;
  fs::path full = fs::absolute(path, ec);
  if (ec) return false;
  full = full.lexically_normal();
  static const char* const streams[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int fd = 0; fd < 3; ++fd) {
    if (full == streams[fd]) {
      number = fd;
      return true;
    }
  }
  if (!full.has_parent_path() || !is_descriptor_directory(full.parent_path())) return false;
  const std::string name = full.filename().string();
  number = name.empty() || name.size() > 9 ? -1 : 0;
  for (char c : name) {
    if (c < '0' || c > '9') number = -1;
    if (number >= 0) number = number * 10 + (c - '0');
  }
  return true;
}

// The descriptor itself, shared: what the run writes joins what was
// written to it before, at its position, and nothing is cut short or
// replaced. A descriptor that is not open for writing is refused, as a
// plain write to it would fail.
static int open_descriptor_target(output_file& out) {
  int number = -1;
  names_descriptor(out.target, number);
  std::fflush(stdout);
  int fd = number >= 0 ? fcntl(number, F_DUPFD_CLOEXEC, 3)
                       : open(out.target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  int access = fcntl(fd, F_GETFL);
  if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode) || access < 0 || (access & O_ACCMODE) == O_RDONLY) {
    close(fd);
    return -1;
  }
  out.file = fdopen(fd, "wb");
  if (out.file == nullptr) close(fd);
  return out.file != nullptr ? 0 : -1;
}

// The target's directory, held from the open to the end, so that the
// temporary is created, renamed and removed in the directory it was made
// in, wherever that directory goes in the meantime.
static int open_target_directory(output_file& out) {
  std::size_t length = directory_part_length(out.target);
  std::string directory = length == 0 ? std::string(".") : out.target.substr(0, length);
  out.directory = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return out.directory >= 0 ? 0 : -1;
}

static void close_target_directory(output_file& out) {
  if (out.directory >= 0) close(out.directory);
  out.directory = -1;
}

// True when a file's flags forbid replacing it or changing the directory
// (chattr +a or +i): the rename would fail although everything else allows it.
static bool inode_flags_forbid_change(int fd) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#else
  (void)fd;
  return false;
#endif
}

// True when the target is a mount point of its own (a file bind-mounted
// into a container, say), which no rename can replace.
static bool target_on_other_mount(const output_file& out, const struct stat& target,
                                  const struct stat& directory) {
  if (target.st_dev != directory.st_dev) return true;
#if defined(__linux__) && defined(STATX_MNT_ID)
  struct statx file_mount {};
  struct statx directory_mount {};
  if (statx(out.directory, base_name_of(out.target).c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID,
            &file_mount) != 0 ||
      statx(out.directory, "", AT_EMPTY_PATH, STATX_MNT_ID, &directory_mount) != 0)
    return false;
  if (!(file_mount.stx_mask & STATX_MNT_ID) || !(directory_mount.stx_mask & STATX_MNT_ID)) return false;
  return file_mount.stx_mnt_id != directory_mount.stx_mnt_id;
#else
  (void)out;
  return false;
#endif
}

// The rename needs only the directory's permission, so a file that a plain
// write could not open would be replaced behind its owner's back: opening
// it for appending, without creating it, asks the same question as that
// write. Beyond that, what would make the rename itself fail: flags on the
// file or its directory, a mount point, a sticky directory of another user.
static bool target_refuses_replacement(const output_file& out) {
  struct stat directory;
  if (fstat(out.directory, &directory) != 0 || inode_flags_forbid_change(out.directory)) return true;
  const std::string name = base_name_of(out.target);
  struct stat target;
  if (fstatat(out.directory, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
  if (S_ISDIR(target.st_mode)) return true;
  if (!S_ISREG(target.st_mode)) return false;
  int probe = openat(out.directory, name.c_str(),
                     O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (probe < 0) return errno != ENOENT;
  bool fixed = inode_flags_forbid_change(probe);
  close(probe);
  if (fixed || target_on_other_mount(out, target, directory)) return true;
  uid_t user = geteuid();
  return (directory.st_mode & S_ISVTX) && user != 0 && user != target.st_uid && user != directory.st_uid;
}

// Everything that can be known before the rename: the directory is still
// where the target's path leads, the temporary is still in it, and the
// target still takes a replacement.
static bool target_cannot_take_temporary(const output_file& out) {
  std::size_t length = directory_part_length(out.target);
  std::string directory_path = length == 0 ? std::string(".") : out.target.substr(0, length);
  struct stat held;
  struct stat named;
  if (fstat(out.directory, &held) != 0 || held.st_nlink == 0 || stat(directory_path.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return true;
  struct stat temporary;
  if (fstatat(out.directory, base_name_of(out.temp).c_str(), &temporary, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(temporary.st_mode))
    return true;
  return target_refuses_replacement(out);
}

// Mode 0600 while it is written, so that no other user reads the bytes of
// a file that is meant to be theirs alone; the target's mode comes at the
// commit. No fallback: a temporary that cannot be made exclusively, and
// without following a link, is not made.
static std::FILE* create_exclusive(output_file& out, const std::string& name) {
  const std::string base = base_name_of(name);
  run_signals_held held;
  int fd = openat(out.directory, base.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  std::FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    unlinkat(out.directory, base.c_str(), 0);
    close(fd);
    return nullptr;
  }
  out.cleanup_slot = note_temporary(out, base);
  return f;
}

static bool name_exists(const output_file& out, const std::string& name) {
  struct stat status;
  return fstatat(out.directory, base_name_of(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

static void remove_file_named(const output_file& out, const std::string& name) {
  unlinkat(out.directory, base_name_of(name).c_str(), 0);
}

static target_kind classify_target(const char* path) {
  int number = -1;
  if (names_descriptor(path, number)) return TARGET_DESCRIPTOR;
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status) || fs::is_regular_file(status)) return TARGET_ABSENT_OR_REGULAR;
  return fs::is_directory(status) ? TARGET_DIRECTORY : TARGET_SPECIAL;
}

// A replaced file keeps its permission bits, and as root its owner and
// group too. A process that cannot give it the old owner or group drops
// set-user-ID or set-group-ID, as cp -p and install do: those bits must
// never end up on a file of another owner. A new file gets the mode a
// plain create gives it.
static int give_target_attributes(const output_file& out, std::FILE* file) {
  const int fd = fileno(file);
  struct stat old;
  mode_t mode;
  if (fstatat(out.directory, base_name_of(out.target).c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
    // Either may fail; what the file then has decides below.
    if (geteuid() == 0) {
      if (fchown(fd, old.st_uid, old.st_gid) != 0) {
      }
    } else if (fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    }
    struct stat now;
    if (fstat(fd, &now) != 0) return -1;
    if (now.st_uid != old.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
    if (now.st_gid != old.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = static_cast<mode_t>(0666) & ~mask;
  }
  return fchmod(fd, mode) == 0 ? 0 : -1;
}

static int replace_target(const output_file& out) {
  return renameat(out.directory, base_name_of(out.temp).c_str(), out.directory,
                  base_name_of(out.target).c_str());
}

// A second name for the old file: the target keeps its name throughout.
static bool link_old_target(const output_file& out, const std::string& backup) {
  return linkat(out.directory, base_name_of(out.target).c_str(), out.directory, base_name_of(backup).c_str(),
                0) == 0;
}

// Where the file system makes no hard links (FAT, exFAT, many network
// shares), the old file is kept as a copy: its bytes, and the mode, owner
// and times the process may give it. Created exclusively, as a temporary
// is, so false with the name taken means only that the name was taken.
static bool copy_old_target(const output_file& out, const std::string& backup) {
  const int from = openat(out.directory, base_name_of(out.target).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return false;
  stdio_file source(fdopen(from, "rb"));
  if (!source) {
    close(from);
    return false;
  }
  struct stat old;
  if (fstat(from, &old) != 0 || !S_ISREG(old.st_mode)) return false;
  const std::string name = base_name_of(backup);
  const int to = openat(out.directory, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (to < 0) return false;
  std::FILE* copy = fdopen(to, "wb");
  bool copied = copy != nullptr;
  if (copy == nullptr) close(to);
  char chunk[1 << 16];
  while (copied) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, source.get());
    if (got > 0 && std::fwrite(chunk, 1, got, copy) != got) copied = false;
    if (got < sizeof chunk) break;
  }
  if (copied && std::ferror(source.get())) copied = false;
  if (copied && (std::fflush(copy) != 0 || give_target_attributes(out, copy) != 0)) copied = false;
  if (copied) {
    const timespec times[2] = {old.st_atim, old.st_mtim};
    if (futimens(fileno(copy), times) != 0) {
    }
  }
  if (copy != nullptr && std::fclose(copy) != 0) copied = false;
  if (!copied) unlinkat(out.directory, name.c_str(), 0);
  return copied;
}

static bool rename_back(const output_file& out, const std::string& backup) {
  return renameat(out.directory, base_name_of(backup).c_str(), out.directory,
                  base_name_of(out.target).c_str()) == 0;
}

static bool target_exists(const output_file& out) {
  struct stat status;
  return fstatat(out.directory, base_name_of(out.target).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// An output path that is a symbolic link names the file to write: replacing
// the link by a regular file would leave the file it points to stale, the
// opposite of what tools that edit files do. The chain is followed link by
// link (a relative link is read from its own directory), so a dangling link
// gives the path of the file to create. It stops at a name of one of the
// process's descriptors, which is written as it is. Returns false for a
// chain that does not end (a loop), which a plain open would refuse too.
static bool resolve_link_chain(const char* path, std::string& target) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    int number = -1;
    if (names_descriptor(current, number) || !fs::is_symlink(fs::symlink_status(current, ec)) || ec) {
      target = current.string();
      return true;
    }
    fs::path next = fs::read_symlink(current, ec);
    if (ec) return false;
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return false;
}

// A descriptor's file counts as what it is: the same file as another
// path's when it is one.
void identify_path(const char* path, path_identity& id) {
  std::string target;
  if (!resolve_link_chain(path, target)) target = path;
  struct stat status;
  int number = -1;
  int found = names_descriptor(target, number) && number >= 0 ? fstat(number, &status)
                                                              : stat(target.c_str(), &status);
  if (found == 0) {
    id.exists = true;
    id.regular = S_ISREG(status.st_mode);
    id.volume = static_cast<unsigned long long>(status.st_dev);
    id.index = static_cast<unsigned long long>(status.st_ino);
    return;
  }
  // The directories that exist resolved, the rest as written.
  std::error_code ec;
  fs::path absolute = fs::absolute(target, ec).lexically_normal();
  fs::path full = fs::weakly_canonical(absolute, ec);
  id.name = ec ? absolute.string() : full.string();
}
#endif

bool output_target_exists(const char* path) {
#ifdef _WIN32
  return _waccess(wide_path(path).c_str(), 0) == 0;
#else
  std::error_code ec;
  return fs::exists(path, ec);
#endif
}

// Regular files only: two outputs to one device or FIFO (-o /dev/null -f
// /dev/null) replace nothing of anyone's.
bool identities_name_one_file(const path_identity& first, const path_identity& second) {
  if (first.exists != second.exists) return false;
  if (!first.exists) return first.name == second.name;
  return first.regular && second.regular && first.volume == second.volume && first.index == second.index;
}

void guard_run_outputs() { guard_process(); }

static void remove_temporary(output_file& out) {
  if (out.temp.empty()) return;
  remove_file_named(out, out.temp);
  forget_temporary(out.cleanup_slot);
  out.temp.clear();
}

output_file::~output_file() {
  if (file != nullptr) std::fclose(file);
  file = nullptr;
  remove_temporary(*this);
  close_target_directory(*this);
}

// A short name in the target's directory that no other run is likely to
// pick; short, so that a target whose name is near the length limit still
// gets a temporary. Exclusive creation guards against a clash.
static std::string make_temp_name(const std::string& target, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  unsigned long long salt =
      (static_cast<unsigned long long>(device()) << 32) ^
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<unsigned long long>(counter++) << 16) ^ attempt;
  char name[40];
  std::snprintf(name, sizeof name, ".kvt%016llx.tmp", salt);
  return target.substr(0, directory_part_length(target)) + name;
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
    case TARGET_DESCRIPTOR:
      return open_descriptor_target(out);
    case TARGET_ABSENT_OR_REGULAR:
      break;
  }
  if (open_target_directory(out) != 0 || target_refuses_replacement(out)) return -1;
  for (unsigned attempt = 0; attempt < 16; ++attempt) {
    std::string name = make_temp_name(out.target, attempt);
    errno = 0;
    std::FILE* f = create_exclusive(out, name);
    if (f != nullptr) {
      // The writers hand over whole blocks; through the stream's own
      // buffer each would take two writes.
      std::setvbuf(f, nullptr, _IONBF, 0);
      out.file = f;
      out.temp = name;
      return 0;
    }
    if (!name_exists(out, name)) break;  // not a clash: the directory refuses us
  }
  return -1;
}

// Flushes the file, gives a temporary the target's attributes, and closes
// it; a failure leaves the temporary for the destructor to remove.
static int close_output_file(output_file& out) {
  std::FILE* f = out.file;
  out.file = nullptr;
  if (f == nullptr) return -5;
  bool written = std::fflush(f) == 0 && !std::ferror(f);
  if (written && !out.temp.empty()) written = give_target_attributes(out, f) == 0;
  written = (std::fclose(f) == 0) && written;
  return written ? 0 : -5;
}

// Call with the interrupts held.
static int replace_output_target(output_file& out) {
  if (out.temp.empty()) return 0;  // written in place
  if (target_cannot_take_temporary(out) || replace_target(out) != 0) return -5;
  forget_temporary(out.cleanup_slot);
  out.temp.clear();
  return 0;
}

int commit_output_file(output_file& out) {
  if (close_output_file(out) != 0) return -5;
  run_signals_held held;
  return replace_output_target(out);
}

// The old file at the first target, kept under a second name while the
// second target is replaced, so that a failure there can bring it back.
// `backup` stays empty when there is no old file. Returns false when an old
// file exists and cannot be kept.
static bool keep_old_target(const output_file& out, std::string& backup) {
  backup.clear();
  if (!target_exists(out)) return true;
  for (unsigned attempt = 0; attempt < 16; ++attempt) {
    std::string name = make_temp_name(out.target, attempt);
    if (link_old_target(out, name) || copy_old_target(out, name)) {
      backup = name;
      return true;
    }
    if (!name_exists(out, name)) break;
  }
  return false;
}

// Undoes the first target's replacement: the kept old file goes back to its
// name, or the new file goes when there was none. Returns false when that
// fails too.
static bool restore_old_target(const output_file& out, const std::string& backup) {
  if (!backup.empty()) return rename_back(out, backup);
  remove_file_named(out, out.target);
  return !target_exists(out);
}

// Both targets are checked before either is replaced, and the interrupts
// are held from the first rename to the second. A failure of the second
// rename puts the first target's old file back. What stays open is a crash
// of the process or the system between the two renames, which nothing in
// the process can undo.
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
  run_signals_held held;
  if (!second.temp.empty() && target_cannot_take_temporary(second)) {
    std::printf("Write error in '%s'.\n", second_path);
    return -5;
  }
  std::string backup;
  if (!first.temp.empty() && !second.temp.empty() && !keep_old_target(first, backup)) {
    std::printf("Write error in '%s'.\n", first_path);
    return -5;
  }
  // A first output written in place (a device, a descriptor) replaced
  // nothing, and there is nothing to undo.
  const bool first_replaces = !first.temp.empty();
  if (replace_output_target(first) != 0) {
    if (!backup.empty()) remove_file_named(first, backup);
    std::printf("Write error in '%s'.\n", first_path);
    return -5;
  }
  if (replace_output_target(second) != 0) {
    if (first_replaces && !restore_old_target(first, backup) && !backup.empty())
      std::printf("The old '%s' is kept as '%s'.\n", first_path, backup.c_str());
    std::printf("Write error in '%s'.\n", second_path);
    return -5;
  }
  if (!backup.empty()) remove_file_named(first, backup);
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
