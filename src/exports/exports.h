// Exports: the .MAP reader and writer, the placeholder export reader, export
// name preparation, the export section builder and the .DEF writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "io/image_file.h"
#include "io/output_file.h"
#include "pe/pe_info.h"
#include "records/export_record.h"
#include "records/reloc_record.h"

extern const char export_section_name[];  // ".edata"
extern const char export_end_str[];       // the filler sentence, 51 characters

using export_slots = export_entry**;

// ---- export_record.cpp ----

// A zeroed record for the next entry of the export list; aborts with the
// memory message when none can be had. The list holds at most MAX_EXPORTS.
export_entry* new_export_entry(pe_info& info);
// Room for one name of at most EXPORT_NAME_FIELD bytes, terminator
// included, at the end of the name store; export_name_take keeps what was
// written there. Aborts with the memory message when no chunk can be had.
char* export_name_room(pe_info& info);
// Keeps the `length` characters written at export_name_room, and the
// terminator it adds behind them, and returns where they begin.
const char* export_name_take(pe_info& info, std::size_t length);
// Copies the first `length` characters of `text` into the name store.
const char* store_export_name(pe_info& info, const char* text, std::size_t length);
// Empties every export slot and takes the records back for the next list.
// Only slots below `slots` are walked: the readers fill them from 0 upwards,
// so a caller that knows how far they got need not walk all of them.
void empty_export_slots(pe_info& info, int slots = MAX_EXPORTS);

// ---- map_file.cpp ----

// Parses one .MAP entry line as " %hx:%lx %255s" does. Returns the number of
// fields converted (0..3); a number wider than its field, or a name that
// does not follow white space, stops the scan.
int parse_map_line(const char* line, std::uint16_t& seg, std::uint32_t& offset, char* name);
// Reads a .MAP file into slots 0 onward. Returns the entry count, or -1, -2, -6.
int read_map(const char* path, export_slots exports);
// Returns 0, or -2 with a message naming the first entry whose segment
// names no section of the image (slot 0 included, unless `placeholder_ok`).
int check_export_segments(const pe_info& info, bool placeholder_ok = false);
// Checks every entry against the image as it stands: its segment names a
// section (segment 0 included), its offset lies inside the section's extent
// and its RVA below SizeOfImage. Returns 0, or -2 after a message naming the
// first entry that fails.
int check_map_entries(const std::uint8_t* image, const pe_info& info);
// Returns 0, or -2 after a message naming the first entry whose RVA lies in
// the `size` bytes from `rva` where the export data of section
// `section_name` goes.
int check_exports_outside_range(const pe_info& info, std::uint32_t rva, std::uint32_t size,
                                const char* section_name);
// Writes the .MAP file of the export list; `header_notes`, when given, are
// header lines written before the column header. Returns 0, -1 or -5.
int create_map(const char* path, const char* module_file_name, const pe_info& info,
               const char* header_notes = nullptr);
// Writes the .MAP text to an open stream; the caller owns the stream and
// has checked the segments.
void write_map_text(std::FILE* out, const char* module_file_name, const pe_info& info,
                    const char* header_notes = nullptr);
// Builds the placeholder export list from .edata. Returns 0, -2 (no .edata)
// or -3 (the directory cannot be read or declares too many functions).
int read_exports_section(const std::uint8_t* image, std::uint32_t length, pe_info& info);

// ---- export_read.cpp ----

// What an export directory holds besides the names it lists as .MAP
// entries, and how a rebuild from those entries would differ from it.
struct export_directory_notes {
  std::string header;     // .MAP header lines (each starts with ';') on the unlisted exports
  long unlisted = 0;      // forwarders and exports with only an ordinal
  long renumbered = 0;    // listed names whose ordinal a rebuild changes
  long aliases = 0;       // listed names that share their address with another
  long long_names = 0;    // names longer than a rebuild keeps, listed in the header instead
  long case_clashes = 0;  // neighbouring names equal ignoring case, which a rebuild refuses
};

// Reads the export directory that data-directory entry 0 points at, in any
// section. Its named exports go into slots 0 onward as .MAP entries (the
// section holding each address and the offset in it), sorted as the builder
// sorts them; only names a rebuild gives back exactly are entries, and the
// rest is described in `notes`. Prints where the directory lies, then what
// report_export_directory prints. Returns 0, -2 when entry 0 is empty, or
// -3 when the directory is damaged or holds a name a .MAP entry cannot
// carry, after a message.
int read_export_directory(const std::uint8_t* image, std::uint32_t length, pe_info& info,
                          export_directory_notes& notes);
// read_export_directory without the report, for a caller that decides
// first whether the list is written.
int list_export_directory(const std::uint8_t* image, std::uint32_t length, pe_info& info,
                          export_directory_notes& notes);
