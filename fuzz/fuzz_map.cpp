// libFuzzer target: one .MAP file, read into the export list and prepared as a run would.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kolvant_fuzz::fuzz_map_input(data, size, kolvant_fuzz::scratch_dir());
  // Nothing outlives the input, so libFuzzer's leak check sees balanced
  // allocations unless something really leaks.
  kolvant_fuzz::reset_state();
  return 0;
}
