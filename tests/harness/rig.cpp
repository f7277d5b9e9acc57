/*
 * Drives the simulator and the monitor as child processes and turns what they print and log into
 * waits a test can assert on. Start the simulator first, since the monitor opens its link, then
 * the monitor; the waiting methods use `app` unchecked, while most of them tolerate a missing
 * `sim`. Waits on console text move through the monitor's output, and waits on files wake on
 * directory events while still taking that output. Rounds build on both, and the record methods
 * reread the logs at each call.
 */
#include "harness/rig.h"

#include <signal.h>

#include <ctime>
#include <filesystem>

#include "harness/names.h"

MonitorRig::MonitorRig(std::string notice_text) : notice(std::move(notice_text)) {
  lay_out_workdir(dir.path(), notice);
}

MonitorRig::~MonitorRig() {
  stop();
}

bool MonitorRig::start_sim(const std::vector<std::string>& args, int timeout_ms) {
  std::vector<std::string> argv{kSimPath, "--link", link, "--log", sim_log};
  argv.insert(argv.end(), args.begin(), args.end());
  sim = std::make_unique<Process>(argv);
  return sim->wait_for("link " + link, timeout_ms);
}

void MonitorRig::start_app() {
  ProcessOptions o;
  o.cwd = dir.path();
  o.capture_stderr = true;
  // faketime preloads its library before the sanitizer's runtime.
  if (!run_under.empty()) o.env.push_back(asan_options_with("verify_asan_link_order=0"));
  // Whatever is in `run_under` comes first, so that the monitor's path and options become that
  // program's arguments.
  std::vector<std::string> argv = run_under;
  argv.push_back(kProgramPath);
  argv.insert(argv.end(), app_options.begin(), app_options.end());
  argv.push_back(link);
  app = std::make_unique<Process>(argv, o);
}

bool MonitorRig::start_up(const char* consent, const std::vector<std::string>& milestones) {
  start_app();
  if (!app->wait_for(notice, 10000)) return false;
  app->send(consent);
  // Each milestone has the full kStartUpMs to itself, so several can take a multiple of it.
  for (const std::string& m : milestones)
    if (!app->wait_for(m, kStartUpMs)) return false;
  return true;
}

bool MonitorRig::start_numbered(int n, const std::vector<std::string>& sim_args) {
  taps = n;
  std::string list;
  std::vector<std::string> args;
  for (int i = 1; i <= taps; ++i) {
    const Address a = numbered_tap(kFaultTaps, i);
    list += listed_text(a) + " T" + std::to_string(i) + "\n";
    args.push_back("--tap");
    args.push_back(hex_text(a) + ":t:60");
  }
  write_file(path("tap_list.txt"), list);
  args.insert(args.end(), sim_args.begin(), sim_args.end());
  if (!start_sim(args) || !start_up()) return false;
  // The first pass asks every tap; a round begun before those answers would see them taken
  // for its own and its own refused.
  if (!wait("Get PowSum for", 5000)) return false;
  if (!answers(1500)) line_quiet(600, 10000);
  return true;
}

// The Process objects are kept, so report() can still be called afterwards.
void MonitorRig::stop() {
  if (app) app->kill();
  if (sim) {
    sim->signal(SIGTERM);
    if (sim->wait_exit(3000) < 0) sim->kill();
  }
}

bool MonitorRig::key(const char* k, int timeout_ms) {
  app->send(k);
  return app->wait_for(" -> Accepted", timeout_ms);
}

bool MonitorRig::seen(const std::string& text, int timeout_ms) {
  bool found = false;
  // The wait also ends when the monitor exits, so the result is `found` and not what wait_until
  // returns.
  app->wait_until(
      [&] {
        found = app->output().find(text) != std::string::npos;
        return found || !app->running();
      },
      timeout_ms);
  return found;
}

bool MonitorRig::wait(const std::string& text, int timeout_ms) {
  const bool found = app->wait_for(text, timeout_ms);
  if (sim) sim->pump(0);
  return found;
}

void MonitorRig::pump(int ms) {
  const Deadline deadline(ms);
  do {
    app->collect(deadline.left_ms(), sim ? sim->terminal_fd() : -1);
    if (sim) sim->collect(0);
  } while (!deadline.passed());
}

