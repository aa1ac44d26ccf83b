// Appending a section: a new 40-byte header after the last one, a zero-filled
// body at the end of the last body, and a data-directory entry pointing at it.
// The new section's geometry is worked out, and refused if unusable, before
// anything in the image changes.
#include <cstdio>
#include <cstring>
#include <new>

#include "pe/pe.h"

static std::uint64_t round_up(std::uint64_t value, std::uint32_t alignment) {
  std::uint64_t rest = value % alignment;
  return rest == 0 ? value : value + (alignment - rest);
}

static std::uint32_t file_alignment_of(const std::uint8_t* image, const pe_info& info) {
  return read_int32_le_buf(image + header_field_position(info, HF_FILE_ALIGNMENT));
}

static std::uint32_t section_alignment_of(const std::uint8_t* image, const pe_info& info) {
  return read_int32_le_buf(image + header_field_position(info, HF_SECTION_ALIGNMENT));
}

// Both rounding functions expect a nonzero alignment: add_pe_section refuses
// an image whose alignments are 0 before it rounds anything.
std::uint32_t align_file_section_size(const std::uint8_t* image, std::uint32_t size, const pe_info& info) {
  std::uint32_t alignment = file_alignment_of(image, info);
  return alignment == 0 ? size : static_cast<std::uint32_t>(round_up(size, alignment));
}

std::uint32_t align_virt_section_size(const std::uint8_t* image, std::uint32_t size, const pe_info& info) {
  std::uint32_t alignment = section_alignment_of(image, info);
  return alignment == 0 ? size : static_cast<std::uint32_t>(round_up(size, alignment));
}

// Fills the descriptor of the new section from the last slot. Returns 0, or
// -2 with a message when the image's alignments or sizes make the section
// impossible: an alignment of 0, a FileAlignment above 64K (a body far larger
// than its content), a section beyond 32 bits, or a body that would start
// past the end of the file (no sections, or a file cut short).
static int describe_new_section(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                                const char* name, std::uint32_t needed_size, pe_section& descriptor) {
  std::uint32_t file_alignment = file_alignment_of(image, info);
  std::uint32_t section_alignment = section_alignment_of(image, info);
  if (file_alignment == 0 || section_alignment == 0 || file_alignment > MAX_FILE_ALIGNMENT) {
    std::printf(
        "The PE file's alignments (FileAlignment %08lXh, SectionAlignment %08lXh) cannot place a new "
        "section!\n",
        static_cast<unsigned long>(file_alignment), static_cast<unsigned long>(section_alignment));
    print_hint("FileAlignment must be 1 to 64K and SectionAlignment nonzero; fix the optional header.\n");
    return -2;
  }
  const pe_section& last = *info.sections[info.sections_count];
  // A section without raw data (.bss, an all-zero .data) holds no byte of the
  // file, often with PointerToRawData 0: the body follows the last section
  // that has bytes.
  const pe_section* last_with_data = &last;
  for (int s = info.sections_count; s >= 1; --s) {
    if (info.sections[s]->raw_size != 0) {
      last_with_data = info.sections[s].get();
      break;
    }
  }
  std::uint64_t raw_size = round_up(needed_size, file_alignment);
  std::uint64_t vsize = round_up(raw_size, section_alignment);
  // The new section starts after the last one in memory too: a last section
  // whose virtual size exceeds its raw data (.bss folded into .data) would
  // otherwise overlap the new one, and the loader refuses overlapping sections.
  std::uint64_t rva =
      round_up(static_cast<std::uint64_t>(last.rva) + section_extent(last), section_alignment);
  std::uint64_t raw_offset = round_up(
      static_cast<std::uint64_t>(last_with_data->raw_offset) + last_with_data->raw_size, file_alignment);
  if (rva + vsize > 0xFFFFFFFFull || raw_offset > 0xFFFFFFFFull || length + raw_size > 0x7FFFFFFFull) {
    std::printf("The new section '%s' does not fit the 32-bit image!\n", name);
    print_hint("The last section's address or size, or an alignment, is too large.\n");
    return -2;
  }
  if (raw_offset > length) {
    std::printf("The new section '%s' would start at RAW %08lXh, beyond the end of the %lu-byte file!\n",
                name, static_cast<unsigned long>(raw_offset), static_cast<unsigned long>(length));
    print_hint("The file has no sections or is truncated; add the section manually.\n");
    return -2;
  }
  // A body at another section's raw data would push that data up while its
  // header still points at the old place, so the section would silently read
  // the new section's bytes. This happens when the last header is not the
  // last body in the file.
  for (int s = 1; s <= info.sections_count; ++s) {
    const pe_section& other = *info.sections[s];
    if (other.raw_size == 0) continue;
    if (ranges_overlap(raw_offset, raw_size, other.raw_offset, other.raw_size)) {
      std::printf("The new section '%s' at RAW %08lXh would overlap the raw data of section %d ('%s')!\n",
                  name, static_cast<unsigned long>(raw_offset), s, other.name);
      print_hint(
          "The last section header does not describe the last body in the file; add the new section "
          "manually.\n");
      return -2;
    }
  }
  // The same holds in memory: when the last header is not the highest
  // section, the new one would land on another section's addresses, and the
  // loader refuses overlapping sections.
  for (int s = 1; s <= info.sections_count; ++s) {
    const pe_section& other = *info.sections[s];
    std::uint32_t extent = section_extent(other);
    if (extent == 0) continue;
    if (ranges_overlap(rva, vsize, other.rva, extent)) {
      std::printf("The new section '%s' at RVA %08lXh would overlap the addresses of section %d ('%s')!\n",
                  name, static_cast<unsigned long>(rva), s, other.name);
      print_hint(
          "The last section header does not describe the highest section in memory; add the new section "
          "manually.\n");
      return -2;
    }
  }
  std::memset(&descriptor, 0, sizeof descriptor);
  std::strncpy(descriptor.name, name, SECTION_NAME_SIZE);
  descriptor.raw_size = static_cast<std::uint32_t>(raw_size);
  descriptor.vsize = static_cast<std::uint32_t>(vsize);
  descriptor.rva = static_cast<std::uint32_t>(rva);
  descriptor.raw_offset = static_cast<std::uint32_t>(raw_offset);
  return 0;
}

