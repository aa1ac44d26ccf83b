// The tool's .MAP, .DEF and .RMAP files read back without the tool's own
// readers, and the requests that have the Wine loader program
// (tests/data/loader.c) check a rebuilt DLL's exports by them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct map_line {
  unsigned seg;
  std::uint32_t offset;
  std::string name;
};

// The entry lines ("SSSS:OOOOOOOO name") of a .MAP text, read with sscanf.
std::vector<map_line> parse_map_lines(const std::string& text);

struct def_entry {
  std::string name;
  std::string rva;  // "0x0000HHHH"
};

// The entries of a .DEF file the tool wrote, in order (so entry i has
// ordinal i + 1); none when the file cannot be read.
std::vector<def_entry> read_def_entries(const std::string& path);

struct rmap_line {
  unsigned seg = 0;
  std::uint32_t offset = 0;
  std::string type;
  std::uint32_t comment_rva = 0;  // the "; RVA=0x..." comment
};

// The entry lines of a .RMAP text; a line of another shape (comments and
// blank lines aside) fails the test and is left out.
std::vector<rmap_line> parse_rmap(const std::string& text);

// The loader's requests for one DLL, and what it must answer.
struct load_check {
  std::vector<std::string> requests;
  std::string want;
};

// Every .DEF entry looked up by name and by its ordinal: each must give the
// address the .DEF file states.
load_check address_checks(const std::vector<def_entry>& entries);
