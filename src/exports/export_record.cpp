// Handing out the export records from their one block, and taking them back.
#include <cstdlib>
#include <cstring>

#include "exports/exports.h"
#include "io/messages.h"
#include "pe/pe_info.h"

// The name of an entry that has none yet, with the slack behind it that
// every name in the store has, so that the name passes may read it too.
static const char NO_NAME[EXPORT_NAME_SLACK + 1] = {};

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
  entry->srcname = NO_NAME;
  entry->dstname = NO_NAME;
  ++block.handed_out;
  ++info.export_list_version;
  if (block.handed_out > block.written) block.written = block.handed_out;
  return entry;
}

char* export_name_room(pe_info& info) {
  export_name_store& store = info.export_names;
  if (store.chunk < store.chunks.size() && store.used + EXPORT_NAME_FIELD <= EXPORT_NAME_CHUNK)
    return store.chunks[store.chunk].get() + store.used;
  // The current chunk is full (or there is none yet): the next one, kept
  // from an earlier list or new. Zeroed, so that the bytes the name passes
  // read behind a name's end hold something defined.
  if (store.chunk < store.chunks.size()) ++store.chunk;
  store.used = 0;
  if (store.chunk == store.chunks.size()) {
    char* chunk = static_cast<char*>(std::calloc(EXPORT_NAME_CHUNK + EXPORT_NAME_SLACK, 1));
    if (chunk == nullptr) abort_on_memory_error("Memory allocation error!");
    store.chunks.emplace_back(chunk);
  }
  return store.chunks[store.chunk].get();
}

const char* export_name_take(pe_info& info, std::size_t length) {
  export_name_store& store = info.export_names;
  char* name = store.chunks[store.chunk].get() + store.used;
  name[length] = '\0';
  store.used += length + 1;
  return name;
}

const char* store_export_name(pe_info& info, const char* text, std::size_t length) {
  if (length >= EXPORT_NAME_FIELD) length = EXPORT_NAME_FIELD - 1;
  std::memcpy(export_name_room(info), text, length);
  return export_name_take(info, length);
}

void empty_export_slots(pe_info& info, int slots) {
  if (slots > MAX_EXPORTS) slots = MAX_EXPORTS;
  for (int i = 0; i < slots; ++i) info.exports[i] = nullptr;
  info.exports_count = 0;
  info.export_records.handed_out = 0;
  ++info.export_list_version;
  info.export_names.chunk = 0;
  info.export_names.used = 0;
}
