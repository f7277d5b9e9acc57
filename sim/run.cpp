#include "sim/run.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "sim/clock.h"
#include "sim/line.h"
#include "sim/log.h"
#include "sim/module.h"

namespace {

// A frame from the program that stops halfway is given up after this much silence.
constexpr int64_t kPartialFrameMs = 500;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_join = 0;
volatile sig_atomic_t g_plug = 0;
volatile sig_atomic_t g_drip = 0;

void on_stop(int) {
  g_stop = 1;
}
void on_join(int) {
  g_join = 1;
}
void on_plug(int) {
  g_plug = 1;
}
void on_drip(int) {
  g_drip = 1;
}

// The flush makes each line appear at once even when stdout is a pipe or a file, where it would
// otherwise sit in the buffer.
void say(const std::string& text) {
  std::printf("xbee_sim: %s\n", text.c_str());
  std::fflush(stdout);
}

struct Sim {
  const SimConfig& cfg;
  SimModule module;
  std::mt19937_64 fault_rng;
  SimLine line;
  SimParser parser;
  // When bytes last came in; the silence after a partial frame is measured from here.
  int64_t last_rx_ms = 0;
  std::multimap<int64_t, SimWire> queue;  // equal times keep their order
  // Bytes already due that the terminal has not taken yet.
  SimBytes outbuf;
  SimWireView sent;  // what a receiver makes of outbuf's bytes once out
  // Sorted once in set_up and then used up from the front by step().
  std::vector<std::pair<int64_t, bool>> plug_events;  // time, true = replug
  int next_new_tap = 1;
  std::vector<SimMeter> meters;  // as stored, taps of other runs included
  bool meters_dirty = false;     // requests came in since the meters were last stored
  int64_t meters_saved_ms = 0;

  explicit Sim(const SimConfig& c) : cfg(c) {}

  // Stores every tap's meter, so the next run's counts go on from these.
  void save_meters(int64_t now) {
    double t = sim_local_now();
    for (SimTap& tap : module.taps) {
      SimMeter m = sim_tap_meter(tap, t);
      // The new reading replaces the tap's old entry, while entries of taps that are not in this
      // run stay in the list and are written back with it.
      std::erase_if(meters, [&](const SimMeter& o) { return o.ieee == m.ieee; });
      meters.push_back(m);
    }
    if (!sim_meters_write(cfg.state_path, meters))
      say("cannot write the meters to " + cfg.state_path);
    meters_dirty = false;
    meters_saved_ms = now;
  }

  void emit(std::vector<SimOut>& outs) {
    std::vector<SimWire> wire;
    // Frames go out in the mode in force when they are made: an answer to ATAP in the new one.
    const bool escaped = sim_module_escaped(module);
    for (const SimOut& o : outs) sim_faults_apply(cfg.faults, fault_rng, o, wire, escaped);
    outs.clear();
    for (SimWire& w : wire) queue.emplace(w.at_ms, std::move(w));
  }

  void report_events() {
    for (const std::string& e : module.events) {
      say(e);
      sim_log_line("---- " + e);
    }
    module.events.clear();
  }

  void received(std::span<const uint8_t> bytes, int64_t now) {
    std::vector<SimParsed> items;
    parser.escaped = sim_module_escaped(module);
    sim_parse(parser, bytes, items);
    handle(items, now);
  }

  // Also used by step() for what a given-up partial frame leaves. Answers of all items are
  // collected first and queued together at the end.
  void handle(std::vector<SimParsed>& items, int64_t now) {
    std::vector<SimOut> outs;
    for (SimParsed& it : items) {
      switch (it.kind) {
        case SimItem::frame:
          sim_log_frame("host", sim_frame(it.data), "");
          sim_module_frame(module, it.data, now, sim_local_now(), outs);
          // Set for any intact frame, whether or not it concerned a tap's meter; step() then
          // stores the meters when the interval is over.
          meters_dirty = true;
          break;
        case SimItem::bad_checksum:
          sim_log_frame("host", it.data, "bad checksum, ignored");
          break;
        case SimItem::junk:
          sim_log_frame("host", it.data, "noise, ignored");
          break;
      }
    }
    emit(outs);
    report_events();
  }

