/*
 * Turns the taps' logs into history for the web side: energy, mean power and logged minutes per
 * hour, day or month, as JSON or as an SVG bar chart. histJson and histSvg both start from
 * compute, which lays out the bucket starts and reads one tap's log after another through the
 * single LogReader it is given. Hour and day steps read every line in the range, while month steps
 * only look up the meter around each month's start. Those lookups halve the file by byte offset,
 * so the logs must be in time order. Times are whole minutes since 1970-01-01 00:00 with no time
 * zone applied, and -1 means no value.
 */
#include "app/http_history.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/tap_log.h"

namespace {

// Below this many bytes the halving stops and the rest is read line by line.
constexpr off_t kScanSpan = 8192;
// Caps only the list of gaps kept for each tap; gaps_all goes on counting past it.
constexpr std::size_t kGapsShown = 48;

// Days since 1970-01-01, negative before it. The year is taken to begin in March, which puts the
// leap day last and lets one formula give the days before any month. For 1970-01-01, y becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
long long daysFromCivil(int y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153LL * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads "power,energy". A comma must follow the power directly, but whatever comes after the
// energy is ignored. The line may be partly filled in even when this returns false.
bool parseRest(const char* p, HistLine& line) {
  char* end = nullptr;
  line.power = std::strtod(p, &end);
  if (end == p || *end != ',') return false;
  p = end + 1;
  line.energy = std::strtod(p, &end);
  return end != p;
}

// What a look at the read position found.
enum class LineRead { Taken, Skipped, End };

// The line at the read position, if its stamp is whole; the position moves past it either way.
LineRead readLine(LogReader& r, HistLine& line) {
  LogStamp s;
  const int n = log_read_stamp(r, s);
  if (n == EOF) return LineRead::End;
  // Fewer than five stamp fields means a damaged line; the rest of it is dropped so that the next
  // read starts on a fresh line.
  if (n != 5) {
    log_skip_line(r);
    return LineRead::Skipped;
  }
  LogRest rest{};
  log_read_rest(r, rest);
  // The rest of the line has already been read here, so rejecting it still leaves the position
  // past it.
  if (s.month < 1 || s.month > 12 || s.day < 1 || s.day > 31 || s.hour < 0 || s.hour > 23 ||
      s.minute < 0 || s.minute > 59 || !parseRest(rest.data(), line))
    return LineRead::Skipped;
  line.minute = histMinute(s.year, s.month, s.day, s.hour, s.minute);
  return LineRead::Taken;
}

std::string dateText(const WebDate& d) {
  std::array<char, 16> b{};
  std::snprintf(b.data(), b.size(), "%04d-%02d-%02d", d.year, d.month, d.day);
  return b.data();
}

// The date comes from histDate and the time from the minutes since that date's midnight: 870
// minutes in gives "T14:30".
std::string minuteText(long long minute) {
  const WebDate d = histDate(minute);
  const long long m = minute - histMinute(d.year, d.month, d.day);
  std::array<char, 64> b{};
  std::snprintf(b.data(), b.size(), "%04d-%02d-%02dT%02lld:%02lld", d.year, d.month, d.day, m / 60,
                m % 60);
  return b.data();
}

// Writes a JSON number with at most one decimal: 12.04 becomes "12.0" and then "12". Negative
// values, including the -1 for no value, and NaN or infinity become null, as JSON has no form for
// the last two.
std::string number(double v) {
  if (v < 0 || !std::isfinite(v)) return "null";
  std::array<char, 32> b{};
  std::snprintf(b.data(), b.size(), "%.1f", v);
  std::string s = b.data();
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// One step of the range for one tap. The energy stays -1 when the bucket has no line, or when the
// meter reads lower at the next reading than at the first.
struct Bucket {
  bool data = false;
  double first = -1;  // the meter at the bucket's first line
  double energy = -1;
  double power_sum = 0;
  int power_n = 0;
  int minutes = 0;
};

// One tap's figures, with b parallel to the bucket starts. For a log that could not be opened the
// buckets keep their defaults and mine stays empty, which is how compute knows to list no gaps for
// it.
struct TapResult {
  std::vector<Bucket> b;
  int logged = 0;
  std::vector<std::pair<long long, int>> gaps;
  std::size_t gaps_all = 0;
  std::vector<bool> mine;  // minutes logged (hour and day steps)
};

// The starts hold one entry more than there are buckets, so bucket i covers starts[i] up to but
// not including starts[i + 1].
struct Result {
  std::vector<long long> starts;  // bucket starts and the end
  std::vector<int> ran;           // minutes any tap logged, per bucket
  int ran_all = 0;
  std::vector<TapResult> taps;
  bool minutes = false;  // counted per minute (hour and day steps)
};

// Both end dates are included. One day by the hour gives 25 starts for 24 buckets; November to
// January by the month gives four starts, the last being 1 February. Month steps ignore the day of
// both dates. Callers count buckets as size() - 1, so the range must not be reversed.
std::vector<long long> bucketStarts(const WebHistoryQuery& q) {
  std::vector<long long> s;
  if (q.step == WebStep::Month) {
    int y = q.from.year, m = q.from.month;
    for (;;) {
      s.push_back(histMinute(y, m, 1));
      if (y > q.to.year || (y == q.to.year && m > q.to.month)) break;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
    return s;
  }
  const long long from = histMinute(q.from.year, q.from.month, q.from.day);
  const long long end = histMinute(q.to.year, q.to.month, q.to.day) + 1440;
  const long long step = q.step == WebStep::Hour ? 60 : 1440;
  for (long long m = from; m <= end; m += step) s.push_back(m);
  return s;
}

// The meter's last line in the log, for a range that runs past its end.
bool lastLine(LogReader& r, HistLine& line) {
  const off_t len = log_length(r);
  // Only the tail of the log is read. The seek may land inside a line, so the first piece is
  // dropped unless reading starts at byte 0.
  log_seek(r, len > kScanSpan ? len - kScanSpan : 0);
  if (len > kScanSpan) log_skip_line(r);
  bool found = false;
  HistLine l;
  // Reads into l and copies on success, because a read that finds no further line may still have
  // written to its argument.
  while (histNextLine(r, l)) {
    line = l;
    found = true;
  }
  return found;
}

// Works backwards so that each bucket with data ends at the first reading of the next one that has
// data; the last ends at `closing`. Use during an empty stretch therefore falls to the bucket
// before it. First readings of 100, none and 130 with a closing 150 give 30, no value and 20. A
// meter that went down leaves that bucket without a value.
void settleEnergy(TapResult& t, double closing) {
  const std::size_t n = t.b.size();
  double next = closing;
  for (std::size_t i = n; i-- > 0;) {
    Bucket& b = t.b[i];
    if (!b.data) continue;
    if (next >= 0 && b.first >= 0 && next >= b.first) b.energy = next - b.first;
    next = b.first;
  }
}

// One forward pass from the first line in the range. `any` is shared by all taps and collects the
// minutes at which at least one of them logged.
void scanMinutes(LogReader& r, Result& res, TapResult& t, std::vector<bool>& any) {
  const long long from = res.starts.front(), end = res.starts.back();
  const std::size_t span = static_cast<std::size_t>(end - from);
  std::vector<bool> mine(span, false);
  HistLine l;
  double closing = -1;
  double last = -1;
  if (histFindFirst(r, from, l)) {
    bool more = true;
    while (more && l.minute < end) {
      // upper_bound finds the first start after the minute, and the bucket is the one before it.
      // With starts 0, 60 and 120, minute 60 gives index 2 - 1 = 1.
      const auto it = std::upper_bound(res.starts.begin(), res.starts.end(), l.minute);
      Bucket& b = t.b[static_cast<std::size_t>(it - res.starts.begin() - 1)];
      if (!b.data) {
        b.data = true;
        b.first = l.energy;
      }
      if (l.power >= 0) {
        b.power_sum += l.power;
        ++b.power_n;
      }
      const auto k = static_cast<std::size_t>(l.minute - from);
      // A second line for the same minute still adds to the power average, but the minute is
      // counted once.
      if (!mine[k]) {
        mine[k] = true;
        ++b.minutes;
        ++t.logged;
        any[k] = true;
      }
      last = l.energy;
      more = histNextLine(r, l);
    }
    // If the loop stopped at a line past the range, that line's meter closes the last bucket. If
    // the log ran out, l may hold leftovers of a rejected line, so the last good reading is used.
    closing = more ? l.energy : last;
  }
  settleEnergy(t, closing);
  t.mine = std::move(mine);
}

// Missing minutes of a tap while the monitor logged anything at all that day.
void listGaps(const Result& res, TapResult& t, const std::vector<bool>& any) {
  const long long from = res.starts.front();
  const std::size_t span = any.size();
  // The window runs from the first to the last minute logged by any tap over the whole range. Time
  // outside it is no gap, but a minute inside it at which no tap logged is a gap for each tap.
  std::size_t first = 0, stop = 0;
  for (std::size_t k = 0; k < span; ++k)
    if (any[k]) {
      if (stop == 0) first = k;
      stop = k + 1;
    }
  for (std::size_t k = first; k < stop;) {
    if (t.mine[k]) {
      ++k;
      continue;
    }
    std::size_t e = k;
    while (e < stop && !t.mine[e]) ++e;
    if (t.gaps.size() < kGapsShown)
      t.gaps.emplace_back(from + static_cast<long long>(k), static_cast<int>(e - k));
    ++t.gaps_all;
    k = e;
  }
}

// Looks up one line per month start instead of reading the whole log. Each entry of `at` is the
// first line at or after that start, which may lie in a later month.
void scanMonths(LogReader& r, const Result& res, TapResult& t) {
  const std::size_t n = res.starts.size() - 1;
  std::vector<HistLine> at(n + 1);
  std::vector<bool> has(n + 1, false);
  for (std::size_t i = 0; i <= n; ++i) has[i] = histFindFirst(r, res.starts[i], at[i]);
  HistLine end;
  const bool has_end = lastLine(r, end);
  for (std::size_t i = 0; i < n; ++i) {
    Bucket& b = t.b[i];
    // A first line beyond the month's end means the month itself has none.
    b.data = has[i] && at[i].minute < res.starts[i + 1];
    if (!b.data) continue;
    b.first = at[i].energy;
    // The month ends at the first reading of a later month, or at the log's last line when nothing
    // follows, as in a month still running. First readings of 1000 and then 1500 give 500.
    const double next = has[i + 1] ? at[i + 1].energy : (has_end ? end.energy : -1);
    if (next >= b.first && b.first >= 0) b.energy = next - b.first;
  }
}

// The results keep the order of `taps`, so callers can match the two by index.
Result compute(LogReader& r, const WebHistoryQuery& q, const std::vector<HistTap>& taps) {
  Result res;
  res.starts = bucketStarts(q);
  res.minutes = q.step != WebStep::Month;
  const std::size_t n = res.starts.size() - 1;
  res.ran.assign(n, 0);
  std::vector<bool> any;
  if (res.minutes)
    any.assign(static_cast<std::size_t>(res.starts.back() - res.starts.front()), false);
  res.taps.resize(taps.size());
  for (std::size_t i = 0; i < taps.size(); ++i) {
    TapResult& t = res.taps[i];
    t.b.assign(n, Bucket{});
    const TapLogName name = tapLogName(taps[i].ieee.data());
    if (!log_open(r, name.data())) continue;
    if (res.minutes)
      scanMinutes(r, res, t, any);
    else
      scanMonths(r, res, t);
    log_close(r);
  }
  // Has to follow the loop over the taps: both the run minutes and the gaps need `any` complete.
  if (res.minutes) {
    for (std::size_t k = 0; k < any.size(); ++k) {
      if (!any[k]) continue;
      const long long m = res.starts.front() + static_cast<long long>(k);
      const auto it = std::upper_bound(res.starts.begin(), res.starts.end(), m);
      ++res.ran[static_cast<std::size_t>(it - res.starts.begin() - 1)];
      ++res.ran_all;
    }
    if (q.step == WebStep::Hour)
      for (TapResult& t : res.taps)
        if (!t.mine.empty()) listGaps(res, t, any);
  }
  return res;
}

const char* stepName(WebStep s) {
  return s == WebStep::Hour ? "hour" : s == WebStep::Day ? "day" : "month";
}

}  // namespace

// 1970-01-02 01:05 gives (1 * 24 + 1) * 60 + 5 = 1505.
long long histMinute(int year, int month, int day, int hour, int minute) {
  return (daysFromCivil(year, month, day) * 24 + hour) * 60 + minute;
}

// The inverse of histMinute, dropping the time of day. The 1439 makes the division round down for
// negative minutes, so minute -1 falls on 1969-12-31 and not on 1970-01-01.
WebDate histDate(long long minute) {
  long long z = (minute >= 0 ? minute : minute - 1439) / 1440 + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  WebDate d;
  d.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March: 0 is March, 9 December and 10 January, which already belongs to
  // the next calendar year.
  d.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  d.year = static_cast<int>(yoe + era * 400 + (d.month <= 2 ? 1 : 0));
  return d;
}

// Passes over damaged lines, so callers see only whole ones and false means the log has ended.
bool histNextLine(LogReader& r, HistLine& line) {
  for (;;) {
    const LineRead got = readLine(r, line);
    if (got == LineRead::End) return false;
    if (got == LineRead::Taken) return true;
  }
}

// Finds the first line at or after `minute`. Each probe skips to the next whole line after the
// middle: an earlier stamp moves lo up, a later one or none moves hi down. A 100,000-byte log
// takes four probes to get down to 6,250 bytes. The final reading is not bounded by hi, as the
// wanted line may begin just after it. On false, `line` may hold some other line.
bool histFindFirst(LogReader& r, long long minute, HistLine& line) {
  off_t lo = 0;
  off_t hi = log_length(r);
  while (hi - lo > kScanSpan) {
    const off_t mid = lo + (hi - lo) / 2;
    log_seek(r, mid);
    log_skip_line(r);
    HistLine probe;
    if (!histNextLine(r, probe) || probe.minute >= minute)
      hi = mid;
    else
      lo = mid;
  }
  log_seek(r, lo);
  // lo may lie inside a line, which is skipped just as the probe did; at 0 the first line is whole
  // and must be kept.
  if (lo > 0) log_skip_line(r);
  while (histNextLine(r, line))
    if (line.minute >= minute) return true;
  return false;
}

// Picks the meter readings from which use today, yesterday and this month can be counted. A
// reading that is not found leaves its field at the default.
WebBaselines histBaselines(LogReader& r, const HistTap& tap, long long now_minute) {
  WebBaselines b;
  const TapLogName name = tapLogName(tap.ieee.data());
  if (!log_open(r, name.data())) return b;
  const WebDate d = histDate(now_minute);
  const long long today = histMinute(d.year, d.month, d.day);
  HistLine l;
  // Without the check against today, a log with no line yesterday would offer today's first
  // reading instead.
  if (histFindFirst(r, today - 1440, l) && l.minute < today) b.yesterday = l.energy;
  if (histFindFirst(r, today, l)) b.today = l.energy;
  if (histFindFirst(r, histMinute(d.year, d.month, 1), l)) b.month = l.energy;
  log_close(r);
  return b;
}

std::string histJson(LogReader& r, const WebHistoryQuery& q, const std::vector<HistTap>& taps) {
  const Result res = compute(r, q, taps);
  const std::size_t n = res.starts.size() - 1;
  std::string o = "{\"step\":\"";
  o += stepName(q.step);
  o += "\",\"from\":\"" + dateText(q.from) + "\",\"to\":\"" + dateText(q.to) + "\",\"buckets\":[";
  for (std::size_t i = 0; i < n; ++i) {
    o += i ? ",\"" : "\"";
    // Cuts "2024-05-03T14:00" to the precision of the step: all of it for hours, "2024-05-03" for
    // days and "2024-05" for months.
    o += minuteText(res.starts[i])
             .substr(0, q.step == WebStep::Hour  ? 16
                        : q.step == WebStep::Day ? 10
                                                 : 7);
    o += '"';
  }
  o += "]";
  if (res.minutes) {
    o += ",\"ran_minutes\":[";
    for (std::size_t i = 0; i < n; ++i) o += (i ? "," : "") + std::to_string(res.ran[i]);
    o += "],\"ran\":" + std::to_string(res.ran_all);
  }
  // Totals start at -1, so a bucket in which no tap has a value is written as null and not as 0.
  std::vector<double> total_e(n, -1), total_p(n, -1);
  o += ",\"taps\":[";
  for (std::size_t t = 0; t < res.taps.size(); ++t) {
    const TapResult& tr = res.taps[t];
    o += t ? ",{" : "{";
    o += "\"address\":\"" + webAddrText(taps[t].ieee.data()) +
         "\",\"name\":" + webJsonString(taps[t].name.data()) + ",\"energy_wh\":[";
    for (std::size_t i = 0; i < n; ++i) {
      o += (i ? "," : "") + number(tr.b[i].energy);
      // The max turns the starting -1 into 0 before the first addition: 12 and then 5 give 12 and
      // 17.
      if (tr.b[i].energy >= 0) total_e[i] = std::max(total_e[i], 0.0) + tr.b[i].energy;
    }
    o += "]";
    if (res.minutes) {
      o += ",\"power_w\":[";
      for (std::size_t i = 0; i < n; ++i) {
        // The mean over the readings taken, not over the bucket's length; the total adds up these
        // means.
        const double p = tr.b[i].power_n ? tr.b[i].power_sum / tr.b[i].power_n : -1;
        o += (i ? "," : "") + number(p);
        if (p >= 0) total_p[i] = std::max(total_p[i], 0.0) + p;
      }
      o += "],\"minutes\":[";
      for (std::size_t i = 0; i < n; ++i) o += (i ? "," : "") + std::to_string(tr.b[i].minutes);
      o += "],\"logged\":" + std::to_string(tr.logged);
      if (q.step == WebStep::Hour) {
        o += ",\"gaps\":[";
        for (std::size_t g = 0; g < tr.gaps.size(); ++g)
          o += (g ? ",{\"from\":\"" : "{\"from\":\"") + minuteText(tr.gaps[g].first) +
               "\",\"minutes\":" + std::to_string(tr.gaps[g].second) + "}";
        // Counts every gap, so it can exceed the number of entries listed above.
        o += "],\"gap_count\":" + std::to_string(tr.gaps_all);
      }
    }
    o += "}";
  }
  o += "],\"total\":{\"energy_wh\":[";
  for (std::size_t i = 0; i < n; ++i) o += (i ? "," : "") + number(total_e[i]);
  o += "]";
  if (res.minutes) {
    o += ",\"power_w\":[";
    for (std::size_t i = 0; i < n; ++i) o += (i ? "," : "") + number(total_p[i]);
    o += "]";
  }
  o += "}}";
  return o;
}

// Draws one stacked bar per bucket, with a colour per tap that matches the legend.
std::string histSvg(LogReader& r, const WebHistoryQuery& q, const std::vector<HistTap>& taps) {
  static constexpr std::array<const char*, TAP_MAX> kColours = {
      "#2b7bb9", "#e07b00", "#3a9d3a", "#c23b3b", "#8a5cc2", "#8c6239", "#d45fa8", "#6b6b6b"};
  const Result res = compute(r, q, taps);
  const std::size_t n = res.starts.size() - 1;
  // The tallest stack decides the scale; a missing value counts as nothing.
  double top = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0;
    for (const TapResult& t : res.taps) sum += std::max(t.b[i].energy, 0.0);
    top = std::max(top, sum);
  }
  // A round top of the scale: 1, 2 or 5 times a power of ten.
  double scale = 1;
  // A top of 3200 Wh takes scale through 1, 10, 100 and 1000, where 2000 is too small and 5000
  // fits. With no energy at all the scale stays 1, so the bars never divide by zero.
  while (scale < top) {
    if (scale * 2 >= top) {
      scale *= 2;
      break;
    }
    if (scale * 5 >= top) {
      scale *= 5;
      break;
    }
    scale *= 10;
  }
  // The margins leave a plot of 660 by 210. The viewBox text below repeats W and H and must change
  // with them.
  constexpr double W = 720, H = 260, L = 52, B = 28, T = 22, R = 8;
  const double pw = W - L - R, ph = H - T - B;
  const double bw = pw / static_cast<double>(std::max<std::size_t>(n, 1));
  std::string o =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 720 260\" width=\"100%\" "
      "font-family=\"sans-serif\" font-size=\"11\" role=\"img\">";
  std::array<char, 256> b{};
  // Five grid lines from the bottom up, labelled in kWh: a scale of 5000 gives 0, 1.25, 2.5, 3.75
  // and 5.
  for (int k = 0; k <= 4; ++k) {
    const double y = T + ph - ph * k / 4;
    std::snprintf(b.data(), b.size(),
                  "<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#ccc\"/>"
                  "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#555\">%g</text>",
                  L, W - R, y, y, L - 4, y + 4, scale * k / 4 / 1000);
    o += b.data();
  }
  o += "<text x=\"4\" y=\"12\" fill=\"#555\">kWh</text>";
  // The legend: each tap's colour and name, right to left along the top.
  double lx = W - R;
  // Placing the last tap first at the right edge makes the legend read in tap order from the left.
  for (std::size_t t = taps.size(); t-- > 0;) {
    std::string shown;
    for (const char c : std::string_view(taps[t].name.data())) {
      // These two characters would otherwise be read as markup. Control characters and bytes
      // outside ASCII become '?'.
      if (c == '<')
        shown += "&lt;";
      else if (c == '&')
        shown += "&amp;";
      else
        shown += c >= 0x20 && c < 0x7F ? c : '?';
    }
    // The width is estimated at 7 units a character from the raw name, since an escaped "&lt;" is
    // drawn as one character.
    lx -= 14 + 7 * static_cast<double>(std::string_view(taps[t].name.data()).size());
    std::snprintf(b.data(), b.size(),
                  "<rect x=\"%.0f\" y=\"3\" width=\"9\" height=\"9\" fill=\"%s\"/>"
                  "<text x=\"%.0f\" y=\"12\" fill=\"#333\">",
                  lx, kColours[t % kColours.size()], lx + 12);
    o += b.data();
    // The name is appended directly, so its length is not limited by the buffer b.
    o += shown + "</text>";
  }
  for (std::size_t i = 0; i < n; ++i) {
    // SVG's y grows downwards, so each tap's piece moves y up by its height and sits on the one
    // before.
    double y = T + ph;
    for (std::size_t t = 0; t < res.taps.size(); ++t) {
      const double e = res.taps[t].b[i].energy;
      if (e <= 0 || scale <= 0) continue;
      const double h = ph * e / scale;
      y -= h;
      std::snprintf(b.data(), b.size(),
                    "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>",
                    L + bw * static_cast<double>(i) + bw * 0.1, y, bw * 0.8, h,
                    kColours[t % kColours.size()]);
      o += b.data();
    }
    // Every bucket's label when they fit, else every few.
    const std::size_t every = n <= 12 ? 1 : n <= 31 ? 2 : n <= 48 ? 3 : 6;
    if (i % every != 0) continue;
    const std::string label = minuteText(res.starts[i]);
    // From "2024-05-03T14:00" this takes "14" for hours, "03" for days and "05" for months.
    const std::string shown = q.step == WebStep::Hour  ? label.substr(11, 2)
                              : q.step == WebStep::Day ? label.substr(8, 2)
                                                       : label.substr(5, 2);
    std::snprintf(b.data(), b.size(),
                  "<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\" fill=\"#555\">%s</text>",
                  L + bw * (static_cast<double>(i) + 0.5), H - 10, shown.c_str());
    o += b.data();
  }
  o += "</svg>";
  return o;
}
