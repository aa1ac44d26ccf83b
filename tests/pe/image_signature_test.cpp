// Images with a certificate table: the run writes them, warns on standard
// error that the signature no longer matches (and, with FORCE_INTEGRITY,
// that Windows will refuse the image), and keeps the certificate intact at
// its new, 8-byte aligned place. Nothing here verifies a signature, so a
// self-made blob in a WIN_CERTIFICATE header stands in for a real one.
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

// Compiled into every DLL of the cases below, through three different builds. One variable and two
// functions give each map both data and code to name.
const char source[] =
    "int scount = 3;\n"
    "int sadd(int a, int b) { return a + b; }\n"
    "int smul(int a, int b) { return a * b; }\n";

// Matched against the whole of standard error, so wording, line end and order all count.
const char stale_warning[] =
    "Warning: the image's signature no longer matches its contents; sign the image again or remove the "
    "certificate.\n";
const char integrity_warning[] =
    "Warning: the image demands a valid signature (FORCE_INTEGRITY); Windows will refuse to load it until it "
    "is "
    "signed again.\n";

// WIN_CERTIFICATE: dwLength, wRevision 0x0200, wCertificateType 2 (PKCS#7
// signed data), then the blob, padded to 8 bytes.
std::vector<std::uint8_t> certificate() {
  // The blob is 28 bytes, so dwLength is 8 + 28 = 36, while zero padding brings the vector to 40.
  // The directory entry later gets the padded 40. In the literal, the space after \x82 ends the
  // hex escape; a hex digit there would be taken into it.
  le_bytes cert;
  const std::string blob = "\x30\x82 self-made PKCS#7 stand-in";
  cert.u32(8 + static_cast<std::uint32_t>(blob.size())).u16(0x0200).u16(2);
  for (char ch : blob) cert.u8(static_cast<std::uint8_t>(ch));
  while (cert.bytes.size() % 8 != 0) cert.u8(0);
  return cert.bytes;
}

// Reads without a bounds check, so the vector must already hold a complete image.
std::uint32_t new_header(const std::vector<std::uint8_t>& bytes) {
  return read_int32_le_buf(bytes.data() + DOS_NEW_HEADER_OFFSET_FIELD);
}

// Data-directory entry 4 lies 32 bytes into the data directory.
std::uint32_t certificate_entry(const std::vector<std::uint8_t>& bytes) {
  // The two layouts put the data directory at 136 or 120 from the new header, so the entry lies at
  // +168 for PE32+ and +152 for PE32.
  bool pe32_plus =
      read_int16_le_buf(bytes.data() + new_header(bytes) + NT_MAGIC) == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  return new_header(bytes) + (pe32_plus ? 136 : 120) + 4 * 8;
}

