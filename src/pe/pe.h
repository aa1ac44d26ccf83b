// The PE image: the image buffer, the pe_info record shared by the whole run,
// header and section-table parsing, lookups, section addition, and the few
// process-wide helpers for messages and output files.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pe/pe_format.h"

// ---- records shared by every subsystem ----

// One section of the image, as the section table gives it.
struct pe_section {
  std::uint32_t rva;                 // VirtualAddress
  std::uint32_t vsize;               // Misc.VirtualSize
  std::uint32_t raw_offset;          // PointerToRawData
  std::uint32_t raw_size;            // SizeOfRawData
  char name[SECTION_NAME_SIZE + 1];  // Name, cut at its first zero byte
};

// Room an export name takes at most in the name store: 255 characters of a
// source name (254 of an exported one) and the terminator.
constexpr std::size_t EXPORT_NAME_FIELD = 256;

// One exported symbol: read from a .MAP file, named by the prefix rule,
// written into .edata and the .DEF file. Its names live in the run's name
// store (export_name_store); an entry that has none points at "".
struct export_entry {
  const char* srcname;     // the name as the .MAP file gives it
  const char* dstname;     // the exported name, prefix included; "" before it is built
  long line;               // line of the .MAP file it came from; 0 when not read from one
  std::uint32_t offset;    // offset of the symbol within that section
  std::uint32_t name_rva;  // RVA of the exported name once written; 0 before
  std::uint16_t seg;       // section slot of the symbol
};

// Asks the processor now for the entry that a pass over the export slots
// reaches EXPORT_PREFETCH_DISTANCE slots later. Sorted, a full list visits
// its records out of the order they were read in. Only a hint: compilers
// without it do without.
constexpr int EXPORT_PREFETCH_DISTANCE = 8;
#if defined(__GNUC__)
// Forced inline: as a call, GCC finds the function without effect and drops it.
[[gnu::always_inline]] inline void prefetch_export_entry(export_entry* const* slots, int i, int count) {
  if (i + EXPORT_PREFETCH_DISTANCE >= count) return;
  const export_entry* entry = slots[i + EXPORT_PREFETCH_DISTANCE];
  if (entry == nullptr) return;
  __builtin_prefetch(entry);
}
#else
inline void prefetch_export_entry(export_entry* const*, int, int) {}
#endif

// One base relocation. The fields are ordered so that the line number costs
// no room: the list holds half a million of them.
struct relocation_entry {
  std::uint32_t offset;  // offset of that location within the section
  std::uint32_t line;    // line of the .RMAP file it came from; 0 when read from an image
  std::uint16_t seg;     // section slot of the relocated location
  std::uint8_t method;   // IMAGE_REL_BASED_* type, 0..15
};
static_assert(sizeof(relocation_entry) == 12, "the relocation list is 524287 of these");

// Where the export entries live: one zeroed block of MAX_EXPORTS records,
// made when the first entry is needed. A full list allocated entry by entry
// cost a tenth of the run in the allocator, and as many more to free; the
// block is one allocation, and the system hands its pages out zeroed and
// only as they are first written, so a short list touches little of it.
struct export_record_releaser {
  void operator()(export_entry* records) const { std::free(records); }
};
struct export_record_block {
  std::unique_ptr<export_entry, export_record_releaser> records;
  std::int32_t handed_out;  // records given out since the list was last emptied
  std::int32_t written;     // records at or past this one were never given out: still zero
};

// Where the export names live: each name with its terminator, one after the
// other in chunks that are allocated as the text read needs them, so a list
// takes the room its names take. Every name is followed by at least
// EXPORT_NAME_SLACK readable bytes, so the name passes may read a name eight
// bytes at a time. Emptying the list keeps the chunks for the next one.
constexpr std::size_t EXPORT_NAME_CHUNK = 256 * 1024;
constexpr std::size_t EXPORT_NAME_SLACK = 8;
struct export_name_releaser {
  void operator()(char* chunk) const { std::free(chunk); }
};
// Eight bytes of text from `p` on, the first in the low byte: one load where
// the machine is little-endian. The name passes and the .RMAP reader take
// text a word at a time with it, where they know the bytes are readable.
inline std::uint64_t text_word(const char* p) {
  std::uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&word, p, sizeof word);
  } else {
    for (int k = 7; k >= 0; --k) word = word << 8 | static_cast<unsigned char>(p[k]);
  }
  return word;
}
struct export_name_store {
  std::vector<std::unique_ptr<char, export_name_releaser>> chunks;
  std::size_t chunk;  // the chunk names go into now
  std::size_t used;   // bytes of it taken
};

