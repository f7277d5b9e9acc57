/*
 * Runs the built remote_sensor program against a simulated module and checks its printed readings
 * and its exit codes: 0 for readings, 1 for a silent remote, 2 for bad arguments.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/remote_sim.h"

namespace {

using RemoteSensorExample = RemoteSimTest;

const std::string kExample = VANTOR_BUILD_DIR "/remote_sensor";

TEST_F(RemoteSensorExample, PrintsTheRemoteReadingsFromTheSimulator) {
  ASSERT_TRUE(std::filesystem::exists(kExample)) << "build the remote_sensor target";
  // Values are hex. FFEF has only bit 4 clear, hence DIO4 low; 0200 is 512 counts, and 512 * 1200
  // / 1023 = 600.6 shows as 601 mV.
  launch("batt=0A3D,in=FFEF,ad1=0200,ad2=0155,ad3=03FF");
  Process example({kExample, link(), addr_text(kRemoteA)});
  EXPECT_EQ(example.wait_exit(20000), 0) << example.output();
  const std::string out = example.output();
  for (const char* line : {"supply voltage: 3066 mV", "DIO4: low", "AD1: 512 counts, 601 mV",
                           "AD2: 341 counts", "AD3: 1023 counts, 1200 mV"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(RemoteSensorExample, FailsOnBadArgumentsAndSilentRemotes) {
  ASSERT_TRUE(std::filesystem::exists(kExample)) << "build the remote_sensor target";
  // The address has 12 hex digits where a 64-bit one needs 16.
  Process usage({kExample, "/nonexistent/port", "0013A2001122"});
  EXPECT_EQ(usage.wait_exit(5000), 2);
  EXPECT_NE(usage.output().find("usage:"), std::string::npos) << usage.output();

  launch("");
  // The port opens here but nobody answers at this address, so the exit code differs from the
  // usage error's.
  Process silent({kExample, link(), "0013A2000BAD0BAD"});
  EXPECT_EQ(silent.wait_exit(60000), 1) << silent.output();
  EXPECT_NE(silent.output().find("supply voltage: no answer"), std::string::npos)
      << silent.output();
}

}  // namespace
