// What every fuzz target shares: stdout silenced once (the tool reports
// there, libFuzzer on stderr) and one scratch directory per process for the
// files a path reads and writes, removed when the process exits normally.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_driver.h"

namespace kolvant_fuzz {

inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "kolvant-fuzz-XXXXXX").string();
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (mkdtemp(text.data()) == nullptr) invariant_broken("cannot create the scratch directory");
    return std::string(text.data());
  }();
  return dir;
}

inline void remove_scratch_dir() {
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
}

}  // namespace kolvant_fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr)
    kolvant_fuzz::invariant_broken("cannot silence stdout");
  kolvant_fuzz::scratch_dir();
  std::atexit(kolvant_fuzz::remove_scratch_dir);
  return 0;
}