// The list version and section count of the last passing segment check.
struct export_segment_pass {
  bool passed;
  bool placeholder_ok;  // it let entries name slot 0
  std::uint32_t version;
  std::int32_t sections_count;
};

// Everything the run knows about the image. The process holds exactly one,
// `peinfo`, in static storage. It keeps offsets, never pointers into the
// image buffer, so it stays valid when the buffer moves.
struct pe_info {
  std::uint32_t new_header_offset;     // e_lfanew
  bool pe32_plus;                      // OptionalHeader.Magic is 0x20B: the 64-bit layout
  std::uint16_t optional_header_size;  // FileHeader.SizeOfOptionalHeader
  std::uint32_t datadir_offset;        // new_header_offset + 120 (PE32+: + 136)
  std::int32_t datadir_count;          // NumberOfRvaAndSizes
  std::uint64_t image_base;            // ImageBase, 32 bits wide in PE32
  std::uint32_t timestamp;             // FileHeader.TimeDateStamp
  std::unique_ptr<pe_section> sections[MAX_SECTIONS_NUM];
  std::int32_t sections_count;

  export_entry* exports[MAX_EXPORTS];  // each empty or one record of export_records
  std::int32_t exports_count;
  export_record_block export_records;
  export_name_store export_names;
  // The segment check of the export list passes again, without a walk,
  // while the list holds no entry it did not hold then (entries are only
  // added, dropped or reordered) and the section table has not shrunk.
  std::uint32_t export_list_version;  // changes with every entry made and every emptying
  mutable export_segment_pass export_segments_passed;

  relocation_entry relocations[MAX_RELOCATIONS];
  std::int32_t relocations_count;
};

extern pe_info peinfo;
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
extern int verbose;
extern int extract;

// An open input file, closed on every way out.
struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using stdio_file = std::unique_ptr<std::FILE, file_closer>;

// The image buffer: the whole file as bytes. Its length travels beside it as
// a std::uint32_t held by the run.
using image_buffer = std::unique_ptr<std::uint8_t[]>;

// ---- statuses ----

// Operations return 0 or a small negative status. Callers test only the low
// 16 bits, so a status with only high bits set still counts as success.
inline bool status_failed(int status) { return (status & 0xFFFF) != 0; }

// ---- messages.cpp ----

