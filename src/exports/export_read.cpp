// The export directory reader of extract mode: it follows data-directory
// entry 0 into whatever section holds the directory, checks every table and
// name it reads there, and turns the named exports into .MAP entries that a
// normal run takes back. Forwarders and exports with only an ordinal cannot
// be .MAP entries; they are described for the .MAP header instead.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "exports/exports.h"
#include "io/messages.h"
#include "io/status.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/export_record.h"

// Ordinals are 16-bit numbers, so a directory never needs more functions.
static constexpr std::uint32_t MAX_EXPORT_FUNCTIONS = 0x10000;
// What a .MAP entry keeps of a name; see the reader's " %255s".
static constexpr std::uint32_t MAX_LISTED_NAME = 255;
// Longest name or forwarder text that -k keeps. Kept texts never pass
// through a .MAP line, and C++ names often run past 255 characters; this
// only bounds the reader's buffer, far above the longest decorated names.
static constexpr std::uint32_t MAX_KEPT_NAME = 4095;
// What a rebuild keeps of a name: the exported-name rule cuts it to 254
// characters, so a longer one would come back as another name.
static constexpr std::size_t MAX_REBUILT_NAME = 254;

static void print_damage_hint() { print_hint("The file is truncated or its export directory is damaged.\n"); }

// The first real section whose addresses hold `rva`, or 0. A section reaches
// as far as the larger of its VirtualSize and raw size, as the builders see it.
static int section_holding_rva(const pe_info& info, std::uint32_t rva) {
  int slot = find_rva_section(info, rva, 1, EXTENT_LARGER);
  return slot < 0 ? 0 : slot;
}

// Finds `size` bytes at `rva` in the file: they must lie in the raw data of
// the section holding `rva`, and in the image. Sets the raw position and the
// bytes the section's raw data holds from there. Bytes that only the loader's
// zero fill provides, or that lie in the headers, count as outside: no
// linker puts export data there.
static bool map_rva_span(const pe_info& info, std::uint32_t length, std::uint32_t rva, std::uint64_t size,
                         std::uint32_t& raw, std::uint32_t& room) {
  int slot = section_holding_rva(info, rva);
  if (slot == 0) return false;
  const pe_section& section = *info.sections[slot];
  std::uint32_t delta = rva - section.rva;
  if (delta >= section.raw_size || size > section.raw_size - delta) return false;
  std::uint64_t position = static_cast<std::uint64_t>(section.raw_offset) + delta;
  if (!range_fits_image(length, position, size)) return false;
  raw = static_cast<std::uint32_t>(position);
  std::uint64_t left = std::min<std::uint64_t>(section.raw_size - delta, length - position);
  room = static_cast<std::uint32_t>(left);
  return true;
}

// Checks that a table of `count` entries of `width` bytes at `rva` lies in
// the file and sets its raw position. Returns 0, or -3 after a message.
static int map_export_table(const pe_info& info, std::uint32_t length, const char* what, std::uint32_t count,
                            std::uint32_t width, std::uint32_t rva, std::uint32_t& raw) {
  std::uint32_t room = 0;
  if (count == 0 || map_rva_span(info, length, rva, static_cast<std::uint64_t>(count) * width, raw, room))
    return 0;
  std::printf("The export %s (%lu entries at RVA %08lXh) lies outside the image's data!\n", what,
              static_cast<unsigned long>(count), static_cast<unsigned long>(rva));
  print_damage_hint();
  return -3;
}

