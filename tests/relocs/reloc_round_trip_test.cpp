// Relocations extracted from an image and fed back, as users do it, on
// small crafted images of the shapes that real ones come in: a .reloc that
// its blocks fill exactly (firmware drivers, which have no room for an end
// marker), a .reloc that holds one block of padding alone (EFI tool chains
// add it so that the image reads as movable), a block whose size is damage,
// and the full list of 524287 entries. Each rebuilt image must list what
// it listed before, and llvm-readobj must read the blocks the same way.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pe/pe_headers.h"
#include "support/image_builder.h"
#include "support/le_bytes.h"
#include "support/process_runner.h"
#include "support/readers.h"
#include "support/toolchain.h"

namespace {

const char one_export_map[] = "  0001:00000010   first\n";

// The lines of an .RMAP after its three comment lines and the blank line.
std::string rmap_entries(const std::string& text) {
  std::size_t at = text.find("\n\n");
  return at == std::string::npos ? text : text.substr(at + 2);
}

std::uint32_t entry5_size(const std::vector<std::uint8_t>& image) {
  const std::uint32_t nt = read_int32_le_buf(image.data() + DOS_NEW_HEADER_OFFSET_FIELD);
  return read_int32_le_buf(image.data() + nt + NT_DATA_DIRECTORY +
                           DATADIR_ENTRY_SIZE * IMAGE_DIRECTORY_ENTRY_BASERELOC + 4);
}

struct round_trip_case {
  const char* name;
  test_image_desc desc;
  std::uint32_t reloc_raw;  // where the blocks go
  std::vector<std::uint8_t> blocks;
  std::string want_entries;               // what extract mode lists
  std::uint32_t want_entry5;              // entry 5's size after the rebuild
  std::vector<std::uint8_t> want_blocks;  // the rebuilt blocks, at the same place
};

// Low alignment, as firmware drivers have it: addresses equal file offsets,
// and .reloc (0x40 bytes, filled by one block) is followed by .data, so it
// can neither grow in place nor take the end marker.
round_trip_case exactly_filled() {
  round_trip_case c{"a .reloc that its blocks fill exactly", {}, 0x600, {}, {}, 0x40, {}};
  c.desc.file_alignment = 0x20;
  c.desc.section_alignment = 0x20;
  c.desc.sections = {{".text", 0x400, 0x200, 0x400, 0x200, 0x60000020},
                     {".reloc", 0x600, 0x40, 0x600, 0x40, 0x42000040},
                     {".data", 0x640, 0x40, 0x640, 0x40, 0xC0000040}};
  c.desc.directories = {{IMAGE_DIRECTORY_ENTRY_BASERELOC, 0x600, 0x40}};
  le_bytes b;
  b.block(0, 0x40);
  for (std::uint32_t k = 0; k < 28; ++k) {
    b.u16(0x3000 | (0x400 + 4 * k));
    char line[64];
    std::snprintf(line, sizeof line, "  0001:%08X       HIGHLOW  ; RVA=0x%08X\n", 4 * k, 0x400 + 4 * k);
    c.want_entries += line;
  }
  c.blocks = b.bytes;
  c.want_blocks = b.bytes;
  return c;
}

// One block with one ABSOLUTE entry, 10 bytes, at a page in no section; the
// rebuild writes it as a block of 12 (the entry and the builder's padding).
round_trip_case padding_alone() {
  round_trip_case c{"a .reloc of one block of padding alone", default_test_image(), 0xA00, {}, {}, 12, {}};
  c.desc.directories = {{IMAGE_DIRECTORY_ENTRY_BASERELOC, 0x3000, 10}};
  c.blocks = le_bytes().block(0, 10).u16(0).bytes;
  c.want_entries = "  0001:FFFFF000       ABSOLUTE ; RVA=0x00000000\n";
  c.want_blocks = le_bytes().block(0, 12).u16(0).u16(0).bytes;
  return c;
}

// A block of padding alone beside an ordinary block: each comes back.
round_trip_case padding_beside_a_block() {
  round_trip_case c{
      "a block of padding alone after an ordinary one", default_test_image(), 0xA00, {}, {}, 24, {}};
  c.desc.directories = {{IMAGE_DIRECTORY_ENTRY_BASERELOC, 0x3000, 22}};
  c.blocks = le_bytes().block(0x1000, 12).u16(0x3010).u16(0).block(0x2000, 10).u16(0x0004).bytes;
  c.want_entries =
      "  0001:00000010       HIGHLOW  ; RVA=0x00001010\n"
      "  0002:00000004       ABSOLUTE ; RVA=0x00002004\n";
  c.want_blocks = le_bytes().block(0x1000, 12).u16(0x3010).u16(0).block(0x2000, 12).u16(0x0004).u16(0).bytes;
  return c;
}

TEST(RelocRoundTrip, ExtractedListsRebuildTheSameBlocks) {
  KOLVANT_NEED_TOOLS("llvm-readobj");
  for (const round_trip_case& c : {exactly_filled(), padding_alone(), padding_beside_a_block()}) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    std::vector<std::uint8_t> image = build_test_image(c.desc);
    std::fill(image.begin() + c.reloc_raw, image.begin() + c.reloc_raw + 0x40, std::uint8_t{0});
    std::copy(c.blocks.begin(), c.blocks.end(), image.begin() + c.reloc_raw);
    ASSERT_TRUE(write_test_file(dir.file("in.dll"), image));
    ASSERT_TRUE(write_text_file(dir.file("in.map"), one_export_map));

    process_result x = run_kolvant_process(dir.path, {"-x", "-r", "in.rmap", "-m", "x.map", "in.dll"});
    ASSERT_EQ(0, x.exit_code) << x.out;
    EXPECT_EQ(c.want_entries, rmap_entries(read_text_file(dir.file("in.rmap"))));

    process_result run =
        run_kolvant_process(dir.path, {"-r", "in.rmap", "-m", "in.map", "-o", "out.dll", "in.dll"});
    ASSERT_EQ(0, run.exit_code) << run.out;
    // The .reloc that the blocks fit is used as it is: not grown, not renamed.
    EXPECT_EQ(std::string::npos, normalize_line_ends(run.out).find("Section '.reloc'")) << run.out;
    const std::vector<std::uint8_t> out = read_test_file(dir.file("out.dll"));
    ASSERT_GE(out.size(), c.reloc_raw + c.want_blocks.size());
    EXPECT_EQ(c.want_blocks, std::vector<std::uint8_t>(out.begin() + c.reloc_raw,
                                                       out.begin() + c.reloc_raw + c.want_blocks.size()));
    EXPECT_EQ(c.want_entry5, entry5_size(out));

    readobj_image before, after;
    ASSERT_TRUE(read_with_readobj(dir.file("in.dll"), before));
    ASSERT_TRUE(read_with_readobj(dir.file("out.dll"), after));
    EXPECT_EQ(before.relocs, after.relocs);

    process_result back =
        run_kolvant_process(dir.path, {"-x", "-r", "back.rmap", "-m", "back.map", "out.dll"});
    ASSERT_EQ(0, back.exit_code) << back.out;
    EXPECT_EQ(c.want_entries, rmap_entries(read_text_file(dir.file("back.rmap"))));
  }
}

