#include "xbee/link/transaction.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "xbee/frame_layout.h"
#include "xbee/link/frame_rx.h"
#include "xbee/link/frame_tx.h"
#include "xbee/port/deadline.h"

namespace {

constexpr int POLLS = 10;
constexpr int FAIL_PAUSE_MS = 1000;
constexpr int LOG_PAUSE_MS = 500;
constexpr uint8_t CODE_TX_FAILED = 11;
constexpr uint8_t CODE_NO_ANSWER = 12;

// Every message is exactly 20 characters: the command letters always land at 22 and 23.
const char* message_for(uint8_t code) {
  switch (code) {
    case 2:
      return "ERR:tx_rx AT Command";
    case 3:
      return "ERR:tx_rx AT Param. ";
    case 4:
      return "ERR:tx_rx AT Commu. ";
    case 10:
      return "ERR:tx_rx not AT CMD";
    case 11:
      return "ERR:tx_rx TX Failed ";
    case 12:
      return "ERR:tx_rx no Rx Res.";
    case 13:
      return "ERR:tx_rx AT Pckt ID";
    case 14:
      return "ERR:tx_rx Diff.Adrs.";
    default:
      return "ERR:tx_rx AT unknown";
  }
}

// The letters sit after "AT" or after "RAT"/"SAT"; texts that end sooner add none.
const char* command_letters(const char* text) {
  const std::size_t at = text[0] == 'A' ? 2 : 3;
  return std::strlen(text) > at ? text + at : "";
}

void record_failure(XbeeLink& link, const char* text, uint8_t code) {
  // The pause lets a module that refused settle; with the line gone there is none to wait for,
  // and the caller's passes must go on.
  if (!link.down) link.port.wait(link.port.context, FAIL_PAUSE_MS);
  xbee_record_failure(link, text, code);
}

// The frame types the dispatcher decodes; it drops every other one unseen.
bool delivered(uint8_t type) {
  switch (type) {
    case XBEE_FRAME_AT_RESPONSE:
    case XBEE_FRAME_MODEM_STATUS:
    case XBEE_FRAME_RECEIVE:
    case XBEE_FRAME_EXPLICIT_RECEIVE:
    case XBEE_FRAME_IO_SAMPLE:
    case XBEE_FRAME_SENSOR_READ:
    case XBEE_FRAME_NODE_ID:
    case XBEE_FRAME_REMOTE_AT_RESPONSE:
      return true;
    default:
      return false;
  }
}

}  // namespace

uint8_t xbee_cache_put(XbeeLink& link, const uint8_t* buf) {
  // Transmit status frames follow every request: kept, they would crowd out the replies.
  if (!delivered(buf[XBEE_POS_TYPE])) return 0;
  if (link.cache_count >= XBEE_CACHE_ENTRIES) {  // a full cache drops the frame
    ++link.counters.cache_full;
    return 0;
  }
  std::memcpy(link.cache[link.cache_count].data(), buf, XBEE_RX_BUF_SIZE);
  link.cache_doubtful[link.cache_count] = link.rx_doubtful;
  ++link.cache_count;
  return 1;
}

void xbee_record_failure(XbeeLink& link, const char* text, uint8_t code) {
  link.err_code = code;
  std::snprintf(link.err_log.data(), link.err_log.size(), "%s:%.2s", message_for(code),
                command_letters(text != nullptr ? text : ""));
}

uint8_t xbee_cache_take(XbeeLink& link, uint8_t* buf, bool* doubtful) {
  if (link.cache_count == 0) return 0;
  const std::size_t count = std::min<std::size_t>(link.cache_count, XBEE_CACHE_ENTRIES);
  std::memcpy(buf, link.cache[0].data(), XBEE_RX_BUF_SIZE);
  if (doubtful != nullptr) *doubtful = link.cache_doubtful[0];
  for (std::size_t i = 1; i < count; ++i) {
    link.cache[i - 1] = link.cache[i];
    link.cache_doubtful[i - 1] = link.cache_doubtful[i];
  }
  link.cache_count = static_cast<uint8_t>(count - 1);
  return 1;
}

