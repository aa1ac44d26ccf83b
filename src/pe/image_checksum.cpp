// The optional header's CheckSum: Windows verifies it for drivers, for DLLs
// loaded at boot and in critical processes, so an edited image that carried
// one must carry the right one. The sum is the one's-complement sum of the
// file's 16-bit words, the field itself counted as zero, plus the length.
#include "pe/image_checksum.h"

#include "io/messages.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"

std::uint32_t compute_pe_checksum(const std::uint8_t* image, std::uint32_t length,
                                  std::uint32_t checksum_position) {
  std::uint64_t sum = 0;
  for (std::uint32_t at = 0; at < length; at += 2) {
    // The field is 4-byte aligned in every image a linker writes; a word
    // that straddles it still counts only its bytes outside the field.
    std::uint32_t low = image[at];
    std::uint32_t high = at + 1 < length ? image[at + 1] : 0;
    if (at >= checksum_position && at < checksum_position + CHECKSUM_FIELD_SIZE) low = 0;
    if (at + 1 >= checksum_position && at + 1 < checksum_position + CHECKSUM_FIELD_SIZE) high = 0;
    sum += low | (high << 8);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + length);
}

// Linkers leave CheckSum 0 by default and nothing checks a zero, so a zero
// stays; a nonzero one is recomputed over the finished file.
int update_pe_checksum(std::uint8_t* image, std::uint32_t length, const pe_info& info) {
  std::uint32_t position = header_field_position(info, HF_CHECKSUM);
  if (!range_fits_image(length, position, CHECKSUM_FIELD_SIZE)) return 0;
  if (read_int32_le_buf(image + position) == 0) return 0;
  std::uint32_t checksum = compute_pe_checksum(image, length, position);
  write_int32_le_buf(image + position, checksum);
  print_hint("PE checksum written: %08lXh.\n", static_cast<unsigned long>(checksum));
  return 0;
}