// Copies the zero-terminated text at `rva` into `text` (`longest` + 1
// bytes). Returns 0, or -3 after a message naming it as `label` `number`. A
// text that a .MAP or .DEF line cannot carry whole is refused rather than
// cut or split: an empty one, one over `longest` characters (255 for a .MAP
// line), one holding a blank or a control character.
static int read_directory_text(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                               std::uint32_t rva, const char* label, unsigned long number, char* text,
                               std::uint32_t longest = MAX_LISTED_NAME) {
  std::uint32_t raw = 0;
  std::uint32_t room = 0;
  if (!map_rva_span(info, length, rva, 1, raw, room)) {
    std::printf("%s %lu at RVA %08lXh lies outside the image's data!\n", label, number,
                static_cast<unsigned long>(rva));
    print_damage_hint();
    return -3;
  }
  std::uint32_t limit = std::min<std::uint32_t>(room, longest + 1);
  const std::uint8_t* start = image + raw;
  const void* end = std::memchr(start, 0, limit);
  if (end == nullptr) {
    if (room > longest) {
      std::printf("%s %lu at RVA %08lXh is longer than %lu characters!\n", label, number,
                  static_cast<unsigned long>(rva), static_cast<unsigned long>(longest));
      if (longest == MAX_LISTED_NAME) {
        print_hint("A .MAP entry holds at most %lu characters, so this image cannot be listed.\n",
                   static_cast<unsigned long>(MAX_LISTED_NAME));
      } else {
        print_hint("Its exports cannot be kept.\n");
      }
    } else {
      std::printf("%s %lu at RVA %08lXh has no terminating zero byte!\n", label, number,
                  static_cast<unsigned long>(rva));
      print_damage_hint();
    }
    return -3;
  }
  std::size_t size = static_cast<const std::uint8_t*>(end) - start;
  bool printable = size > 0;
  for (std::size_t i = 0; i < size && printable; ++i) printable = start[i] > 0x20 && start[i] != 0x7F;
  if (!printable) {
    std::printf("%s %lu at RVA %08lXh is empty or holds a blank or a control character!\n", label, number,
                static_cast<unsigned long>(rva));
    print_hint("A .MAP entry cannot carry such a name, so this image cannot be listed.\n");
    return -3;
  }
  std::memcpy(text, start, size);
  text[size] = '\0';
  return 0;
}

// The fields of the export directory this reader uses.
struct export_directory_view {
  std::uint32_t rva, size;  // data-directory entry 0: forwarders point inside it
  std::uint32_t base;       // Base
  std::uint32_t functions;  // NumberOfFunctions
  std::uint32_t names;      // NumberOfNames
  std::uint32_t address_table, name_pointers, ordinal_table;  // raw positions
};

// Reads entry 0 and the directory, and checks the counts and the three
// tables. Returns 0, -2 when entry 0 is empty or missing, or -3 after a
// message.
static int read_directory_view(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                               export_directory_view& view) {
  std::uint32_t entry = datadir_entry_position(info, IMAGE_DIRECTORY_ENTRY_EXPORT);
  if (info.datadir_count < 1 || !range_fits_image(length, entry, DATADIR_ENTRY_SIZE) ||
      read_int32_le_buf(image + entry) == 0) {
    std::puts("The image has no export directory: data-directory entry 0 is empty.");
    print_hint("There are no exports to list.\n");
    return STATUS_NO_EXPORT_DIRECTORY;
  }
  view.rva = read_int32_le_buf(image + entry);
  view.size = read_int32_le_buf(image + entry + 4);
  std::uint32_t directory = 0;
  std::uint32_t room = 0;
  if (!map_rva_span(info, length, view.rva, EXPORT_DIRECTORY_SIZE, directory, room)) {
    std::printf("The export directory at RVA %08lXh lies outside the image's data!\n",
                static_cast<unsigned long>(view.rva));
    print_damage_hint();
    return -3;
  }
  std::printf("Export directory located at RVA %08lXh in section '%s'.\n",
              static_cast<unsigned long>(view.rva), info.sections[section_holding_rva(info, view.rva)]->name);
  const std::uint8_t* d = image + directory;
  view.base = read_int32_le_buf(d + ED_BASE);
  view.functions = read_int32_le_buf(d + ED_NUMBER_OF_FUNCTIONS);
  view.names = read_int32_le_buf(d + ED_NUMBER_OF_NAMES);
  if (view.functions > MAX_EXPORT_FUNCTIONS) {
    std::printf("The export directory declares %lu functions, more than the %lu that ordinals can number!\n",
                static_cast<unsigned long>(view.functions), static_cast<unsigned long>(MAX_EXPORT_FUNCTIONS));
    print_damage_hint();
    return -3;
  }
  if (view.names > static_cast<std::uint32_t>(MAX_EXPORTS)) {
    std::printf("The export directory declares %lu names, more than the %d the tool can hold!\n",
                static_cast<unsigned long>(view.names), MAX_EXPORTS);
    print_damage_hint();
    return -3;
  }
  int status = map_export_table(info, length, "address table", view.functions, EXPORT_ADDRESS_SIZE,
                                read_int32_le_buf(d + ED_ADDRESS_OF_FUNCTIONS), view.address_table);
  if (status == 0)
    status = map_export_table(info, length, "name pointer table", view.names, EXPORT_NAME_POINTER_SIZE,
                              read_int32_le_buf(d + ED_ADDRESS_OF_NAMES), view.name_pointers);
  if (status == 0)
    status = map_export_table(info, length, "ordinal table", view.names, EXPORT_ORDINAL_SIZE,
                              read_int32_le_buf(d + ED_ADDRESS_OF_NAME_ORDINALS), view.ordinal_table);
  return status;
}

