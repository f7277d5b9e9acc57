// The simulator as the far end of the link, playing remote modules: tests of the remote I/O
// services start build/xbee_sim with --remote options, open its link with the real port code,
// and read what the remote modules' serial sinks received.  Header-only, so the shared support
// library needs nothing of the radio layer.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/names.h"
#include "harness/process.h"
#include "harness/pty.h"
#include "harness/rig.h"
#include "support/link_globals.h"
#include "support/remote_setting.h"
#include "xbee/xbee.h"

inline const Bytes kRemoteA(kRemoteModuleA.begin(), kRemoteModuleA.end());
inline const Bytes kRemoteB(kRemoteModuleB.begin(), kRemoteModuleB.end());

// The address as the simulator's options write it.
inline std::string addr_text(const Bytes& a) {
  Address addr{};
  std::copy_n(a.begin(), std::min(a.size(), addr.size()), addr.begin());
  return hex_text(addr);
}

class RemoteSimTest : public LinkTest {
 protected:
  TempCwd dir;
  std::optional<Process> sim;

  void TearDown() override {
    LinkTest::TearDown();
    if (sim) {
      sim->signal(SIGTERM);  // lets it remove its link
      if (sim->wait_exit(3000) < 0) sim->kill();
      sim.reset();
    }
  }

  // Starts the simulator with remote module A (and B when `options_b` is given), each with its
  // option text plus a serial sink in the test's directory, and opens the link.
  void start(const std::string& options_a, std::optional<std::string> options_b = std::nullopt) {
    launch(options_a, std::move(options_b));
    ASSERT_EQ(sci_init_path(link().c_str()), 1);
  }

  // As start, leaving the link for another process to open.
  void launch(const std::string& options_a, std::optional<std::string> options_b = std::nullopt) {
    const std::string link = this->link();
    std::filesystem::remove(link);
    std::vector<std::string> argv{kSimPath, "--link", link, "--reply-delay", "1:4"};
    argv.push_back("--remote");
    argv.push_back(remote_arg(kRemoteA, "a", options_a));
    if (options_b) {
      argv.push_back("--remote");
      argv.push_back(remote_arg(kRemoteB, "b", *options_b));
    }
    ProcessOptions po;
    po.capture_stderr = true;
    sim.emplace(argv, po);
    // It says so once the link is there.
    ASSERT_TRUE(sim->wait_for("link " + link, 10000)) << sim->output() << sim->err();
  }

  std::string link() const { return dir.path() + "/xbee0"; }

  // What remote module A ("a") or B ("b") has received on its serial port.
  std::string serial(const char* which = "a") {
    const std::string path = dir.path() + "/sink_" + which;
    return std::filesystem::exists(path) ? read_file(path) : std::string{};
  }

  // A remote setting read back from the simulator, e.g. "RATD3"; empty when the query failed.
  Bytes remote_value(const Bytes& addr, const char* text) { return remote_setting(addr, text); }

 private:
  std::string remote_arg(const Bytes& addr, const char* which, const std::string& options) {
    std::string opts = "sink=" + dir.path() + "/sink_" + which;
    if (!options.empty()) opts += "," + options;
    return addr_text(addr) + ":" + opts;
  }
};
