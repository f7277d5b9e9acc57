// The general layer's shared types and sizes: what every area of it and the programs on it
// speak in.  It includes nothing of the layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Frame sizes.  Sent frames are built in one 64-byte buffer; received frames are held in
// 128-byte buffers (3 header bytes, at most 124 data bytes, the checksum).
inline constexpr std::size_t XBEE_TX_FRAME_MAX = 64;
inline constexpr std::size_t XBEE_RX_BUF_SIZE = 128;
inline constexpr std::size_t XBEE_RX_DATA_MAX = 124;
// The longest frame the module sends: an explicit receive with 255 bytes of RF data.  A longer
// length can only be damage (a stray 0x7E, a flipped bit).
inline constexpr std::size_t XBEE_RX_LENGTH_MAX = 18 + 255;
// Room for every frame a whole polling round of 8 taps brings in while a command waits.
inline constexpr std::size_t XBEE_CACHE_ENTRIES = 16;
inline constexpr std::size_t XBEE_ERR_LOG_SIZE = 32;
inline constexpr std::size_t XBEE_PATH_MAX = 256;

using XbeeAddress = std::array<uint8_t, 8>;  // IEEE address, most significant byte first
using XbeeRxBuf = std::array<uint8_t, XBEE_RX_BUF_SIZE>;

// The all-ones IEEE address: the local module in the command service, "unknown" elsewhere.
inline constexpr XbeeAddress XBEE_ALL_ONES = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Device role bytes, as the high byte of the firmware version and in node identification.
inline constexpr uint8_t XBEE_ROLE_COORDINATOR = 0x21;  // '!'
inline constexpr uint8_t XBEE_ROLE_ROUTER = 0x23;       // '#'
inline constexpr uint8_t XBEE_ROLE_END_DEVICE = 0x29;   // ')'

// Why the last start-up of a link failed; None after a success.
enum class XbeeStartFailure : uint8_t { None, SerialOpen, NotApiMode, NoResponse, CannotReset };

// One received frame, decoded by xbee_rx_call.  Every field is reset at the start of each
// call, so nothing of an earlier frame survives into the next.
struct RxResult {
  uint8_t frame_type;                // 0 when nothing was delivered; 0xE1 for a "%V" answer
  std::array<uint8_t, 8> src_addr;   // 64-bit source, MSB first
  std::array<uint8_t, 2> src_short;  // 16-bit source network address, MSB first
  std::array<char, 2> at_name;       // letters of the AT command answered
  uint8_t frame_id;
  uint8_t status;                     // command status, modem status or receive options
  std::array<uint8_t, 2> dio;         // [0] DIO0..7, [1] DIO8..15 (masked), or raw %V reading
  std::array<int32_t, 4> analog;      // AD0..AD3; [0] may hold millivolts or temperature
  std::array<uint8_t, 6> zcl_header;  // src ep, dst ep, cluster (MSB first), profile (MSB first)
  std::array<uint8_t, 64> payload;    // at most 63 bytes written: the last is always 0
  // Found within the bytes of a frame that failed (without escaping its data can hold the bytes
  // of a frame): what it says may be that frame's data, sent by any node.
  bool doubtful;
};
