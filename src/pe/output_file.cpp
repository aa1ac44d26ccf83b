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

namespace fs = std::filesystem;

output_file::~output_file() {
  if (file != nullptr) std::fclose(file);
  if (!temp.empty()) std::remove(temp.c_str());
}

// A name beside the target that no other run is likely to pick. Exclusive
// creation ("x") guards against a clash where the C library supports it.
static std::string make_temp_name(const std::string& target, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  unsigned long long salt =
      (static_cast<unsigned long long>(device()) << 32) ^
      static_cast<unsigned long long>(
          std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<unsigned long long>(counter++) << 16) ^ attempt;
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".kvt%016llx.tmp", salt);
  return target + suffix;
}

int open_output_file(const char* path, output_file& out) {
  out.target = path;
  for (unsigned attempt = 0; attempt < 16; ++attempt) {
    std::string name = make_temp_name(out.target, attempt);
    errno = 0;
    std::FILE* f = std::fopen(name.c_str(), "wbx");
    // Older Windows C runtimes reject the "x" flag; the random name suffices there.
    if (f == nullptr && errno == EINVAL) f = std::fopen(name.c_str(), "wb");
    if (f != nullptr) {
      out.file = f;
      out.temp = name;
      return 0;
    }
    std::error_code ec;
    if (!fs::exists(name, ec)) break;  // not a clash: the directory refuses us
  }
  return -1;
}

int commit_output_file(output_file& out) {
  std::FILE* f = out.file;
  out.file = nullptr;
  bool written = std::fflush(f) == 0 && !std::ferror(f);
  written = (std::fclose(f) == 0) && written;
  if (!written) return -5;  // the destructor removes the temporary

  // A replaced file keeps its permission bits.
  std::error_code ec;
  fs::file_status status = fs::status(out.target, ec);
  if (!ec && fs::exists(status)) {
    fs::permissions(out.temp, status.permissions(), fs::perm_options::replace, ec);
    if (ec) return -5;
  }
  fs::rename(out.temp, out.target, ec);
  if (ec) return -5;
  out.temp.clear();
  return 0;
}
