#include "app/radio_steps.h"

#include <cstdio>
#include <cstring>

#include "app/timestamp.h"

namespace {

// As the layer's command transaction: ten polls 10 ms apart (100 ms more each for a write of the
// non-volatile memory), and a pause of a second after a failure.
constexpr int POLLS = 10;
constexpr int POLL_MS = 10;
constexpr int WRITE_EXTRA_MS = 100;
constexpr int READ_MS = 1;  // each poll's wait for a first byte
constexpr int32_t FAIL_PAUSE_MS = 1000;
constexpr int32_t LOG_PAUSE_MS = 500;  // after a line of level 4 and above
constexpr uint8_t CODE_TX_FAILED = 11;
constexpr uint8_t CODE_NO_ANSWER = 12;
constexpr int VR_ATTEMPTS = 3;
constexpr int32_t RESTART_MS = 3000;
constexpr int32_t BLINK_MS = 500;
constexpr int32_t SETTLE_MS = 3000;
constexpr int JOIN_UNLIMITED = 255;
constexpr int JOIN_SETTLE_MS = 100;
constexpr int JOIN_CAUTION_MS = 1000;
constexpr uint8_t AO_EXPLICIT = 0x01;  // the API options start-up sets
constexpr uint8_t ZS_PROFILE = 0x02;   // the stack profile start-up sets

void runJob(RadioRun& r);

// The API mode the link speaks: 2 when it escapes.
uint8_t apMode() {
  return xbee_default_link.escaped ? 0x02 : 0x01;
}

void end(RadioRun& r, bool result) {
  r.asking = false;
  r.mute = false;
  r.ended = true;
  r.result = result;
}

void pause(RadioRun& r, int32_t ms) {
  r.asking = false;
  r.until = Deadline(ms);
}

// A failed command: recorded as the transaction records it, then its pause (none with the line
// gone) before the job goes on.
void failed(RadioRun& r, uint8_t code) {
  r.ok = false;
  xbee_record_failure(xbee_default_link, r.text, code);
  pause(r, xbee_link_down() ? 0 : FAIL_PAUSE_MS);
}

// A local AT command with one parameter byte, or none for `param` -1.
void ask(RadioRun& r, const char* text, int param = -1) {
  r.text = text;
  r.ok = false;
  r.value.fill(0);
  const auto p = static_cast<uint8_t>(param);
  if (xbee_at_tx(xbee_default_link, text, param < 0 ? nullptr : &p, param < 0 ? 0 : 1) == 0) {
    failed(r, CODE_TX_FAILED);
    return;
  }
  r.asking = true;
  r.id = xbee_default_link.packet_id;
  const bool writes = std::strcmp(text, "ATWR") == 0;
  const int64_t poll_ms = POLL_MS + READ_MS + (writes ? WRITE_EXTRA_MS : 0);
  r.until = Deadline(POLLS * poll_ms);
}

// A level-5 line of the layer, its pause a step of its own.
void logError(RadioRun& r, const char* text) {
  xbee_log(3, text, 0);
  pause(r, LOG_PAUSE_MS);
}

void joinJob(RadioRun& r) {
  const int seconds = r.arg;
  switch (r.stage++) {
    case 0:
      return ask(r, "ATNJ", seconds);
    case 1:
      // A timed window is the plain command: the module's own timer closes it.
      if (seconds != 0 && seconds != JOIN_UNLIMITED) return end(r, r.ok);
      if (!r.ok) {
        r.stage = 4;
        return logError(r, "ERROR:xbee_atnj");
      }
      return pause(r, JOIN_SETTLE_MS);
    case 2:
      if (seconds == JOIN_UNLIMITED) {
        xbee_log(3, "CAUTION:ATNJ=", JOIN_UNLIMITED);
        r.result = true;  // taken, the caution said: ends after its pause
        r.stage = 5;
        return pause(r, JOIN_CAUTION_MS);
      }
      return ask(r, "ATNJ", 0);
    case 3:
      return end(r, true);
    case 4:
      return end(r, false);
    default:
      return end(r, r.result);
  }
}

void checkJob(RadioRun& r) {
  switch (r.stage++) {
    case 0:
      return ask(r, "ATAO");
    case 1:
      if (!r.ok || r.value[0] != AO_EXPLICIT) return end(r, false);
      return ask(r, "ATZS");
    case 2:
      if (!r.ok || r.value[0] != ZS_PROFILE) return end(r, false);
      // A module reset to mode 1 under an escaping link loses every frame that holds 0x13.
      return ask(r, "ATAP");
    default:
      return end(r, r.ok && r.value[0] == apMode());
  }
}

bool openPort() {
  if (xbee_link_path(xbee_default_link)[0] != '\0') return xbee_link_open(xbee_default_link, 0);
  const uint8_t com = xbee_link_line(xbee_default_link).com;
  return com != 0 && xbee_link_open(xbee_default_link, com);
}

// The start-up's set-up of the module (the port opened, reset, address shown, joining closed,
// the monitor's settings stored, a settling wait), step by step.
void setupJob(RadioRun& r) {
  switch (r.stage++) {
    case 0:
      printDate();
      if (xbee_link_path(xbee_default_link)[0] != '\0') {
        std::printf("Initialize XBee Port %s\n", xbee_link_path(xbee_default_link));
      } else {
        std::printf("Initialize XBee Port %d\n", xbee_link_line(xbee_default_link).com);
      }
      if (!openPort()) return end(r, false);
      return pause(r, 15);
    case 1:
      xbee_show_banner();
      sci_write_check();
      sci_clear();
      xbee_default_link.device_type = 0x20;
      r.count = 0;
      r.answered = false;
      return pause(r, 100);
    case 2:
      ++r.count;
      return ask(r, "ATVR");
    case 3:
      if (r.ok) {
        r.answered = true;
        xbee_default_link.device_type = r.value[0];
        if (!xbee_known_role(xbee_default_link.device_type)) return end(r, 0);
      }
      if (r.count < VR_ATTEMPTS) {
        r.stage = 2;
        if (!r.ok) return pause(r, 1000);
        return runJob(r);
      }
      if (!r.answered) return end(r, false);
      return pause(r, 100);
    case 4:
      return ask(r, "ATFR");
    case 5:
      if (!r.ok) return end(r, false);
      r.mute = true;
      return pause(r, RESTART_MS);
    case 6:
      r.mute = false;
      sci_clear();
      return ask(r, "ATAP", apMode());
    case 7:
      return ask(r, "ATP0", 0x05);
    case 8:
      return pause(r, BLINK_MS);
    case 9:
      return ask(r, "ATP0", 0x01);
    case 10:
      lcd_putstr("\n--------------------\n");
      r.address.fill(0);
      return ask(r, "ATSH");
    case 11:
      if (!r.ok) {
        r.stage = 13;
        return logError(r, "ERROR: at at_my");
      }
      std::memcpy(r.address.data(), r.value.data(), 4);
      return ask(r, "ATSL");
    case 12:
      if (!r.ok) return logError(r, "ERROR: at at_my");
      std::memcpy(r.address.data() + 4, r.value.data(), 4);
      return runJob(r);
    case 13:
      for (std::size_t i = 4; i < r.address.size(); ++i) lcd_disp_hex(r.address[i]);
      lcd_putstr(xbee_role_label(xbee_default_link.device_type));
      lcd_putstr("\n\n");
      return ask(r, "ATNJ", 0);
    case 14:
      if (!r.ok) {
        r.stage = 16;
        return logError(r, "ERROR:xbee_atnj");
      }
      return pause(r, JOIN_SETTLE_MS);
    case 15:
      return ask(r, "ATNJ", 0);
    case 16:
      return ask(r, "ATAO", AO_EXPLICIT);
    case 17:
      return ask(r, "ATZS", ZS_PROFILE);
    case 18:
      return ask(r, "ATWR");
    case 19:
      return pause(r, SETTLE_MS);
    default:
      return end(r, true);
  }
}

void runJob(RadioRun& r) {
  switch (r.job) {
    case RadioJob::Join:
      return joinJob(r);
    case RadioJob::Check:
      return checkJob(r);
    case RadioJob::Setup:
      return setupJob(r);
    case RadioJob::None:
      return;
  }
}

}  // namespace

