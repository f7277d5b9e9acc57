// The AT parameters of the simulated modules, the coordinator's and the remote modules', in one
// table: how long each value is, whether it can be read or written, its largest value, and which
// modules have it.  Commands that act rather than store (WR, AC, FR, IS) are not in it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "sim/frame.h"

enum class SimAtAccess : uint8_t { read_write, read_only, write_only };

// Which modules have a parameter.
constexpr uint8_t kSimAtLocal = 1;
constexpr uint8_t kSimAtRemote = 2;

struct SimAtParam {
  std::string_view name;
  uint8_t size;  // bytes of the value; a write may give fewer (right-aligned)
  SimAtAccess access;
  uint8_t max;    // largest value of a one-byte parameter; 0: any
  uint8_t where;  // kSimAtLocal, kSimAtRemote or both
};

// Command status in AT answers.
constexpr uint8_t kSimAtOk = 0x00;
constexpr uint8_t kSimAtBadCommand = 0x02;
constexpr uint8_t kSimAtBadParam = 0x03;

// The parameter `name` of the modules `where` stands for, or nullptr.
const SimAtParam* sim_at_param(std::string_view name, uint8_t where);

// Status of a write of `param` (not empty): refused for a read-only parameter, a value longer
// than the parameter, or a one-byte value above its largest.
uint8_t sim_at_check(const SimAtParam& p, std::span<const uint8_t> param);
// The value a write stores: right-aligned to the size; a write-only value as it was given.
SimBytes sim_at_value(const SimAtParam& p, std::span<const uint8_t> param);
