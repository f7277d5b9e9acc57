#include "app/radio_steps.h"

#include <mutex>
#include <string>
#include <vector>

#include "harness/deadline.h"
#include "support/module_fixture.h"

namespace {

// Drives `r` as the main loop does: frames handed over as they arrive, deadlines polled, never a
// wait past the step's end.
void drive(RadioRun& r, int timeout_ms) {
  const Deadline end(timeout_ms);
  while (radioBusy(r) && !end.passed()) {
    XbeeRxBuf buf{};
    bool incomplete = false;
    if (!r.mute && xbee_rx_arrived(xbee_default_link, buf.data(), false, &incomplete) != 0) {
      radioTake(r, buf.data());
      continue;
    }
    pollfd line{xbeeComFd, POLLIN, 0};
    port_wait(&line, r.mute ? 0 : 1, radioDeadline(r).sooner(Deadline(20)));
    radioPoll(r);
  }
}

struct Case {
  const char* name;
  RadioJob job;
  int arg;
  Script script;
  std::vector<std::string> commands;
  std::vector<long> gaps_ms;  // the least time from the first frame to each later one
  long least_ms;              // the least time from the first frame to the job's end
  bool result;                // the job did what it was asked
};

Script answering(const char* command, uint8_t value) {
  return [command, value](const Bytes& f) -> std::optional<std::vector<Reply>> {
    if (frame_command(f) != command) return std::nullopt;
    return reply(at_response(frame_id(f), command, 0x00, {value}));
  };
}

Script silent(const char* command) {
  return [command](const Bytes& f) -> std::optional<std::vector<Reply>> {
    if (frame_command(f) != command) return std::nullopt;
    return silence();
  };
}

class RadioSteps : public ModuleTest {};

// Each job's frames in order, the pauses between them as the layer's blocking functions keep,
// and its result.
TEST_F(RadioSteps, JobsSendTheirFramesWithTheirPausesAndEndWithTheirResult) {
  const auto both = [](Script a, Script b) -> Script {
    return [a, b](const Bytes& f) { return a(f) ? a(f) : b(f); };
  };
  const std::vector<Case> cases = {
      // Open: the answer, 100 ms, the caution and its second.
      {"open", RadioJob::Join, 255, nullptr, {"NJ"}, {}, 1100, true},
      // Closed: sent twice, 100 ms apart.
      {"close", RadioJob::Join, 0, nullptr, {"NJ", "NJ"}, {100}, 100, true},
      {"timed", RadioJob::Join, 30, nullptr, {"NJ"}, {}, 0, true},
      // No answer: the transaction's polls, its second of pause, the error line's half second.
      {"open, unanswered", RadioJob::Join, 255, silent("NJ"), {"NJ"}, {}, 1600, false},
      {"module as set up",
       RadioJob::Check,
       0,
       both(answering("AO", 1), both(answering("ZS", 2), answering("AP", 1))),
       {"AO", "ZS", "AP"},
       {},
       0,
       true},
      {"module reset", RadioJob::Check, 0, answering("AO", 0), {"AO"}, {}, 0, false},
      // A stack profile other than the one start-up stores fails the check.
      {"other stack profile",
       RadioJob::Check,
       0,
       both(answering("AO", 1), answering("ZS", 0)),
       {"AO", "ZS"},
       {},
       0,
       false},
  };
  for (const Case& c : cases) {
    std::mutex m;
    std::vector<long> at;
    const Stopwatch clock;
    play([&, script = c.script](const Bytes& f) -> std::optional<std::vector<Reply>> {
      {
        const std::lock_guard<std::mutex> hold(m);
        at.push_back(clock.ms());
      }
      return script ? script(f) : std::nullopt;
    });
    RadioRun r;
    radioStart(r, c.job, c.arg);
    drive(r, 5000);
    const long ended = clock.ms();
    ASSERT_TRUE(r.ended) << c.name;
    EXPECT_EQ(r.result, c.result) << c.name;
    ASSERT_TRUE(module->wait_frames(c.commands.size(), 2000)) << c.name;
    EXPECT_EQ(commands(), c.commands) << c.name;
    const std::lock_guard<std::mutex> hold(m);
    ASSERT_FALSE(at.empty()) << c.name;
    for (std::size_t i = 0; i < c.gaps_ms.size() && i + 1 < at.size(); ++i)
      EXPECT_GE(at[i + 1] - at[0], c.gaps_ms[i]) << c.name << ": frame " << i + 1 << " too soon";
    EXPECT_GE(ended - at[0], c.least_ms) << c.name << ": ended before its pauses";
    EXPECT_LT(ended - at[0], c.least_ms + 1500) << c.name << ": a step outlived its deadline";
    module.reset();
    radioDone(r);
    xbee_reset_globals();
    sci_clear();
  }
}

}  // namespace
