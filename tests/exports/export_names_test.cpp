// Export name preparation: the prefix rule, the byte-order sort and the two
// duplicate checks, the last three compared against the plain quadratic
// loops whose results they must reproduce.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "exports/exports.h"
#include "records/export_record.h"

namespace {

// An entry with a room of its own for its name, as large as the longest
// name with the slack the name store leaves behind every name; a test can
// leave stale bytes behind the terminator there, as a reused store does.
struct named_record {
  export_entry entry;  // first, so the entry's address is the record's
  char field[EXPORT_NAME_FIELD + EXPORT_NAME_SLACK];
};
char* field_of(export_entry* entry) { return reinterpret_cast<named_record*>(entry)->field; }

// A private list of slots, so the tests need not touch peinfo.
struct export_list {
  std::vector<std::unique_ptr<named_record>> records;
  std::vector<export_entry*> slots;

  void add(const std::string& dstname, std::uint16_t seg = 1, std::uint32_t offset = 0) {
    std::unique_ptr<named_record> record(new named_record());
    std::snprintf(record->field, EXPORT_NAME_FIELD, "%s", dstname.c_str());
    record->entry.srcname = record->field;
    record->entry.dstname = record->field;
    record->entry.seg = seg;
    record->entry.offset = offset;
    slots.push_back(&record->entry);
    records.push_back(std::move(record));
  }
  export_slots data() { return slots.data(); }
  int count() const { return static_cast<int>(slots.size()); }
};

std::string with_prefix(const std::string& source, const std::string& prefix) {
  char destination[256];
  std::memset(destination, 0x5A, sizeof destination);
  char* result = get_name_with_prefix(destination, source.c_str(), prefix.c_str());
  EXPECT_EQ(destination, result);
  return destination;
}

// Names from a tiny alphabet, so equal names are common, with bytes that
// sort differently as signed and as unsigned characters.
std::string random_name(std::mt19937& rng, int longest = 3) {
  static const char alphabet[] = {'a', 'A', 'b', '_', '?', '@', '\x7f', '\x80', '\xe4', '\xff'};
  std::uniform_int_distribution<int> length(0, longest);
  std::uniform_int_distribution<int> pick(0, sizeof alphabet - 1);
  std::string name;
  for (int n = length(rng); n > 0; --n) name += alphabet[pick(rng)];
  if (name.empty()) name = "a";
  return name;
}

bool ascii_case_equal(const char* a, const char* b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  for (; lower(static_cast<unsigned char>(*a)) == lower(static_cast<unsigned char>(*b)); ++a, ++b) {
    if (*a == '\0') return true;
  }
  return false;
}

}  // namespace

TEST(ExportNames, PrefixGoesBehindTheDecoration) {
  struct prefix_case {
    const char* source;
    const char* prefix;
    const char* want;
  };
  const prefix_case cases[] = {
      {"foo", "x_", "x_foo"},
      {"?foo@@YAXXZ", "x_", "?x_foo@@YAXXZ"},
      {"@foo@8", "x_", "@x_foo@8"},
      {"??0Bar@@QAE@XZ", "x_", "??x_0Bar@@QAE@XZ"},
      {"a@b", "x_", "a@x_b"},
      {"a?b", "x_", "a?x_b"},
      {"@?f", "x_", "@?x_f"},
      {"?@", "x_", "?@x_"},
      {"??", "x_", "??x_"},
      {"_foo", "x_", "x__foo"},
      {"f@", "x_", "f@x_"},
      {"?", "x_", "x_?"},
      {"@", "x_", "x_@"},
      {"a", "x_", "x_a"},
      {"", "x_", "x_"},
      {"foo", "", "foo"},
      {"?foo@@YAXXZ", "", "?foo@@YAXXZ"},
  };
  for (const prefix_case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " / " + c.prefix);
    EXPECT_EQ(c.want, with_prefix(c.source, c.prefix));
  }
}

