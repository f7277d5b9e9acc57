#include "app/monitor.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "app/background.h"
#include "app/http.h"
#include "app/meter_check.h"
#include "app/metering.h"
#include "app/mqtt.h"
#include "app/sinks.h"
#include "app/status_page.h"
#include "app/summaries.h"
#include "app/summarise.h"
#include "app/tap_list.h"
#include "app/timestamp.h"
#include "app/trace.h"
#include "app/version.h"

namespace {

constexpr const char* NOTICE_FILE = "./data/vantor_readme.txt";
constexpr const char* NOTICE_FILE_EXAMPLES = "./examples/data/vantor_readme.txt";
constexpr int FLAG_SILENT_MAX = -60;  // ticks without a reply stop counting here
constexpr uint32_t SETTLE_MS = 3000;  // after storing settings, frames go to the cache
constexpr const char* QUIT_KEYS = "QZX";
constexpr int32_t LINK_RETRY_MS = 6000;  // the link's own pace of reopening a gone port
constexpr int DEVICE_LOOK_MS = 250;      // how often a gone device node is looked for
constexpr int TAP_REQUESTS_PER_PASS = 4;
// Passes that find frames held go on without a wait for at most this long.
constexpr int64_t LOOK_AROUND_NS = 10 * NS_PER_MS;
// What waits in the radio's queue besides keys.
constexpr int QUEUED_OPEN = -10;     // joining opened as by J (a signal)
constexpr int QUEUED_CLOSE = -11;    // joining closed (the minute tick)
constexpr int QUEUED_CHECK = -12;    // the module behind a port that is back is checked
constexpr int QUEUED_BROKER = 1000;  // + the seconds a sink asked joining for

bool g_consentKeyed = false;  // consent came from a key: the line end typed after it is no key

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

int32_t aged(int32_t flag) {
  if (flag >= 0) return -1;
  if (flag > FLAG_SILENT_MAX) return flag - 1;
  return FLAG_SILENT_MAX;
}

// Seconds since the epoch of a local time.
std::time_t secondsOf(const std::tm& now) {
  std::tm copy = now;
  copy.tm_isdst = -1;
  return std::mktime(&copy);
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
    tap.flag = aged(tap.flag);
    if (!radioHoldsLine(st.radio)) sendReading(ReadingId::Energy, tap.ieee.data());
  }
  if (st.joinOpen == 1 && secondsOf(now) >= st.joinHoldUntil) {
    st.joinOpen = 0;
    sinksJoining(false);
    wantRadio(t, st, now, QUEUED_CLOSE);
  }
}

void writePage(const TapTable& t) {
  htmlOut(t);
}

// The round of reading `r` in seconds: the table's, or its poll option's minutes; 0 for none.
int roundSeconds(const Reading& r) {
  if (r.period > 0) return r.period;
  return reading_poll_minutes[static_cast<std::size_t>(r.id)] * 60;
}

