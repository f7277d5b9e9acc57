/*
 * Keeps a remote module's parameters in a map and answers AT commands from it. The pins are
 * entries in the same map, and the I2C line levels are derived from them and the device's pull,
 * never stored. A write to a pin therefore goes through set_pin, which reports the levels before
 * and after to the device, and IS lets the device's time pass before it reads the levels.
 */
#include "sim/remote_at.h"

#include "sim/at_params.h"

namespace {

constexpr std::size_t kDioCount = 16;
constexpr uint8_t kPinOutputLow = 4;
constexpr uint8_t kPinOutputHigh = 5;

// The pin setting of DIO`dio`, or an empty name for a pin that cannot be configured.
std::string_view pin_name(uint8_t dio) {
  static constexpr std::string_view kNames[kDioCount] = {
      "D0", "D1", "D2", "D3", "D4", "D5", "D6", "D7", "", "", "P0", "P1", "P2", "", "", ""};
  return dio < kDioCount ? kNames[dio] : std::string_view{};
}

bool is_pin(std::string_view cmd) {
  return cmd.size() == 2 && ((cmd[0] == 'D' && cmd[1] >= '0' && cmd[1] <= '7') ||
                             (cmd[0] == 'P' && cmd[1] >= '0' && cmd[1] <= '2'));
}

// High byte first: number(0x1388, 2) gives 13 88.
void put(SimBytes& out, uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

SimBytes number(uint32_t v, int width) {
  SimBytes b;
  put(b, v, width);
  return b;
}

// ---- The I2C lines, pulled up: low only where a pin drives them low or the device pulls ----

bool scl_level(const SimRemote& r) {
  return sim_remote_pin(r, kSimRemoteScl) != kPinOutputLow;
}
bool sda_level(const SimRemote& r) {
  return sim_remote_pin(r, kSimRemoteSda) != kPinOutputLow && !sim_i2c_pulls_sda(r.i2c);
}

// Both levels are taken before the store and again after it, so the device sees one transition. P1
// going from 4 to 5 raises SCL; going from 0 to 5 changes nothing, as a pin that is not driven low
// reads high. `name` must already be in the map.
void set_pin(SimRemote& r, std::string_view name, uint8_t function) {
  const bool scl0 = scl_level(r);
  const bool sda0 = sda_level(r);
  r.at.find(name)->second = {function};
  sim_i2c_lines(r.i2c, scl0, sda0, scl_level(r), sda_level(r));
}

// ---- Samples ----

bool digital_level(const SimRemote& r, uint8_t dio) {
  if (dio == kSimRemoteScl) return scl_level(r);
  if (dio == kSimRemoteSda) return sda_level(r);
  const uint8_t f = sim_remote_pin(r, dio);
  if (f == kPinOutputLow) return false;
  if (f == kPinOutputHigh) return true;
  return ((r.inputs >> dio) & 1) != 0;
}

void io_sample(SimRemote& r, SimBytes& out) {
  // This comes first, so that a measurement that finishes with this sample already shows on SDA in
  // it.
  sim_i2c_sample(r.i2c);
  uint16_t dmask = 0;
  uint16_t levels = 0;
  uint8_t amask = 0;
  for (uint8_t dio = 0; dio < kDioCount; ++dio) {
    if (pin_name(dio).empty()) continue;
    const uint8_t f = sim_remote_pin(r, dio);
    // Functions 3 to 5 are sampled as digital, and 2 as analogue on DIO0 to DIO3 only. With just
    // P1 and P2 at 4 or 5, dmask is 0x1800; with the factory pins the sample is just 01 00 00 00.
    if (f >= 3 && f <= 5) {
      dmask |= static_cast<uint16_t>(1u << dio);
      if (digital_level(r, dio)) levels |= static_cast<uint16_t>(1u << dio);
    }
    if (f == 2 && dio <= 3) amask |= static_cast<uint8_t>(1u << dio);
  }
  out.push_back(0x01);
  put(out, dmask, 2);
  out.push_back(amask);
  if (dmask != 0) put(out, levels, 2);
  for (uint8_t ch = 0; ch < 4; ++ch)
    if ((amask >> ch) & 1) put(out, r.adc[ch], 2);
}

}  // namespace

SimRemote sim_remote_factory(const SimAddr& addr, uint16_t my) {
  SimRemote r;
  r.addr = addr;
  r.at["SH"] = {addr[0], addr[1], addr[2], addr[3]};
  r.at["SL"] = {addr[4], addr[5], addr[6], addr[7]};
  r.at["MY"] = number(my, 2);
  r.at["DH"] = number(0, 4);
  r.at["DL"] = number(0, 4);
  r.at["DD"] = number(0x00030000, 4);
  r.at["VR"] = number(0x23A7, 2);
  r.at["%V"] = number(0x0A3D, 2);
  r.at["NJ"] = {0xFF};
  r.at["AI"] = {0x00};
  r.at["NC"] = {0x0E};
  r.at["SM"] = {0x00};
  r.at["SP"] = number(0x0020, 2);
  r.at["ST"] = number(0x1388, 2);
  r.at["IC"] = number(0, 2);
  r.at["IR"] = number(0, 2);
  // Every configurable pin gets an entry, which set_pin relies on.
  for (uint8_t dio = 0; dio < kDioCount; ++dio)
    if (!pin_name(dio).empty()) r.at[std::string(pin_name(dio))] = {0};
  // The module's factory pin functions.
  for (const char* pin : {"D0", "D5", "D7", "P0"}) r.at[pin] = {1};
  return r;
}

uint8_t sim_remote_pin(const SimRemote& r, uint8_t dio) {
  const std::string_view name = pin_name(dio);
  if (name.empty()) return 0;
  const auto it = r.at.find(name);
  return it != r.at.end() && !it->second.empty() ? it->second[0] : 0;
}

uint8_t sim_remote_at(SimRemote& r, std::string_view cmd, std::span<const uint8_t> param,
                      SimBytes& value) {
  if (cmd == "IS") {
    if (!param.empty()) return kSimAtBadParam;
    io_sample(r, value);
    return kSimAtOk;
  }
  if (cmd == "AC" || cmd == "WR") return param.empty() ? kSimAtOk : kSimAtBadParam;
  const SimAtParam* p = sim_at_param(cmd, kSimAtRemote);
  // A command must be in both the parameter table and this module's map; otherwise it is a bad
  // command.
  const auto it = p != nullptr ? r.at.find(cmd) : r.at.end();
  if (it == r.at.end()) return kSimAtBadCommand;
  if (param.empty()) {
    value.insert(value.end(), it->second.begin(), it->second.end());
    return kSimAtOk;
  }
  const uint8_t status = sim_at_check(*p, param);
  if (status != kSimAtOk) return status;
  SimBytes stored = sim_at_value(*p, param);
  // A direct store would change the pin without the device seeing the edge.
  if (is_pin(cmd))
    set_pin(r, cmd, stored[0]);
  else
    it->second = std::move(stored);
  return kSimAtOk;
}