TEST(ExportNames, ExportedNamesAreCutTo254Characters) {
  struct cut_case {
    const char* name;
    std::string source;
    std::string prefix;
    std::string want;
  };
  const std::string p300(300, 'P');
  const cut_case cases[] = {
      {"empty prefix, 254 characters kept", std::string(254, 's'), "", std::string(254, 's')},
      {"empty prefix, 255 characters cut to 254", std::string(255, 's'), "", std::string(254, 's')},
      {"250 characters and a 10-character prefix", std::string(200, 'a') + std::string(50, 'b'), "0123456789",
       "0123456789" + std::string(200, 'a') + std::string(44, 'b')},
      {"kept decoration, then prefix, then the rest cut", "?" + std::string(254, 'r'), "pp",
       "?pp" + std::string(251, 'r')},
      {"prefix of 252 characters on a plain name", "abc", std::string(252, 'P'),
       std::string(252, 'P') + "ab"},
      {"prefix of 300 characters on a plain name", "abc", p300, std::string(254, 'P')},
      {"prefix of 300 characters behind two kept characters", "??0Bar", p300, "??" + std::string(252, 'P')},
      {"prefix of 300 characters on a one-character name", "?", p300, std::string(254, 'P')},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guard bytes past the 256-byte field show any write beyond it.
    struct guarded {
      char field[256];
      char guard[64];
    } buffer;
    std::memset(&buffer, 0x5A, sizeof buffer);
    get_name_with_prefix(buffer.field, c.source.c_str(), c.prefix.c_str());
    EXPECT_EQ(c.want, std::string(buffer.field));
    EXPECT_LE(std::strlen(buffer.field), 254u);
    EXPECT_EQ(0x5A, buffer.field[255]);
    for (char g : buffer.guard) ASSERT_EQ(0x5A, g);
  }
}

TEST(ExportNames, FillDstnamesUsesEverySourceName) {
  export_list list;
  list.add("foo");
  list.add("?bar@@YAXXZ");
  list.add("@baz@4");
  for (auto& slot : list.slots) slot->dstname = "";
  export_fill_dstnames(list.data(), list.count(), "lib_");
  EXPECT_STREQ("lib_foo", list.slots[0]->dstname);
  EXPECT_STREQ("?lib_bar@@YAXXZ", list.slots[1]->dstname);
  EXPECT_STREQ("@lib_baz@4", list.slots[2]->dstname);
  EXPECT_STREQ("foo", list.slots[0]->srcname);

  // Only the slots below the count are touched.
  export_list partial;
  partial.add("a");
  partial.add("b");
  partial.slots[1]->dstname = "";
  export_fill_dstnames(partial.data(), 1, "p");
  EXPECT_STREQ("pa", partial.slots[0]->dstname);
  EXPECT_STREQ("", partial.slots[1]->dstname);
}

// The reference: passes of neighbour swaps until one swaps nothing, with
// empty slots behind every entry.
std::vector<export_entry*> sorted_by_neighbour_swaps(const export_list& list) {
  std::vector<export_entry*> want;
  for (export_entry* slot : list.slots) want.push_back(slot);
  auto after = [](const export_entry* a, const export_entry* b) {
    if (a == nullptr) return b != nullptr;
    return b != nullptr && std::strcmp(a->dstname, b->dstname) > 0;
  };
  for (bool swapped = true; swapped && want.size() >= 2;) {
    swapped = false;
    for (std::size_t i = 0; i + 1 < want.size(); ++i) {
      if (after(want[i], want[i + 1])) {
        std::swap(want[i], want[i + 1]);
        swapped = true;
      }
    }
  }
  return want;
}

