// Process-wide flags and the two message helpers every subsystem uses: hint
// and verbose lines that only `-v` shows, and the abort on exhausted memory.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "pe/pe.h"

pe_info peinfo;
int verbose = 0;
int extract = 0;

// Freeing tens of thousands of export entries one by one at exit cost a
// tenth of a full run, for memory the process end hands back anyway. Held
// here, the entries stay reachable, so leak checkers do not count them.
export_entry* export_entries_at_exit[MAX_EXPORTS];

void leave_export_entries_to_exit() {
  for (int i = 0; i < MAX_EXPORTS; ++i) export_entries_at_exit[i] = peinfo.exports[i].release();
}

void print_hint(const char* format, ...) {
  if (!verbose) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

void abort_on_memory_error(const char* message) {
  std::puts(message);
  std::fflush(stdout);
  std::abort();
}