// A block size that no walk can take (here 0x9160BC19, as in a .reloc whose
// raw data lies in another section's) is damage: the run fails and writes
// no .RMAP, and the size is shown as the unsigned number it is.
TEST(RelocRoundTrip, DamagedBlockFailsTheExtract) {
  scratch_dir dir;
  test_image_desc desc = default_test_image();
  desc.directories = {{IMAGE_DIRECTORY_ENTRY_BASERELOC, 0x3000, 0x200}};
  std::vector<std::uint8_t> image = build_test_image(desc);
  const std::vector<std::uint8_t> blocks = le_bytes().block(0x1000, 0x9160BC19).u16(0x3010).bytes;
  std::copy(blocks.begin(), blocks.end(), image.begin() + 0xA00);
  ASSERT_TRUE(write_test_file(dir.file("in.dll"), image));
  process_result x = run_kolvant_process(dir.path, {"-x", "-r", "in.rmap", "-m", "x.map", "in.dll"});
  EXPECT_EQ(9, x.exit_code) << x.out;
  EXPECT_NE(std::string::npos,
            normalize_line_ends(x.out).find(
                "Relocations block at RAW 00000A00h (2439035929 bytes) runs past the end of the base "
                "relocation directory (512 bytes)!\nPreparing data for Relocations Map file failed.\n"))
      << x.out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("in.rmap")));
}

// The full list: 512 pages of 1024 HIGHLOW entries but the last, whose odd
// count gets a padding entry. The image the run writes extracts again into
// the list it was built from.
TEST(RelocRoundTrip, FullListExtractsAgain) {
  scratch_dir dir;
  test_image_desc desc;
  desc.sections = {{".text", 0x1000, 0x200000, 0, 0x200, 0x60000020}};
  ASSERT_TRUE(write_test_file(dir.file("in.dll"), build_test_image(desc)));
  ASSERT_TRUE(write_text_file(dir.file("in.map"), one_export_map));
  std::string entries;
  entries.reserve(static_cast<std::size_t>(MAX_RELOCATIONS) * 48);
  for (std::uint32_t k = 0; k < static_cast<std::uint32_t>(MAX_RELOCATIONS); ++k) {
    char line[64];
    std::snprintf(line, sizeof line, "  0001:%08X       HIGHLOW  ; RVA=0x%08X\n", 4 * k, 0x1000 + 4 * k);
    entries += line;
  }
  ASSERT_TRUE(write_text_file(dir.file("in.rmap"), entries));
  process_result run =
      run_kolvant_process(dir.path, {"-r", "in.rmap", "-m", "in.map", "-o", "out.dll", "in.dll"});
  ASSERT_EQ(0, run.exit_code) << run.out;
  EXPECT_NE(std::string::npos, normalize_line_ends(run.out).find("Placed 524287 relocations in .DLL.\n"))
      << run.out;
  process_result back = run_kolvant_process(dir.path, {"-x", "-r", "back.rmap", "-m", "back.map", "out.dll"});
  ASSERT_EQ(0, back.exit_code) << back.out;
  EXPECT_TRUE(entries == rmap_entries(read_text_file(dir.file("back.rmap")))) << "the list differs";
}

}  // namespace
