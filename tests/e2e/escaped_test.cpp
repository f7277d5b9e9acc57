// The monitor with --escaped against a module that starts in API mode 1: start-up switches it to
// mode 2, and from then on both ends escape.  The taps' addresses hold 0x13, which mode 2 escapes.
#include <gtest/gtest.h>

#include "harness/files.h"
#include "harness/records.h"
#include "harness/rig.h"

namespace {

TEST(EscapedMode, StartUpSwitchesTheModuleAndEveryReadingComesThrough) {
  MonitorRig r("Escaped run notice.");
  r.app_options = {"--escaped"};
  ASSERT_TRUE(r.start_numbered(2, {"--seed", "20261229"})) << r.report();
  ASSERT_TRUE(r.round(1500)) << r.report();
  r.line_quiet(600, 10000);
  r.app->send("Q");
  ASSERT_TRUE(r.wait("Bye!\n", 10000)) << r.app->unread();
  EXPECT_EQ(r.app->wait_exit(10000), 0);

  const std::string log = read_file(r.sim_log);
  // ATAP 2 (frame data 08 id 41 50 02), then the taps' frames with 13 sent as 7D 33.
  EXPECT_NE(log.find(" 41 50 02 "), std::string::npos) << log;
  EXPECT_NE(log.find("00 7D 33 A2 00 4F"), std::string::npos) << log;
  const Readings sent = r.sent(), logged = r.logged();
  // The start's round and the one asked for; a minute tick within the run adds its own.
  EXPECT_GE(count_of(sent), 4) << r.report();
  EXPECT_EQ(sent, logged) << difference(sent, logged) << r.report();
  EXPECT_EQ(r.app->err().find("ERROR"), std::string::npos) << r.app->err();
}

}  // namespace
