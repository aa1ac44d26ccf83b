// Header and section-table parsing, the little-endian accessors, the
// section lookups and the data-directory entries.
#pragma once

#include <cstdint>
#include <string>

#include "pe/pe_info.h"

// The little-endian accessors: they put bytes together, low byte first, and
// check nothing; callers prove the range with range_fits_image first.
std::uint16_t read_int16_le_buf(const std::uint8_t* position);
std::uint32_t read_int32_le_buf(const std::uint8_t* position);
// Store the low 16 or 32 bits of `value`.
void write_int16_le_buf(std::uint8_t* position, std::uint32_t value);
void write_int32_le_buf(std::uint8_t* position, std::uint32_t value);

// Compares two texts with ASCII letters A-Z equal to a-z.
bool ascii_equal_ignore_case(const char* a, const char* b);
// True when `size` bytes from `offset` lie inside a buffer of `length` bytes.
bool range_fits_image(std::uint64_t length, std::uint64_t offset, std::uint64_t size);
// True when the ranges [a_start, a_start + a_size) and [b_start, b_start +
// b_size) share a byte; an empty range overlaps nothing.
bool ranges_overlap(std::uint64_t a_start, std::uint64_t a_size, std::uint64_t b_start, std::uint64_t b_size);
// How far a section reaches from its start: the larger of its VirtualSize and
// its raw size.
std::uint32_t section_extent(const pe_section& section);

// The header fields the tool reads or writes.
enum pe_header_field {
  HF_NUMBER_OF_SECTIONS,       // FileHeader.NumberOfSections
  HF_TIME_DATE_STAMP,          // FileHeader.TimeDateStamp
  HF_POINTER_TO_SYMBOL_TABLE,  // FileHeader.PointerToSymbolTable
  HF_CHARACTERISTICS,          // FileHeader.Characteristics
  HF_ADDRESS_OF_ENTRY_POINT,   // OptionalHeader.AddressOfEntryPoint
  HF_IMAGE_BASE,               // OptionalHeader.ImageBase
  HF_SECTION_ALIGNMENT,        // OptionalHeader.SectionAlignment
  HF_FILE_ALIGNMENT,           // OptionalHeader.FileAlignment
  HF_SIZE_OF_IMAGE,            // OptionalHeader.SizeOfImage
  HF_SIZE_OF_HEADERS,          // OptionalHeader.SizeOfHeaders
  HF_CHECKSUM,                 // OptionalHeader.CheckSum
  HF_DLL_CHARACTERISTICS,      // OptionalHeader.DllCharacteristics
  HF_NUMBER_OF_RVA_AND_SIZES,  // OptionalHeader.NumberOfRvaAndSizes
  HF_DATA_DIRECTORY,           // OptionalHeader.DataDirectory[0]
};
// Raw position of a header field of the image `info` describes, in the
// layout (PE32 or PE32+) the parse recorded. Needs only new_header_offset
// and pe32_plus; checks nothing.
std::uint32_t header_field_position(const pe_info& info, pe_header_field field);
// Raw position of the section table, from the parsed header facts: after the
// declared optional header, in both layouts.
std::uint64_t section_table_offset(const pe_info& info);
// Raw position of data-directory entry `index`; callers check that the
// entry exists (index < datadir_count).
std::uint32_t datadir_entry_position(const pe_info& info, int index);
// Reads data-directory entry `index` into `rva` and `size`; an entry the
// image does not have reads as 0 and 0.
void read_data_directory_entry(const std::uint8_t* image, const pe_info& info, int index, std::uint32_t& rva,
                               std::uint32_t& size);
// Raw position just past the last of the sections_count headers.
std::uint64_t section_table_end(const pe_info& info);
// Raw position of the section header of slot `slot` (1-based).
std::uint64_t section_header_position(const pe_info& info, int slot);

// Parses the header facts and the section table into `info`. Returns 0 or -2.
int read_sections_list(const std::uint8_t* image, std::uint32_t length, pe_info& info);
// What makes the loaded file no PE image, as a phrase for a message: "the
// file is empty", no MZ signature, or no PE signature where e_lfanew points;
// empty when both signatures stand where they should.
std::string describe_pe_signature_fault(const std::uint8_t* image, std::uint32_t length);
// FileHeader.Characteristics, or SectionHeader.Characteristics of slot `slot`
// (1-based), of an image the parse accepted.
std::uint16_t read_file_characteristics(const std::uint8_t* image, const pe_info& info);
std::uint32_t read_section_characteristics(const std::uint8_t* image, const pe_info& info, int slot);
// Slot of the first section named `name` ignoring ASCII case, or -1.
int get_section_index(const char* name, const pe_info& info);
// Slot of the first section whose rva..rva+vsize holds `rva`, or -1.
int get_rva_section_index(std::uint32_t rva, const pe_info& info);
// ORs `set_mask` into FileHeader.Characteristics, then clears `clear_mask`.
int pe_file_characteristics_flag_set(std::uint8_t* image, std::uint32_t length, pe_info& info,
                                     std::uint16_t set_mask, std::uint16_t clear_mask);