  // Moves due frames into the output buffer, damaged or not, back to back.
  void take_due(int64_t now) {
    while (!queue.empty() && queue.begin()->first <= now) {
      SimWire w = std::move(queue.begin()->second);
      queue.erase(queue.begin());
      if (w.bytes.empty()) {
        sim_log_line("sim  " + w.note);
        continue;
      }
      sim_log_frame("sim", w.bytes, w.note);
      if (!w.record.empty()) sim_log_line(w.record);
      outbuf.insert(outbuf.end(), w.bytes.begin(), w.bytes.end());
      std::vector<SimUnseen> unseen;
      sent.escaped = sim_module_escaped(module);
      sim_wire_feed(sent, w, unseen);
      for (const SimUnseen& u : unseen) {
        sim_log_line("---- undetectable damage: " + sim_hex(u.window));
        if (!u.spoilt.empty()) sim_log_line("TAKEN " + u.spoilt);
        for (const std::string& r : u.swallowed) sim_log_line("BEHIND " + r);
      }
    }
  }

  // A write may take just part of the bytes; that part is removed and the rest tried again until
  // the terminal takes no more.
  void flush_out() {
    while (!outbuf.empty() && line.master >= 0) {
      ssize_t n = write(line.master, outbuf.data(), outbuf.size());
      if (n > 0) {
        outbuf.erase(outbuf.begin(), outbuf.begin() + n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // full: POLLOUT tells when to go on
      }
    }
  }

  // Drops all that was under way in both directions. Without that, old answers would come out
  // after the replug, and half a frame would be joined to the first bytes of the new session. Taps
  // and their meters are kept.
  void unplug() {
    if (line.master < 0) return;
    sim_link_remove(cfg.link, line.slave_name);
    sim_line_close(line);
    queue.clear();
    outbuf.clear();
    sent = SimWireView{};
    parser = SimParser{};
    say("unplugged");
    sim_log_line("---- unplugged");
  }

  bool replug(int64_t now) {
    if (line.master >= 0) return true;
    std::string err;
    if (!sim_line_open(line, err) || !sim_link_make(cfg.link, line.slave_name, err)) {
      say("replug failed: " + err);
      sim_line_close(line);
      return false;
    }
    // Power comes back: the module starts from its stored settings and says so.
    if (cfg.fresh_replugged) module.saved = module.factory;
    module.current = module.saved;
    module.join_until_ms = 0;
    module.mute = cfg.mute_replugged;
    std::vector<SimOut> outs;
    outs.push_back({now + 50, sim_modem_status(0x00), false, ""});
    outs.push_back({now + 50 + module.restart_ms, sim_modem_status(0x06), false, ""});
    emit(outs);
    say("replugged: " + cfg.link + " -> " + line.slave_name);
    sim_log_line("---- replugged " + line.slave_name);
    return true;
  }

  // One call powers on one tap: the first that has not joined and whose time is still ahead,
  // otherwise a new 40 W lamp whose address ends in the next number, 01 for the first.
  void power_on_joining_tap(double t) {
    for (SimTap& tap : module.taps) {
      if (!tap.joined && tap.power_on > t) {
        tap.power_on = t;
        say("tap " + sim_addr_text(tap.ieee) + " (" + tap.name + ") powered on");
        return;
      }
    }
    SimTap tap;
    SimAddr a{0x00, 0x13, 0xA2, 0x00, 0x4F, 0x00, 0x00, static_cast<uint8_t>(next_new_tap++)};
    sim_tap_make(tap, a, "lamp", "40", t);
    // sim_tap_make assigns the whole tap, so these two fields have to be set after it.
    tap.joined = false;
    tap.power_on = t;
    module.taps.push_back(tap);
    say("tap " + sim_addr_text(a) + " (lamp) powered on");
  }
};

void install_signals(sigset_t& old_mask) {
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = on_join;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = on_plug;
  sigaction(SIGUSR2, &sa, nullptr);
  sa.sa_handler = on_drip;
  sigaction(SIGWINCH, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Blocked except inside ppoll, so a signal cannot slip in between the check and the wait.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGHUP);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGWINCH);
  sigprocmask(SIG_BLOCK, &block, &old_mask);
}

// A meter file is rewritten whole: at most once a second, and only after requests.
constexpr int64_t kMeterSaveMs = 1000;

// The run's seed, the module and its taps as configured, meters of earlier runs, the remote
// modules and the timed plug events.
// A receive frame from a node that is no tap, of the configured length with its checksum, put
// on the line a byte at a time.
void drip(Sim& sim, int64_t at) {
  const SimConfig& c = sim.cfg;
  SimBytes data(static_cast<std::size_t>(c.drip_length), 0x00);
  data[0] = 0x91;
  uint8_t sum = 0;
  for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
  SimBytes bytes{0x7E, static_cast<uint8_t>(c.drip_length >> 8),
                 static_cast<uint8_t>(c.drip_length & 0xFF)};
  bytes.insert(bytes.end(), data.begin(), data.end());
  bytes.push_back(static_cast<uint8_t>(0xFF - sum));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    SimWire w;
    w.at_ms = at + static_cast<int64_t>(i) * c.drip_ms;
    w.bytes = {bytes[i]};
    w.note = i == 0 ? "slow frame, a byte every " + std::to_string(c.drip_ms) + " ms" : "";
    w.damaged = true;
    sim.queue.emplace(w.at_ms, std::move(w));
  }
}

