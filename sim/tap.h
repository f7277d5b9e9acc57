// A simulated smart tap: a metering plug with a load behind it.  It answers ZCL Read Attributes
// on its metering cluster and integrates the power it draws into its energy count.  Times are
// local seconds (seconds since the epoch shifted into local time), so the loads follow the
// clock on the wall: the television plays in the evening.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/frame.h"

enum class SimLoad { fridge, tv, kettle, constant };

struct SimTap {
  SimAddr ieee{};
  uint16_t nwk = 0;  // its network address once joined
  std::string name;  // for the simulator's own messages only
  SimLoad load = SimLoad::constant;
  double watts = 0;          // the constant load's power, W
  bool joined = true;        // in the network: answers requests
  double power_on = 0;       // local time from which a tap not yet joined tries to join
  double energy_wh = 0;      // summation count, Wh
  double last_t = -1;        // local time up to which energy is integrated; <0: not yet
  double elapsed_start = 0;  // local time at which its metering began
};

// ZCL identifiers of the metering cluster.
constexpr uint16_t kTapCluster = 0xFD0C;
constexpr uint16_t kTapProfile = 0x0104;
constexpr uint8_t kTapEndpoint = 0x14;

// A tap at `ieee` with a load given by name ("fridge", "tv", "kettle" or a constant number of
// watts); its start values (energy, elapsed time, network address) derive from the address so
// that they differ between taps but are the same on every run.  The energy is what the load
// would have drawn over the elapsed time, so the mean power of the two is the load's own.
// False for an unknown load.
bool sim_tap_make(SimTap& tap, const SimAddr& ieee, const std::string& name,
                  const std::string& load, double t);
// Mean power of the tap's load over the day that begins at `t`, W.
double sim_tap_mean_power(const SimTap& tap, double t);
// Sets the energy count at `t` and moves the start of metering so that the elapsed time fits
// it at the load's mean power (kept as it was for a load that draws nothing).
void sim_tap_set_energy(SimTap& tap, double wh, double t);

// Power drawn at local time `t`, W.
double sim_tap_power(const SimTap& tap, double t);
// Board temperature at `t`, degrees Celsius: the room plus the heat of the load.
double sim_tap_temperature(const SimTap& tap, double t);
// Integrates the power into the energy count up to `t` (time never runs backwards for a tap).
void sim_tap_advance(SimTap& tap, double t);
// Elapsed metering time at `t`, s.
uint32_t sim_tap_elapsed(const SimTap& tap, double t);

// The ZCL answer (the payload of the explicit receive frame) to a ZCL frame `zcl` received on
// the metering cluster at time `t`: a Read Attributes Response with one record per attribute
// asked for, unknown ones with status 0x86.  Empty when `zcl` is no Read Attributes request.
SimBytes sim_tap_zcl(SimTap& tap, std::span<const uint8_t> zcl, double t);

// ZDO device announcement payload of the tap (cluster 0x0013): sequence, network address,
// IEEE address (both least significant byte first), capability.
SimBytes sim_tap_announce(const SimTap& tap, uint8_t seq);

// A tap's meter as kept between runs: the energy count and the elapsed time.
struct SimMeter {
  SimAddr ieee{};
  double energy_wh = 0;
  uint32_t elapsed = 0;
};

// The meter of `tap` at `t` (its energy integrated up to then).
SimMeter sim_tap_meter(SimTap& tap, double t);
// Gives the tap the stored meter: the counts go on from there at `t`.
void sim_tap_restore(SimTap& tap, const SimMeter& m, double t);
// Reads a meter file, one "ADDR ENERGY_WH ELAPSED_S" per line; lines that do not read are
// skipped.  False when the file cannot be opened (no meters yet).
bool sim_meters_read(const std::string& path, std::vector<SimMeter>& out);
// Writes the meters to `path` whole: a file beside it, then renamed over it.
bool sim_meters_write(const std::string& path, const std::vector<SimMeter>& meters);

// Single precision IEEE 754, least significant byte first.
void sim_put_float(SimBytes& b, float v);
