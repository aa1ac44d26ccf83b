// One run of the tool: the phases of a normal or an extract run in their
// fixed order, the messages between them, and the exit codes. This is the
// only place where statuses become exit codes.
#include <cstdio>

#include "cli/cli.h"
#include "exports/exports.h"
#include "io/image_file.h"
#include "io/messages.h"
#include "io/output_file.h"
#include "io/status.h"
#include "pe/image_checksum.h"
#include "pe/image_signature.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/export_record.h"
#include "records/reloc_record.h"
#include "relocs/relocs.h"

namespace {

// Names both entries of the pair that shares an address, and the way to
// keep both.
void note_duplicate_offset(const prog_options& opts, int duplicate) {
  const export_entry& first = *peinfo.exports[duplicate];
  for (int i = 0; i < peinfo.exports_count; ++i) {
    const export_entry* other = peinfo.exports[i];
    if (i == duplicate || other == nullptr || other->seg != first.seg || other->offset != first.offset)
      continue;
    std::fprintf(
        stderr,
        "Note: '%s' (line %ld) and '%s' (line %ld) of '%s' share the address %04X:%08lX. Remove one of "
        "the two lines, or give -a (--aliases) to export both names at that address.\n",
        first.srcname, first.line, other->srcname, other->line, opts.mapfname.get(),
        static_cast<unsigned>(first.seg), static_cast<unsigned long>(first.offset));
    return;
  }
}

// The duplicate-name check over the sorted list. Returns 0 or the exit
// code of the refusal.
int check_duplicate_names() {
  int duplicate = find_dupename(peinfo.exports, peinfo.exports_count);
  if (duplicate >= 0) {
    print_hint("Duplicate entry name found!\n");
    std::printf("Entry \"%s\" duplicates. Aborting.\n", peinfo.exports[duplicate]->dstname);
    print_hint("Remove duplicated entry from .MAP file to fix this.\n");
    return EXIT_DUPLICATE_NAME;
  }
  return 0;
}

// The duplicate-address check over the list. Returns 0 or the exit code.
int check_duplicate_offsets(const prog_options& opts) {
  // With -a, names on one address are aliases, each with its own ordinal.
  int duplicate = opts.aliases ? -1 : find_dupeoffs(peinfo.exports, peinfo.exports_count);
  if (duplicate >= 0) {
    print_hint("Duplicate entry offset found!\n");
    std::printf("Offset 0x%08lX duplicates. Aborting.\n",
                static_cast<unsigned long>(peinfo.exports[duplicate]->offset));
    print_hint("Remove duplicated entry from .MAP file to fix this.\n");
    note_duplicate_offset(opts, duplicate);
    return EXIT_DUPLICATE_OFFSET;
  }
  return 0;
}

// The exported names, with the prefix, in the order the directory lists them.
void name_and_sort_exports(const prog_options& opts) {
  export_fill_dstnames(peinfo.exports, peinfo.exports_count, opts.funcpfx);
  export_sort(peinfo.exports, peinfo.exports_count);
  print_hint("Entries are now sorted in memory.\n");
}

// What a normal run does to the .MAP's entries once they are read and
// checked against the image, before the export section is built: the
// exported names, the sort, and the duplicate checks on the sorted list.
// Returns 0 or the exit code of the refusal.
int prepare_exports(const prog_options& opts) {
  name_and_sort_exports(opts);
  int code = check_duplicate_names();
  if (code == 0) code = check_duplicate_offsets(opts);
  return code;
}

// The same steps with -k: the .MAP's names (the prefix goes on them alone)
// checked among themselves and merged into the image's own directory.
// Returns 0 or the exit code of the refusal.
int prepare_kept_exports(const prog_options& opts, const export_directory_model& model,
                         merged_export_directory& merged) {
  name_and_sort_exports(opts);
  // The image's own names leave the list first: they are checked against
  // each other by no rule, as the image keeps them.
  if (status_failed(drop_kept_exports(peinfo, model, merged.same))) return EXIT_DUPLICATE_NAME;
  int code = check_duplicate_names();
  if (code != 0) return code;
  int status = merge_kept_exports(peinfo, model, opts.aliases, merged);
  if (status == STATUS_DUPLICATE_NAME) return EXIT_DUPLICATE_NAME;
  if (status == STATUS_DUPLICATE_OFFSET) return EXIT_DUPLICATE_OFFSET;
  if (status_failed(status)) return EXIT_IMAGE;
  code = check_duplicate_offsets(opts);
  if (code != 0) return code;
  std::printf(
      "Kept the image's %ld named exports, %ld forwarders and %ld exports with only an ordinal; "
      "%ld .MAP entries are exported already, %ld are new.\n",
      merged.kept_named, merged.kept_forwarders, merged.kept_ordinal_only, merged.same,
      static_cast<long>(peinfo.exports_count));
  return 0;
}

// Reads the directory that -k keeps. Sets `keeping` when there is one.
// Returns 0 or the exit code of the refusal.
int read_kept_exports(const image_buffer& image, std::uint32_t length, export_directory_model& model,
                      bool& keeping) {
  int status = read_export_directory_model(image.get(), length, peinfo, model);
  keeping = status == STATUS_OK;
  if (status == STATUS_NO_EXPORT_DIRECTORY) {
    std::fputs(
        "The image has no export directory, so -k keeps nothing: the .MAP entries alone are exported.\n",
        stderr);
    return 0;
  }
  return status_failed(status) ? EXIT_IMAGE : 0;
}

// Whether data-directory entry 0 points at an export directory.
bool has_export_directory(const std::uint8_t* image, const pe_info& info) {
  std::uint32_t rva = 0, size = 0;
  read_data_directory_entry(image, info, IMAGE_DIRECTORY_ENTRY_EXPORT, rva, size);
  return rva != 0 && size != 0;
}

// The image's own blocks leave no room in .reloc for the guard table
// pointer's block: they are read back and written again with that block
// planned among them, so that the layout step makes the room. Returns 0,
// or STATUS_REFUSED after the message of the step that refused.
int rebuild_relocations_with_guard_field(image_buffer& image, std::uint32_t& length) {
  relocation_entry guard_field;
  bool wanted = false;
  int status = guard_cf_field_relocation(image.get(), length, peinfo, guard_field, wanted);
  if (status_failed(status) || !wanted) return STATUS_REFUSED;
  std::puts(
      "Section '.reloc' has no room for the base relocation of the Control Flow Guard table's address; its "
      "blocks are written again with it.");
  int skipped = 0;
  status = read_relocations_section(image.get(), length, peinfo, &skipped);
  if (status_failed(status)) return STATUS_REFUSED;
  // Blocks written again without an entry of the image's own would change
  // what the loader fixes up.
  if (skipped != 0) {
    std::printf("%d base relocations of the image lie in no section and cannot be written again!\n", skipped);
    print_hint("Rebuild the relocations with -r from an .RMAP file that lists the table's address.\n");
    return STATUS_REFUSED;
  }
  relocation_sort(peinfo.relocations, peinfo.relocations_count);
  if (status_failed(create_or_update_relocation_section(image, length, peinfo, &guard_field)))
    return STATUS_REFUSED;
  return STATUS_OK;
}

int run_normal(const prog_options& opts, image_buffer& image, std::uint32_t& length) {
  int count = read_map(opts.mapfname.get(), peinfo.exports);
  if (count < 0) return EXIT_INPUT;
  peinfo.exports_count = count;
  // Before the duplicate checks, so that a list made for another image, or
  // extract mode's placeholders, is named for what it is.
  if (status_failed(check_map_entries(image.get(), peinfo))) return EXIT_IMAGE;
  // Looked up before the list is sorted and before anything changes; the
  // image's section addresses stay as they are through the later steps.
  entry_choice entry;
  if (opts.entry != nullptr && status_failed(resolve_entry_option(opts.entry, image.get(), peinfo, entry)))
    return EXIT_IMAGE;
  export_directory_model model;
  merged_export_directory merged;
  bool keeping = false;
  int code = opts.keep_exports ? read_kept_exports(image, length, model, keeping) : 0;
  if (code != 0) return code;
  code = keeping ? prepare_kept_exports(opts, model, merged) : prepare_exports(opts);
  if (code != 0) return code;
  if (!entry.given) warn_kept_program_entry(image.get(), peinfo, opts.inpfname.get());
  if (status_failed(pe_file_characteristics_flag_set(image.get(), length, peinfo, IMAGE_FILE_DLL, 0)))
    return EXIT_IMAGE;
  // The kept directory keeps its module name too, unless -n names another.
  const char* module_name = keeping && !opts.modname_named && model.has_module_name
                                ? model.module_name.c_str()
                                : opts.modname.get();
  // The guard table is planned from the image as it came, before the export
  // section is built with room for it behind the export data, and written
  // once that data is in place. Any entry whose segment names no section has
  // already been refused, so the plan reports after the segment check and
  // before the export section's own checks.
  guard_cf_table guard;
  if (status_failed(plan_guard_cf_table(image.get(), length, peinfo, guard))) return EXIT_IMAGE;
  std::uint32_t export_end = 0;
  int built = keeping ? create_or_update_kept_export_section(image, length, module_name, peinfo, merged,
                                                             guard_cf_tail(guard), &export_end)
                      : create_or_update_export_section(image, length, module_name, peinfo,
                                                        guard_cf_tail(guard), &export_end);
  if (status_failed(built)) return EXIT_IMAGE;
  if (status_failed(write_guard_cf_table(image.get(), length, peinfo, guard, export_end))) return EXIT_IMAGE;
  if (opts.rmapfname) {
    // A named list that cannot be used fails the run: writing the image with
    // its old relocations would pass a failure off as success.
    int relocations = read_rmap(opts.rmapfname.get(), peinfo.relocations, peinfo.relocation_lines);
    if (relocations < 0) return EXIT_INPUT;
    peinfo.relocations_count = relocations;
    bool in_order = false;
    relocation_overlap_sweep swept;
    if (status_failed(check_relocation_entries(image.get(), peinfo, &in_order, &swept))) return EXIT_IMAGE;
    // A list in order, as extract mode writes it, needs no sorting pass, and
    // its overlaps were looked for in the pass that found it in order.
    if (!in_order) relocation_sort(peinfo.relocations, peinfo.relocations_count, &peinfo.relocation_lines);
    if (status_failed(check_relocation_overlaps(peinfo, in_order ? &swept : nullptr))) return EXIT_IMAGE;
    // The guard table's pointer needs its relocation among the blocks, so
    // that the section is sized for it with the rest.
    relocation_entry guard_field;
    bool guard_wanted = false;
    if (status_failed(guard_cf_field_relocation(image.get(), length, peinfo, guard_field, guard_wanted)))
      return EXIT_IMAGE;
    // An empty list for an image that needs none (what extract mode writes
    // for it) leaves it without relocations, as it came.
    if (peinfo.relocations_count == 0 && !guard_wanted &&
        classify_relocation_absence(image.get(), peinfo) == RELOCATIONS_NONE_NEEDED) {
      std::fprintf(stderr,
                   "Note: '%s' lists no relocations and '%s' needs none: no .reloc section is added.\n",
                   opts.rmapfname.get(), opts.inpfname.get());
    } else if (status_failed(create_or_update_relocation_section(image, length, peinfo,
                                                                 guard_wanted ? &guard_field : nullptr))) {
      return EXIT_IMAGE;
    }
  }
  // The loader calls the entry point directly, not through a guarded
  // indirect call, so the guard table need not list it.
  if (entry.given) apply_entry_choice(image.get(), peinfo, entry);
  // What Windows checks and Wine does not: a rebased guard table, the
  // CheckSum, and the signature that no edit leaves valid.
  bool no_room = false;
  if (status_failed(
          ensure_guard_cf_relocation(image.get(), length, peinfo, opts.rmapfname ? nullptr : &no_room)))
    return EXIT_IMAGE;
  if (no_room && rebuild_relocations_with_guard_field(image, length) != 0) return EXIT_IMAGE;
  update_pe_checksum(image.get(), length, peinfo);
  warn_broken_signature(image.get(), length, peinfo);
  // The image and its .DEF file are one result: both are written in full
  // before either target is replaced, the .DEF first, so that no failure
  // can leave a replaced input image beside a missing .DEF.
  output_file image_out;
  output_file def_out;
  if (status_failed(write_image_output(opts.outfname.get(), image, length, image_out))) return EXIT_WRITE;
  int def_status =
      keeping ? write_kept_def_output(opts.deffname.get(), opts.outfname.get(), peinfo, merged, def_out)
              : write_def_output(opts.deffname.get(), opts.outfname.get(), peinfo,
                                 get_def_format(opts.deffmt.get()), def_out);
  if (status_failed(def_status)) return EXIT_WRITE;
  if (status_failed(commit_outputs_together(def_out, opts.deffname.get(), image_out, opts.outfname.get())))
    return EXIT_WRITE;
  if (keeping) {
    std::printf("Written %ld names into .DEF file.\n", kept_def_line_count(merged));
  } else {
    print_def_written(peinfo);
  }
  return EXIT_DONE;
}

// The end of an extract run with --read-exports: the image's own named
// exports as a .MAP that a normal run takes back. Returns the exit code.
int extract_export_list(const prog_options& opts, const image_buffer& image, std::uint32_t length,
                        int pending) {
  export_directory_notes notes;
  int status = list_export_directory(image.get(), length, peinfo, notes);
  // An image without exports has nothing to list; a damaged one is an error.
  if (status == STATUS_NO_EXPORT_DIRECTORY) return pending;
  if (status_failed(status)) return EXIT_IMAGE;
  // The same rule as for the placeholders, but the user asked for this list:
  // a script must not go on to edit an old file as if it were the new one.
  // Checked before the report, which speaks of the .MAP as written.
  if (peinfo.exports_count > 0 && !opts.map_named && output_target_exists(opts.mapfname.get())) {
    std::printf("The .MAP file '%s' exists and is not replaced; name it with -m to write the export list.\n",
                opts.mapfname.get());
    return EXIT_USAGE;
  }
  report_export_directory(peinfo, notes);
  if (peinfo.exports_count < 1) return pending;
  if (status_failed(create_map(opts.mapfname.get(), opts.outfname.get(), peinfo, notes.header.c_str()))) {
    std::puts("Creating Exports Map file failed.");
    return EXIT_USAGE;
  }
  return pending;
}

int run_extract(const prog_options& opts, const image_buffer& image, std::uint32_t length) {
  int pending = EXIT_DONE;
  const relocation_absence absence =
      opts.rmapfname ? classify_relocation_absence(image.get(), peinfo) : RELOCATIONS_PRESENT;
  if (!opts.rmapfname) {
    std::puts("No Relocations Map file creation requested.");
    print_hint("To create relocation file from existing PE data, use -r<file> option.\n");
  } else if (absence == RELOCATIONS_NONE_NEEDED) {
    // Its list is known to be empty: an .RMAP with no entry feeds it back.
    peinfo.relocations_count = 0;
    std::fprintf(
        stderr,
        "Note: '%s' has no base relocations and needs none (no .reloc, data-directory entry 5 empty, "
        "IMAGE_FILE_RELOCS_STRIPPED clear); '%s' lists none.\n",
        opts.inpfname.get(), opts.rmapfname.get());
    if (status_failed(create_rmap(opts.rmapfname.get(), opts.outfname.get(), peinfo))) {
      std::puts("Creating Relocations Map file failed.");
      pending = EXIT_WRITE;
    }
  } else if (status_failed(read_relocations_section(image.get(), length, peinfo))) {
    std::puts("Preparing data for Relocations Map file failed.");
    if (absence == RELOCATIONS_STRIPPED)
      std::fprintf(
          stderr,
          "Note: '%s' has IMAGE_FILE_RELOCS_STRIPPED set: the linker removed its relocations, and they "
          "cannot be read back. Link it once more with relocations and extract the .RMAP from that "
          "image (README, \"Turning an EXE into a DLL\", Relocations).\n",
          opts.inpfname.get());
    pending = EXIT_IMAGE;
  } else if (status_failed(create_rmap(opts.rmapfname.get(), opts.outfname.get(), peinfo))) {
    std::puts("Creating Relocations Map file failed.");
    pending = EXIT_WRITE;
  }
  if (opts.read_exports) return extract_export_list(opts, image, length, pending);
  int status = read_exports_section(image.get(), length, peinfo);
  if (has_export_directory(image.get(), peinfo))
    std::fprintf(stderr,
                 "Note: '%s' has an export directory; give --read-exports to write its own exports to the "
                 ".MAP file instead of placeholders.\n",
                 opts.inpfname.get());
  // Without .edata there is simply nothing to list; a damaged one is an error.
  if (status == STATUS_NO_EXPORT_DIRECTORY) return pending;
  if (status_failed(status)) return EXIT_IMAGE;
  if (peinfo.exports_count < 1) return pending;
  // The default name is the user's own export list in a normal run; the
  // placeholders must not replace it unless asked to by name.
  if (!opts.map_named && output_target_exists(opts.mapfname.get())) {
    std::printf(
        "The .MAP file '%s' exists and is not replaced; name it with -m to write the placeholder list.\n",
        opts.mapfname.get());
    return pending;
  }
  if (status_failed(create_map(opts.mapfname.get(), opts.outfname.get(), peinfo))) {
    std::puts("Creating Exports Map file failed.");
    return EXIT_USAGE;
  }
  return pending;
}

// One file named in a run, with what the run does with it.
struct path_role {
  const char* role;  // as messages name it
  const char* path;
  bool written;
};

// Refuses a run in which a file would be written over another of its
// files: two outputs, or an output and an input, that are one file. In a
// normal run the output image may be the input image (the in-place run),
// also where that file is the .MAP or .RMAP file as well.
// In extract mode a file at the .MAP file's default name is the user's own
// list, kept like an input. Returns 0 or the exit code of the refusal,
// before anything is read or written.
int refuse_shared_files(const prog_options& opts) {
  path_role roles[5];
  int count = 0;
  if (extract) {
    if (opts.rmapfname) roles[count++] = {".RMAP file", opts.rmapfname.get(), true};
    bool map_written = opts.map_named || !output_target_exists(opts.mapfname.get());
    roles[count++] = {".MAP file", opts.mapfname.get(), map_written};
    roles[count++] = {"input image", opts.inpfname.get(), false};
  } else {
    roles[count++] = {"output image", opts.outfname.get(), true};
    roles[count++] = {".DEF file", opts.deffname.get(), true};
    roles[count++] = {"input image", opts.inpfname.get(), false};
    roles[count++] = {".MAP file", opts.mapfname.get(), false};
    if (opts.rmapfname) roles[count++] = {".RMAP file", opts.rmapfname.get(), false};
  }
  // Each path is looked up once: resolving one walks its links and directories.
  path_identity ids[5];
  for (int i = 0; i < count; ++i) identify_path(roles[i].path, ids[i]);
  // The in-place run writes the input image, whatever else the run reads
  // from it (roles 0 and 2 of a normal run).
  const bool in_place = !extract && identities_name_one_file(ids[0], ids[2]);
  for (int i = 0; i < count; ++i) {
    for (int j = i + 1; j < count; ++j) {
      if (!roles[i].written && !roles[j].written) continue;
      if (in_place && i == 0 && !roles[j].written) continue;
      if (!identities_name_one_file(ids[i], ids[j])) continue;
      std::printf("The %s '%s' and the %s '%s' are one file; nothing is written.\n", roles[i].role,
                  roles[i].path, roles[j].role, roles[j].path);
      print_hint("Give each output a name of its own with -o, -f, -m or -r.\n");
      return EXIT_USAGE;
    }
  }
  return 0;
}

}  // namespace