void set_up(Sim& sim) {
  const SimConfig& c = sim.cfg;
  uint64_t seed = c.seed_given ? c.seed
                               : static_cast<uint64_t>(time(nullptr)) * 2654435761u ^
                                     static_cast<uint64_t>(getpid());
  say("seed " + std::to_string(seed));
  sim_log_line("---- seed " + std::to_string(seed));
  sim_module_init(sim.module, c.self, c.vr, c.ai, seed);
  if (c.escaped) {
    sim.module.current["AP"] = {0x02};
    sim.module.saved = sim.module.current;
  }
  sim.fault_rng.seed(seed ^ 0xFA017ull);
  sim.module.vr_silent = c.vr_silent;
  sim.module.restart_ms = c.restart_ms;
  sim.module.reply_min_ms = c.reply_min_ms;
  sim.module.reply_max_ms = c.reply_max_ms;

  double t0 = sim_local_now();
  // Taps that only wait to join come on top of the default ones.
  bool any_joined =
      std::any_of(c.taps.begin(), c.taps.end(), [](const SimTapSpec& s) { return s.join_at < 0; });
  std::vector<SimTapSpec> specs = any_joined ? c.taps : sim_default_taps();
  if (!any_joined) specs.insert(specs.end(), c.taps.begin(), c.taps.end());
  for (const SimTapSpec& s : specs) {
    SimTap tap;
    sim_tap_make(tap, s.ieee, s.name, s.load, t0);
    if (s.energy >= 0) sim_tap_set_energy(tap, s.energy, t0);
    if (s.join_at >= 0) {
      tap.joined = false;
      tap.power_on = t0 + s.join_at;
    }
    sim.module.taps.push_back(tap);
    say(std::string(tap.joined ? "tap " : "joining tap ") + sim_addr_text(tap.ieee) + " " +
        tap.name + " (" + s.load + ")");
  }
  if (!c.state_path.empty() && sim_meters_read(c.state_path, sim.meters)) {
    for (SimTap& tap : sim.module.taps)
      for (const SimMeter& m : sim.meters)
        if (m.ieee == tap.ieee) {
          sim_tap_restore(tap, m, t0);
          say("tap " + sim_addr_text(tap.ieee) + " meter from " + c.state_path);
        }
  }
  sim.module.remotes = c.remotes;
  for (std::size_t i = 0; i < c.remotes.count; ++i)
    say("remote module " + sim_addr_text(c.remotes.list[i].addr));

  int64_t start = sim_mono_ms();
  for (double s : c.unplug_at) sim.plug_events.push_back({start + std::llround(s * 1000), false});
  for (double s : c.replug_at) sim.plug_events.push_back({start + std::llround(s * 1000), true});
  std::sort(sim.plug_events.begin(), sim.plug_events.end());
  if (c.drip_at >= 0) drip(sim, start + std::llround(c.drip_at * 1000));
}

// Everything that is due at `now`: plug events and signals, the module's timers, a partial
// frame given up, due frames onto the line (damaged or not, back to back), the meters stored.
void step(Sim& sim, int64_t now, double t) {
  while (!sim.plug_events.empty() && sim.plug_events.front().first <= now) {
    if (sim.plug_events.front().second)
      sim.replug(now);
    else
      sim.unplug();
    sim.plug_events.erase(sim.plug_events.begin());
  }
  if (g_plug) {
    g_plug = 0;
    if (sim.line.master >= 0)
      sim.unplug();
    else
      sim.replug(now);
  }
  if (g_drip) {
    g_drip = 0;
    drip(sim, now);
  }
  if (g_join) {
    g_join = 0;
    sim.power_on_joining_tap(t);
  }
  std::vector<SimOut> outs;
  sim_module_tick(sim.module, now, t, outs);
  sim.emit(outs);
  sim.report_events();
  if (!sim.parser.pending.empty() && now - sim.last_rx_ms >= kPartialFrameMs) {
    std::vector<SimParsed> items;
    sim_parse_flush(sim.parser, items);
    sim.handle(items, now);
  }
  if (sim.line.master >= 0) {
    sim.take_due(now);
    sim.flush_out();
  }
  if (!sim.cfg.state_path.empty() && sim.meters_dirty && now - sim.meters_saved_ms >= kMeterSaveMs)
    sim.save_meters(now);
}

