// Whole runs on damaged and extreme inputs: header counts, offsets and sizes
// at 0, at their maximum and just past the end of the file; section tables
// that overlap, are out of order or hold empty sections; alignments that
// cannot place a section; relocation blocks and export directories that lie;
// .MAP and .RMAP files with overlong lines, NUL bytes, binary garbage and
// numbers wider than their fields. Every case must end with a message and a
// failure status, or with success where the input is acceptable; never with
// a crash, a hang or an allocation far beyond the size of the input.
//
// Each run happens in a forked child, so a crash fails one case instead of
// the test program. The child may allocate only a modest budget beyond what
// it started with: outside the sanitizer build a RLIMIT_AS fence makes a
// larger allocation fail (and the tool abort); in the AddressSanitizer build,
// which needs a huge address space, allocator hooks measure the peak instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "support/image_builder.h"
#include "support/le_bytes.h"
#include "support/process_runner.h"
#include "support/process_state.h"

#if defined(__SANITIZE_ADDRESS__)
#define KOLVANT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOLVANT_TEST_ASAN 1
#endif
#endif

#ifdef KOLVANT_TEST_ASAN
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<std::uint8_t>;

// ---- the contained run ----

// What the child may allocate beyond what it started with: the placeholder
// export list alone can take 32767 entries of about half a kilobyte, and the
// image is held at most about three times while sections are added.
std::size_t allocation_budget(std::size_t input_bytes) { return (48u << 20) + 4 * input_bytes; }

#ifdef KOLVANT_TEST_ASAN
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void count_malloc(const volatile void*, std::size_t size) {
  std::size_t now = live_bytes.fetch_add(size) + size;
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

void count_free(const volatile void* p) { live_bytes.fetch_sub(__sanitizer_get_allocated_size(p)); }

// Counts from here on; the budget is checked against the peak afterwards.
void contain_memory(std::size_t) {
  live_bytes = 0;
  peak_bytes = 0;
  __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free);
}

std::size_t measured_peak() { return peak_bytes.load(); }
#else
// The address space the child already uses, from /proc/self/status.
std::size_t current_address_space() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmSize: %llu kB", &kb) == 1) break;
  }
  std::fclose(f);
  return static_cast<std::size_t>(kb) * 1024;
}

void contain_memory(std::size_t budget) {
  std::size_t base = current_address_space();
  if (base == 0) return;
  rlimit limit{base + budget, base + budget};
  setrlimit(RLIMIT_AS, &limit);
}

std::size_t measured_peak() { return 0; }  // the fence is the check
#endif

struct outcome {
  int exit_code = -1;  // run_kolvant's result, 128 + signal after a crash or a hang
  std::string out;
  std::size_t peak = 0;  // bytes allocated at the peak (sanitizer build only)
};

// Runs `kolvant args...` in `dir` in a forked child with the memory budget
// for `input_bytes` and a time limit.
outcome run_contained(const std::string& dir, std::vector<std::string> args, std::size_t input_bytes) {
  outcome r;
  args.insert(args.begin(), "kolvant");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out_pipe[2];
  int report_pipe[2];
  if (pipe(out_pipe) != 0) return r;
  if (pipe(report_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return r;
  }
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(out_pipe[0]);
    close(report_pipe[0]);
    dup2(out_pipe[1], STDOUT_FILENO);
    close(out_pipe[1]);
    if (chdir(dir.c_str()) != 0) _exit(120);
    alarm(300);  // a hang ends as SIGALRM, long after the slowest sanitized run
    reset_process_state();
    contain_memory(allocation_budget(input_bytes));
    int code = run_kolvant(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    std::size_t peak = measured_peak();
    ssize_t ignored = write(report_pipe[1], &peak, sizeof peak);
    (void)ignored;
    _exit(code & 0xFF);
  }
  close(out_pipe[1]);
  close(report_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(report_pipe[0]);
    return r;
  }
  char chunk[4096];
  ssize_t got;
  while ((got = read(out_pipe[0], chunk, sizeof chunk)) > 0)
    r.out.append(chunk, static_cast<std::size_t>(got));
  close(out_pipe[0]);
  if (read(report_pipe[0], &r.peak, sizeof r.peak) != static_cast<ssize_t>(sizeof r.peak)) r.peak = 0;
  close(report_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.exit_code = 128 + WTERMSIG(status);
  return r;
}

// ---- cases ----

struct input_file {
  std::string name;
  bytes data;
};

struct hostile_case {
  std::string name;
  std::vector<input_file> files;
  std::vector<std::string> args;
  int want_exit;
  // Lines that must appear in standard output, in this order (others may
  // stand between them).
  std::vector<std::string> want_lines;
  // Texts that must appear in files the run wrote.
  std::vector<std::pair<std::string, std::string>> want_in_files = {};
  // Files the run must not have written.
  std::vector<std::string> want_absent = {};
};

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

std::size_t find_lines_in_order(const std::string& out, const std::vector<std::string>& lines,
                                std::string& missing) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    std::size_t found = out.find(line, at);
    if (found == std::string::npos) {
      missing = line;
      return std::string::npos;
    }
    at = found + line.size();
  }
  return at;
}

bool is_extract(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "-x") != args.end();
}

void run_cases(const std::vector<hostile_case>& cases) {
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    ASSERT_FALSE(dir.path.empty());
    std::size_t input_bytes = 0;
    for (const input_file& f : c.files) {
      ASSERT_TRUE(write_test_file(dir.file(f.name), f.data));
      input_bytes += f.data.size();
    }
    outcome r = run_contained(dir.path, c.args, input_bytes);
    EXPECT_EQ(c.want_exit, r.exit_code) << r.out;
    std::string missing;
    EXPECT_NE(std::string::npos, find_lines_in_order(r.out, c.want_lines, missing))
        << "missing \"" << missing << "\" in:\n"
        << r.out;
    EXPECT_LE(r.peak, allocation_budget(input_bytes)) << "bytes allocated at the peak";
    for (const std::string& file : c.want_absent) EXPECT_FALSE(fs::exists(dir.file(file))) << file;
    for (const auto& [file, want] : c.want_in_files) {
      std::string written = read_text_file(dir.file(file));
      EXPECT_NE(std::string::npos, written.find(want)) << file << " lacks \"" << want << "\":\n" << written;
    }
    // A refused run changes nothing; an extract run never writes the image.
    const bytes& input = c.files[0].data;
    bool refused = r.exit_code != 0 && r.exit_code != 10;
    if (is_extract(c.args) || refused) {
      EXPECT_EQ(input, read_test_file(dir.file("lib.dll"))) << "lib.dll changed";
    }
    if (!is_extract(c.args)) {
      EXPECT_EQ(r.exit_code == 0, fs::exists(dir.file("lib.def"))) << "lib.def";
    }
    EXPECT_EQ(std::vector<std::string>{}, temporaries_in(dir.path));
  }
}

// ---- images ----

constexpr std::uint32_t NT = 0x80;
constexpr std::uint32_t DATADIR = NT + NT_DATA_DIRECTORY;
constexpr std::uint32_t TABLE = DATADIR + 16 * DATADIR_ENTRY_SIZE;

// Raw offset of field `field` in the section header of slot `slot`.
constexpr std::uint32_t section_field(int slot, std::uint32_t field) {
  return TABLE + SECTION_HEADER_SIZE * static_cast<std::uint32_t>(slot - 1) + field;
}

// .text 0x1000 (raw 0x400, 0x400 bytes), .data 0x2000 (raw 0x800), .reloc
// 0x3000 (raw 0xA00), 0x200 raw bytes each: 0xC00 bytes in all, no .edata.
bytes base_image() { return build_test_image(default_test_image()); }

