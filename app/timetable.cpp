#include "app/timetable.h"

#include <cstddef>

namespace {

constexpr int FLAG_SILENT_MAX = -60;  // ticks without a reply stop counting here

}  // namespace

std::array<int, READING_COUNT> reading_poll_minutes{};

int32_t flagAged(int32_t flag) {
  if (flag >= 0) return -1;
  if (flag > FLAG_SILENT_MAX) return flag - 1;
  return FLAG_SILENT_MAX;
}

int roundSeconds(const Reading& r) {
  if (r.period > 0) return r.period;
  return reading_poll_minutes[static_cast<std::size_t>(r.id)] * 60;
}

bool pollDue(const Reading& r, const std::tm& now) {
  const int secondOfDay = (now.tm_hour * 60 + now.tm_min) * 60 + now.tm_sec;
  const int round = roundSeconds(r);
  return round > 0 && secondOfDay % round == r.second;
}

bool pageDue(const std::tm& now) {
  return now.tm_sec % 20 == 10;
}

std::time_t secondsOf(const std::tm& now) {
  std::tm copy = now;
  copy.tm_isdst = -1;
  return std::mktime(&copy);
}

std::tm localOf(std::time_t sec) {
  std::tm t{};
  localtime_r(&sec, &t);
  return t;
}

CatchUp catchUpFrom(std::time_t lastTick, std::time_t now) {
  const std::time_t from = lastTick + 1;
  if (lastTick == 0 || now <= from) return {now, false};
  if (now - from <= LOOP_CATCH_UP_MAX) return {from, false};
  // Of a long stop only the last seconds are made up; an hour it crossed before them is still
  // summarised, with the date of the pass before the stop.
  const std::time_t skippedTo = now - LOOP_CATCH_UP_MAX - 1;
  const std::tm a = localOf(lastTick);
  const std::tm b = localOf(skippedTo);
  const bool crossed =
      skippedTo - lastTick >= 3600 || a.tm_hour != b.tm_hour || a.tm_mday != b.tm_mday;
  return {skippedTo + 1, crossed};
}
