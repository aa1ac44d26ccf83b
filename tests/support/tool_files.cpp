// The tool's text files read back with sscanf and string searches rather
// than its own readers; see tool_files.h.
#include "support/tool_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "support/image_builder.h"

std::vector<map_line> parse_map_lines(const std::string& text) {
  std::vector<map_line> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    unsigned seg = 0;
    unsigned long offset = 0;
    char name[256];
    // Headings and blank lines fail to fill all three fields and are skipped. The width 255 leaves
    // room for the terminator in name, and text after the name is ignored: "0001:00000010 _f
    // 401010" gives segment 1, offset 0x10, "_f".
    if (std::sscanf(line.c_str(), " %4x:%8lx %255s", &seg, &offset, name) == 3)
      lines.push_back({seg, static_cast<std::uint32_t>(offset), name});
  }
  return lines;
}

std::vector<def_entry> read_def_entries(const std::string& path) {
  std::vector<def_entry> entries;
  std::istringstream in(read_text_file(path));
  std::string line;
  bool exports = false;
  while (std::getline(in, line)) {
    if (line == "EXPORTS") {
      exports = true;
      continue;
    }
    std::size_t rva = line.find("; RVA=");
    // Lines ahead of EXPORTS, or without the RVA comment, are no entries.
    if (!exports || rva == std::string::npos) continue;
    std::istringstream fields(line);
    def_entry entry;
    fields >> entry.name;
    // Skips the six characters of "; RVA=" and keeps the rest as text, since address_checks pastes
    // it unchanged into the expected answer.
    entry.rva = line.substr(rva + 6);
    entries.push_back(entry);
  }
  return entries;
}

std::vector<rmap_line> parse_rmap(const std::string& text) {
  std::vector<rmap_line> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == ';') continue;
    rmap_line r;
    char type[256] = {};
    unsigned offset = 0;
    unsigned rva = 0;
    // The type is read up to a blank, so one must stand before the semicolon. "1:10 DIR64 ;
    // RVA=0x1010" fills all four fields.
    if (std::sscanf(line.c_str(), " %x:%x %255s ; RVA=0x%x", &r.seg, &offset, type, &rva) != 4) {
      ADD_FAILURE() << "unexpected .RMAP line: " << line;
      continue;
    }
    r.offset = offset;
    r.type = type;
    r.comment_rva = rva;
    out.push_back(r);
  }
  return out;
}

load_check address_checks(const std::vector<def_entry>& entries) {
  load_check c;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Ordinals count from 1, so entry 0 is asked for as "#1".
    const std::string ordinal = "#" + std::to_string(i + 1);
    c.requests.push_back("rva:" + entries[i].name);
    c.requests.push_back("rva:" + ordinal);
    // Answers are added in the order of the requests, one line for each.
    c.want += "rva:" + entries[i].name + "=" + entries[i].rva + "\n";
    c.want += "rva:" + ordinal + "=" + entries[i].rva + "\n";
  }
  return c;
}
