// libFuzzer target: one PE image, read and rebuilt by the library steps of both modes.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kolvant_fuzz::fuzz_image_input(data, size);
  // Nothing outlives the input, so libFuzzer's leak check sees balanced
  // allocations unless something really leaks.
  kolvant_fuzz::reset_state();
  return 0;
}