// Inserts the header and updates NumberOfSections and SizeOfImage. Returns 0
// or -2 with nothing changed.
int add_pe_section_header_to_buf(image_buffer& image, std::uint32_t& length, const pe_section& descriptor,
                                 pe_info& info) {
  std::uint8_t* bytes = image.get();
  std::uint32_t lowest_raw_offset = length;
  int insert_index = 0;
  for (int s = 1; s <= info.sections_count; ++s) {
    const pe_section& section = *info.sections[s];
    if (std::strcmp(section.name, descriptor.name) == 0) {
      std::printf("The PE file already contains a section named '%s'!\n", section.name);
      print_hint(
          "It is not possible to add two sections with same name.\n Old section must be renamed or removed "
          "first.\n");
      return -2;
    }
    // Sections without raw data neither limit the header room nor decide
    // where the body goes.
    if (section.raw_size == 0) {
      insert_index = s;
      continue;
    }
    if (section.raw_offset < lowest_raw_offset) lowest_raw_offset = section.raw_offset;
    if (section.raw_offset < descriptor.raw_offset) insert_index = s;
  }
  std::uint64_t table_end = section_table_end(info) + SECTION_HEADER_SIZE;
  if (table_end > lowest_raw_offset) {
    std::puts("There's not enough free space to add new section header!");
    print_hint(
        "Adding a new section header would overwrite body of first section.\n Add the new section manually, "
        "or reserve more space for section headers.\n");
    return -2;
  }
  // A header placed in front of others would shift the slot numbers that the
  // .MAP and .RMAP entries name, and every later address would be wrong.
  if (insert_index < info.sections_count) {
    std::printf("The new section '%s' would go in front of section %d ('%s') and renumber the sections!\n",
                descriptor.name, insert_index + 1, info.sections[insert_index + 1]->name);
    print_hint("The last section has no raw data past the others; add the new section manually.\n");
    return -2;
  }
  std::uint8_t* header = bytes + section_header_position(info, insert_index + 1);
  std::memset(header, 0, SECTION_HEADER_SIZE);
  std::memcpy(header, descriptor.name, std::strlen(descriptor.name));
  write_int32_le_buf(header + SH_VIRTUAL_SIZE, descriptor.vsize);
  write_int32_le_buf(header + SH_VIRTUAL_ADDRESS, descriptor.rva);
  write_int32_le_buf(header + SH_SIZE_OF_RAW_DATA, descriptor.raw_size);
  write_int32_le_buf(header + SH_POINTER_TO_RAW_DATA, descriptor.raw_offset);
  write_int32_le_buf(header + SH_CHARACTERISTICS, NEW_SECTION_CHARACTERISTICS);

  write_int16_le_buf(bytes + header_field_position(info, HF_NUMBER_OF_SECTIONS),
                     static_cast<std::uint32_t>(info.sections_count + 1));
  // The loader reads only SizeOfHeaders bytes of headers, so a header past
  // them would not be seen; the room up to the first body is free to take.
  std::uint8_t* size_of_headers_field = bytes + header_field_position(info, HF_SIZE_OF_HEADERS);
  if (table_end > read_int32_le_buf(size_of_headers_field)) {
    std::uint32_t file_alignment = file_alignment_of(bytes, info);
    std::uint64_t raised = file_alignment == 0 ? table_end : round_up(table_end, file_alignment);
    if (raised > lowest_raw_offset) raised = lowest_raw_offset;
    write_int32_le_buf(size_of_headers_field, static_cast<std::uint32_t>(raised));
  }
  // The loader requires SizeOfImage to cover every section, so it becomes the
  // end of the new section unless it already reaches further.
  std::uint8_t* size_of_image_field = bytes + header_field_position(info, HF_SIZE_OF_IMAGE);
  std::uint32_t size_of_image = read_int32_le_buf(size_of_image_field);
  std::uint32_t new_end = descriptor.rva + descriptor.vsize;
  if (new_end > size_of_image) write_int32_le_buf(size_of_image_field, new_end);

  print_hint("Header for new PE section no %d, '%s', created.\n", insert_index + 1, descriptor.name);
  return 0;
}

