// Timings of the steps whose cost grows with the input, at a tenth of the
// export capacity and at the full capacities (32767 exports, 524287
// relocations, 63 sections), and of whole runs at full capacity next to the
// plain reading and writing of files of the same sizes. The whole runs take
// a PE32 image (argument 0) and a PE32+ one of the same layout with DIR64
// relocations (argument 1).
//
//   cmake --preset bench && cmake --build --preset bench && build/bench/bench/kolvant_bench
//
// With --write-inputs DIR it only writes the full-capacity inputs there, for
// the whole-process comparison of bench/compare.sh; with --floor IN OUT it
// does what a full run cannot do without (see floor_run) and nothing else.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "exports/exports.h"
#include "io/image_file.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/export_record.h"
#include "records/reloc_record.h"
#include "relocs/relocs.h"
#include "support/image_builder.h"
#include "support/process_state.h"

namespace fs = std::filesystem;

namespace {

constexpr int CODE_SECTIONS = 61;  // plus .edata and .reloc: 63, the table's limit
constexpr std::uint32_t CODE_SECTION_SIZE = 0x10000;
constexpr std::uint32_t FIRST_RVA = 0x1000;
constexpr std::uint32_t HEADERS_SIZE = 0x1000;
// The relocations sit 4 bytes apart, 9 pages to a code section, so every
// block holds 1024 entries except the first with 1023: the one padding entry
// that an odd total needs comes first, and a section read back ends exactly
// at the list's capacity.
constexpr std::uint32_t RELOCATION_STEP = 4;
constexpr std::uint32_t PAGES_PER_SECTION = 9;

// ---- scratch files ----

struct scratch_directory {
  std::string path;
  scratch_directory() {
    std::string pattern = (fs::temp_directory_path() / "kolvant-bench-XXXXXX").string();
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (mkdtemp(text.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path = text.data();
  }
  ~scratch_directory() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const std::string& scratch() {
  static scratch_directory dir;
  return dir.path;
}

std::string scratch_file(const std::string& name) { return scratch() + "/" + name; }

// Sends standard output to /dev/null while it lives: the tool reports on
// stdout, and the benchmark's own table must stay readable.
struct quiet_stdout {
  int saved = -1;
  quiet_stdout() {
    std::fflush(stdout);
    saved = dup(1);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, 1);
      close(null_fd);
    }
  }
  ~quiet_stdout() {
    std::fflush(stdout);
    if (saved >= 0) {
      dup2(saved, 1);
      close(saved);
    }
  }
  quiet_stdout(const quiet_stdout&) = delete;
  quiet_stdout& operator=(const quiet_stdout&) = delete;
};

long file_size_of(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<long>(size);
}

// ---- generated inputs ----

// Export i lives at a distinct address spread over the code sections; the
// lines are written in a shuffled order so the sort has real work.
std::string export_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "kv_function_%05d", i);
  return name;
}

