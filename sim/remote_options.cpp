/*
 * Turns a module's option text into settings on a SimRemote. sim_remote_options cuts the text at
 * commas and each item at its first '=', and apply_option tries the key against one group of names
 * after another and stores the parsed value. Items take effect from left to right directly on the
 * module, so a later item overrides an earlier one, and those before a failing item stay applied.
 */
#include "sim/remote_options.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <type_traits>

namespace {

// Eight digits at most, so the shifts cannot push bits out of the 32. A "0x" prefix is refused
// because 'x' is no hex digit, and `out` is written only on success.
bool parse_hex(std::string_view s, uint32_t max, uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    const int d = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : (std::isxdigit(static_cast<unsigned char>(c))
                             ? std::toupper(static_cast<unsigned char>(c)) - 'A' + 10
                             : -1);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  if (v > max) return false;
  out = v;
  return true;
}

// Five digits reach 99999 at most, so the sum cannot overflow before it is compared with `max`.
bool parse_dec(std::string_view s, uint32_t max, uint32_t& out) {
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

bool key_is(std::string_view key, std::string_view name) {
  return key.size() == name.size() &&
         std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// An item with '=' but nothing after it still counts as having a value, so "nack=" is no flag and
// ends as unknown.
bool apply_option(SimRemote& r, std::string_view key, std::string_view val, bool has_val) {
  uint32_t v = 0;
  if (!has_val) {
    if (key_is(key, "nack"))
      r.i2c.no_ack = true;
    else if (key_is(key, "sdalow"))
      r.i2c.hold_sda = true;
    else
      return false;
    return true;
  }
  // "dd" also has two characters starting with 'd', but its second is no digit, so it falls
  // through to its own branch below.
  if ((key.size() == 2 && (key[0] == 'D' || key[0] == 'd') && key[1] >= '0' && key[1] <= '7') ||
      (key.size() == 2 && (key[0] == 'P' || key[0] == 'p') && key[1] >= '0' && key[1] <= '2')) {
    if (!parse_dec(val, 5, v)) return false;
    // The letter is raised to upper case so that "d5=3" and "D5=3" set the same entry, `at["D5"]`
    // = {3}.
    const char name[] = {static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))),
                         key[1], '\0'};
    r.at[name] = {static_cast<uint8_t>(v)};
    return true;
  }
  if (key.size() == 3 && key_is(key.substr(0, 2), "ad") && key[2] >= '0' && key[2] <= '3') {
    if (!parse_hex(val, 0xFFFF, v)) return false;
    r.adc[static_cast<std::size_t>(key[2] - '0')] = static_cast<uint16_t>(v);
    return true;
  }
  if (key_is(key, "sink")) {
    r.sink = std::string(val);
    return true;
  }
  // Two hex digits per byte: "mem=0A1B" sets memory[0] to 0x0A and memory[1] to 0x1B and leaves
  // the rest as it was. The size check keeps the index inside the memory.
  if (key_is(key, "mem")) {
    if (val.size() % 2 != 0 || val.size() > 2 * kSimI2cMemory) return false;
    for (std::size_t i = 0; i < val.size() / 2; ++i) {
      if (!parse_hex(val.substr(2 * i, 2), 0xFF, v)) return false;
      r.i2c.memory[i] = static_cast<uint8_t>(v);
    }
    return true;
  }
  // False means either another key or a bad value. Callers can chain these with || because no
  // later name matches the same key, so a bad value runs on to the final `return false`.
  const auto hex = [&](const char* name, uint32_t max, auto& field) {
    if (!key_is(key, name) || !parse_hex(val, max, v)) return false;
    field = static_cast<std::remove_reference_t<decltype(field)>>(v);
    return true;
  };
  if (key_is(key, "dd")) {
    if (!parse_hex(val, 0xFF, v)) return false;
    r.at["DD"] = {0x00, 0x03, 0x00, static_cast<uint8_t>(v)};
    return true;
  }
  // Stores a 16-bit value high byte first: "vr=23A7" becomes {0x23, 0xA7}.
  const auto word = [&](const char* name, const char* param) {
    if (!key_is(key, name) || !parse_hex(val, 0xFFFF, v)) return false;
    r.at[param] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return true;
  };
  if (word("vr", "VR") || word("my", "MY") || word("batt", "%V")) return true;
  if (hex("in", 0xFFFF, r.inputs) || hex("i2c", 0xFF, r.i2c.address) ||
      hex("meas", 0x3FFF, r.i2c.measurement))
    return true;
  if (key_is(key, "ready")) {
    if (!parse_dec(val, 255, v)) return false;
    r.i2c.ready_after = static_cast<uint8_t>(v);
    return true;
  }
  if (key_is(key, "nackbyte")) {
    if (!parse_dec(val, 255, v)) return false;
    r.i2c.nack_byte = static_cast<uint8_t>(v);
    return true;
  }
  return false;
}

}  // namespace

// Empty items are skipped, so a trailing or doubled comma does no harm. Since the split is at the
// first '=', a sink path may contain further ones.
bool sim_remote_options(SimRemote& r, std::string_view text) {
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    const bool has_val = eq != std::string_view::npos;
    if (!apply_option(r, item.substr(0, eq), has_val ? item.substr(eq + 1) : std::string_view{},
                      has_val))
      return false;
  }
  return true;
}

// The defaults are plain text here; a changed default must be changed in this text too.
const char* sim_remote_options_help() {
  return "  OPTIONS: comma-separated; numbers in hex unless marked decimal\n"
         "    dd=XX          device type low byte, DD answers 00 03 00 XX (default 00)\n"
         "    vr=XXXX        firmware version (default 23A7)\n"
         "    my=XXXX        16-bit network address (default 1000 + slot 1..8)\n"
         "    batt=XXXX      raw supply voltage reading for %V (default 0A3D, 3066 mV)\n"
         "    in=XXXX        levels of DIO0..DIO15 read by digital inputs (default FFFF)\n"
         "    ad0..ad3=XXXX  analogue readings (default 0100 0200 0300 0380)\n"
         "    D0..D7=N P0..P2=N  initial pin functions 0..5 (default D0 D5 D7 P0 1, rest 0)\n"
         "    sink=PATH      append received serial data to PATH (no commas in PATH)\n"
         "    I2C device on DIO11 (SCL) and DIO12 (SDA), pulled up:\n"
         "    i2c=XX         its 8-bit address byte (default 80)\n"
         "    mem=HEX..      its 16-byte memory: reads start at 0, writes overwrite from 0\n"
         "    meas=XXXX      measurement result, 14 bits (default 0686)\n"
         "    ready=N        forced samples (decimal) still busy after a measurement command\n"
         "    nack           acknowledge nothing\n"
         "    nackbyte=N     leave data byte N (decimal, from 1) of each write unacknowledged\n"
         "    sdalow         hold SDA low\n";
}
