// Whether a tap's summation can be true: a meter only counts up, and by no more than the most
// power a tap can draw allows in the time since its last reading.  A reading that fails is
// damage (a cut frame whose window held together, a forged frame) and is refused.
#pragma once

#include <cstdint>
#include <ctime>

// The most power a tap is taken to draw: a 16 A plug at 230 V.
inline constexpr double METER_POWER_MAX_DEFAULT_W = 3700.0;
// The setting (--max-power), in W.
extern double meter_power_max_w;

// With nothing to judge a reading by, a meter counted up from 0 Wh for no longer than this.
inline constexpr int64_t METER_LIFE_S = 50LL * 365 * 24 * 3600;

// Readings in a row below the last one taken, agreeing among themselves, that show a meter that
// started again from a lower count (a tap reset to its factory state, or replaced under the same
// address) rather than damage.
inline constexpr int METER_RESTART_READINGS = 3;

// What a tap's summations are judged against.
struct MeterBasis {
  double wh = -1.0;     // the last one taken, or the log's last line; < 0: none
  int64_t atMs = 0;     // when it was taken, on the monotonic clock
  bool timed = false;   // atMs is known (a log line stamped later than now is not)
  bool looked = false;  // the log was read for it
  // Readings in a row below `wh`, the last of them and when it came.
  int falls = 0;
  double fallWh = 0.0;
  int64_t fallMs = 0;
};

enum class MeterVerdict {
  Take,      // it can be true
  Restart,   // the latest of METER_RESTART_READINGS that show a meter started again: taken
  Falls,     // below the last one taken
  TooSteep,  // rises by more than the most power allows
};

// The most that `wh` may rise in `ms` milliseconds at `watts`: the power over the time, with
// room for the meter's resolution (1 Wh) and for replies that come a little late or early.
double meterRiseMax(double watts, int64_t ms);

// Judges the summation `wh` that came at `nowMs`.  With no basis it may be anything a meter
// counts in METER_LIFE_S; with a basis of no known time, anything not below it within that.
// `doubtful` readings (found inside a damaged frame) never count towards a restart.  Updates the
// count of falls.
MeterVerdict meterJudge(MeterBasis& b, double wh, int64_t nowMs, bool doubtful);
// `wh` taken at `nowMs`: the basis of the next reading.
void meterTaken(MeterBasis& b, double wh, int64_t nowMs);

// Sets the basis from the last whole line of the tap log `path` (as written by saveTapData),
// with its stamp against the local time `now` and the monotonic `nowMs`.  False, leaving the
// basis without a value, when there is no such line.
bool meterFromLog(MeterBasis& b, const char* path, std::time_t now, int64_t nowMs);