// Milliseconds from `now` to the next thing that is due; -1 when nothing is.
int64_t next_wait(Sim& sim, int64_t now, double t) {
  int64_t wait = -1;
  // Keeps the shortest wait; something overdue gives 0. With now = 1000, a frame due at 1040 and a
  // save due at 1500, the result is 40.
  auto until = [&](int64_t at) {
    int64_t w = std::max<int64_t>(0, at - now);
    if (wait < 0 || w < wait) wait = w;
  };
  // step() takes nothing from the queue while unplugged, so an overdue frame must not count then,
  // or the loop would spin with a wait of 0.
  if (!sim.queue.empty() && sim.line.master >= 0) until(sim.queue.begin()->first);
  if (!sim.plug_events.empty()) until(sim.plug_events.front().first);
  if (!sim.parser.pending.empty()) until(sim.last_rx_ms + kPartialFrameMs);
  if (!sim.cfg.state_path.empty() && sim.meters_dirty) until(sim.meters_saved_ms + kMeterSaveMs);
  // The module answers with a span from now, not a point in time, and with a negative number when
  // it waits for nothing.
  int64_t tick = sim_module_next_ms(sim.module, now, t);
  if (tick >= 0) until(now + tick);
  return wait;
}

// Sleeps up to `wait` ms (-1: until something happens) with the signals let in, and takes
// what the program sent meanwhile.
void wait_and_read(Sim& sim, int64_t wait, const sigset_t& old_mask) {
  pollfd p{sim.line.master, POLLIN, 0};
  // Asked for just while bytes are left over: a terminal with room is writable all the time and
  // would end each sleep at once. The writing itself is done by flush_out in the next round.
  if (!sim.outbuf.empty()) p.events |= POLLOUT;
  timespec ts{};
  if (wait >= 0) {
    ts.tv_sec = static_cast<time_t>(wait / 1000);
    ts.tv_nsec = static_cast<long>((wait % 1000) * 1000000);
  }
  // While unplugged there is no descriptor to watch, and ppoll serves as a sleep that signals can
  // end.
  int r = ppoll(sim.line.master >= 0 ? &p : nullptr, sim.line.master >= 0 ? 1 : 0,
                wait >= 0 ? &ts : nullptr, &old_mask);
  if (r <= 0) return;
  // Read again because the sleep may have been long; the older time would make a partial frame
  // look stale too early.
  const int64_t now = sim_mono_ms();
  if (p.revents & POLLIN) {
    uint8_t buf[1024];
    ssize_t n = read(sim.line.master, buf, sizeof buf);
    if (n > 0) {
      sim.last_rx_ms = now;
      sim.received(std::span<const uint8_t>(buf, static_cast<std::size_t>(n)), now);
    }
  }
}

}  // namespace

int sim_run(const SimConfig& c) {
  if (c.link.empty()) {
    std::fprintf(stderr, "xbee_sim: no link path given (--link PATH)\n");
    return 1;
  }
  if (!c.log_path.empty() && !sim_log_open(c.log_path)) {
    std::fprintf(stderr, "xbee_sim: cannot write the frame log %s\n", c.log_path.c_str());
    return 1;
  }
  sim_log_echo(c.verbose);
  sigset_t old_mask;
  // Comes before the setup, so a stop signal during startup stays pending until the first ppoll
  // and the loop then ends in the normal way.
  install_signals(old_mask);

  Sim sim(c);
  set_up(sim);

  std::string err;
  if (!sim_line_open(sim.line, err) || !sim_link_make(c.link, sim.line.slave_name, err)) {
    std::fprintf(stderr, "xbee_sim: %s\n", err.c_str());
    sim_line_close(sim.line);
    sim_log_close();
    return 1;
  }
  say("link " + c.link + " -> " + sim.line.slave_name);
  sim_log_line("---- link " + c.link + " -> " + sim.line.slave_name);

  while (!g_stop) {
    const int64_t now = sim_mono_ms();
    const double t = sim_local_now();
    step(sim, now, t);
    wait_and_read(sim, next_wait(sim, now, t), old_mask);
  }

  say("stopping");
  // Stored without looking at meters_dirty, so the energy used since the last request is kept as
  // well.
  if (!c.state_path.empty()) sim.save_meters(sim_mono_ms());
  sim_log_line("---- stopped");
  // When unplugged the link is already gone, removed by unplug().
  if (sim.line.master >= 0) sim_link_remove(c.link, sim.line.slave_name);
  sim_line_close(sim.line);
  sim_log_close();
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  return 0;
}
