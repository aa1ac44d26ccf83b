/*
 * Clears peinfo's counts, section and export slots, the option flags and getopt's scan position,
 * so that a later run in the same process inherits none of them.
 */
#include "support/process_state.h"

#include <getopt.h>

#include "pe/pe.h"

void reset_process_state() {
  peinfo.new_header_offset = 0;
  peinfo.datadir_offset = 0;
  peinfo.datadir_count = 0;
  peinfo.image_base = 0;
  peinfo.timestamp = 0;
  for (auto& s : peinfo.sections) s.reset();
  peinfo.sections_count = 0;
  for (auto& e : peinfo.exports) e.reset();
  peinfo.exports_count = 0;
  peinfo.relocations_count = 0;
  verbose = 0;
  extract = 0;
  optind = 0;  // 0 makes glibc's getopt start a fresh scan
}
