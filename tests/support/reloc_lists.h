// Relocation lists for the tests: a compact constructor and a readable form,
// so a failed comparison shows the entries as "SSSS:OOOOOOOO/M".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/reloc_record.h"

relocation_entry entry(std::uint16_t seg, std::uint32_t offset, std::uint8_t method);
std::string describe(const relocation_entry& e);
// The line index of a list whose entry i stands on line lines[i].
relocation_line_index line_index_of(const std::vector<std::uint32_t>& lines);
// The line of every entry of the list, as the index gives it.
std::vector<long> lines_of(const relocation_line_index& index, int count);
std::vector<std::string> describe_list(const relocation_entry* list, int count);
std::vector<std::string> describe_list(const std::vector<relocation_entry>& list);
