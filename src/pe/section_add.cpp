// Appending a section named by its caller. Where the section goes is the
// layout step's business (file_layout.cpp).
#include "io/status.h"
#include "io/image_file.h"
#include "pe/pe_info.h"
#include "pe/section_add.h"
#include "pe/file_layout.h"

int add_pe_section(image_buffer& image, std::uint32_t& length, pe_info& info, const char* name,
                   std::uint32_t needed_size, int datadir_index) {
  layout_plan plan;
  int status = plan_new_section_room(image.get(), length, info, name, needed_size, datadir_index, plan);
  if (status == 0) status = check_layout_plan(image.get(), length, info, plan);
  if (status == 0) status = apply_layout_plan(image, length, info, plan);
  // A nonzero status that status_failed does not count as a failure is returned as 0.
  return status_failed(status) ? status : 0;
}
