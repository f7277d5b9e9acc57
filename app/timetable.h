// When the loop's timed work falls due: the flags' ageing at the minute tick, the trigger seconds
// of the readings and of the status page, and the seconds a late pass makes up.  Functions of the
// time alone; the loop does the work.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>

#include "app/taps.h"

// Minutes between the timed polls of each reading that has a poll option (indexed by ReadingId;
// 0: not timed, the default); set from the command line.
inline constexpr int POLL_MINUTES_MAX = 1440;
extern std::array<int, READING_COUNT> reading_poll_minutes;

// A late pass makes up at most this many seconds one by one.
inline constexpr int LOOP_CATCH_UP_MAX = 60;

// A tap's flag after a minute tick: 0 or more becomes -1, lower values drop by one down to -60.
int32_t flagAged(int32_t flag);

// The round of reading `r` in seconds: the table's, or its poll option's minutes; 0 for none.
int roundSeconds(const Reading& r);

// Reading `r` is asked for in the second of local time `now`: rounds count from midnight, so an
// hourly poll comes at the top of each hour.
bool pollDue(const Reading& r, const std::tm& now);

// The status page is rewritten in this second (10, 30 and 50 of each minute).
bool pageDue(const std::tm& now);

// Seconds since the epoch of a local time.
std::time_t secondsOf(const std::tm& now);

// Local time of seconds since the epoch.
std::tm localOf(std::time_t sec);

// What a pass at `now` makes up after the pass at `lastTick` (0 before any): every second from
// `from` up to before `now`, none when `from` is not before it.  Of a longer gap only the last
// LOOP_CATCH_UP_MAX seconds; `summarise` when the part skipped crossed an hour, whose hourly
// summarising is then still due.
struct CatchUp {
  std::time_t from = 0;
  bool summarise = false;
};
CatchUp catchUpFrom(std::time_t lastTick, std::time_t now);
