#include "app/monitor.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "app/background.h"
#include "app/http.h"
#include "app/metering.h"
#include "app/mqtt.h"
#include "app/sinks.h"
#include "app/status_page.h"
#include "app/summaries.h"
#include "app/summarise.h"
#include "app/tap_list.h"
#include "app/timestamp.h"
#include "app/trace.h"

namespace {

constexpr int DEVICE_LOOK_MS = 250;  // how often a gone device node is looked for
constexpr int TAP_REQUESTS_PER_PASS = 4;
// What waits in the radio's queue besides keys.
constexpr int QUEUED_OPEN = -10;     // joining opened as by J (a signal)
constexpr int QUEUED_CLOSE = -11;    // joining closed (the minute tick)
constexpr int QUEUED_CHECK = -12;    // the module behind a port that is back is checked
constexpr int QUEUED_BROKER = 1000;  // + the seconds a sink asked joining for

void pollTaps(TapTable& t, const LoopState& st, const std::tm& now, ReadingId id) {
  printDateSt(now);
  std::printf("Get %s for %d Taps\n", reading(id).pollName, t.count);
  if (radioHoldsLine(st.radio)) return;
  for (int i = 0; i < t.count; ++i) sendReading(id, tapAddr(t, i));
}

// Runs the radio's request `code` now, or queues it while an exchange is under way; the same
// request twice in a row is done once.
void radioRun(TapTable& t, LoopState& st, const std::tm& now, int code);

void wantRadio(TapTable& t, LoopState& st, const std::tm& now, int code) {
  if (!radioBusy(st.radio) && st.radioQueued == 0) {
    radioRun(t, st, now, code);
    return;
  }
  auto& q = st.radioQueue;
  if (st.radioQueued > 0 && q[st.radioQueued - 1] == code) return;
  // A newer request of a sink replaces one still waiting: the sink keeps only its last, too.
  if (code >= QUEUED_BROKER) {
    for (std::size_t i = 0; i < st.radioQueued; ++i) {
      if (q[i] < QUEUED_BROKER) continue;
      q[i] = code;
      return;
    }
  }
  if (st.radioQueued < q.size()) {
    q[st.radioQueued++] = code;
  } else if (code >= QUEUED_BROKER) {
    sinksJoinAnswer("the radio is busy: ask again");  // a sink waits for every answer
  }
}

void minuteTick(TapTable& t, LoopState& st, const std::tm& now) {
  if (now.tm_min == 0) summaryAsk(SummaryKind::Day, st.lastDate.data(), t);
  st.lastMinute = now.tm_min;
  printDateSt(now);
  std::printf("Get %s for %d Taps\n", reading(ReadingId::Energy).pollName, t.count);
  tapsEnergyRound(t);
  sinksMinuteRound(t);
  for (int i = 0; i < t.count; ++i) {
    Tap& tap = t.tap[static_cast<std::size_t>(i)];
    tap.flag = flagAged(tap.flag);
    if (!radioHoldsLine(st.radio)) sendReading(ReadingId::Energy, tap.ieee.data());
  }
  if (st.joinOpen == 1 && secondsOf(now) >= st.joinHoldUntil) {
    st.joinOpen = 0;
    sinksJoining(false);
    wantRadio(t, st, now, QUEUED_CLOSE);
  }
}

void secondTick(TapTable& t, LoopState& st, const std::tm& now) {
  for (const Reading& r : READINGS)
    if (pollDue(r, now)) pollTaps(t, st, now, r.id);
  st.lastSecond = now.tm_sec;
  if (pageDue(now)) htmlOut(t);
}

void handleRx(TapTable& t, LoopState& st, int rc) {
  switch (st.rx.frame_type) {
    case 0x00:
      break;
    case 0x8A:
      printMODE_MODM(st.rx.status);
      break;
    case 0x91:
      dispatchExplicitRx(st.rx, rc, t);
      break;
    default:
      printUNKNOWN(static_cast<uint8_t>(rc), st.rx.status);
      break;
  }
}

// A received frame: the answer an exchange with the module waits for, or one for the handlers.
// `doubtful`: found inside a frame that failed, so not to be taken on its word.
void takeFrame(TapTable& t, LoopState& st, const XbeeRxBuf& frame, bool doubtful) {
  if (radioTake(st.radio, frame.data())) {
    xbee_rx_reset(&st.rx);
    return;
  }
  const int rc = xbee_rx_decode(frame.data(), &st.rx);
  st.rx.doubtful = doubtful;
  handleRx(t, st, rc);
}

// As xbee_rx_call, with its waits for the bytes of a frame.
void receiveOne(TapTable& t, LoopState& st) {
  XbeeRxBuf frame{};
  bool doubtful = false;
  if (xbee_cache_take(xbee_default_link, frame.data(), &doubtful) == 0) {
    if (xbee_at_rx(frame.data()) == 0) {
      xbee_rx_reset(&st.rx);
      return;
    }
    doubtful = xbee_default_link.rx_doubtful;
  }
  takeFrame(t, st, frame, doubtful);
}

// The receive of a pass after the loop's wait: a cached frame, or one that has arrived whole.  A
// frame still arriving is left for a later pass; once no byte of it came for the receiver's byte
// timeout it is ended as cut short.
void receiveArrived(TapTable& t, LoopState& st) {
  if (st.radio.mute) return;
  XbeeRxBuf frame{};
  bool doubtful = false;
  if (xbee_cache_take(xbee_default_link, frame.data(), &doubtful) == 0) {
    const bool cut = st.rxIncomplete && st.rxCutAt.passed() &&
                     xbee_link_buffered(xbee_default_link) == st.rxHeldBytes;
    bool incomplete = false;
    const uint8_t got = xbee_rx_arrived(xbee_default_link, frame.data(), cut, &incomplete);
    const int held = xbee_link_buffered(xbee_default_link);
    if (incomplete && (!st.rxIncomplete || held != st.rxHeldBytes)) {
      st.rxCutAt = Deadline(XBEE_RX_BYTE_MS);
      st.rxHeldBytes = held;
    }
    st.rxIncomplete = incomplete;
    if (got == 0) {
      xbee_rx_reset(&st.rx);
      return;
    }
    doubtful = xbee_default_link.rx_doubtful;
  }
  takeFrame(t, st, frame, doubtful);
}

// Joining open until the next minute tick, as the sinks hear.
void joiningOpened(LoopState& st) {
  st.joinOpen = 1;
  st.joinEndsAt = 0;
  sinksJoining(true);
}

// As the J key: joining open until the next minute tick.
void openJoin(TapTable& t, LoopState& st, const std::tm& now) {
  joiningOpened(st);
  wantRadio(t, st, now, QUEUED_OPEN);
}

// The broker's permit_join: 255 as the J key, 1..254 for that many seconds (the module closes
// it), 0 closed now; answered once the module took it (brokerJoinDone).
void brokerJoin(LoopState& st, int seconds, const std::tm& now) {
  joinLine(seconds);
  st.joinAskedAt = secondsOf(now);
  radioStart(st.radio, RadioJob::Join, seconds, true);
}

void brokerJoinDone(LoopState& st, int seconds, bool ok) {
  st.joinEndsAt = 0;
  if (seconds == SINK_JOIN_OPEN) {
    st.joinOpen = 1;
  } else {
    // A window of J or start-up still open is not cut short by the tick: the module's own
    // timer ends it.
    st.joinOpen = 0;
    if (ok && seconds > 0) st.joinEndsAt = st.joinAskedAt + seconds;
  }
  if (ok) sinksJoining(seconds != 0);
  sinksJoinAnswer(ok ? nullptr : "the radio module did not take the join time");
}

// A sink's request of the tap list: the list rewritten, then the table, the page and the sinks;
// null when done, else why not (in `why` or a constant text).
const char* obeyTapRequest(TapTable& t, const TapRequest& req, TapListWhy& why) {
  const int slot = tapFind(t, req.id.data());
  if (slot < 0) return "no tap has this address or name";
  Tap& tap = t.tap[static_cast<std::size_t>(slot)];
  if (req.kind == TapRequestKind::Rename) {
    const std::array<char, TAP_NAME_SIZE> was = tap.name;
    if (!tapListRename(t, slot, req.to.data(), why)) return why.data();
    printDate();
    std::printf("Tap %d renamed: %s -> %s\n", slot + 1, was.data(), tap.name.data());
    htmlOut(t);
    sinksRenamed(t, slot, was.data());
    return nullptr;
  }
  const Tap gone = tap;
  if (!tapListRemove(t, slot, why)) return why.data();
  const uint8_t* a = gone.ieee.data();
  printDate();
  std::printf("Tap %d removed: %02X%02X%02X%02X %02X%02X%02X%02X (%s)\n", slot + 1, a[0], a[1],
              a[2], a[3], a[4], a[5], a[6], a[7], gone.name.data());
  htmlOut(t);
  sinksRemoved(t, slot, gone);
  return nullptr;
}

// A few a pass, so a flood of requests cannot hold up the timetable; the rest wait a pass.
void serveTapRequests(TapTable& t) {
  TapRequest req;
  std::size_t sink = 0;
  for (int n = 0; n < TAP_REQUESTS_PER_PASS && sinksTapRequest(req, sink); ++n) {
    TapListWhy why{};
    sinkTapAnswer(sink, req, obeyTapRequest(t, req, why));
  }
}

// True when the key ends the program.
bool obeyKey(TapTable& t, LoopState& st, const std::tm& now, int key, bool accepted = false) {
  if (!accepted) std::printf(" -> Accepted\n");
  if (needsRadio(key) && (radioBusy(st.radio) || st.radioQueued > 0)) {
    wantRadio(t, st, now, key);
    return false;
  }
  const KeyMeaning k = keyMeaning(key);
  switch (k.action) {
    case KeyAction::Poll:
      pollTaps(t, st, now, k.reading);
      break;
    case KeyAction::SummariseAll:
      summaryAsk(SummaryKind::All, nullptr, t);
      break;
    case KeyAction::SummariseDay:
      summaryAsk(SummaryKind::Day, st.lastDate.data(), t);
      break;
    case KeyAction::Join:
      openJoin(t, st, now);
      break;
    case KeyAction::ResetFlags:
      printDateSt(now);
      std::printf("Reset Flags for %d Taps\n", t.count);
      for (int i = 0; i < t.count; ++i) t.tap[static_cast<std::size_t>(i)].flag = -1;
      break;
    case KeyAction::Quit:
      printDateSt(now);
      std::printf("Bye!\n");
      return true;
    case KeyAction::Restore:
      printDateSt(now);
      std::printf("Restore to XBee mode\n");
      xbeeMode();
      printDate();
      std::printf("Bye!\n");
      return true;
    case KeyAction::Help:
      printUiHelp();
      break;
  }
  return false;
}

void checkDone(TapTable& t, LoopState& st, bool ok) {
  const bool goOn = !xbee_link_down() && kbd_stop == 0;
  if (ok) {
    if (goOn) pollTaps(t, st, appLocalTime(), ReadingId::Power);
    return;
  }
  // A line that failed again during the check is down again: it is tried at the link's pace.
  if (!goOn) return;
  portCloseForSetup();
  radioStart(st.radio, RadioJob::Setup, 0);
}

void setupDone(TapTable& t, LoopState& st, bool ok) {
  if (!ok) {
    std::fprintf(stderr, "ERROR:XBee did not come up again; the port is tried again\n");
    portRetryLater();
    return;
  }
  if (!xbee_link_down() && kbd_stop == 0) pollTaps(t, st, appLocalTime(), ReadingId::Power);
}

void radioRun(TapTable& t, LoopState& st, const std::tm& now, int code) {
  if (code >= QUEUED_BROKER) {
    brokerJoin(st, code - QUEUED_BROKER, now);
  } else if (code == QUEUED_OPEN || code == 'J' || code == 'j') {
    if (code != QUEUED_OPEN) joiningOpened(st);
    joinLine(SINK_JOIN_OPEN);
    radioStart(st.radio, RadioJob::Join, SINK_JOIN_OPEN);
  } else if (code == QUEUED_CLOSE) {
    joinLine(0);
    radioStart(st.radio, RadioJob::Join, 0);
  } else if (code == QUEUED_CHECK) {
    radioStart(st.radio, RadioJob::Check, 0);
  } else {
    obeyKey(t, st, now, code, true);
  }
}

// An ended exchange acted on, then what waited for the radio, in order, until one needs it again.
void afterRadio(TapTable& t, LoopState& st, const std::tm& now) {
  if (st.radio.ended) {
    const RadioJob job = st.radio.job;
    const int arg = st.radio.arg;
    const bool result = st.radio.result;
    const bool answer = st.radio.answer;
    radioDone(st.radio);
    if (job == RadioJob::Join && answer) brokerJoinDone(st, arg, result);
    if (job == RadioJob::Check) checkDone(t, st, result);
    if (job == RadioJob::Setup) setupDone(t, st, result);
  }
  auto& q = st.radioQueue;
  while (!radioBusy(st.radio) && st.radioQueued > 0) {
    const int code = q[0];
    std::copy(q.begin() + 1, q.begin() + static_cast<long>(st.radioQueued), q.begin());
    --st.radioQueued;
    radioRun(t, st, now, code);
  }
}

// A pass of loopPass does all its work before it returns: an exchange it began is waited for.
void finishRadio(TapTable& t, LoopState& st, const std::tm& now) {
  for (;;) {
    radioPoll(st.radio);
    afterRadio(t, st, now);
    if (!radioBusy(st.radio)) return;
    XbeeRxBuf buf{};
    if (!st.radio.asking || st.radio.mute) {
      port_sleep(radioDeadline(st.radio));
    } else if (xbee_at_rx(buf.data()) != 0 && !radioTake(st.radio, buf.data())) {
      xbee_cache_put(buf.data());
    }
  }
}

void timetable(TapTable& t, LoopState& st, const std::tm& now) {
  if (now.tm_min != st.lastMinute) minuteTick(t, st, now);
  if (now.tm_sec != st.lastSecond) secondTick(t, st, now);
  std::snprintf(st.lastDate.data(), st.lastDate.size(), "%s", sprintDateStDate(now));
}

// The seconds after st.lastTick up to `now`, each once and in order: a pass that came late (a
// stopped process, a long write) still runs every trigger it passed over.
void catchUp(TapTable& t, LoopState& st, std::time_t now) {
  const CatchUp c = catchUpFrom(st.lastTick, now);
  if (c.summarise) summaryAsk(SummaryKind::Day, st.lastDate.data(), t);
  for (std::time_t sec = c.from; sec < now; ++sec) timetable(t, st, localOf(sec));
}

// One receive attempt, or nothing when the wait found the line quiet (the attempt would only wait
// its millisecond for a first byte that is not there).  After the loop's wait (`arrived`) the
// attempt takes only what has arrived.
bool passWith(TapTable& t, LoopState& st, const std::tm& now, int key, bool lineReady,
              bool arrived = false) {
  backgroundPass(t);
  timetable(t, st, now);
  if (lineReady) {
    if (arrived) {
      receiveArrived(t, st);
    } else {
      receiveOne(t, st);
    }
  }
  if (st.joinEndsAt != 0 && secondsOf(now) >= st.joinEndsAt) {
    st.joinEndsAt = 0;
    sinksJoining(false);
  }
  if (const int join = sinksPass(); join != SINK_JOIN_NONE)
    wantRadio(t, st, now, QUEUED_BROKER + join);
  serveTapRequests(t);
  // SIGUSR1 (systemctl kill -s USR1): pairing for a service that has no keyboard.  Signals are
  // let in only by the loop's wait, whose handler noted it: no system call asks.
  if (arrived ? kbd_request != 0 : kbd_take_request()) {
    kbd_request = 0;
    openJoin(t, st, now);
  }
  const bool quit = key != NO_KEY && obeyKey(t, st, now, key);
  if (arrived) {
    afterRadio(t, st, now);
  } else if (!quit) {
    finishRadio(t, st, now);
  }
  return quit;
}

}  // namespace