std::vector<int> shuffled_indices(int count) {
  std::vector<int> order(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
  std::mt19937 random(20240601u);
  std::shuffle(order.begin(), order.end(), random);
  return order;
}

std::string map_text(int count) {
  std::string text =
      "bench.dll\n\nTimestamp is 5f000000 (Sat Jul  4 00:00:00 2020)\n"
      "Preferred load address is 10000000\n\n"
      "  Address         Publics by Name               Rva+Base\n\n";
  char line[128];
  for (int i : shuffled_indices(count)) {
    std::snprintf(line, sizeof line, "  %04X:%08X   %-29s %08x\n", 1 + i % CODE_SECTIONS,
                  static_cast<unsigned>((i / CODE_SECTIONS) * 16), export_name(i).c_str(), 0u);
    text += line;
  }
  return text;
}

const std::string& map_file(int count) {
  static std::map<int, std::string> files;
  auto found = files.find(count);
  if (found != files.end()) return found->second;
  std::string path = scratch_file("exports" + std::to_string(count) + ".map");
  write_text_file(path, map_text(count));
  return files.emplace(count, path).first->second;
}

// The full relocation list in the order extract mode writes it: by section,
// then offset.
const std::vector<relocation_entry>& sorted_relocations() {
  static std::vector<relocation_entry> list = [] {
    std::vector<relocation_entry> entries(MAX_RELOCATIONS);
    constexpr std::uint32_t section_span = PAGES_PER_SECTION * 0x1000;
    for (int k = 0; k < MAX_RELOCATIONS; ++k) {
      std::uint32_t linear = static_cast<std::uint32_t>(k + 1) * RELOCATION_STEP;
      relocation_entry& e = entries[static_cast<std::size_t>(k)];
      e.seg = static_cast<std::uint16_t>(1 + linear / section_span);
      e.offset = linear % section_span;
      e.method = IMAGE_REL_BASED_HIGHLOW;
    }
    return entries;
  }();
  return list;
}

// The first `count` entries of the full list as .RMAP text. A PE32+ image
// gets DIR64 entries; their 8 bytes would overlap the entry 4 bytes further
// on, so every other entry is ABSOLUTE padding there, which keeps the list's
// addresses and length.
std::string rmap_text(bool pe32_plus, int count) {
  std::string text = "; Relocations list file for bench.dll\n\n";
  char line[96];
  for (int k = 0; k < count; ++k) {
    const relocation_entry& e = sorted_relocations()[static_cast<std::size_t>(k)];
    const int method = !pe32_plus   ? IMAGE_REL_BASED_HIGHLOW
                       : k % 2 == 0 ? IMAGE_REL_BASED_DIR64
                                    : IMAGE_REL_BASED_ABSOLUTE;
    std::snprintf(line, sizeof line, "  %04X:%08X       %-8s ; RVA=0x%08X\n", e.seg, e.offset,
                  relocation_methods[method],
                  static_cast<unsigned>(FIRST_RVA + (e.seg - 1) * CODE_SECTION_SIZE + e.offset));
    text += line;
  }
  return text;
}

std::string make_rmap_file(bool pe32_plus) {
  std::string p = scratch_file(pe32_plus ? "full64.rmap" : "full.rmap");
  write_text_file(p, rmap_text(pe32_plus, MAX_RELOCATIONS));
  return p;
}

const std::string& rmap_file(bool pe32_plus = false) {
  static std::string paths[2] = {make_rmap_file(false), make_rmap_file(true)};
  return paths[pe32_plus ? 1 : 0];
}

std::uint32_t round_up(std::uint64_t value, std::uint32_t alignment) {
  return static_cast<std::uint32_t>((value + alignment - 1) / alignment * alignment);
}

// 61 code sections, then an .edata and a .reloc large enough for the full
// export list and the full relocation list: the largest image a run can fill
// without adding a section. A `code_raw_size` below the sections' virtual
// size leaves the rest of each to be zero-filled by the loader.
std::vector<std::uint8_t> make_full_image(bool pe32_plus, std::uint32_t code_raw_size = CODE_SECTION_SIZE) {
  test_image_desc desc = default_test_image();
  desc.pe32_plus = pe32_plus;
  if (pe32_plus) {
    desc.image_base = 0x80000000;
    desc.image_base_high = 0x1;     // 0x180000000, lld-link's default for a DLL
    desc.characteristics = 0x0022;  // EXECUTABLE_IMAGE | LARGE_ADDRESS_AWARE
  }
  desc.headers_size = HEADERS_SIZE;
  desc.sections.clear();
  std::uint32_t rva = FIRST_RVA;
  for (int s = 0; s < CODE_SECTIONS; ++s) {
    char name[9];
    std::snprintf(name, sizeof name, ".code%02d", s + 1);
    desc.sections.push_back({name, rva, CODE_SECTION_SIZE, 0, code_raw_size, 0x60000020});
    rva += CODE_SECTION_SIZE;
  }
  std::uint64_t names = 0;
  for (int i = 0; i < MAX_EXPORTS; ++i) names += export_name(i).size() + 1;
  std::uint32_t edata = round_up(EXPORT_DIRECTORY_SIZE + 16 + 10ull * MAX_EXPORTS + names + 0x1000, 0x1000);
  desc.sections.push_back({".edata", rva, edata, 0, edata, 0x40000040});
  rva += edata;
  std::uint32_t pages = (MAX_RELOCATIONS + 1) * RELOCATION_STEP / 0x1000 + 1;
  std::uint32_t reloc = round_up(2ull * MAX_RELOCATIONS + pages * 10ull + 0x1000, 0x1000);
  desc.sections.push_back({".reloc", rva, reloc, 0, reloc, 0x42000040});
  return build_test_image(desc);
}

const std::vector<std::uint8_t>& full_image(bool pe32_plus = false) {
  static std::vector<std::uint8_t> bytes[2] = {make_full_image(false), make_full_image(true)};
  return bytes[pe32_plus ? 1 : 0];
}

const std::string& full_image_file(bool pe32_plus) {
  static std::string paths[2];
  std::string& p = paths[pe32_plus ? 1 : 0];
  if (p.empty()) {
    p = scratch_file(pe32_plus ? "full64.dll" : "full.dll");
    write_test_file(p, full_image(pe32_plus));
  }
  return p;
}

image_buffer load_bytes(const std::vector<std::uint8_t>& bytes) {
  image_buffer image(new std::uint8_t[bytes.size() + IMAGE_SLACK_SIZE]());
  std::memcpy(image.get(), bytes.data(), bytes.size());
  return image;
}

// ---- export list steps ----

void BM_read_map(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string& path = map_file(count);
  static export_entry* slots[MAX_EXPORTS];
  quiet_stdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    empty_export_slots(peinfo, count);
    state.ResumeTiming();
    int read = read_map(path.c_str(), slots);
    if (read != count) state.SkipWithError("read_map did not read every entry");
    benchmark::DoNotOptimize(read);
  }
  empty_export_slots(peinfo, count);
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * file_size_of(path));
}

