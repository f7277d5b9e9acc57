// Measures the tap monitor on its serial line, playing the radio module and 8 taps itself:
//   bench_line poll [seconds]     CPU time and peak memory over normal polling (default 60 s)
//   bench_line flood [frames]     power replies sent back to back: how many per second are taken
//   bench_line latency [rounds]   last byte of a summation reply to its line in the tap log
//   bench_line key [rounds]       a key to the console line that acts on it
//   bench_line hourly [rounds]    the key 'c' to the last file the run puts in place
//   bench_line full [rounds]      the key 'C' over a year of logs (BENCH_FULL_DAYS), and the
//                                 longest a key waited meanwhile
// The monitor (vantor_tap beside this program, or $VANTOR_TAP) runs in a fresh directory under
// $TMPDIR (or /tmp) with its console on a pseudo-terminal, as a user would have it.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness/deadline.h"
#include "harness/files.h"
#include "harness/names.h"
#include "harness/process.h"
#include "harness/pty.h"
#include "harness/records.h"
#include "sim/frame.h"
#include "sim/module.h"
#include "sim/run.h"
#include "sim/tap.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTaps = 8;
constexpr const char* kNotice = "Benchmark notice.";
constexpr const char* kReceived = "Recieved from Tap";

Process* g_app = nullptr;  // the monitor, ended on every way out

[[noreturn]] void fail(const std::string& why) {
  if (g_app) g_app->kill();
  std::fprintf(stderr, "bench_line: %s\n", why.c_str());
  std::exit(1);
}

Address tap_addr(int i) {
  return numbered_tap(kBenchTaps, i);
}

std::string tap_log(int i) {
  return tap_log_of(tap_addr(i));
}

std::string program_path(const char* argv0) {
  if (const char* p = std::getenv("VANTOR_TAP")) return p;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self = argv0;
  return (self.parent_path() / "vantor_tap").string();
}

// The monitor's working directory: notice, tap list and the directories it writes into.
void make_workdir(const std::string& dir) {
  lay_out_workdir(dir, kNotice);
  std::string list;
  for (int i = 1; i <= kTaps; ++i)
    list += listed_text(tap_addr(i)) + " bench" + std::to_string(i) + "\n";
  write_file(dir + "/tap_list.txt", list);
}

struct Bench {
  TempDir workdir{"bench_line"};
  const std::string dir = workdir.path();
  std::string program;
  PtyPair line{true};  // the serial line; the bench plays the module on its master
  std::unique_ptr<Process> app;
  std::size_t counted = 0;
  long received = 0;  // "Recieved from Tap" lines so far
  SimModule module;
  SimParser parser;
  std::multimap<int64_t, SimBytes> due;  // the module's answers by due time
  bool answering = true;                 // false: the module keeps quiet, the bench speaks

  // Everything the monitor printed.
  const std::string& out() const { return app->output(); }
  int console() const { return app->terminal_fd(); }

  void start_program() {
    ProcessOptions o;
    o.cwd = dir;
    app = std::make_unique<Process>(std::vector<std::string>{program, line.slave_name}, o);
    g_app = app.get();
  }

  void setup_module() {
    sim_module_init(module, kCoordinator, 0x21A7, 0, 1);
    double t = sim_local_now();
    for (int i = 1; i <= kTaps; ++i) {
      SimTap tap;
      sim_tap_make(tap, tap_addr(i), "bench" + std::to_string(i), "60", t);
      module.taps.push_back(tap);
    }
  }

  void count_lines() {
    const std::string& text = out();
    for (std::size_t at = text.find(kReceived, counted); at != std::string::npos;
         at = text.find(kReceived, at + 1)) {
      ++received;
      counted = at + 1;
    }
    // A marker cut at the end of what has arrived is found on the next read.
    if (text.size() > counted + 32) counted = text.size() - 32;
  }