void recoverLink(TapTable& t, LoopState& st) {
  if (!linkStepBack(st.deviceGone)) return;
  // The module behind it is checked, and set up again when it lost its settings, as steps of
  // the loop; the taps are asked for their power once it answers as configured.
  wantRadio(t, st, appLocalTime(), QUEUED_CHECK);
}

bool loopPass(TapTable& t, LoopState& st, const std::tm& now, int key) {
  return passWith(t, st, now, key, true);
}

bool loopPassAt(TapTable& t, LoopState& st, std::time_t now, int key, bool lineReady) {
  const std::tm local = localOf(now);
  radioPoll(st.radio);
  afterRadio(t, st, local);
  catchUp(t, st, now);
  st.lastTick = now;
  return passWith(t, st, local, key, lineReady, true);
}

int runMonitor(TapTable& t, LoopState& st) {
  kbd_quit_keys = QUIT_KEYS;
  bool lineReady = true;
  int key = NO_KEY;
  for (;;) {
    recoverLink(t, st);
    if (const bool down = xbee_link_down(); down != st.radioDown) {
      st.radioDown = down;
      sinksRadio(!down);
    }
    // The pass's time of day and the end of the wait after it come from one reading: a wait
    // that ended at the turn of a second is followed by a pass that sees the new second.
    const WallTime wall = wall_now();
    const std::time_t sec = appSecond(wall);
    if (loopPassAt(t, st, sec, afterConsent(st.skipLineEnd, key), lineReady)) return 0;
    if (kbd_stop != 0) {
      printDate();
      std::printf("Bye!\n");
      return 0;
    }
    // A device node that is gone is looked for four times a second, so a replug is taken up at
    // once rather than at the next second.
    const Deadline next = next_wall_second(wall);
    const Deadline until = radioDeadline(st.radio).sooner(next);
    key = loopWait(st, lineReady, st.deviceGone ? Deadline(DEVICE_LOOK_MS).sooner(until) : until);
  }
}