bytes base_with(const std::function<void(bytes&)>& change) {
  bytes b = base_image();
  change(b);
  return b;
}

bytes desc_with(const std::function<void(test_image_desc&)>& change) {
  test_image_desc desc = default_test_image();
  change(desc);
  return build_test_image(desc);
}

// The base image with .edata appended: slot 4 at 0x4000, raw 0xC00, 0x200
// bytes, whose directory counts `functions`; .reloc holds one block of two
// HIGHLOW entries on page 0x1000. 0xE00 bytes in all. With `reloc_last`
// the two swap places (.edata slot 3 at raw 0xA00, .reloc slot 4 at raw
// 0xC00), so that moving .reloc's raw data cannot make it overlap .edata.
constexpr std::uint32_t RELOC_RAW = 0xA00;
constexpr std::uint32_t EDATA_RAW = 0xC00;

bytes edata_image(std::uint32_t functions = 2, const std::function<void(bytes&)>& change = nullptr,
                  bool reloc_last = false) {
  test_image_desc desc = default_test_image();
  const std::uint32_t reloc_raw = reloc_last ? 0xC00 : RELOC_RAW;
  const std::uint32_t edata_raw = reloc_last ? 0xA00 : EDATA_RAW;
  test_section edata{".edata", 0x4000, 0x200, edata_raw, 0x200, 0x40000040};
  if (reloc_last) {
    desc.sections[2].rva = 0x4000;
    desc.sections[2].raw_offset = reloc_raw;
    edata.rva = 0x3000;
    desc.sections.insert(desc.sections.begin() + 2, edata);
  } else {
    desc.sections.push_back(edata);
  }
  bytes b = build_test_image(desc);
  std::memset(b.data() + reloc_raw, 0, 0x200);
  put32(b, reloc_raw, 0x1000);
  put32(b, reloc_raw + 4, 12);
  put16(b, reloc_raw + 8, 0x3004);
  put16(b, reloc_raw + 10, 0x3010);
  std::memset(b.data() + edata_raw, 0, 0x200);
  put32(b, edata_raw + ED_NUMBER_OF_FUNCTIONS, functions);
  if (change) change(b);
  return b;
}

// The base image whose .reloc body is `body` (the rest zero).
bytes reloc_body_image(const bytes& body, const std::function<void(bytes&)>& change = nullptr) {
  bytes b = base_image();
  std::memset(b.data() + RELOC_RAW, 0, 0x200);
  std::memcpy(b.data() + RELOC_RAW, body.data(), std::min<std::size_t>(body.size(), 0x200));
  if (change) change(b);
  return b;
}

const std::string default_map = "  0001:00000010   add\n  0002:00000020   data\n";
const std::string default_rmap = "0001:00000004 HIGHLOW\n0001:00000010 HIGHLOW\n";

std::vector<input_file> normal_files(const bytes& image, const std::string& map = default_map) {
  return {{"lib.dll", image}, {"lib.map", text(map)}};
}

std::vector<input_file> reloc_files(const bytes& image, const std::string& rmap = default_rmap) {
  return {{"lib.dll", image}, {"lib.map", text(default_map)}, {"lib.rmap", text(rmap)}};
}

const std::vector<std::string> normal_run = {"lib.dll"};
const std::vector<std::string> reloc_run = {"-r", "lib.rmap", "lib.dll"};
const std::vector<std::string> extract_run = {"-x", "lib.dll"};
const std::vector<std::string> extract_reloc_run = {"-x", "-r", "lib.rmap", "lib.dll"};

const std::string no_new_header = "The .DLL file has no valid 'new header'!\n";
const std::string too_many_sections = "The PE file has too many sections!\n";

}  // namespace

TEST(HostileInputs, HeaderCountsAndOffsets) {
  const std::uint32_t length = 0xC00;
  std::vector<hostile_case> cases = {
      {"e_lfanew 0",
       normal_files(base_with([](bytes& b) { put32(b, 0x3C, 0); })),
       normal_run,
       9,
       {no_new_header}},
      {"e_lfanew 0xFFFFFFFF",
       normal_files(base_with([](bytes& b) { put32(b, 0x3C, 0xFFFFFFFF); })),
       normal_run,
       9,
       {no_new_header}},
      {"e_lfanew at the end of the file",
       normal_files(base_with([=](bytes& b) { put32(b, 0x3C, length); })),
       normal_run,
       9,
       {no_new_header}},
      {"e_lfanew: new header one byte past the end",
       normal_files(base_with([=](bytes& b) { put32(b, 0x3C, length - 119); })),
       normal_run,
       9,
       {no_new_header}},
      {"e_lfanew: the last 120 bytes of the file read as the new header",
       normal_files(base_with([=](bytes& b) { put32(b, 0x3C, length - 120); })),
       normal_run,
       9,
       {too_many_sections}},
      {"NumberOfSections 0: exports name no section",
       normal_files(base_with([](bytes& b) { put16(b, NT + 6, 0); })),
       normal_run,
       9,
       {"Export entry 'add' at 0001:00000010 names no section of the image!\n"}},
      {"NumberOfSections 0: exports in segment 0 name no section",
       normal_files(base_with([](bytes& b) { put16(b, NT + 6, 0); }), "  0000:00000010   add\n"),
       normal_run,
       9,
       {"Export entry 'add' at 0000:00000010 names no section of the image!\n"}},
      {"NumberOfSections 0: no body to put a new section after",
       normal_files(base_with([](bytes& b) { put16(b, NT + 6, 0); }), "  0001:00000010   add\n"),
       normal_run,
       9,
       {"Export entry 'add' at 0001:00000010 names no section of the image!\n"}},
      {"NumberOfSections 63 reads section bodies as headers",
       normal_files(base_with([](bytes& b) { put16(b, NT + 6, 63); })),
       normal_run,
       9,
       {too_many_sections}},
      {"NumberOfSections 64",
       normal_files(base_with([](bytes& b) { put16(b, NT + 6, 64); })),
       normal_run,
       9,
       {too_many_sections}},
      {"NumberOfSections 0xFFFF",
       normal_files(base_with([](bytes& b) { put16(b, NT + 6, 0xFFFF); })),
       normal_run,
       9,
       {too_many_sections}},
      {"section table one byte past the end of a cut file",
       normal_files(base_with([](bytes& b) { b.resize(TABLE + 3 * SECTION_HEADER_SIZE - 1); })),
       normal_run,
       9,
       {"The PE file's section table of 3 sections runs past the end of the file!\n"}},
      {"NumberOfRvaAndSizes 0 in the field only: the table is still read after the optional header",
       normal_files(base_with([](bytes& b) { put32(b, NT + NT_NUMBER_OF_RVA_AND_SIZES, 0); })),
       normal_run,
       9,
       {"The PE file data directory doesn't have entry no 0!\n"}},
      {"NumberOfRvaAndSizes 0 with the table after it",
       normal_files(desc_with([](test_image_desc& d) { d.datadir_count = 0; })),
       normal_run,
       9,
       {"The PE file data directory doesn't have entry no 0!\n"}},
      {"NumberOfRvaAndSizes 5 and a .reloc to fill",
       reloc_files(desc_with([](test_image_desc& d) { d.datadir_count = 5; })),
       reloc_run,
       9,
       {"The PE file data directory doesn't have entry no 5!\n"}},
      {"NumberOfRvaAndSizes 0xFFFFFFFF",
       normal_files(base_with([](bytes& b) { put32(b, NT + NT_NUMBER_OF_RVA_AND_SIZES, 0xFFFFFFFF); })),
       normal_run,
       9,
       {"The PE32 file's data directory of 4294967295 entries runs past its optional header of 224 "
        "bytes!\n"}},
      {"NumberOfRvaAndSizes 0x80000000",
       normal_files(base_with([](bytes& b) { put32(b, NT + NT_NUMBER_OF_RVA_AND_SIZES, 0x80000000); })),
       normal_run,
       9,
       {"The PE32 file's data directory of 2147483648 entries runs past its optional header of 224 "
        "bytes!\n"}},
      {"NumberOfRvaAndSizes 0x10000000",
       normal_files(base_with([](bytes& b) { put32(b, NT + NT_NUMBER_OF_RVA_AND_SIZES, 0x10000000); })),
       normal_run,
       9,
       {"The PE32 file's data directory of 268435456 entries runs past its optional header of 224 bytes!\n"}},
      {"NumberOfRvaAndSizes: data directory one entry past the end",
       normal_files(base_with(
           [=](bytes& b) { put32(b, NT + NT_NUMBER_OF_RVA_AND_SIZES, (length - DATADIR) / 8 + 1); })),
       normal_run,
       9,
       {"The PE32 file's data directory of 354 entries runs past its optional header of 224 bytes!\n"}},
      {"NumberOfRvaAndSizes: data directory ends at the end of the file",
       normal_files(
           base_with([=](bytes& b) { put32(b, NT + NT_NUMBER_OF_RVA_AND_SIZES, (length - DATADIR) / 8); })),
       normal_run,
       9,
       {"The PE32 file's data directory of 353 entries runs past its optional header of 224 bytes!\n"}},
  };
  run_cases(cases);
}

