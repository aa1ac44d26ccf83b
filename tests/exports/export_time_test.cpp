// The export directory's time stamp under SOURCE_DATE_EPOCH: the accepted
// values, byte-identical output of two runs, and a bad value that stops a
// normal run before anything is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "exports/exports.h"
#include "pe/pe_headers.h"
#include "support/image_builder.h"
#include "support/process_runner.h"

namespace {

// Sets or unsets SOURCE_DATE_EPOCH for the test's lifetime; child processes
// inherit it.
class source_date_epoch {
 public:
  explicit source_date_epoch(const char* value) {
    const char* old = std::getenv("SOURCE_DATE_EPOCH");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    if (value == nullptr) {
      unsetenv("SOURCE_DATE_EPOCH");
    } else {
      setenv("SOURCE_DATE_EPOCH", value, 1);
    }
  }
  ~source_date_epoch() {
    if (had_old_) {
      setenv("SOURCE_DATE_EPOCH", old_.c_str(), 1);
    } else {
      unsetenv("SOURCE_DATE_EPOCH");
    }
  }

 private:
  bool had_old_ = false;
  std::string old_;
};

const char bad_message_tail[] = "', not a whole number of seconds from 0 to 4294967295!\n";

}  // namespace

TEST(ExportTime, SourceDateEpochValues) {
  struct value_case {
    const char* text;
    int status;
    std::uint32_t seconds;
  };
  const value_case cases[] = {
      {"0", 0, 0},
      {"1700000000", 0, 1700000000u},
      {"4294967295", 0, 4294967295u},
      {"000042", 0, 42},
      {"4294967296", -2, 0},
      {"99999999999999999999999", -2, 0},
      {"", -2, 0},
      {"-1", -2, 0},
      {"+5", -2, 0},
      {" 5", -2, 0},
      {"5 ", -2, 0},
      {"0x10", -2, 0},
      {"1.5", -2, 0},
      {"12abc", -2, 0},
  };
  for (const value_case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    std::uint32_t seconds = 7;
    EXPECT_EQ(c.status, parse_source_date_epoch(c.text, seconds));
    EXPECT_EQ(c.status == 0 ? c.seconds : 7u, seconds);
  }
  {
    source_date_epoch fixed("1234567");
    EXPECT_EQ(1234567u, export_time_stamp());
    EXPECT_EQ(0, check_source_date_epoch());
  }
  {
    source_date_epoch unset(nullptr);
    EXPECT_EQ(0, check_source_date_epoch());
  }
}

TEST(ExportTime, TwoRunsGiveTheSameBytesAndABadValueWritesNothing) {
  scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_TRUE(write_test_file(dir.file("lib.dll"), build_test_image(default_test_image())));
  ASSERT_TRUE(write_text_file(dir.file("lib.map"), "  0001:00000000   first\n  0002:00000010   second\n"));
  const std::vector<std::string> run = {"-m", "lib.map", "-o", "a.dll", "lib.dll"};
  std::vector<std::uint8_t> first;
  std::string first_def;
  {
    source_date_epoch fixed("1600000000");
    ASSERT_EQ(0, run_kolvant_process(dir.path, run).exit_code);
    first = read_test_file(dir.file("a.dll"));
    first_def = read_text_file(dir.file("a.def"));
    // A second apart at least, so the time of the run would show.
    sleep(1);
    ASSERT_EQ(0, run_kolvant_process(dir.path, run).exit_code);
  }
  std::vector<std::uint8_t> a = read_test_file(dir.file("a.dll"));
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(first == a);
  EXPECT_EQ(first_def, read_text_file(dir.file("a.def")));
  // The new .edata is the fourth section; its directory starts the body.
  const std::uint32_t table = 0x80 + NT_DATA_DIRECTORY + 16 * DATADIR_ENTRY_SIZE;
  const std::uint32_t edata_raw =
      read_int32_le_buf(a.data() + table + 3 * SECTION_HEADER_SIZE + SH_POINTER_TO_RAW_DATA);
  EXPECT_EQ(1600000000u, read_int32_le_buf(a.data() + edata_raw + ED_TIME_DATE_STAMP));

  const std::vector<std::string> before = list_dir_tree(dir.path);
  for (const char* bad : {"", "soon", "-5", "4294967296"}) {
    SCOPED_TRACE(std::string("'") + bad + "'");
    source_date_epoch fixed(bad);
    process_result r = run_kolvant_process(dir.path, {"-m", "lib.map", "-o", "c.dll", "lib.dll"});
    EXPECT_EQ(11, r.exit_code);
    EXPECT_EQ(std::string("SOURCE_DATE_EPOCH is '") + bad + bad_message_tail, normalize_line_ends(r.out));
    EXPECT_EQ(before, list_dir_tree(dir.path));
  }
  // Extract mode writes no export directory, so the value plays no part.
  source_date_epoch fixed("soon");
  process_result x = run_kolvant_process(dir.path, {"-x", "-r", "lib.rmap", "lib.dll"});
  EXPECT_EQ(std::string::npos, x.out.find("SOURCE_DATE_EPOCH")) << x.out;
}
