// The in-process paths that the fuzz targets drive, shared with the test
// that replays saved inputs (tests/regress/regress_test.cpp), so a finding
// is replayed exactly as it was found. Each path starts from a fresh process
// state and returns the status or exit code of its last step. Output goes to
// whatever stdout is; the fuzz targets silence it, the test captures it.
//
// Images carry their options in byte 2 (e_cblp of the DOS header), which the
// tool never reads: an image stays a real image, and the fuzzer still flips
// the options. Text inputs take verbose from the parity of their length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "exports/exports.h"
#include "io/image_file.h"
#include "io/messages.h"
#include "io/status.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/export_record.h"
#include "records/reloc_record.h"
#include "relocs/relocs.h"
#include "support/process_state.h"

namespace kolvant_fuzz {

// Options of an image input, from byte 2.
constexpr std::size_t IMAGE_CONTROL_OFFSET = 2;
// fuzz_image_input
constexpr unsigned IMAGE_VERBOSE = 0x01;
constexpr unsigned IMAGE_SKIP_EXPORTS = 0x02;  // go straight to the relocation builder
constexpr unsigned IMAGE_WIDE_LISTS = 0x04;    // segment 0, aliased slots, wrapping offsets
// fuzz_run_input
constexpr unsigned RUN_EXTRACT = 0x01;
constexpr unsigned RUN_VERBOSE = 0x02;
constexpr unsigned RUN_WITH_RMAP = 0x04;
constexpr unsigned RUN_WIDE_FILES = 0x08;
constexpr unsigned RUN_PREFIX_AND_MSLIB = 0x10;
constexpr unsigned RUN_OWN_EXPORTS = 0x20;   // extract: --read-exports; normal: --aliases
constexpr unsigned RUN_KEEP_EXPORTS = 0x40;  // -k; with -x the run is refused as a usage error

// Statuses a path may return; anything else is a fault of its own.
constexpr int RUN_EXIT_CODES[] = {EXIT_DONE,  EXIT_INPUT, EXIT_DUPLICATE_NAME, EXIT_DUPLICATE_OFFSET,
                                  EXIT_IMAGE, EXIT_WRITE, EXIT_USAGE};

inline unsigned image_control(const std::uint8_t* data, std::size_t size) {
  return size > IMAGE_CONTROL_OFFSET ? data[IMAGE_CONTROL_OFFSET] : 0u;
}

inline bool write_bytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = size == 0 || std::fwrite(data, size, 1, f) == 1;
  return std::fclose(f) == 0 && ok;
}

