// Keeping an image's exports: the merge of its whole export directory (read
// into an export_directory_model) with the sorted .MAP entries into the
// directory the builder writes, and the .DEF text of that directory. Every
// pass sorts once and then walks the lists side by side.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "exports/exports.h"
#include "io/file_names.h"
#include "io/messages.h"
#include "io/output_file.h"
#include "io/status.h"
#include "io/text_lines.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/export_record.h"

// Ordinals are 16-bit numbers in an import by ordinal.
static constexpr std::uint32_t MAX_EXPORT_ORDINAL = 0xFFFF;

static bool is_kept_forwarder(const export_directory_model& model, std::uint32_t index) {
  return !model.forwarders[index].empty();
}

static char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Both lists are in byte order, so one walk pairs them.
int drop_kept_exports(pe_info& info, const export_directory_model& model, long& same) {
  std::size_t k = 0;
  int kept = 0;
  for (int i = 0; i < info.exports_count; ++i) {
    prefetch_export_entry(info.exports, i, info.exports_count);
    export_entry* entry = info.exports[i];
    while (k < model.names.size() && std::strcmp(model.names[k].name.c_str(), entry->dstname) < 0) ++k;
    std::uint32_t rva = 0;
    resolve_segment_rva(info, entry->seg, entry->offset, rva);
    if (k < model.names.size() && model.names[k].name == entry->dstname) {
      std::uint32_t index = model.names[k].index;
      if (is_kept_forwarder(model, index)) {
        std::printf(
            "Entry \"%s\" (.MAP line %ld, RVA %08lXh) is exported by the image as a forwarder to %s. "
            "Aborting.\n",
            entry->dstname, entry->line, static_cast<unsigned long>(rva), model.forwarders[index].c_str());
        print_hint("With -k the image's exports stay as they are; remove the line from the .MAP file.\n");
        return -2;
      }
      if (model.addresses[index] != rva) {
        std::printf(
            "Entry \"%s\" (.MAP line %ld, RVA %08lXh) is exported by the image at RVA %08lXh. Aborting.\n",
            entry->dstname, entry->line, static_cast<unsigned long>(rva),
            static_cast<unsigned long>(model.addresses[index]));
        print_hint("With -k the image's exports stay as they are; remove the line from the .MAP file.\n");
        return -2;
      }
      ++same;  // the export the image has: nothing to add
      continue;
    }
    info.exports[kept++] = entry;
  }
  for (int i = kept; i < info.exports_count; ++i) info.exports[i] = nullptr;
  info.exports_count = kept;
  return 0;
}

// The names of `count` texts, folded to lower case one after the other in
// `text`, each with its position in the list it came from, sorted.
struct folded_name {
  std::string_view name;
  std::size_t origin;
};
template <typename name_at>
static std::vector<folded_name> fold_names(std::size_t count, name_at name, std::string& text) {
  std::vector<std::size_t> starts(count + 1);
  for (std::size_t i = 0; i < count; ++i) {
    starts[i] = text.size();
    for (const char* c = name(i); *c != '\0'; ++c) text.push_back(fold_ascii(*c));
  }
  starts[count] = text.size();
  std::vector<folded_name> names(count);
  for (std::size_t i = 0; i < count; ++i)
    names[i] = {std::string_view(text).substr(starts[i], starts[i + 1] - starts[i]), i};
  std::sort(names.begin(), names.end(),
            [](const folded_name& a, const folded_name& b) { return a.name < b.name; });
  return names;
}

