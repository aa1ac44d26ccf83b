// Export name preparation: the prefix rule that builds each exported name,
// the byte-order sort of the list, and the two duplicate checks that refuse
// it. All of it runs in O(n log n) so a full list of 32767 costs milliseconds.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "exports/exports.h"
#include "io/text_lines.h"
#include "records/export_record.h"

// Longest exported name; the field holds one more byte for the terminator.
static constexpr std::size_t MAX_EXPORTED_NAME = 254;

// Appends `count` bytes of `text` to `destination`, never past the limit.
static void append_bounded(char* destination, std::size_t& used, const char* text, std::size_t count) {
  std::size_t room = MAX_EXPORTED_NAME - used;
  if (count > room) count = room;
  std::memcpy(destination + used, text, count);
  used += count;
}

// Fills `destination` with the kept decoration characters, the prefix,
// then the rest of the source name, cut to 254 characters. A prefix of any
// length is safe: the result is simply cut.
static void build_name_with_prefix(char* destination, const char* source, const char* prefix,
                                   std::size_t prefix_length) {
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
  append_bounded(destination, used, prefix, prefix_length);
  append_bounded(destination, used, source + kept, source_length - kept);
  destination[used] = '\0';
}

char* get_name_with_prefix(char* destination, const char* source, const char* prefix) {
  build_name_with_prefix(destination, source, prefix, std::strlen(prefix));
  return destination;
}

// Without a prefix, a source name the cut leaves whole is its own exported
// name, and the entry refers to it rather than to a copy.
void export_fill_dstnames(export_slots exports, int count, const char* prefix) {
  const std::size_t prefix_length = std::strlen(prefix);
  for (int i = 0; i < count; ++i) {
    prefetch_export_entry(exports, i, count);
    export_entry* entry = exports[i];
    if (!entry) continue;
    if (prefix_length == 0) {
      const std::size_t length = std::strlen(entry->srcname);
      entry->dstname = length <= MAX_EXPORTED_NAME
                           ? entry->srcname
                           : store_export_name(peinfo, entry->srcname, MAX_EXPORTED_NAME);
      continue;
    }
    char* name = export_name_room(peinfo);
    build_name_with_prefix(name, entry->srcname, prefix, prefix_length);
    entry->dstname = export_name_take(peinfo, std::strlen(name));
  }
}

constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ull;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;

// The high bit of every byte of `word` that is zero, and no other bit.
static std::uint64_t zero_bytes(std::uint64_t word) {
  const std::uint64_t low = 0x7F * EVERY_BYTE;
  return ~(((word & low) + low) | word | low);
}

// `word` with the letters A to Z made small; other bytes, also those above
// 127, stay as they are.
static std::uint64_t fold_ascii_letters(std::uint64_t word) {
  const std::uint64_t seven_bits = word & (0x7F * EVERY_BYTE);
  const std::uint64_t from_a = seven_bits + (0x80 - 'A') * EVERY_BYTE;      // high bit: at least 'A'
  const std::uint64_t past_z = seven_bits + (0x80 - 'Z' - 1) * EVERY_BYTE;  // high bit: past 'Z'
  const std::uint64_t capitals = from_a & ~past_z & ~word & HIGH_BITS;
  return word | capitals >> 2;  // 0x80 >> 2 is the case bit 0x20
}

// The eight bytes of `name` from `from` (at most its length) on, the first
// in the top byte, and zeros past its end: as numbers they order as strcmp
// orders those bytes. The store's slack behind every name makes the read
// safe.
static std::uint64_t name_head(const char* name, std::size_t from) {
  std::uint64_t head = 0;
  std::uint64_t word = text_word(name + from);
  if (const std::uint64_t ends = zero_bytes(word); ends != 0) {
    const int kept_bits = std::countr_zero(ends) - 7;  // the bytes before the terminator
    word &= kept_bits == 0 ? 0 : ~std::uint64_t{0} >> (64 - kept_bits);
  }
  for (int k = 0; k < 8; ++k, word >>= 8) head = head << 8 | (word & 0xFF);
  return head;
}

// How many bytes of the names `a` and `b` agree, at most `limit` (which the
// length of `a` bounds). Eight bytes at a time: the words that differ first
// hold the shorter name's terminator at the latest, so no read goes more
// than the store's slack past either name.
static std::size_t agreeing_bytes(const char* a, const char* b, std::size_t limit) {
  for (std::size_t k = 0; k < limit; k += 8) {
    if (const std::uint64_t differ = text_word(a + k) ^ text_word(b + k); differ != 0) {
      const std::size_t agree = k + static_cast<std::size_t>(std::countr_zero(differ) / 8);
      return agree < limit ? agree : limit;
    }
  }
  return limit;
}