// Prints a formatted text only when `verbose` is set: hint lines and the
// verbose progress lines.
void print_hint(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Prints the memory message and aborts the process.
[[noreturn]] void abort_on_memory_error(const char* message);

// ---- image_file.cpp ----

// Loads a whole file plus IMAGE_SLACK_SIZE zero bytes. Returns its length
// (at least 1) and fills `image`, or -1, -3, -4 leaving `image` empty.
std::int32_t read_file_to_memory(const char* path, image_buffer& image);
// Writes the image to `path` through a temporary file renamed over it, so a
// failed write leaves the old file as it was. Always takes the buffer over.
// Returns 0, -1 (cannot create) or -5 (write error).
int write_file_from_memory(const char* path, image_buffer& image, std::uint32_t length);
struct output_file;
// The first half of write_file_from_memory: the image goes into the
// temporary of `out`, which the caller commits. Takes the buffer over.
// Returns 0, -1 or -5, with the same messages.
int write_image_output(const char* path, image_buffer& image, std::uint32_t length, output_file& out);
// Length of an open file, the read position left where it was; -1 if unknown.
long file_length_opened(std::FILE* file);

// ---- output_file.cpp ----

// A file being written under a temporary name beside its target. Nothing
// stands at the target path until commit_output_file succeeds; destroying an
// uncommitted file removes the temporary.
struct output_file {
  std::FILE* file = nullptr;
  std::string target;
  std::string temp;       // empty when the target is written in place
  int directory = -1;     // POSIX: the target's directory, held open while the temporary exists
  int cleanup_slot = -1;  // where an interrupt finds the temporary to remove, or -1
  ~output_file();
};
// Creates the temporary file for `path`; a target that is a device, FIFO or
// socket is opened itself instead, and a symbolic link is written through
// to the file it names. Returns 0, or -1 with nothing printed (also when the
// target is a directory).
int open_output_file(const char* path, output_file& out);
// Flushes and closes the temporary, gives it the target's permission bits
// (and, as root, its owner and group) and renames it over the target. Returns 0, or -5 with nothing printed;
// on failure the target is untouched and the temporary is gone.
int commit_output_file(output_file& out);

// Commits two outputs as one: both are flushed and closed, and the second
// target checked, before either target is replaced; when the second rename
// still fails, the first target's old file is put back. Either both targets
// change or neither does. The targets are replaced in the order given, so
// the one that matters more goes second. Returns 0, or -5 after "Write error in '%s'."
// naming the file that failed.
int commit_outputs_together(output_file& first, const char* first_path, output_file& second,
                            const char* second_path);

// True when something (a file, a directory, a device) stands at `path`.
bool output_target_exists(const char* path);

// True when the two paths name one regular file: by name (./ forms and
// links followed) for files that do not exist yet, by volume and file
// number for files that do, so that hard links count too.
bool paths_name_one_file(const char* a, const char* b);

// Readies the process for writing outputs, before any file is opened: a
// closed standard stream keeps its descriptor taken, SIGINT, SIGTERM and
// SIGHUP remove the temporaries that exist before the process ends with
// the signal, and SIGXFSZ is ignored so that a write past the file-size
// limit fails as an ordinary write error.
void guard_run_outputs();

// The text files' versions of the two steps, which print the text writers'
// messages themselves: "Can't create file '%s'!" (-1) and "Write error in
// '%s'." (-5).
int create_text_output(const char* path, output_file& out);
int finish_text_output(const char* path, output_file& out);

// ---- pe_headers.cpp ----

// The little-endian accessors: they put bytes together, low byte first, and
// check nothing; callers prove the range with range_fits_image first.
std::uint16_t read_int16_le_buf(const std::uint8_t* position);
std::uint32_t read_int32_le_buf(const std::uint8_t* position);
// Store the low 16 or 32 bits of `value`.
void write_int16_le_buf(std::uint8_t* position, std::uint32_t value);
void write_int32_le_buf(std::uint8_t* position, std::uint32_t value);

// Compares two texts with ASCII letters A-Z equal to a-z.
bool ascii_equal_ignore_case(const char* a, const char* b);
// True when `size` bytes from `offset` lie inside a buffer of `length` bytes.
bool range_fits_image(std::uint64_t length, std::uint64_t offset, std::uint64_t size);
// True when the ranges [a_start, a_start + a_size) and [b_start, b_start +
// b_size) share a byte; an empty range overlaps nothing.
bool ranges_overlap(std::uint64_t a_start, std::uint64_t a_size, std::uint64_t b_start, std::uint64_t b_size);
// How far a section reaches from its start: the larger of its VirtualSize and
// its raw size.
std::uint32_t section_extent(const pe_section& section);

// The header fields the tool reads or writes.
enum pe_header_field {
  HF_NUMBER_OF_SECTIONS,       // FileHeader.NumberOfSections
  HF_TIME_DATE_STAMP,          // FileHeader.TimeDateStamp
  HF_POINTER_TO_SYMBOL_TABLE,  // FileHeader.PointerToSymbolTable
  HF_CHARACTERISTICS,          // FileHeader.Characteristics
  HF_ADDRESS_OF_ENTRY_POINT,   // OptionalHeader.AddressOfEntryPoint
  HF_IMAGE_BASE,               // OptionalHeader.ImageBase
  HF_SECTION_ALIGNMENT,        // OptionalHeader.SectionAlignment
  HF_FILE_ALIGNMENT,           // OptionalHeader.FileAlignment
  HF_SIZE_OF_IMAGE,            // OptionalHeader.SizeOfImage
  HF_SIZE_OF_HEADERS,          // OptionalHeader.SizeOfHeaders
  HF_CHECKSUM,                 // OptionalHeader.CheckSum
  HF_DLL_CHARACTERISTICS,      // OptionalHeader.DllCharacteristics
  HF_NUMBER_OF_RVA_AND_SIZES,  // OptionalHeader.NumberOfRvaAndSizes
  HF_DATA_DIRECTORY,           // OptionalHeader.DataDirectory[0]
};
// Raw position of a header field of the image `info` describes, in the
// layout (PE32 or PE32+) the parse recorded. Needs only new_header_offset
// and pe32_plus; checks nothing.
std::uint32_t header_field_position(const pe_info& info, pe_header_field field);
// Raw position of the section table, from the parsed header facts: after the
// declared optional header, in both layouts.
std::uint64_t section_table_offset(const pe_info& info);
// Raw position of data-directory entry `index`; callers check that the
// entry exists (index < datadir_count).
std::uint32_t datadir_entry_position(const pe_info& info, int index);
// Raw position just past the last of the sections_count headers.
std::uint64_t section_table_end(const pe_info& info);
// Raw position of the section header of slot `slot` (1-based).
std::uint64_t section_header_position(const pe_info& info, int slot);

// Parses the header facts and the section table into `info`. Returns 0 or -2.
int read_sections_list(const std::uint8_t* image, std::uint32_t length, pe_info& info);
// What makes the loaded file no PE image, as a phrase for a message: "the
// file is empty", no MZ signature, or no PE signature where e_lfanew points;
// empty when both signatures stand where they should.
std::string describe_pe_signature_fault(const std::uint8_t* image, std::uint32_t length);
// FileHeader.Characteristics, or SectionHeader.Characteristics of slot `slot`
// (1-based), of an image the parse accepted.
std::uint16_t read_file_characteristics(const std::uint8_t* image, const pe_info& info);
std::uint32_t read_section_characteristics(const std::uint8_t* image, const pe_info& info, int slot);
// Slot of the first section named `name` ignoring ASCII case, or -1.
int get_section_index(const char* name, const pe_info& info);
// Slot of the first section whose rva..rva+vsize holds `rva`, or -1.
int get_rva_section_index(std::uint32_t rva, const pe_info& info);
// ORs `set_mask` into FileHeader.Characteristics, then clears `clear_mask`.
int pe_file_characteristics_flag_set(std::uint8_t* image, std::uint32_t length, pe_info& info,
                                     std::uint16_t set_mask, std::uint16_t clear_mask);

// The section a segment number names, or null when its slot holds no record.
const pe_section* section_for_segment(const pe_info& info, std::uint16_t seg);
// True when `seg` names a real section; slot 0's placeholder counts only
// when `placeholder_ok`.
bool segment_names_section(const pe_info& info, std::uint16_t seg, bool placeholder_ok);
// Resolves a segment address to an RVA. Returns false, printing nothing,
// when the segment names no section.
bool resolve_segment_rva(const pe_info& info, std::uint16_t seg, std::uint32_t offset, std::uint32_t& rva);
// OptionalHeader.SizeOfImage of the image as it stands; the parse has
// proved that the field lies inside it.
std::uint32_t read_size_of_image(const std::uint8_t* image, const pe_info& info);
// Where `size` bytes from `offset` into `section` lie: inside its extent and
// below SizeOfImage, or past one of the two. Worked out in 64 bits, so a
// large offset never wraps around to a low RVA.
enum segment_span_fault { SPAN_INSIDE, SPAN_PAST_SECTION, SPAN_PAST_IMAGE };
segment_span_fault check_segment_span(const pe_section& section, std::uint32_t offset, std::uint32_t size,
                                      std::uint32_t size_of_image);
// Finds the section named `name` (ASCII case ignored) and prints where it
// lies: "<label> section '<name>' located at RAW ...", and its size when
// verbose. Returns its slot, or -1 after "Cannot locate entry ..." and the
// hint line `missing_hint`.
int locate_named_section(const pe_info& info, const char* name, const char* label, const char* missing_hint);
// Checks that a section's raw data lies inside the image. Prints a message
// naming the section by `display_name` and returns -2 when it does not.
int check_section_raw_range(const pe_section& section, const char* display_name, std::uint32_t length);
// Checks that filling the raw data of the section in slot `index` cannot
// overwrite the headers or another section's raw data. Prints a message
// naming the section by `display_name` and returns -2 when it could.
int check_section_fill_room(const pe_info& info, int index, const char* display_name);
// Returns 0 when the section in slot `index` may grow to a VirtualSize of
// `vsize` without reaching a higher section's addresses; else prints a
// message naming it by `display_name` and returns -2.
int check_section_virtual_room(const pe_info& info, int index, std::uint32_t vsize, const char* display_name);
// Raises the VirtualSize of slot `index` (header and record) to `vsize` when
// it is smaller, and SizeOfImage to cover the section.
void raise_section_virtual_size(std::uint8_t* image, pe_info& info, int index, std::uint32_t vsize);
// Returns 0 when data-directory entry `index` exists, or -2 with the message
// for a missing entry.
int check_data_directory_entry(const pe_info& info, int index);
// Writes data-directory entry `index`. Returns 0, or -2 with the message for
// a missing entry.
int write_data_directory_entry(std::uint8_t* image, const pe_info& info, int index, std::uint32_t rva,
                               std::uint32_t size);
// Points data-directory entry `index` at the section (or clears it for a null
// descriptor). Returns 0, or -2 when the entry does not exist.
int set_pe_data_directory_to_section(std::uint8_t* image, const pe_section* descriptor, int index,
                                     const pe_info& info);

// ---- pe_headers.cpp: the lookups and helpers every table shares, and the statuses by name ----

// The statuses by what they mean to a caller that tells them apart. The
// values are the ones the operations return, so one value stands for
// several failures: which one is the operation's own to say, and the name
// at a comparison says which the caller handles. Every one of them counts
// as failed for status_failed.
enum status_code : int {
  STATUS_OK = 0,
  STATUS_REFUSED = -2,              // refused, after the message of the step that found it
  STATUS_NO_EXPORT_DIRECTORY = -2,  // no .edata, or data-directory entry 0 empty: nothing to read
  STATUS_DUPLICATE_NAME = -2,       // a new export name equals a kept one, ignoring case
  STATUS_DAMAGED = -3,              // a directory or table that cannot be read as it stands
  STATUS_NO_MEMORY = -3,
  STATUS_SECTION_TOO_SMALL = -3,
  STATUS_LIST_FULL = -3,          // a list at its capacity
  STATUS_DUPLICATE_OFFSET = -3,   // a new export on a kept one's address, without aliases
  STATUS_TOO_MANY_ORDINALS = -4,  // more ordinals than 16 bits can number
};

// How far a section reaches for an RVA lookup: its VirtualSize (what the
// loader maps), its raw size (what the file holds), or the larger of the two
// (what the builders lay out).
enum rva_extent { EXTENT_VIRTUAL, EXTENT_RAW, EXTENT_LARGER };
// The first slot from `first_slot` on whose section holds all `size` bytes
// at `rva` within `extent`, or -1. Slots without a record are passed over.
// Worked out in 64 bits, so no span wraps around to a low RVA.
int find_rva_section(const pe_info& info, std::uint32_t rva, std::uint64_t size, rva_extent extent,
                     int first_slot = 1);
// `value` rounded up to a multiple of `alignment`; 0 leaves it as it is.
std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment);