TEST(ImageSignature, WarnsAndKeepsTheCertificate) {
  KOLVANT_NEED_TOOLS("clang", "lld-link", "llvm-readobj", "i686-w64-mingw32-gcc", "i686-w64-mingw32-nm",
                     "i686-w64-mingw32-objdump");
  struct signature_case {
    const char* name;
    bool pe32_plus;
    bool mingw;  // .edata filled in place, so the certificate stays where it was
    bool certificate;
    bool force_integrity;
  };
  // The last case sets FORCE_INTEGRITY without a certificate and expects silence: the integrity
  // warning is given only beside the stale one.
  const signature_case cases[] = {
      {"lld-link DLL, 32-bit: certificate moved behind the new .edata", false, false, true, false},
      {"lld-link DLL, 64-bit, FORCE_INTEGRITY", true, false, true, true},
      {"mingw DLL, 32-bit: certificate left in place", false, true, true, false},
      {"no certificate: no warning", false, false, false, true},
  };
  for (const signature_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, because the cases reuse the same file names.
    scratch_dir dir;
    std::string linked, map;
    if (c.mingw) {
      linked = build_mingw_dll(dir.path, "img", source);
      // A failed build leaves linked empty and skips the map step, so the first assertion below
      // reports the build and not a missing map.
      map = linked.empty() ? "" : mingw_publics_to_map(linked, {dir.file("img.o")}, true);
    } else {
      const std::string lldmap = shell_quote("/map:" + dir.file("img.lldmap"));
      linked = c.pe32_plus ? build_lld_dll64(dir.path, "img", source, "", lldmap)
                           : build_lld_dll(dir.path, "img", source, "", lldmap);
      map = linked.empty() ? "" : lld_map_publics_to_map(dir.file("img.lldmap"));
    }
    ASSERT_NE("", linked);
    ASSERT_NE("", map);
    ASSERT_TRUE(write_text_file(dir.file("img.map"), map));
    std::vector<std::uint8_t> bytes = read_test_file(linked);
    const std::vector<std::uint8_t> cert = certificate();
    while (bytes.size() % 8 != 0) bytes.push_back(0);
    // Taken after the padding above, so the certificate starts 8-byte aligned and the in-place
    // case can expect this very offset back.
    const std::uint32_t cert_offset = static_cast<std::uint32_t>(bytes.size());
    if (c.certificate) {
      bytes.insert(bytes.end(), cert.begin(), cert.end());
      // This entry holds a file offset, not an RVA as the other directory entries do, so the
      // vector index goes in unconverted.
      put32(bytes, certificate_entry(bytes), cert_offset);
      put32(bytes, certificate_entry(bytes) + 4, static_cast<std::uint32_t>(cert.size()));
    }
    if (c.force_integrity) {
      const std::uint32_t at = new_header(bytes) + NT_DLL_CHARACTERISTICS;
      // The bit is OR-ed in so that the flags the linker chose survive.
      put16(bytes, at, read_int16_le_buf(bytes.data() + at) | IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY);
    }
    ASSERT_TRUE(write_test_file(dir.file("in.bin"), bytes));

    process_result run = run_kolvant_process(dir.path, {"-v", "-m", "img.map", "-o", "out.dll", "in.bin"});
    // Both warnings leave the exit code at 0.
    ASSERT_EQ(0, run.exit_code) << run.out;
    if (!c.certificate) {
      EXPECT_EQ("", run.err);
      EXPECT_EQ(std::string::npos, run.out.find("Certificate")) << run.out;
      continue;
    }
    EXPECT_EQ(std::string(stale_warning) + (c.force_integrity ? integrity_warning : ""), run.err);

    std::vector<std::uint8_t> out = read_test_file(dir.file("out.dll"));
    const std::uint32_t moved_to = read_int32_le_buf(out.data() + certificate_entry(out));
    EXPECT_EQ(cert.size(), read_int32_le_buf(out.data() + certificate_entry(out) + 4));
    // A second reader must agree with the bytes read here. The tool's label says RVA, but the
    // value is the file offset.
    EXPECT_EQ(moved_to, header_number(readobj("--file-headers", dir.file("out.dll")), "CertificateTableRVA"));
    EXPECT_EQ(0u, moved_to % 8);
    if (c.mingw) {
      // The input offset was already aligned, so nothing may shift it when the image does not
      // grow.
      EXPECT_EQ(cert_offset, moved_to);
    } else {
      EXPECT_GT(moved_to, cert_offset);
    }
    // Must stop the test on failure: the next line builds iterators from this range.
    ASSERT_LE(static_cast<std::size_t>(moved_to) + cert.size(), out.size());
    // Compares the padding too, all 40 bytes.
    EXPECT_EQ(cert, std::vector<std::uint8_t>(out.begin() + moved_to, out.begin() + moved_to + cert.size()));
    char kept[80];
    std::snprintf(kept, sizeof kept, "Certificate table kept at RAW %08lXh (%lu bytes).\n",
                  static_cast<unsigned long>(moved_to), static_cast<unsigned long>(cert.size()));
    EXPECT_NE(std::string::npos, run.out.find(kept)) << run.out;
  }
}

}  // namespace
