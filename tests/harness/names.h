// The addresses and names that the tests and tools give their modules and taps, spelled once
// in every form they take: bytes, the simulator's hex (its options and SUM records), the tap
// list's two words, and the tap log's name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using Address = std::array<uint8_t, 8>;

struct TestTap {
  Address addr;
  std::string_view name;  // the name in the tap list and the simulator

  std::string hex() const;     // "0013A20040B18D57", as the simulator writes it
  std::string listed() const;  // "0013A200 40B18D57", as tap_list.txt has it
  std::string log() const;     // "tap_40B18D57.csv"
};

inline constexpr TestTap kFridge{{0x00, 0x13, 0xA2, 0x00, 0x40, 0xB1, 0x8D, 0x57}, "fridge"};
inline constexpr TestTap kTv{{0x00, 0x13, 0xA2, 0x00, 0x40, 0xB1, 0x8D, 0x5A}, "tv"};
inline constexpr TestTap kKettle{{0x00, 0x13, 0xA2, 0x00, 0x40, 0xC2, 0x11, 0x7E}, "kettle"};
// A tap that is not in the tap list and waits to join.
inline constexpr TestTap kLamp{{0x00, 0x13, 0xA2, 0x00, 0x40, 0xD4, 0xE5, 0xF6}, "lamp"};

// The coordinator: the simulator's own module and the scripted one's SH/SL answers.
inline constexpr Address kCoordinator{0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4, 0xA3, 0xC1};
// Remote modules of the remote I/O tests, and the 16-bit address a scripted peer answers from.
inline constexpr Address kRemoteModuleA{0x00, 0x13, 0xA2, 0x00, 0x11, 0x22, 0x33, 0x44};
inline constexpr Address kRemoteModuleB{0x00, 0x13, 0xA2, 0x00, 0x55, 0x66, 0x77, 0x88};
inline constexpr std::array<uint8_t, 2> kRemoteShortAddr{0x4F, 0x1D};

// The line "0013A200 40B18D57 fridge\n" of a tap list.
inline std::string tap_list_line(const TestTap& t) {
  return t.listed() + " " + std::string(t.name) + "\n";
}
// The simulator's --tap option for `t` with `meter` ("60", "fridge", ...).
inline std::string sim_tap(const TestTap& t, std::string_view meter) {
  return t.hex() + ":" + std::string(t.name) + ":" + std::string(meter);
}

// Numbered taps of the runs that want many: 0013A200 4F00<group><i>, so the fault runs (group
// 0x10), the benchmarks (group 0x20) and the runs against a scripted module (group 0x30) never
// share a log name.
inline constexpr uint8_t kFaultTaps = 0x10;
inline constexpr uint8_t kBenchTaps = 0x20;
inline constexpr uint8_t kScriptedTaps = 0x30;
inline Address numbered_tap(uint8_t group, int i) {
  return {0x00, 0x13, 0xA2, 0x00, 0x4F, 0x00, group, static_cast<uint8_t>(i & 0xFF)};
}
// The address as the simulator writes it ("0013A2004F001003").
std::string hex_text(const Address& a);
// The address as the tap list writes it ("0013A200 4F001003").
std::string listed_text(const Address& a);
// The tap log of the tap at `a` ("tap_4F001003.csv").
std::string tap_log_of(const Address& a);

inline std::string TestTap::hex() const {
  return hex_text(addr);
}
inline std::string TestTap::listed() const {
  return listed_text(addr);
}
inline std::string TestTap::log() const {
  return tap_log_of(addr);
}
