/*
 * Changes and reads the settings of an XBee module, local or remote, by exchanging AT commands one
 * at a time over an XbeeLink. One buffer carries a command's parameter out and brings its answer
 * back, so results are picked from it at fixed frame positions. Commands with an R prefix go to
 * the module last set by xbee_address, which must therefore run first. The role kept in
 * link.device_type, filled by xbee_atvr or xbee_reset, decides whether a network command is
 * followed by the wait for a coordinator's restart. The functions without a link argument work on
 * xbee_default_link.
 */
#include "xbee/module/settings.h"

#include <algorithm>
#include <cstring>

#include "xbee/frame_layout.h"
#include "xbee/link/frame_rx.h"
#include "xbee/link/frame_tx.h"
#include "xbee/link/link.h"
#include "xbee/link/transaction.h"
#include "xbee/module/at_command.h"
#include "xbee/module/startup.h"
#include "xbee/port/bytes.h"
#include "xbee/port/lcd.h"
#include "xbee/receive/dispatch.h"

namespace {

constexpr uint8_t COORDINATOR_STARTED = 6;
constexpr std::size_t LINK_KEY_MAX = 16;
constexpr uint8_t END_DEVICE_FIRMWARE = 0x28;  // high byte of an end device's "VR" answer
constexpr unsigned SAMPLE_MAX_S = 65;          // 65000 ms still fits the two IR bytes
constexpr unsigned SLEEP_MAX_S = 28;           // the longest SP the remote accepts, in 10 ms units

// Goes by the stored role and sends no query, so until the role has been read a coordinator is
// treated like any other module and its restart is not waited for.
bool is_coordinator(XbeeLink& link) {
  return link.device_type == XBEE_ROLE_COORDINATOR;
}

// After commands that restart a coordinator's network: drop what it sends in the first second,
// then look for its "coordinator started" report.
bool coordinator_restarted(XbeeLink& link) {
  xbee_link_wait(link, 1000);
  // Must come before the long wait: just one frame is read afterwards, and an older one still
  // queued would be taken in place of the report.
  xbee_link_clear(link);
  xbee_link_wait(link, 5000);
  XbeeRxBuf buf{};
  return xbee_at_rx(link, buf.data()) && buf[XBEE_POS_TYPE] == XBEE_FRAME_MODEM_STATUS &&
         buf[XBEE_POS_MODEM_STATUS] == COORDINATOR_STARTED;
}

// The device type identifier of the expected kind is 00 03 00 xx; xx is the result.
int device_type_byte(const XbeeRxBuf& answer) {
  // For example 00 03 00 05 gives 5, while 00 04 00 05 gives -1. The result is otherwise 0..255,
  // so it cannot be mistaken for the failure.
  const uint8_t* v = &answer[XBEE_POS_REMOTE_VALUE];
  if (v[0] == 0x00 && v[1] == 0x03 && v[2] == 0x00) return v[3];
  return -1;
}

struct RatdTexts {
  const char* dh;
  const char* dl;
  const char* dd;
};

// The remote must already be the destination.
int set_remote_destination(XbeeLink& link, const uint8_t* address, const RatdTexts& err) {
  XbeeRxBuf buf{};
  std::memcpy(buf.data(), address, 4);
  if (!xbee_tx_rx(link, "RATDH", buf.data(), 4)) {
    xbee_log(link, 4, err.dh, 1);
    return -1;
  }
  // The first answer has overwritten the buffer, so the low half is copied from the address again.
  std::memcpy(buf.data(), address + 4, 4);
  if (!xbee_tx_rx(link, "RATDL", buf.data(), 4)) {
    xbee_log(link, 4, err.dl, 1);
    return -1;
  }
  // The new destination is already set here. A -1 from this query, or from an unexpected device
  // type, does not undo it.
  if (!xbee_tx_rx(link, "RATDD", buf.data(), 0)) {
    xbee_log(link, 4, err.dd, 1);
    return -1;
  }
  return device_type_byte(buf);
}

// Wipes a buffer that held the link key; a plain fill could be dropped as a dead store.
void wipe(XbeeRxBuf& buf) {
  explicit_bzero(buf.data(), buf.size());
}

}  // namespace

uint8_t xbee_atd(XbeeLink& link, const uint8_t* address) {
  XbeeRxBuf buf{};
  // Bytes 0..3 of the address are the high half, bytes 4..7 the low half.
  std::memcpy(buf.data(), address, 4);
  if (!xbee_tx_rx(link, "ATDH", buf.data(), 4)) return 0;
  std::memcpy(buf.data(), address + 4, 4);
  return xbee_tx_rx(link, "ATDL", buf.data(), 4) ? 1 : 0;
}

int xbee_ratd(XbeeLink& link, const uint8_t* remote, const uint8_t* address) {
  xbee_address(link, remote);
  return set_remote_destination(
      link, address,
      {"ERR:tx_rx RATDH at ratd", "ERR:tx_rx RATDL at ratd", "ERR:tx_rx RATDD at ratd"});
}

