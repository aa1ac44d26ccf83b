// libFuzzer target: one PE image through the whole run, normal or extract mode as its byte 2 says.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kolvant_fuzz::fuzz_run_input(data, size, kolvant_fuzz::scratch_dir());
  // Nothing outlives the input, so libFuzzer's leak check sees balanced
  // allocations unless something really leaks.
  kolvant_fuzz::reset_state();
  return 0;
}