// The raw and virtual fields of an existing .edata and .reloc at 0, at their
// maximum and just past the end of the file, in a normal run that fills the
// section and in an extract run that reads it. A raw place inside the file
// that holds something else (RAW 0 is the headers) is refused too: filling
// it would destroy what is there. Virtual fields are not the tool's to
// judge; the run goes on with them.
TEST(HostileInputs, SectionFieldsOfEdataAndReloc) {
  const std::uint32_t length = 0xE00;
  auto edata = [](std::uint32_t field, std::uint32_t value) {
    return edata_image(2, [=](bytes& b) { put32(b, section_field(4, field), value); });
  };
  auto reloc = [](std::uint32_t field, std::uint32_t value) {
    return edata_image(
        2, [=](bytes& b) { put32(b, section_field(4, field), value); }, true);
  };
  const std::uint32_t reloc_raw = 0xC00;
  auto outside = [=](const char* name, std::uint32_t raw, std::uint32_t size) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "Section '%s' (RAW %08lXh, %lu bytes) lies outside the %lu-byte image!\n", name,
                  static_cast<unsigned long>(raw), static_cast<unsigned long>(size),
                  static_cast<unsigned long>(length));
    return std::string(line);
  };
  auto over_headers = [](const char* name) {
    return std::string("Section '") + name +
           "' (RAW 00000000h, 512 bytes) overlaps the PE headers, which end at " + "RAW 00000218h!\n";
  };
  const std::string edata_filled = "Used 77 bytes in the export section; 435 remain free.\n";
  const std::string def_written = "Written 2 names into .DEF file.\n";
  const std::string relocs_placed = "Placed 2 relocations in .DLL.\n";
  const std::string edata_outside_directory =
      "The export directory in section '.edata' lies outside the image!\n";
  const std::string reloc_failed = "Preparing data for Relocations Map file failed.\n";
  const std::string map_written = "Written 2 names into .MAP file.\n";
  std::vector<hostile_case> cases = {
      // .edata filled in a normal run.
      {".edata PointerToRawData 0",
       normal_files(edata(SH_POINTER_TO_RAW_DATA, 0)),
       normal_run,
       9,
       {"Export section '.edata' located at RAW 00000000h.\n", over_headers(".edata")}},
      {".edata PointerToRawData 0xFFFFFFFF",
       normal_files(edata(SH_POINTER_TO_RAW_DATA, 0xFFFFFFFF)),
       normal_run,
       9,
       {outside(".edata", 0xFFFFFFFF, 0x200)}},
      {".edata PointerToRawData at the end of the file",
       normal_files(edata(SH_POINTER_TO_RAW_DATA, length)),
       normal_run,
       9,
       {outside(".edata", length, 0x200)}},
      {".edata raw data one byte past the end",
       normal_files(edata(SH_POINTER_TO_RAW_DATA, EDATA_RAW + 1)),
       normal_run,
       9,
       {outside(".edata", EDATA_RAW + 1, 0x200)}},
      // No raw data to grow: the data goes into a new section.
      {".edata SizeOfRawData 0",
       normal_files(edata(SH_SIZE_OF_RAW_DATA, 0)),
       normal_run,
       0,
       {"Section '.edata' is too small and was renamed '~edata'; a new section takes its place.\n",
        "Export section '.edata' located at RAW 00000C00h.\n"}},
      {".edata SizeOfRawData 0xFFFFFFFF",
       normal_files(edata(SH_SIZE_OF_RAW_DATA, 0xFFFFFFFF)),
       normal_run,
       9,
       {outside(".edata", EDATA_RAW, 0xFFFFFFFF)}},
      {".edata SizeOfRawData one byte past the end",
       normal_files(edata(SH_SIZE_OF_RAW_DATA, 0x201)),
       normal_run,
       9,
       {outside(".edata", EDATA_RAW, 0x201)}},
      {".edata VirtualAddress 0",
       normal_files(edata(SH_VIRTUAL_ADDRESS, 0)),
       normal_run,
       0,
       {edata_filled, def_written}},
      {".edata VirtualAddress 0xFFFFFFFF",
       normal_files(edata(SH_VIRTUAL_ADDRESS, 0xFFFFFFFF)),
       normal_run,
       0,
       {edata_filled, def_written}},
      {".edata VirtualSize 0",
       normal_files(edata(SH_VIRTUAL_SIZE, 0)),
       normal_run,
       0,
       {edata_filled, def_written}},
      {".edata VirtualSize 0xFFFFFFFF",
       normal_files(edata(SH_VIRTUAL_SIZE, 0xFFFFFFFF)),
       normal_run,
       0,
       {edata_filled, def_written}},
      // .reloc filled in a normal run with -r.
      {".reloc PointerToRawData 0",
       reloc_files(reloc(SH_POINTER_TO_RAW_DATA, 0)),
       reloc_run,
       9,
       {edata_filled, "Relocations section '.reloc' located at RAW 00000000h.\n", over_headers(".reloc")}},
      {".reloc PointerToRawData 0xFFFFFFFF",
       reloc_files(reloc(SH_POINTER_TO_RAW_DATA, 0xFFFFFFFF)),
       reloc_run,
       9,
       {outside(".reloc", 0xFFFFFFFF, 0x200)}},
      {".reloc PointerToRawData at the end of the file",
       reloc_files(reloc(SH_POINTER_TO_RAW_DATA, length)),
       reloc_run,
       9,
       {outside(".reloc", length, 0x200)}},
      {".reloc raw data one byte past the end",
       reloc_files(reloc(SH_POINTER_TO_RAW_DATA, reloc_raw + 1)),
       reloc_run,
       9,
       {outside(".reloc", reloc_raw + 1, 0x200)}},
      {".reloc SizeOfRawData 0",
       reloc_files(reloc(SH_SIZE_OF_RAW_DATA, 0)),
       reloc_run,
       0,
       {"Section '.reloc' is too small and was renamed '~reloc'; a new section takes its place.\n",
        "Relocations section '.reloc' located at RAW 00000C00h.\n"}},
      {".reloc SizeOfRawData 0xFFFFFFFF",
       reloc_files(reloc(SH_SIZE_OF_RAW_DATA, 0xFFFFFFFF)),
       reloc_run,
       9,
       {outside(".reloc", reloc_raw, 0xFFFFFFFF)}},
      {".reloc SizeOfRawData one byte past the end",
       reloc_files(reloc(SH_SIZE_OF_RAW_DATA, 0x201)),
       reloc_run,
       9,
       {outside(".reloc", reloc_raw, 0x201)}},
      {".reloc VirtualAddress 0",
       reloc_files(reloc(SH_VIRTUAL_ADDRESS, 0)),
       reloc_run,
       0,
       {relocs_placed, def_written}},
      {".reloc VirtualAddress 0xFFFFFFFF",
       reloc_files(reloc(SH_VIRTUAL_ADDRESS, 0xFFFFFFFF)),
       reloc_run,
       0,
       {relocs_placed, def_written}},
      {".reloc VirtualSize 0",
       reloc_files(reloc(SH_VIRTUAL_SIZE, 0)),
       reloc_run,
       0,
       {relocs_placed, def_written}},
      {".reloc VirtualSize 0xFFFFFFFF",
       reloc_files(reloc(SH_VIRTUAL_SIZE, 0xFFFFFFFF)),
       reloc_run,
       0,
       {relocs_placed, def_written}},
      // Both read in an extract run, where reading the headers harms nothing.
      {"extract: .edata PointerToRawData 0 reads a count of 0",
       {{"lib.dll", edata(SH_POINTER_TO_RAW_DATA, 0)}},
       extract_run,
       0,
       {"Reading export section from PE is NOT SUPPORTED (yet)!\n"}},
      {"extract: .edata PointerToRawData 0xFFFFFFFF",
       {{"lib.dll", edata(SH_POINTER_TO_RAW_DATA, 0xFFFFFFFF)}},
       extract_run,
       9,
       {edata_outside_directory}},
      {"extract: .edata directory one byte past the end",
       {{"lib.dll", edata(SH_POINTER_TO_RAW_DATA, length - 23)}},
       extract_run,
       9,
       {edata_outside_directory}},
      {"extract: .edata directory ends at the end",
       {{"lib.dll", edata(SH_POINTER_TO_RAW_DATA, length - 24)}},
       extract_run,
       0,
       {"Reading export section from PE is NOT SUPPORTED (yet)!\n"}},
      {"extract: .edata SizeOfRawData 0",
       {{"lib.dll", edata(SH_SIZE_OF_RAW_DATA, 0)}},
       extract_run,
       9,
       {edata_outside_directory}},
      {"extract: .edata SizeOfRawData 0xFFFFFFFF",
       {{"lib.dll", edata(SH_SIZE_OF_RAW_DATA, 0xFFFFFFFF)}},
       extract_run,
       0,
       {map_written}},
      {"extract: .reloc PointerToRawData 0 reads no block",
       {{"lib.dll", reloc(SH_POINTER_TO_RAW_DATA, 0)}},
       extract_reloc_run,
       0,
       {"Written 0 entries into .RMAP file.\n", map_written}},
      {"extract: .reloc PointerToRawData 0xFFFFFFFF",
       {{"lib.dll", reloc(SH_POINTER_TO_RAW_DATA, 0xFFFFFFFF)}},
       extract_reloc_run,
       9,
       {outside(".reloc", 0xFFFFFFFF, 0x200), reloc_failed, map_written}},
      {"extract: .reloc raw data one byte past the end",
       {{"lib.dll", reloc(SH_POINTER_TO_RAW_DATA, reloc_raw + 1)}},
       extract_reloc_run,
       9,
       {outside(".reloc", reloc_raw + 1, 0x200), reloc_failed, map_written}},
      {"extract: .reloc SizeOfRawData 0",
       {{"lib.dll", reloc(SH_SIZE_OF_RAW_DATA, 0)}},
       extract_reloc_run,
       0,
       {"Written 0 entries into .RMAP file.\n", map_written}},
      {"extract: .reloc SizeOfRawData 0xFFFFFFFF",
       {{"lib.dll", reloc(SH_SIZE_OF_RAW_DATA, 0xFFFFFFFF)}},
       extract_reloc_run,
       9,
       {outside(".reloc", reloc_raw, 0xFFFFFFFF), reloc_failed, map_written}},
      {"extract: .reloc VirtualAddress 0xFFFFFFFF",
       {{"lib.dll", reloc(SH_VIRTUAL_ADDRESS, 0xFFFFFFFF)}},
       extract_reloc_run,
       0,
       {"Written 2 entries into .RMAP file.\n", map_written},
       {{"lib.rmap", "0001:00000004"}}},
      {"extract: .text VirtualSize 0 leaves the relocations without a section",
       {{"lib.dll", edata_image(2, [](bytes& b) { put32(b, section_field(1, SH_VIRTUAL_SIZE), 0); })}},
       extract_reloc_run,
       0,
       {"Cannot find section containing RVA=0x00001004.\n",
        "Cannot find section containing RVA=0x00001010.\n", "Written 0 entries into .RMAP file.\n"}},
  };
  run_cases(cases);
}

