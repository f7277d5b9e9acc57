#include "pages/compress.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pages/console.h"
#include "pages/file_out.h"
#include "pages/graph.h"
#include "pages/jump.h"
#include "pages/log_scan.h"

namespace {

constexpr std::size_t kNameMax = 16;
// Longest name built here is "htdocs/YYMMDD_" + name + ".html" (35 characters).
constexpr std::size_t kPathMax = 38;
constexpr int kSlotMax = 256;  // readings of one hour that are used
constexpr int kLastHour = 23;
constexpr int kNoColumn = 8;
constexpr int kCountKind = 7;
constexpr off_t kProbeMin = 200000;  // probing stops once half the distance is this or less
constexpr char kWholeLog[] = "2000/01/01";
constexpr char kRunLog[] = "data/log.txt";
constexpr char kIndexPage[] = "index.html";

using Path = std::array<char, kPathMax>;

// One reader for all runs: its block buffer is too large for the stack.
LogReader g_reader;
// The day file being built, put in place whole when its day is written.
FileOut g_day;

// The days gathered in one reading of the log, in date order; a log of more days is read again
// for the days after them.  Each hour of a day holds the first kSlotMax lines stamped with that
// hour, wherever they stand in the log (a clock set back writes a stretch of minutes twice).
constexpr std::size_t kDaysMax = 400;
constexpr std::size_t kHours = kLastHour + 1;
struct DaySum {
  LogStamp date;
  long long key = 0;
  int last_hour = -1;  // the latest hour of any line of the day: no hour line after it
};
using Counts = std::array<std::uint16_t, kHours>;
using Sums = std::array<double, kHours>;
static_assert(kSlotMax <= UINT16_MAX);
std::array<DaySum, kDaysMax> g_days;
std::array<Counts, kDaysMax> g_count;
// Per value column, so that a log of one column keeps only its own in memory: the readings that
// are not negative, and their sum.
std::array<std::array<Counts, kDaysMax>, kLogColumnsMax> g_used;
std::array<std::array<Sums, kDaysMax>, kLogColumnsMax> g_sum;

// Bytes read before the point the probes found, so that lines of the target day written before
// it by a clock set back (across midnight, say) are still read.
constexpr off_t kSetBackMargin = off_t{64} * 1024;

struct Run {
  char* name = nullptr;
  int valn = 1;
  std::array<int, kLogColumnsMax> kind{};
  bool no_log = false;  // the run log (data/log.txt) cannot be written: the run goes on without it
  LogReader& in = g_reader;
  // The stamp fields of the last line read, probes included: a line that lacks some of
  // them keeps those of the line before.
  LogStamp cur;
  // The days of this reading, and the latest day before them seen (year 0: none).
  std::size_t days = 0;
  std::size_t hint = 0;  // the day the last line went to
  LogStamp before;
  // The page of the newest day file put in place, for the redirect page.
  Path newest{};
  // The day file's values as its page reads them, and the number of its lines.
  DayGraph graph;
  int lines = 0;
  // The first day file or page that could not be written, and why: the run log may sit on
  // the same full disk, so it is said on standard error too.
  Path failed{};
  int failed_errno = 0;
  ~Run() {
    log_close(in);
    if (failed[0] != '\0')
      std::fprintf(stderr, "ERROR:%s not written (%s)\n", failed.data(),
                   std::strerror(failed_errno));
  }
};

// A line of the run log.  Its lines wait with the run's files and are appended once those are
// in place, so the log never tells of a file that is not there yet; a line at a time costs a
// write each, a run's lines together one.
void _log(Run& run, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void _log(Run& run, const char* fmt, ...) {
  if (run.no_log) return;
  std::array<char, 1024> line;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line.data(), line.size(), fmt, ap);
  va_end(ap);
  if (n <= 0) return;
  if (static_cast<std::size_t>(n) >= line.size()) {
    // Cut, but still a whole line.
    n = static_cast<int>(line.size() - 1);
    line[static_cast<std::size_t>(n) - 1] = '\n';
  }
  append_after_batch(kRunLog, line.data(), static_cast<std::size_t>(n));
}

void _failed(Run& run, const char* path) {
  const int err = errno;
  if (run.failed[0] != '\0') return;
  std::snprintf(run.failed.data(), run.failed.size(), "%s", path);
  run.failed_errno = err;
}

long long _day_key(int year, int month, int day) {
  return static_cast<long long>(year) * 372 + static_cast<long long>(month) * 31 + day;
}
long long _day_key(const LogStamp& s) {
  return _day_key(s.year, s.month, s.day);
}

bool _valid(const LogStamp& s) {
  return s.year >= 2000 && s.year <= 2099 && s.month >= 1 && s.month <= 12 && s.day >= 1 &&
         s.day <= 31 && s.hour >= 0 && s.hour <= kLastHour;
}

// The digits of `date` at [from, from + n); a short or non-digit text ends the number.
int _date_field(const char* date, std::size_t from, std::size_t n) {
  const std::size_t len = std::strlen(date);
  int v = 0;
  for (std::size_t i = from; i < from + n && i < len; ++i) {
    if (date[i] < '0' || date[i] > '9') break;
    v = v * 10 + (date[i] - '0');
  }
  return v;
}

// Names of valid stamps: two digits per field, the name cut to kNameMax, so they fit.
void _data_path(Path& p, const LogStamp& d, const char* name) {
  std::snprintf(p.data(), p.size(), "data/%02d%02d%02d_%s", d.year - 2000, d.month, d.day, name);
}
void _page_path(Path& p, const LogStamp& d, const char* name) {
  std::snprintf(p.data(), p.size(), "htdocs/%02d%02d%02d_%s.html", d.year - 2000, d.month, d.day,
                name);
}
void _link_name(Path& p, const LogStamp& d, const char* name) {
  std::snprintf(p.data(), p.size(), "%02d%02d%02d_%s.html", d.year - 2000, d.month, d.day, name);
}

void _log_bad_stamp(Run& run) {
  _log(run, "ERROR ymd:%04d/%02d/%02d,%02d:00\n", run.cur.year, run.cur.month, run.cur.day,
       run.cur.hour);
}

void _start_day(Run& run, const LogStamp& day) {
  out_reset(g_day);
  run.lines = 0;
  run.graph.year = day.year;
  run.graph.month = day.month;
  run.graph.day = day.day;
  for (auto& column : run.graph.v) column.fill(-1.0f);
}

// The value a page reads back from the text just written at `from`.
void _keep_value(Run& run, int c, std::size_t from) {
  if (run.lines >= static_cast<int>(run.graph.v[0].size())) return;
  float x = -1.0f;
  const char* p = g_day.buf.data() + from;
  const char* end = g_day.buf.data() + g_day.len;
  while (p < end && *p == ' ') ++p;
  std::from_chars(p, end, x, std::chars_format::general);
  run.graph.v[c][run.lines] = x;
}

// "YYYY/MM/DD,hh:00" of a valid stamp's date and an hour slot, as "%04d/%02d/%02d,%02d:00".
void _put_hour_stamp(FileOut& out, const LogStamp& day, int slot) {
  if (out.buf.size() - out.len < 16) {
    out.overflow = true;
    return;
  }
  char* p = out.buf.data() + out.len;
  const auto two = [](char* at, int v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  two(p, day.year / 100);
  two(p + 2, day.year % 100);
  p[4] = '/';
  two(p + 5, day.month);
  p[7] = '/';
  two(p + 8, day.day);
  p[10] = ',';
  two(p + 11, slot);
  p[13] = ':';
  p[14] = '0';
  p[15] = '0';
  out.len += 16;
}

// ", " and the value as "%f" writes it.
void _put_value(FileOut& out, double v) {
  out_write(out, ", ", 2);
  char* at = out.buf.data() + out.len;
  const auto [end, ec] =
      std::to_chars(at, out.buf.data() + out.buf.size(), v, std::chars_format::fixed, 6);
  if (ec != std::errc()) {
    out.overflow = true;
    return;
  }
  out.len += static_cast<std::size_t>(end - at);
}

void _filler(Run& run, FileOut& out, const LogStamp& day, int slot) {
  _put_hour_stamp(out, day, slot);
  ++run.lines;
  for (int c = 0; c < run.valn; ++c) out_puts(out, ", -1.0");
  out_write(out, "\n", 1);
  _log(run, "skipped %04d/%02d/%02d,%02d:00\n", day.year, day.month, day.day, slot);
}

// The hour line of hour `slot` of gathered day `i`.
void _hour_line(Run& run, FileOut& out, std::size_t i, int slot) {
  const LogStamp& day = g_days[i].date;
  const auto h = static_cast<std::size_t>(slot);
  const int count = g_count[i][h];
  _put_hour_stamp(out, day, slot);
  for (int c = 0; c < run.valn; ++c) {
    const std::size_t from = out.len + 1;
    const auto k = static_cast<std::size_t>(c);
    const int used = g_used[k][i][h];
    if (used == 0) {
      out_puts(out, ", -1.0");
      _log(run, "WARNING:vals=%d\n", count);
    } else if (run.kind[k] == kCountKind) {
      _put_value(out, static_cast<double>(used));
    } else {
      _put_value(out, g_sum[k][i][h] / used);
    }
    _keep_value(run, c, from);
  }
  out_write(out, "\n", 1);
  ++run.lines;
  if (count == kSlotMax) _log(run, "WARNING:vals=%d\n", kSlotMax);
}

void _draw(Run& run, const Path& data, const Path& page, const char* link) {
  const int r = graph_draw(data.data(), page.data(), run.valn, link, run.kind[0], run.kind[1],
                           run.kind[2], run.graph);
  if (r == -1) _log(run, "ERROR open for read :%s\n", data.data());
  if (r == -2) {
    _failed(run, page.data());
    _log(run, "ERROR to write : %s\n", page.data());
  }
}

// The start of the first line at or after the read position whose stamp is whole, its stamp
// read into `s`; -1 at the end of the log.  Only such a line reads the same wherever a run
// begins: one torn by a power cut, or of NUL bytes, takes fields from the line before it.
off_t _next_whole(Run& run, LogStamp& s) {
  for (;;) {
    const off_t line = log_tell(run.in);
    s = LogStamp{};
    const int r = log_read_stamp(run.in, s);
    if (r == EOF) return -1;
    if (r == 5) return line;
    log_skip_line(run.in);
  }
}

// The start of the first whole line after the one at byte `off` (0 for 0), or -1.
off_t _whole_line_after(Run& run, off_t off) {
  log_seek(run.in, off);
  if (off == 0) return 0;
  log_skip_line(run.in);
  LogStamp s;
  return _next_whole(run, s);
}

// Probes at halving distances from the end so that a run for a recent day reads only the
// tail of a long log: the start of the last probed line that lies before the target day, or 0.
off_t _position(Run& run, long long target) {
  const off_t len = log_length(run.in);
  off_t half = len / 2;
  off_t start = 0;
  while (half > kProbeMin) {
    log_seek(run.in, len - half);
    log_skip_line(run.in);
    LogStamp probe;
    const off_t line = _next_whole(run, probe);
    if (line < 0 || _day_key(probe) >= target) break;
    start = line;
    half /= 2;
  }
  if (start == 0) return 0;
  const off_t back = _whole_line_after(run, start > kSetBackMargin ? start - kSetBackMargin : 0);
  return back < 0 ? start : back;
}

template <class Table>
void _open_slot(Table& t, std::size_t at, std::size_t n) {
  std::move_backward(t.begin() + static_cast<std::ptrdiff_t>(at),
                     t.begin() + static_cast<std::ptrdiff_t>(n),
                     t.begin() + static_cast<std::ptrdiff_t>(n) + 1);
}

constexpr std::size_t kNoDay = kDaysMax;

// The index of the day of `s` among those gathered, added in date order when new; kNoDay when
// the table is full and the day comes after all of it (it waits for the next reading, as does a
// day the table gives up for it).
std::size_t _day_of(Run& run, const LogStamp& s, bool& more) {
  const long long key = _day_key(s);
  if (run.hint < run.days && g_days[run.hint].key == key) return run.hint;
  std::size_t at = 0;
  std::size_t hi = run.days;
  while (at < hi) {
    const std::size_t mid = (at + hi) / 2;
    if (g_days[mid].key < key)
      at = mid + 1;
    else
      hi = mid;
  }
  if (at < run.days && g_days[at].key == key) {
    run.hint = at;
    return at;
  }
  if (run.days == kDaysMax) {
    more = true;
    if (at == run.days) return kNoDay;
    --run.days;
  }
  _open_slot(g_days, at, run.days);
  _open_slot(g_count, at, run.days);
  g_days[at] = DaySum{s, key, -1};
  g_count[at].fill(0);
  for (std::size_t c = 0; c < static_cast<std::size_t>(run.valn); ++c) {
    _open_slot(g_used[c], at, run.days);
    _open_slot(g_sum[c], at, run.days);
    g_used[c][at].fill(0);
    g_sum[c][at].fill(0.0);
  }
  ++run.days;
  run.hint = at;
  return at;
}

enum class Read { End, Bad };

// Reads from `start` to the end of the log (or its first invalid stamp), gathering the days from
// `from` on; `more` when days after the table's last were left for another reading.
Read _gather(Run& run, off_t start, long long from, bool& more) {
  log_seek(run.in, start);
  run.cur = LogStamp{};
  run.before = LogStamp{};
  run.days = 0;
  run.hint = 0;
  more = false;
  for (;;) {
    if (log_read_stamp(run.in, run.cur) == EOF) return Read::End;
    if (!_valid(run.cur)) return Read::Bad;
    const long long key = _day_key(run.cur);
    if (key < from) {
      // Pages of the year 2000 are never linked to.
      if (run.cur.year > 2000 && key > _day_key(run.before)) run.before = run.cur;
      log_skip_line(run.in);
      continue;
    }
    const std::size_t i = _day_of(run, run.cur, more);
    const auto h = static_cast<std::size_t>(run.cur.hour);
    if (i == kNoDay || g_count[i][h] == kSlotMax) {
      log_skip_line(run.in);
      continue;
    }
    LogValues v;
    log_read_values(run.in, run.valn, v);
    for (std::size_t c = 0; c < static_cast<std::size_t>(run.valn); ++c) {
      const float x = v[c];
      if (!(x >= 0)) continue;
      g_sum[c][i][h] += x;
      ++g_used[c][i][h];
    }
    ++g_count[i][h];
    g_days[i].last_hour = std::max(g_days[i].last_hour, run.cur.hour);
  }
}

// Writes one gathered day: its file (each hour up to its last, hours without readings as
// fillers), then its page.  A day that cannot be written is reported and the next goes on.
void _write_day(Run& run, std::size_t i, const char* prev, bool last) {
  const DaySum& d = g_days[i];
  Path data, page;
  _data_path(data, d.date, run.name);
  _page_path(page, d.date, run.name);
  _log(run, "averaging  %s\n", data.data());
  Replacement out;
  if (!replace_open(out, data.data())) {
    _failed(run, data.data());
    _log(run, "ERROR open for write :%s\n", data.data());
    return;
  }
  _start_day(run, d.date);
  for (int slot = 0; slot <= d.last_hour; ++slot) {
    if (g_count[i][static_cast<std::size_t>(slot)] == 0)
      _filler(run, g_day, d.date, slot);
    else
      _hour_line(run, g_day, i, slot);
  }
  const bool placed = replace_commit(out, g_day, true) == 0;
  if (!placed) {
    _failed(run, data.data());
    _log(run, "ERROR to write : %s\n", data.data());
  }
  if (!last) _log(run, "exported   %s\n", data.data());
  _log(run, "html_out %s\n", page.data());
  if (!placed) return;
  _draw(run, data, page, prev);
  _link_name(run.newest, d.date, run.name);
}

// The redirect page; one that cannot be written is a failed page like any other.
void _jump(Run& run) {
  if (run.newest[0] == '\0') return;
  if (html_jump(run.newest.data(), run.name) == 0) return;
  Path page;
  std::snprintf(page.data(), page.size(), "htdocs/%s.html", run.name);
  _failed(run, page.data());
}

// Whether the failure of the run log was said since it was last opened: it is said once.
bool g_no_log_said = false;

// The run log is written once the run's files are placed; whether it can be is known now.
void _open_run_log(Run& run) {
  if (Appender log; append_open(log, kRunLog)) {
    g_no_log_said = false;
    return;
  }
  run.no_log = true;
  if (!g_no_log_said)
    std::fprintf(stderr, "ERROR:%s cannot be written (%s): summarising goes on without it\n",
                 kRunLog, std::strerror(errno));
  g_no_log_said = true;
}

// The run's last word comes after its files are in place.
void _done() {
  replace_flush();
  std::fprintf(pages_console(), "done\n");
}

int _closing(Run& run) {
  _log(run, "done (eof)\n");
  _done();
  return 0;
}

}  // namespace

int compress_data(const char* date, char* name, int kind1, int kind2, int kind3) {
  if (kind1 == kNoColumn) return -1;
  // Every file of the run reaches the disk in one round at its end.
  const ReplaceBatch batch;
  Run run;
  run.valn = kind2 == kNoColumn ? 1 : kind3 == kNoColumn ? 2 : 3;
  run.kind = {kind1, kind2, kind3};
  const long long target =
      _day_key(_date_field(date, 0, 4), _date_field(date, 5, 2), _date_field(date, 8, 2));
  if (std::strlen(name) > kNameMax) name[kNameMax] = '\0';
  run.name = name;
  std::fprintf(pages_console(), "-- compress started (%s)\n", name);

  _open_run_log(run);
  _log(run,
       "-----------------------------------------------------------------\n"
       "compress started date=%s file=%s valn=%d\n",
       date, name, run.valn);
  if (!log_open(run.in, name)) {
    _log(run, "ERROR open for log:%s\n", name);
    return _closing(run);
  }
  const off_t start = std::strcmp(date, kWholeLog) != 0 ? _position(run, target) : 0;
  long long from = target;
  LogStamp prev;  // the day before the first of a reading, for its previous-day link
  bool first = true;
  int result = 0;
  for (;;) {
    bool more = false;
    const Read r = _gather(run, start, from, more);
    if (first) prev = run.before;
    first = false;
    if (run.days == 0 && r == Read::End) {
      // Nothing at or after the target day.
      _log(run, "done (ymd)\n");
      if (run.no_log) _done();
      return 0;
    }
    for (std::size_t i = 0; i < run.days; ++i) {
      Path link;
      std::snprintf(link.data(), link.size(), "%s", kIndexPage);
      if (prev.year > 2000) _link_name(link, prev, run.name);
      _write_day(run, i, link.data(), !more && r == Read::End && i + 1 == run.days);
      if (g_days[i].date.year > 2000) prev = g_days[i].date;
    }
    if (r == Read::Bad) {
      _log_bad_stamp(run);
      result = -1;
      break;
    }
    if (!more) break;
    from = g_days[run.days - 1].key + 1;
  }
  if (result == 0) {
    log_close(run.in);
    _log(run, "done (ymd2)\n");
    _jump(run);
  }
  if (run.no_log) _done();
  return result;
}
