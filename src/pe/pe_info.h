// The records the whole run shares: one section of the image, and `pe_info`,
// everything the run knows about the image, held once as `peinfo`. The
// export and relocation lists it holds are made of the records of
// src/records/, which include nothing of the tool.
#pragma once

#include <cstdint>
#include <memory>

#include "pe/pe_format.h"
#include "records/export_record.h"
#include "records/reloc_record.h"

// One section of the image, as the section table gives it.
struct pe_section {
  std::uint32_t rva;                 // VirtualAddress
  std::uint32_t vsize;               // Misc.VirtualSize
  std::uint32_t raw_offset;          // PointerToRawData
  std::uint32_t raw_size;            // SizeOfRawData
  char name[SECTION_NAME_SIZE + 1];  // Name, cut at its first zero byte
};

// Everything the run knows about the image. The process holds exactly one,
// `peinfo`, in static storage. It keeps offsets, never pointers into the
// image buffer, so it stays valid when the buffer moves.
struct pe_info {
  std::uint32_t new_header_offset;     // e_lfanew
  bool pe32_plus;                      // OptionalHeader.Magic is 0x20B: the 64-bit layout
  std::uint16_t optional_header_size;  // FileHeader.SizeOfOptionalHeader
  std::uint32_t datadir_offset;        // new_header_offset + 120 (PE32+: + 136)
  std::int32_t datadir_count;          // NumberOfRvaAndSizes
  std::uint64_t image_base;            // ImageBase, 32 bits wide in PE32
  std::uint32_t timestamp;             // FileHeader.TimeDateStamp
  std::unique_ptr<pe_section> sections[MAX_SECTIONS_NUM];
  std::int32_t sections_count;

  export_entry* exports[MAX_EXPORTS];  // each empty or one record of export_records
  std::int32_t exports_count;
  export_record_block export_records;
  export_name_store export_names;
  // The segment check of the export list passes again, without a walk,
  // while the list holds no entry it did not hold then (entries are only
  // added, dropped or reordered) and the section table has not shrunk.
  std::uint32_t export_list_version;  // changes with every entry made and every emptying
  mutable export_segment_pass export_segments_passed;

  relocation_entry relocations[MAX_RELOCATIONS];
  std::int32_t relocations_count;
  relocation_line_index relocation_lines;  // where the entries stand in the .RMAP file
};

extern pe_info peinfo;