bool radioBusy(const RadioRun& r) {
  return r.job != RadioJob::None && !r.ended;
}

void radioDone(RadioRun& r) {
  r.job = RadioJob::None;
  r.ended = false;
}

void radioStart(RadioRun& r, RadioJob job, int arg, bool answer) {
  r.job = job;
  r.arg = arg;
  r.answer = answer;
  r.ended = false;
  r.result = false;
  r.stage = 0;
  r.count = 0;
  r.asking = false;
  r.mute = false;
  runJob(r);
}

bool radioTake(RadioRun& r, const uint8_t* frame) {
  if (!radioBusy(r) || !r.asking) return false;
  const std::size_t length = frame[XBEE_POS_LENGTH] * 256u + frame[XBEE_POS_LENGTH + 1];
  const std::size_t stored = length < XBEE_RX_DATA_MAX ? length : XBEE_RX_DATA_MAX;
  const std::size_t got = XBEE_POS_DATA + stored;  // the checksum's offset
  if (frame[XBEE_POS_TYPE] != XBEE_FRAME_AT_RESPONSE || got <= XBEE_POS_FRAME_ID ||
      frame[XBEE_POS_FRAME_ID] != r.id)
    return false;
  const uint8_t code = got > XBEE_POS_AT_STATUS ? frame[XBEE_POS_AT_STATUS] : 0xFF;
  r.asking = false;
  if (code != 0) {
    failed(r, code);
    return true;
  }
  r.ok = true;
  for (std::size_t i = 0; i < r.value.size(); ++i) {
    const std::size_t at = XBEE_POS_AT_VALUE + i;
    r.value[i] = at < got ? frame[at] : 0;
  }
  runJob(r);
  return true;
}

void radioPoll(RadioRun& r) {
  while (radioBusy(r) && r.until.passed()) {
    if (r.asking) {
      r.asking = false;
      failed(r, CODE_NO_ANSWER);
      continue;
    }
    runJob(r);
  }
}

Deadline radioDeadline(const RadioRun& r) {
  return radioBusy(r) ? r.until : Deadline::never();
}

bool radioHoldsLine(const RadioRun& r) {
  return radioBusy(r) && (r.job == RadioJob::Check || r.job == RadioJob::Setup);
}