static std::uint32_t function_address(const std::uint8_t* image, const export_directory_view& view,
                                      std::uint32_t index) {
  return read_int32_le_buf(image + view.address_table + EXPORT_ADDRESS_SIZE * index);
}

// A forwarder's address table entry points at its text inside the export
// data that entry 0 describes.
static bool is_forwarder(const export_directory_view& view, std::uint32_t address) {
  return address >= view.rva && address - view.rva < view.size;
}

// Reads name `i` of the directory into `text` (`longest` + 1 bytes) and the
// address-table slot its ordinal-table entry gives into `index`. Returns 0,
// or -3 after the message: an ordinal past the functions, or a name that
// read_directory_text refuses.
static int read_directory_name(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                               const export_directory_view& view, std::uint32_t i, std::uint32_t& index,
                               char* text, std::uint32_t longest = MAX_LISTED_NAME) {
  index = read_int16_le_buf(image + view.ordinal_table + EXPORT_ORDINAL_SIZE * i);
  if (index >= view.functions) {
    std::printf("Export name %lu has ordinal index %lu, past the %lu functions of the directory!\n",
                static_cast<unsigned long>(i), static_cast<unsigned long>(index),
                static_cast<unsigned long>(view.functions));
    print_damage_hint();
    return -3;
  }
  return read_directory_text(image, length, info,
                             read_int32_le_buf(image + view.name_pointers + EXPORT_NAME_POINTER_SIZE * i),
                             "Export name", i, text, longest);
}

// Appends one header line of the .MAP: it starts with ';', so the .MAP
// reader passes over it.
static void add_note(std::string& header, const char* format, unsigned long ordinal, const char* name,
                     const char* what) {
  char line[3 * (MAX_LISTED_NAME + 1) + 64];
  std::snprintf(line, sizeof line, format, ordinal, name, what);
  header += line;
}

// Names the neighbours in the builder's order that are equal ignoring
// letter case: the duplicate check of a rebuild refuses exactly those.
// Returns how many pairs it named.
static long report_case_clashes(const pe_info& info) {
  long pairs = 0;
  for (int from = 0; from + 1 < info.exports_count;) {
    int found = find_dupename(info.exports + from, info.exports_count - from);
    if (found < 0) break;
    const int i = from + found;
    std::fprintf(
        stderr,
        "Exported names \"%s\" and \"%s\" differ only in letter case, which a rebuild from this .MAP "
        "refuses: remove or rename one of them first.\n",
        info.exports[i]->srcname, info.exports[i + 1]->srcname);
    ++pairs;
    from = i + 1;
  }
  return pairs;
}

void report_export_directory(const pe_info& info, export_directory_notes& notes) {
  long named = info.exports_count;
  std::printf("Read %ld named exports from the export directory.\n", named);
  print_hint("Got %ld exports from .DLL file.\n", named);
  // With no named export left to list, no .MAP is written at all.
  if (notes.unlisted > 0 && named > 0)
    std::fprintf(stderr,
                 "%ld exports forward to another DLL or have only an ordinal: the .MAP header lists them, "
                 "and a rebuild from this .MAP would drop them.\n",
                 notes.unlisted);
  if (notes.unlisted > 0 && named == 0)
    std::fprintf(stderr,
                 "%ld exports forward to another DLL or have only an ordinal, which .MAP entries "
                 "cannot describe.\n",
                 notes.unlisted);
  if (notes.long_names > 0 && named > 0)
    std::fprintf(stderr,
                 "%ld exported names are longer than the %lu characters a rebuild keeps: the .MAP header "
                 "lists them, and a rebuild from this .MAP would drop them.\n",
                 notes.long_names, static_cast<unsigned long>(MAX_REBUILT_NAME));
  if (notes.long_names > 0 && named == 0)
    std::fprintf(stderr,
                 "%ld exported names are longer than the %lu characters a rebuild keeps, so .MAP entries "
                 "cannot carry them.\n",
                 notes.long_names, static_cast<unsigned long>(MAX_REBUILT_NAME));
  if (named == 0 && notes.unlisted + notes.long_names > 0)
    std::fprintf(stderr, "No .MAP file is written: none of the exports can be a .MAP entry.\n");
  if (notes.aliases > 0)
    std::fprintf(stderr,
                 "%ld exported names share their address with another name: rebuild with --aliases to keep "
                 "them all.\n",
                 notes.aliases);
  if (named == 0) return;
  // A list the rebuild refuses keeps no ordinals at all.
  notes.case_clashes = report_case_clashes(info);
  if (notes.case_clashes > 0) return;
  if (notes.renumbered == 0) {
    std::printf("The %ld named exports keep their ordinals when this .MAP is fed back.\n", named);
  } else {
    std::fprintf(stderr, "%ld of the %ld named exports get another ordinal when this .MAP is fed back.\n",
                 notes.renumbered, named);
  }
}

