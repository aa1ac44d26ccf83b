// What every operation returns.
#pragma once

// Operations return 0 or a small negative status. Callers test only the low
// 16 bits, so a status with only high bits set still counts as success.
inline bool status_failed(int status) { return (status & 0xFFFF) != 0; }

// The statuses by what they mean to a caller that tells them apart. The
// values are the ones the operations return, so one value stands for
// several failures: which one is the operation's own to say, and the name
// at a comparison says which the caller handles. Every one of them counts
// as failed for status_failed.
enum status_code : int {
  STATUS_OK = 0,
  STATUS_REFUSED = -2,              // refused, after the message of the step that found it
  STATUS_NO_EXPORT_DIRECTORY = -2,  // no .edata, or data-directory entry 0 empty: nothing to read
  STATUS_DUPLICATE_NAME = -2,       // a new export name equals a kept one, ignoring case
  STATUS_DAMAGED = -3,              // a directory or table that cannot be read as it stands
  STATUS_NO_MEMORY = -3,
  STATUS_SECTION_TOO_SMALL = -3,
  STATUS_LIST_FULL = -3,          // a list at its capacity
  STATUS_DUPLICATE_OFFSET = -3,   // a new export on a kept one's address, without aliases
  STATUS_TOO_MANY_ORDINALS = -4,  // more ordinals than 16 bits can number
  STATUS_TOO_MANY_NAMES = -4,     // more exported names than a run can read back
};