  // One round of the event loop: the module's due answers out, the program's frames and
  // console in.  Waits at most `timeout_ms` for something to happen.
  void step(int timeout_ms) {
    int64_t now = sim_mono_ms();
    while (!due.empty() && due.begin()->first <= now) {
      line.write(due.begin()->second);
      due.erase(due.begin());
    }
    if (!due.empty())
      timeout_ms = static_cast<int>(std::min<int64_t>(timeout_ms, due.begin()->first - now));
    pollfd p[2] = {{line.master, POLLIN, 0}, {console(), POLLIN, 0}};
    if (poll(p, 2, std::max(timeout_ms, 0)) <= 0) return;
    if (p[0].revents & POLLIN) {
      char buf[65536];
      ssize_t n = ::read(line.master, buf, sizeof buf);
      if (n > 0) {
        std::vector<SimParsed> items;
        sim_parse(parser, std::span<const uint8_t>(reinterpret_cast<uint8_t*>(buf), n), items);
        for (SimParsed& it : items) {
          if (it.kind != SimItem::frame || !answering) continue;
          std::vector<SimOut> outs;
          sim_module_frame(module, it.data, sim_mono_ms(), sim_local_now(), outs);
          for (SimOut& o : outs) due.emplace(o.at_ms, sim_frame(o.data));
        }
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP)) {
      app->collect(0);
      count_lines();
    }
  }

  // Runs the loop until `text` appears after `from` in the console output; its end, or fails.
  std::size_t wait_for(const std::string& text, std::size_t from, int timeout_ms) {
    const Deadline deadline(timeout_ms);
    for (;;) {
      std::size_t at = out().find(text, from);
      if (at != std::string::npos) return at + text.size();
      if (deadline.passed()) fail("no \"" + text + "\" from the monitor; it printed:\n" + out());
      step(deadline.left_ms());
    }
  }

  void run_for(int ms) {
    const Deadline deadline(ms);
    while (!deadline.passed()) step(deadline.left_ms());
  }

  void key(const char* k) { app->send(k); }

  void start() {
    make_workdir(dir);
    start_in_dir();
  }

  // Started, then the module falls silent: from here on the bench alone speaks for the taps.
  void start_quiet() {
    start();
    answering = false;
    run_for(300);
  }

  void start_in_dir() {
    setup_module();
    start_program();
    std::size_t at = wait_for(kNotice, 0, 10000);
    key("y");
    at = wait_for("Started XBee", at, 30000);
    // The first pass asks every tap for its summation; let those answers come in.
    wait_for("Get PowSum for", at, 5000);
    run_for(500);
  }

  // Quits the monitor and returns its resource use.
  rusage finish() {
    key("Q");
    const Deadline deadline(10000);
    rusage ru{};
    // The console hangs up as the monitor ends: that wakes the loop.
    while (app->wait_exit(0, &ru) < 0) {
      if (deadline.passed()) {
        app->kill(&ru);
        std::fprintf(stderr, "bench_line: the monitor did not quit; killed\n");
        break;
      }
      step(deadline.slice_ms(100));
    }
    return ru;
  }

