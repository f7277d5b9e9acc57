/*
 * Models the taps: what their load draws, what their meter has counted and how they answer
 * attribute reads. Power is a pure function of tap and time, with phase and jitter taken from the
 * address, so the same tap at the same time gives the same value in any run. Energy is the one
 * running sum: sim_tap_advance integrates power from last_t up to the given time, and the meter
 * and attribute reads call it first. sim_tap_make must come before sim_tap_set_energy or
 * sim_tap_restore, which replace the start values it chose.
 */
#include "sim/tap.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr double kDay = 86400;

// A fixed mix of the address bits: start values and phases that differ between taps and stay
// the same from run to run.
uint64_t addr_hash(const SimAddr& a) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : a) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Deterministic jitter in [-1, 1] for whole second `s` of a tap.
double jitter(const SimTap& tap, int64_t s) {
  // The remainder is 0 to 20000, which maps to -1 to 1: 0 gives -1, 10000 gives 0. All calls
  // within one second get the same value.
  uint64_t h = addr_hash(tap.ieee) ^ (static_cast<uint64_t>(s) * 0x9E3779B97F4A7C15ull);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<double>(h % 20001) / 10000.0 - 1.0;
}

// fmod takes the sign of `x`; this brings -100 modulo 2400 to 2300, so cycles also run on
// correctly before time zero.
double positive_mod(double x, double m) {
  double r = std::fmod(x, m);
  return r < 0 ? r + m : r;
}

// Low byte first: 0x4001 in two bytes becomes 01 40.
void put_le(SimBytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Works on a local tap and assigns it at the end, so `tap` is unchanged when the load text is
// refused.
bool sim_tap_make(SimTap& tap, const SimAddr& ieee, const std::string& name,
                  const std::string& load, double t) {
  SimTap made;
  made.ieee = ieee;
  made.name = name;
  if (load == "fridge") {
    made.load = SimLoad::fridge;
  } else if (load == "tv") {
    made.load = SimLoad::tv;
  } else if (load == "kettle") {
    made.load = SimLoad::kettle;
  } else {
    char* end = nullptr;
    double w = std::strtod(load.c_str(), &end);
    // The whole text must be a number. Written as !(w >= 0), the test refuses NaN as well as
    // negative values.
    if (load.empty() || *end != '\0' || !(w >= 0) || w > 100000) return false;
    made.load = SimLoad::constant;
    made.watts = w;
  }
  uint64_t h = addr_hash(ieee);
  // 0x0000 is the coordinator and 0xFFF8 up are reserved.
  made.nwk = static_cast<uint16_t>(1 + h % 0xFFF0);
  // Between 1 and 31 days of past running, and the energy is made to fit it: a 40 W load after 10
  // days starts at 40 * 864000 / 3600 = 9600 Wh.
  const double elapsed = kDay + static_cast<double>((h >> 40) % (30 * 86400));
  made.elapsed_start = t - elapsed;
  made.energy_wh = std::round(sim_tap_mean_power(made, t) * elapsed / 3600);
  made.last_t = t;
  tap = made;
  return true;
}

// Samples one day from `t` on in steps of 10 s. A kettle is on in 15 of the 120 samples of each
// 20-minute cycle, so its mean is about 1950 / 8 = 244 W.
double sim_tap_mean_power(const SimTap& tap, double t) {
  constexpr double kStep = 10;
  double sum = 0;
  for (double s = 0; s < kDay; s += kStep) sum += sim_tap_power(tap, t + s);
  return sum * kStep / kDay;
}

// Moves the start back so that energy and running time agree: 1000 Wh at a mean of 40 W gives 25
// hours. A load that draws nothing keeps its running time.
void sim_tap_set_energy(SimTap& tap, double wh, double t) {
  tap.energy_wh = wh;
  const double mean = sim_tap_mean_power(tap, t);
  if (mean <= 0) return;
  // The elapsed count is 32 bits of seconds.
  tap.elapsed_start = t - std::min(wh / mean * 3600, 4.0e9);
}

SimMeter sim_tap_meter(SimTap& tap, double t) {
  sim_tap_advance(tap, t);
  return SimMeter{tap.ieee, tap.energy_wh, sim_tap_elapsed(tap, t)};
}

// Setting last_t to now means the pause between two runs adds no energy, and the running time goes
// on from the stored count too.
void sim_tap_restore(SimTap& tap, const SimMeter& m, double t) {
  tap.energy_wh = m.energy_wh;
  tap.elapsed_start = t - m.elapsed;
  tap.last_t = t;
}

// False just when the file cannot be opened. Lines that do not parse or are out of range are
// skipped, and a later line replaces an earlier one for the same address.
bool sim_meters_read(const std::string& path, std::vector<SimMeter>& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string addr;
    double wh = -1;
    long long elapsed = -1;
    SimMeter m;
    if (!(f >> addr >> wh >> elapsed) || !sim_parse_addr(addr, m.ieee)) continue;
    // 2.8e14 lies below 2^48, the room that the six-byte energy answer has; the elapsed seconds
    // must fit 32 bits.
    if (!(wh >= 0 && wh < 2.8e14) || elapsed < 0 || elapsed > 0xFFFFFFFFll) continue;
    m.energy_wh = wh;
    m.elapsed = static_cast<uint32_t>(elapsed);
    auto same = [&](const SimMeter& o) { return o.ieee == m.ieee; };
    std::erase_if(out, same);
    out.push_back(m);
  }
  return true;
}

