// Replays saved inputs through the very in-process paths the fuzz targets
// drive (fuzz/fuzz_driver.h): every file in tests/data/regress/<kind>/ (an
// input that once crashed, hung or overran the tool) and the fuzz seed
// corpora in fuzz/corpus/<kind>/. Each must end with a status its path may
// return. A crash, a sanitizer report or a broken invariant (an abort) fails
// the suite; the sanitizer build catches what a plain build would not.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../../fuzz/fuzz_driver.h"
#include "support/image_builder.h"
#include "support/process_runner.h"
#include "support/process_state.h"

namespace fs = std::filesystem;

namespace {

bool image_status_known(int status) { return status == 0 || status == -2 || status == -3 || status == -4; }

bool reader_status_known(int status) { return status >= 0 || status == -1 || status == -2 || status == -6; }

bool exit_code_known(int code) {
  return std::find(std::begin(kolvant_fuzz::RUN_EXIT_CODES), std::end(kolvant_fuzz::RUN_EXIT_CODES), code) !=
         std::end(kolvant_fuzz::RUN_EXIT_CODES);
}

int replay_image(const std::vector<std::uint8_t>& bytes, const std::string&) {
  return kolvant_fuzz::fuzz_image_input(bytes.data(), bytes.size());
}
int replay_map(const std::vector<std::uint8_t>& bytes, const std::string& scratch) {
  return kolvant_fuzz::fuzz_map_input(bytes.data(), bytes.size(), scratch);
}
int replay_rmap(const std::vector<std::uint8_t>& bytes, const std::string& scratch) {
  return kolvant_fuzz::fuzz_rmap_input(bytes.data(), bytes.size(), scratch);
}
int replay_run(const std::vector<std::uint8_t>& bytes, const std::string& scratch) {
  return kolvant_fuzz::fuzz_run_input(bytes.data(), bytes.size(), scratch);
}

struct replay_kind {
  const char* name;  // directory name, the same under tests/data/regress/ and fuzz/corpus/
  int (*replay)(const std::vector<std::uint8_t>&, const std::string&);
  bool (*known)(int);
};

const replay_kind kinds[] = {
    {"image", replay_image, image_status_known},
    {"map", replay_map, reader_status_known},
    {"rmap", replay_rmap, reader_status_known},
    {"run", replay_run, exit_code_known},
};

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    // A dot file (.gitkeep) only keeps an empty folder in git.
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FuzzRegress, SavedInputsEndWithAKnownStatus) {
  reset_process_state();
  scratch_dir scratch;
  ASSERT_FALSE(scratch.path.empty());
  const fs::path root = KOLVANT_SOURCE_DIR;
  for (const replay_kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // A kind whose folder is missing would replay nothing and pass.
    const fs::path regress_dir = root / "tests/data/regress" / kind.name;
    std::error_code ec;
    EXPECT_TRUE(fs::is_directory(regress_dir, ec)) << regress_dir.string() << " is missing";
    std::vector<fs::path> regressions = files_in(regress_dir);
    std::vector<fs::path> seeds = files_in(root / "fuzz/corpus" / kind.name);
    // The seeds are committed with the fuzz targets; without them this
    // test would pass on nothing.
    EXPECT_FALSE(seeds.empty());
    std::vector<fs::path> inputs = regressions;
    inputs.insert(inputs.end(), seeds.begin(), seeds.end());
    for (const fs::path& input : inputs) {
      SCOPED_TRACE(input.string());
      std::vector<std::uint8_t> bytes = read_test_file(input.string());
      testing::internal::CaptureStdout();
      int status = kind.replay(bytes, scratch.path);
      testing::internal::GetCapturedStdout();
      EXPECT_TRUE(kind.known(status)) << "status " << status;
    }
  }
  reset_process_state();
}

}  // namespace
