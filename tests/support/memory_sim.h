// The simulator's module and its remote modules as the far end of a memory line: tests of the
// remote I/O services run the simulator's own answers (pins, samples, serial, I2C devices) on
// the line's virtual time, in the test's process.  Header-only; the test links the simulator.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "harness/names.h"
#include "sim/module.h"
#include "support/memory_line.h"
#include "support/remote_setting.h"

inline const Bytes kRemoteA(kRemoteModuleA.begin(), kRemoteModuleA.end());
inline const Bytes kRemoteB(kRemoteModuleB.begin(), kRemoteModuleB.end());

class MemorySimTest : public MemoryModuleTest {
 protected:
  SimModule sim;

  // The coordinator with remote module A (and B when `options_b` is given), each with its option
  // text, answering on the line.
  void start(const std::string& options_a, std::optional<std::string> options_b = std::nullopt) {
    if (!module) SetUp();  // a start after TearDown, for a table of cases
    sim = SimModule{};
    sim_module_init(sim, kCoordinator, 0x21A7, 0x00, 1);
    sim.reply_min_ms = 1;
    sim.reply_max_ms = 4;
    std::string err;
    ASSERT_TRUE(sim_remote_add(sim.remotes, kRemoteA.data(), options_a, err)) << err;
    if (options_b) {
      ASSERT_TRUE(sim_remote_add(sim.remotes, kRemoteB.data(), *options_b, err)) << err;
    }
    module->answer([this](const Bytes& frame) { return answers(frame); });
  }

  // What remote module A ("a") or B ("b") has received on its serial port.
  std::string serial(const char* which = "a") {
    const Bytes& addr = std::string(which) == "b" ? kRemoteB : kRemoteA;
    const std::vector<uint8_t> got = sim_remote_serial(sim.remotes, addr.data());
    return {got.begin(), got.end()};
  }

  // A remote setting read back from the simulator, e.g. "RATD3"; empty when the query failed.
  Bytes remote_value(const Bytes& addr, const char* text) { return remote_setting(addr, text); }

 private:
  // The simulator's answers to one frame, each at its due instant on the line's clock.
  std::vector<Reply> answers(const Bytes& frame) {
    std::vector<SimOut> out;
    const int64_t now = module->now();
    const std::span<const uint8_t> data(frame.data() + 3, frame.size() - 4);
    sim_module_frame(sim, data, now, static_cast<double>(now) / 1000.0, out);
    std::vector<Reply> replies;
    int64_t at = now;
    for (const SimOut& o : out) {
      const int64_t due = std::max(o.at_ms, at);
      replies.push_back({api_frame(o.data), static_cast<int>(due - at)});
      at = due;
    }
    return replies;
  }
};
