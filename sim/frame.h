// Frames of the simulated module: its own small builder and stream parser for API mode 1
// (delimiter 0x7E, 16-bit length, frame data, checksum; no escaping) and mode 2 (the same with
// 0x7E, 0x7D, 0x11 and 0x13 after the delimiter sent as 0x7D and the byte XOR 0x20).  Deliberately
// independent of the program's link layer, so that a fault in one shows up against the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

using SimBytes = std::vector<uint8_t>;
using SimAddr = std::array<uint8_t, 8>;

// 0xFF minus the 8-bit sum of the frame data.
uint8_t sim_checksum(std::span<const uint8_t> data);
// The whole frame (7E, length, data, checksum) around frame data that starts with its type.
SimBytes sim_frame(std::span<const uint8_t> data);
// A whole frame as API mode 2 sends it.
SimBytes sim_escape(std::span<const uint8_t> frame);

// Frame data (type first) of the frames the module sends.
SimBytes sim_at_response(uint8_t id, const char* cmd, uint8_t status,
                         std::span<const uint8_t> value = {});
SimBytes sim_modem_status(uint8_t status);
// 0x8B: `dst16` the network address used, `delivery` 0 for success.
SimBytes sim_tx_status(uint8_t id, uint16_t dst16, uint8_t retries, uint8_t delivery,
                       uint8_t discovery);
// 0x97 answer of a remote module (not used for the taps, which are no XBee modules).
SimBytes sim_remote_at_response(uint8_t id, const SimAddr& src, uint16_t src16, const char* cmd,
                                uint8_t status, std::span<const uint8_t> value = {});
// 0x91: explicit receive with its addressing header and the received payload.
SimBytes sim_explicit_rx(const SimAddr& src, uint16_t src16, uint8_t src_ep, uint8_t dst_ep,
                         uint16_t cluster, uint16_t profile, uint8_t options,
                         std::span<const uint8_t> payload);
// 0x90: plain receive packet (what API options 0 delivers instead of 0x91).
SimBytes sim_rx_packet(const SimAddr& src, uint16_t src16, uint8_t options,
                       std::span<const uint8_t> payload);

// Bytes as "7E 00 04 ..." (upper-case pairs separated by blanks).
std::string sim_hex(std::span<const uint8_t> bytes);
// 16 hexadecimal digits (blanks and a leading "0x" allowed) into an address; false if malformed.
bool sim_parse_addr(const std::string& text, SimAddr& addr);
std::string sim_addr_text(const SimAddr& addr);

// What the parser found in the byte stream.
enum class SimItem {
  frame,         // a whole frame with a good checksum; `data` is its frame data
  bad_checksum,  // a whole frame whose checksum failed; `data` holds the raw bytes
  junk,          // bytes outside any frame (or a frame cut off by silence); raw bytes
};
struct SimParsed {
  SimItem kind;
  SimBytes data;
};

// The largest frame data the parser accepts; a longer length field is taken as noise.
constexpr std::size_t kSimMaxFrameData = 1024;

struct SimParser {
  SimBytes pending;      // raw bytes of the item being collected (a frame's unescaped)
  bool escaped = false;  // API mode 2: a delimiter always starts a frame
  bool escape = false;   // the last byte was an escape
};
// Feeds received bytes; appends each item completed by them to `out`.
void sim_parse(SimParser& p, std::span<const uint8_t> in, std::vector<SimParsed>& out);
// Ends a partial frame (the sender fell silent inside it) as junk, so the next delimiter starts
// afresh.  Appends nothing when nothing is pending.
void sim_parse_flush(SimParser& p, std::vector<SimParsed>& out);