int list_export_directory(const std::uint8_t* image, std::uint32_t length, pe_info& info,
                          export_directory_notes& notes) {
  info.exports_count = 0;
  notes = export_directory_notes();
  export_directory_view view{};
  int status = read_directory_view(image, length, info, view);
  if (status != 0) return status;
  print_hint("Got %ld function addresses from .DLL.\n", static_cast<long>(view.functions));

  std::vector<bool> named(view.functions, false);
  std::unordered_map<const export_entry*, std::uint32_t> ordinals;
  std::string unlisted;
  char name[MAX_LISTED_NAME + 1];
  char target[MAX_LISTED_NAME + 1];
  for (std::uint32_t i = 0; i < view.names; ++i) {
    std::uint32_t index = 0;
    status = read_directory_name(image, length, info, view, i, index, name);
    if (status != 0) return status;
    named[index] = true;
    std::uint32_t address = function_address(image, view, index);
    unsigned long ordinal = static_cast<unsigned long>(view.base + index);
    if (is_forwarder(view, address)) {
      status = read_directory_text(image, length, info, address, "Forwarder of ordinal", ordinal, target);
      if (status != 0) return status;
      add_note(unlisted, ";   ordinal %-5lu %s forwards to %s\n", ordinal, name, target);
      ++notes.unlisted;
      continue;
    }
    int slot = address == 0 ? 0 : section_holding_rva(info, address);
    if (slot == 0) {
      std::printf("Export '%s' at RVA %08lXh lies in no section of the image!\n", name,
                  static_cast<unsigned long>(address));
      print_damage_hint();
      return -3;
    }
    if (std::strlen(name) > MAX_REBUILT_NAME) {
      char where[64];
      std::snprintf(where, sizeof where, "%08lX, longer than %lu characters",
                    static_cast<unsigned long>(address), static_cast<unsigned long>(MAX_REBUILT_NAME));
      add_note(unlisted, ";   ordinal %-5lu %s at RVA %s\n", ordinal, name, where);
      ++notes.long_names;
      continue;
    }
    export_entry* entry = new_export_entry(info);
    info.exports[info.exports_count] = entry;
    entry->seg = static_cast<std::uint16_t>(slot);
    entry->offset = address - info.sections[slot]->rva;
    entry->srcname = store_export_name(info, name, std::strlen(name));
    ordinals[entry] = static_cast<std::uint32_t>(ordinal);
    ++info.exports_count;
  }
  for (std::uint32_t index = 0; index < view.functions; ++index) {
    std::uint32_t address = function_address(image, view, index);
    if (named[index] || address == 0) continue;  // a name lists it, or the slot is unused
    unsigned long ordinal = static_cast<unsigned long>(view.base + index);
    if (is_forwarder(view, address)) {
      status = read_directory_text(image, length, info, address, "Forwarder of ordinal", ordinal, target);
      if (status != 0) return status;
      add_note(unlisted, ";   ordinal %-5lu %s forwards to %s\n", ordinal, "(no name)", target);
    } else {
      char rva[16];
      std::snprintf(rva, sizeof rva, "%08lX", static_cast<unsigned long>(address));
      add_note(unlisted, ";   ordinal %-5lu %s at RVA %s\n", ordinal, "(no name)", rva);
    }
    ++notes.unlisted;
  }
  if (notes.unlisted + notes.long_names > 0) {
    notes.header =
        "; The export directory also holds these exports, which .MAP entries cannot describe;\n"
        "; a rebuild from this file drops them:\n" +
        unlisted;
  }

  // The order the builder gives them, so that ordinal i + 1 is the i-th line.
  export_fill_dstnames(info.exports, info.exports_count, "");
  export_sort(info.exports, info.exports_count);
  std::vector<std::uint64_t> addresses;
  for (int i = 0; i < info.exports_count; ++i) {
    const export_entry* entry = info.exports[i];
    if (ordinals[entry] != static_cast<std::uint32_t>(i) + 1) ++notes.renumbered;
    addresses.push_back(static_cast<std::uint64_t>(entry->seg) << 32 | entry->offset);
  }
  std::sort(addresses.begin(), addresses.end());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    bool shared = (i > 0 && addresses[i - 1] == addresses[i]) ||
                  (i + 1 < addresses.size() && addresses[i + 1] == addresses[i]);
    if (shared) ++notes.aliases;
  }
  return 0;
}

