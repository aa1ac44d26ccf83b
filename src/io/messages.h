// The process-wide flags and the two message helpers every subsystem uses:
// hint and verbose lines that only `-v` shows, and the abort on exhausted
// memory.
#pragma once

extern int verbose;
extern int extract;

// Prints a formatted text only when `verbose` is set: hint lines and the
// verbose progress lines.
void print_hint(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Prints the memory message and aborts the process.
[[noreturn]] void abort_on_memory_error(const char* message);
