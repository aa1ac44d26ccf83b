// Images held as the run holds them once loaded: the file's bytes, then
// IMAGE_SLACK_SIZE zero bytes, parsed into peinfo; with the little-endian
// reads the tests check them by.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/image_file.h"

// The bytes followed by the loader's zero slack, unparsed.
image_buffer image_with_slack(const std::vector<std::uint8_t>& bytes);

struct loaded_image {
  image_buffer bytes;  // length bytes of image, then the zero slack
  std::uint32_t length = 0;

  // The length bytes of image, without the slack.
  std::vector<std::uint8_t> copy() const;
  std::uint32_t u32(std::uint32_t at) const;
  std::uint16_t u16(std::uint32_t at) const;
  std::string text(std::uint32_t at, std::uint32_t size) const;
  // True when the slack after the image still holds only zeros.
  bool slack_is_zero() const;
  // Data-directory entry `index` (VirtualAddress, Size), where the parse put
  // the directory.
  std::uint32_t dir_rva(int index) const;
  std::uint32_t dir_size(int index) const;
};

// The first `length` bytes of `file` (all of it when 0; zeros past its end),
// loaded with the slack and parsed into peinfo as the run does after reading
// the file. A parse that fails fails the test.
loaded_image load_into_peinfo(const std::vector<std::uint8_t>& file, std::uint32_t length = 0);

// Writes the image as the run writes its output image: write_image_output
// fills the temporary beside `path`, which is then committed alone (the run
// commits it together with the .DEF). Takes the buffer over. Returns 0, -1
// or -5 after the run's messages.
int save_image_output(const char* path, image_buffer& image, std::uint32_t length);
