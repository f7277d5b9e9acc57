// The link as one instance: its state and the port operations it runs on, handed to the link's
// functions.  The functions without a link argument work on the default instance; the layer's
// fixed names for its state (PACKET_ID, ERR_LOG, CACHE_MEM, ...) are in xbee/compat.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "xbee/port/serial.h"
#include "xbee/types.h"

// What a line tells of itself: its descriptor (negative when none is open), the bytes received
// and not yet taken, the COM number last opened (0 before any) and the device path given instead
// of a COM number ("" when none).
struct XbeeLineState {
  int fd;
  int buffered;
  uint8_t com;
  const char* path;
};

// What the link needs of its line and clock, each operation handed `context`.  The default
// instance runs on the default serial port (xbee/port); xbee_link_on puts a link on a port of its
// own, and another line, or a test, can stand in.
struct XbeePortOps {
  void* context;
  // Byte `at` ahead (waiting up to timeout_ms for it), -1 when none came.
  int (*peek)(void* context, std::size_t at, uint8_t timeout_ms);
  void (*take)(void* context, std::size_t n);  // drops the next n bytes
  // 1 when all went out.
  uint8_t (*write)(void* context, const uint8_t* data, uint8_t len, bool secret);
  uint8_t (*drained)(void* context);  // waits for output to leave
  uint8_t (*reopen)(void* context);   // non-zero once open again
  int (*close)(void* context);
  int (*clear)(void* context);                   // drops pending input and output
  int32_t (*wait)(void* context, int32_t ms);    // sleeps ms milliseconds
  int32_t (*now)(void* context);                 // the millisecond clock
  bool (*wait_stop)(void* context, int32_t ms);  // sleeps ms, true at once when a stop is asked
  bool (*stopping)(void* context);               // true when a stop is asked for
  uint8_t (*seconds)(void* context);             // calendar seconds modulo 256
  // Opens COM `com` (1..64), or with 0 the path given; non-zero once open.
  uint8_t (*open)(void* context, uint8_t com);
  // Remembers the device path to open ("" for none); false, with nothing changed, when it does
  // not fit.
  bool (*set_path)(void* context, const char* path);
  XbeeLineState (*state)(void* context);
};

// What the link dropped since the start: frames the receiver refused (candidates whose checksum
// failed; whose length or type no frame of the module has; cut short, a byte not coming in
// time or, escaped, a delimiter coming first), bytes it skipped outside any frame, and frames a
// full cache had no room for.
struct XbeeCounters {
  uint32_t bad_checksum;
  uint32_t bad_layout;
  uint32_t cut_short;
  uint32_t noise;
  uint32_t cache_full;
};

struct XbeeLink {
  XbeePortOps port;
  uint8_t packet_id;                  // frame id of the last frame built; 1..255 once used
  std::array<uint8_t, 8> dest;        // destination, starts 00 13 A2 00 00 00 00 00
  std::array<uint8_t, 2> dest_short;  // starts FF FE
  std::array<uint8_t, 8> from;        // source of the last addressed frame, starts 00 .. FF FF
  uint8_t device_type;                // local role byte, starts 0x21
  std::array<char, XBEE_ERR_LOG_SIZE> err_log;  // "ERR:..." of the last failure, "" at start
  uint8_t err_code;
  std::array<XbeeRxBuf, XBEE_CACHE_ENTRIES> cache;  // entry 0 is the oldest
  uint8_t cache_count;                              // occupied entries
  XbeeCounters counters;
  // The module's escaped API mode (AP=2): the link escapes what it sends and undoes the escapes
  // of what it reads, and a delimiter on the line always starts a frame.
  bool escaped;
  // Without escaping, a frame's data may hold the bytes of another frame: one that starts within
  // the announced bytes of a candidate that failed is doubtful, for its bytes may be that
  // candidate's data.  `doubt_left` counts the bytes ahead that lie in such a stretch,
  // `rx_doubtful` tells it of the frame read last, and `cache_doubtful` of each cached frame.
  uint16_t doubt_left;
  bool rx_doubtful;
  std::array<bool, XBEE_CACHE_ENTRIES> cache_doubtful;
  // A write failed and the port did not reopen: nothing is sent until xbee_link_recover
  // succeeds, from `retry_ms` on (the clock of `port.now`), and sends `pending` first.
  bool down;
  int32_t retry_ms;
  std::array<uint8_t, XBEE_TX_FRAME_MAX> pending;
  uint8_t pending_size;
  bool pending_secret;
  XbeeStartFailure start_failure;  // why the last start-up failed
};