TEST(ExportNames, SortMatchesNeighbourSwapping) {
  for (unsigned seed : {1u, 2u, 3u, 77u, 2024u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> size(0, 300);
    export_list list;
    int n = seed == 1 ? 2 : size(rng);
    for (int i = 0; i < n; ++i) list.add(random_name(rng), 1, static_cast<std::uint32_t>(i));

    std::vector<export_entry*> want = sorted_by_neighbour_swaps(list);
    export_sort(list.data(), list.count());
    ASSERT_EQ(want.size(), list.slots.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Same entry, not merely an equal name: ties keep their order.
      ASSERT_EQ(want[i], list.slots[i]) << "slot " << i << " holds '" << list.slots[i]->dstname
                                        << "' from position " << list.slots[i]->offset;
    }
  }
}

// Names that agree on a long stretch, or on the first eight bytes after it,
// and differ later or only in their length; some slots empty.
TEST(ExportNames, SortOfNamesThatAgreeOnLongStretches) {
  struct stretch_case {
    const char* name;
    std::string shared;  // every name starts with it
    int longest;         // of the random rest
    bool empty_slots;
  };
  const stretch_case cases[] = {
      {"nothing shared, long rests", "", 20, false},
      {"a shared stretch", "kv_function_", 12, false},
      {"a shared stretch and empty slots", "?Get@Thing@@", 10, true},
      {"a stretch of 250", std::string(250, 'x'), 4, true},
      // Eight bytes after a stretch of 248 still lie in the name field; after
      // 249 they do not.
      {"a stretch of 248", std::string(248, 'y'), 4, false},
      {"a stretch of 249", std::string(249, 'y'), 4, false},
  };
  for (const stretch_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(99);
    export_list list;
    for (int i = 0; i < 400; ++i) {
      list.add((c.shared + random_name(rng, c.longest)).substr(0, 254), 1, static_cast<std::uint32_t>(i));
      // Names that agree on eight bytes more than the stretch and then differ.
      if (i % 7 == 0) list.add(c.shared + "abcdefgh" + random_name(rng, 2), 1, static_cast<std::uint32_t>(i));
      if (c.empty_slots && i % 13 == 0) list.slots.push_back(nullptr);
    }
    // Bytes behind a terminator, as an earlier longer name leaves them, are
    // not part of the name.
    for (std::size_t i = 0; i < list.slots.size(); i += 3) {
      export_entry* entry = list.slots[i];
      if (entry == nullptr) continue;
      for (std::size_t k = std::strlen(entry->dstname) + 1; k < sizeof named_record::field; ++k)
        field_of(entry)[k] = 'z';
    }
    std::vector<export_entry*> want = sorted_by_neighbour_swaps(list);
    export_sort(list.data(), list.count());
    ASSERT_EQ(want.size(), list.slots.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(want[i], list.slots[i]) << "slot " << i;
  }
}

// A name whose first eight bytes are all 0xFF has the key of an empty slot,
// and equal names must keep their order, in lists long enough for the sort
// to go by key bytes first.
TEST(ExportNames, SortOfNamesWithAnEmptySlotsKeyAndOfEqualNames) {
  for (unsigned seed : {5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    export_list list;
    for (int i = 0; i < 600; ++i) {
      switch (rng() % 4) {
        case 0:
          list.add(std::string(8, '\xff') + random_name(rng, 3), 1, static_cast<std::uint32_t>(i));
          break;
        case 1:
          list.add("same_name_twice", 1, static_cast<std::uint32_t>(i));
          break;
        case 2:
          list.slots.push_back(nullptr);
          break;
        default:
          list.add(random_name(rng), 1, static_cast<std::uint32_t>(i));
          break;
      }
    }
    std::vector<export_entry*> want = sorted_by_neighbour_swaps(list);
    export_sort(list.data(), list.count());
    ASSERT_EQ(want.size(), list.slots.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(want[i], list.slots[i]) << "slot " << i;
  }
}

TEST(ExportNames, SortIsUnsignedByteOrder) {
  export_list list;
  list.add("\xe4pfel", 1, 0);
  list.add("zebra", 1, 1);
  list.add("Zebra", 1, 2);
  list.add("_x", 1, 3);
  list.add("zebra", 1, 4);
  list.add("", 1, 5);
  list.add("\x7f", 1, 6);
  export_sort(list.data(), list.count());
  const char* want_names[] = {"", "Zebra", "_x", "zebra", "zebra", "\x7f", "\xe4pfel"};
  const std::uint32_t want_origin[] = {5, 2, 3, 1, 4, 6, 0};
  for (int i = 0; i < list.count(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(want_names[i], list.slots[i]->dstname);
    EXPECT_EQ(want_origin[i], list.slots[i]->offset);
  }

  // Nothing happens to a list of one, or to the slots past the count.
  export_list short_list;
  short_list.add("b", 1, 0);
  short_list.add("a", 1, 1);
  export_sort(short_list.data(), 1);
  EXPECT_STREQ("b", short_list.slots[0]->dstname);
  export_sort(short_list.data(), 0);
  EXPECT_STREQ("b", short_list.slots[0]->dstname);
}

TEST(ExportNames, DuplicateNamesAreNeighboursEqualIgnoringCase) {
  struct dupe_case {
    const char* name;
    std::vector<std::string> names;  // in slot order, as the sort left them
    int want;
  };
  const dupe_case cases[] = {
      {"empty list", {}, -1},
      {"one entry", {"a"}, -1},
      {"Abc then abc", {"Abc", "abc"}, 0},
      {"Abc, B, abc: B stands between them", {"Abc", "B", "abc"}, -1},
      {"exact duplicates later in the list", {"a", "b", "c", "c"}, 2},
      {"first of two pairs", {"a", "X", "x", "y", "Y"}, 1},
      {"letters beyond ASCII are not folded", {"\xc4", "\xe4"}, -1},
      {"non-letters compare exactly", {"[", "{"}, -1},
      {"prefix of another name", {"abc", "abcd"}, -1},
      // The names are compared eight bytes at a time: the letter bounds, a
      // capital with its high bit set, and names that part or end past the
      // first eight bytes.
      {"@ [ ` { are not letters", {"@", "`", "[", "{"}, -1},
      {"a high-bit capital is not folded", {"\xc1", "\xe1"}, -1},
      {"equal but for case at byte 9", {"function_Name", "function_name"}, 0},
      {"parting at byte 8", {"kv_funct", "kv_functi"}, -1},
      {"ending on a word's last byte", {"ABCDEFG", "abcdefg"}, 0},
      {"parting on a later word", {"kv_function_00001", "kv_function_00002"}, -1},
      {"255 characters, case apart", {std::string(254, 'Q') + "x", std::string(254, 'q') + "X"}, 0},
  };
  for (const dupe_case& c : cases) {
    SCOPED_TRACE(c.name);
    export_list list;
    for (const std::string& n : c.names) list.add(n);
    EXPECT_EQ(c.want, find_dupename(list.data(), list.count()));
  }

  // What lies behind a name's terminator, left by an earlier name in the
  // same field, is not part of it.
  {
    export_list list;
    list.add("stale_long_name");
    list.add("STALE_LONG_NAME_TOO");
    std::memcpy(field_of(list.slots[0]), "ab\0", 3);
    std::memcpy(field_of(list.slots[1]), "AB\0", 3);
    EXPECT_EQ(0, find_dupename(list.data(), list.count()));
    std::memcpy(field_of(list.slots[1]), "ABC\0", 4);
    EXPECT_EQ(-1, find_dupename(list.data(), list.count()));
  }

  // On sorted random lists the first hit is the reference loop's.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    export_list list;
    int n = static_cast<int>(rng() % 12);
    // Half the lists share a long stretch in random case, so names part or
    // match past the first eight bytes.
    for (int i = 0; i < n; ++i) {
      std::string name = random_name(rng);
      if (seed % 2 == 0) {
        std::string stretch = "Kv_Function_";
        for (char& c : stretch) {
          if (rng() % 2 != 0 && c >= 'A' && c <= 'z') c = static_cast<char>(c ^ 0x20);
        }
        name = stretch + name;
      }
      list.add(name);
    }
    export_sort(list.data(), list.count());
    int want = -1;
    for (int i = 0; i + 1 < n && want < 0; ++i) {
      if (ascii_case_equal(list.slots[i]->dstname, list.slots[i + 1]->dstname)) want = i;
    }
    EXPECT_EQ(want, find_dupename(list.data(), list.count()));
  }
}

// The reference: the first entry whose address another entry shares, by
// comparing all pairs.
static int first_shared_address(const export_list& list) {
  const int n = static_cast<int>(list.slots.size());
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j != i && list.slots[i]->seg == list.slots[j]->seg &&
          list.slots[i]->offset == list.slots[j]->offset)
        return i;
    }
  }
  return -1;
}

TEST(ExportNames, DuplicateAddressesFirstHitInListOrder) {
  struct address {
    std::uint16_t seg;
    std::uint32_t offset;
  };
  struct offs_case {
    const char* name;
    std::vector<address> entries;
    int want;
  };
  const offs_case cases[] = {
      {"empty list", {}, -1},
      {"one entry", {{1, 0x1000}}, -1},
      {"same offset, different segments", {{1, 0x1000}, {2, 0x1000}}, -1},
      {"same segment and offset", {{1, 0x1000}, {1, 0x1000}}, 0},
      {"the first entry that has a twin anywhere", {{1, 5}, {2, 6}, {1, 7}, {2, 6}}, 1},
      {"twin before it counts too", {{3, 9}, {1, 1}, {2, 2}, {1, 1}}, 1},
      // Segments are compared as numbers, not by the slot they name.
      {"segments 1 and 0x41 differ", {{1, 0x1000}, {0x41, 0x1000}}, -1},
      {"largest values", {{0xFFFF, 0xFFFFFFFF}, {0xFFFF, 0xFFFFFFFE}, {0xFFFF, 0xFFFFFFFF}}, 0},
  };
  for (const offs_case& c : cases) {
    SCOPED_TRACE(c.name);
    export_list list;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      list.add("n" + std::to_string(i), c.entries[i].seg, c.entries[i].offset);
    }
    EXPECT_EQ(c.want, find_dupeoffs(list.data(), list.count()));
  }

  // Random lists, dense and sparse in duplicates, against the all-pairs loop.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int n = static_cast<int>(rng() % 200);
    const std::uint32_t spread = seed % 2 ? 8 : 4000;
    export_list list;
    for (int i = 0; i < n; ++i) {
      static const std::uint16_t segs[] = {1, 2, 0x41};
      list.add("n", segs[rng() % 3], static_cast<std::uint32_t>(rng() % spread) * 0x10000u);
    }
    EXPECT_EQ(first_shared_address(list), find_dupeoffs(list.data(), list.count()));
  }

  // Longer lists, sorted a byte at a time: addresses that differ in low
  // bytes only, in every byte, or in the segment alone.
  for (unsigned seed = 1; seed <= 9; ++seed) {
    SCOPED_TRACE("long list, seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int n = 256 + static_cast<int>(rng() % 3000);
    export_list list;
    for (int i = 0; i < n; ++i) {
      std::uint32_t offset = 0;
      std::uint16_t seg = 1;
      switch (seed % 3) {
        case 0:
          offset = static_cast<std::uint32_t>(rng() % (static_cast<unsigned>(n) * 4));
          break;
        case 1:
          offset = static_cast<std::uint32_t>(rng()) | (seed == 4 ? 0u : 1u);
          seg = static_cast<std::uint16_t>(1 + rng() % 63);
          break;
        default:
          seg = static_cast<std::uint16_t>(rng() % 0x10000);
          offset = 0x1000;
          break;
      }
      list.add("n", seg, offset);
    }
    EXPECT_EQ(first_shared_address(list), find_dupeoffs(list.data(), list.count()));
  }
}