inline bool write_string(const std::string& path, const std::string& text) {
  return write_bytes(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The text writers' output goes here: their formatting is exercised, their
// bytes are not wanted.
inline std::FILE* null_stream() {
  static std::FILE* stream = std::fopen("/dev/null", "w");
  return stream;
}

// A fault the sanitizers cannot see: stop as a crash would.
[[noreturn]] inline void invariant_broken(const char* what) {
  std::fprintf(stderr, "kolvant fuzz invariant broken: %s\n", what);
  std::abort();
}

// The image as the loader holds it: the bytes, then 1024 zero bytes.
inline image_buffer load_image_bytes(const std::uint8_t* data, std::size_t size) {
  image_buffer image(new std::uint8_t[size + IMAGE_SLACK_SIZE]());
  if (size > 0) std::memcpy(image.get(), data, size);
  return image;
}

// Export slots below this bound may hold an entry. Readers fill slots from
// 0 upwards, so each path raises the bound to what it may have filled, and
// the reset need not walk all 32767 slots for every input.
inline int& export_slots_touched() {
  static int bound = MAX_EXPORTS;  // unknown at start: walk them all once
  return bound;
}

inline void note_export_slots(int bound) {
  if (bound > MAX_EXPORTS) bound = MAX_EXPORTS;
  if (bound > export_slots_touched()) export_slots_touched() = bound;
}

inline void free_exports() {
  empty_export_slots(peinfo, export_slots_touched());
  export_slots_touched() = 0;
}

// Everything the tool keeps for the whole process, as a fresh process has
// it; only the export slots a path may have filled are walked.
inline void reset_state() {
  reset_process_state(export_slots_touched());
  export_slots_touched() = 0;
}

struct fixed_export {
  std::uint16_t seg;
  std::uint32_t offset;
  const char* name;
};

struct fixed_relocation {
  std::uint16_t seg;
  std::uint32_t offset;
  std::uint8_t method;
};

// Entries on the first section only, so even a one-section image passes the
// segment checks.
constexpr fixed_export NARROW_EXPORTS[] = {
    {1, 0x00, "alpha"}, {1, 0x10, "?beta@@YAXXZ"}, {1, 0x20, "_gamma@4"}, {1, 0x04, "Delta"}};
constexpr fixed_export WIDE_EXPORTS[] = {{0, 0x00, "zero_slot"},    {2, 0x100, "second"},
                                         {3, 0xFFFFFFF0u, "wraps"}, {0x41, 0x08, "alias_of_one"},
                                         {1, 0x00, "alpha"},        {4, 0x7FFFFFFF, "@fourth"}};
constexpr fixed_relocation NARROW_RELOCATIONS[] = {
    {1, 0x0000, 3}, {1, 0x0004, 3}, {1, 0x1000, 3}, {1, 0x0FFE, 2}, {1, 0x0008, 3}};
constexpr fixed_relocation WIDE_RELOCATIONS[] = {{2, 0x0010, 3},      {3, 0x0000, 10},   {0, 0x0000, 0},
                                                 {1, 0xFFFFF000u, 3}, {0x41, 0x0002, 1}, {4, 0x0FFF, 15}};

template <std::size_t N>
void set_exports(const fixed_export (&list)[N], const char* prefix) {
  free_exports();
  note_export_slots(static_cast<int>(N));
  for (std::size_t i = 0; i < N; ++i) {
    peinfo.exports[i] = new_export_entry(peinfo);
    export_entry& e = *peinfo.exports[i];
    e.seg = list[i].seg;
    e.offset = list[i].offset;
    e.srcname = store_export_name(peinfo, list[i].name, std::strlen(list[i].name));
  }
  peinfo.exports_count = static_cast<std::int32_t>(N);
  export_fill_dstnames(peinfo.exports, peinfo.exports_count, prefix);
  export_sort(peinfo.exports, peinfo.exports_count);
}

template <std::size_t N>
void set_relocations(const fixed_relocation (&list)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    peinfo.relocations[i].seg = list[i].seg;
    peinfo.relocations[i].offset = list[i].offset;
    peinfo.relocations[i].method = list[i].method;
  }
  peinfo.relocations_count = static_cast<std::int32_t>(N);
  relocation_sort(peinfo.relocations, peinfo.relocations_count);
}

// The export directory reader, whose listing must be what the builder would
// take back: no more entries than the list holds, names a rebuild gives back
// whole, in the builder's order. Returns its status.
inline int read_own_exports(const std::uint8_t* image, std::uint32_t length) {
  export_directory_notes notes;
  int status = read_export_directory(image, length, peinfo, notes);
  note_export_slots(peinfo.exports_count);
  if (status != 0 && status != -2 && status != -3)
    invariant_broken("read_export_directory returned an unknown status");
  if (peinfo.exports_count < 0 || peinfo.exports_count > MAX_EXPORTS)
    invariant_broken("read_export_directory filled more slots than the list holds");
  if (status != 0) return status;
  for (int i = 0; i < peinfo.exports_count; ++i) {
    const export_entry* e = peinfo.exports[i];
    if (e == nullptr) invariant_broken("read_export_directory left an empty slot");
    std::size_t size = std::strlen(e->srcname);
    if (size == 0 || size > 254) invariant_broken("a listed export name a rebuild cannot give back");
    if (i > 0 && std::strcmp(peinfo.exports[i - 1]->srcname, e->srcname) > 0)
      invariant_broken("read_export_directory left the names out of order");
  }
  for (std::size_t i = 0; i < notes.header.size(); ++i) {
    if ((i == 0 || notes.header[i - 1] == '\n') && notes.header[i] != ';')
      invariant_broken("a .MAP header note that does not start with ';'");
  }
  write_map_text(null_stream(), "dir/fuzz.dll", peinfo, notes.header.c_str());
  return 0;
}

// The library steps of both modes on one image: the section table, the
// relocation and export readers, then the builders with a small fixed export
// and relocation list, adding sections where the image has none. Returns the
// status of the last step that ran.
inline int fuzz_image_input(const std::uint8_t* data, std::size_t size) {
  reset_state();
  // The loader refuses an empty file, and a length must fit 31 bits.
  if (size == 0 || size > 0x7FFFFFFFu - IMAGE_SLACK_SIZE) return -4;
  const unsigned control = image_control(data, size);
  verbose = (control & IMAGE_VERBOSE) ? 1 : 0;
  image_buffer image = load_image_bytes(data, size);
  std::uint32_t length = static_cast<std::uint32_t>(size);

  int status = read_sections_list(image.get(), length, peinfo);
  if (status != 0) return status;
  read_relocations_section(image.get(), length, peinfo);
  read_exports_section(image.get(), length, peinfo);
  note_export_slots(peinfo.exports_count);
  read_own_exports(image.get(), length);

  const bool wide = (control & IMAGE_WIDE_LISTS) != 0;
  if (wide) {
    set_exports(WIDE_EXPORTS, "pfx_");
    set_relocations(WIDE_RELOCATIONS);
  } else {
    set_exports(NARROW_EXPORTS, "");
    set_relocations(NARROW_RELOCATIONS);
  }
  status = pe_file_characteristics_flag_set(image.get(), length, peinfo, IMAGE_FILE_DLL, 0);
  if (status_failed(status)) return status;
  if (!(control & IMAGE_SKIP_EXPORTS)) {
    // The guard phase around the export section, as a run has it.
    guard_cf_table guard;
    status = plan_guard_cf_table(image.get(), length, peinfo, guard);
    if (status_failed(status)) return status;
    std::uint32_t export_end = 0;
    status = create_or_update_export_section(image, length, wide ? "a_rather_long_module_name.dll" : "fuzz",
                                             peinfo, guard_cf_tail(guard), &export_end);
    if (status_failed(status)) return status;
    status = write_guard_cf_table(image.get(), length, peinfo, guard, export_end);
    if (status_failed(status)) return status;
  }
  status = create_or_update_relocation_section(image, length, peinfo);
  if (status_failed(status)) return status;

  // What the builders wrote must read back without harm, as a later run
  // would read it from the written file.
  std::vector<std::uint8_t> written(image.get(), image.get() + length);
  reset_state();
  image_buffer again = load_image_bytes(written.data(), written.size());
  status = read_sections_list(again.get(), length, peinfo);
  if (status != 0) return status;
  read_relocations_section(again.get(), length, peinfo);
  status = read_exports_section(again.get(), length, peinfo);
  note_export_slots(peinfo.exports_count);
  read_own_exports(again.get(), length);
  return status;
}

// A text file written from the input, then read by `read`.
inline std::string text_input_path(const std::string& scratch, const char* name, const std::uint8_t* data,
                                   std::size_t size) {
  std::string path = scratch + "/" + name;
  if (!write_bytes(path, data, size)) invariant_broken("cannot write the scratch input file");
  return path;
}

// read_map, then every later step that works on the list alone: names with
// a prefix (a long one for inputs of length 2 or 3 mod 4), sort, duplicate
// checks, segment check and the .MAP and .DEF writers. Returns read_map's
// result.
inline int fuzz_map_input(const std::uint8_t* data, std::size_t size, const std::string& scratch) {
  reset_state();
  verbose = static_cast<int>(size & 1);
  std::string path = text_input_path(scratch, "input.map", data, size);
  // Every entry takes a line of its own, and a failing line may leave one more.
  note_export_slots(static_cast<int>(size < MAX_EXPORTS ? size + 1 : MAX_EXPORTS));
  int count = read_map(path.c_str(), peinfo.exports);
  if (count < 0) {
    if (count != -1 && count != -2 && count != -6) invariant_broken("read_map returned an unknown status");
    return count;
  }
  if (count > MAX_EXPORTS) invariant_broken("read_map read more entries than the list holds");
  peinfo.exports_count = count;
  static const std::string long_prefix(300, 'p');
  const char* prefix = (size & 2) ? long_prefix.c_str() : "";
  export_fill_dstnames(peinfo.exports, count, prefix);
  export_sort(peinfo.exports, count);
  for (int i = 0; i + 1 < count; ++i) {
    if (std::strcmp(peinfo.exports[i]->dstname, peinfo.exports[i + 1]->dstname) > 0)
      invariant_broken("export_sort left the names out of order");
  }
  // An overrun of one name into the next stays inside a chunk of the name
  // store, where the address sanitizer cannot see it; the lengths can.
  for (int i = 0; i < count; ++i) {
    if (std::strlen(peinfo.exports[i]->srcname) > 255) invariant_broken("a .MAP name is over 255 characters");
    if (std::strlen(peinfo.exports[i]->dstname) > 254)
      invariant_broken("an exported name is over 254 characters");
  }
  find_dupename(peinfo.exports, count);
  find_dupeoffs(peinfo.exports, count);
  check_export_segments(peinfo);
  write_map_text(null_stream(), "dir/fuzz.dll", peinfo);
  write_def_text(null_stream(), "dir/fuzz.dll", peinfo, static_cast<int>(size & 1));
  return count;
}

// read_rmap, then the sort, the segment check and the .RMAP writer. Returns
// read_rmap's result.
inline int fuzz_rmap_input(const std::uint8_t* data, std::size_t size, const std::string& scratch) {
  reset_state();
  verbose = static_cast<int>(size & 1);
  std::string path = text_input_path(scratch, "input.rmap", data, size);
  int count = read_rmap(path.c_str(), peinfo.relocations, peinfo.relocation_lines);
  if (count < 0) {
    if (count != -1 && count != -2 && count != -6) invariant_broken("read_rmap returned an unknown status");
    return count;
  }
  if (count > MAX_RELOCATIONS) invariant_broken("read_rmap read more entries than the list holds");
  peinfo.relocations_count = count;
  relocation_sort(peinfo.relocations, count, &peinfo.relocation_lines);
  for (int i = 0; i + 1 < count; ++i) {
    const relocation_entry& a = peinfo.relocations[i];
    const relocation_entry& b = peinfo.relocations[i + 1];
    if (a.seg > b.seg || (a.seg == b.seg && a.offset > b.offset))
      invariant_broken("relocation_sort left the list out of order");
    if (a.method > 15) invariant_broken("a relocation type above 15");
  }
  check_relocation_segments(peinfo);
  write_rmap_text(null_stream(), "dir/fuzz.dll", peinfo);
  return count;
}

// The fixed text files of the whole-run target.
inline const char* run_map_text(bool wide) {
  if (!wide) {
    return "fuzz.dll\n\nTimestamp is 5f000000 (Sat Jul  4 00:00:00 2020)\n"
           "Preferred load address is 10000000\n\n"
           "  Address         Publics by Name               Rva+Base\n\n"
           "  0001:00000000   alpha                         10001000\n"
           "  0001:00000010   ?beta@@YAXXZ                  10001010\n"
           "  0001:00000020   _gamma@4                      10001020\n"
           "  0001:00000004   Delta                         10001004\n";
  }
  return "fuzz.dll\n\n"
         "  0000:00000000   zero_slot\n"
         "  0002:00000100   second\n"
         "  0003:FFFFFFF0   wraps\n"
         "  0041:00000008   alias_of_one\n"
         "  0001:00000000   alpha\n"
         "  0004:7FFFFFFF   @fourth\n";
}

inline const char* run_rmap_text(bool wide) {
  if (!wide) {
    return "; Relocations list file for fuzz.dll\n\n"
           "  0001:00000000       HIGHLOW  ; RVA=0x00001000\n"
           "  0001:00000004       HIGHLOW  ; RVA=0x00001004\n"
           "  0001:00001000       HIGHLOW  ; RVA=0x00002000\n"
           "  0001:00000FFE       LOW      ; RVA=0x00001FFE\n"
           "  0001:00000008       HIGHLOW  ; RVA=0x00001008\n";
  }
  return "  0002:00000010 HIGHLOW\n"
         "  0003:00000000 DIR64\n"
         "  0000:00000000 ABSOLUTE\n"
         "  0001:FFFFF000 highlow\n"
         "  0041:00000002 HIGH\n"
         "  0004:00000FFF TYPE15\n";
}

// The whole run in process on the image, with the fixed .MAP and .RMAP of
// the chosen width, in normal or extract mode; outputs go to `scratch`.
// Returns the exit code.
inline int fuzz_run_input(const std::uint8_t* data, std::size_t size, const std::string& scratch) {
  const unsigned control = image_control(data, size);
  const bool wide = (control & RUN_WIDE_FILES) != 0;
  const std::string map = scratch + (wide ? "/wide.map" : "/narrow.map");
  const std::string rmap = scratch + (wide ? "/wide.rmap" : "/narrow.rmap");
  static std::string prepared;
  if (prepared != scratch) {
    if (!write_string(scratch + "/narrow.map", run_map_text(false)) ||
        !write_string(scratch + "/wide.map", run_map_text(true)) ||
        !write_string(scratch + "/narrow.rmap", run_rmap_text(false)) ||
        !write_string(scratch + "/wide.rmap", run_rmap_text(true)))
      invariant_broken("cannot write the fixed text files");
    prepared = scratch;
  }
  const std::string input = scratch + "/input.dll";
  if (!write_bytes(input, data, size)) invariant_broken("cannot write the scratch image");

  std::vector<std::string> args = {"kolvant"};
  if (control & RUN_VERBOSE) args.push_back("-v");
  if (control & RUN_EXTRACT) {
    args.insert(args.end(), {"-x", "-m", scratch + "/extracted.map", "-o", scratch + "/named.dll"});
    if (control & RUN_WITH_RMAP) args.insert(args.end(), {"-r", scratch + "/extracted.rmap"});
    if (control & RUN_OWN_EXPORTS) args.push_back("--read-exports");
    if (control & RUN_KEEP_EXPORTS) args.push_back("-k");
  } else {
    args.insert(args.end(), {"-m", map, "-o", scratch + "/output.dll", "-f", scratch + "/output.def"});
    if (control & RUN_WITH_RMAP) args.insert(args.end(), {"-r", rmap});
    if (control & RUN_PREFIX_AND_MSLIB) args.insert(args.end(), {"-p", "imp_", "-e", "mslib"});
    if (control & RUN_OWN_EXPORTS) args.push_back("--aliases");
    if (control & RUN_KEEP_EXPORTS) args.push_back("-k");
  }
  args.push_back(input);

  reset_state();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int code = run_kolvant(static_cast<int>(args.size()), argv.data());
  // The fixed .MAP fills a few slots, extract mode its placeholder list.
  note_export_slots(peinfo.exports_count > 16 ? peinfo.exports_count : 16);
  for (int known : RUN_EXIT_CODES) {
    if (code == known) return code;
  }
  invariant_broken("run_kolvant returned an exit code it never uses");
}

}  // namespace kolvant_fuzz
