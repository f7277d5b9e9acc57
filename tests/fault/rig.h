// The fault runs' names for the harness's monitor-against-the-simulator rig (harness/rig.h):
// taps 0013A200 4F0010<i>, steps that assert.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/names.h"
#include "harness/rig.h"

namespace rig {

inline const std::string kProgram = kProgramPath;
inline const std::string kSim = kSimPath;
constexpr const char* kNotice = "Fault run notice.";

// Address and log name of tap `i` (1..8).
inline std::string tap_address(int i) {
  return hex_text(numbered_tap(kFaultTaps, i));
}
inline std::string tap_log_name(int i) {
  return tap_log_of(numbered_tap(kFaultTaps, i));
}

using ::count_of;
using ::count_text;
using ::cpu_ticks;
using ::difference;
using ::Readings;

class Rig : public MonitorRig {
 public:
  Rig() : MonitorRig(kNotice) {}
  std::unique_ptr<Process>& tap = app;

  // Starts the simulator with `taps` taps (60 W each) and `sim_args`, then the monitor with a
  // tap list of them, and takes it through consent and start-up.
  void start(int tap_count, const std::vector<std::string>& sim_args) {
    ASSERT_TRUE(start_numbered(tap_count, sim_args)) << report();
  }
  void round(int timeout_ms) { ASSERT_TRUE(MonitorRig::round(timeout_ms)) << tap->unread(); }
};

}  // namespace rig