int read_export_directory(const std::uint8_t* image, std::uint32_t length, pe_info& info,
                          export_directory_notes& notes) {
  int status = list_export_directory(image, length, info, notes);
  if (status == 0) report_export_directory(info, notes);
  return status;
}

// ---- the whole directory, for a run that keeps it ----

int read_export_directory_model(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                                export_directory_model& model) {
  model = export_directory_model();
  std::uint32_t entry = datadir_entry_position(info, IMAGE_DIRECTORY_ENTRY_EXPORT);
  if (info.datadir_count < 1 || !range_fits_image(length, entry, DATADIR_ENTRY_SIZE) ||
      read_int32_le_buf(image + entry) == 0)
    return STATUS_NO_EXPORT_DIRECTORY;
  export_directory_view view{};
  int status = read_directory_view(image, length, info, view);
  if (status != 0) return status;
  model.base = view.base;
  std::uint32_t directory = 0;
  std::uint32_t room = 0;
  map_rva_span(info, length, view.rva, EXPORT_DIRECTORY_SIZE, directory, room);  // proved by the view
  model.major_version = read_int16_le_buf(image + directory + ED_MAJOR_VERSION);
  model.minor_version = read_int16_le_buf(image + directory + ED_MINOR_VERSION);
  // The module name is not checked by the listing reader, so one it cannot
  // read is no damage here either: the run's own name takes its place.
  char text[MAX_KEPT_NAME + 1];
  std::uint32_t name_rva = read_int32_le_buf(image + directory + ED_NAME);
  std::uint32_t raw = 0;
  if (name_rva != 0 && map_rva_span(info, length, name_rva, 1, raw, room)) {
    const void* end = std::memchr(image + raw, 0, std::min<std::uint32_t>(room, MAX_LISTED_NAME + 1));
    if (end != nullptr && end != image + raw) {
      model.module_name.assign(reinterpret_cast<const char*>(image + raw),
                               static_cast<const std::uint8_t*>(end) - (image + raw));
      model.has_module_name = true;
    }
  }

  model.addresses.resize(view.functions);
  model.forwarders.resize(view.functions);
  for (std::uint32_t index = 0; index < view.functions; ++index)
    model.addresses[index] = function_address(image, view, index);
  model.names.reserve(view.names);
  for (std::uint32_t i = 0; i < view.names; ++i) {
    std::uint32_t index = 0;
    status = read_directory_name(image, length, info, view, i, index, text, MAX_KEPT_NAME);
    if (status != 0) return status;
    model.names.push_back({text, index});
    // The listing's checks, in its order: the forwarder text of a named
    // slot, or the section of its address.
    std::uint32_t address = model.addresses[index];
    if (is_forwarder(view, address)) {
      if (!model.forwarders[index].empty()) continue;
      status = read_directory_text(image, length, info, address, "Forwarder of ordinal",
                                   static_cast<unsigned long>(view.base + index), text, MAX_KEPT_NAME);
      if (status != 0) return status;
      model.forwarders[index] = text;
    } else if (address == 0 || section_holding_rva(info, address) == 0) {
      std::printf("Export '%s' at RVA %08lXh lies in no section of the image!\n",
                  model.names.back().name.c_str(), static_cast<unsigned long>(address));
      print_damage_hint();
      return -3;
    }
  }
  for (std::uint32_t index = 0; index < view.functions; ++index) {
    std::uint32_t address = model.addresses[index];
    if (address == 0 || !is_forwarder(view, address) || !model.forwarders[index].empty()) continue;
    status = read_directory_text(image, length, info, address, "Forwarder of ordinal",
                                 static_cast<unsigned long>(view.base + index), text, MAX_KEPT_NAME);
    if (status != 0) return status;
    model.forwarders[index] = text;
  }
  std::sort(model.names.begin(), model.names.end(), [](const kept_export_name& a, const kept_export_name& b) {
    return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  return 0;
}
