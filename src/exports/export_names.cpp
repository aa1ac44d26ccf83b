// Export name preparation: the prefix rule that builds each exported name,
// the byte-order sort of the list, and the two duplicate checks that refuse
// it. All of it runs in O(n log n) so a full list of 32767 costs milliseconds.
#include <algorithm>
#include <cstring>
#include <vector>

#include "exports/exports.h"

// Longest exported name; the field holds one more byte for the terminator.
static constexpr std::size_t MAX_EXPORTED_NAME = 254;

// Appends `count` bytes of `text` to `destination`, never past the limit.
static void append_bounded(char* destination, std::size_t& used, const char* text, std::size_t count) {
  std::size_t room = MAX_EXPORTED_NAME - used;
  if (count > room) count = room;
  std::memcpy(destination + used, text, count);
  used += count;
}

// Returns `destination`, holding the kept decoration characters, the prefix,
// then the rest of the source name, cut to 254 characters. A prefix of any
// length is safe: the result is simply cut.
char* get_name_with_prefix(char* destination, const char* source, const char* prefix) {
  std::size_t source_length = std::strlen(source);
  std::size_t kept = 0;
  if (source_length >= 2) {
    if (source[1] == '?' || source[1] == '@') {
      kept = 2;
    } else if (source[0] == '?' || source[0] == '@') {
      kept = 1;
    }
  }
  std::size_t used = 0;
  append_bounded(destination, used, source, kept);
  append_bounded(destination, used, prefix, std::strlen(prefix));
  append_bounded(destination, used, source + kept, source_length - kept);
  destination[used] = '\0';
  return destination;
}

void export_fill_dstnames(export_slots exports, int count, const char* prefix) {
  for (int i = 0; i < count; ++i) {
    if (exports[i]) get_name_with_prefix(exports[i]->dstname, exports[i]->srcname, prefix);
  }
}

// Ascending unsigned byte order of the exported names; equal names keep their
// order, which is exactly what repeated neighbour swaps would give. The sort
// compares copies of the names laid side by side: the entries themselves lie
// scattered over megabytes of heap, and reaching into them for each of the
// half a million comparisons of a full list costs a cache miss every time.
// Empty slots go last.
void export_sort(export_slots exports, int count) {
  if (count < 2) return;
  struct sort_key {
    std::size_t name;  // position of the copy in `names`
    int slot;
  };
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (exports[i]) total += std::strlen(exports[i]->dstname) + 1;
  }
  std::vector<char> names(total);
  std::vector<sort_key> keys;
  keys.reserve(static_cast<std::size_t>(count));
  std::size_t used = 0;
  for (int i = 0; i < count; ++i) {
    if (!exports[i]) continue;
    std::size_t size = std::strlen(exports[i]->dstname) + 1;
    std::memcpy(names.data() + used, exports[i]->dstname, size);
    keys.push_back({used, i});
    used += size;
  }
  const char* base = names.data();
  std::stable_sort(keys.begin(), keys.end(), [base](const sort_key& a, const sort_key& b) {
    return std::strcmp(base + a.name, base + b.name) < 0;
  });
  std::vector<std::unique_ptr<export_entry>> sorted(static_cast<std::size_t>(count));
  std::size_t next = 0;
  for (const sort_key& key : keys) sorted[next++] = std::move(exports[key.slot]);
  for (int i = 0; i < count; ++i) exports[i] = std::move(sorted[static_cast<std::size_t>(i)]);
}

// Only neighbours in the byte-order sort are compared, so Abc, B, abc pass.
int find_dupename(export_slots exports, int count) {
  for (int i = 0; i + 1 < count; ++i) {
    if (exports[i] && exports[i + 1] &&
        ascii_equal_ignore_case(exports[i]->dstname, exports[i + 1]->dstname)) {
      return i;
    }
  }
  return -1;
}

// The first entry, in list order, whose segment and offset another entry
// shares: sorting by address groups the equal ones, and the lowest index of
// any group of two or more is the answer.
int find_dupeoffs(export_slots exports, int count) {
  struct keyed {
    std::uint64_t address;
    int index;
  };
  std::vector<keyed> keys;
  keys.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    if (!exports[i]) continue;
    std::uint64_t address = (static_cast<std::uint64_t>(exports[i]->seg) << 32) | exports[i]->offset;
    keys.push_back({address, i});
  }
  std::sort(keys.begin(), keys.end(), [](const keyed& a, const keyed& b) { return a.address < b.address; });
  int first = -1;
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i + 1;
    int lowest = keys[i].index;
    while (j < keys.size() && keys[j].address == keys[i].address) {
      lowest = std::min(lowest, keys[j].index);
      ++j;
    }
    if (j - i > 1 && (first < 0 || lowest < first)) first = lowest;
    i = j;
  }
  return first;
}
