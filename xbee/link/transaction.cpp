#include "xbee/link/transaction.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "xbee/frame_layout.h"
#include "xbee/xbee.h"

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

void record_failure(const char* text, uint8_t code) {
  // The pause lets a module that refused settle; with the line gone there is none to wait for,
  // and the caller's passes must go on.
  if (!xbee_link_down()) wait_millisec(FAIL_PAUSE_MS);
  ERR_CODE = code;
  std::snprintf(ERR_LOG.data(), ERR_LOG.size(), "%s:%.2s", message_for(code),
                command_letters(text));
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

uint8_t xbee_cache_put(const uint8_t* buf) {
  // Transmit status frames follow every request: kept, they would crowd out the replies.
  if (!delivered(buf[XBEE_POS_TYPE])) return 0;
  if (CACHE_COUNTER >= XBEE_CACHE_ENTRIES) return 0;  // a full cache drops the frame
  std::memcpy(CACHE_MEM[CACHE_COUNTER].data(), buf, XBEE_RX_BUF_SIZE);
  ++CACHE_COUNTER;
  return 1;
}

uint8_t xbee_tx_rx(const char* text, uint8_t* buf, uint8_t n) {
  if (text == nullptr) text = "";
  sci_write_check();
  const bool local = std::strncmp(text, "AT", 2) == 0;
  const uint8_t answer_type = local ? XBEE_FRAME_AT_RESPONSE : XBEE_FRAME_REMOTE_AT_RESPONSE;
  const std::size_t status_at = local ? XBEE_POS_AT_STATUS : XBEE_POS_REMOTE_STATUS;
  const int interval_ms = local ? 10 : 20;
  // Writing the non-volatile memory keeps the module busy for a while.
  const bool writes = (local || std::strncmp(text, "RAT", 3) == 0) &&
                      std::strncmp(command_letters(text), "WR", 2) == 0;
  const int extra_ms = writes ? 100 : 0;

  if (xbee_at_tx(text, buf, n) == 0) {
    record_failure(text, CODE_TX_FAILED);
    return 0;
  }
  uint8_t code = CODE_NO_ANSWER;
  for (int poll = 0; poll < POLLS && code != 0; ++poll) {
    wait_millisec(interval_ms);
    if (extra_ms > 0) wait_millisec(extra_ms);
    const uint8_t got = xbee_at_rx(buf);
    if (got == 0) continue;
    // `got` is the checksum's offset: the status byte is only there when it lies before it.
    if (buf[XBEE_POS_TYPE] == answer_type && got > XBEE_POS_FRAME_ID &&
        buf[XBEE_POS_FRAME_ID] == PACKET_ID) {
      code = got > status_at ? buf[status_at] : 0xFF;
    } else {
      xbee_cache_put(buf);
    }
  }
  if (code == 0) return 1;
  record_failure(text, code);
  return 0;
}

void xbee_log(uint8_t level, const char* text, uint32_t value) {
  if (level < 3) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::fprintf(stderr, "%4d/%02d/%02d %02d:%02d:%02d[%02X:%02X]%s(%02X)\n", local.tm_year + 1900,
               local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
               static_cast<unsigned>(time1s256()), static_cast<unsigned>(timera() & 0xFF),
               text != nullptr ? text : "", static_cast<unsigned>(value & 0xFF));
  if (level >= 4) wait_millisec(LOG_PAUSE_MS);
}

void xbee_clear_cache() {
  CACHE_COUNTER = 0;
}
