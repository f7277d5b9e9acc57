// The tap monitor's spine: start-up, the timed main loop and the key commands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>

#include "app/radio_steps.h"
#include "app/sinks.h"
#include "app/taps.h"
#include "xbee/xbee.h"

inline constexpr std::size_t LAST_DATE_SIZE = 11;

// The main loop's own state.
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
  int64_t waitedNs = 0;  // when the wait last looked at keys and signals (monotonic)
  // The exchange with the module under way, and what waits for the radio meanwhile (keys, and
  // the codes of joining and of the module check), oldest first.
  RadioRun radio;
  std::array<int, 16> radioQueue{};
  std::size_t radioQueued = 0;
  std::time_t lastTick = 0;  // the wall-clock second whose triggers ran last; 0 before any
};

// Read end of an eventfd or pipe (non-blocking) that other parts write to when the loop should run
// a pass now; -1 (the default) for none.  The loop drains it whenever it polls readable.
extern int monitor_wake_fd;

// Shows the notice and waits for the consent key.  1 for 'Y'/'y', or at once after the notice when
// the command line said --yes; 0 for any other key, a stop signal, a missing notice ("no help
// files"), or standard input at its end or closed (with a line on standard error).
int agreement();

// Set from --yes: agreement() consents without reading a key.
extern bool agreement_assumed;

// Minutes between the timed polls of each reading that has a poll option (indexed by ReadingId;
// 0: not timed, the default); set from the command line.
inline constexpr int POLL_MINUTES_MAX = 1440;
extern std::array<int, READING_COUNT> reading_poll_minutes;

// Brings the module up on COM `port` (0 = search, or the link's device path) with the monitor's
// settings.  The count of frames cached by the closing wait; 0 at once when the module could not
// be brought up (xbee_start_failure tells why).
uint32_t initXBeePort(uint8_t port);

// API options 0, stack profile 0, stored.  The count of frames cached by the closing wait.
uint32_t xbeeMode();

// xbee_at(text), unchanged: 0x00 success, 0xFF failure.
uint8_t local_at(const char* text);

// xbee_rat(addr, text), unchanged: 0x00 success, 0xFF failure.
uint8_t remote_at(const uint8_t* addr, const char* text);

// The twelve lines of key help.
void printUiHelp();

inline constexpr int NO_KEY = -1;

// One pass of the main loop at local time `now` with `key` (a character, or NO_KEY): timetable,
// lastDate, one receive attempt, the key.  1 when a quit key ended the program, else 0.
int loopPass(TapTable& t, LoopState& st, const std::tm& now, int key);

// The loop's one wait: until a byte on the line (at once when frames or bytes are held already),
// a key, a write to monitor_wake_fd or a sink's wake descriptor, a stop signal, or `until`. Returns
// the key typed (NO_KEY for none); sets `lineReady` when the line has something to read.
int loopWait(LoopState& st, bool& lineReady, const Deadline& until);
// loopWait until the next second of the wall clock.
int loopWait(LoopState& st, bool& lineReady);

// Between passes: while the link is down, one step of bringing it back (at once when the serial
// device node has just come back, else at the link's pace).  A port that is back is checked for a
// module that answers as configured (API options 1, stack profile 2); one that does not is
// brought up again as at start (initXBeePort).  Then every tap is asked for its power, so
// readings resume without waiting for the timetable.
void recoverLink(TapTable& t, LoopState& st);

// One pass of runMonitor at wall-clock second `now`: first the timetable of every second that a
// late pass passed over since st.lastTick, each once and in order (of a longer gap the last
// LOOP_CATCH_UP_MAX seconds, the minutes before them as one minute tick at the first of them, after
// the hourly summarising when the rest of the gap crossed an hour),
// then loopPass's work, the receive taking only a frame that has arrived whole (`lineReady`: the
// wait found the line readable or bytes held).  1 when a quit key ended the program.
inline constexpr int LOOP_CATCH_UP_MAX = 60;
int loopPassAt(TapTable& t, LoopState& st, std::time_t now, int key, bool lineReady);

// Runs passes until a quit key or a stop signal (after the pass it came in: a time stamp and
// "Bye!").  Returns 0.
int runMonitor(TapTable& t, LoopState& st);

// What the command line asks for.
enum class CommandLine { Run, Help, Version, Refused };

// Reads the arguments: options first, in any order ("-y"/"--yes" set `yes`, consent without
// asking; the MQTT options; "-h"/"--help" gives Help and "--version" Version at once), then the
// port or device; a reading's poll option takes 1..POLL_MINUTES_MAX.  An option after the port or
// device, or one that is unknown, is Refused with an "EXIT:" line and the usage on standard error.
// A single argument with '/' becomes the link's device path (Refused when it does not fit, with an
// "EXIT:" line); otherwise `port` is the single argument's atoi cut to 8 bits ("-1" is a number,
// 255), or 0 for none or two and more. A single argument that is no number says so on standard
// error.
CommandLine commandLine(int argc, const char* const* argv, uint8_t& port, bool& yes);

// The usage on `out`: the version, the argument forms, the files read and written, the keys.
void printUsage(std::FILE* out = stdout);

// "vantor_tap VERSION" on standard output.
void printVersion();

// The whole program: main() calls it.  Process status: 0 on quit, refusal or help; 255 after the
// "EXIT:" text when the module cannot be brought up or the command line is refused.
int vantorMain(int argc, const char* const* argv);
