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
#include "xbee/port/lcd.h"
#include "xbee/receive/dispatch.h"

namespace {

constexpr int VR_ATTEMPTS = 3;
constexpr int32_t RESTART_MS = 3000;  // the module sends its own frames while it restarts
constexpr int32_t BLINK_MS = 500;

uint8_t fail(XbeeLink& link, XbeeStartFailure why) {
  link.start_failure = why;
  return 0;
}

// The first port that opens is taken for the module's: a reset that fails there ends the start.
bool scan_ports(XbeeLink& link) {
  for (uint8_t p = 10; p >= 1; --p) {
    if (xbee_link_open(link, p)) return xbee_reset(link) != 0;
  }
  fail(link, XbeeStartFailure::SerialOpen);
  return false;
}

}  // namespace

void xbee_show_banner() {
  lcd_cls();
  lcd_putstr("Telvane");
  lcd_putstr(" ");
  lcd_putstr("1.91");
  lcd_putch('\n');
  lcd_putstr("by Brindell");
}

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

uint8_t xbee_init(XbeeLink& link, uint8_t port) {
  xbee_log(link, 1, "started:xbee_init", port);
  link.start_failure = XbeeStartFailure::None;
  if (xbee_link_path(link)[0] != '\0') {
    if (!xbee_link_open(link, 0)) return fail(link, XbeeStartFailure::SerialOpen);
  } else if (port != 0) {
    if (!xbee_link_open(link, port)) return fail(link, XbeeStartFailure::SerialOpen);
  } else if (!scan_ports(link)) {
    return 0;
  }
  xbee_link_wait(link, 15);

  xbee_show_banner();

  xbee_log(link, 1, "xbee_reset", 0);
  const uint8_t result = xbee_reset(link);
  if (result == 0) return 0;

  lcd_putstr("\n--------------------\n");
  xbee_log(link, 1, "xbee_init:myaddress", port);
  // Zeros, not stale stack bytes, are shown when the module does not tell its address.
  XbeeAddress address{};
  xbee_myaddress(link, address.data());
  for (std::size_t i = 4; i < address.size(); ++i) lcd_disp_hex(address[i]);
  lcd_putstr(xbee_role_label(link.device_type));
  lcd_putstr("\n\n");

  xbee_log(link, 1, "done:xbee_init", 0);
  return result;
}

uint8_t xbee_reset(XbeeLink& link) {
  xbee_link_drain(link);
  xbee_link_clear(link);
  link.device_type = 0x20;
  xbee_link_wait(link, 100);

  link.start_failure = XbeeStartFailure::None;
  XbeeRxBuf buf{};
  // All three queries run even after a good answer: each one re-checks the role.  A module that
  // answered once is there; a damaged answer to a later query does not refuse it.
  bool answered = false;
  for (int attempt = 1; attempt <= VR_ATTEMPTS; ++attempt) {
    if (xbee_tx_rx(link, "ATVR", buf.data(), 0)) {
      answered = true;
      link.device_type = buf[XBEE_POS_AT_VALUE];
      if (!xbee_known_role(link.device_type)) return fail(link, XbeeStartFailure::NotApiMode);
    } else if (attempt < VR_ATTEMPTS) {
      xbee_link_wait(link, 1000);
    }
  }
  if (!answered) return fail(link, XbeeStartFailure::NoResponse);

  xbee_link_wait(link, 100);
  const uint8_t result = xbee_tx_rx(link, "ATFR", buf.data(), 0);
  if (!result) return fail(link, XbeeStartFailure::CannotReset);
  xbee_link_wait(link, RESTART_MS);
  xbee_link_clear(link);

  // The API mode the link speaks: 1, or 2 (escaped) when the link escapes.
  xbee_send_u8(link, "ATAP", link.escaped ? 0x02 : 0x01);
  xbee_send_u8(link, "ATP0", 0x05);
  xbee_link_wait(link, BLINK_MS);
  xbee_send_u8(link, "ATP0", 0x01);
  return result;
}

XbeeStartFailure xbee_start_failure(const XbeeLink& link) {
  return link.start_failure;
}

void xbee_show_start_failure(const XbeeLink& link) {
  const char* path = xbee_link_path(link);
  switch (link.start_failure) {
    case XbeeStartFailure::None:
      return;
    case XbeeStartFailure::SerialOpen:
      if (path[0] != '\0') {
        std::fprintf(stderr, "EXIT:Serial Open Error (%s)\n", path);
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

uint8_t xbee_myaddress(XbeeLink& link, uint8_t* address) {
  XbeeRxBuf buf{};
  if (xbee_tx_rx(link, "ATSH", buf.data(), 0)) {
    std::memcpy(address, &buf[XBEE_POS_AT_VALUE], 4);
    if (xbee_tx_rx(link, "ATSL", buf.data(), 0)) {
      std::memcpy(address + 4, &buf[XBEE_POS_AT_VALUE], 4);
      xbee_log(link, 1, "done:xbee_myaddress", 1);
      return 1;
    }
  }
  xbee_log(link, 5, "ERROR: at at_my", 0);
  xbee_log(link, 1, "done:xbee_myaddress", 0);
  return 0;
}

uint32_t xbee_delay(XbeeLink& link, uint32_t ms) {
  uint32_t count = 0;
  if (ms == 0) return 0;
  for (;;) {
    // With the cache full nothing is read, so later frames wait on the line instead of being lost.
    if (link.cache_count < XBEE_CACHE_ENTRIES) {
      XbeeRxBuf buf{};
      if (xbee_at_rx(link, buf.data()) && xbee_cache_put(link, buf.data())) ++count;
    }
    if (ms <= 100) {
      xbee_link_wait(link, static_cast<int32_t>(ms));
      break;
    }
    xbee_link_wait(link, 100);
    ms -= 100;
  }
  return count;
}

// The default link under the fixed names.

uint8_t xbee_init(uint8_t port) {
  return xbee_init(xbee_default_link, port);
}

uint8_t xbee_reset() {
  return xbee_reset(xbee_default_link);
}

XbeeStartFailure xbee_start_failure() {
  return xbee_start_failure(xbee_default_link);
}

void xbee_show_start_failure() {
  xbee_show_start_failure(xbee_default_link);
}

uint8_t xbee_myaddress(uint8_t* address) {
  return xbee_myaddress(xbee_default_link, address);
}

uint32_t xbee_delay(uint32_t ms) {
  return xbee_delay(xbee_default_link, ms);
}
