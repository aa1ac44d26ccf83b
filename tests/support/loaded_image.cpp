// Loads test images the way read_file_to_memory leaves them and parses their
// section tables into peinfo.
#include "support/loaded_image.h"

#include <gtest/gtest.h>

#include <cstring>

#include "io/image_file.h"
#include "io/output_file.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"

image_buffer image_with_slack(const std::vector<std::uint8_t>& bytes) {
  // The trailing () zeroes the whole array, which is what makes the slack zero; the copy below
  // touches only the first bytes.size() bytes.
  image_buffer image(new std::uint8_t[bytes.size() + IMAGE_SLACK_SIZE]());
  if (!bytes.empty()) std::memcpy(image.get(), bytes.data(), bytes.size());
  return image;
}

std::vector<std::uint8_t> loaded_image::copy() const { return {bytes.get(), bytes.get() + length}; }

std::uint32_t loaded_image::u32(std::uint32_t at) const { return read_int32_le_buf(bytes.get() + at); }

std::uint16_t loaded_image::u16(std::uint32_t at) const { return read_int16_le_buf(bytes.get() + at); }

std::string loaded_image::text(std::uint32_t at, std::uint32_t size) const {
  // The explicit size keeps zero bytes in the result, so a padded name compares with its padding.
  return std::string(reinterpret_cast<const char*>(bytes.get() + at), size);
}

bool loaded_image::slack_is_zero() const {
  for (std::uint32_t i = 0; i < IMAGE_SLACK_SIZE; ++i) {
    if (bytes[length + i] != 0) return false;
  }
  return true;
}

std::uint32_t loaded_image::dir_rva(int index) const {
  // The directory's place comes from the shared peinfo, not from this image, so it is right only
  // while peinfo still describes this image. Loading another one or resetting peinfo in between
  // changes what is read.
  return u32(peinfo.datadir_offset + DATADIR_ENTRY_SIZE * static_cast<std::uint32_t>(index));
}

std::uint32_t loaded_image::dir_size(int index) const {
  return u32(peinfo.datadir_offset + DATADIR_ENTRY_SIZE * static_cast<std::uint32_t>(index) + 4);
}

loaded_image load_into_peinfo(const std::vector<std::uint8_t>& file, std::uint32_t length) {
  std::vector<std::uint8_t> bytes = file;
  if (length != 0) bytes.resize(length);
  loaded_image image;
  image.length = static_cast<std::uint32_t>(bytes.size());
  image.bytes = image_with_slack(bytes);
  // EXPECT_EQ records the failure but does not stop, so the caller still receives the image.
  EXPECT_EQ(0, read_sections_list(image.bytes.get(), image.length, peinfo))
      << "the test image does not parse";
  return image;
}

int save_image_output(const char* path, image_buffer& image, std::uint32_t length) {
  output_file out;
  int status = write_image_output(path, image, length, out);
  if (status != 0) return status;
  return finish_text_output(path, out);
}