// The entries of a .MAP file of `count` lines, in file order. They are
// copied out of the run's record block, which the other benchmarks reuse.
struct export_list {
  std::vector<export_entry> records;
  export_entry* slots[MAX_EXPORTS] = {};
  int count = 0;

  void load(int n) {
    quiet_stdout quiet;
    empty_export_slots(peinfo);
    count = read_map(map_file(n).c_str(), peinfo.exports);
    records.assign(static_cast<std::size_t>(count), export_entry{});
    for (int i = 0; i < count; ++i) records[static_cast<std::size_t>(i)] = *peinfo.exports[i];
    empty_export_slots(peinfo);
    restore_file_order();
  }
  void restore_file_order() {
    for (int i = 0; i < count; ++i) slots[i] = &records[static_cast<std::size_t>(i)];
  }
};

export_list& exports_of(int n) {
  static export_list list;
  if (list.count != n) list.load(n);
  return list;
}

void BM_export_fill_dstnames_and_sort(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  export_list& list = exports_of(count);
  for (auto _ : state) {
    state.PauseTiming();
    list.restore_file_order();
    state.ResumeTiming();
    export_fill_dstnames(list.slots, count, "");
    export_sort(list.slots, count);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// Both duplicate checks scan a sorted list without duplicates, their worst case.
export_list& sorted_exports_of(int n) {
  export_list& list = exports_of(n);
  list.restore_file_order();
  export_fill_dstnames(list.slots, n, "");
  export_sort(list.slots, n);
  return list;
}

void BM_find_dupename(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  export_list& list = sorted_exports_of(count);
  for (auto _ : state) {
    int found = find_dupename(list.slots, count);
    if (found >= 0) state.SkipWithError("unexpected duplicate name");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The same scan over entries that lie in memory in list order. The run's
// entries are allocated in file order and then sorted, so its scan jumps
// about the heap; the gap between this and BM_find_dupename is cache misses,
// not work.
void BM_find_dupename_allocated_in_order(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  export_list& list = sorted_exports_of(count);
  std::vector<export_entry> contiguous(static_cast<std::size_t>(count));
  std::vector<export_entry*> slots(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) contiguous[static_cast<std::size_t>(i)] = *list.slots[i];
  for (int i = 0; i < count; ++i)
    slots[static_cast<std::size_t>(i)] = &contiguous[static_cast<std::size_t>(i)];
  for (auto _ : state) {
    int found = find_dupename(slots.data(), count);
    if (found >= 0) state.SkipWithError("unexpected duplicate name");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_find_dupeoffs(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  export_list& list = sorted_exports_of(count);
  for (auto _ : state) {
    int found = find_dupeoffs(list.slots, count);
    if (found >= 0) state.SkipWithError("unexpected duplicate offset");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// ---- relocation list steps ----

void BM_relocation_sort_reversed(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<relocation_entry>& sorted = sorted_relocations();
  std::vector<relocation_entry> reversed(sorted.begin(), sorted.begin() + count);
  std::reverse(reversed.begin(), reversed.end());
  std::vector<relocation_entry> work(reversed.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(reversed.begin(), reversed.end(), work.begin());
    state.ResumeTiming();
    relocation_sort(work.data(), count);
    benchmark::ClobberMemory();
  }
  if (work.front().seg != sorted.front().seg || work.front().offset != sorted.front().offset)
    state.SkipWithError("list not sorted");
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_relocation_sort_in_order(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<relocation_entry> work(sorted_relocations().begin(), sorted_relocations().begin() + count);
  for (auto _ : state) {
    relocation_sort(work.data(), count);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_read_rmap(benchmark::State& state) {
  const std::string& path = rmap_file();
  reset_process_state();
  quiet_stdout quiet;
  for (auto _ : state) {
    int read = read_rmap(path.c_str(), peinfo.relocations, peinfo.relocation_lines);
    if (read != MAX_RELOCATIONS) state.SkipWithError("read_rmap did not read every entry");
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * MAX_RELOCATIONS);
  state.SetBytesProcessed(state.iterations() * file_size_of(path));
}

// The checks of the entries against the image, at full capacity: 32767
// exports of the .MAP above, and 524287 relocations in the order that
// relocation_sort leaves (the run checks overlaps after it: one pass), and
// shuffled (the fallback that sorts the RVAs first).
void BM_check_map_entries(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = full_image();
  image_buffer image = load_bytes(bytes);
  reset_process_state();
  if (read_sections_list(image.get(), static_cast<std::uint32_t>(bytes.size()), peinfo) != 0) {
    state.SkipWithError("full image rejected");
    return;
  }
  {
    quiet_stdout quiet;
    peinfo.exports_count = read_map(map_file(MAX_EXPORTS).c_str(), peinfo.exports);
  }
  for (auto _ : state) {
    if (check_map_entries(image.get(), peinfo) != 0) state.SkipWithError("an entry was refused");
  }
  state.SetItemsProcessed(state.iterations() * MAX_EXPORTS);
  reset_process_state();
}

void BM_check_relocation_entries(benchmark::State& state) {
  const bool shuffled = state.range(0) != 0;
  state.SetLabel(shuffled ? "shuffled" : "in order");
  const std::vector<std::uint8_t>& bytes = full_image();
  image_buffer image = load_bytes(bytes);
  reset_process_state();
  if (read_sections_list(image.get(), static_cast<std::uint32_t>(bytes.size()), peinfo) != 0) {
    state.SkipWithError("full image rejected");
    return;
  }
  std::copy(sorted_relocations().begin(), sorted_relocations().end(), peinfo.relocations);
  if (shuffled) std::shuffle(peinfo.relocations, peinfo.relocations + MAX_RELOCATIONS, std::mt19937(7u));
  peinfo.relocations_count = MAX_RELOCATIONS;
  for (auto _ : state) {
    if (check_relocation_entries(image.get(), peinfo) != 0 || check_relocation_overlaps(peinfo) != 0)
      state.SkipWithError("an entry was refused");
  }
  state.SetItemsProcessed(state.iterations() * MAX_RELOCATIONS);
}

// peinfo holding the full image's sections and the full relocation list.
bool load_full_relocations(const std::uint8_t* image, std::uint32_t length) {
  reset_process_state();
  if (read_sections_list(image, length, peinfo) != 0) return false;
  std::copy(sorted_relocations().begin(), sorted_relocations().end(), peinfo.relocations);
  peinfo.relocations_count = MAX_RELOCATIONS;
  return true;
}

void BM_create_rmap(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = full_image();
  image_buffer image = load_bytes(bytes);
  if (!load_full_relocations(image.get(), static_cast<std::uint32_t>(bytes.size()))) {
    state.SkipWithError("full image rejected");
    return;
  }
  std::string path = scratch_file("created.rmap");
  quiet_stdout quiet;
  for (auto _ : state) {
    if (create_rmap(path.c_str(), "bench.dll", peinfo) != 0) state.SkipWithError("create_rmap failed");
  }
  state.SetItemsProcessed(state.iterations() * MAX_RELOCATIONS);
  state.SetBytesProcessed(state.iterations() * file_size_of(path));
}

void BM_relocation_section_compute_and_fill(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = full_image();
  image_buffer image = load_bytes(bytes);
  std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
  if (!load_full_relocations(image.get(), length)) {
    state.SkipWithError("full image rejected");
    return;
  }
  quiet_stdout quiet;
  // The builder as the run calls it: the size of the blocks, then the fill.
  for (auto _ : state) {
    if (create_or_update_relocation_section(image, length, peinfo) != 0)
      state.SkipWithError("filling .reloc failed");
  }
  state.SetItemsProcessed(state.iterations() * MAX_RELOCATIONS);
}

void BM_read_relocations_section(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = full_image();
  image_buffer image = load_bytes(bytes);
  std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
  quiet_stdout quiet;
  if (!load_full_relocations(image.get(), length) ||
      create_or_update_relocation_section(image, length, peinfo) != 0) {
    state.SkipWithError("filling .reloc failed");
    return;
  }
  for (auto _ : state) {
    if (read_relocations_section(image.get(), length, peinfo) != 0 ||
        peinfo.relocations_count != MAX_RELOCATIONS)
      state.SkipWithError("reading .reloc lost entries");
  }
  state.SetItemsProcessed(state.iterations() * MAX_RELOCATIONS);
}

// ---- whole runs at full capacity ----

struct run_files {
  std::string input, map, rmap, output, def, extracted_map, extracted_rmap;
};

run_files make_run_files(bool pe32_plus) {
  const std::string tag = pe32_plus ? "64" : "";
  return {full_image_file(pe32_plus),
          map_file(MAX_EXPORTS),
          rmap_file(pe32_plus),
          scratch_file("out" + tag + ".dll"),
          scratch_file("out" + tag + ".def"),
          scratch_file("extracted" + tag + ".map"),
          scratch_file("extracted" + tag + ".rmap")};
}

// Argument 0 of the whole-run benchmarks: 0 for PE32, 1 for PE32+.
const run_files& files(bool pe32_plus = false) {
  static run_files f[2] = {make_run_files(false), make_run_files(true)};
  return f[pe32_plus ? 1 : 0];
}

// One in-process run with a fresh process state and getopt scan; argv is
// rebuilt each time because getopt_long may permute it.
int run_once(const std::vector<std::string>& arguments) {
  reset_process_state();
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  return run_kolvant(static_cast<int>(copies.size()), argv.data());
}

std::vector<std::string> normal_arguments(bool pe32_plus) {
  const run_files& f = files(pe32_plus);
  return {"kolvant", "-m", f.map, "-r", f.rmap, "-o", f.output, "-f", f.def, f.input};
}

std::vector<std::string> extract_arguments(bool pe32_plus) {
  const run_files& f = files(pe32_plus);
  return {"kolvant", "-x", "-m", f.extracted_map, "-r", f.extracted_rmap, f.output};
}

void BM_run_normal(benchmark::State& state) {
  const bool pe32_plus = state.range(0) != 0;
  state.SetLabel(pe32_plus ? "PE32+" : "PE32");
  quiet_stdout quiet;
  std::vector<std::string> arguments = normal_arguments(pe32_plus);
  for (auto _ : state) {
    if (run_once(arguments) != 0) {
      state.SkipWithError("normal run failed");
      break;
    }
    state.PauseTiming();
    reset_process_state();
    state.ResumeTiming();
  }
  state.counters["exports"] = MAX_EXPORTS;
  state.counters["relocations"] = MAX_RELOCATIONS;
  state.counters["sections"] = CODE_SECTIONS + 2;
}

// Extract mode reads the image that a normal run wrote: a filled export
// directory of 32767 functions and the full .reloc.
void BM_run_extract(benchmark::State& state) {
  const bool pe32_plus = state.range(0) != 0;
  state.SetLabel(pe32_plus ? "PE32+" : "PE32");
  quiet_stdout quiet;
  if (file_size_of(files(pe32_plus).output) < 0 && run_once(normal_arguments(pe32_plus)) != 0) {
    state.SkipWithError("normal run failed");
    return;
  }
  std::vector<std::string> arguments = extract_arguments(pe32_plus);
  for (auto _ : state) {
    int code = run_once(arguments);
    if (code != 0 || peinfo.exports_count != MAX_EXPORTS || peinfo.relocations_count != MAX_RELOCATIONS) {
      state.SkipWithError("extract run failed");
      break;
    }
    state.PauseTiming();
    reset_process_state();
    state.ResumeTiming();
  }
}

// The floor under the runs above: reading whole files and writing files of
// the sizes those runs read and write, without any parsing or formatting.
void plain_io(benchmark::State& state, const std::vector<std::string>& inputs,
              const std::vector<std::pair<std::string, long>>& outputs) {
  std::vector<char> buffer;
  long total = 0;
  for (auto _ : state) {
    total = 0;
    for (const std::string& path : inputs) {
      std::FILE* f = std::fopen(path.c_str(), "rb");
      long size = file_size_of(path);
      buffer.resize(static_cast<std::size_t>(size));
      if (f == nullptr || std::fread(buffer.data(), 1, buffer.size(), f) != buffer.size())
        state.SkipWithError("read failed");
      if (f) std::fclose(f);
      total += size;
    }
    for (const auto& [path, size] : outputs) {
      buffer.resize(static_cast<std::size_t>(size));
      std::FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr || std::fwrite(buffer.data(), 1, buffer.size(), f) != buffer.size())
        state.SkipWithError("write failed");
      if (f) std::fclose(f);
      total += size;
    }
  }
  state.SetBytesProcessed(state.iterations() * total);
}

void BM_plain_io_normal(benchmark::State& state) {
  const run_files& f = files();
  if (file_size_of(f.output) < 0 || file_size_of(f.def) < 0) {
    quiet_stdout quiet;
    run_once(normal_arguments(false));
  }
  plain_io(state, {f.input, f.map, f.rmap},
           {{scratch_file("plain.dll"), file_size_of(f.output)},
            {scratch_file("plain.def"), file_size_of(f.def)}});
}

void BM_plain_io_extract(benchmark::State& state) {
  const run_files& f = files();
  if (file_size_of(f.extracted_rmap) < 0) {
    quiet_stdout quiet;
    run_once(normal_arguments(false));
    run_once(extract_arguments(false));
  }
  plain_io(state, {f.output},
           {{scratch_file("plain.rmap"), file_size_of(f.extracted_rmap)},
            {scratch_file("plain.map"), file_size_of(f.extracted_map)}});
}

}  // namespace

// Export lists of 327 and 3276 entries stay in the caches, so their ratio
// shows how the work grows; 16384 and 32767 entries (9 and 17 MB of
// separately allocated records) outgrow them, and the last steps add memory
// latency on top.
BENCHMARK(BM_read_map)
    ->Arg(MAX_EXPORTS / 100)
    ->Arg(MAX_EXPORTS / 10)
    ->Arg(16384)
    ->Arg(MAX_EXPORTS)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_export_fill_dstnames_and_sort)
    ->Arg(MAX_EXPORTS / 100)
    ->Arg(MAX_EXPORTS / 10)
    ->Arg(16384)
    ->Arg(MAX_EXPORTS)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_find_dupename)
    ->Arg(MAX_EXPORTS / 100)
    ->Arg(MAX_EXPORTS / 10)
    ->Arg(16384)
    ->Arg(MAX_EXPORTS)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_find_dupename_allocated_in_order)
    ->Arg(MAX_EXPORTS / 100)
    ->Arg(MAX_EXPORTS / 10)
    ->Arg(16384)
    ->Arg(MAX_EXPORTS)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_find_dupeoffs)
    ->Arg(MAX_EXPORTS / 100)
    ->Arg(MAX_EXPORTS / 10)
    ->Arg(16384)
    ->Arg(MAX_EXPORTS)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_relocation_sort_reversed)
    ->Arg(MAX_RELOCATIONS / 10)
    ->Arg(MAX_RELOCATIONS)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_relocation_sort_in_order)
    ->Arg(MAX_RELOCATIONS / 10)
    ->Arg(MAX_RELOCATIONS)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_rmap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_check_map_entries)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_check_relocation_entries)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_create_rmap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_relocation_section_compute_and_fill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_relocations_section)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_run_normal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_io_normal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_run_extract)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_io_extract)->Unit(benchmark::kMillisecond);