// ---- image_checksum.cpp ----

// The PE checksum of `length` bytes, the 4-byte field at `checksum_position`
// counted as zero.
std::uint32_t compute_pe_checksum(const std::uint8_t* image, std::uint32_t length,
                                  std::uint32_t checksum_position);
// Rewrites a nonzero CheckSum as the checksum of the finished image; a zero
// one stays. Call once, on the buffer about to be written. Returns 0.
int update_pe_checksum(std::uint8_t* image, std::uint32_t length, const pe_info& info);

// ---- image_signature.cpp ----

// When the image has a certificate table, warns on standard error that the
// signature no longer matches, and that Windows will refuse the image when
// it demands integrity.
void warn_broken_signature(const std::uint8_t* image, std::uint32_t length, const pe_info& info);

// ---- file_names.cpp ----

// The file-name functions that derive the default names and the names the
// text files print. A directory part ends at the later of the last '/' and
// the last '\'. Each returns a new text, or null for a null name or when
// memory runs out.

// `name` with its extension replaced by (or, when it has none, extended with)
// `ext`; a dot counts only after two characters of the base name.
std::unique_ptr<char[]> file_name_change_extension(const char* name, const char* ext);
// The base name of `name` without directories and without its extension.
std::unique_ptr<char[]> file_name_strip_to_body(const char* name);
// The base name of `name` without directories.
std::unique_ptr<char[]> file_name_strip_path(const char* name);