// Section tables that overlap, run out of order, hold empty sections or
// point past the end of the file. Writing into bytes that belong to
// something else is refused before anything is written.
TEST(HostileInputs, SectionLayouts) {
  auto layout = [](std::vector<test_section> sections) {
    return desc_with([=](test_image_desc& d) { d.sections = sections; });
  };
  const test_section text_s{".text", 0x1000, 0x234, 0x400, 0x400, 0x60000020};
  const test_section data_s{".data", 0x2000, 0x100, 0x800, 0x200, 0xC0000040};
  const test_section reloc_s{".reloc", 0x3000, 0x10, 0xA00, 0x200, 0x42000040};
  const test_section edata_s{".edata", 0x4000, 0x200, 0xC00, 0x200, 0x40000040};
  auto at = [](test_section s, std::uint32_t raw_offset, std::uint32_t raw_size) {
    s.raw_offset = raw_offset;
    s.raw_size = raw_size;
    return s;
  };
  const std::string def_written = "Written 2 names into .DEF file.\n";
  std::vector<hostile_case> cases = {
      {".edata raw data overlaps .text",
       normal_files(layout({text_s, data_s, reloc_s, at(edata_s, 0x400, 0x200)})),
       normal_run,
       9,
       {"Section '.edata' (RAW 00000400h, 512 bytes) overlaps the raw data of section 1 ('.text')!\n"}},
      {".edata raw data overlaps the end of the section table",
       normal_files(
           edata_image(2, [](bytes& b) { put32(b, section_field(4, SH_POINTER_TO_RAW_DATA), 0x200); })),
       normal_run,
       9,
       {"Section '.edata' (RAW 00000200h, 512 bytes) overlaps the PE headers, which end at RAW "
        "00000218h!\n"}},
      {".edata right after the section table",
       normal_files(edata_image(2,
                                [](bytes& b) {
                                  put32(b, section_field(4, SH_POINTER_TO_RAW_DATA), 0x218);
                                  put32(b, section_field(4, SH_SIZE_OF_RAW_DATA), 0x1E8);
                                })),
       normal_run,
       0,
       {"Export section '.edata' located at RAW 00000218h.\n", def_written}},
      {".reloc raw data overlaps .data",
       reloc_files(layout({text_s, data_s, at(reloc_s, 0x800, 0x200), edata_s})),
       reloc_run,
       9,
       {"Export section '.edata' located at RAW 00000C00h.\n",
        "Section '.reloc' (RAW 00000800h, 512 bytes) overlaps the raw data of section 2 ('.data')!\n"}},
      {".reloc overlaps the end of .text",
       reloc_files(layout({text_s, data_s, at(reloc_s, 0x600, 0x200), edata_s})),
       reloc_run,
       9,
       {"Section '.reloc' (RAW 00000600h, 512 bytes) overlaps the raw data of section 1 ('.text')!\n"}},
      {".reloc between the bodies",
       reloc_files(layout({text_s, at(data_s, 0x800, 0x100), at(reloc_s, 0x900, 0x100), edata_s})),
       reloc_run,
       0,
       {"Placed 2 relocations in .DLL.\n", def_written}},
      // The new .edata goes after the highest body (.data's, at RAW 0xA00),
      // not after the last header's, so no body moves away from its header.
      {"last header is not the last body in the file",
       normal_files(layout({text_s, at(data_s, 0xA00, 0x200), at(reloc_s, 0x800, 0x200)})),
       normal_run,
       0,
       {"Export section '.edata' located at RAW 00000C00h.\n", def_written}},
      // In memory too the new section follows the highest section.
      {"last header is not the highest in memory",
       normal_files(
           layout({text_s, {".data", 0x3000, 0x100, 0x800, 0x200}, {".reloc", 0x2000, 0x10, 0xA00, 0x200}})),
       normal_run,
       0,
       {"Export section '.edata' located at RAW 00000C00h.\n", def_written}},
      // The refusals with their hint lines.
      {"verbose: .edata over .text",
       normal_files(layout({text_s, data_s, reloc_s, at(edata_s, 0x400, 0x200)})),
       {"-v", "lib.dll"},
       9,
       {"Section '.edata' (RAW 00000400h, 512 bytes) overlaps the raw data of section 1 ('.text')!\n"
        "Filling it would overwrite that section; fix the section table.\n"}},
      {"verbose: .edata over the headers",
       normal_files(edata_image(2, [](bytes& b) { put32(b, section_field(4, SH_POINTER_TO_RAW_DATA), 0); })),
       {"-v", "lib.dll"},
       9,
       {"Section '.edata' (RAW 00000000h, 512 bytes) overlaps the PE headers, which end at RAW 00000218h!\n"
        "Filling it would destroy the headers; fix the section's PointerToRawData.\n"}},
      {"verbose: new section after the highest body",
       normal_files(layout({text_s, at(data_s, 0xA00, 0x200), at(reloc_s, 0x800, 0x200)})),
       {"-v", "lib.dll"},
       0,
       {"Header for new PE section no 4, '.edata', created.\n"
        "Body for PE section '.edata', created at RAW address 0x00000C00.\n"}},
      {"empty section without raw data first: it holds no header room",
       normal_files(layout({{".bss", 0x1000, 0x100, 0, 0}, data_s, reloc_s})),
       normal_run,
       0,
       {"Export section '.edata' located at RAW 00000C00h.\n"}},
      {"empty last section at an aligned raw offset: the body follows the last one with data",
       normal_files(layout({text_s, data_s, reloc_s, {".bss", 0x4000, 0x100, 0xC00, 0}})),
       normal_run,
       0,
       {"Export section '.edata' located at RAW 00000C00h.\n"}},
      {"empty .edata",
       normal_files(layout({text_s, data_s, reloc_s, at(edata_s, 0, 0)})),
       normal_run,
       0,
       {"Section '.edata' is too small and was renamed '~edata'; a new section takes its place.\n",
        "Export section '.edata' located at RAW 00000C00h.\n"}},
      {"empty .reloc read in extract mode",
       {{"lib.dll", layout({text_s, data_s, at(reloc_s, 0, 0)})}},
       extract_reloc_run,
       0,
       {"Written 0 entries into .RMAP file.\n"}},
      // The new body would follow the highest raw end, which the file does
      // not reach.
      {"raw data of a middle section past the end of the file",
       normal_files(
           base_with([](bytes& b) { put32(b, section_field(2, SH_POINTER_TO_RAW_DATA), 0x100000); })),
       normal_run,
       9,
       {"The new section '.edata' would start at RAW 00100200h, beyond the end of the 3072-byte file!\n"}},
      {"raw data of the last section past the end of the file",
       normal_files(
           base_with([](bytes& b) { put32(b, section_field(3, SH_POINTER_TO_RAW_DATA), 0x100000); })),
       normal_run,
       9,
       {"The new section '.edata' would start at RAW 00100200h, beyond the end of the 3072-byte file!\n"}},
  };
  run_cases(cases);
}