  // Utime + stime of the monitor so far, seconds.
  double cpu_s() const {
    return static_cast<double>(cpu_ticks(app->pid())) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // A field of /proc/<pid>/status in kB (VmHWM, VmRSS), -1 when missing.
  long status(const std::string& key) const { return status_kb(app->pid(), key); }
  // Memory of the monitor's own: what no other process shares with it.
  long private_kb() const {
    const long clean = status_kb(app->pid(), "Private_Clean", "smaps_rollup");
    const long dirty = status_kb(app->pid(), "Private_Dirty", "smaps_rollup");
    return clean < 0 || dirty < 0 ? -1 : clean + dirty;
  }
};

// A tap's answer frame to a Read Attributes request of `attr` (0x00 power, 0x01 summation).
SimBytes reply_frame(SimTap& tap, uint8_t seq, uint8_t attr) {
  const uint8_t request[] = {0x00, seq, 0x00, attr, 0x40};
  SimBytes zcl = sim_tap_zcl(tap, request, sim_local_now());
  return sim_frame(
      sim_explicit_rx(tap.ieee, tap.nwk, 0x14, 0x14, kTapCluster, kTapProfile, 0x01, zcl));
}

// The q-quantile of sorted samples.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return -1;
  return sorted[std::min(sorted.size() - 1,
                         static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

int poll_bench(Bench& b, int secs) {
  b.start();
  const double cpu0 = b.cpu_s(), t0 = mono_s();
  b.run_for(secs * 1000);
  const double cpu = b.cpu_s() - cpu0, wall = mono_s() - t0;
  const long hwm = b.status("VmHWM"), rss = b.status("VmRSS"), own = b.private_kb();
  const long replies = b.received;
  rusage ru = b.finish();
  std::printf(
      "poll: %d taps, %.1f s of polling: CPU %.3f s = %.3f%% of one core (aim <= 0.05%%); "
      "%ld replies taken\n",
      kTaps, wall, cpu, 100.0 * cpu / wall, replies);
  std::printf("poll: whole run (start-up included) user %.3f s, system %.3f s, max RSS %ld kB\n",
              seconds(ru.ru_utime), seconds(ru.ru_stime), ru.ru_maxrss);
  std::printf(
      "memory: peak resident VmHWM %ld kB, resident now VmRSS %ld kB, private (Private_Clean + "
      "Private_Dirty) %ld kB\n",
      hwm, rss, own);
  return 0;
}

int flood_bench(Bench& b, long frames) {
  b.start_quiet();
  std::vector<SimBytes> replies;
  for (int i = 0; i < kTaps; ++i) replies.push_back(reply_frame(b.module.taps[i], 0x11, 0x00));
  const long before = b.received;
  const double cpu0 = b.cpu_s(), t0 = mono_s();
  double last_line = t0;
  long sent = 0;
  // Writes as fast as the line takes them and reads the console meanwhile, so neither side
  // waits on a full buffer of the other.
  std::size_t off = 0;
  while (sent < frames) {
    const SimBytes& f = replies[static_cast<std::size_t>(sent % kTaps)];
    ssize_t n = ::write(b.line.master, f.data() + off, f.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      if (off == f.size()) {
        off = 0;
        ++sent;
      }
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) fail("serial line closed");
    long seen = b.received;
    b.step(5);
    if (b.received != seen) last_line = mono_s();
  }
  const double sent_at = mono_s();
  while (b.received - before < frames && mono_s() - std::max(last_line, sent_at) < 2.0) {
    long seen = b.received;
    b.step(50);
    if (b.received != seen) last_line = mono_s();
  }
  const double wall = last_line - t0, cpu = b.cpu_s() - cpu0;
  const long taken = b.received - before;
  const long hwm = b.status("VmHWM");
  b.finish();
  std::printf(
      "flood: %ld power replies back to back, %ld taken, %ld lost, in %.3f s: "
      "%.0f frames/s (a 9600-baud line carries ~27); CPU %.3f s = %.1f us per frame "
      "(aim <= 15 us)\n",
      frames, taken, frames - taken, wall, static_cast<double>(taken) / wall, cpu,
      taken > 0 ? cpu * 1e6 / static_cast<double>(taken) : -1.0);
  std::printf("flood: peak resident VmHWM %ld kB\n", hwm);
  return taken == frames ? 0 : 1;
}

int latency_bench(Bench& b, int rounds) {
  b.start_quiet();
  const DirWatch watch(b.dir);
  if (watch.fd() < 0) fail("inotify");
  std::vector<double> ms;
  std::size_t at = b.out().size();
  for (int r = 0; r < rounds; ++r) {
    // Summations are taken once per tap until the flags are reset.
    b.key("f");
    at = b.wait_for("Reset Flags for", at, 5000);
    for (int i = 0; i < kTaps; ++i) {
      SimBytes f = reply_frame(b.module.taps[static_cast<std::size_t>(i)], 0x22, 0x01);
      const std::string name = tap_log(i + 1);
      if (!b.line.write(f)) fail("serial line closed");
      const double sent = mono_s();
      bool seen = false;
      while (!seen) {
        // The monitor's own requests are read meanwhile: it waits for their drain.
        pollfd p[3] = {
            {watch.fd(), POLLIN, 0}, {b.console(), POLLIN, 0}, {b.line.master, POLLIN, 0}};
        if (poll(p, 3, 2000) <= 0) fail("no tap log line for " + name + "; console:\n" + b.out());
        if ((p[0].revents & POLLIN) && watch.drain(name)) {
          seen = true;
          ms.push_back((mono_s() - sent) * 1000.0);
        }
        if (p[1].revents || p[2].revents) b.step(0);
      }
      b.step(0);
    }
  }
  b.finish();
  std::sort(ms.begin(), ms.end());
  std::printf(
      "latency: %zu summation replies, last byte to tap log line: median %.3f ms, "
      "99th percentile %.3f ms (aim < 1 ms), max %.3f ms\n",
      ms.size(), quantile(ms, 0.5), quantile(ms, 0.99), ms.back());
  return 0;
}

int key_bench(Bench& b, int rounds) {
  b.start_quiet();
  std::vector<double> ms;
  std::size_t at = b.out().size();
  for (int r = 0; r < rounds; ++r) {
    // Keys come at any moment of the monitor's pass, not in step with it.
    b.run_for(3 + (r * 7) % 23);
    b.key("f");
    const double sent = mono_s();
    const Deadline deadline(5000);
    for (;;) {
      std::size_t found = b.out().find("Reset Flags for", at);
      if (found != std::string::npos) {
        ms.push_back((mono_s() - sent) * 1000.0);
        at = found + 1;
        break;
      }
      if (deadline.passed()) fail("no answer to the key 'f'; console:\n" + b.out());
      // Only the console: the harness reacts to its bytes at once.
      pollfd p[2] = {{b.console(), POLLIN, 0}, {b.line.master, POLLIN, 0}};
      if (poll(p, 2, deadline.left_ms()) > 0) b.step(0);
    }
  }
  b.finish();
  std::sort(ms.begin(), ms.end());
  std::printf(
      "key: %zu keys 'f', key to its console line: median %.3f ms, 99th percentile %.3f ms "
      "(aim <= 1 ms), max %.3f ms\n",
      ms.size(), quantile(ms, 0.5), quantile(ms, 0.99), ms.back());
  return 0;
}

// One-minute readings for the last `days` days up to the present minute, as the monitor
// appends them.
void write_history(const std::string& path, int tap, int days) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) fail("cannot write " + path);
  const time_t now = time(nullptr);
  double energy = 1000.0 * tap;
  unsigned long elapsed = 86400ul * 40;
  for (time_t t = now - static_cast<time_t>(days) * 86400; t <= now; t += 60) {
    std::tm tm{};
    localtime_r(&t, &tm);
    const double power = 40 + 10 * tap + 30 * static_cast<int>((t / 60 + tap) % 7);
    energy += power / 60;
    elapsed += 60;
    std::fprintf(f, "%04d/%02d/%02d,%02d:%02d, %.0f, %.0f, %lu\n", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, power, energy, elapsed);
  }
  std::fclose(f);
}

// Appends to the log a copy of its last line with the power `value`, so the next hourly run
// has a changed day to write.
void add_reading(const std::string& path, int value) {
  const std::string text = read_file(path);
  const std::size_t end = text.size() - 1;
  const std::string last = text.substr(text.rfind('\n', end - 1) + 1);
  const std::size_t a = last.find(", ");
  const std::size_t z = last.find(',', a + 2);
  if (a == std::string::npos || z == std::string::npos) fail("odd log line: " + last);
  std::ofstream(path, std::ios::app) << last.substr(0, a + 2) << value << last.substr(z);
}

int hourly_bench(Bench& b, int rounds) {
  make_workdir(b.dir);
  for (int i = 1; i <= kTaps; ++i) write_history(b.dir + "/" + tap_log(i), i, 30);
  b.start_in_dir();
  b.answering = false;
  b.run_for(300);
  // The run log and the files the run puts in place (their directories' last change is the
  // end of the run, the syncs included).
  DirWatch watch(b.dir + "/data");
  if (watch.fd() < 0 || !watch.add(b.dir + "/htdocs")) fail("inotify");
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    b.run_for(5 + (r * 7) % 23);
    for (int i = 1; i <= kTaps; ++i) add_reading(b.dir + "/" + tap_log(i), 100 + r);
    watch.drain();
    b.key("c");
    const double sent = mono_s();
    double last = -1;
    // The run is over once the run log has been quiet for a while.
    for (;;) {
      const double quiet = last < 0 ? 5.0 : 0.3;
      const double since = mono_s() - (last < 0 ? sent : last);
      if (since > quiet) break;
      pollfd p[3] = {{watch.fd(), POLLIN, 0}, {b.console(), POLLIN, 0}, {b.line.master, POLLIN, 0}};
      // Until the quiet is over, unless something happens first.
      if (poll(p, 3, static_cast<int>((quiet - since) * 1000.0) + 1) <= 0) continue;
      if (p[0].revents & POLLIN) {
        const double t = mono_s();
        if (watch.drain()) last = t;
      }
      if (p[1].revents || p[2].revents) b.step(0);
    }
    if (last < 0) fail("'c' wrote nothing to data/log.txt; console:\n" + b.out());
    ms.push_back((last - sent) * 1000.0);
  }
  const long hwm = b.status("VmHWM");
  b.finish();
  std::sort(ms.begin(), ms.end());
  std::printf(
      "hourly: %zu keys 'c' over %d taps with 30 days of logs each and a new reading in each, key "
      "to the last file placed: median %.2f ms, 99th percentile %.2f ms (aim < 20 ms), max %.2f "
      "ms; peak resident "
      "VmHWM %ld kB\n",
      ms.size(), kTaps, quantile(ms, 0.5), quantile(ms, 0.99), ms.back(), hwm);
  return 0;
}

