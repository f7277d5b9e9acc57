// The simulated coordinator module in API mode 1: its AT parameters, the taps in (or coming into)
// its network, the remote modules beside them, and what it sends in answer to each frame the
// program writes.  No I/O here: the answers come out as frame data with the time at which they are
// due.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sim/frame.h"
#include "sim/remote_module.h"
#include "sim/tap.h"

// One frame the module is to send.
struct SimOut {
  int64_t at_ms = 0;   // due time on the loop's monotonic clock, ms
  SimBytes data;       // frame data, type first
  bool radio = false;  // came over the air (taps, remote modules, transmit status): faults apply
  std::string record;  // when non-empty, logged as a record once the frame went out intact
};

struct SimModule {
  std::map<std::string, SimBytes> current;  // AT parameters by their two letters
  std::map<std::string, SimBytes> saved;    // as stored by WR; a restart goes back to these
  std::map<std::string, SimBytes> factory;  // as it came (a fresh module has these)
  std::vector<SimTap> taps;
  SimRemotes remotes;         // remote XBee modules in the network besides the taps
  int64_t join_until_ms = 0;  // joining permitted before this time; INT64_MAX: no limit
  int vr_silent = 0;          // version queries still to be left unanswered
  bool mute = false;          // no AT command is answered (a module that hangs)
  int restart_ms = 500;       // from FR to its modem status
  int reply_min_ms = 20;      // a tap's answer comes this long after its request ...
  int reply_max_ms = 80;      // ... at most this long
  uint8_t zdo_seq = 0;
  std::mt19937_64 rng{1};
  std::vector<std::string> events;  // things worth telling the user; the caller prints and clears
};

// A coordinator with factory settings, serial number `self`, firmware version `vr`.
void sim_module_init(SimModule& m, const SimAddr& self, uint16_t vr, uint8_t ai, uint64_t seed);

// Handles one frame the program sent (frame data, type first) at `now_ms`, local time `t`
// (seconds); appends what the module sends back.
void sim_module_frame(SimModule& m, std::span<const uint8_t> data, int64_t now_ms, double t,
                      std::vector<SimOut>& out);

// Lets taps waiting to join do so while joining is permitted: each that joins is announced.
void sim_module_tick(SimModule& m, int64_t now_ms, double t, std::vector<SimOut>& out);
// Milliseconds from `now_ms` until sim_module_tick has something to do; -1 for never (until the
// next frame).
int64_t sim_module_next_ms(const SimModule& m, int64_t now_ms, double t);

// The module's API mode is 2 (escaped frames both ways).
bool sim_module_escaped(const SimModule& m);

// The tap at `addr`, or nullptr.
SimTap* sim_module_tap(SimModule& m, const SimAddr& addr);