// FileAlignment and SectionAlignment of 0, 1 and 0x80000000 where a new
// section must be placed: the export section alone, and the relocation
// section after it.
TEST(HostileInputs, AlignmentsOfANewSection) {
  auto aligned = [](std::uint32_t file_alignment, std::uint32_t section_alignment, bool keep_reloc = true) {
    return desc_with([=](test_image_desc& d) {
      d.file_alignment = file_alignment;
      d.section_alignment = section_alignment;
      if (!keep_reloc) d.sections.pop_back();
    });
  };
  auto refused = [](const char* fa, const char* sa) {
    return std::string("The PE file's alignments (FileAlignment ") + fa + "h, SectionAlignment " + sa +
           "h) cannot place a new section!\n";
  };
  std::vector<hostile_case> cases = {
      {"FileAlignment 0", normal_files(aligned(0, 0x1000)), normal_run, 9, {refused("00000000", "00001000")}},
      // The body is exactly the bytes requested: the export data plus the
      // smallest name space the fill accepts.
      {"FileAlignment 1",
       normal_files(aligned(1, 0x1000)),
       normal_run,
       0,
       {"Used 77 bytes in the export section; 246 remain free.\n"}},
      {"FileAlignment 0x80000000",
       normal_files(aligned(0x80000000, 0x1000)),
       normal_run,
       9,
       {refused("80000000", "00001000")}},
      // A gigabyte of body for 77 bytes of export data: refused before
      // anything is allocated.
      {"FileAlignment 0x40000000",
       normal_files(aligned(0x40000000, 0x1000)),
       normal_run,
       9,
       {refused("40000000", "00001000")}},
      {"SectionAlignment 0",
       normal_files(aligned(0x200, 0)),
       normal_run,
       9,
       {refused("00000200", "00000000")}},
      {"SectionAlignment 1",
       normal_files(aligned(0x200, 1)),
       normal_run,
       0,
       {"Used 77 bytes in the export section; 435 remain free.\n"}},
      {"SectionAlignment 0x80000000",
       normal_files(aligned(0x200, 0x80000000)),
       normal_run,
       9,
       {"The new section '.edata' does not fit the 32-bit image!\n"}},
      {"both 1, both sections added",
       reloc_files(aligned(1, 1, false)),
       reloc_run,
       0,
       // Below the page size a section's address is its file offset.
       {"Export section '.edata' located at RAW 00002200h.\n",
        "Relocations section '.reloc' located at RAW 00002343h.\n", "Placed 2 relocations in .DLL.\n"}},
      {"both 0x80000000, both sections added",
       reloc_files(aligned(0x80000000, 0x80000000, false)),
       reloc_run,
       9,
       {refused("80000000", "80000000")}},
      // A virtual size of a gigabyte per section costs nothing: only the raw
      // size is allocated.
      {"SectionAlignment 0x40000000, both sections added",
       reloc_files(aligned(0x200, 0x40000000, false)),
       reloc_run,
       0,
       {"Relocations section '.reloc' located at RAW 00000C00h.\n"}},
      // The file ends before the aligned start of the new body: it is padded.
      {"FileAlignment 64K behind bodies at 512-byte steps",
       reloc_files(aligned(0x10000, 0x10000, false)),
       reloc_run,
       0,
       {"Export section '.edata' located at RAW 00010000h.\n",
        "Relocations section '.reloc' located at RAW 00020000h.\n"}},
  };
  run_cases(cases);
}

