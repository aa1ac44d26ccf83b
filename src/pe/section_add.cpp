// Appending a section and the rounding to the image's alignments. Where the
// section goes is the layout step's business (file_layout.cpp).
#include "io/status.h"
#include "io/image_file.h"
#include "pe/pe_info.h"
#include "pe/pe_headers.h"
#include "pe/section_add.h"
#include "pe/file_layout.h"

static std::uint32_t round_to(std::uint32_t size, std::uint32_t alignment) {
  if (alignment == 0) return size;
  std::uint64_t rest = size % alignment;
  return static_cast<std::uint32_t>(rest == 0 ? size : size + (alignment - rest));
}

std::uint32_t align_file_section_size(const std::uint8_t* image, std::uint32_t size, const pe_info& info) {
  return round_to(size, read_int32_le_buf(image + header_field_position(info, HF_FILE_ALIGNMENT)));
}

std::uint32_t align_virt_section_size(const std::uint8_t* image, std::uint32_t size, const pe_info& info) {
  return round_to(size, read_int32_le_buf(image + header_field_position(info, HF_SECTION_ALIGNMENT)));
}

int add_pe_section(image_buffer& image, std::uint32_t& length, pe_info& info, const char* name,
                   std::uint32_t needed_size, int datadir_index) {
  layout_plan plan;
  int status = plan_new_section_room(image.get(), length, info, name, needed_size, datadir_index, plan);
  if (status == 0) status = check_layout_plan(image.get(), length, info, plan);
  if (status == 0) status = apply_layout_plan(image, length, info, plan);
  return status_failed(status) ? status : 0;
}
