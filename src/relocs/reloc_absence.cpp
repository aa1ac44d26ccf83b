// Images without base relocations: one linked with none because nothing in
// it needs fixing (an x64 DLL with only RIP-relative code), told apart from
// one whose list the linker stripped and which cannot move without it.
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "relocs/relocs.h"

// The data-directory entry counts as empty when it is missing or all zero.
static bool base_relocation_entry_empty(const std::uint8_t* image, const pe_info& info) {
  std::uint32_t rva = 0, size = 0;
  read_data_directory_entry(image, info, IMAGE_DIRECTORY_ENTRY_BASERELOC, rva, size);
  return rva == 0 && size == 0;
}

relocation_absence classify_relocation_absence(const std::uint8_t* image, const pe_info& info) {
  if (get_section_index(relocations_section_name, info) > 0) return RELOCATIONS_PRESENT;
  if (read_file_characteristics(image, info) & IMAGE_FILE_RELOCS_STRIPPED) return RELOCATIONS_STRIPPED;
  if (!base_relocation_entry_empty(image, info)) return RELOCATIONS_PRESENT;
  return RELOCATIONS_NONE_NEEDED;
}
