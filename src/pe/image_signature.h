// The warning for a certificate table the rewrite breaks.
#pragma once

#include <cstdint>

#include "pe/pe_info.h"

// When the image has a certificate table, warns on standard error that the
// signature no longer matches, and that Windows will refuse the image when
// it demands integrity.
void warn_broken_signature(const std::uint8_t* image, std::uint32_t length, const pe_info& info);