// Orders `keys` by the 64-bit number `value_of` gives each, keeping the
// order of keys with equal numbers: a byte at a time from the lowest, each
// pass stable, and a byte in which every key agrees costs no pass.
template <class Key, class Value>
static void radix_sort(std::vector<Key>& keys, Value value_of) {
  std::uint64_t any = 0;
  std::uint64_t every = ~std::uint64_t{0};
  for (const Key& key : keys) {
    any |= value_of(key);
    every &= value_of(key);
  }
  const std::uint64_t varying = any ^ every;
  if (varying == 0) return;
  std::vector<Key> other(keys.size());
  for (int shift = 0; shift < 64; shift += 8) {
    if ((varying >> shift & 0xFF) == 0) continue;
    std::size_t starts[256] = {};
    for (const Key& key : keys) ++starts[value_of(key) >> shift & 0xFF];
    std::size_t total = 0;
    for (std::size_t& start : starts) {
      const std::size_t n = start;
      start = total;
      total += n;
    }
    for (const Key& key : keys) other[starts[value_of(key) >> shift & 0xFF]++] = key;
    keys.swap(other);
  }
}

// Ascending unsigned byte order of the exported names; equal names keep their
// order, which is exactly what repeated neighbour swaps would give. The
// entries lie scattered over megabytes of heap, and reaching into them for
// each of the half a million comparisons of a full list would cost a cache
// miss every time. So the sort orders small keys: eight bytes of each name
// from where the names first differ, taken as a number; only names that
// agree on those bytes are compared whole. Ties go by slot. Empty slots go
// last.
void export_sort(export_slots exports, int count) {
  if (count < 2) return;
  // All names agree on their first `common` bytes.
  const char* first = nullptr;
  std::size_t common = 0;
  for (int i = 0; i < count; ++i) {
    prefetch_export_entry(exports, i, count);
    if (!exports[i]) continue;
    if (first == nullptr) {
      first = exports[i]->dstname;
      common = std::strlen(first);
      continue;
    }
    common = agreeing_bytes(exports[i]->dstname, first, common);
  }
  // Three 32-bit fields rather than a 64-bit one keep a key at 12 bytes. An
  // empty slot is marked in its key and given the highest head, so that the
  // comparisons need not look at the slots either.
  constexpr std::uint32_t EMPTY_SLOT = 1u << 31;
  constexpr std::uint32_t PLACED = ~std::uint32_t{0};
  struct sort_key {
    std::uint32_t head_high;
    std::uint32_t head_low;
    std::uint32_t slot;  // the slot index, with EMPTY_SLOT; PLACED once placed
  };
  std::vector<sort_key> keys(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    prefetch_export_entry(exports, i, count);
    std::uint64_t head = exports[i] ? name_head(exports[i]->dstname, common) : ~std::uint64_t{0};
    keys[static_cast<std::size_t>(i)] = {static_cast<std::uint32_t>(head >> 32),
                                         static_cast<std::uint32_t>(head),
                                         static_cast<std::uint32_t>(i) | (exports[i] ? 0 : EMPTY_SLOT)};
  }
  auto head_of = [](const sort_key& key) { return std::uint64_t{key.head_high} << 32 | key.head_low; };
  auto before = [exports, common, head_of](const sort_key& a, const sort_key& b) {
    const std::uint64_t x = head_of(a);
    const std::uint64_t y = head_of(b);
    if (x != y) return x < y;
    if (((a.slot | b.slot) & EMPTY_SLOT) == 0 && (a.head_low & 0xFF) != 0) {
      // Both names go on past the eight bytes.
      const char* rest_x = exports[a.slot]->dstname + common + 8;
      const char* rest_y = exports[b.slot]->dstname + common + 8;
      if (int order = std::strcmp(rest_x, rest_y); order != 0) return order < 0;
    }
    return a.slot < b.slot;  // a named slot before an empty one of the same head
  };
  if (keys.size() < 256) {
    std::sort(keys.begin(), keys.end(), before);
  } else {
    // By head first, which keeps the slot order of equal heads and spares
    // the comparison sort its wrong guesses on a shuffled list; then each
    // run of one head that may still need its names compared goes by the
    // whole order.
    radix_sort(keys, head_of);
    for (std::size_t from = 0; from < keys.size();) {
      std::size_t to = from + 1;
      while (to < keys.size() && head_of(keys[to]) == head_of(keys[from])) ++to;
      if (to - from > 1 && (keys[from].head_low & 0xFF) != 0)
        std::sort(keys.begin() + from, keys.begin() + to, before);
      from = to;
    }
  }
  // Slot i takes the entry of slot keys[i].slot, one cycle of the
  // permutation at a time.
  for (int start = 0; start < count; ++start) {
    if (keys[static_cast<std::size_t>(start)].slot == PLACED) continue;
    export_entry* held = exports[start];
    int i = start;
    for (;;) {
      sort_key& key = keys[static_cast<std::size_t>(i)];
      const int from = static_cast<int>(key.slot & ~EMPTY_SLOT);
      key.slot = PLACED;
      if (from == start) {
        exports[i] = held;
        break;
      }
      exports[i] = exports[from];
      i = from;
    }
  }
}