// Refuses a new name equal to a kept one ignoring case. Kept names are not
// compared with each other: images export such pairs, and keep them.
// Returns 0 or -2 after the message.
static int check_case_against_kept(const pe_info& info, const export_directory_model& model,
                                   const merged_export_directory& merged) {
  std::string old_text;
  std::string new_text;
  const std::vector<folded_name> old_names = fold_names(
      model.names.size(), [&](std::size_t k) { return model.names[k].name.c_str(); }, old_text);
  const std::vector<folded_name> new_names = fold_names(
      static_cast<std::size_t>(info.exports_count),
      [&](std::size_t i) { return merged.new_names.data() + merged.new_name_starts[i]; }, new_text);
  std::size_t k = 0;
  for (const folded_name& n : new_names) {
    while (k < old_names.size() && old_names[k].name < n.name) ++k;
    if (k == old_names.size()) break;
    if (old_names[k].name != n.name) continue;
    const export_entry* entry = info.exports[n.origin];
    std::printf("Entry \"%s\" (.MAP line %ld) equals the image's export \"%s\" ignoring case. Aborting.\n",
                entry->dstname, entry->line, model.names[old_names[k].origin].name.c_str());
    print_hint("Rename the entry in the .MAP file to fix this.\n");
    return STATUS_DUPLICATE_NAME;
  }
  return 0;
}

// Refuses a new name on the address of a kept export (forwarders have none).
// Returns 0 or -3 after the message.
static int check_addresses_against_kept(const pe_info& info, const export_directory_model& model,
                                        const std::vector<std::uint32_t>& rvas) {
  std::vector<std::uint64_t> kept;  // address above slot
  for (std::uint32_t index = 0; index < model.addresses.size(); ++index) {
    if (model.addresses[index] == 0 || is_kept_forwarder(model, index)) continue;
    kept.push_back(std::uint64_t{model.addresses[index]} << 32 | index);
  }
  std::sort(kept.begin(), kept.end());
  for (int i = 0; i < info.exports_count; ++i) {
    auto at =
        std::lower_bound(kept.begin(), kept.end(), std::uint64_t{rvas[static_cast<std::size_t>(i)]} << 32);
    if (at == kept.end() || (*at >> 32) != rvas[static_cast<std::size_t>(i)]) continue;
    const export_entry* entry = info.exports[i];
    std::printf(
        "Entry \"%s\" (.MAP line %ld) shares RVA %08lXh with the image's export of ordinal %lu. "
        "Aborting.\n",
        entry->dstname, entry->line, static_cast<unsigned long>(rvas[static_cast<std::size_t>(i)]),
        static_cast<unsigned long>(model.base + static_cast<std::uint32_t>(*at & 0xFFFFFFFFu)));
    print_hint("Give -a to export several names on one address.\n");
    return STATUS_DUPLICATE_OFFSET;
  }
  return 0;
}

