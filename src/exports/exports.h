// Exports: the .MAP reader and writer, the placeholder export reader, export
// name preparation, the export section builder and the .DEF writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "pe/pe.h"

extern const char export_section_name[];  // ".edata"
extern const char export_end_str[];       // the filler sentence, 51 characters

using export_slots = std::unique_ptr<export_entry>*;

// ---- map_file.cpp ----

// Parses one .MAP entry line as " %hx:%lx %255s" does. Returns the number of
// fields converted (0..3); a number wider than its field, or a name that
// does not follow white space, stops the scan.
int parse_map_line(const char* line, std::uint16_t& seg, std::uint32_t& offset, char* name);
// Reads a .MAP file into slots 0 onward. Returns the entry count, or -1, -2, -6.
int read_map(const char* path, export_slots exports);
// Returns 0, or -2 with a message naming the first entry whose segment
// names no section of the image (slot 0 included, unless `placeholder_ok`).
int check_export_segments(const pe_info& info, bool placeholder_ok = false);
// Checks every entry against the image as it stands: its segment names a
// section (segment 0 included), its offset lies inside the section's extent
// and its RVA below SizeOfImage. Returns 0, or -2 after a message naming the
// first entry that fails.
int check_map_entries(const std::uint8_t* image, const pe_info& info);
// Returns 0, or -2 after a message naming the first entry whose RVA lies in
// the `size` bytes from `rva` where the export data of section
// `section_name` goes.
int check_exports_outside_range(const pe_info& info, std::uint32_t rva, std::uint32_t size,
                                const char* section_name);
// Writes the .MAP file of the export list. Returns 0, -1 or -5.
int create_map(const char* path, const char* module_file_name, const pe_info& info);
// Writes the .MAP text to an open stream; the caller owns the stream and
// has checked the segments.
void write_map_text(std::FILE* out, const char* module_file_name, const pe_info& info);
// Builds the placeholder export list from .edata. Returns 0, -2 (no .edata)
// or -3 (the directory cannot be read or declares too many functions).
int read_exports_section(const std::uint8_t* image, std::uint32_t length, pe_info& info);

// ---- export_names.cpp ----

// Builds the exported name of `source` into `destination` (256 bytes): the
// prefix goes behind leading '?'/'@' decoration, the result is cut to 254
// characters. Returns `destination`.
char* get_name_with_prefix(char* destination, const char* source, const char* prefix);
// Sets every entry's dstname from its srcname and the prefix.
void export_fill_dstnames(export_slots exports, int count, const char* prefix);
// Stable sort of the entries by dstname in unsigned byte order.
void export_sort(export_slots exports, int count);
// Index of the first sorted entry whose name equals its neighbour's ignoring
// ASCII case, or -1 when there is none.
int find_dupename(export_slots exports, int count);
// Lowest index of an entry that shares its segment and offset with another,
// or -1 when there is none.
int find_dupeoffs(export_slots exports, int count);

// ---- export_section.cpp ----

// Bytes the export data of the list needs: directory, three tables, the
// module name rounded to 8 bytes, and every name with its terminator.
std::uint32_t compute_pe_export_section_size(const char* module_name, const pe_info& info);
// Fills the existing .edata, or appends one when there is none, and points
// entry 0 at it. Returns 0, or -2/-3 from the step that refused (a segment
// naming no section, a section too small, no room for a new section).
int create_or_update_export_section(image_buffer& image, std::uint32_t& length, const char* module_name,
                                    pe_info& info);
// Writes the export data into .edata and sets entry 0. Returns 0, or -2 when
// the section is missing, lies outside the image or over other data, or
// leaves less than 255 bytes for names.
int update_pe_export_section_content(std::uint8_t* image, std::uint32_t length, const char* module_name,
                                     pe_info& info);

// ---- def_file.cpp ----

// 1 for "mslib", 0 for anything else (also for no text).
int get_def_format(const char* text);
// Writes the .DEF file of the sorted export list in `format`. Returns 0, -2
// (a segment naming no section), -1 (cannot create) or -5 (write error).
int create_def(const char* path, const char* module_file_name, const pe_info& info, int format);
// The first half of create_def: the text goes into the temporary of `out`,
// which the caller commits (with the image). Returns 0, -2 or -1.
int write_def_output(const char* path, const char* module_file_name, const pe_info& info, int format,
                     output_file& out);
// The .DEF writer's closing line, once its file is in place.
void print_def_written(const pe_info& info);
// Writes the .DEF text to an open stream; the caller owns the stream.
void write_def_text(std::FILE* out, const char* module_file_name, const pe_info& info, int format);