// Data past the inserted body moved up by its size: the COFF symbol table of
// an unstripped image and the certificate table are found by file offset,
// and would otherwise point into the new body.
static void move_trailing_file_offsets(std::uint8_t* image, const pe_info& info, std::uint32_t insertion,
                                       std::uint32_t delta) {
  std::uint8_t* symbols = image + header_field_position(info, HF_POINTER_TO_SYMBOL_TABLE);
  std::uint32_t offset = read_int32_le_buf(symbols);
  if (offset != 0 && offset >= insertion) write_int32_le_buf(symbols, offset + delta);
  if (info.datadir_count <= IMAGE_DIRECTORY_ENTRY_SECURITY) return;
  std::uint8_t* certificates = image + datadir_entry_position(info, IMAGE_DIRECTORY_ENTRY_SECURITY);
  offset = read_int32_le_buf(certificates);
  if (offset != 0 && offset >= insertion) write_int32_le_buf(certificates, offset + delta);
}

int add_pe_section_datablock_to_buf(image_buffer& image, std::uint32_t& length,
                                    const pe_section& descriptor) {
  std::uint32_t old_length = length;
  std::size_t new_length = static_cast<std::size_t>(old_length) + descriptor.raw_size;
  image_buffer grown(new (std::nothrow) std::uint8_t[new_length]);
  if (!grown) abort_on_memory_error("Memory re-allocation error!");
  std::memcpy(grown.get(), image.get(), old_length);
  std::uint8_t* body = grown.get() + descriptor.raw_offset;
  if (descriptor.raw_offset < old_length) {
    std::memcpy(body + descriptor.raw_size, image.get() + descriptor.raw_offset,
                old_length - descriptor.raw_offset);
  }
  std::memset(body, 0, descriptor.raw_size);
  image = std::move(grown);
  length = static_cast<std::uint32_t>(new_length);
  print_hint("Body for PE section '%s', created at RAW address 0x%08lX.\n", descriptor.name,
             static_cast<unsigned long>(descriptor.raw_offset));
  return 0;
}

int set_pe_data_directory_to_section(std::uint8_t* image, const pe_section* descriptor, int index,
                                     const pe_info& info) {
  std::uint32_t rva = descriptor ? descriptor->rva : 0;
  std::uint32_t size = descriptor ? descriptor->vsize : 0;
  int status = write_data_directory_entry(image, info, index, rva, size);
  if (status != 0) return status;
  if (descriptor) {
    print_hint("PE data directory no %d set to RVA=%08lXh.\n", index, static_cast<unsigned long>(rva));
  } else {
    print_hint("PE data directory no %d cleared.\n", index);
  }
  return 0;
}

int add_pe_section(image_buffer& image, std::uint32_t& length, pe_info& info, const char* name,
                   std::uint32_t needed_size, int datadir_index) {
  pe_section descriptor;
  int status = describe_new_section(image.get(), length, info, name, needed_size, descriptor);
  if (status_failed(status)) return status;
  status = add_pe_section_header_to_buf(image, length, descriptor, info);
  if (status_failed(status)) return status;
  status = read_sections_list(image.get(), length, info);
  if (status_failed(status)) return status;
  std::uint32_t old_length = length;
  status = add_pe_section_datablock_to_buf(image, length, descriptor);
  if (status_failed(status)) return status;
  if (descriptor.raw_offset < old_length)
    move_trailing_file_offsets(image.get(), info, descriptor.raw_offset, descriptor.raw_size);
  return set_pe_data_directory_to_section(image.get(), &descriptor, datadir_index, info);
}