int merge_kept_exports(pe_info& info, const export_directory_model& model, bool aliases,
                       merged_export_directory& merged) {
  long same = merged.same;
  merged = merged_export_directory();
  merged.same = same;
  // One pass over the entries, which lie scattered over megabytes: their
  // addresses, and their names one after the other for every later pass.
  std::vector<std::uint32_t> rvas(static_cast<std::size_t>(info.exports_count));
  merged.new_name_starts.resize(static_cast<std::size_t>(info.exports_count));
  for (int i = 0; i < info.exports_count; ++i) {
    prefetch_export_entry(info.exports, i, info.exports_count);
    const export_entry* entry = info.exports[i];
    resolve_segment_rva(info, entry->seg, entry->offset, rvas[static_cast<std::size_t>(i)]);
    merged.new_name_starts[static_cast<std::size_t>(i)] = merged.new_names.size();
    merged.new_names.append(entry->dstname, std::strlen(entry->dstname) + 1);
  }
  int status = check_case_against_kept(info, model, merged);
  if (status == 0 && !aliases) status = check_addresses_against_kept(info, model, rvas);
  if (status != 0) return status;

  // The highest slot in use: a slot with an address, or one a name lists.
  std::uint32_t used = 0;
  bool any = false;
  for (std::uint32_t index = 0; index < model.addresses.size(); ++index) {
    if (model.addresses[index] != 0) used = index, any = true;
  }
  for (const kept_export_name& name : model.names) {
    if (!any || name.index > used) used = name.index, any = true;
  }
  merged.base = model.base;
  merged.major_version = model.major_version;
  merged.minor_version = model.minor_version;
  // Ordinal 0 cannot be asked for, so new names start at 1 at the least.
  std::uint32_t first = any ? used + 1 : (model.base == 0 ? 1 : 0);
  std::uint64_t last = std::uint64_t{model.base} + first + static_cast<std::uint64_t>(info.exports_count);
  if (info.exports_count > 0 && last - 1 > MAX_EXPORT_ORDINAL) {
    std::printf(
        "The image's exports and the %ld new ones need ordinals up to %llu, more than %lu. Aborting.\n",
        static_cast<long>(info.exports_count), static_cast<unsigned long long>(last - 1),
        static_cast<unsigned long>(MAX_EXPORT_ORDINAL));
    print_hint("Cut the .MAP file to fix this.\n");
    return STATUS_TOO_MANY_ORDINALS;
  }
  // A directory with more names than the readers hold could not be kept or
  // listed again from the output.
  const std::uint64_t names = model.names.size() + static_cast<std::uint64_t>(info.exports_count);
  if (names > static_cast<std::uint64_t>(MAX_EXPORTS)) {
    std::printf(
        "The image's %lu exported names and the %ld new ones make %llu, more than the %d that a run can "
        "read back. Aborting.\n",
        static_cast<unsigned long>(model.names.size()), static_cast<long>(info.exports_count),
        static_cast<unsigned long long>(names), MAX_EXPORTS);
    print_hint("Cut the .MAP file to fix this.\n");
    return STATUS_TOO_MANY_NAMES;
  }
  merged.first_new = first;
  std::uint32_t slots = info.exports_count > 0 ? first + static_cast<std::uint32_t>(info.exports_count)
                                               : static_cast<std::uint32_t>(model.addresses.size());
  if (slots < model.addresses.size()) slots = static_cast<std::uint32_t>(model.addresses.size());
  merged.addresses.assign(slots, 0);
  std::copy(model.addresses.begin(), model.addresses.end(), merged.addresses.begin());
  for (int i = 0; i < info.exports_count; ++i)
    merged.addresses[first + static_cast<std::uint32_t>(i)] = rvas[static_cast<std::size_t>(i)];
  merged.forwarders = &model.forwarders;

  merged.names.reserve(model.names.size() + static_cast<std::size_t>(info.exports_count));
  std::size_t k = 0;
  for (int i = 0; i < info.exports_count; ++i) {
    const char* name = merged.new_names.data() + merged.new_name_starts[static_cast<std::size_t>(i)];
    while (k < model.names.size() && std::strcmp(model.names[k].name.c_str(), name) < 0) {
      merged.names.push_back({model.names[k].name.c_str(), model.names[k].index});
      ++k;
    }
    merged.names.push_back({name, first + static_cast<std::uint32_t>(i)});
  }
  for (; k < model.names.size(); ++k)
    merged.names.push_back({model.names[k].name.c_str(), model.names[k].index});

  std::vector<bool> named(model.addresses.size(), false);
  for (const kept_export_name& name : model.names) named[name.index] = true;
  for (std::uint32_t index = 0; index < model.addresses.size(); ++index) {
    if (is_kept_forwarder(model, index)) {
      ++merged.kept_forwarders;
    } else if (model.addresses[index] != 0 && !named[index]) {
      ++merged.kept_ordinal_only;
    }
  }
  merged.kept_named = static_cast<long>(model.names.size());
  return 0;
}

// ---- the .DEF file ----

// A slot the .DEF lists by ordinal alone: it has an address and no name.
static std::vector<bool> slots_with_names(const merged_export_directory& merged) {
  std::vector<bool> named(merged.addresses.size(), false);
  for (const merged_export_name& name : merged.names) named[name.index] = true;
  return named;
}

