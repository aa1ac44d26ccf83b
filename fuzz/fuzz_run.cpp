// libFuzzer target: one PE image through the whole run, normal or extract mode as its byte 2 says.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kolvant_fuzz::fuzz_run_input(data, size, kolvant_fuzz::scratch_dir());
  return 0;
}
