// Relocations: the type names, the .RMAP reader and writer, the relocation
// sort, and the base-relocation section reader and builder.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pe/pe.h"

extern const char relocations_section_name[];  // ".reloc"
extern const char* const relocation_methods[16];

// ---- rmap_file.cpp ----

int recognize_relocation_method(const char* name);
// Reads an .RMAP file into the list from slot 0. Returns the count, or -1, -2, -6.
int read_rmap(const char* path, relocation_entry* relocations);
// Stable sort by seg, then offset; one pass when already in order.
void relocation_sort(relocation_entry* relocations, int count);
// Returns 0, or -2 with a message naming the first entry whose segment
// names no section of the image.
int check_relocation_segments(const pe_info& info);
// Writes the relocation list as an .RMAP file. Returns 0, -1 or -5.
int create_rmap(const char* path, const char* image_name, const pe_info& info);
void write_rmap_text(std::FILE* out, const char* image_name, const pe_info& info);

// ---- reloc_section_read.cpp ----

// Walks the blocks of .reloc into the relocation list. Returns 0, -2 or -3.
int read_relocations_section(const std::uint8_t* image, std::uint32_t length, pe_info& info);

// ---- reloc_section_build.cpp ----

int compute_pe_relocation_section_size(const pe_info& info);
int update_pe_relocation_section_content(std::uint8_t* image, std::uint32_t length, pe_info& info);
int create_or_update_relocation_section(image_buffer& image, std::uint32_t& length, pe_info& info);
