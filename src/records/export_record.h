// The record of the export list (src/exports/): one exported symbol, and the
// block the records come from. It lies below pe/ and includes nothing of the
// tool, because `pe_info` holds the list and the format code must not
// include the export code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

// Room an export name takes at most in the name store: 255 characters of a
// source name (254 of an exported one) and the terminator.
constexpr std::size_t EXPORT_NAME_FIELD = 256;

// One exported symbol: read from a .MAP file, named by the prefix rule,
// written into .edata and the .DEF file. Its names live in the run's name
// store (export_name_store); an entry that has none points at an empty one
// with the same slack.
struct export_entry {
  const char* srcname;     // the name as the .MAP file gives it
  const char* dstname;     // the exported name, prefix included; "" before it is built
  long line;               // line of the .MAP file it came from; 0 when not read from one
  std::uint32_t offset;    // offset of the symbol within that section
  std::uint32_t name_rva;  // RVA of the exported name once written; 0 before
  std::uint16_t seg;       // section slot of the symbol
};

// Asks the processor now for the entry that a pass over the export slots
// reaches EXPORT_PREFETCH_DISTANCE slots later. Sorted, a full list visits
// its records out of the order they were read in. Only a hint: compilers
// without it do without.
constexpr int EXPORT_PREFETCH_DISTANCE = 8;
#if defined(__GNUC__)
// Forced inline: as a call, GCC finds the function without effect and drops it.
[[gnu::always_inline]] inline void prefetch_export_entry(export_entry* const* slots, int i, int count) {
  if (i + EXPORT_PREFETCH_DISTANCE >= count) return;
  const export_entry* entry = slots[i + EXPORT_PREFETCH_DISTANCE];
  if (entry == nullptr) return;
  __builtin_prefetch(entry);
}
#else
inline void prefetch_export_entry(export_entry* const*, int, int) {}
#endif

// Where the export entries live: one zeroed block of MAX_EXPORTS records,
// made when the first entry is needed. A full list allocated entry by entry
// cost a tenth of the run in the allocator, and as many more to free; the
// block is one allocation, and the system hands its pages out zeroed and
// only as they are first written, so a short list touches little of it.
struct export_record_releaser {
  void operator()(export_entry* records) const { std::free(records); }
};
struct export_record_block {
  std::unique_ptr<export_entry, export_record_releaser> records;
  std::int32_t handed_out;  // records given out since the list was last emptied
  std::int32_t written;     // records at or past this one were never given out: still zero
};

// Where the export names live: each name with its terminator, one after the
// other in chunks that are allocated as the text read needs them, so a list
// takes the room its names take. Every name is followed by at least
// EXPORT_NAME_SLACK readable bytes, so the name passes may read a name eight
// bytes at a time. Emptying the list keeps the chunks for the next one.
constexpr std::size_t EXPORT_NAME_CHUNK = 256 * 1024;
constexpr std::size_t EXPORT_NAME_SLACK = 8;
struct export_name_releaser {
  void operator()(char* chunk) const { std::free(chunk); }
};
struct export_name_store {
  std::vector<std::unique_ptr<char, export_name_releaser>> chunks;
  std::size_t chunk;  // the chunk names go into now
  std::size_t used;   // bytes of it taken
};

// The list version and section count of the last passing segment check.
struct export_segment_pass {
  bool passed;
  bool placeholder_ok;  // it let entries name slot 0
  std::uint32_t version;
  std::int32_t sections_count;
};