// 'C' over a year of every tap's logs into empty data/ and htdocs/ folders, while 'f' keys are
// typed one after another: the longest a key waited is the longest the loop stood.
int full_bench(Bench& b, int rounds) {
  const char* env = std::getenv("BENCH_FULL_DAYS");
  const int days = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 365;
  make_workdir(b.dir);
  for (int i = 1; i <= kTaps; ++i) write_history(b.dir + "/" + tap_log(i), i, days);
  b.start_in_dir();
  b.answering = false;
  b.run_for(300);
  DirWatch watch(b.dir + "/data");
  if (watch.fd() < 0 || !watch.add(b.dir + "/htdocs")) fail("inotify");
  std::vector<double> placed, stood;
  for (int r = 0; r < rounds; ++r) {
    for (const char* d : {"/data", "/htdocs"})
      for (const auto& e : fs::directory_iterator(b.dir + d)) fs::remove(e.path());
    ::sync();
    b.run_for(200);
    watch.drain();
    std::size_t at = b.out().size();
    b.key("C");
    const double sent = mono_s();
    double last = -1, key_sent = -1, worst = 0;
    for (;;) {
      const double now = mono_s();
      if (last >= 0 && now - last > 1.0) break;
      if (now - sent > 120) fail("'C' did not end; console:\n" + b.out());
      // One key at a time, the next as soon as the last is answered.
      if (key_sent < 0) {
        b.key("f");
        key_sent = mono_s();
      }
      pollfd p[3] = {{watch.fd(), POLLIN, 0}, {b.console(), POLLIN, 0}, {b.line.master, POLLIN, 0}};
      if (poll(p, 3, 50) <= 0) continue;
      if ((p[0].revents & POLLIN) && watch.drain()) last = mono_s();
      if (p[1].revents || p[2].revents) b.step(0);
      const std::size_t found = b.out().find("Reset Flags for", at);
      if (found != std::string::npos) {
        worst = std::max(worst, mono_s() - key_sent);
        at = found + 1;
        key_sent = -1;
      }
    }
    if (last < 0) fail("'C' placed nothing; console:\n" + b.out());
    placed.push_back((last - sent) * 1000.0);
    stood.push_back(worst * 1000.0);
  }
  b.finish();
  std::sort(placed.begin(), placed.end());
  std::sort(stood.begin(), stood.end());
  std::printf(
      "full: %zu keys 'C' over %d taps with %d days of logs each, into empty folders, key to the "
      "last file placed: median %.0f ms, max %.0f ms; the longest a key waited meanwhile: median "
      "%.1f ms, max %.1f ms\n",
      placed.size(), kTaps, days, quantile(placed, 0.5), placed.back(), quantile(stood, 0.5),
      stood.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  long n = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  Bench b;
  b.program = program_path(argv[0]);
  if (!fs::exists(b.program)) fail(b.program + " not found (set VANTOR_TAP)");
  if (mode == "poll") return poll_bench(b, n > 0 ? static_cast<int>(n) : 60);
  if (mode == "flood") return flood_bench(b, n > 0 ? n : 20000);
  if (mode == "latency") return latency_bench(b, n > 0 ? static_cast<int>(n) : 50);
  if (mode == "key") return key_bench(b, n > 0 ? static_cast<int>(n) : 200);
  if (mode == "hourly") return hourly_bench(b, n > 0 ? static_cast<int>(n) : 20);
  if (mode == "full") return full_bench(b, n > 0 ? static_cast<int>(n) : 3);
  std::fprintf(stderr,
               "usage: bench_line poll [seconds] | flood [frames] | latency [rounds] | "
               "key [rounds] | hourly [rounds] | full [rounds]\n");
  return 2;
}
