#include "app/meter_check.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

double meter_power_max_w = METER_POWER_MAX_DEFAULT_W;

namespace {

constexpr double RESOLUTION_WH = 1.0;  // the meter counts whole Wh
constexpr int64_t LATE_MS = 2000;      // a reply that waited in the module or on the line
constexpr long TAIL_BYTES = 512;       // a few of the log's lines: its last whole one is there

// "YYYY/MM/DD,hh:mm, power, energy, elapsed" with every field whole.
bool readLine(const char* line, std::tm& when, double& wh) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double power = 0;
  unsigned long elapsed = 0;
  int end = 0;
  if (std::sscanf(line, "%4d/%2d/%2d,%2d:%2d, %lf, %lf, %lu%n", &year, &month, &day, &hour, &minute,
                  &power, &wh, &elapsed, &end) != 8 ||
      wh < 0) {
    return false;
  }
  if (line[end] != '\0' && line[end] != '\n') return false;
  when = std::tm{};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_isdst = -1;
  return true;
}

}  // namespace

double meterRiseMax(double watts, int64_t ms) {
  return watts * static_cast<double>(ms + LATE_MS) / 3600000.0 + RESOLUTION_WH;
}

MeterVerdict meterJudge(MeterBasis& b, double wh, int64_t nowMs, bool doubtful) {
  // A window's value holds bytes of the frame behind it, a delimiter among them: far more than a
  // meter can have counted.
  const double lifetime = meterRiseMax(meter_power_max_w, METER_LIFE_S * 1000);
  if (b.wh < 0) return wh <= lifetime ? MeterVerdict::Take : MeterVerdict::TooSteep;
  if (wh >= b.wh) {
    const double most = b.timed ? meterRiseMax(meter_power_max_w, nowMs - b.atMs) : lifetime;
    if (wh - b.wh > most) return MeterVerdict::TooSteep;
    b.falls = 0;
    return MeterVerdict::Take;
  }
  // A restarted meter goes on counting up from its new start, at a power a tap can draw.
  const bool goesOn = b.falls > 0 && wh >= b.fallWh &&
                      wh - b.fallWh <= meterRiseMax(meter_power_max_w, nowMs - b.fallMs);
  if (doubtful) return MeterVerdict::Falls;
  b.falls = goesOn ? b.falls + 1 : 1;
  b.fallWh = wh;
  b.fallMs = nowMs;
  return b.falls >= METER_RESTART_READINGS ? MeterVerdict::Restart : MeterVerdict::Falls;
}

void meterTaken(MeterBasis& b, double wh, int64_t nowMs) {
  b.wh = wh;
  b.atMs = nowMs;
  b.timed = true;
  b.looked = true;
  b.falls = 0;
}

bool meterFromLog(MeterBasis& b, const char* path, std::time_t now, int64_t nowMs) {
  b.looked = true;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path, "rb"), std::fclose);
  if (!f) return false;
  std::array<char, TAIL_BYTES + 1> tail{};
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return false;
  const long size = std::ftell(f.get());
  const long from = size > TAIL_BYTES ? size - TAIL_BYTES : 0;
  if (size < 0 || std::fseek(f.get(), from, SEEK_SET) != 0) return false;
  const std::size_t n = std::fread(tail.data(), 1, TAIL_BYTES, f.get());
  tail[n] = '\0';
  // From the last line that ends in a line feed backwards; a line torn by a power cut, or the
  // first one when the tail begins inside it, does not read whole.
  std::size_t end = n;
  while (end > 0 && tail[end - 1] != '\n') --end;
  while (end > 0) {
    tail[end - 1] = '\0';
    std::size_t start = end - 1;
    while (start > 0 && tail[start - 1] != '\n') --start;
    std::tm when{};
    double wh = 0;
    if ((start > 0 || from == 0) && readLine(tail.data() + start, when, wh)) {
      const std::time_t stamp = std::mktime(&when);
      b.wh = wh;
      b.falls = 0;
      // The stamp has no seconds: the reading came in that minute, so the time since it is at
      // most now - stamp.  A stamp later than now (the clock set back) tells no time at all.
      b.timed = stamp != static_cast<std::time_t>(-1) && stamp <= now;
      b.atMs = b.timed ? nowMs - static_cast<int64_t>(now - stamp) * 1000 : 0;
      return true;
    }
    end = start;
  }
  return false;
}
