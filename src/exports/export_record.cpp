// Handing out the export records from their one block, and taking them back.
#include <cstdlib>

#include "exports/exports.h"
#include "io/messages.h"
#include "pe/pe_info.h"

export_entry* new_export_entry(pe_info& info) {
  export_record_block& block = info.export_records;
  if (!block.records) {
    block.records.reset(static_cast<export_entry*>(std::calloc(MAX_EXPORTS, sizeof(export_entry))));
    if (!block.records) abort_on_memory_error("Memory allocation error!");
    block.handed_out = 0;
    block.written = 0;
  }
  if (block.handed_out >= MAX_EXPORTS) abort_on_memory_error("Memory allocation error!");
  export_entry* entry = block.records.get() + block.handed_out;
  // A record handed out before the list was emptied holds its old entry.
  if (block.handed_out < block.written) *entry = export_entry{};
  ++block.handed_out;
  if (block.handed_out > block.written) block.written = block.handed_out;
  return entry;
}

void empty_export_slots(pe_info& info, int slots) {
  if (slots > MAX_EXPORTS) slots = MAX_EXPORTS;
  for (int i = 0; i < slots; ++i) info.exports[i] = nullptr;
  info.exports_count = 0;
  info.export_records.handed_out = 0;
}