void secondTick(TapTable& t, LoopState& st, const std::tm& now) {
  // Rounds count from midnight, so an hourly poll comes at the top of each hour.
  const int secondOfDay = (now.tm_hour * 60 + now.tm_min) * 60 + now.tm_sec;
  for (const Reading& r : READINGS) {
    const int round = roundSeconds(r);
    if (round > 0 && secondOfDay % round == r.second) pollTaps(t, st, now, r.id);
  }
  st.lastSecond = now.tm_sec;
  if (now.tm_sec % 20 == 10) writePage(t);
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

// As the J key: joining open until the next minute tick.
void openJoin(TapTable& t, LoopState& st, const std::tm& now) {
  st.joinOpen = 1;
  st.joinEndsAt = 0;
  sinksJoining(true);
  wantRadio(t, st, now, QUEUED_OPEN);
}

// The broker's permit_join: 255 as the J key, 1..254 for that many seconds (the module closes
// it), 0 closed now; answered once the module took it (brokerJoinDone).
void brokerJoin(LoopState& st, int seconds, const std::tm& now) {
  joinLine(seconds);
  st.joinAskedAt = secondsOf(now);
  radioStart(st.radio, RadioJob::Join, seconds, true);
}

void brokerJoinDone(LoopState& st, int seconds, int result) {
  const bool ok = result == (seconds == SINK_JOIN_OPEN ? -1 : 1);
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

// Key codes that need the radio: the polls and joining.
bool needsRadio(int key) {
  if (key == 'J' || key == 'j') return true;
  for (const Reading& r : READINGS)
    if (r.pollKey == key) return true;
  return false;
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
    writePage(t);
    sinksRenamed(t, slot, was.data());
    return nullptr;
  }
  const Tap gone = tap;
  if (!tapListRemove(t, slot, why)) return why.data();
  const uint8_t* a = gone.ieee.data();
  printDate();
  std::printf("Tap %d removed: %02X%02X%02X%02X %02X%02X%02X%02X (%s)\n", slot + 1, a[0], a[1],
              a[2], a[3], a[4], a[5], a[6], a[7], gone.name.data());
  writePage(t);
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

// 1 when the key ends the program.
int obeyKey(TapTable& t, LoopState& st, const std::tm& now, int key, bool accepted = false) {
  if (!accepted) std::printf(" -> Accepted\n");
  if (needsRadio(key) && (radioBusy(st.radio) || st.radioQueued > 0)) {
    wantRadio(t, st, now, key);
    return 0;
  }
  for (const Reading& r : READINGS) {
    if (r.pollKey != key) continue;
    pollTaps(t, st, now, r.id);
    return 0;
  }
  switch (key) {
    case 'C':
      summaryAsk(SummaryKind::All, nullptr, t);
      break;
    case 'c':
      summaryAsk(SummaryKind::Day, st.lastDate.data(), t);
      break;
    case 'J':
    case 'j':
      openJoin(t, st, now);
      break;
    case 'f':
      printDateSt(now);
      std::printf("Reset Flags for %d Taps\n", t.count);
      for (int i = 0; i < t.count; ++i) t.tap[static_cast<std::size_t>(i)].flag = -1;
      break;
    case 'Q':
    case 'Z':
      printDateSt(now);
      std::printf("Bye!\n");
      return 1;
    case 'X':
      printDateSt(now);
      std::printf("Restore to XBee mode\n");
      xbeeMode();
      printDate();
      std::printf("Bye!\n");
      return 1;
    default:
      printUiHelp();
      break;
  }
  return 0;
}

void checkDone(TapTable& t, LoopState& st, int result) {
  const bool goOn = !xbee_link_down() && kbd_stop == 0;
  if (result == 1) {
    if (goOn) pollTaps(t, st, appLocalTime(), ReadingId::Power);
    return;
  }
  // A line that failed again during the check is down again: it is tried at the link's pace.
  if (!goOn) return;
  xbee_link_close(xbee_default_link);
  radioStart(st.radio, RadioJob::Setup, 0);
}

void setupDone(TapTable& t, LoopState& st, int result) {
  if (result == 0) {
    std::fprintf(stderr, "ERROR:XBee did not come up again; the port is tried again\n");
    xbee_link_close(xbee_default_link);
    xbee_link_set_down(true);
    xbee_link_set_retry(xbee_default_link, xbee_link_now(xbee_default_link) + LINK_RETRY_MS);
    return;
  }
  if (!xbee_link_down() && kbd_stop == 0) pollTaps(t, st, appLocalTime(), ReadingId::Power);
}

void radioRun(TapTable& t, LoopState& st, const std::tm& now, int code) {
  if (code >= QUEUED_BROKER) {
    brokerJoin(st, code - QUEUED_BROKER, now);
  } else if (code == QUEUED_OPEN || code == 'J' || code == 'j') {
    if (code != QUEUED_OPEN) {
      st.joinOpen = 1;
      st.joinEndsAt = 0;
      sinksJoining(true);
    }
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
    const int result = st.radio.result;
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

// The consent key; EOF when standard input is at its end, hung up or closed, or a stop signal
// came.  The wait looks again every second, so a program brought from the background to the
// foreground sees its keys.
int waitKey() {
  while (!kbd_stopping()) {
    pollfd p{kbd_fd(), POLLIN, 0};
    const bool keys = p.fd >= 0;
    if (port_wait(&p, keys ? 1 : 0, Deadline(1000)) <= 0 || !keys || p.revents == 0) continue;
    const int c = kbd_getkey();
    if (c >= 0) return c;
    if (c == KBD_END) {
      std::fprintf(stderr,
                   "The notice was not answered: standard input is at its end.  Start with --yes "
                   "(or -y) to accept it without a terminal.\n");
      return EOF;
    }
  }
  return EOF;
}

// A pass's key as the loop sees it: the rest of the consent line is dropped.
int afterConsent(LoopState& st, int key) {
  if (st.skipLineEnd == 0 || key == NO_KEY) return key;
  const bool cr = key == '\r' && st.skipLineEnd == 2;
  st.skipLineEnd = cr ? 1 : 0;
  return cr || key == '\n' ? NO_KEY : key;
}

// Empties a wake descriptor; true when it reached its end (it is then no longer watched).
bool drainWake(int fd) {
  std::array<char, 64> buf{};
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

void timetable(TapTable& t, LoopState& st, const std::tm& now) {
  if (now.tm_min != st.lastMinute) minuteTick(t, st, now);
  if (now.tm_sec != st.lastSecond) secondTick(t, st, now);
  std::snprintf(st.lastDate.data(), st.lastDate.size(), "%s", sprintDateStDate(now));
}

std::tm localOf(std::time_t sec) {
  std::tm t{};
  localtime_r(&sec, &t);
  return t;
}

// The seconds after st.lastTick up to `now`, each once and in order: a pass that came late (a
// stopped process, a long write) still runs every trigger it passed over.
void catchUp(TapTable& t, LoopState& st, std::time_t now) {
  std::time_t from = st.lastTick + 1;
  if (st.lastTick == 0 || now <= from) return;
  if (now - from > LOOP_CATCH_UP_MAX) {
    // Of a long stop only the last seconds are made up; an hour it crossed before them is still
    // summarised, with the date of the pass before the stop.
    const std::time_t skippedTo = now - LOOP_CATCH_UP_MAX - 1;
    const std::tm a = localOf(st.lastTick);
    const std::tm b = localOf(skippedTo);
    if (skippedTo - st.lastTick >= 3600 || a.tm_hour != b.tm_hour || a.tm_mday != b.tm_mday)
      summaryAsk(SummaryKind::Day, st.lastDate.data(), t);
    from = skippedTo + 1;
  }
  for (std::time_t sec = from; sec < now; ++sec) timetable(t, st, localOf(sec));
}

// One receive attempt, or nothing when the wait found the line quiet (the attempt would only wait
// its millisecond for a first byte that is not there).  After the loop's wait (`arrived`) the
// attempt takes only what has arrived.
int passWith(TapTable& t, LoopState& st, const std::tm& now, int key, bool lineReady,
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
  int quit = key == NO_KEY ? 0 : obeyKey(t, st, now, key);
  if (arrived) {
    afterRadio(t, st, now);
  } else if (quit == 0) {
    finishRadio(t, st, now);
  }
  return quit;
}

}  // namespace

int monitor_wake_fd = -1;
bool agreement_assumed = false;
std::array<int, READING_COUNT> reading_poll_minutes{};

int agreement() {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(NOTICE_FILE, "r"), std::fclose);
  if (!f) f.reset(std::fopen(NOTICE_FILE_EXAMPLES, "r"));
  if (!f) {
    std::printf("no help files\n");
    std::fprintf(stderr,
                 "No notice in %s: vantor_tap-setup DIR lays out a working directory with one; "
                 "then start vantor_tap in DIR.\n",
                 NOTICE_FILE);
    return 0;
  }
  int c;
  while ((c = std::fgetc(f.get())) != EOF) std::putchar(c);
  std::putchar('\n');
  f.reset();
  std::fflush(stdout);
  if (agreement_assumed) return 1;
  const int key = waitKey();
  if (key == EOF) return 0;
  g_consentKeyed = true;
  return (key & ~0x20) == 0x59 ? 1 : 0;
}

uint32_t initXBeePort(uint8_t port) {
  printDate();
  if (xbee_link_path(xbee_default_link)[0] != '\0') {
    std::printf("Initialize XBee Port %s\n", xbee_link_path(xbee_default_link));
  } else {
    std::printf("Initialize XBee Port %d\n", port);
  }
  if (xbee_init(port) == 0) return 0;
  // A stop asked for during start-up ends it at the next step rather than after all of it.
  if (kbd_stopping()) return 0;
  xbee_atnj(0);
  // API options 1: data arrives as explicit receive frames carrying endpoints and cluster.
  local_at("ATAO01");
  local_at("ATZS02");
  local_at("ATWR");
  if (kbd_stopping()) return 0;
  return xbee_delay(SETTLE_MS);
}

uint32_t xbeeMode() {
  local_at("ATAO00");
  local_at("ATZS00");
  local_at("ATWR");
  return xbee_delay(SETTLE_MS);
}

uint8_t local_at(const char* text) {
  return xbee_at(text);
}

uint8_t remote_at(const uint8_t* addr, const char* text) {
  return xbee_rat(addr, text);
}

void printUiHelp() {
  std::printf(
      "Help Command\n"
      "        [J]:Enable to Join Net\n");
  for (const Reading& r : READINGS) std::fputs(r.help, stdout);
  std::printf(
      "        [F]:Reset Triger's Flags\n"
      "        [C]:Calculate Count\n"
      "[Shift]+[C]:Calculate the all Count\n"
      "[Shift]+[Q]:Quit\n"
      "[Shift]+[Z]:Quit\n"
      "[Shift]+[X]:Restore XBee mode, Quit\n");
}

namespace {

// The serial device's node is there (a pulled USB adapter, or a simulator's link, is missing).
bool devicePresent() {
  std::array<char, XBEE_PATH_MAX> name{};
  if (xbee_link_path(xbee_default_link)[0] != '\0') {
    std::snprintf(name.data(), name.size(), "%s", xbee_link_path(xbee_default_link));
  } else {
    std::snprintf(name.data(), name.size(), "%s%d", xbee_tty_prefix,
                  xbee_link_line(xbee_default_link).com - 1);
  }
  struct stat info {};
  return stat(name.data(), &info) == 0 && S_ISCHR(info.st_mode);
}

}  // namespace

void recoverLink(TapTable& t, LoopState& st) {
  if (!xbee_link_down()) return;
  const bool present = devicePresent();
  if (present && st.deviceGone) xbee_link_set_down(true);  // plugged in again: try now
  st.deviceGone = !present;
  if (xbee_link_recover() == 0 || kbd_stop != 0) return;
  // The module behind it is checked, and set up again when it lost its settings, as steps of
  // the loop; the taps are asked for their power once it answers as configured.
  wantRadio(t, st, appLocalTime(), QUEUED_CHECK);
}

namespace {

// A hung-up line never comes back by itself: the link goes down, so the loop reopens the port.
void lineHungUp() {
  if (!xbee_link_down()) xbee_link_set_down(true);
}

}  // namespace

int loopPass(TapTable& t, LoopState& st, const std::tm& now, int key) {
  return passWith(t, st, now, key, true);
}

int loopPassAt(TapTable& t, LoopState& st, std::time_t now, int key, bool lineReady) {
  const std::tm local = localOf(now);
  radioPoll(st.radio);
  afterRadio(t, st, local);
  catchUp(t, st, now);
  st.lastTick = now;
  return passWith(t, st, local, key, lineReady, true);
}

int loopWait(LoopState& st, bool& lineReady, const Deadline& until) {
  // A frame still arriving is no reason not to wait: its next byte, or its cut, ends the wait.
  // Nor is the line while the module restarts: it is not read then.
  const bool held =
      !st.radio.mute && (xbee_link_held(xbee_default_link) > 0 ||
                         (xbee_link_buffered(xbee_default_link) > 0 && !st.rxIncomplete));
  lineReady = held;
  if (kbd_held()) return kbd_getkey();
  // Frames already here are taken without a wait first, as long as keys and signals were looked
  // at a moment ago.
  const int64_t now = mono_ns();
  if (held && now - st.waitedNs < LOOK_AROUND_NS) return NO_KEY;
  st.waitedNs = now;
  const Deadline end = st.rxIncomplete ? until.sooner(st.rxCutAt) : until;
  std::array<pollfd, 3 + SINK_MAX> fds{};
  nfds_t n = 0;
  int line = -1;
  int keys = -1;
  int wake = -1;
  if (xbee_link_fd(xbee_default_link) >= 0 && st.lineQuietUntil.passed() && !st.radio.mute) {
    line = static_cast<int>(n);
    fds[n++] = {xbee_link_fd(xbee_default_link), POLLIN, 0};
  }
  if (const int fd = kbd_fd(); fd >= 0) {
    keys = static_cast<int>(n);
    fds[n++] = {fd, POLLIN, 0};
  }
  if (monitor_wake_fd >= 0 && !st.wakeEnded) {
    wake = static_cast<int>(n);
    fds[n++] = {monitor_wake_fd, POLLIN, 0};
  }
  const auto firstSink = static_cast<nfds_t>(n);
  std::array<std::size_t, SINK_MAX> sinkOf{};
  for (std::size_t i = 0; i < sinkCount(); ++i) {
    const int fd = sinkAt(i).wakeFd;
    if (fd < 0 || st.sinkWakeEnded[i]) continue;
    sinkOf[n - firstSink] = i;
    fds[n++] = {fd, POLLIN, 0};
  }
  if (port_wait(fds.data(), n, held ? Deadline(0) : end) <= 0) {
    if (st.rxIncomplete && st.rxCutAt.passed()) lineReady = true;
    return NO_KEY;
  }
  if (line >= 0 && fds[line].revents != 0) {
    lineReady = true;
    // A hung-up line polls ready for ever: it is looked at once a second until the loop has
    // closed it and reopened the port.
    if ((fds[line].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      st.lineQuietUntil = until;
      lineHungUp();
    }
  }
  if (wake >= 0 && fds[wake].revents != 0 && drainWake(monitor_wake_fd)) st.wakeEnded = true;
  for (nfds_t k = firstSink; k < n; ++k) {
    if (fds[k].revents != 0 && drainWake(fds[k].fd)) st.sinkWakeEnded[sinkOf[k - firstSink]] = true;
  }
  if (keys >= 0 && fds[keys].revents != 0) {
    const int c = kbd_getkey();
    if (c >= 0) return c;
  }
  return NO_KEY;
}

int loopWait(LoopState& st, bool& lineReady) {
  return loopWait(st, lineReady, next_wall_second(wall_now()));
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
    const std::time_t sec = app_fixed_time != 0 ? app_fixed_time : wall.sec;
    if (loopPassAt(t, st, sec, afterConsent(st, key), lineReady)) return 0;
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

namespace {

// Options are "-" and a letter or "--" and a word; "-1" is a port number, as atoi reads it.
bool isOption(const char* arg) {
  return arg[0] == '-' && (arg[1] < '0' || arg[1] > '9');
}

CommandLine refuse(const char* why, const char* arg) {
  std::fprintf(stderr, "EXIT:%s %s\n", arg, why);
  printUsage(stderr);
  return CommandLine::Refused;
}

// The single port or device argument.
CommandLine portArgument(const char* arg, uint8_t& port) {
  if (std::strchr(arg, '/') != nullptr) {
    const std::size_t len = std::strlen(arg);
    if (len >= XBEE_PATH_MAX) {
      std::fprintf(stderr, "EXIT:Serial device path too long (at most %zu characters)\n",
                   XBEE_PATH_MAX - 1);
      return CommandLine::Refused;
    }
    xbee_link_set_path(xbee_default_link, arg);
    return CommandLine::Run;
  }
  // As atoi, without its undefined result for out-of-range text; only the low 8 bits count.
  char* end = nullptr;
  port = static_cast<uint8_t>(std::strtoll(arg, &end, 10));
  if (end == arg) {
    std::fprintf(stderr,
                 "\"%s\" is no port number: searching COM10 down to COM1 (port 0).  A device is "
                 "named by its path, e.g. /dev/%s\n",
                 arg, arg);
  }
  return CommandLine::Run;
}

// The minutes of a poll option at argv[i]: 1 when taken, 0 when argv[i] is no poll option, -1
// when refused.
int pollOption(int argc, const char* const* argv, int i) {
  for (const Reading& r : READINGS) {
    if (r.pollOption == nullptr || std::strcmp(argv[i], r.pollOption) != 0) continue;
    if (i + 1 >= argc) {
      refuse("needs a number of minutes", argv[i]);
      return -1;
    }
    char* end = nullptr;
    errno = 0;
    const long minutes = std::strtol(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || errno != 0 || minutes < 1 ||
        minutes > POLL_MINUTES_MAX) {
      std::fprintf(stderr, "EXIT:%s %s: the minutes must be a whole number from 1 to %d\n", argv[i],
                   argv[i + 1], POLL_MINUTES_MAX);
      printUsage(stderr);
      return -1;
    }
    reading_poll_minutes[static_cast<std::size_t>(r.id)] = static_cast<int>(minutes);
    return 1;
  }
  return 0;
}

// --escaped (the module's escaped API mode) and --max-power KW at argv[i]: the arguments taken,
// 0 when argv[i] is neither, -1 when refused.
int frameOption(int argc, const char* const* argv, int i) {
  if (std::strcmp(argv[i], "--escaped") == 0) {
    xbee_default_link.escaped = true;
    return 1;
  }
  if (std::strcmp(argv[i], "--max-power") != 0) return 0;
  if (i + 1 >= argc) {
    refuse("needs the most power of a tap in kW", argv[i]);
    return -1;
  }
  char* end = nullptr;
  errno = 0;
  const double kw = std::strtod(argv[i + 1], &end);
  if (end == argv[i + 1] || *end != '\0' || errno != 0 || !(kw >= 0.01 && kw <= 1000)) {
    std::fprintf(stderr, "EXIT:%s %s: the power must be a number of kW from 0.01 to 1000\n",
                 argv[i], argv[i + 1]);
    printUsage(stderr);
    return -1;
  }
  meter_power_max_w = kw * 1000.0;
  return 2;
}

}  // namespace

CommandLine commandLine(int argc, const char* const* argv, uint8_t& port, bool& yes) {
  port = 0;
  yes = false;
  xbee_link_set_path(xbee_default_link, "");
  reading_poll_minutes.fill(0);
  xbee_default_link.escaped = false;
  meter_power_max_w = METER_POWER_MAX_DEFAULT_W;
  int first = 0;  // the first port or device argument
  int ports = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!isOption(arg)) {
      if (ports++ == 0) first = i;
      continue;
    }
    // A word after the port that looks like an option was meant as one; taken as a second port
    // it would silently turn the device given into the search.
    if (ports > 0) return refuse("comes after the port or device: options go first", arg);
    if (std::strcmp(arg, "-y") == 0 || std::strcmp(arg, "--yes") == 0) {
      yes = true;
      continue;
    }
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) return CommandLine::Help;
    if (std::strcmp(arg, "--version") == 0) return CommandLine::Version;
    if (const int framed = frameOption(argc, argv, i); framed != 0) {
      if (framed < 0) return CommandLine::Refused;
      i += framed - 1;
      continue;
    }
    if (const int polled = pollOption(argc, argv, i); polled != 0) {
      if (polled < 0) return CommandLine::Refused;
      ++i;
      continue;
    }
    int taken = mqttOption(argc, argv, i);
    if (taken == 0) taken = httpOption(argc, argv, i);
    if (taken < 0) return CommandLine::Refused;
    if (taken == 0) return refuse("is no option of vantor_tap", arg);
    i += taken - 1;
  }
  if (mqttOptionsDone() != 0 || httpOptionsDone() != 0) return CommandLine::Refused;
  if (ports != 1) return CommandLine::Run;
  return portArgument(argv[first], port);
}

void printVersion() {
  std::printf("vantor_tap %s\n", VANTOR_VERSION);
}

void printUsage(std::FILE* out) {
  std::fprintf(
      out,
      "vantor_tap %s\n"
      "Usage: vantor_tap [-y | --yes] [--poll-temperature MINUTES] [--escaped] [--max-power KW]\n"
      "                  [MQTT options] [HTTP options] [N | DEVICE]\n"
      "       vantor_tap -h | --help | --version\n"
      "  -y, --yes  accept the notice without asking (no terminal needed)\n"
      "  --poll-temperature MINUTES  also ask every tap for its temperature at second 35 of\n"
      "             every N-th minute of the day (1 to 1440; off by default: key o only)\n"
      "  --escaped  run the module in its escaped API mode (AP=2): exact framing on a noisy line\n"
      "  --max-power KW  the most a tap draws (default 3.7): a summation that rises faster, or\n"
      "             falls, is refused as damage\n"
      "  --mqtt URL  also publish readings to a broker: mqtt://[USER@]HOST[:PORT] or mqtts://...\n"
      "  --mqtt-cafile FILE, --mqtt-password-file FILE (else VANTOR_MQTT_PASSWORD),\n"
      "  --mqtt-prefix P, --mqtt-discovery-prefix D, --no-mqtt-discovery, --mqtt-commands\n"
      "  --http [ADDR:]PORT  also serve a dashboard, a JSON API and Prometheus metrics\n"
      "             (ADDR 127.0.0.1 unless given); --http-commands: joining, renaming and\n"
      "             removing over HTTP, with the token in VANTOR_HTTP_TOKEN\n"
      "  (none)   search the XBee module on COM10 down to COM1 (/dev/ttyS9 .. /dev/ttyS0)\n"
      "  N        use COM port N (/dev/ttyS<N-1>)\n"
      "  DEVICE   use this serial device (any argument containing '/', e.g. /dev/ttyUSB0)\n"
      "  Options come before N or DEVICE.\n"
      "  -h, --help  this text;  --version  the version alone\n"
      "Reads:  ./data/vantor_readme.txt or ./examples/data/vantor_readme.txt (notice, laid out\n"
      "        by vantor_tap-setup DIR), tap_list.txt\n"
      "Writes: tap_list.txt (paired taps appended; rewritten whole by an MQTT rename or\n"
      "        remove), tap_XXXXXXXX.csv (energy logs),\n"
      "        data/log.txt, data/YYMMDD_tap_XXXXXXXX.csv, htdocs/*.html,\n"
      "        examples/htdocs/index.html (status page); no directory is created\n"
      "Keys:   J/j join, p power, s energy, t elapsed time, o temperature, f reset flags,\n"
      "        c summarise today, C summarise all days, Q/Z quit, X restore module and quit,\n"
      "        any other key: help\n",
      VANTOR_VERSION);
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
  st.skipLineEnd = g_consentKeyed ? 2 : 0;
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
    st.joinHoldUntil = std::time(nullptr) + 60;
    table.count = 0;
  }
  summariseAtStart(table);
  if (mqttEnabled()) {
    XbeeAddress coordinator{};
    xbee_myaddress(coordinator.data());
    for (const Reading& r : READINGS)
      if (reading_poll_minutes[static_cast<std::size_t>(r.id)] > 0) mqttPolled(r.id);
    sinkAdd(mqttSink(mqttStart(table, coordinator.data())));
    // The start's window was opened before there was a sink to hear it.
    if (st.joinOpen == 1) sinksJoining(true);
  }
  if (httpEnabled() && sinkAdd(httpStart(table)) && st.joinOpen == 1) sinksJoining(true);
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