// The inputs of the whole-process comparison: a PE32 image of 2.6 MB (code
// sections with 10 KB of raw data each), .MAP files of one and of 32767
// exports, and an .RMAP of one relocation less than the list holds.
static int write_inputs(const std::string& directory) {
  const std::vector<std::uint8_t> image = make_full_image(false, 0x2800);
  std::string one = map_text(1);
  bool ok = write_test_file(directory + "/full.dll", image) &&
            write_text_file(directory + "/exports.map", map_text(MAX_EXPORTS)) &&
            write_text_file(directory + "/one.map", one) &&
            write_text_file(directory + "/full.rmap", rmap_text(false, MAX_RELOCATIONS - 1));
  if (!ok) std::fprintf(stderr, "kolvant_bench: cannot write the inputs into '%s'\n", directory.c_str());
  return ok ? 0 : 1;
}

// The part of a full-capacity normal run that no parsing speed removes: the
// three inputs read a block at a time, the memory the run's records take
// (32767 export entries, the relocation list, the image) written once, and
// the image and a .DEF of the real one's size written through temporaries
// renamed into place. Its time next to the copy's is the lowest ratio any
// build can reach on the machine.
static int floor_run(const std::string& in, const std::string& out) {
  static char block[1 << 15];
  auto read_all = [](const std::string& path, char* buffer, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    while (std::fread(buffer, 1, size, f) > 0) {
    }
    std::fclose(f);
    return true;
  };
  const std::string image_path = in + "/full.dll";
  const long image_size = file_size_of(image_path);
  if (image_size < 0) return 1;
  std::vector<std::uint8_t> image(static_cast<std::size_t>(image_size) + IMAGE_SLACK_SIZE);
  if (!read_all(image_path, reinterpret_cast<char*>(image.data()), image.size())) return 1;
  if (!read_all(in + "/exports.map", block, sizeof block)) return 1;
  std::unique_ptr<export_entry, export_record_releaser> records(
      static_cast<export_entry*>(std::calloc(MAX_EXPORTS, sizeof(export_entry))));
  if (!records) return 1;
  for (int i = 0; i < MAX_EXPORTS; ++i) records.get()[i].seg = 1;
  if (!read_all(in + "/full.rmap", block, sizeof block)) return 1;
  for (int i = 0; i < MAX_RELOCATIONS - 1; ++i) peinfo.relocations[i].seg = 1;
  // The .DEF of the 32767 names of exports.map, as a full run writes it.
  const long def_size = 32767L * 58 + 30;
  auto write_through_temporary = [&](const std::string& target, const char* bytes, long size, bool repeat) {
    const std::string temporary = target + ".tmp";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (f == nullptr) return false;
    for (long done = 0; done < size;) {
      const long chunk = repeat ? std::min<long>(size - done, sizeof block) : size;
      std::fwrite(repeat ? block : bytes, 1, static_cast<std::size_t>(chunk), f);
      done += chunk;
    }
    return std::fclose(f) == 0 && std::rename(temporary.c_str(), target.c_str()) == 0;
  };
  bool ok = write_through_temporary(out + "/floor.dll", reinterpret_cast<const char*>(image.data()),
                                    image_size, false) &&
            write_through_temporary(out + "/floor.def", block, def_size, true);
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-inputs") == 0) return write_inputs(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--floor") == 0) return floor_run(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