uint8_t xbee_cache_put(const uint8_t* buf) {
  return xbee_cache_put(xbee_default_link, buf);
}

uint8_t xbee_tx_rx(XbeeLink& link, const char* text, uint8_t* buf, uint8_t n) {
  if (text == nullptr) text = "";
  link.port.drained(link.port.context);
  const bool local = std::strncmp(text, "AT", 2) == 0;
  const uint8_t answer_type = local ? XBEE_FRAME_AT_RESPONSE : XBEE_FRAME_REMOTE_AT_RESPONSE;
  const std::size_t status_at = local ? XBEE_POS_AT_STATUS : XBEE_POS_REMOTE_STATUS;
  const int interval_ms = local ? 10 : 20;
  // Writing the non-volatile memory keeps the module busy for a while.
  const bool writes = (local || std::strncmp(text, "RAT", 3) == 0) &&
                      std::strncmp(command_letters(text), "WR", 2) == 0;
  const int extra_ms = writes ? 100 : 0;

  if (xbee_at_tx(link, text, buf, n) == 0) {
    record_failure(link, text, CODE_TX_FAILED);
    return 0;
  }
  uint8_t code = CODE_NO_ANSWER;
  for (int poll = 0; poll < POLLS && code != 0; ++poll) {
    link.port.wait(link.port.context, interval_ms);
    if (extra_ms > 0) link.port.wait(link.port.context, extra_ms);
    const uint8_t got = xbee_at_rx(link, buf);
    if (got == 0) continue;
    // `got` is the checksum's offset: the status byte is only there when it lies before it.
    if (buf[XBEE_POS_TYPE] == answer_type && got > XBEE_POS_FRAME_ID &&
        buf[XBEE_POS_FRAME_ID] == link.packet_id) {
      code = got > status_at ? buf[status_at] : 0xFF;
    } else {
      xbee_cache_put(link, buf);
    }
  }
  if (code == 0) return 1;
  record_failure(link, text, code);
  return 0;
}

uint8_t xbee_tx_rx(const char* text, uint8_t* buf, uint8_t n) {
  return xbee_tx_rx(xbee_default_link, text, buf, n);
}

void xbee_log(XbeeLink& link, uint8_t level, const char* text, uint32_t value) {
  if (level < 3) return;
  // The clock the timetable reads, so a stamp never shows the second before the pass's own.
  const std::time_t now = wall_now().sec;
  std::tm local{};
  localtime_r(&now, &local);
  std::fprintf(stderr, "%4d/%02d/%02d %02d:%02d:%02d[%02X:%02X]%s(%02X)\n", local.tm_year + 1900,
               local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
               static_cast<unsigned>(xbee_link_seconds(link)),
               static_cast<unsigned>((static_cast<uint32_t>(xbee_link_now(link)) / 3) & 0xFF),
               text != nullptr ? text : "", static_cast<unsigned>(value & 0xFF));
  if (level >= 4) xbee_link_wait(link, LOG_PAUSE_MS);
}

void xbee_log(uint8_t level, const char* text, uint32_t value) {
  xbee_log(xbee_default_link, level, text, value);
}

void xbee_print_counters(const XbeeLink& link) {
  const XbeeCounters& c = link.counters;
  std::fprintf(stderr,
               "link dropped: %" PRIu32 " bad checksum, %" PRIu32 " bad length or type, %" PRIu32
               " cut short, %" PRIu32 " noise bytes, %" PRIu32 " for a full cache\n",
               c.bad_checksum, c.bad_layout, c.cut_short, c.noise, c.cache_full);
}

void xbee_print_counters() {
  xbee_print_counters(xbee_default_link);
}

void xbee_clear_cache(XbeeLink& link) {
  link.cache_count = 0;
}

void xbee_clear_cache() {
  xbee_clear_cache(xbee_default_link);
}
