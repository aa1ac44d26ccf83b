// The file system calls by name. Elsewhere they are the C library's own; on
// Windows the narrow calls would read a name through the ANSI code page,
// which turns the characters it lacks into look-alikes or '?' and so opens
// another file, or none, and they stop at 260 characters.
#include "io/platform_files.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <vector>

// From this length of a full path on, the plain form may be refused: 248 is
// the limit for a directory, and a file name a little longer than it
// already fails to be renamed or removed.
constexpr std::size_t LONG_PATH_FROM = 248;

static std::wstring wide_from(UINT code_page, DWORD flags, const char* text) {
  int length = MultiByteToWideChar(code_page, flags, text, -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(code_page, flags, text, -1, wide.data(), length);
  wide.resize(static_cast<std::size_t>(length) - 1);
  return wide;
}

std::wstring wide_text(const char* text) {
  if (*text == '\0') return std::wstring();
  std::wstring wide = wide_from(CP_UTF8, MB_ERR_INVALID_CHARS, text);
  return wide.empty() ? wide_from(CP_ACP, 0, text) : wide;
}

std::string utf8_text(const wchar_t* text) {
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(length) - 1);
  return narrow;
}

static bool starts_with(const std::wstring& text, const wchar_t* head) {
  return text.compare(0, std::wcslen(head), head) == 0;
}

// A path already in the \\?\ or \\.\ form goes to the system as it is. A
// short one stays as given, so names that work in the plain form keep its
// rules (a trailing dot dropped, a device name such as NUL); a long one is
// made full first, which applies those rules and the current directory, as
// the \\?\ form takes a path literally.
std::wstring wide_path(const char* path) {
  std::wstring wide = wide_text(path);
  if (starts_with(wide, L"\\\\?\\") || starts_with(wide, L"\\\\.\\")) return wide;
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0 || size < LONG_PATH_FROM) return wide;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return wide;
  full.resize(length);
  if (length < LONG_PATH_FROM || starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\")) return wide;
  if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
  return L"\\\\?\\" + full;
}

char** utf8_arguments(int argc, wchar_t** argv) {
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  texts.clear();
  for (int i = 0; i < argc; ++i) texts.push_back(utf8_text(argv[i]));
  pointers.clear();
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers.data();
}

static UINT console_code_page = 0;

static void restore_console_code_page() { SetConsoleOutputCP(console_code_page); }

void prepare_console_output() {
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) &&
      !GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode))
    return;
  console_code_page = GetConsoleOutputCP();
  if (console_code_page == 0 || console_code_page == CP_UTF8) return;
  if (SetConsoleOutputCP(CP_UTF8)) std::atexit(restore_console_code_page);
}

std::FILE* open_named_file(const char* path, const char* mode) {
  return _wfopen(wide_path(path).c_str(), wide_text(mode).c_str());
}

int remove_named_file(const char* path) { return DeleteFileW(wide_path(path).c_str()) ? 0 : -1; }

unsigned long named_file_attributes(const char* path) { return GetFileAttributesW(wide_path(path).c_str()); }

// A rename refused because the target is open shows as a denied access;
// asking for the right to delete it tells a file that someone holds from
// one the system will not let us replace. Returns 0 when that right is
// granted, else the system's error.
static DWORD delete_access_error(const std::wstring& target) {
  HANDLE handle = CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(handle);
  return 0;
}

// Says so on standard error when the error is another program holding
// the file open.
static void say_when_held(DWORD error, const char* path) {
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
    std::fprintf(stderr, "Another program is using '%s': close it and run again.\n", path);
}

bool named_file_can_be_replaced(const char* path) {
  DWORD error = delete_access_error(wide_path(path));
  if (error == 0 || error == ERROR_FILE_NOT_FOUND) return true;
  say_when_held(error, path);
  return false;
}

// Hidden and system are what a user sets with attrib; the new file already
// carries the archive attribute, as any changed file does.
int replace_named_file(const char* temp, const char* target) {
  std::wstring wide_temp = wide_path(temp);
  std::wstring wide_target = wide_path(target);
  DWORD kept = GetFileAttributesW(wide_target.c_str());
  if (kept != INVALID_FILE_ATTRIBUTES && (kept & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
    DWORD own = GetFileAttributesW(wide_temp.c_str());
    if (own == INVALID_FILE_ATTRIBUTES) own = FILE_ATTRIBUTE_ARCHIVE;
    own &= ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
    if (!SetFileAttributesW(wide_temp.c_str(),
                            own | (kept & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))))
      return -1;
  }
  if (MoveFileExW(wide_temp.c_str(), wide_target.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
    say_when_held(delete_access_error(wide_target), target);
  return -1;
}

// A path names another file than its own full path says when a link stands
// somewhere on the way. Only files on a disk are asked: a device has no
// final path, and a directory is refused later anyway.
bool resolve_final_path(const char* path, std::string& target) {
  target = path;
  std::wstring wide = wide_path(path);
  HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return true;
  std::wstring final_path(32768, L'\0');
  DWORD length = 0;
  if (GetFileType(handle) == FILE_TYPE_DISK)
    length = GetFinalPathNameByHandleW(handle, final_path.data(), static_cast<DWORD>(final_path.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(handle);
  if (length == 0 || length >= final_path.size()) return true;
  final_path.resize(length);
  // The final path comes in the \\?\ form; the same file named by its full
  // path in that form needs no change.
  std::wstring full = wide;
  if (!starts_with(full, L"\\\\?\\")) {
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) return true;
    full.assign(size, L'\0');
    DWORD got = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (got == 0 || got >= size) return true;
    full.resize(got);
    full = starts_with(full, L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  }
  if (CompareStringOrdinal(full.c_str(), -1, final_path.c_str(), -1, TRUE) == CSTR_EQUAL) return true;
  target = utf8_text(final_path.c_str());
  return true;
}

#else

#include <cstdio>

std::FILE* open_named_file(const char* path, const char* mode) { return std::fopen(path, mode); }

int remove_named_file(const char* path) { return std::remove(path) == 0 ? 0 : -1; }

#endif
