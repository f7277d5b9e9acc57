// The main loop's own state, shared by the monitor's rooms: the timetable's last ticks, joining,
// the receive under way, what the wait watches, and the exchange with the module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "app/radio_steps.h"
#include "app/sinks.h"
#include "app/timestamp.h"
#include "xbee/xbee.h"

struct LoopState {
  int lastMinute = -1;                                      // minute of the last minute tick
  int lastSecond = -1;                                      // second last acted on
  std::array<char, LAST_DATE_SIZE> lastDate{"2099/01/01"};  // date of the previous pass
  int joinOpen = 0;                                         // 1: close joining at the next tick
  std::time_t joinHoldUntil = 0;  // the tick closes joining only from this time on (start-up's)
  std::time_t joinEndsAt = 0;     // a timed window, which the module closes itself, ends then
  std::time_t joinAskedAt = 0;    // when a sink's request of joining went to the module
  RxResult rx{};
  // What the loop's wait watches besides the clock.
  Deadline lineQuietUntil = Deadline(0);       // a hung-up line is left out of the wait until then
  bool wakeEnded = false;                      // monitor_wake_fd reached its end: no longer watched
  std::array<bool, SINK_MAX> sinkWakeEnded{};  // the same for each sink's wake descriptor
  bool radioDown = false;                      // the link was down at the last look
  int skipLineEnd = 0;      // 2: a CR or LF is dropped as the rest of the consent line; 1: LF only
  bool deviceGone = false;  // the link is down and its device node was missing at the last look
  // A frame still arriving at the front of the line's input (rxHeldBytes buffered when it was
  // last looked at): the wait ends for more bytes, or at rxCutAt, when it is ended as cut short.
  bool rxIncomplete = false;
  int rxHeldBytes = 0;
  Deadline rxCutAt = Deadline(0);
  // Until then a pass that finds frames held goes on without a wait: keys and signals were
  // looked at a moment ago.
  Deadline lookAroundEnds = Deadline(0);
  // The exchange with the module under way, and what waits for the radio meanwhile (keys, and
  // the codes of joining and of the module check), oldest first.
  RadioRun radio;
  std::array<int, 16> radioQueue{};
  std::size_t radioQueued = 0;
  std::time_t lastTick = 0;  // the wall-clock second whose triggers ran last; 0 before any
};
