#include "support/reloc_lists.h"

#include <cstdio>

#include "records/reloc_record.h"

relocation_entry entry(std::uint16_t seg, std::uint32_t offset, std::uint8_t method) {
  relocation_entry e{};
  e.seg = seg;
  e.offset = offset;
  e.method = method;
  return e;
}

std::string describe(const relocation_entry& e) {
  char text[32];
  std::snprintf(text, sizeof text, "%04X:%08lX/%u", static_cast<unsigned>(e.seg),
                static_cast<unsigned long>(e.offset), static_cast<unsigned>(e.method));
  return text;
}

std::vector<std::string> describe_list(const relocation_entry* list, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(describe(list[i]));
  return out;
}

std::vector<std::string> describe_list(const std::vector<relocation_entry>& list) {
  return describe_list(list.data(), static_cast<int>(list.size()));
}
