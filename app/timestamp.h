// Console time stamps and the shared text buffer they are returned in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <ctime>

// Longest text put into `s`: the 20 characters of "YYYY/MM/DD,hh:mm:ss," and its NUL.
inline constexpr std::size_t S_SIZE = 21;

// A date as sprintDateStDate writes it: "YYYY/MM/DD" and its NUL.
inline constexpr std::size_t LAST_DATE_SIZE = 11;

// Shared result buffer of the formatting functions (and the tap-list name field); valid until the
// next call that writes it.
extern std::array<char, S_SIZE> s;

// When non-zero, the calendar time (s since the epoch) every stamp shows instead of the wall clock.
extern std::time_t app_fixed_time;

struct WallTime;

// The second of `wall`, or app_fixed_time when set: the one wall-time value of every stamp.
std::time_t appSecond(const WallTime& wall);
// appSecond of the wall clock now (read with the monotonic clock, wall_now()).
std::time_t appNow();

// The wall clock (or app_fixed_time) as local broken-down time.
std::tm appLocalTime();
// `wall` (seconds since the epoch, or app_fixed_time when set) as local broken-down time.
std::tm appLocalTime(std::time_t wall);

// "YYYY/MM/DD" of `t` into `s`; returns s.
char* sprintDateStDate(const std::tm& t);

// "hh:mm:ss" of `t` into `s`; returns s.
char* sprintDateStTime(const std::tm& t);

// Prints "YYYY/MM/DD hh:mm:ss " (no line end) to stdout; the count of the last print.
int printDateSt(const std::tm& t);

// "YYYY/MM/DD,hh:mm:ss," (20 characters) of the current local time into `s`; returns s.
char* sprintDate();

// printDateSt of the current local time.
int printDate();

// printDateSt of `t` to `out`, without `s`: for lines made off the main loop.
int fprintDateSt(std::FILE* out, const std::tm& t);
