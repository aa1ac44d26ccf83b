// The three file-name functions that derive the default names. A directory
// part ends at the later of the last '/' and the last '\', so Windows and
// POSIX paths both work on either platform. Names are UTF-8, in which no
// byte of a longer character is a dot or a separator; the rules count
// characters, so a name of one letter is one whatever its encoding takes.
#include "io/file_names.h"

#include <cstdio>
#include <cstring>
#include <new>

static std::unique_ptr<char[]> new_text(std::size_t size) {
  return std::unique_ptr<char[]>(new (std::nothrow) char[size]);
}

// Characters that start in [begin, end): every byte but a UTF-8
// continuation byte begins one.
static std::size_t count_characters(const char* begin, const char* end) {
  std::size_t count = 0;
  for (const char* p = begin; p < end; ++p) {
    if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Index just past the last separator, or 0 when there is none. On Windows
// the colon of a drive prefix ends it too: Z:app.exe is app.exe in the
// current directory of drive Z. Elsewhere a colon is part of a name.
static std::size_t base_name_start(const char* name) {
  const char* slash = std::strrchr(name, '/');
  const char* backslash = std::strrchr(name, '\\');
  const char* last = slash > backslash ? slash : backslash;
  if (last) return static_cast<std::size_t>(last - name) + 1;
#ifdef _WIN32
  const char drive = static_cast<char>(name[0] | 0x20);
  if (drive >= 'a' && drive <= 'z' && name[1] == ':') return 2;
#endif
  return 0;
}

std::unique_ptr<char[]> file_name_change_extension(const char* name, const char* ext) {
  if (name == nullptr) return nullptr;
  std::size_t length = std::strlen(name);
  std::size_t size = length + std::strlen(ext) + 2;
  std::unique_ptr<char[]> result = new_text(size);
  if (!result) return nullptr;
  std::memcpy(result.get(), name, length + 1);
  // The anchor is the separator itself, or the first character without one,
  // so a name like ".x" or "a.b" keeps its dot and gains an extension.
  std::size_t start = base_name_start(name);
  std::size_t anchor = start > 0 ? start - 1 : 0;
  const char* dot = std::strrchr(result.get() + anchor, '.');
  std::size_t cut = length;
  if (dot != nullptr && count_characters(result.get() + anchor, dot) > 1) {
    cut = static_cast<std::size_t>(dot - result.get());
  }
  std::snprintf(result.get() + cut, size - cut, ".%s", ext);
  return result;
}

std::unique_ptr<char[]> file_name_strip_path(const char* name) {
  if (name == nullptr) return nullptr;
  const char* base = name + base_name_start(name);
  std::size_t length = std::strlen(base);
  std::unique_ptr<char[]> result = new_text(length + 1);
  if (!result) return nullptr;
  std::memcpy(result.get(), base, length + 1);
  return result;
}

// A base name of one character before its dot keeps the extension.
std::unique_ptr<char[]> file_name_strip_to_body(const char* name) {
  std::unique_ptr<char[]> result = file_name_strip_path(name);
  if (!result) return nullptr;
  char* dot = std::strrchr(result.get(), '.');
  if (dot != nullptr && count_characters(result.get(), dot) >= 2) *dot = '\0';
  return result;
}
