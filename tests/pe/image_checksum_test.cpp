// The optional header's CheckSum after a run, judged by pefile's
// generate_checksum on images from lld-link and mingw-w64, 32- and 64-bit:
// a nonzero CheckSum set before the run must be the checksum of the written
// file, whatever the run added or moved; a zero one stays zero.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pe/pe_headers.h"
#include "support/image_builder.h"
#include "support/le_bytes.h"
#include "support/process_runner.h"
#include "support/readers.h"
#include "support/toolchain.h"

namespace {

// Links this source with lld-link or mingw-w64, plants a chosen CheckSum in the result and runs
// the program on it as a separate process. The written file is then read back through pefile,
// which gives the stored sum and one it computes itself. build_image supplies the image with its
// map and, for the fixed EXE, a relocation list, all under one base name in a scratch directory.
// The source stores the address of ccount in initialised data, so a relocatable link has a base
// relocation to record.
const char source[] =
    "int ccount = 3;\n"
    "int *const cref = &ccount;\n"
    "int cadd(int a, int b) { return a + b + *cref; }\n"
    "int cmul(int a, int b) { return a * b; }\n"
    "int __stdcall start(void *module, unsigned long reason, void *reserved) { return 1; }\n";

enum image_kind { LLD_DLL32, LLD_DLL64, MINGW_DLL32, MINGW_DLL64, LLD_FIXED_EXE32 };

// Links the image in dir as name and writes name.map; for the /fixed EXE
// also name.rmap, the list that extract mode reads out of the same EXE
// linked with its relocations.
std::string build_image(const std::string& dir, const std::string& name, image_kind kind) {
  const std::string lldmap = dir + "/" + name + ".lldmap";
  // Quoted because the flag becomes part of a shell command, and the scratch path may hold
  // characters that the shell would split or expand. Only the lld-link cases use it.
  const std::string map_flag = shell_quote("/map:" + lldmap);
  std::string image, map;
  switch (kind) {
    case LLD_DLL32:
      image = build_lld_dll(dir, name, source, "", map_flag);
      map = lld_map_publics_to_map(lldmap);
      break;
    case LLD_DLL64:
      image = build_lld_dll64(dir, name, source, "", map_flag);
      map = lld_map_publics_to_map(lldmap);
      break;
    case MINGW_DLL32:
      image = build_mingw_dll(dir, name, source);
      // The symbol readers need a linked file, so a failed link leaves the map empty and both
      // failures end in the same check at the bottom.
      map = image.empty() ? "" : mingw_publics_to_map(image, {dir + "/" + name + ".o"}, true);
      break;
    case MINGW_DLL64:
      image = build_mingw_dll64(dir, name, source);
      map = image.empty() ? "" : mingw64_publics_to_map(image, {dir + "/" + name + ".o"});
      break;
    case LLD_FIXED_EXE32: {
      // A /fixed image carries no relocations of its own. The list comes from a link without that
      // flag, and its addresses fit the second link only while source and entry point are the same
      // in both.
      std::string movable = build_lld_exe(dir, name + "_movable", source, "start");
      process_result x = run_kolvant_process(dir, {"-x", "-r", name + ".rmap", "-m", "unused.map", movable});
      if (movable.empty() || x.exit_code != 0) return "";
      image = build_lld_exe(dir, name, source, "start", "", "/fixed " + map_flag);
      map = lld_map_publics_to_map(lldmap, true);
      break;
    }
  }
  // An empty return covers a failed link, an empty map and a failed write alike. The caller must
  // test for it before reading the image.
  if (image.empty() || map.empty() || !write_text_file(dir + "/" + name + ".map", map)) return "";
  return image;
}

TEST(ImageChecksum, MatchesPefileAfterTheRun) {
  KOLVANT_NEED_TOOLS("clang", "lld-link", "llvm-readobj", "i686-w64-mingw32-gcc", "i686-w64-mingw32-nm",
                     "i686-w64-mingw32-objdump", "x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-nm",
                     "x86_64-w64-mingw32-objdump");
  if (!pefile_available()) KOLVANT_SKIP_OR_FAIL("python3-pefile is not installed");
  struct checksum_case {
    const char* name;
    image_kind kind;
    std::uint32_t checksum;  // set before the run
    // Set this only with LLD_FIXED_EXE32, the one kind for which build_image writes an .rmap file.
    bool rmap;               // rebuild .reloc with -r name.rmap
    bool odd_overlay;        // one byte of overlay after the last section
  };
  const checksum_case cases[] = {
      {"lld-link DLL, 32-bit: .edata appended", LLD_DLL32, 0x12345678, false, false},
      {"lld-link DLL, 64-bit: .edata appended", LLD_DLL64, 0x00ABCDEF, false, false},
      {"mingw DLL, 32-bit: .edata filled in place", MINGW_DLL32, 0x12345678, false, false},
      {"mingw DLL, 64-bit: .edata filled in place", MINGW_DLL64, 0x12345678, false, false},
      {"lld-link /fixed EXE: .edata and .reloc appended", LLD_FIXED_EXE32, 0x12345678, true, false},
      {"lld-link DLL, odd length: the last word has one byte", LLD_DLL32, 0x12345678, false, true},
      {"zero stays zero", LLD_DLL64, 0, false, false},
  };
  for (const checksum_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, since every image is called img and a leftover map or
    // output from the case before could hide a failure.
    scratch_dir dir;
    std::string linked = build_image(dir.path, "img", c.kind);
    ASSERT_NE("", linked);
    std::vector<std::uint8_t> bytes = read_test_file(linked);
    // CheckSum lies 88 bytes behind the start of the NT headers: 4 for the signature, 20 for the
    // file header and 64 into the optional header. The offset is the same in PE32 and PE32+, so
    // one number serves both widths.
    const std::uint32_t checksum_at = read_int32_le_buf(bytes.data() + DOS_NEW_HEADER_OFFSET_FIELD) + 88;
    put32(bytes, checksum_at, c.checksum);
    // Sections are padded to an even file alignment, so one extra byte makes the length odd and
    // leaves the last 16-bit word half filled.
    if (c.odd_overlay) bytes.push_back(0xA5);
    ASSERT_TRUE(write_test_file(dir.file("in.bin"), bytes));

    std::vector<std::string> args = {"-v", "-m", "img.map", "-o", "out.dll"};
    if (c.rmap) args.insert(args.end(), {"-r", "img.rmap"});
    args.push_back("in.bin");
    process_result run = run_kolvant_process(dir.path, args);
    ASSERT_EQ(0, run.exit_code) << run.out;
    // Compared in both directions: .reloc must be created when a list was given and must not be
    // reported otherwise.
    EXPECT_EQ(c.rmap, run.out.find("'.reloc', created") != std::string::npos) << run.out;

    pefile_checksum sums = read_pefile_checksum(dir.file("out.dll"));
    std::vector<std::uint8_t> out = read_test_file(dir.file("out.dll"));
    // Reads as "if there was an overlay, the length is odd". An even length would mean that the
    // extra byte was lost or padded, and the case would no longer test the half-filled word.
    EXPECT_TRUE(!c.odd_overlay || out.size() % 2 == 1) << out.size();
    if (c.checksum == 0) {
      EXPECT_EQ(0u, sums.stored);
      // A zero field must also produce no message, since nothing was computed or written.
      EXPECT_EQ(std::string::npos, run.out.find("PE checksum")) << run.out;
    } else {
      EXPECT_EQ(sums.computed, sums.stored);
      // The finished line takes 32 characters and a terminating zero, so 48 bytes are enough. The
      // cast matches the l in the format, as uint32_t need not be unsigned long.
      char line[48];
      std::snprintf(line, sizeof line, "PE checksum written: %08lXh.\n",
                    static_cast<unsigned long>(sums.stored));
      EXPECT_NE(std::string::npos, run.out.find(line)) << run.out;
    }
  }
}

}  // namespace