static const std::string* slot_forwarder(const merged_export_directory& merged, std::uint32_t index) {
  if (merged.forwarders == nullptr || index >= merged.forwarders->size()) return nullptr;
  const std::string& text = (*merged.forwarders)[index];
  return text.empty() ? nullptr : &text;
}

long kept_def_line_count(const merged_export_directory& merged) {
  std::vector<bool> named = slots_with_names(merged);
  long lines = static_cast<long>(merged.names.size());
  for (std::uint32_t index = 0; index < merged.addresses.size(); ++index)
    if (!named[index] && merged.addresses[index] != 0) ++lines;
  return lines;
}

// The made-up name of an export with only an ordinal: "ordinal_N", with
// more leading '_' while a real name of the directory takes it.
static std::string ordinal_only_name(const merged_export_directory& merged, unsigned long ordinal) {
  std::string name = "ordinal_" + std::to_string(ordinal);
  for (;;) {
    auto at = std::lower_bound(
        merged.names.begin(), merged.names.end(), name,
        [](const merged_export_name& a, const std::string& b) { return std::strcmp(a.name, b.c_str()) < 0; });
    if (at == merged.names.end() || name != at->name) return name;
    name.insert(name.begin(), '_');
  }
}

// Puts the decimal digits of `value`, as %lu does.
static char* put_decimal(char* p, std::uint32_t value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

// One export line: "    NAME @N[ NONAME][ DATA] ; RVA=0x%08lX" or, for a
// forwarder, "    NAME @N[ NONAME] ; forwards to TARGET". Kept names and
// targets hold at most 4095 characters, so a line fits the block's room.
static void write_kept_def_line(text_block& block, const pe_info& info, const merged_export_directory& merged,
                                const char* name, std::uint32_t index, bool noname) {
  const std::string* target = slot_forwarder(merged, index);
  const std::size_t name_length = std::strlen(name);
  // The fixed words and numbers take under 64 bytes.
  char* p = text_block_room(block, 64 + name_length + (target != nullptr ? target->size() : 0));
  p = put_padded_text(put_padded_text(p, "    ", 4), name, name_length);
  p = put_decimal(put_padded_text(p, " @", 2), merged.base + index);
  if (noname) p = put_padded_text(p, " NONAME", 7);
  if (target != nullptr) {
    p = put_padded_text(p, " ; forwards to ", 15);
    p = put_padded_text(p, target->c_str(), target->size());
  } else {
    std::uint32_t rva = merged.addresses[index];
    int slot = get_rva_section_index(rva, info);
    if (slot == 2 || slot == 3) p = put_padded_text(p, " DATA", 5);
    p = put_hex_digits(put_padded_text(p, " ; RVA=0x", 9), rva, 8, true);
  }
  *p++ = '\n';
  text_block_take(block, p);
}

void write_kept_def_text(std::FILE* out, const char* module_file_name, const pe_info& info,
                         const merged_export_directory& merged) {
  std::unique_ptr<char[]> base = file_name_strip_path(module_file_name);
  if (!base) abort_on_memory_error("Memory allocation error!");
  std::fprintf(out, "LIBRARY     %s\n", base.get());
  std::fprintf(out, "\nEXPORTS\n");
  text_block block;
  block.out = out;
  for (const merged_export_name& name : merged.names)
    write_kept_def_line(block, info, merged, name.name, name.index, false);
  std::vector<bool> named = slots_with_names(merged);
  for (std::uint32_t index = 0; index < merged.addresses.size(); ++index) {
    if (named[index] || merged.addresses[index] == 0) continue;
    std::string name = ordinal_only_name(merged, static_cast<unsigned long>(merged.base + index));
    write_kept_def_line(block, info, merged, name.c_str(), index, true);
  }
  flush_text_block(block);
}

int write_kept_def_output(const char* path, const char* module_file_name, const pe_info& info,
                          const merged_export_directory& merged, output_file& out) {
  if (create_text_output(path, out) != 0) return -1;
  write_kept_def_text(out.file, module_file_name, info, merged);
  return 0;
}
