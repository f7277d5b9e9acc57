#include "xbee/module/startup.h"

#include <cstdio>
#include <cstring>

#include "xbee/frame_layout.h"
#include "xbee/link/frame_rx.h"
#include "xbee/link/frame_tx.h"
#include "xbee/link/link.h"
#include "xbee/link/transaction.h"
#include "xbee/module/at_command.h"
#include "xbee/port/bytes.h"
#include "xbee/port/clock.h"
#include "xbee/port/keyboard.h"
#include "xbee/port/lcd.h"
#include "xbee/port/serial.h"
#include "xbee/receive/dispatch.h"

namespace {

constexpr int VR_ATTEMPTS = 3;
constexpr int32_t RESTART_MS = 3000;  // the module sends its own frames while it restarts
constexpr int32_t BLINK_MS = 500;

XbeeStartFailure failure = XbeeStartFailure::None;

uint8_t fail(XbeeStartFailure why) {
  failure = why;
  return 0;
}

// The first port that opens is taken for the module's: a reset that fails there ends the start.
bool scan_ports() {
  for (uint8_t p = 10; p >= 1; --p) {
    if (sci_init(p)) return xbee_reset() != 0;
  }
  fail(XbeeStartFailure::SerialOpen);
  return false;
}

}  // namespace

bool xbee_known_role(uint8_t role) {
  return role == XBEE_ROLE_COORDINATOR || role == XBEE_ROLE_ROUTER || role == XBEE_ROLE_END_DEVICE;
}

const char* xbee_role_label(uint8_t role) {
  switch (role) {
    case XBEE_ROLE_COORDINATOR:
      return " COORD.";
    case XBEE_ROLE_ROUTER:
      return " ROUTER";
    case XBEE_ROLE_END_DEVICE:
      return " ENDDEV";
    default:
      return "";
  }
}

uint8_t xbee_init(uint8_t port) {
  xbee_log(1, "started:xbee_init", port);
  failure = XbeeStartFailure::None;
  if (xbee_com_path[0] != '\0') {
    // sci_init_path records its argument in xbee_com_path, so it must not be handed that buffer.
    std::array<char, XBEE_PATH_MAX> path{};
    std::memcpy(path.data(), xbee_com_path.data(), path.size() - 1);
    if (!sci_init_path(path.data())) return fail(XbeeStartFailure::SerialOpen);
  } else if (port != 0) {
    if (!sci_init(port)) return fail(XbeeStartFailure::SerialOpen);
  } else if (!scan_ports()) {
    return 0;
  }
  wait_millisec(15);

  lcd_cls();
  lcd_putstr("Telvane");
  lcd_putstr(" ");
  lcd_putstr("1.91");
  lcd_putch('\n');
  lcd_putstr("by Brindell");

  xbee_log(1, "xbee_reset", 0);
  const uint8_t result = xbee_reset();
  if (result == 0) return 0;

  lcd_putstr("\n--------------------\n");
  xbee_log(1, "xbee_init:myaddress", port);
  // Zeros, not stale stack bytes, are shown when the module does not tell its address.
  XbeeAddress address{};
  xbee_myaddress(address.data());
  for (std::size_t i = 4; i < address.size(); ++i) lcd_disp_hex(address[i]);
  lcd_putstr(xbee_role_label(DEVICE_TYPE));
  lcd_putstr("\n\n");

  xbee_log(1, "done:xbee_init", 0);
  return result;
}

uint8_t xbee_reset() {
  sci_write_check();
  sci_clear();
  DEVICE_TYPE = 0x20;
  wait_millisec(100);

  failure = XbeeStartFailure::None;
  XbeeRxBuf buf{};
  // All three queries run even after a good answer: each one re-checks the role.  A module that
  // answered once is there; a damaged answer to a later query does not refuse it.
  bool answered = false;
  for (int attempt = 1; attempt <= VR_ATTEMPTS; ++attempt) {
    if (xbee_tx_rx("ATVR", buf.data(), 0)) {
      answered = true;
      DEVICE_TYPE = buf[XBEE_POS_AT_VALUE];
      if (!xbee_known_role(DEVICE_TYPE)) return fail(XbeeStartFailure::NotApiMode);
    } else if (attempt < VR_ATTEMPTS) {
      wait_millisec(1000);
    }
  }
  if (!answered) return fail(XbeeStartFailure::NoResponse);

  wait_millisec(100);
  const uint8_t result = xbee_tx_rx("ATFR", buf.data(), 0);
  if (!result) return fail(XbeeStartFailure::CannotReset);
  wait_millisec(RESTART_MS);
  sci_clear();

  // The API mode the link speaks: 1, or 2 (escaped) when the link escapes.
  xbee_send_u8("ATAP", xbee_default_link.escaped ? 0x02 : 0x01);
  xbee_send_u8("ATP0", 0x05);
  wait_millisec(BLINK_MS);
  xbee_send_u8("ATP0", 0x01);
  return result;
}

XbeeStartFailure xbee_start_failure() {
  return failure;
}

void xbee_show_start_failure() {
  switch (failure) {
    case XbeeStartFailure::None:
      return;
    case XbeeStartFailure::SerialOpen:
      if (xbee_com_path[0] != '\0') {
        std::fprintf(stderr, "EXIT:Serial Open Error (%s)\n", xbee_com_path.data());
      } else {
        std::fputs("EXIT:Serial Open Error\n", stderr);
      }
      return;
    case XbeeStartFailure::NotApiMode:
      lcd_cls();
      lcd_putstr("EXIT:XBEE NOT IN API MODE");
      return;
    case XbeeStartFailure::NoResponse:
      lcd_cls();
      lcd_putstr("EXIT:NO RESPONCE FROM XBEE");
      return;
    case XbeeStartFailure::CannotReset:
      lcd_cls();
      lcd_putstr("EXIT:CANNOT RESET XBEE");
      return;
  }
}

uint8_t xbee_myaddress(uint8_t* address) {
  XbeeRxBuf buf{};
  if (xbee_tx_rx("ATSH", buf.data(), 0)) {
    std::memcpy(address, &buf[XBEE_POS_AT_VALUE], 4);
    if (xbee_tx_rx("ATSL", buf.data(), 0)) {
      std::memcpy(address + 4, &buf[XBEE_POS_AT_VALUE], 4);
      xbee_log(1, "done:xbee_myaddress", 1);
      return 1;
    }
  }
  xbee_log(5, "ERROR: at at_my", 0);
  xbee_log(1, "done:xbee_myaddress", 0);
  return 0;
}

uint32_t xbee_delay(uint32_t ms) {
  uint32_t count = 0;
  if (ms == 0) return 0;
  for (;;) {
    // With the cache full nothing is read, so later frames wait on the line instead of being lost.
    if (CACHE_COUNTER < XBEE_CACHE_ENTRIES) {
      XbeeRxBuf buf{};
      if (xbee_at_rx(buf.data()) && xbee_cache_put(buf.data())) ++count;
    }
    if (ms <= 100) {
      wait_millisec(static_cast<int32_t>(ms));
      break;
    }
    wait_millisec(100);
    ms -= 100;
  }
  return count;
}