// Relocation blocks that lie about their size, read in extract mode. The
// .reloc body (raw 0xA00, 0x200 bytes, the last in the file) is given
// whole; what follows the blocks is zero.
TEST(HostileInputs, RelocationBlocks) {
  auto reloc_image = [](const le_bytes& w, std::uint32_t raw_size = 0x200) {
    return reloc_body_image(w.bytes,
                            [=](bytes& b) { put32(b, section_field(3, SH_SIZE_OF_RAW_DATA), raw_size); });
  };
  auto files = [](const bytes& image) { return std::vector<input_file>{{"lib.dll", image}}; };
  auto entries = [](int n) { return "Written " + std::to_string(n) + " entries into .RMAP file.\n"; };
  const std::string past = "Relocations block at RAW 00000A00h (";
  const std::string failed = "Preparing data for Relocations Map file failed.\n";
  std::vector<hostile_case> cases = {
      {"block size 0",
       files(reloc_image(le_bytes().block(0x1000, 0).u16(0x3004))),
       extract_reloc_run,
       0,
       {entries(0)}},
      {"block size 8",
       files(reloc_image(le_bytes().block(0x1000, 8).u16(0x3004))),
       extract_reloc_run,
       9,
       {"Invalid relocations base size, 8!\n", failed},
       {},
       {"lib.rmap"}},
      {"block size 9",
       files(reloc_image(le_bytes().block(0x1000, 9).u16(0x3004))),
       extract_reloc_run,
       9,
       {"Invalid relocations base size, 9!\n", failed},
       {},
       {"lib.rmap"}},
      {"block size 10",
       files(reloc_image(le_bytes().block(0x1000, 10).u16(0x3004))),
       extract_reloc_run,
       0,
       {entries(1)}},
      // The entry at offset 10 shares its high byte with the page RVA of
      // the next block, which starts 11 bytes in: 0x3008, then page 0x2030.
      {"odd block size 11 puts the next block at an odd offset",
       files(reloc_image(le_bytes().block(0x1000, 11).u16(0x3004).u8(0x08).u32(0x2030).u32(10).u16(0x3004))),
       extract_reloc_run,
       0,
       {entries(3)},
       {{"lib.rmap", "0002:00000034"}}},
      // Sizes of 2 GB and more are shown as the unsigned numbers they are.
      {"block size 0xFFFFFFF0",
       files(reloc_image(le_bytes().block(0x1000, 0xFFFFFFF0).u16(0x3004))),
       extract_reloc_run,
       9,
       {past + "4294967280 bytes) runs past the end of section '.reloc'!\n", failed},
       {},
       {"lib.rmap"}},
      {"block size 0x80000000",
       files(reloc_image(le_bytes().block(0x1000, 0x80000000).u16(0x3004))),
       extract_reloc_run,
       9,
       {past + "2147483648 bytes) runs past the end of section '.reloc'!\n", failed},
       {},
       {"lib.rmap"}},
      {"block runs one byte past the section",
       files(reloc_image(le_bytes().block(0x1000, 0x201).u16(0x3004))),
       extract_reloc_run,
       9,
       {past + "513 bytes) runs past the end of section '.reloc'!\n", failed},
       {},
       {"lib.rmap"}},
      {"block fills the section exactly",
       files(reloc_image(le_bytes().block(0x1000, 0x200).u16(0x3004))),
       extract_reloc_run,
       0,
       {entries(1)}},
      {"block runs past the end of the file",
       files(reloc_image(le_bytes().block(0x1000, 0x7FFFFFFF).u16(0x3004))),
       extract_reloc_run,
       9,
       {past + "2147483647 bytes) runs past the end of section '.reloc'!\n", failed},
       {},
       {"lib.rmap"}},
      {"second block runs past the section: no list without it",
       files(reloc_image(
           le_bytes().block(0x1000, 12).u16(0x3004).u16(0x3008).block(0x2000, 0x1000).u16(0x3010))),
       extract_reloc_run,
       9,
       {"Relocations block at RAW 00000A0Ch (4096 bytes) runs past the end of section '.reloc'!\n", failed},
       {},
       {"lib.rmap"}},
      {"odd section size cuts the last entry in half",
       files(reloc_image(le_bytes().block(0x1000, 11).u16(0x3004).u16(0x3008), 11)),
       extract_reloc_run,
       0,
       {entries(1)}},
      {"section of 8 bytes holds no block",
       files(reloc_image(le_bytes().block(0x1000, 10).u16(0x3004), 8)),
       extract_reloc_run,
       0,
       {entries(0)}},
      {"page RVA at the top of the address space",
       files(reloc_image(le_bytes().block(0xFFFFF000, 10).u16(0x3FFF))),
       extract_reloc_run,
       0,
       {"Cannot find section containing RVA=0xFFFFFFFF.\n", entries(0)}},
      // A block of padding alone comes back as one ABSOLUTE entry.
      {"every entry of type 0",
       files(reloc_image(le_bytes().block(0x1000, 12).u16(0x0004).u16(0x0008))),
       extract_reloc_run,
       0,
       {entries(1)},
       {{"lib.rmap", "0001:00000004       ABSOLUTE"}}},
  };
  run_cases(cases);
}

// NumberOfFunctions of .edata in extract mode, which sizes the placeholder
// list.
TEST(HostileInputs, ExportDirectoryFunctionCount) {
  auto files = [](std::uint32_t functions) {
    return std::vector<input_file>{{"lib.dll", edata_image(functions)}};
  };
  auto too_many = [](const char* count) {
    return std::string("The export directory declares ") + count +
           " functions, more than the 32767 the tool can hold!\n";
  };
  std::vector<hostile_case> cases = {
      {"0 functions",
       files(0),
       extract_run,
       0,
       {"Reading export section from PE is NOT SUPPORTED (yet)!\n"},
       {},
       {"lib.map"}},
      {"1 function", files(1), extract_run, 0, {"Written 1 names into .MAP file.\n"}},
      {"32767 functions", files(32767), extract_run, 0, {"Written 32767 names into .MAP file.\n"}},
      {"32768 functions", files(32768), extract_run, 9, {too_many("32768")}, {}, {"lib.map"}},
      {"0x7FFFFFFF functions", files(0x7FFFFFFF), extract_run, 9, {too_many("2147483647")}, {}, {"lib.map"}},
      {"0x80000000 functions",
       files(0x80000000),
       extract_run,
       0,
       {"Reading export section from PE is NOT SUPPORTED (yet)!\n"},
       {},
       {"lib.map"}},
      {"0xFFFFFFFF functions",
       files(0xFFFFFFFF),
       extract_run,
       0,
       {"Reading export section from PE is NOT SUPPORTED (yet)!\n"},
       {},
       {"lib.map"}},
      {"too many functions after a good .RMAP",
       files(0x10000000),
       extract_reloc_run,
       9,
       {"Written 2 entries into .RMAP file.\n", too_many("268435456")}},
  };
  run_cases(cases);
}

namespace {

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Seeded bytes of every value, line feeds included.
std::string garbage(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string g(size, '\0');
  for (char& ch : g) ch = static_cast<char>(rng() & 0xFF);
  return g;
}

std::string map_lines(int count) {
  std::string t;
  char line[48];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "  0001:%08X   f%05d\n", static_cast<unsigned>(i), i);
    t += line;
  }
  return t;
}

}  // namespace

