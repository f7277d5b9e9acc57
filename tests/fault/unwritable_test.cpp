// Files the monitor writes that cannot be written: the tap log and the run log of the
// summarising.  Each failure shows as its error line, polling goes on, and once the path is
// writable again the file is written again.  (The status page is tested against a fixed clock
// among the loop's tests.)
//
// The paths are blocked by putting something of the wrong kind in their place (a directory
// where a file is opened, a file where a directory is expected): permission bits do not stop a
// process run as root, and the tests may run as root.
#include <gtest/gtest.h>

#include <filesystem>

#include "fault/rig.h"

namespace fs = std::filesystem;
using rig::Readings;

namespace {

class Unwritable : public ::testing::Test {
 protected:
  rig::Rig r;
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(r.start(2, {"--seed", "11"})); }
  std::string path(const std::string& rel) const { return r.dir.path() + "/" + rel; }
  void block_with_file(const std::string& rel) {
    fs::remove_all(path(rel));
    write_file(path(rel), "in the way\n");
  }
  void block_with_directory(const std::string& rel) {
    fs::remove_all(path(rel));
    fs::create_directories(path(rel));
  }
  void unblock_directory(const std::string& rel) {
    fs::remove_all(path(rel));
    fs::create_directories(path(rel));
  }
  void still_polling() {
    const int before = rig::count_of(r.logged());
    ASSERT_NO_FATAL_FAILURE(r.round(2000));
    EXPECT_TRUE(r.wait_logged(before + 1, 2000)) << r.tap->unread() << r.tap->err();
    ASSERT_TRUE(r.tap->running()) << r.tap->err();
  }
};

TEST_F(Unwritable, TapLogFailsWithItsLineAndTheOtherTapsGoOn) {
  const std::string blocked = rig::tap_log_name(1);
  block_with_directory(blocked);
  const Readings before = r.logged();
  ASSERT_NO_FATAL_FAILURE(r.round(2000));
  EXPECT_TRUE(r.tap->wait_for_err("Failed fopen " + blocked + "\n", 3000)) << r.tap->err();
  EXPECT_TRUE(r.wait_logged(rig::count_of(before) + 1, 2000)) << "the other tap stops too";
  fs::remove_all(path(blocked));
  ASSERT_NO_FATAL_FAILURE(r.round(2000));
  EXPECT_TRUE(r.wait_logged(rig::count_of(before) + 3, 2000)) << r.tap->err();
  EXPECT_FALSE(read_file(path(blocked)).empty());
}

TEST_F(Unwritable, SummarisingWithoutItsRunLogSaysSoAndDone) {
  block_with_file("data");
  r.tap->send("c");
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(r.wait("-- compress started (" + rig::tap_log_name(i) + ")\n", 5000))
        << r.tap->unread();
    EXPECT_TRUE(r.wait("done\n", 5000)) << r.tap->unread();
  }
  EXPECT_TRUE(r.tap->wait_for_err("ERROR:data/log.txt cannot be written (Not a directory)", 3000))
      << r.tap->err();
  ASSERT_NO_FATAL_FAILURE(still_polling());
  unblock_directory("data");
  r.tap->send("c");
  ASSERT_TRUE(r.wait("Compress Data", 5000)) << r.tap->unread();
  EXPECT_TRUE(r.wait_file_text("data/log.txt", "compress started", 5000))
      << read_file(path("data/log.txt"));
  ASSERT_NO_FATAL_FAILURE(still_polling());
}

}  // namespace