bool MonitorRig::wait_file(const std::string& rel, int timeout_ms) {
  const std::string file = path(rel);
  // The watch exists before the first look at the file, and each look drains it first: a change
  // after the look leaves an event pending and wakes the next one.
  const DirWatch watch(std::filesystem::path(file).parent_path().string());
  return app->wait_until(
      [&] {
        watch.drain();
        return std::filesystem::exists(file);
      },
      timeout_ms, watch.fd());
}

bool MonitorRig::wait_file_text(const std::string& rel, const std::string& text, int timeout_ms) {
  const std::string file = path(rel);
  const DirWatch watch(std::filesystem::path(file).parent_path().string());
  return app->wait_until(
      [&] {
        watch.drain();
        return read_file(file).find(text) != std::string::npos;
      },
      timeout_ms, watch.fd());
}

bool MonitorRig::round(int timeout_ms) {
  // Clear of the change of the minute, with room for a loaded machine: the round's answers in
  // before the tick asks again, the tick's answers in before this round resets the flags.
  constexpr int kAfterTick = 4;
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  if (t.tm_sec < kAfterTick)
    pump((kAfterTick - t.tm_sec) * 1000);
  else if ((59 - t.tm_sec) * 1000 < timeout_ms + 4000)
    pump((60 + kAfterTick - t.tm_sec) * 1000);
  app->send("f");
  if (!wait("Reset Flags for", 5000)) return false;
  app->send("s");
  if (!wait("Get PowSum for", 5000)) return false;
  if (!answers(timeout_ms)) line_quiet(600, 10000);
  return true;
}

bool MonitorRig::answers(int timeout_ms) {
  const Deadline deadline(timeout_ms);
  int got = 0;
  while (got < taps && !deadline.passed())
    if (wait("PowSum=", std::max(deadline.left_ms(), 1))) ++got;
  return got == taps;
}

void MonitorRig::line_quiet(int quiet_ms, int timeout_ms) {
  const Deadline deadline(timeout_ms);
  const DirWatch watch(dir.path());
  std::error_code ec;
  // The error code keeps a missing log from throwing; its later appearance counts as growth.
  auto size = std::filesystem::file_size(sim_log, ec);
  Deadline quiet(quiet_ms);
  while (!deadline.passed() && !quiet.passed()) {
    app->collect(std::min(deadline.left_ms(), quiet.left_ms()), watch.fd());
    watch.drain();
    if (sim) sim->collect(0);
    const auto now_size = std::filesystem::file_size(sim_log, ec);
    // Sizes are compared because the watch covers the whole directory, where other files change
    // too.
    if (now_size != size) {
      size = now_size;
      // Growth restarts the quiet period: with 600 and 10000, a log last growing at 2 s ends the
      // wait near 2.6 s.
      quiet = Deadline(quiet_ms);
    }
  }
}

bool MonitorRig::wait_logged(int n, int timeout_ms) {
  const DirWatch watch(dir.path());
  return app->wait_until(
      [&] {
        watch.drain();
        return count_of(logged()) >= n;
      },
      timeout_ms, watch.fd());
}

Readings MonitorRig::sent() const {
  return sim_sums(read_file(sim_log));
}

Readings MonitorRig::behind() const {
  return sim_records(read_file(sim_log), "BEHIND");
}

Readings MonitorRig::taken() const {
  return sim_records(read_file(sim_log), "TAKEN");
}

Readings MonitorRig::logged() const {
  return tap_logs_in(dir.path());
}

std::string MonitorRig::report() {
  std::string r;
  if (app) r += "--- program output\n" + app->output() + "--- program stderr\n" + app->err();
  if (sim) r += "--- simulator\n" + sim->output();
  const std::string log = read_file(sim_log);
  // Starts after the first newline in the last 12000 bytes, so no line is cut; without one there,
  // npos + 1 wraps to 0 and the whole log is shown.
  const std::size_t from = log.size() > 12000 ? log.find('\n', log.size() - 12000) + 1 : 0;
  r += "--- frame log (end)\n" + log.substr(from);
  return r;
}
