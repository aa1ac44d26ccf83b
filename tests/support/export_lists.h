// Export lists for the tests: entries appended to peinfo as read_map and
// export_fill_dstnames would leave them.
#pragma once

#include <cstdint>
#include <string>

// Appends an entry at seg:offset to peinfo.exports; its .MAP name is
// `srcname` and its exported name `dstname`, each cut to 255 characters.
void add_export(std::uint16_t seg, std::uint32_t offset, const std::string& dstname,
                const std::string& srcname);
// The same with one name for both, as an empty prefix gives.
void add_export(std::uint16_t seg, std::uint32_t offset, const std::string& name);
