// The PE checksum.
#pragma once

#include <cstdint>

#include "pe/pe_info.h"

// The PE checksum of `length` bytes, the 4-byte field at `checksum_position`
// counted as zero.
std::uint32_t compute_pe_checksum(const std::uint8_t* image, std::uint32_t length,
                                  std::uint32_t checksum_position);
// Rewrites a nonzero CheckSum as the checksum of the finished image; a zero
// one stays. Call once, on the buffer about to be written. Returns 0.
int update_pe_checksum(std::uint8_t* image, std::uint32_t length, const pe_info& info);
