// The tap monitor against the simulator, both as child processes in a temporary working
// directory: start-up through consent, summation rounds on demand, and the two records that a
// fault run compares (the simulator's SUM lines and the tap logs).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/pty.h"

namespace rig {

inline const std::string kProgram = VANTOR_BUILD_DIR "/vantor_tap";
inline const std::string kSim = VANTOR_BUILD_DIR "/xbee_sim";
constexpr const char* kNotice = "Fault run notice.";

// Address and log name of tap `i` (1..8): 0013A200 4F0010<i>, log tap_4F0010<i>.csv.
inline std::string tap_address(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "0013A2004F0010%02X", i & 0xFF);
  return text;
}
inline std::string tap_log_name(int i) {
  return "tap_" + tap_address(i).substr(8) + ".csv";
}

// (address, value) -> how many times it was seen.
using Readings = std::map<std::pair<std::string, long long>, int>;

inline int count_of(const Readings& r) {
  int n = 0;
  for (const auto& [key, times] : r) n += times;
  return n;
}

// What differs between two multisets of readings, one line per reading, for a failure message.
inline std::string difference(const Readings& sent, const Readings& logged) {
  std::ostringstream out;
  for (const auto& [key, times] : sent) {
    auto it = logged.find(key);
    int got = it == logged.end() ? 0 : it->second;
    if (got != times)
      out << key.first << " " << key.second << ": sent " << times << ", logged " << got << "\n";
  }
  for (const auto& [key, times] : logged)
    if (!sent.count(key))
      out << key.first << " " << key.second << ": never sent, logged " << times << "\n";
  return out.str();
}

inline int count_text(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Utime plus stime of a process, in clock ticks, from /proc/<pid>/stat; -1 when unreadable.
inline long long cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return -1;
  // The command name is in parentheses and may hold blanks: fields count from after it.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

class Rig {
 public:
  TempCwd dir;
  std::string link = dir.path() + "/xbee";
  std::string sim_log = dir.path() + "/sim.log";
  std::unique_ptr<Process> sim;
  std::unique_ptr<Process> tap;
  int taps = 0;

  // Starts the simulator with `taps` taps (60 W each) and `sim_args`, then the monitor with a
  // tap list of them, and takes it through consent and start-up.
  void start(int tap_count, const std::vector<std::string>& sim_args) {
    taps = tap_count;
    namespace fs = std::filesystem;
    fs::create_directories(dir.path() + "/data");
    fs::create_directories(dir.path() + "/examples/htdocs");
    fs::create_directories(dir.path() + "/htdocs");
    write_file(dir.path() + "/data/vantor_readme.txt", kNotice);
    std::string list;
    for (int i = 1; i <= taps; ++i)
      list += tap_address(i).substr(0, 8) + " " + tap_address(i).substr(8) + " T" +
              std::to_string(i) + "\n";
    write_file(dir.path() + "/tap_list.txt", list);

    std::vector<std::string> argv{kSim, "--link", link, "--log", sim_log};
    for (int i = 1; i <= taps; ++i) {
      argv.push_back("--tap");
      argv.push_back(tap_address(i) + ":t:60");
    }
    argv.insert(argv.end(), sim_args.begin(), sim_args.end());
    sim = std::make_unique<Process>(argv);
    ASSERT_TRUE(sim->wait_for("link " + link, 10000)) << sim->output();

    ProcessOptions o;
    o.cwd = dir.path();
    o.capture_stderr = true;
    tap = std::make_unique<Process>(std::vector<std::string>{kProgram, link}, o);
    ASSERT_TRUE(tap->wait_for(kNotice, 10000)) << tap->output();
    tap->send("y");
    ASSERT_TRUE(tap->wait_for("Started XBee 00\n", 30000)) << tap->output() << tap->err();
    // The first pass asks every tap; a round begun before those answers would see them taken
    // for its own and its own refused.
    ASSERT_TRUE(wait("Get PowSum for", 5000)) << tap->unread();
    if (!answers(1500)) line_quiet(600, 10000);
  }

  // Waits for `text` in the monitor's output, taking the simulator's output meanwhile.
  bool wait(const std::string& text, int timeout_ms) {
    bool found = tap->wait_for(text, timeout_ms);
    sim->pump(0);
    return found;
  }

  // One summation round: flags reset, then every tap asked, then its answers awaited.  An
  // answer still on its way when the flags are reset (to the minute tick's request, or one held
  // up by damage past the wait) would be taken for this round and this round's own refused as a
  // duplicate: so rounds keep clear of the change of the minute, and a round that did not hear
  // every tap waits until the simulator has had nothing more to send for a while.
  void round(int timeout_ms) {
    for (;;) {
      std::time_t now = std::time(nullptr);
      std::tm t{};
      localtime_r(&now, &t);
      if (t.tm_sec >= 3 && t.tm_sec <= 57) break;
      tap->pump(200);
      sim->pump(0);
    }
    tap->send("f");
    ASSERT_TRUE(wait("Reset Flags for", 5000)) << tap->unread();
    tap->send("s");
    ASSERT_TRUE(wait("Get PowSum for", 5000)) << tap->unread();
    if (!answers(timeout_ms)) line_quiet(600, 10000);
  }

  // True once every tap's summation answer was printed; false when `timeout_ms` passed first.
  bool answers(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int got = 0;
    while (got < taps && std::chrono::steady_clock::now() < end) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      if (wait("PowSum=", std::max(left, 1))) ++got;
    }
    return got == taps;
  }

  // Waits until the simulator's log has not grown for `quiet_ms` (it logs every frame as it goes
  // out), at most `timeout_ms`.
  void line_quiet(int quiet_ms, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::error_code ec;
    auto size = std::filesystem::file_size(sim_log, ec);
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end &&
           std::chrono::steady_clock::now() - since < std::chrono::milliseconds(quiet_ms)) {
      tap->pump(50);
      sim->pump(0);
      auto now_size = std::filesystem::file_size(sim_log, ec);
      if (now_size != size) {
        size = now_size;
        since = std::chrono::steady_clock::now();
      }
    }
  }

  // True once the tap logs hold `n` readings in all (a reading is printed before it is
  // written).
  bool wait_logged(int n, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (count_of(logged()) < n && std::chrono::steady_clock::now() < end) tap->pump(20);
    return count_of(logged()) >= n;
  }

  // Every "SUM ADDR VALUE" record of the simulator's log.
  Readings sent() const {
    Readings r;
    std::istringstream in(read_file(sim_log));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string time, word, addr;
      long long value;
      if (f >> time >> word >> addr >> value && word == "SUM") ++r[{addr, value}];
    }
    return r;
  }

  // Every energy value of the tap logs, under the address of its tap.
  Readings logged() const {
    Readings r;
    for (int i = 1; i <= taps; ++i) {
      std::istringstream in(read_file(dir.path() + "/" + tap_log_name(i)));
      std::string line;
      while (std::getline(in, line)) {
        // date,hh:mm, power, energy, elapsed
        std::vector<std::string> fields;
        std::istringstream f(line);
        for (std::string part; std::getline(f, part, ',');) fields.push_back(part);
        if (fields.size() == 5) ++r[{tap_address(i), std::stoll(fields[3])}];
      }
    }
    return r;
  }
};

}  // namespace rig