// Prints how many named exports were read and what a rebuild from them
// would drop, refuse or renumber (standard error for all but the count and
// the kept ordinals); sets notes.case_clashes.
void report_export_directory(const pe_info& info, export_directory_notes& notes);

// The whole export directory as it stands, for a run that keeps it: every
// slot of the address table and every name, forwarders and exports with
// only an ordinal included.
struct kept_export_name {
  std::string name;
  std::uint32_t index;  // slot of the address table: ordinal - base
};
struct export_directory_model {
  std::uint32_t base = 0;  // Base; 0 is valid
  std::uint16_t major_version = 0;
  std::uint16_t minor_version = 0;
  bool has_module_name = false;
  std::string module_name;               // the directory's Name, when it can be read
  std::vector<std::uint32_t> addresses;  // NumberOfFunctions entries; 0 marks an unused slot
  std::vector<std::string> forwarders;   // one per slot; the target text of a forwarder, else empty
  std::vector<kept_export_name> names;   // sorted in unsigned byte order
};

// Reads the directory that entry 0 points at into `model`, checking it as
// read_export_directory does and refusing what it refuses, with the same
// messages, except that a name or forwarder text may run to 4095
// characters: it never passes through a .MAP line. Returns 0, -2 (silently)
// when entry 0 is empty, or -3 after a message.
int read_export_directory_model(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                                export_directory_model& model);

// ---- export_keep.cpp ----

// One name of the merged directory: a kept one or one of the .MAP's.
struct merged_export_name {
  const char* name;
  std::uint32_t index;  // slot of the address table
};
// The directory a run with -k writes: the kept one with the new names added.
struct merged_export_directory {
  std::uint32_t base = 1;
  std::uint16_t major_version = 0;
  std::uint16_t minor_version = 0;
  std::uint32_t first_new = 0;                           // slot of the first new name
  std::vector<std::uint32_t> addresses;                  // by slot; a forwarder's is set when written
  const std::vector<std::string>* forwarders = nullptr;  // kept slots only
  std::vector<merged_export_name> names;                 // sorted in unsigned byte order
  std::string new_names;                                 // the new names, each with its terminator
  std::vector<std::size_t> new_name_starts;              // where each begins in new_names
  long kept_named = 0, kept_forwarders = 0, kept_ordinal_only = 0, same = 0;
};

// Takes the sorted .MAP entries that name an export of the image at the
// same address out of the list (counting them in `same`): they are that
// export. Returns 0, or -2 after a message naming the first entry that
// names one at another address or a forwarder.
int drop_kept_exports(pe_info& info, const export_directory_model& model, long& same);
// Adds the sorted new entries of `info` to the kept directory; `merged.same`
// carries the count of drop_kept_exports over. Returns 0, or after a message
// -2 (a new name equal to a kept one ignoring case), -3 (a new name on a
// kept address without `aliases`) or -4 (more ordinals than 16 bits can
// number).
int merge_kept_exports(pe_info& info, const export_directory_model& model, bool aliases,
                       merged_export_directory& merged);
// Writes the .DEF text of a run that keeps the exports: every name with its
// ordinal, DATA where the mslib format puts it, forwarders by name, and
// NONAME lines under a made-up name for the exports with only an ordinal.
void write_kept_def_text(std::FILE* out, const char* module_file_name, const pe_info& info,
                         const merged_export_directory& merged);
// The .DEF output of a run with -k; the caller commits it. Returns 0 or -1.
int write_kept_def_output(const char* path, const char* module_file_name, const pe_info& info,
                          const merged_export_directory& merged, output_file& out);
// Lines the .DEF of the merged directory holds.
long kept_def_line_count(const merged_export_directory& merged);

// ---- export_time.cpp ----

// Reads a SOURCE_DATE_EPOCH value: decimal digits only, 0 to 4294967295.
// Returns 0, or -2 for anything else.
int parse_source_date_epoch(const char* text, std::uint32_t& seconds);
// Returns 0 when SOURCE_DATE_EPOCH is unset or valid, else -2 after a message.
int check_source_date_epoch();
// The export directory's TimeDateStamp: SOURCE_DATE_EPOCH when it is set
// and valid, else the time of the run.
std::uint32_t export_time_stamp();

// ---- export_names.cpp ----

// Builds the exported name of `source` into `destination` (256 bytes): the
// prefix goes behind leading '?'/'@' decoration, the result is cut to 254
// characters. Returns `destination`.
char* get_name_with_prefix(char* destination, const char* source, const char* prefix);
// Sets every entry's dstname from its srcname and the prefix.
void export_fill_dstnames(export_slots exports, int count, const char* prefix);
// Stable sort of the entries by dstname in unsigned byte order.
void export_sort(export_slots exports, int count);
// Index of the first sorted entry whose name equals its neighbour's ignoring
// ASCII case, or -1 when there is none.
int find_dupename(export_entry* const* exports, int count);
// Lowest index of an entry that shares its segment and offset with another,
// or -1 when there is none.
int find_dupeoffs(export_slots exports, int count);

