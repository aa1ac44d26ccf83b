// libFuzzer target: one .RMAP file, read into the relocation list, sorted and written back.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kolvant_fuzz::fuzz_rmap_input(data, size, kolvant_fuzz::scratch_dir());
  // Nothing outlives the input, so libFuzzer's leak check sees balanced
  // allocations unless something really leaks.
  kolvant_fuzz::reset_state();
  return 0;
}