int xbee_ratd_myaddress(XbeeLink& link, const uint8_t* remote) {
  XbeeAddress mine{};
  // The local address is read first, so a failure here returns before anything is sent to the
  // remote.
  if (!xbee_myaddress(link, mine.data())) {
    xbee_log(link, 4, "ERR:at_my at set_myadd", 1);
    return -1;
  }
  xbee_address(link, remote);
  return set_remote_destination(link, mine.data(),
                                {"ERR:tx_rx RATDH at set_myadd", "ERR:tx_rx RATDL at set_myadd",
                                 "ERR:tx_rx RATDD at set_myadd"});
}

int xbee_atvr(XbeeLink& link) {
  XbeeRxBuf buf{};
  int result = -1;
  if (xbee_tx_rx(link, "ATVR", buf.data(), 0)) {
    // Stored whatever it is, so a caller can see what an unexpected firmware reported.
    link.device_type = buf[XBEE_POS_AT_VALUE];
    if (link.device_type == XBEE_ROLE_COORDINATOR || link.device_type == XBEE_ROLE_ROUTER ||
        link.device_type == XBEE_ROLE_END_DEVICE) {
      result = link.device_type;
    }
  }
  // The cast logs a result of -1 as 255.
  xbee_log(link, 1, "done:xbee_atvr", static_cast<uint8_t>(result));
  return result;
}

// Any other count, such as 0 or 3, sends nothing and returns -1.
int xbee_atcb(XbeeLink& link, uint8_t presses) {
  int result = -1;
  if (presses == 1 || presses == 2) {
    result = xbee_send_u8(link, "ATCB", presses) ? 0 : -1;
  } else if (presses == 4) {
    // On a coordinator, success here takes about six seconds more, the two waits of
    // coordinator_restarted.
    if (xbee_send_u8(link, "ATCB", presses)) {
      // Four presses restart a coordinator's network; it must report itself started again.
      result = !is_coordinator(link) || coordinator_restarted(link) ? 0 : -1;
    }
  }
  xbee_log(link, 1, "done:xbee_atcb", static_cast<uint8_t>(result));
  return result;
}

int xbee_atop(XbeeLink& link, uint8_t* pan) {
  // Cleared first, so the caller finds eight zero bytes when ATOP fails.
  std::memset(pan, 0, 8);
  xbee_log(link, 1, "started:xbee_atop", 0);
  XbeeRxBuf buf{};
  int result = -1;
  if (xbee_tx_rx(link, "ATOP", buf.data(), 0)) {
    xbee_link_wait(link, 100);
    std::memcpy(pan, &buf[XBEE_POS_AT_VALUE], 8);
    // The high byte comes first: 0x12 0x34 gives 18 * 256 + 52 = 4660. If this query fails the
    // result is -1, yet pan already holds the 64-bit id.
    if (xbee_tx_rx(link, "ATOI", buf.data(), 0))
      result = buf[XBEE_POS_AT_VALUE] * 256 + buf[XBEE_POS_AT_VALUE + 1];
  }
  xbee_log(link, 1, "done:xbee_atop", 0);
  return result;
}

int xbee_atee_on(XbeeLink& link, const char* key) {
  XbeeRxBuf buf{};
  int result = -1;
  const int encrypted = xbee_query_byte(link, "ATEE");
  if (encrypted < 0) {
    result = -1;
  } else if (encrypted != 0) {
    // Encryption that is already on is left alone: the given key is neither sent nor compared.
    result = 1;
  } else if (!xbee_send_u8(link, "ATEE", 1)) {
    result = -1;
  } else {
    result = 1;
    if (is_coordinator(link)) {
      // NK 0: the coordinator picks the network key itself.
      result = coordinator_restarted(link) ? xbee_send_u8(link, "ATNK", 0) : -1;
    }
    // The key goes out as its characters, unconverted; it is never traced.
    std::size_t n = key ? strnlen(key, LINK_KEY_MAX) : 0;
    // A null key and an empty one both go out as a single zero byte. A key longer than 16
    // characters is cut to its first 16 without an error.
    if (n == 0) {
      xbee_log(link, 3, "CAUTION:ATKY=", 0);
      buf[0] = 0;
      n = 1;
    } else {
      std::memcpy(buf.data(), key, n);
    }
    uint8_t key_set = xbee_tx_rx(link, "ATKY", buf.data(), static_cast<uint8_t>(n));
    // Done whether or not ATKY succeeded, and before the buffer is used again for ATWR.
    wipe(buf);
    uint8_t written = xbee_tx_rx(link, "ATWR", buf.data(), 0);
    // A -1 from a coordinator that did not report its restart is kept even when the key and the
    // write both succeed.
    if (key_set && written) result = result == -1 ? -1 : 0;
  }
  wipe(buf);
  xbee_log(link, 1, "done:xbee_atee_on", static_cast<uint8_t>(result));
  return result;
}

