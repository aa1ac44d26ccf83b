// The certificate table (data-directory entry 4, found by file offset): the
// tool keeps it, moved with the data behind a new section, but any edit
// breaks the Authenticode signature it holds, and Windows refuses to load an
// image that demands integrity (FORCE_INTEGRITY) without a valid one.
#include "pe/image_signature.h"

#include <cstdio>

#include "io/messages.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"

void warn_broken_signature(const std::uint8_t* image, std::uint32_t length, const pe_info& info) {
  if (info.datadir_count <= IMAGE_DIRECTORY_ENTRY_SECURITY) return;
  const std::uint8_t* entry = image + datadir_entry_position(info, IMAGE_DIRECTORY_ENTRY_SECURITY);
  std::uint32_t offset = read_int32_le_buf(entry);
  std::uint32_t size = read_int32_le_buf(entry + 4);
  if (offset == 0 || size == 0) return;
  print_hint("Certificate table kept at RAW %08lXh (%lu bytes).\n", static_cast<unsigned long>(offset),
             static_cast<unsigned long>(size));
  std::fputs(
      "Warning: the image's signature no longer matches its contents; sign the image again or remove the "
      "certificate.\n",
      stderr);
  std::uint32_t flags_position = header_field_position(info, HF_DLL_CHARACTERISTICS);
  if (!range_fits_image(length, flags_position, 2)) return;
  if (read_int16_le_buf(image + flags_position) & IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY)
    std::fputs(
        "Warning: the image demands a valid signature (FORCE_INTEGRITY); Windows will refuse to load it "
        "until "
        "it is signed again.\n",
        stderr);
}
