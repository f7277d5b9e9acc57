#include "app/timestamp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "xbee/port/deadline.h"

std::array<char, S_SIZE> s{};
std::time_t app_fixed_time = 0;

namespace {

// Puts `text` into `s`, cut to what `s` holds (a year past 9999 cannot overrun it).
char* intoS(const char* text) {
  const std::size_t len = std::min(std::strlen(text), S_SIZE - 1);
  std::memcpy(s.data(), text, len);
  s[len] = '\0';
  return s.data();
}

}  // namespace

std::time_t appSecond(const WallTime& wall) {
  return app_fixed_time != 0 ? app_fixed_time : wall.sec;
}

std::time_t appNow() {
  return appSecond(wall_now());
}

std::tm appLocalTime(std::time_t wall) {
  const std::time_t now = app_fixed_time != 0 ? app_fixed_time : wall;
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

std::tm appLocalTime() {
  // Not time(): it reads a coarse clock that shows the previous second for a while after the
  // precise one has turned.
  return appLocalTime(wall_now().sec);
}

char* sprintDateStDate(const std::tm& t) {
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%4d/%02d/%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday);
  return intoS(text.data());
}

char* sprintDateStTime(const std::tm& t) {
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return intoS(text.data());
}

int printDateSt(const std::tm& t) {
  std::printf("%s ", sprintDateStDate(t));
  return std::printf("%s ", sprintDateStTime(t));
}

char* sprintDate() {
  const std::tm t = appLocalTime();
  std::array<char, S_SIZE> date{};
  std::memcpy(date.data(), sprintDateStDate(t), date.size());
  const char* time = sprintDateStTime(t);
  // Both halves come from one clock reading, so a date never pairs with the next day's time.
  std::array<char, S_SIZE * 2 + 2> joined{};
  std::snprintf(joined.data(), joined.size(), "%s,%s,", date.data(), time);
  return intoS(joined.data());
}

int printDate() {
  return printDateSt(appLocalTime());
}

int fprintDateSt(std::FILE* out, const std::tm& t) {
  // Not through `s`, so any thread may stamp its own lines.
  return std::fprintf(out, "%4d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}