int vantorMain(int argc, const char* const* argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  uint8_t port = 0;
  switch (commandLine(argc, argv, port, agreement_assumed)) {
    case CommandLine::Help:
      printUsage();
      return 0;
    case CommandLine::Version:
      printVersion();
      return 0;
    case CommandLine::Refused:
      return 255;
    case CommandLine::Run:
      break;
  }
  static TapTable table;
  static LoopState st;
  kbd_begin();
  if (!agreement()) return 0;
  st.skipLineEnd = consentLineEnd();
  tapTableDefaults(table);
  initXBeePort(port);
  // A stop cuts the start-up's waits short, and with them the module's answers: that is no
  // failure of the module.
  if (kbd_stopping()) {
    printDate();
    std::printf("Bye!\n");
    return 0;
  }
  if (xbee_start_failure() != XbeeStartFailure::None) {
    xbee_show_start_failure();
    return 255;
  }
  table.count = readIeee(table);
  st.joinOpen = 0;
  if (table.count < 0) {
    // Before the loop: the start-up's own exchanges follow it on the wire, as every step of the
    // start-up does.
    paringJoinEnable();
    st.joinOpen = 1;
    st.joinEndsAt = 0;
    // The first pass's tick would close it again a second later: a service with no list could
    // pair only a tap that announced itself in that second.
    st.joinHoldUntil = appNow() + 60;
    table.count = 0;
  }
  summariseAtStart(table);
  if (mqttEnabled()) {
    XbeeAddress coordinator{};
    xbee_myaddress(coordinator.data());
    for (const Reading& r : READINGS)
      if (reading_poll_minutes[static_cast<std::size_t>(r.id)] > 0) mqttPolled(r.id);
    sinkAdd(mqttSink(mqttStart(table, coordinator.data())));
  }
  if (httpEnabled()) sinkAdd(httpStart(table));
  // The start's window was opened before there was a sink to hear it.
  if (st.joinOpen == 1) sinksJoining(true);
  printDate();
  std::printf("Started XBee %02d\n", static_cast<uint8_t>(xbee_atai()));
  st.lastSecond = -1;
  st.lastMinute = -1;
  backgroundStart();
  const int status = runMonitor(table, st);
  backgroundStop(table);
  sinksStop();
  xbee_print_counters();
  return status;
}
