// Resets everything the tool keeps for the whole process (peinfo, the -v and
// -x flags, getopt's scan position) so each test, and each fuzz input, starts
// as a fresh process. Header-only so that the fuzz targets, which do not link
// the test support, share this one definition.
#pragma once

#include <getopt.h>

#include "exports/exports.h"
#include "io/messages.h"
#include "pe/pe_info.h"
#include "records/export_record.h"

// Export slots at and above `export_slots` are left alone. The readers fill
// slots from 0 upwards, so a caller that knows how far they can have got
// (the fuzz driver does) passes that bound instead of walking all 32767
// slots for every input; everyone else walks them all.
inline void reset_process_state(int export_slots = MAX_EXPORTS) {
  if (export_slots > MAX_EXPORTS) export_slots = MAX_EXPORTS;
  peinfo.new_header_offset = 0;
  peinfo.pe32_plus = false;
  peinfo.optional_header_size = 0;
  peinfo.datadir_offset = 0;
  peinfo.datadir_count = 0;
  peinfo.image_base = 0;
  peinfo.timestamp = 0;
  for (auto& section : peinfo.sections) section.reset();
  peinfo.sections_count = 0;
  empty_export_slots(peinfo, export_slots);
  peinfo.relocations_count = 0;
  peinfo.relocation_lines.runs.clear();
  peinfo.relocation_lines.origin.clear();
  verbose = 0;
  extract = 0;
  optind = 0;  // 0 makes glibc's getopt start a fresh scan
}