// The instance behind the functions that take no link, and behind the names below.
extern XbeeLink xbee_default_link;

// A link at its start values on the port operations `port`.
constexpr XbeeLink xbee_link_new(const XbeePortOps& port) {
  XbeeLink link{};
  link.port = port;
  link.dest = {0x00, 0x13, 0xA2, 0x00, 0x00, 0x00, 0x00, 0x00};
  link.dest_short = {0xFF, 0xFE};
  link.from = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  link.device_type = XBEE_ROLE_COORDINATOR;
  return link;
}

// A link at its start values on the serial port `port`, with the process's clock and stop
// request.
XbeeLink xbee_link_on(XbeePort& port);

// The port operations in short, on the link's own port.
inline int32_t xbee_link_wait(XbeeLink& link, int32_t ms) {
  return link.port.wait(link.port.context, ms);
}
inline int32_t xbee_link_now(const XbeeLink& link) {
  return link.port.now(link.port.context);
}
inline bool xbee_link_stopping(const XbeeLink& link) {
  return link.port.stopping(link.port.context);
}
inline uint8_t xbee_link_seconds(const XbeeLink& link) {
  return link.port.seconds(link.port.context);
}
inline void xbee_link_clear(XbeeLink& link) {
  link.port.clear(link.port.context);
}
inline void xbee_link_drain(XbeeLink& link) {
  link.port.drained(link.port.context);
}

// What a program asks of the link's line instead of reading the layer's state.
inline XbeeLineState xbee_link_line(const XbeeLink& link) {
  return link.port.state(link.port.context);
}
// Frames held in the link's cache, waiting for the dispatcher.
inline uint8_t xbee_link_held(const XbeeLink& link) {
  return link.cache_count;
}
// The line's descriptor, negative when none is open; for a caller whose own wait watches it.
inline int xbee_link_fd(const XbeeLink& link) {
  return xbee_link_line(link).fd;
}
// Received bytes not yet taken (sci_buffered on the link's line).
inline int xbee_link_buffered(const XbeeLink& link) {
  return xbee_link_line(link).buffered;
}
// The device path given for the line, "" when none.
inline const char* xbee_link_path(const XbeeLink& link) {
  return xbee_link_line(link).path;
}
// Gives the line a device path to open instead of a COM number ("" for none); false, with the
// path unchanged, when it is too long.
inline bool xbee_link_set_path(XbeeLink& link, const char* path) {
  return link.port.set_path(link.port.context, path);
}
// Opens the link's line: COM `com` (1..64), or with 0 the device path given; true once open.
inline bool xbee_link_open(XbeeLink& link, uint8_t com) {
  return link.port.open(link.port.context, com) != 0;
}
// Closes the link's line; true when it was open and closed cleanly.
inline bool xbee_link_close(XbeeLink& link) {
  return link.port.close(link.port.context) == 0;
}
// When a down link is next tried (xbee_link_recover), on the clock of `port.now`.
inline int32_t xbee_link_retry_at(const XbeeLink& link) {
  return link.retry_ms;
}
inline void xbee_link_set_retry(XbeeLink& link, int32_t at_ms) {
  link.retry_ms = at_ms;
}

// Puts the default instance back to its start values (tests, and programs that restart the
// layer); its port operations stay.
void xbee_reset_globals();
