// The module-definition (.DEF) file written at the end of a normal run: the
// library name, then one line per export in sorted order with its RVA.
#include <cstdio>
#include <cstring>
#include <new>

#include "exports/exports.h"
#include "io/file_names.h"
#include "io/messages.h"
#include "io/output_file.h"
#include "io/text_lines.h"
#include "pe/pe_headers.h"
#include "pe/pe_info.h"
#include "records/export_record.h"

int get_def_format(const char* text) { return text != nullptr && std::strcmp(text, "mslib") == 0 ? 1 : 0; }

// Entry lines read "    %-36s ; RVA=0x%08lX\n", or in the mslib format
// "    %s DATA ; RVA=0x%08lX\n" for segments 2 and 3 and "    %s ; RVA=0x%08lX\n"
// for the others.
void write_def_text(std::FILE* out, const char* module_file_name, const pe_info& info, int format) {
  std::unique_ptr<char[]> base = file_name_strip_path(module_file_name);
  if (!base) abort_on_memory_error("Memory allocation error!");
  std::fprintf(out, "LIBRARY     %s\n", base.get());
  std::fprintf(out, "\nEXPORTS\n");
  text_block block;
  block.out = out;
  for (int i = 0; i < info.exports_count; ++i) {
    prefetch_export_entry(info.exports, i, info.exports_count);
    const export_entry* entry = info.exports[i];
    if (entry == nullptr) continue;
    std::uint32_t rva = 0;
    resolve_segment_rva(info, entry->seg, entry->offset, rva);
    const std::size_t length = bounded_text_length(entry->dstname, EXPORT_NAME_FIELD);
    char* p = text_block_room(block, EXPORT_NAME_FIELD + 64);
    p = put_padded_text(p, "    ", 4);
    if (format != 1) {
      p = put_padded_text(p, entry->dstname, length, 36);
    } else {
      p = put_padded_text(p, entry->dstname, length);
      if (entry->seg == 2 || entry->seg == 3) p = put_padded_text(p, " DATA", 5);
    }
    p = put_padded_text(p, " ; RVA=0x", 9);
    p = put_hex_digits(p, rva, 8, true);
    *p++ = '\n';
    text_block_take(block, p);
  }
  flush_text_block(block);
}

int write_def_output(const char* path, const char* module_file_name, const pe_info& info, int format,
                     output_file& out) {
  int status = check_export_segments(info);
  if (status != 0) return status;
  if (create_text_output(path, out) != 0) return -1;
  write_def_text(out.file, module_file_name, info, format);
  return 0;
}

void print_def_written(const pe_info& info) {
  std::printf("Written %ld names into .DEF file.\n", static_cast<long>(info.exports_count));
}