// Writes a side file, syncs it and renames it over the old one, so a crash midway leaves the
// previous meters intact.
bool sim_meters_write(const std::string& path, const std::vector<SimMeter>& meters) {
  const std::string part = path + ".part";
  std::FILE* f = std::fopen(part.c_str(), "w");
  if (!f) return false;
  for (const SimMeter& m : meters)
    std::fprintf(f, "%s %.3f %" PRIu32 "\n", sim_addr_text(m.ieee).c_str(), m.energy_wh, m.elapsed);
  bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  // fclose stands first so that the file is closed even when the flush or sync failed.
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(part.c_str(), path.c_str()) != 0) {
    std::remove(part.c_str());
    return false;
  }
  return true;
}

double sim_tap_power(const SimTap& tap, double t) {
  int64_t s = static_cast<int64_t>(std::floor(t));
  double phase = static_cast<double>(addr_hash(tap.ieee) % 2400);
  switch (tap.load) {
    case SimLoad::fridge: {
      // The compressor runs 15 minutes in 40, with a short inrush as it starts.
      double c = positive_mod(t + phase, 2400);
      if (c >= 900) return 1.5 + 0.2 * jitter(tap, s);
      if (c < 3) return 240;
      return 85 + 3 * jitter(tap, s);
    }
    case SimLoad::tv: {
      // Needs `t` in local seconds with midnight at multiples of 86400; the set is on from 18:30
      // to 23:00.
      double tod = positive_mod(t, kDay);
      if (tod < 18.5 * 3600 || tod >= 23 * 3600) return 0.5;
      // Brightness of the picture moves the draw around its mean.
      return 95 + 12 * std::sin(t / 47.0) + 4 * jitter(tap, s);
    }
    case SimLoad::kettle: {
      // Two and a half minutes of boiling every twenty minutes: short peaks that a demo shows.
      double c = positive_mod(t + phase, 1200);
      if (c < 150) return 1950 + 30 * jitter(tap, s);
      return 0;
    }
    case SimLoad::constant:
      return tap.watts;
  }
  return 0;
}

double sim_tap_temperature(const SimTap& tap, double t) {
  double tod = positive_mod(t, kDay);
  // The room swings by 2 degrees around 21.5, warmest at 15:00 and coolest at 3:00. The load adds
  // up to 15 degrees: 1950 W adds 13, and the cap is reached at 2250 W.
  double room = 21.5 + 2.0 * std::sin((tod - 9 * 3600) / kDay * 2 * M_PI);
  return room + std::min(15.0, sim_tap_power(tap, t) / 150.0);
}

