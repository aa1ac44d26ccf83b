// Keeping an image's exports: the merge of its whole export directory (read
// into an export_directory_model) with the sorted .MAP entries into the
// directory the builder writes, and the .DEF text of that directory. Every
// pass sorts once and then walks the lists side by side.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exports/exports.h"

// Ordinals are 16-bit numbers in an import by ordinal.
static constexpr std::uint32_t MAX_EXPORT_ORDINAL = 0xFFFF;

static bool is_kept_forwarder(const export_directory_model& model, std::uint32_t index) {
  return !model.forwarders[index].empty();
}

static char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

static std::string folded_name(const char* name) {
  std::string folded(name);
  for (char& c : folded) c = fold_ascii(c);
  return folded;
}

// Both lists are in byte order, so one walk pairs them.
int drop_kept_exports(pe_info& info, const export_directory_model& model, long& same) {
  std::size_t k = 0;
  int kept = 0;
  for (int i = 0; i < info.exports_count; ++i) {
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

// Refuses a new name equal to a kept one ignoring case. Kept names are not
// compared with each other: images export such pairs, and keep them.
// Returns 0 or -2 after the message.
static int check_case_against_kept(const pe_info& info, const export_directory_model& model) {
  struct folded {
    std::string name;
    std::size_t origin;
  };
  std::vector<folded> old_names;
  old_names.reserve(model.names.size());
  for (std::size_t k = 0; k < model.names.size(); ++k)
    old_names.push_back({folded_name(model.names[k].name.c_str()), k});
  std::vector<folded> new_names;
  new_names.reserve(static_cast<std::size_t>(info.exports_count));
  for (int i = 0; i < info.exports_count; ++i)
    new_names.push_back({folded_name(info.exports[i]->dstname), static_cast<std::size_t>(i)});
  auto by_name = [](const folded& a, const folded& b) { return a.name < b.name; };
  std::sort(old_names.begin(), old_names.end(), by_name);
  std::sort(new_names.begin(), new_names.end(), by_name);
  std::size_t k = 0;
  for (const folded& n : new_names) {
    while (k < old_names.size() && old_names[k].name < n.name) ++k;
    if (k == old_names.size()) break;
    if (old_names[k].name != n.name) continue;
    const export_entry* entry = info.exports[n.origin];
    std::printf("Entry \"%s\" (.MAP line %ld) equals the image's export \"%s\" ignoring case. Aborting.\n",
                entry->dstname, entry->line, model.names[old_names[k].origin].name.c_str());
    print_hint("Rename the entry in the .MAP file to fix this.\n");
    return -2;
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
    return -3;
  }
  return 0;
}

int merge_kept_exports(pe_info& info, const export_directory_model& model, bool aliases,
                       merged_export_directory& merged) {
  long same = merged.same;
  merged = merged_export_directory();
  merged.same = same;
  std::vector<std::uint32_t> rvas(static_cast<std::size_t>(info.exports_count));
  for (int i = 0; i < info.exports_count; ++i)
    resolve_segment_rva(info, info.exports[i]->seg, info.exports[i]->offset,
                        rvas[static_cast<std::size_t>(i)]);
  int status = check_case_against_kept(info, model);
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
    return -4;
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
    const char* name = info.exports[i]->dstname;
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

// One export line: "    NAME @N[ NONAME][ DATA] ; RVA=0x%08lX" or, for a
// forwarder, "    NAME @N[ NONAME] ; forwards to TARGET".
static void write_kept_def_line(std::FILE* out, const pe_info& info, const merged_export_directory& merged,
                                const char* name, std::uint32_t index, bool noname) {
  unsigned long ordinal = static_cast<unsigned long>(merged.base + index);
  std::fprintf(out, "    %s @%lu%s", name, ordinal, noname ? " NONAME" : "");
  const std::string* target = slot_forwarder(merged, index);
  if (target != nullptr) {
    std::fprintf(out, " ; forwards to %s\n", target->c_str());
    return;
  }
  std::uint32_t rva = merged.addresses[index];
  int slot = get_rva_section_index(rva, info);
  std::fprintf(out, "%s ; RVA=0x%08lX\n", slot == 2 || slot == 3 ? " DATA" : "",
               static_cast<unsigned long>(rva));
}

void write_kept_def_text(std::FILE* out, const char* module_file_name, const pe_info& info,
                         const merged_export_directory& merged) {
  std::unique_ptr<char[]> base = file_name_strip_path(module_file_name);
  if (!base) abort_on_memory_error("Memory allocation error!");
  std::fprintf(out, "LIBRARY     %s\n", base.get());
  std::fprintf(out, "\nEXPORTS\n");
  for (const merged_export_name& name : merged.names)
    write_kept_def_line(out, info, merged, name.name, name.index, false);
  std::vector<bool> named = slots_with_names(merged);
  for (std::uint32_t index = 0; index < merged.addresses.size(); ++index) {
    if (named[index] || merged.addresses[index] == 0) continue;
    std::string name = ordinal_only_name(merged, static_cast<unsigned long>(merged.base + index));
    write_kept_def_line(out, info, merged, name.c_str(), index, true);
  }
}

int write_kept_def_output(const char* path, const char* module_file_name, const pe_info& info,
                          const merged_export_directory& merged, output_file& out) {
  if (create_text_output(path, out) != 0) return -1;
  write_kept_def_text(out.file, module_file_name, info, merged);
  return 0;
}