// ---- export_section.cpp ----

// Bytes the export data of the list needs: directory, three tables, the
// module name rounded to 8 bytes, and every name with its terminator.
std::uint32_t compute_pe_export_section_size(const char* module_name, const pe_info& info);
// What the export section holds behind the export data, for its caller to
// write once the data is in place: `size` bytes from the first `align`-byte
// boundary behind it. The guard table's room, or nothing.
struct export_section_tail {
  std::uint32_t align = 1;
  std::uint64_t size = 0;
};
// Fills the existing .edata, or appends one when there is none, with room
// for `tail` behind the data, and points entry 0 at the data. Sets
// *data_end, when given, to where the data ends (from the section's start).
// Returns 0, or -2/-3 from the step that refused (a segment naming no
// section, a section too small, no room for a new section).
int create_or_update_export_section(image_buffer& image, std::uint32_t& length, const char* module_name,
                                    pe_info& info, const export_section_tail& tail = {},
                                    std::uint32_t* data_end = nullptr);

// The kept-directory counterpart of create_or_update_export_section: sizes,
// places and writes the merged directory, forwarder texts included, with
// room for `tail` behind it. Returns 0 or -2/-3.
int create_or_update_kept_export_section(image_buffer& image, std::uint32_t& length, const char* module_name,
                                         pe_info& info, merged_export_directory& merged,
                                         const export_section_tail& tail = {},
                                         std::uint32_t* data_end = nullptr);

// ---- guard_cf.cpp ----

// The Control Flow Guard function table a run writes: every entry of the
// image's table and every exported function it lacked, sorted, each entry
// `stride` bytes (its RVA, then the flag bytes GuardFlags bits 28-31 count).
struct guard_cf_table {
  bool rewrite = false;  // the table gains entries and must be written
  std::uint32_t load_config_rva = 0;
  std::uint32_t stride = 0;
  std::uint32_t entries = 0;
  std::uint32_t added = 0;  // exported functions the old table lacked
  std::vector<std::uint8_t> bytes;
};
// Computes the new table for an image with GUARD_CF and a load
// configuration, before anything changes; `table.rewrite` stays false when
// there is nothing to add. Returns 0, or -2 with a message when the table
// cannot be extended (a load configuration too short for the guard fields,
// a table or entry outside the image, a table out of order).
int plan_guard_cf_table(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                        guard_cf_table& table);
// The room the planned table takes behind the export data: nothing when
// it is not rewritten.
export_section_tail guard_cf_tail(const guard_cf_table& table);
// Writes the planned table into .edata at the room guard_cf_tail asked for
// behind the `export_bytes` of export data, and points GuardCFFunctionTable
// and GuardCFFunctionCount at it. Returns 0, or -2 when the section has no
// room for it.
int write_guard_cf_table(std::uint8_t* image, std::uint32_t length, pe_info& info,
                         const guard_cf_table& table, std::uint32_t export_bytes);
// The base relocation that GuardCFFunctionTable needs once the table is
// written: `wanted` is set, with `entry` the field's segment address and
// type, when the image has GUARD_CF and a table pointer. Returns 0, or -2
// with a message when the load configuration cannot be read.
int guard_cf_field_relocation(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                              relocation_entry& entry, bool& wanted);
// Makes sure the base relocations of an image with a guard table rebase its
// GuardCFFunctionTable field, adding a block for it when missing. Returns 0,
// or -2 with a message when the blocks cannot be read or have no room, or
// when a movable image has no base relocations at all.
// With `no_room`, a section without room for the block is not refused:
// *no_room is set, nothing is written, and 0 is returned.
int ensure_guard_cf_relocation(std::uint8_t* image, std::uint32_t length, pe_info& info,
                               bool* no_room = nullptr);

// ---- def_file.cpp ----

// 1 for "mslib", 0 for anything else (also for no text).
int get_def_format(const char* text);
// Writes the .DEF file of the sorted export list in `format` into the
// temporary of `out`, which the caller commits (with the image). Returns 0,
// -2 (a segment naming no section) or -1 (cannot create).
int write_def_output(const char* path, const char* module_file_name, const pe_info& info, int format,
                     output_file& out);
// The .DEF writer's closing line, once its file is in place.
void print_def_written(const pe_info& info);
// Writes the .DEF text to an open stream; the caller owns the stream.
void write_def_text(std::FILE* out, const char* module_file_name, const pe_info& info, int format);
