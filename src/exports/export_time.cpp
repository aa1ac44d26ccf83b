// The time stamp that the export directory carries. Reproducible builds fix
// it through SOURCE_DATE_EPOCH, so that two runs on the same inputs give the
// same bytes; without it the stamp is the time of the run.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "exports/exports.h"
#include "io/messages.h"

static const char source_date_epoch_name[] = "SOURCE_DATE_EPOCH";

// Only plain decimal digits count: a sign, blanks, a hexadecimal prefix or a
// value past 32 bits would otherwise be read as some other time without a
// word, which is what the variable exists to prevent.
int parse_source_date_epoch(const char* text, std::uint32_t& seconds) {
  if (text == nullptr || *text == '\0') return -2;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -2;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    if (value > 0xFFFFFFFFu) return -2;
  }
  seconds = static_cast<std::uint32_t>(value);
  return 0;
}

int check_source_date_epoch() {
  const char* text = std::getenv(source_date_epoch_name);
  std::uint32_t seconds = 0;
  if (text == nullptr || parse_source_date_epoch(text, seconds) == 0) return 0;
  std::printf("%s is '%s', not a whole number of seconds from 0 to 4294967295!\n", source_date_epoch_name,
              text);
  print_hint("Set it to the time stamp to write, in decimal seconds since 1970, or unset it.\n");
  return -2;
}

std::uint32_t export_time_stamp() {
  std::uint32_t seconds = 0;
  if (parse_source_date_epoch(std::getenv(source_date_epoch_name), seconds) == 0) return seconds;
  return static_cast<std::uint32_t>(std::time(nullptr));
}
