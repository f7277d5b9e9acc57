// The demo a newcomer runs first: readings within half a minute of answering the notice.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "harness/ports.h"
#include "support/process.h"
#include "support/pty.h"

TEST(Demo, ShowsReadingsPairsTheLampSummarisesAndStopsTheSimulatorThenKnowsTheLampIsPaired) {
  TempCwd dir;
  ProcessOptions o;
  const std::string http = "127.0.0.1:" + std::to_string(free_port());
  o.env = {"DEMO_DIR=" + dir.path() + "/demo", "VANTOR_BUILD=" VANTOR_BUILD_DIR,
           "DEMO_HTTP=" + http};
  Process demo({VANTOR_SOURCE_DIR "/tools/demo.sh"}, o);
  // Should the test stop early: the script, the program and the simulator end together, and the
  // simulator still takes its link away.
  struct Stop {
    Process& p;
    ~Stop() {
      if (p.running()) {
        p.signal_group(SIGTERM);
        p.wait_exit(3000);
      }
    }
  } stop{demo};
  ASSERT_TRUE(demo.wait_for("demo: dashboard          http://" + http + "/", 10000))
      << demo.output();
  ASSERT_TRUE(demo.wait_for("status page", 10000)) << demo.output();
  ASSERT_TRUE(demo.wait_for("Start the monitor?", 10000)) << demo.output();
  demo.send("Y");
  ASSERT_TRUE(demo.wait_for("Recieved from Tap", 30000)) << demo.output();
  EXPECT_NE(demo.output().find("HTTP server on http://" + http + "/"), std::string::npos);
  demo.send("J");
  EXPECT_TRUE(demo.wait_for("Pairng: Index Number = 4. (Total 4)", 15000)) << demo.output();
  demo.send("c");
  EXPECT_TRUE(demo.wait_for("Compress Data", 15000)) << demo.output();
  demo.send("Q");
  EXPECT_TRUE(demo.wait_for("Bye!", 15000)) << demo.output();
  EXPECT_EQ(demo.wait_exit(10000), 0);
  std::string work = dir.path() + "/demo";
  for (const char* f : {"data/vantor_readme.txt", "htdocs/graph.gif", "htdocs/graph_bg.gif",
                        "examples/htdocs/graph.gif", "tap_list.txt"})
    EXPECT_TRUE(std::filesystem::exists(work + "/" + f)) << f;
  EXPECT_TRUE(std::filesystem::is_symlink(work + "/htdocs/index.html"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(work + "/xbee0")))
      << "the simulator stopped and took its link";
  EXPECT_NE(read_file(work + "/tap_list.txt").find("0013A200 40D4E5F6 unknown1"),
            std::string::npos);
  // The taps' meters are kept for the next demo, so its logs go on from here.
  EXPECT_NE(read_file(work + "/meters.txt").find("0013A20040B18D57 "), std::string::npos);

  // The next demo has the lamp paired: its notice no longer promises that J pairs it.
  Process again({VANTOR_SOURCE_DIR "/tools/demo.sh"}, o);
  Stop stop_again{again};
  ASSERT_TRUE(again.wait_for("Start the monitor?", 10000)) << again.output();
  EXPECT_EQ(again.output().find("the lamp joins"), std::string::npos) << again.output();
  EXPECT_NE(again.output().find("the lamp is paired already"), std::string::npos) << again.output();
  again.send("n");
  EXPECT_EQ(again.wait_exit(10000), 0) << again.output();
}
