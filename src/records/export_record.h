// The record of the export list (src/exports/): one exported symbol, and the
// block the records come from. It lies below pe/ and includes nothing of the
// tool, because `pe_info` holds the list and the format code must not
// include the export code.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

// One exported symbol: read from a .MAP file, named by the prefix rule,
// written into .edata and the .DEF file.
struct export_entry {
  std::uint16_t seg;       // section slot of the symbol
  std::uint32_t offset;    // offset of the symbol within that section
  std::uint32_t name_rva;  // RVA of the exported name once written; 0 before
  char srcname[256];       // the name as the .MAP file gives it
  char dstname[256];       // the exported name, prefix included
  long line;               // line of the .MAP file it came from; 0 when not read from one
};

// Asks the processor now for the entry that a pass over the export slots
// reaches EXPORT_PREFETCH_DISTANCE slots later: its first bytes and its
// exported name. Sorted, a full list visits 32767 entries scattered over
// 17 MB, and a pass that waits for each one when it gets there spends most
// of its time waiting. Only a hint: compilers without it do without.
constexpr int EXPORT_PREFETCH_DISTANCE = 8;
#if defined(__GNUC__)
// Forced inline: as a call, GCC finds the function without effect and drops it.
[[gnu::always_inline]] inline void prefetch_export_entry(export_entry* const* slots, int i, int count) {
  if (i + EXPORT_PREFETCH_DISTANCE >= count) return;
  const export_entry* entry = slots[i + EXPORT_PREFETCH_DISTANCE];
  if (entry == nullptr) return;
  __builtin_prefetch(entry);
  __builtin_prefetch(entry->dstname);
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
