// Export name preparation: the prefix rule that builds each exported name,
// the byte-order sort of the list, and the two duplicate checks that refuse
// it. All of it runs in O(n log n) so a full list of 32767 costs milliseconds.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "exports/exports.h"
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

void export_fill_dstnames(export_slots exports, int count, const char* prefix) {
  const std::size_t prefix_length = std::strlen(prefix);
  for (int i = 0; i < count; ++i) {
    prefetch_export_entry(exports, i, count);
    if (exports[i]) build_name_with_prefix(exports[i]->dstname, exports[i]->srcname, prefix, prefix_length);
  }
}

// Eight bytes of a name field from `p` on, the first in the low byte: one
// load where the machine is little-endian.
static std::uint64_t name_word(const char* p) {
  std::uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&word, p, sizeof word);
  } else {
    for (int k = 7; k >= 0; --k) word = word << 8 | static_cast<unsigned char>(p[k]);
  }
  return word;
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

// The eight bytes of the name in `field` from `from` on, the first in the
// top byte, and zeros past its end: as numbers they order as strcmp orders
// those bytes.
static std::uint64_t name_head(const char (&field)[256], std::size_t from) {
  std::uint64_t head = 0;
  if (from + 8 <= sizeof field) {
    std::uint64_t word = name_word(field + from);
    if (const std::uint64_t ends = zero_bytes(word); ends != 0) {
      const int kept_bits = std::countr_zero(ends) - 7;  // the bytes before the terminator
      word &= kept_bits == 0 ? 0 : ~std::uint64_t{0} >> (64 - kept_bits);
    }
    for (int k = 0; k < 8; ++k, word >>= 8) head = head << 8 | (word & 0xFF);
    return head;
  }
  int k = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(field) + from; k < 8 && *p != 0;
       ++k, ++p)
    head |= static_cast<std::uint64_t>(*p) << (56 - 8 * k);
  return head;
}

// How many bytes of the names in fields `a` and `b` agree, at most `limit`
// (which the length of the name in `a` bounds).
static std::size_t agreeing_bytes(const char (&a)[256], const char (&b)[256], std::size_t limit) {
  for (std::size_t k = 0; k < limit; k += 8) {
    if (const std::uint64_t differ = name_word(a + k) ^ name_word(b + k); differ != 0) {
      const std::size_t agree = k + static_cast<std::size_t>(std::countr_zero(differ) / 8);
      return agree < limit ? agree : limit;
    }
  }
  return limit;
}

// Ascending unsigned byte order of the exported names; equal names keep their
// order, which is exactly what repeated neighbour swaps would give. The
// entries lie scattered over megabytes of heap, and reaching into them for
// each of the half a million comparisons of a full list would cost a cache
// miss every time. So the sort compares small keys: eight bytes of each name
// from where the names first differ, taken as a number; only names that
// agree on those bytes are compared whole. Ties go by slot, so an unstable
// sort gives the stable order without the buffer a stable sort would take.
// Empty slots go last.
void export_sort(export_slots exports, int count) {
  if (count < 2) return;
  // All names agree on their first `common` bytes.
  const char(*first)[256] = nullptr;
  std::size_t common = 0;
  for (int i = 0; i < count; ++i) {
    prefetch_export_entry(exports, i, count);
    if (!exports[i]) continue;
    if (first == nullptr) {
      first = &exports[i]->dstname;
      common = std::strlen(*first);
      continue;
    }
    common = agreeing_bytes(exports[i]->dstname, *first, common);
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
  std::sort(keys.begin(), keys.end(), [exports, common](const sort_key& a, const sort_key& b) {
    const std::uint64_t x = std::uint64_t{a.head_high} << 32 | a.head_low;
    const std::uint64_t y = std::uint64_t{b.head_high} << 32 | b.head_low;
    if (x != y) return x < y;
    if (((a.slot | b.slot) & EMPTY_SLOT) == 0 && (a.head_low & 0xFF) != 0) {
      // Both names go on past the eight bytes.
      const char* rest_x = exports[a.slot]->dstname + common + 8;
      const char* rest_y = exports[b.slot]->dstname + common + 8;
      if (int order = std::strcmp(rest_x, rest_y); order != 0) return order < 0;
    }
    return a.slot < b.slot;  // a named slot before an empty one of the same head
  });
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

// Whether two name fields hold names equal ignoring the case of A to Z. A
// byte at a time, a miss on where the names part would stall each of the
// 32767 comparisons of a full list on the next entry's memory; eight at a
// time, nearly every comparison ends on the same branch.
static bool names_equal_ignoring_case(const char (&a)[256], const char (&b)[256]) {
  for (std::size_t k = 0; k < sizeof a; k += 8) {
    const std::uint64_t word = name_word(a + k);
    const std::uint64_t differ = fold_ascii_letters(word) ^ fold_ascii_letters(name_word(b + k));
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
  std::sort(keys.begin(), keys.end());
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
