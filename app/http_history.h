// History from the tap logs for the web side: energy and power by hour, day or month, and how
// complete the record is.  Every read is bounded: the log is searched by halving for the first
// line of a range, so a day out of years of lines reads a few blocks and the day itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/http_text.h"
#include "pages/log_scan.h"

// One line of a tap log: "YYYY/MM/DD,hh:mm, power, energy, elapsed".
struct HistLine {
  long long minute = 0;  // minutes since 1970-01-01 00:00 of the line's local stamp
  double power = -1;
  double energy = -1;
};

// Minutes since 1970-01-01 00:00 of a local date and time (no time zone: the logs' own clock).
long long histMinute(int year, int month, int day, int hour = 0, int minute = 0);
// The day of `minute` back as a date.
WebDate histDate(long long minute);

// The first whole line of the open log `r` with a stamp at or after `minute` into `line`; false
// when there is none.  Reads the line after it next.
bool histFindFirst(LogReader& r, long long minute, HistLine& line);
// The next whole line from the read position; false at the end.
bool histNextLine(LogReader& r, HistLine& line);

// The tap whose log is read: its address names the file.
struct HistTap {
  std::array<uint8_t, TAP_ADDR_SIZE> ieee{};
  std::array<char, TAP_NAME_SIZE> name{};
};

// The meter's readings at the starts of the day of `now_minute`, the day before and the month,
// from the log of `tap` in the working directory.
WebBaselines histBaselines(LogReader& r, const HistTap& tap, long long now_minute);

// /api/history's body for `q` over `taps` (logs in the working directory).
std::string histJson(LogReader& r, const WebHistoryQuery& q, const std::vector<HistTap>& taps);

// The same history drawn as an SVG bar chart (energy per bucket, all taps stacked).
std::string histSvg(LogReader& r, const WebHistoryQuery& q, const std::vector<HistTap>& taps);
