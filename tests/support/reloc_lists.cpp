#include "support/reloc_lists.h"

#include <cstdio>

#include "records/reloc_record.h"
#include "relocs/relocs.h"

relocation_entry entry(std::uint16_t seg, std::uint32_t offset, std::uint8_t method) {
  // The empty braces zero any field that is not set below.
  relocation_entry e{};
  e.seg = seg;
  e.offset = offset;
  e.method = method;
  return e;
}

relocation_line_index line_index_of(const std::vector<std::uint32_t>& lines) {
  relocation_line_index index;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 0 || lines[i] != lines[i - 1] + 1)
      index.runs.push_back({static_cast<std::uint32_t>(i), lines[i]});
  }
  return index;
}

std::vector<long> lines_of(const relocation_line_index& index, int count) {
  std::vector<long> lines;
  for (int i = 0; i < count; ++i) lines.push_back(relocation_line(index, i));
  return lines;
}

std::string describe(const relocation_entry& e) {
  char text[32];
  // Segment 1, offset 0x10 and method 3 give "0001:00000010/3".
  std::snprintf(text, sizeof text, "%04X:%08lX/%u", static_cast<unsigned>(e.seg),
                static_cast<unsigned long>(e.offset), static_cast<unsigned>(e.method));
  return text;
}

std::vector<std::string> describe_list(const relocation_entry* list, int count) {
  std::vector<std::string> out;
  // A count of 0 never touches the pointer, so an empty vector is fine.
  for (int i = 0; i < count; ++i) out.push_back(describe(list[i]));
  return out;
}

std::vector<std::string> describe_list(const std::vector<relocation_entry>& list) {
  return describe_list(list.data(), static_cast<int>(list.size()));
}