// .MAP files with overlong lines, NUL bytes, garbage, long names and wide
// numbers. The reader keeps the first 4095 characters of a line and drops
// the rest; a file with a NUL byte or a UTF-16 byte-order mark is refused.
TEST(HostileInputs, MapFileText) {
  const std::string entry = "  0001:00000010   ";  // 18 characters before the name
  const std::string second = "  0002:00000020   data\n";
  auto files = [](const std::string& map) { return normal_files(base_image(), map); };
  // .text stretched to 0x8000 bytes, so that 32767 distinct offsets lie inside it.
  auto wide_text_files = [](const std::string& map) {
    return normal_files(desc_with([](test_image_desc& d) {
                          d.sections[0].vsize = 0x8000;
                          d.sections[1].rva = 0x9000;
                          d.sections[2].rva = 0xA000;
                        }),
                        map);
  };
  auto def_line = [](const std::string& name, const char* rva) {
    return "    " + name + " ; RVA=0x" + rva + "\n";
  };
  const std::string first_unreadable = "Error reading export entry 0 (line 1)!\n";
  auto not_text = [](int line) {
    return "'lib.map' holds a NUL byte on line " + std::to_string(line) + ": it is not 8-bit text!\n";
  };
  std::vector<hostile_case> cases = {
      {"entry line of 4095 characters",
       files(entry + repeat('a', 4095 - 18) + "\n" + second),
       normal_run,
       0,
       {"Got 2 entries from .MAP file.\n"},
       {{"lib.def", def_line(repeat('a', 254), "00001010")}}},
      {"entry line of 4096 characters",
       files(entry + repeat('a', 4096 - 18) + "\n" + second),
       normal_run,
       0,
       {"Got 2 entries from .MAP file.\n"}},
      {"entry line of 100,000 characters",
       files(entry + repeat('a', 100000 - 18) + "\n" + second),
       normal_run,
       0,
       {"Got 2 entries from .MAP file.\n"}},
      {"what a long line holds past 4095 characters is no export",
       files(entry + "add" + repeat(' ', 4095 - 21) + "0002:00000020 hidden\n"),
       normal_run,
       0,
       {"Got 1 entries from .MAP file.\n", "Written 1 names into .DEF file.\n"}},
      {"header line of 100,000 characters",
       files(repeat('x', 100000) + "\n" + entry + "add\n" + second),
       normal_run,
       0,
       {"Got 2 entries from .MAP file.\n"}},
      {"header line of 100,000 zeros",
       files(repeat('0', 100000) + "\n" + entry + "add\n"),
       normal_run,
       1,
       {first_unreadable}},
      {"NUL byte inside a name",
       files(entry + std::string("ad\0d\n", 5) + second),
       normal_run,
       1,
       {not_text(1)}},
      {"NUL byte before the name",
       files(std::string("  0001:00000010 \0 add\n", 22) + second),
       normal_run,
       1,
       {not_text(1)}},
      {"NUL byte first on an entry line",
       files(std::string("\0", 1) + entry + "add\n" + second),
       normal_run,
       1,
       {not_text(1)}},
      {"NUL byte on a later line",
       files(entry + "add\n\n" + std::string("x\0", 2)),
       normal_run,
       1,
       {not_text(3)}},
      {"UTF-16 text, as Windows editors save it",
       files(std::string("\xFF\xFE"
                         "0\0"
                         "0\0"
                         "0\0"
                         "1\0"
                         ":\0"
                         "0\0"
                         " \0"
                         "a\0"
                         "\n\0",
                         18)),
       normal_run,
       1,
       {"'lib.map' starts with a UTF-16 byte-order mark: it is not 8-bit text!\n"}},
      {"big-endian UTF-16 text",
       files(std::string("\xFE\xFF\0"
                         "0\0"
                         "0\0"
                         ":\0"
                         "0\0 \0"
                         "a",
                         13)),
       normal_run,
       1,
       {"'lib.map' starts with a UTF-16 byte-order mark: it is not 8-bit text!\n"}},
      // Binary bytes hold NUL bytes sooner or later; such a file is no list.
      {"binary garbage", files(garbage(8192, 1)), normal_run, 1, {not_text(5)}},
      {"the image itself as the .MAP file",
       {{"lib.dll", base_image()}},
       {"-m", "lib.dll", "lib.dll"},
       1,
       {"'lib.dll' holds a NUL byte on line 1: it is not 8-bit text!\n"}},
      {"names of 255 and 256 characters",
       files(entry + repeat('b', 255) + "\n  0001:00000020   " + repeat('c', 256) + "\n"),
       normal_run,
       0,
       {"Got 2 entries from .MAP file.\n"},
       {{"lib.def", def_line(repeat('b', 254), "00001010")},
        {"lib.def", def_line(repeat('c', 254), "00001020")}}},
      {"names of 255 and 256 characters that agree on 255",
       files(entry + repeat('d', 255) + "\n  0001:00000020   " + repeat('d', 256) + "\n"),
       normal_run,
       7,
       {"Entry \"" + repeat('d', 254) + "\" duplicates. Aborting.\n"}},
      // The number rules are the scanner's (text_lines_test.cpp); one row
      // shows a whole run refuses what it refuses.
      {"offset of 9 hex digits", files("  0001:100000000   add\n"), normal_run, 1, {first_unreadable}},
      {"segment 0FFFF",
       files("  0FFFF:00000010   add\n"),
       normal_run,
       9,
       {"Export entry 'add' at FFFF:00000010 names no section of the image!\n"}},
      {"segment 0040 names slot 0, which holds no section",
       files("  0040:00000010   add\n"),
       normal_run,
       9,
       {"Export entry 'add' at 0040:00000010 names no section of the image!\n"},
       {}},
      {"offset FFFFFFFF is refused before it can wrap the address",
       files("  0001:FFFFFFFF   add\n"),
       normal_run,
       9,
       {"Export entry 'add' (line 1) at 0001:FFFFFFFF lies past the end of section '.text' (00000400h "
        "bytes)!\n"}},
      {"32767 entries",
       wide_text_files(map_lines(32767)),
       normal_run,
       0,
       {"Got 32767 entries from .MAP file.\n"}},
      {"32768 entries",
       files(map_lines(32768)),
       normal_run,
       1,
       {"Too many (over 32767) exports in .MAP file!\n"}},
  };
  run_cases(cases);
}