int run_kolvant(int argc, char** argv) {
  prog_options opts;
  int accepted = load_command_line_options(opts, argc, argv);
  if (accepted == OPTIONS_HELP || accepted == OPTIONS_VERSION) {
    show_head();
    if (accepted == OPTIONS_HELP) show_usage(argc > 0 ? argv[0] : nullptr);
    return EXIT_DONE;
  }
  if (!accepted) {
    show_head();
    show_usage(argc > 0 ? argv[0] : nullptr);
    return EXIT_USAGE;
  }
  if (verbose) show_head();
  // A bad fixed time stamp stops a normal run before anything is read or written.
  if (!extract && status_failed(check_source_date_epoch())) return EXIT_USAGE;
  empty_export_slots(peinfo);
  if (!opts.inpfname || !opts.mapfname || !opts.deffname || !opts.outfname || !opts.modname)
    abort_on_memory_error("Memory allocation error!");
  guard_run_outputs();
  int shared = refuse_shared_files(opts);
  if (shared != 0) return shared;

  image_buffer image;
  std::int32_t loaded = read_file_to_memory(opts.inpfname.get(), image);
  if (loaded < 0) return EXIT_INPUT;
  std::uint32_t length = static_cast<std::uint32_t>(loaded);
  // The header parse reads only what the tool needs and so passes some files
  // that the loader would refuse outright; this says what they lack.
  const std::string fault = describe_pe_signature_fault(image.get(), length);
  if (!fault.empty())
    std::fprintf(stderr, "Note: '%s' is not a PE image: %s.\n", opts.inpfname.get(), fault.c_str());
  if (status_failed(read_sections_list(image.get(), length, peinfo))) return EXIT_IMAGE;
  // opts and the image are released by their owners on every way out.
  return extract ? run_extract(opts, image, length) : run_normal(opts, image, length);
}
