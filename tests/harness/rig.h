// The tap monitor against the simulator, both as child processes in a temporary working
// directory laid out as the monitor expects: the simulator started on a link, the monitor taken
// through consent and start-up, keys typed and their answers awaited, summation rounds on
// demand, and the two records a run compares (the simulator's SUM lines and the tap logs).
// Every step returns whether it got what it waited for; the tests assert on that.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "harness/files.h"
#include "harness/process.h"
#include "harness/records.h"

inline const std::string kProgramPath = VANTOR_BUILD_DIR "/vantor_tap";
inline const std::string kSimPath = VANTOR_BUILD_DIR "/xbee_sim";

// Start-up takes some 7 s of the monitor's own waits (reset, settings); on a loaded machine
// more.
constexpr int kStartUpMs = 30000;

class MonitorRig {
 public:
  // The working directory with `notice` as the monitor's notice (the text start-up waits for).
  explicit MonitorRig(std::string notice = "Simulated taps ahead.");
  ~MonitorRig();
  MonitorRig(const MonitorRig&) = delete;
  MonitorRig& operator=(const MonitorRig&) = delete;

  TempCwd dir;
  const std::string notice;
  const std::string link = dir.path() + "/xbee";
  const std::string sim_log = dir.path() + "/sim.log";  // the simulator's frame log
  std::unique_ptr<Process> sim;
  std::unique_ptr<Process> app;
  int taps = 0;  // how many taps a round hears from (start_numbered sets it)
  // The monitor is started under this program (faketime and its time, say).
  std::vector<std::string> run_under;
  std::vector<std::string> app_options;  // the monitor's options, before the link

  std::string path(const std::string& rel) const { return dir.path() + "/" + rel; }

  // The simulator on `link` with its frame log and `args`; true once its link is up.
  bool start_sim(const std::vector<std::string>& args = {}, int timeout_ms = 10000);
  // The monitor on `link` (after `app_options`) in the working directory, stderr apart.
  void start_app();
  // The monitor started, its notice shown, `consent` typed, and each of `milestones` printed in
  // turn.
  bool start_up(const char* consent = "y",
                const std::vector<std::string>& milestones = {"Started XBee 00\n"});
  // `n` taps 0013A200 4F0010<i> (60 W each) in the tap list and the simulator (with `sim_args`),
  // the monitor through start-up, and the answers to its first pass taken.
  bool start_numbered(int n, const std::vector<std::string>& sim_args);
  // Ends the monitor (killed) and the simulator (SIGTERM, so it removes its link).
  void stop();

  // Types `k` and waits for the monitor to take it (" -> Accepted").
  bool key(const char* k, int timeout_ms = 10000);
  // True once the monitor's output holds `text` anywhere (answers arrive in any order); false
  // at once when it has ended without.
  bool seen(const std::string& text, int timeout_ms);
  // `text` after the monitor's search mark (see Process::wait_for), the simulator's output
  // taken meanwhile.
  bool wait(const std::string& text, int timeout_ms);
  // Both programs' output taken for `ms`.
  void pump(int ms);

  // True once the file `rel` of the working directory exists / holds `text`, the monitor's
  // output taken meanwhile.
  bool wait_file(const std::string& rel, int timeout_ms);
  bool wait_file_text(const std::string& rel, const std::string& text, int timeout_ms);

  // One summation round: flags reset, every tap asked, its answers awaited.  An answer still on
  // its way when the flags are reset (to the minute tick's request, or one held up by damage
  // past the wait) would be taken for this round and this round's own refused as a duplicate:
  // so rounds keep clear of the change of the minute, and a round that did not hear every tap
  // waits until the simulator has had nothing more to send for a while.
  bool round(int timeout_ms);
  // True once every tap's summation answer was printed; false when `timeout_ms` passed first.
  bool answers(int timeout_ms);
  // Waits until the simulator's log has not grown for `quiet_ms`, at most `timeout_ms`.
  void line_quiet(int quiet_ms, int timeout_ms);
  // True once the tap logs hold `n` readings in all (a reading is printed before it is written).
  bool wait_logged(int n, int timeout_ms);

  // Every SUM record of the simulator's log, but those behind undetectable damage.
  Readings sent() const;
  // The SUM records behind undetectable damage, and those the damaged frames of such damage
  // carried (their window is taken whole; the reading in it may be whole too).
  Readings behind() const;
  Readings taken() const;
  // Every energy value of the tap logs in the working directory.
  Readings logged() const;

  // Both programs' output and the end of the frame log, for a failure message.
  std::string report();
};