// .RMAP files of the same kinds. A named .RMAP file that cannot be read
// fails the run with exit code 1 before the image is written.
TEST(HostileInputs, RmapFileText) {
  const std::string entry = "0001:00000004 HIGHLOW";
  const std::string second = "0001:00000010 HIGHLOW\n";
  auto files = [](const std::string& rmap) { return reloc_files(base_image(), rmap); };
  const std::string placed = "Placed 2 relocations in .DLL.\n";
  auto refused = [](int entry_number, int line) {
    return "Relocation entry " + std::to_string(entry_number) + " (line " + std::to_string(line) +
           ") does not start with 4-digit segment number!\n";
  };
  const std::string first_unreadable = "Error reading relocation entry 0 (line 1)!\n";
  auto not_text = [](int line) {
    return "'lib.rmap' holds a NUL byte on line " + std::to_string(line) + ": it is not 8-bit text!\n";
  };
  std::vector<hostile_case> cases = {
      {"entry line of 4095 characters",
       files(entry + " ;" + repeat('x', 4095 - 23) + "\n" + second),
       reloc_run,
       0,
       {placed}},
      {"entry line of 4096 characters",
       files(entry + " ;" + repeat('x', 4096 - 23) + "\n" + second),
       reloc_run,
       0,
       {placed}},
      {"comment line of 100,000 characters",
       files(";" + repeat('x', 99999) + "\n" + entry + "\n" + second),
       reloc_run,
       0,
       {placed}},
      {"a long comment line ends in no live entry",
       files(";" + repeat(' ', 4095) + entry + "\n" + second),
       reloc_run,
       0,
       {"Got 1 entries from .RMAP file.\n", "Placed 1 relocations in .DLL.\n"}},
      {"a bad line after a long line keeps its own line number",
       files(";" + repeat('x', 5000) + "\n" + second + "title\n"),
       reloc_run,
       1,
       {refused(1, 3)}},
      {"NUL byte inside a type name",
       files(std::string("0001:00000004 HIGH\0LOW\n", 23) + second),
       reloc_run,
       1,
       {not_text(1)}},
      {"NUL byte first on an entry line",
       files(std::string("\0", 1) + entry + "\n" + second),
       reloc_run,
       1,
       {not_text(1)}},
      {"UTF-16 text, as Windows editors save it",
       files(std::string("\xFF\xFE"
                         ";\0"
                         "\n\0",
                         6)),
       reloc_run,
       1,
       {"'lib.rmap' starts with a UTF-16 byte-order mark: it is not 8-bit text!\n"}},
      {"binary garbage", files(garbage(8192, 2)), reloc_run, 1, {not_text(1)}},
      {"type name of 255 characters",
       files("0001:00000004 " + repeat('H', 255) + "\n"),
       reloc_run,
       1,
       {first_unreadable}},
      {"type name of 256 characters",
       files("0001:00000004 " + repeat('H', 256) + "\n"),
       reloc_run,
       1,
       {first_unreadable}},
      // The number rules are the scanner's, as for the .MAP file above.
      {"offset of 9 hex digits", files("0001:100000004 HIGHLOW\n"), reloc_run, 1, {first_unreadable}},
      {"segment 0FFFF",
       files("0FFFF:00000004 HIGHLOW\n"),
       reloc_run,
       9,
       {"Relocation entry 0 at FFFF:00000004 names no section of the image!\n"}},
      {"offset FFFFFFFF is refused before it can wrap the address",
       files("0001:FFFFFFFF HIGHLOW\n"),
       reloc_run,
       9,
       {"Relocation entry 0 (line 1) at 0001:FFFFFFFF (HIGHLOW, 4 bytes) runs past the end of section "
        "'.text' "
        "(00000400h bytes)!\n"}},
  };
  run_cases(cases);
}

namespace {

// A PE32+ image of the base layout: ImageBase 0x180000000 at +48, 16
// data-directory entries at +136, the section table after the 240-byte
// optional header (at 0x188).
constexpr std::uint32_t PLUS_TABLE = NT + 24 + 112 + 16 * DATADIR_ENTRY_SIZE;

test_image_desc plus_desc() {
  test_image_desc desc = default_test_image();
  desc.pe32_plus = true;
  desc.image_base = 0x80000000;
  desc.image_base_high = 0x1;
  desc.characteristics = 0x0022;  // EXECUTABLE_IMAGE | LARGE_ADDRESS_AWARE
  return desc;
}

bytes plus_with(const std::function<void(test_image_desc&)>& change,
                const std::function<void(bytes&)>& edit = nullptr) {
  test_image_desc desc = plus_desc();
  if (change) change(desc);
  bytes b = build_test_image(desc);
  if (edit) edit(b);
  return b;
}

std::string plus_directory_past(unsigned long entries, unsigned long optional_size) {
  return "The PE32+ file's data directory of " + std::to_string(entries) +
         " entries runs past its optional header of " + std::to_string(optional_size) + " bytes!\n";
}

}  // namespace

// The PE32+ header fields: the data directory against SizeOfOptionalHeader,
// a section table that the declared optional header puts past the file, an
// image cut inside its 64-bit optional header, and a 64-bit ImageBase whose
// high half is set (a valid image, which the runs must take as it is).
TEST(HostileInputs, Pe32PlusHeaderFields) {
  // With an .edata of two functions, so that extract mode writes its .MAP.
  const std::vector<input_file> extract_files_plus_high = {
      {"lib.dll", plus_with(
                      [](test_image_desc& d) {
                        d.image_base_high = 0xFFFF8000;
                        d.sections.push_back({".edata", 0x4000, 0x200, 0, 0x200, 0x40000040});
                      },
                      [](bytes& b) {
                        std::memset(b.data() + EDATA_RAW, 0, 0x200);
                        put32(b, EDATA_RAW + ED_NUMBER_OF_FUNCTIONS, 2);
                      })}};
  std::vector<hostile_case> cases = {
      {"PE32+ control: the base layout runs", normal_files(plus_with(nullptr)), normal_run, 0, {}},
      {"SizeOfOptionalHeader one entry short of the data directory",
       normal_files(plus_with([](test_image_desc& d) { d.size_of_optional_header = 112 + 15 * 8; })),
       normal_run,
       9,
       {plus_directory_past(16, 232)}},
      {"SizeOfOptionalHeader 0",
       normal_files(plus_with(nullptr, [](bytes& b) { put16(b, NT + 20, 0); })),
       extract_run,
       9,
       {plus_directory_past(16, 0)}},
      {"SizeOfOptionalHeader just holds the data directory",
       normal_files(plus_with([](test_image_desc& d) { d.size_of_optional_header = 112 + 16 * 8; })),
       normal_run,
       0,
       {}},
      {"NumberOfRvaAndSizes 0xFFFFFFFF",
       normal_files(plus_with(nullptr, [](bytes& b) { put32(b, NT + 132, 0xFFFFFFFF); })),
       normal_run,
       9,
       {plus_directory_past(4294967295ul, 240)}},
      {"NumberOfRvaAndSizes 0x20000000: 8 times it wraps to 0 in 32 bits",
       normal_files(plus_with(nullptr, [](bytes& b) { put32(b, NT + 132, 0x20000000); })),
       reloc_run,
       9,
       {plus_directory_past(536870912ul, 240)}},
      {"NumberOfRvaAndSizes 17 in the field only",
       normal_files(plus_with(nullptr, [](bytes& b) { put32(b, NT + 132, 17); })),
       normal_run,
       9,
       {plus_directory_past(17, 240)}},
      {"section table one byte past the end of a cut file",
       normal_files(plus_with(nullptr, [](bytes& b) { b.resize(PLUS_TABLE + 3 * SECTION_HEADER_SIZE - 1); })),
       normal_run,
       9,
       {"The PE file's section table of 3 sections runs past the end of the file!\n"}},
      {"SizeOfOptionalHeader 0xFFFF puts the section table past the file",
       normal_files(plus_with(nullptr, [](bytes& b) { put16(b, NT + 20, 0xFFFF); })),
       extract_reloc_run,
       9,
       {"The PE file's section table of 3 sections runs past the end of the file!\n"}},
      {"magic 0x20B, file cut inside the optional header",
       normal_files(plus_with(nullptr, [](bytes& b) { b.resize(NT + 130); })),
       normal_run,
       9,
       {no_new_header}},
      {"magic 0x20B, file cut inside the data directory",
       normal_files(plus_with(nullptr, [](bytes& b) { b.resize(NT + 136 + 5 * 8 + 4); })),
       normal_run,
       9,
       {"The PE file's data directory of 16 entries runs past the end of the file!\n"}},
      {"ImageBase with its high bits set: a normal run",
       reloc_files(plus_with([](test_image_desc& d) { d.image_base_high = 0xFFFF8000; })),
       reloc_run,
       0,
       {"Placed 2 relocations in .DLL.\n"}},
      {"ImageBase with its high bits set: the .MAP shows all 64 bits",
       extract_files_plus_high,
       extract_run,
       0,
       {},
       {{"lib.map", "Preferred load address is ffff800080000000\n"}}},
  };
  run_cases(cases);
}