int xbee_atee_off(XbeeLink& link) {
  XbeeRxBuf buf{};
  int result = -1;
  const int encrypted = xbee_query_byte(link, "ATEE");
  if (encrypted < 0) {
    result = -1;
  } else if (encrypted != 1) {
    result = 1;
  } else if (!xbee_send_u8(link, "ATEE", 0)) {
    result = -1;
  } else if (is_coordinator(link)) {
    if (coordinator_restarted(link)) {
      uint8_t key_reset = xbee_send_u8(link, "ATNK", 0);
      result = xbee_tx_rx(link, "ATWR", buf.data(), 0) ? 0 : key_reset;
    } else {
      // Sent even though the restart was not reported; its answer is ignored because the result is
      // -1 either way.
      xbee_tx_rx(link, "ATWR", buf.data(), 0);
      result = -1;
    }
  } else {
    result = xbee_tx_rx(link, "ATWR", buf.data(), 0) ? 0 : 1;
  }
  xbee_log(link, 1, "done:xbee_atee_off", static_cast<uint8_t>(result));
  return result;
}

int xbee_ping(XbeeLink& link, const uint8_t* remote) {
  xbee_address(link, remote);
  XbeeRxBuf buf{};
  int result = -1;
  // Sent without a parameter, so it asks for the value and leaves the remote's setting as it is.
  if (xbee_tx_rx(link, "RATDD", buf.data(), 0)) {
    result = device_type_byte(buf);
    // The sender's address is stored for the expected device type alone; after a -1 link.from
    // keeps what it held.
    if (result >= 0) std::memcpy(link.from.data(), &buf[XBEE_POS_REMOTE_SOURCE], link.from.size());
  }
  xbee_log(link, 1, "done:xbee_ping", static_cast<uint8_t>(result));
  return result;
}

uint8_t xbee_end_device(XbeeLink& link, const uint8_t* remote, uint8_t sleep, uint8_t sample,
                        uint8_t pin_wake) {
  xbee_address(link, remote);
  // Each step sets its own bit and later steps still run: 0x28 means that RATIR (0x20) and RATSP
  // (0x08) failed.
  uint8_t failed = 0;
  // A sample of 200 becomes 65, sent as 65000; 66 would give 66000, more than the 65535 that two
  // bytes hold.
  unsigned sample_s = std::min<unsigned>(sample, SAMPLE_MAX_S);
  if (!xbee_send_u16(link, "RATIR", sample_s * 1000)) failed |= 0x20;

  // Only an end device is put to sleep; a failed query is taken as one.
  const int firmware = xbee_query_byte(link, "RATVR");
  // Another firmware leaves here with the sampling interval alone set, so 0 does not tell that
  // sleep was configured.
  if (firmware >= 0 && firmware != END_DEVICE_FIRMWARE) return failed;

  if (sleep == 0) {
    if (!xbee_send_u8(link, "RATSM", 0)) failed |= 0x02;
  } else {
    // Without the R prefix this sets the local module, to the longest period the remote can be
    // given (28 * 100) whatever sleep asks for.
    if (!xbee_send_u16(link, "ATSP", 2800)) failed |= 0x10;
    if (!xbee_send_u16(link, "RATST", 500)) failed |= 0x04;
    // A sleep of 10 sends 1000 units of 10 ms, which is 10 s; a sleep of 60 is cut to 28 and sends
    // 2800.
    if (!xbee_send_u16(link, "RATSP", std::min<unsigned>(sleep, SLEEP_MAX_S) * 100)) failed |= 0x08;
    // The sleep mode goes last, after the times it works with have been sent.
    if (!xbee_send_u8(link, "RATSM", pin_wake ? 5 : 4)) failed |= 0x40;
  }
  xbee_log(link, 1, "done:end_device", failed);
  return failed;
}

// The default link under the fixed names.

uint8_t xbee_atd(const uint8_t* address) {
  return xbee_atd(xbee_default_link, address);
}

int xbee_ratd(const uint8_t* remote, const uint8_t* address) {
  return xbee_ratd(xbee_default_link, remote, address);
}

int xbee_ratd_myaddress(const uint8_t* remote) {
  return xbee_ratd_myaddress(xbee_default_link, remote);
}

// The role stored here is the one that the other calls on the default link go by, such as
// xbee_atcb and xbee_atee_on.
int xbee_atvr() {
  return xbee_atvr(xbee_default_link);
}

int xbee_atcb(uint8_t presses) {
  return xbee_atcb(xbee_default_link, presses);
}

int xbee_atop(uint8_t* pan) {
  return xbee_atop(xbee_default_link, pan);
}

int xbee_atee_on(const char* key) {
  return xbee_atee_on(xbee_default_link, key);
}

int xbee_atee_off() {
  return xbee_atee_off(xbee_default_link);
}

// A successful call replaces the from address of the default link.
int xbee_ping(const uint8_t* remote) {
  return xbee_ping(xbee_default_link, remote);
}

uint8_t xbee_end_device(const uint8_t* remote, uint8_t sleep, uint8_t sample, uint8_t pin_wake) {
  return xbee_end_device(xbee_default_link, remote, sleep, sample, pin_wake);
}