// A negative last_t means not started yet, so the first call just sets the time. When the clock
// goes back, last_t stays, so no span is counted twice.
void sim_tap_advance(SimTap& tap, double t) {
  if (tap.last_t < 0 || t <= tap.last_t) {
    if (tap.last_t < 0) tap.last_t = t;
    return;
  }
  // A clock jump of days is not integrated second by second: past two days the rest counts at
  // the power of the moment.
  double from = std::max(tap.last_t, t - 2 * kDay);
  // After a jump of five days, the first three are added here in one piece and the last two in the
  // loop below.
  if (from > tap.last_t) tap.energy_wh += sim_tap_power(tap, from) * (from - tap.last_t) / 3600;
  while (from < t) {
    double step = std::min(1.0, t - from);
    tap.energy_wh += sim_tap_power(tap, from) * step / 3600;
    from += step;
  }
  tap.last_t = t;
}

uint32_t sim_tap_elapsed(const SimTap& tap, double t) {
  double e = std::floor(t - tap.elapsed_start);
  if (e < 0) return 0;
  // Wraps at 2^32 like a 32-bit counter; the fmod comes first because converting a larger double
  // to uint32_t is undefined.
  return static_cast<uint32_t>(std::fmod(e, 4294967296.0));
}

void sim_put_float(SimBytes& b, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  put_le(b, bits, 4);
}

// Answers a ZCL Read Attributes request; anything else gets an empty result. The request 00 07 00
// 01 40 (sequence 07, attribute 0x4001) gives 18 07 01, then 01 40 00 25 and six bytes of energy.
SimBytes sim_tap_zcl(SimTap& tap, std::span<const uint8_t> zcl, double t) {
  if (zcl.size() < 3) return {};
  uint8_t fc = zcl[0];
  // With the manufacturer code, sequence and command are at 3 and 4, without it at 1 and 2. Both
  // are read after the size check against `hdr`.
  std::size_t hdr = (fc & 0x04) ? 5 : 3;  // manufacturer code present
  // Only profile-wide commands from a client; the tap's own cluster commands are not modelled.
  if ((fc & 0x03) != 0 || (fc & 0x08) != 0 || zcl.size() < hdr) return {};
  uint8_t seq = zcl[hdr - 2];
  if (zcl[hdr - 1] != 0x00) return {};
  sim_tap_advance(tap, t);
  SimBytes r{0x18, seq, 0x01};
  // Needs two bytes for each attribute id, so a single byte left at the end is ignored.
  for (std::size_t i = hdr; i + 1 < zcl.size(); i += 2) {
    uint16_t attr = static_cast<uint16_t>(zcl[i] | (zcl[i + 1] << 8));
    put_le(r, attr, 2);
    switch (attr) {
      case 0x4000:
        // Each supported attribute is answered with status 00, its ZCL type and its value: 0x39 is
        // a float, 0x25 a 48-bit and 0x23 a 32-bit unsigned integer.
        r.push_back(0x00);
        r.push_back(0x39);
        sim_put_float(r, static_cast<float>(sim_tap_power(tap, t)));
        break;
      case 0x4001:
        r.push_back(0x00);
        r.push_back(0x25);
        put_le(r, static_cast<uint64_t>(std::llround(tap.energy_wh)), 6);
        break;
      case 0x4002:
        r.push_back(0x00);
        r.push_back(0x23);
        put_le(r, sim_tap_elapsed(tap, t), 4);
        break;
      case 0x4003:
        r.push_back(0x00);
        r.push_back(0x39);
        sim_put_float(r, static_cast<float>(sim_tap_temperature(tap, t)));
        break;
      default:
        r.push_back(0x86);  // unsupported attribute
        break;
    }
  }
  return r;
}

SimBytes sim_tap_announce(const SimTap& tap, uint8_t seq) {
  SimBytes b{seq};
  put_le(b, tap.nwk, 2);
  // The address is held high byte first and goes out low byte first, hence the backward loop.
  for (int i = 7; i >= 0; --i) b.push_back(tap.ieee[static_cast<std::size_t>(i)]);
  b.push_back(0x8E);  // mains powered router, receiver on when idle, allocate address
  return b;
}
