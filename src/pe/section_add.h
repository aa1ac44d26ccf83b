// Appending a section through the layout step.
#pragma once

#include <cstdint>

#include "io/image_file.h"
#include "pe/pe_info.h"

// Appends a zero-filled section named `name` of at least `needed_size` bytes
// through the layout step and points data-directory entry `datadir_index` at
// it. Returns 0, or -2 with a message and the image unchanged.
int add_pe_section(image_buffer& image, std::uint32_t& length, pe_info& info, const char* name,
                   std::uint32_t needed_size, int datadir_index);
