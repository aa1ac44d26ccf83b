// The process-wide flags, and the two message helpers every subsystem uses: hint and
// verbose lines that only `-v` shows, and the abort on exhausted memory.
#include "io/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

int verbose = 0;
int extract = 0;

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