// Whether two names are equal ignoring the case of A to Z. A
// byte at a time, a miss on where the names part would stall each of the
// 32767 comparisons of a full list on the next entry's memory; eight at a
// time, nearly every comparison ends on the same branch; the word holding
// the first terminator of either name ends it, within the store's slack.
static bool names_equal_ignoring_case(const char* a, const char* b) {
  for (std::size_t k = 0; k < EXPORT_NAME_FIELD; k += 8) {
    const std::uint64_t word = text_word(a + k);
    const std::uint64_t differ = fold_ascii_letters(word) ^ fold_ascii_letters(text_word(b + k));
    const std::uint64_t ends = zero_bytes(word);
    if (ends != 0) {
      // Up to and including the terminator of `a`; what lies behind it is
      // not part of the name.
      const int last_bit = std::countr_zero(ends);
      const std::uint64_t name_bits =
          last_bit == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (last_bit + 1)) - 1;
      return (differ & name_bits) == 0;
    }
    if (differ != 0) return false;
  }
  return true;
}

// Only neighbours in the byte-order sort are compared, so Abc, B, abc pass.
int find_dupename(export_entry* const* exports, int count) {
  for (int i = 0; i + 1 < count; ++i) {
    prefetch_export_entry(exports, i, count);
    if (exports[i] && exports[i + 1] &&
        names_equal_ignoring_case(exports[i]->dstname, exports[i + 1]->dstname)) {
      return i;
    }
  }
  return -1;
}

// The first entry, in list order, whose segment and offset another entry
// shares: sorting by address groups the equal ones, and the lowest index of
// any group of two or more is the answer. A key holds the address above the
// slot index, so plain numbers are sorted and a group lists its slots in
// order.
int find_dupeoffs(export_slots exports, int count) {
  constexpr int INDEX_BITS = 15;
  static_assert(MAX_EXPORTS <= 1 << INDEX_BITS, "a slot index must fit its bits");
  if (count > MAX_EXPORTS) count = MAX_EXPORTS;
  std::vector<std::uint64_t> keys;
  keys.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    prefetch_export_entry(exports, i, count);
    if (!exports[i]) continue;
    std::uint64_t address = (static_cast<std::uint64_t>(exports[i]->seg) << 32) | exports[i]->offset;
    keys.push_back(address << INDEX_BITS | static_cast<std::uint64_t>(i));
  }
  // The keys go in by slot, so ordering them by address alone, keeping the
  // order of equal addresses, orders them whole. A full list's addresses
  // differ in a few bytes only, so that takes a few sequential passes where
  // a comparison sort of 32767 keys would guess wrong at every other
  // comparison.
  if (keys.size() < 256) {
    std::sort(keys.begin(), keys.end());
  } else {
    radix_sort(keys, [](std::uint64_t key) { return key >> INDEX_BITS; });
  }
  int first = -1;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    // The first key of each group holds its lowest slot.
    if ((keys[i] >> INDEX_BITS) != (keys[i + 1] >> INDEX_BITS)) continue;
    const int lowest = static_cast<int>(keys[i] & ((1u << INDEX_BITS) - 1));
    if (first < 0 || lowest < first) first = lowest;
    while (i + 1 < keys.size() && (keys[i] >> INDEX_BITS) == (keys[i + 1] >> INDEX_BITS)) ++i;
  }
  return first;
}
