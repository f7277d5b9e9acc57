// The simulated remote XBee modules behind the coordinator (not taps), and the frames they take
// and answer: remote AT command requests and transmit requests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/remote_at.h"

constexpr std::size_t kSimRemotesMax = 8;

struct SimRemotes {
  std::array<SimRemote, kSimRemotesMax> list{};
  std::size_t count = 0;
};

// Adds a remote module at `addr` (8 bytes) with an option text (see sim/remote_options.h).
// False, with the reason in `err`, when the address is taken, no room is left, or the options
// do not parse.
bool sim_remote_add(SimRemotes& rs, const uint8_t* addr, std::string_view options,
                    std::string& err);

// True when `addr` (8 bytes) is one of the remote modules.
bool sim_remote_known(const SimRemotes& rs, const uint8_t* addr);

// Handles one frame addressed to a remote module: `data` is the frame data, frame type first
// (0x17 remote AT command request or 0x10 transmit request), `len` its length.  Appends the
// frame data (type first, without delimiter, length or checksum) of every reply to `replies`.
// Requests with frame id 0 are applied and get no reply; frames too short are ignored.
void sim_remote_handle(SimRemotes& rs, const uint8_t* data, std::size_t len,
                       std::vector<std::vector<uint8_t>>& replies);

// Serial data the module at `addr` has received so far (empty for an unknown address).
std::vector<uint8_t> sim_remote_serial(const SimRemotes& rs, const uint8_t* addr);

// Data bytes of the last I2C write that the module's device took (its address byte excluded).
std::vector<uint8_t> sim_remote_i2c_written(const SimRemotes& rs, const uint8_t* addr);