// The section a segment number names, or null when its slot holds no record.
const pe_section* section_for_segment(const pe_info& info, std::uint16_t seg);
// True when `seg` names a real section; slot 0's placeholder counts only
// when `placeholder_ok`.
bool segment_names_section(const pe_info& info, std::uint16_t seg, bool placeholder_ok);
// Resolves a segment address to an RVA. Returns false, printing nothing,
// when the segment names no section.
bool resolve_segment_rva(const pe_info& info, std::uint16_t seg, std::uint32_t offset, std::uint32_t& rva);
// OptionalHeader.SizeOfImage of the image as it stands; the parse has
// proved that the field lies inside it.
std::uint32_t read_size_of_image(const std::uint8_t* image, const pe_info& info);
// Where `size` bytes from `offset` into `section` lie: inside its extent and
// below SizeOfImage, or past one of the two. Worked out in 64 bits, so a
// large offset never wraps around to a low RVA.
enum segment_span_fault { SPAN_INSIDE, SPAN_PAST_SECTION, SPAN_PAST_IMAGE };
segment_span_fault check_segment_span(const pe_section& section, std::uint32_t offset, std::uint32_t size,
                                      std::uint32_t size_of_image);
// Finds the section named `name` (ASCII case ignored) and prints where it
// lies: "<label> section '<name>' located at RAW ...", and its size when
// verbose. Returns its slot, or -1 after "Cannot locate entry ..." and the
// hint line `missing_hint`.
int locate_named_section(const pe_info& info, const char* name, const char* label, const char* missing_hint);
// Checks that a section's raw data lies inside the image. Prints a message
// naming the section by `display_name` and returns -2 when it does not.
int check_section_raw_range(const pe_section& section, const char* display_name, std::uint32_t length);
// Checks that filling the raw data of the section in slot `index` cannot
// overwrite the headers or another section's raw data. Prints a message
// naming the section by `display_name` and returns -2 when it could.
int check_section_fill_room(const pe_info& info, int index, const char* display_name);
// Returns 0 when the section in slot `index` may grow to a VirtualSize of
// `vsize` without reaching a higher section's addresses; else prints a
// message naming it by `display_name` and returns -2.
int check_section_virtual_room(const pe_info& info, int index, std::uint32_t vsize, const char* display_name);
// Raises the VirtualSize of slot `index` (header and record) to `vsize` when
// it is smaller, and SizeOfImage to cover the section.
void raise_section_virtual_size(std::uint8_t* image, pe_info& info, int index, std::uint32_t vsize);
// Returns 0 when data-directory entry `index` exists, or -2 with the message
// for a missing entry.
int check_data_directory_entry(const pe_info& info, int index);
// Writes data-directory entry `index`. Returns 0, or -2 with the message for
// a missing entry.
int write_data_directory_entry(std::uint8_t* image, const pe_info& info, int index, std::uint32_t rva,
                               std::uint32_t size);
// Points data-directory entry `index` at the section (or clears it for a null
// descriptor). Returns 0, or -2 when the entry does not exist.
int set_pe_data_directory_to_section(std::uint8_t* image, const pe_section* descriptor, int index,
                                     const pe_info& info);

// ---- the lookups and helpers every table shares ----

// How far a section reaches for an RVA lookup: its VirtualSize (what the
// loader maps), its raw size (what the file holds), or the larger of the two
// (what the builders lay out).
enum rva_extent { EXTENT_VIRTUAL, EXTENT_RAW, EXTENT_LARGER };
// The first slot from `first_slot` on whose section holds all `size` bytes
// at `rva` within `extent`, or -1. Slots without a record are passed over.
// Worked out in 64 bits, so no span wraps around to a low RVA.
int find_rva_section(const pe_info& info, std::uint32_t rva, std::uint64_t size, rva_extent extent,
                     int first_slot = 1);
// `value` rounded up to a multiple of `alignment`; 0 leaves it as it is.
std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment);
