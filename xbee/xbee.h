// The general XBee ZB layer: shared types, the link globals and, through the area headers
// included at the end, every public function.  A program built on the layer includes this
// header alone.
#pragma once

#include <termios.h>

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
};

// ---- Link globals: they live for the whole run ----

// Serial port.
extern int xbeeComFd;          // descriptor of the open device (negative after a failed open)
extern struct termios oldtio;  // settings the device had before it was opened
extern uint8_t xbee_com_port;  // COM number last opened, 0 before any
extern std::array<char, XBEE_PATH_MAX> xbee_com_path;  // device path given instead of a COM
                                                       // number; empty when none was given

// Transmitter and destination.
extern uint8_t PACKET_ID;                 // frame id of the last frame built; 1..255 once used
extern std::array<uint8_t, 8> ADR_DEST;   // starts 00 13 A2 00 00 00 00 00
extern std::array<uint8_t, 2> SADR_DEST;  // starts FF FE
extern std::array<uint8_t, 8> ADR_FROM;   // starts 00 00 00 00 00 00 FF FF
extern uint8_t DEVICE_TYPE;               // local role byte, starts 0x21

// Error record and frame cache.
extern std::array<char, XBEE_ERR_LOG_SIZE> ERR_LOG;  // "ERR:..." of the last failure, "" at start
extern uint8_t ERR_CODE;
extern std::array<XbeeRxBuf, XBEE_CACHE_ENTRIES> CACHE_MEM;  // entry 0 is the oldest
extern uint8_t CACHE_COUNTER;  // occupied entries, 0..XBEE_CACHE_ENTRIES

// The link after a write failed and the port did not reopen (xbee_link_down), and the clock_ms
// value from which xbee_link_recover tries again.
extern bool xbee_link_down_flag;
extern int32_t xbee_link_retry_ms;

// Puts every link global back to its start value (tests, and programs that restart the layer).
void xbee_reset_globals();

#include "xbee/frame_layout.h"
#include "xbee/link/frame_rx.h"
#include "xbee/link/frame_tx.h"
#include "xbee/link/transaction.h"
#include "xbee/module/at_command.h"
#include "xbee/module/join.h"
#include "xbee/module/settings.h"
#include "xbee/module/startup.h"
#include "xbee/port/bytes.h"
#include "xbee/port/clock.h"
#include "xbee/port/deadline.h"
#include "xbee/port/keyboard.h"
#include "xbee/port/lcd.h"
#include "xbee/port/serial.h"
#include "xbee/port/wait.h"
#include "xbee/receive/dispatch.h"
#include "xbee/remote_io/gpio.h"
#include "xbee/remote_io/i2c.h"
#include "xbee/remote_io/uart.h"
