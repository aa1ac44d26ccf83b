#include "support/export_lists.h"

#include <cstdio>
#include <memory>

#include "exports/exports.h"
#include "pe/pe_info.h"
#include "records/export_record.h"

void add_export(std::uint16_t seg, std::uint32_t offset, const std::string& dstname,
                const std::string& srcname) {
  export_entry* entry = new_export_entry(peinfo);
  entry->seg = seg;
  entry->offset = offset;
  entry->srcname = store_export_name(peinfo, srcname.data(), srcname.size());
  entry->dstname = store_export_name(peinfo, dstname.data(), dstname.size());
  peinfo.exports[peinfo.exports_count++] = entry;
}

void add_export(std::uint16_t seg, std::uint32_t offset, const std::string& name) {
  add_export(seg, offset, name, name);
}