// ---- text_lines.cpp ----

// Size of the line buffer of the text readers: a line keeps at most 4095
// characters, and the rest of a longer one is skipped with it.
constexpr int TEXT_LINE_BUFFER_SIZE = 4096;
// Whether `c` is one of the C locale's six white-space characters: the
// blank, and \t \n \v \f \r, which are the codes 9 to 13.
constexpr bool is_c_space(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t'; }
// Skips the C locale's white space. Inline, as every line the readers take
// starts with it; is_c_space tests the blank first, as nearly all of it is.
inline const char* skip_white_space(const char* text) {
  while (is_c_space(*text)) ++text;
  return text;
}
// A text file read a block at a time; the lines are handed out from the
// block itself. It lives on the reader's stack, whose pages the later
// readers and writers use again, rather than in fresh heap memory.
constexpr std::size_t TEXT_BLOCK_SIZE = 1 << 15;
constexpr std::size_t TEXT_NO_ZERO = ~static_cast<std::size_t>(0);
struct text_input {
  const char* path = nullptr;
  stdio_file file;
  char block[TEXT_BLOCK_SIZE + 1];  // the block, then room for a terminating zero
  std::size_t start = 0;            // first byte not yet handed out
  std::size_t filled = 0;           // bytes in the block
  bool at_end = false;              // the last read gave nothing
  bool cutting = false;             // the rest of a long line is still to be skipped
  bool refused = false;             // not 8-bit text; the message is printed
  std::size_t zero = TEXT_NO_ZERO;  // block position of the first zero byte not yet handed out
};
// Opens a text file for reading into `input`. Returns 0, or -1 after "Can't
// open '%s' for reading!" and its hint.
int open_text_input(const char* path, text_input& input);
// Reads from an open stream, which `input` then owns and closes.
void attach_text_input(text_input& input, std::FILE* file, const char* path);
// Points `line` at the next line, without its line feed and cut to 4095
// characters, and counts it in `line_number` (0 before the first line, whose
// UTF-8 byte-order mark is dropped). The line stays valid until the next
// call. Returns false at the end of the file, on a read error, or after
// refusing a file that starts with a UTF-16 byte-order mark or holds a NUL
// byte (with a message naming it).
bool read_text_line(text_input& input, const char*& line, long& line_number);
// The same for the lines that need none of its care, inline, as half a
// million lines pass through it: past the first line (whose byte-order
// marks are looked at), no long line being skipped, no zero byte ahead in
// the block, and the line feed in the block within the line limit. Any
// other line goes to read_text_line.
inline bool read_next_text_line(text_input& input, const char*& line, long& line_number) {
  if (line_number > 0 && !input.cutting && !input.refused && input.zero == TEXT_NO_ZERO) {
    char* p = input.block + input.start;
    const std::size_t available = input.filled - input.start;
    const std::size_t window = available < TEXT_LINE_BUFFER_SIZE ? available : TEXT_LINE_BUFFER_SIZE;
    if (char* end = static_cast<char*>(std::memchr(p, '\n', window)); end != nullptr) {
      *end = '\0';
      input.start += static_cast<std::size_t>(end - p) + 1;
      ++line_number;
      line = p;
      return true;
    }
  }
  return read_text_line(input, line, line_number);
}
// Call after the last line: returns 0 when the file was read to its end, or
// -2 when it was refused, or after "Read error in '%s'." when the stream
// failed.
int finish_text_input(text_input& input);
// Lines put together by hand and written a block at a time. The writers
// produce up to half a million lines, which formatting through printf
// would cost several times the writing of the file. Kept on the writer's
// stack, like the readers' block.
struct text_block {
  std::FILE* out = nullptr;
  std::size_t used = 0;
  char bytes[TEXT_BLOCK_SIZE];
};
// Writes out what the block holds.
void flush_text_block(text_block& block);
// Room for `size` more bytes at the end of the block (at most 4096), which
// is written out first when it is too full. Returns where they go.
inline char* text_block_room(text_block& block, std::size_t size) {
  if (sizeof block.bytes - block.used < size) flush_text_block(block);
  return block.bytes + block.used;
}
// Takes the bytes up to `end`, a position within the room just asked for.
inline void text_block_take(text_block& block, char* end) {
  block.used = static_cast<std::size_t>(end - block.bytes);
}
// Length of the zero-terminated text in a field of `size` bytes; `size`
// when the field holds no zero.
std::size_t bounded_text_length(const char* text, std::size_t size);
// Puts `length` bytes of `text`, then blanks up to `width` characters.
// Returns the position after them. Inline, as each line calls it several
// times.
inline char* put_padded_text(char* p, const char* text, std::size_t length, std::size_t width = 0) {
  std::memcpy(p, text, length);
  p += length;
  if (length < width) {
    std::memset(p, ' ', width - length);
    p += width - length;
  }
  return p;
}
// The two hexadecimal digits of each byte value, so that the writers put a
// byte at a time: a number costs half the steps of one digit at a time.
struct hex_digit_pairs {
  char of[256][2];
};
constexpr hex_digit_pairs make_hex_digit_pairs(const char* digits) {
  hex_digit_pairs t{};
  for (int b = 0; b < 256; ++b) {
    t.of[b][0] = digits[b >> 4];
    t.of[b][1] = digits[b & 15];
  }
  return t;
}
inline constexpr hex_digit_pairs UPPER_HEX_DIGIT_PAIRS = make_hex_digit_pairs("0123456789ABCDEF");
inline constexpr hex_digit_pairs LOWER_HEX_DIGIT_PAIRS = make_hex_digit_pairs("0123456789abcdef");
// Puts `digits` hexadecimal digits of `value`, upper or lower case, as
// %0<digits>lX or %0<digits>lx does for a value that fits them.
inline char* put_hex_digits(char* p, std::uint64_t value, int digits, bool upper_case) {
  const hex_digit_pairs& pairs = upper_case ? UPPER_HEX_DIGIT_PAIRS : LOWER_HEX_DIGIT_PAIRS;
  int i = digits;
  for (; i >= 2; i -= 2) {
    std::memcpy(p + i - 2, pairs.of[value & 0xFF], 2);
    value >>= 8;
  }
  if (i == 1) p[0] = pairs.of[value & 15][1];
  return p + digits;
}
// Scans a segment-address line as " %hx:%lx %255s" does, into `name` (256
// bytes). Returns the number of fields converted, 0 to 3. A number wider than
// its field (more than 16 or 32 bits) is not converted, so such a line is
// refused instead of being silently cut. With `space_before_name`, a name
// that does not follow white space is not converted either. When the name is
// converted, its length goes to `name_length` if that is given.
int scan_segment_line(const char* line, std::uint16_t& seg, std::uint32_t& offset, char* name,
                      bool space_before_name = false, std::size_t* name_length = nullptr);
// The same scan, leaving the name where it stands: `name` points at it within
// the line and `name_length` gives its length, at most 255 (what the copy
// would keep). Both are set only when all three fields are converted. For a
// reader that only looks at the name, this spares copying it.
int scan_segment_fields(const char* line, std::uint16_t& seg, std::uint32_t& offset, const char*& name,
                        std::size_t& name_length, bool space_before_name = false);

// ---- section_add.cpp ----

// `size` rounded up to the image's FileAlignment or SectionAlignment; an
// alignment of 0 leaves it as it is.
std::uint32_t align_file_section_size(const std::uint8_t* image, std::uint32_t size, const pe_info& info);
std::uint32_t align_virt_section_size(const std::uint8_t* image, std::uint32_t size, const pe_info& info);
// Appends a zero-filled section named `name` of at least `needed_size` bytes
// through the layout step and points data-directory entry `datadir_index` at
// it. Returns 0, or -2 with a message and the image unchanged.
int add_pe_section(image_buffer& image, std::uint32_t& length, pe_info& info, const char* name,
                   std::uint32_t needed_size, int datadir_index);

// ---- file_layout.cpp ----

// What a builder asks the layout step for: a section named `name` whose raw
// data holds `needed_size` bytes. When it has to grow or be made, it gets
// `room_size` bytes (at least `needed_size`), and entry `datadir_index`
// points at a new one. `label` and `trim_hint` word the refusal when no room
// can be made ("Export", "Remove some MAP entries to fix this.").
struct section_request {
  const char* name;
  std::uint32_t needed_size;
  std::uint32_t room_size;
  int datadir_index;
  const char* label;
  const char* trim_hint;
};

// How the layout step answers a request.
enum layout_answer {
  LAYOUT_EXISTING,     // the section already has the room; nothing changes
  LAYOUT_GROWN,        // the section grows in place
  LAYOUT_NEW_SECTION,  // a new section is appended (an old one may be retired)
};

// Every byte of the old file at or after `at` lands `by` bytes higher, and
// every file offset that points there moves with it.
struct layout_move {
  std::uint32_t at;
  std::uint32_t by;
};

// The whole change to the file, computed before any byte changes.
struct layout_plan {
  layout_answer answer;
  int slot;          // the section that holds the data once the plan is applied
  int retired_slot;  // 0, or the too-small section that takes retired_name
  char retired_name[SECTION_NAME_SIZE + 1];
  pe_section section;  // the grown section's or the new section's geometry
  layout_move moves[2];
  int move_count;
  std::uint32_t header_growth;  // bytes the headers grow by (the first move), or 0
  std::uint32_t old_length, new_length;
  std::uint32_t size_of_headers;  // OptionalHeader.SizeOfHeaders afterwards
  std::uint32_t size_of_image;    // OptionalHeader.SizeOfImage afterwards
  int datadir_index;              // entry pointed at a new section
  // The bound import directory lies where the new header goes: entry 11 is
  // cleared, and the loader resolves the imports itself.
  bool clear_bound_imports;
  // Raw positions (in the old file) of the fields that hold file offsets,
  // filled by check_layout_plan.
  std::vector<std::uint32_t> offset_fields;
};

// Where a file offset of the old file lands under the plan's moves.
std::uint64_t map_file_offset(const layout_plan& plan, std::uint64_t offset);
// Plans room for `request`: the section as it is, grown in place, or a new
// one (the old one then retired under a name the lookup cannot match, such
// as "~edata"). Returns 0, or -2 after the message.
int plan_section_room(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                      const section_request& request, layout_plan& plan);
// Plans a new section, whether or not one of that name exists. Returns 0 or
// -2 after the message.
int plan_new_section_room(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                          const char* name, std::uint32_t size, int datadir_index, layout_plan& plan);
// Collects the fields that hold file offsets (PointerToRawData,
// PointerToRelocations, PointerToLinenumbers, PointerToSymbolTable, the
// certificate table, each debug directory entry's PointerToRawData) and
// checks that they can move. Returns 0 or -2 after the message.
int check_layout_plan(const std::uint8_t* image, std::uint32_t length, const pe_info& info,
                      layout_plan& plan);
// Builds the new image from the checked plan and parses it into `info`.
// Returns 0 or the status of the parse or the data-directory entry.
int apply_layout_plan(image_buffer& image, std::uint32_t& length, pe_info& info, const layout_plan& plan);
// Plans, checks and applies room for `request`. Returns the slot of the
// section that has the room, or a negative status with the image unchanged.
int make_section_room(image_buffer& image, std::uint32_t& length, pe_info& info,
                      const section_request& request);
