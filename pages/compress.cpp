#include "pages/compress.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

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

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// One reader for all runs: its block buffer is too large for the stack.
LogReader g_reader;
// The day file being built, put in place whole when its day ends.
FileOut g_day;

struct Run {
  char* name = nullptr;
  int valn = 1;
  std::array<int, kLogColumnsMax> kind{};
  LogReader& in = g_reader;
  // The stamp fields of the last line read, probes included: a line that lacks some of
  // them keeps those of the line before.
  LogStamp cur;
  // The last two lines that passed the stamp check; year 0 means none yet.
  LogStamp last, before;
  // Page link names for the previous-day links.
  std::array<char, kPathMax> newer{}, older{};
  // Readings of the hour slot being filled, per column.
  std::array<std::array<float, kSlotMax>, kLogColumnsMax> vals;
  int count = 0;
  long long target = 0;
  // The day file's values as its page reads them, and the number of its lines.
  DayGraph graph;
  int lines = 0;
  // The older link is not known yet: the run began too close to the target day to see it.
  bool older_unknown = false;
  off_t start = 0;  // where line-by-line reading began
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
void _log(Run& /*run*/, const char* fmt, ...) {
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

bool _same_date(const LogStamp& a, const LogStamp& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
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

// Run for every line whose stamp passed the check: a change of the day of the month moves
// the previous-day links on by the day of the line before.  Whether they moved.
bool _next_line(Run& run) {
  const bool moved = run.cur.day != run.last.day && run.last.year > 2000;
  if (moved) {
    run.older = run.newer;
    run.older_unknown = false;
    _link_name(run.newer, run.last, run.name);
  }
  run.before = run.last;
  run.last = run.cur;
  return moved;
}

void _log_bad_stamp(Run& run) {
  _log(run, "ERROR ymd:%04d/%02d/%02d,%02d:00\n", run.cur.year, run.cur.month, run.cur.day,
       run.cur.hour);
}

void _gather(Run& run) {
  LogValues v;
  log_read_values(run.in, run.valn, v);
  for (int c = 0; c < run.valn; ++c) run.vals[c][run.count] = v[c];
  ++run.count;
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

void _hour_line(Run& run, FileOut& out, const LogStamp& day, int slot) {
  _put_hour_stamp(out, day, slot);
  for (int c = 0; c < run.valn; ++c) {
    const std::size_t from = out.len + 1;
    double sum = 0;
    int used = 0;
    for (int i = 0; i < run.count; ++i) {
      const float x = run.vals[c][i];
      if (!(x >= 0)) continue;
      sum += x;
      ++used;
    }
    if (used == 0) {
      out_puts(out, ", -1.0");
      _log(run, "WARNING:vals=%d\n", run.count);
    } else if (run.kind[c] == kCountKind) {
      _put_value(out, static_cast<double>(used));
    } else {
      _put_value(out, sum / used);
    }
    _keep_value(run, c, from);
  }
  out_write(out, "\n", 1);
  ++run.lines;
}

void _draw(Run& run, const Path& data, const Path& page, const Path& link) {
  const int r = graph_draw(data.data(), page.data(), run.valn, link.data(), run.kind[0],
                           run.kind[1], run.kind[2], run.graph);
  if (r == -1) _log(run, "ERROR open for read :%s\n", data.data());
  if (r == -2) {
    _failed(run, page.data());
    _log(run, "ERROR to write : %s\n", page.data());
  }
}

int _closing(Run& run) {
  _log(run, "done (eof)\n");
  // The run's last word comes after its files are in place.
  replace_flush();
  std::fprintf(pages_console(), "done\n");
  return 0;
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
  return start;
}

enum class Skip { Found, End, Bad };

// Reads from the read position to the first line at or after the target day, as a run over
// the whole log does.  `settled` counts the moves of the previous-day links after the first
// line with a full stamp: from the first on, the stamps and the newer link come from lines read
// here, as in a run from the log's start; from the second on, the older link too.
Skip _skip_to(Run& run, long long target, int& settled) {
  settled = 0;
  bool full = false;
  for (;;) {
    const int r = log_read_stamp(run.in, run.cur);
    if (r == EOF) return Skip::End;
    if (!_valid(run.cur)) return Skip::Bad;
    if (_next_line(run) && full) ++settled;
    if (r == 5) full = true;
    if (_day_key(run.cur) >= target) return Skip::Found;
    log_skip_line(run.in);
  }
}

// Puts the day file in place; a file that cannot be written whole keeps its old content, and
// its page is not drawn from it.
bool _commit_day(Run& run, Replacement& out, const Path& data) {
  if (replace_commit(out, g_day, true) == 0) return true;
  _failed(run, data.data());
  _log(run, "ERROR to write : %s\n", data.data());
  return false;
}

// The redirect page; one that cannot be written is a failed page like any other.
void _jump(Run& run, const Path& link) {
  if (html_jump(link.data(), run.name) == 0) return;
  Path page;
  std::snprintf(page.data(), page.size(), "htdocs/%s.html", run.name);
  _failed(run, page.data());
}

int _finish(Run& run, Replacement& out, const LogStamp& day, const Path& data) {
  const bool drawn = _commit_day(run, out, data);
  log_close(run.in);
  Path page, link;
  _page_path(page, day, run.name);
  _log(run, "html_out %s\n", page.data());
  if (drawn) _draw(run, data, page, run.newer);
  _log(run, "done (ymd2)\n");
  _link_name(link, day, run.name);
  _jump(run, link);
  return 0;
}

int _fail(Run& run) {
  _log_bad_stamp(run);
  return -1;
}

// A bad stamp inside a day: the day's file keeps the lines written so far.
int _fail_day(Run& run, Replacement& out, const Path& data) {
  _commit_day(run, out, data);
  return _fail(run);
}

// Reads from `start`, a whole line, to the target day with the links as at the log's start.
Skip _skip_from(Run& run, off_t start, int& settled) {
  log_seek(run.in, start);
  run.cur = run.last = run.before = LogStamp{};
  std::snprintf(run.newer.data(), run.newer.size(), "%s", kIndexPage);
  run.older = run.newer;
  return _skip_to(run, run.target, settled);
}

// The next start before `start` when reading from it did not settle the links: twice as far
// back as the last step, at a whole line.
off_t _step_back(Run& run, off_t start, off_t& back) {
  start = start > back ? start - back : 0;
  back *= 2;
  const off_t whole = _whole_line_after(run, start);
  return whole < 0 ? 0 : whole;
}

// The older link as a run from the log's start has it: read up to the target day again from
// further back until the links have moved twice there, then go on where this run stood.  Needed
// only for logs whose pages take that link before the run has moved the links twice (a
// day-of-month repeated after a gap of months, more than 24 changes of the hour in one day).
void _recover_older(Run& run) {
  const off_t at = log_tell(run.in);
  const LogStamp cur = run.cur, last = run.last, before = run.before;
  const auto newer = run.newer;
  auto older = newer;
  off_t start = run.start;
  off_t back = 2 * kProbeMin;
  while (start > 0) {
    start = _step_back(run, start, back);
    int settled = 0;
    if (_skip_from(run, start, settled) != Skip::Found) break;
    if (start == 0 || settled >= 2) {
      older = run.older;
      break;
    }
  }
  run.cur = cur;
  run.last = last;
  run.before = before;
  run.newer = newer;
  run.older = older;
  run.older_unknown = false;
  log_seek(run.in, at);
}

enum class Step { Line, End, Bad };

// Reads the next line's stamp: Line when it passed the check (the previous-day links moved on),
// End at the end of the log, Bad for a stamp that did not.
Step _read_next(Run& run) {
  if (log_read_stamp(run.in, run.cur) == EOF) return Step::End;
  if (!_valid(run.cur)) return Step::Bad;
  _next_line(run);
  return Step::Line;
}

bool _in_slot(const Run& run, const LogStamp& day, int slot) {
  return _same_date(run.cur, day) && run.cur.hour == slot;
}

// A full hour: the rest of its readings are dropped, up to the first line of another slot.
Step _drop_rest_of_hour(Run& run, const LogStamp& day, int slot) {
  do {
    log_skip_line(run.in);
    const Step s = _read_next(run);
    if (s != Step::Line) return s;
  } while (_in_slot(run, day, slot));
  return Step::Line;
}

// Gathers the readings of one hour slot from the current line on and writes its line; the
// line at which the slot ended is then the current one.  At the end of the log the slot's line
// is written too; after a bad stamp it is not.
Step _one_hour(Run& run, const LogStamp& day, int slot) {
  run.count = 0;
  for (;;) {
    _gather(run);
    const Step s = _read_next(run);
    if (s == Step::End) _hour_line(run, g_day, day, slot);
    if (s != Step::Line) return s;
    if (!_in_slot(run, day, slot)) break;
    if (run.count < kSlotMax) continue;
    _hour_line(run, g_day, day, slot);
    _log(run, "WARNING:vals=%d\n", kSlotMax);
    return _drop_rest_of_hour(run, day, slot);
  }
  _hour_line(run, g_day, day, slot);
  if (run.count == kSlotMax) _log(run, "WARNING:vals=%d\n", kSlotMax);
  return Step::Line;
}

// The hour lines of the day of the current line: hours without readings as fillers, up to
// the first line of another date or past the last hour.
Step _day_hours(Run& run, const LogStamp& day) {
  for (int slot = 0; slot <= kLastHour; ++slot) {
    for (; slot < run.cur.hour; ++slot) _filler(run, g_day, day, slot);
    const Step s = _one_hour(run, day, slot);
    if (s != Step::Line || !_same_date(run.cur, day)) return s;
  }
  return Step::Line;
}

// A day file that cannot be made ends the run; the newest page then points at the day before.
int _unwritable_day(Run& run, const Path& data) {
  _failed(run, data.data());
  _log(run, "ERROR open for write :%s\n", data.data());
  log_close(run.in);
  // Without a line before this one there is no earlier page to point at.
  if (run.before.year != 0) {
    Path link;
    _link_name(link, run.before, run.name);
    _jump(run, link);
  }
  return _closing(run);
}

// A day that ended before the log did: its file put in place, its page drawn.
void _end_day(Run& run, Replacement& out, const LogStamp& day, const Path& data) {
  const bool drawn = _commit_day(run, out, data);
  Path page;
  _page_path(page, day, run.name);
  _log(run, "exported   %s\n", data.data());
  _log(run, "html_out %s\n", page.data());
  if (run.older_unknown) _recover_older(run);
  if (drawn) _draw(run, data, page, run.older);
}

// Writes the days from the current line, whose stamp is read and whose values are not, to
// the end of the log.
int _write_days(Run& run) {
  for (;;) {
    const LogStamp day = run.cur;
    Path data;
    _data_path(data, day, run.name);
    _log(run, "averaging  %s\n", data.data());
    Replacement out;
    _start_day(run, day);
    if (!replace_open(out, data.data())) return _unwritable_day(run, data);
    switch (_day_hours(run, day)) {
      case Step::End:
        return _finish(run, out, day, data);
      case Step::Bad:
        return _fail_day(run, out, data);
      case Step::Line:
        _end_day(run, out, day, data);
        break;
    }
  }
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
  std::snprintf(run.newer.data(), run.newer.size(), "%s", kIndexPage);
  run.older = run.newer;
  std::fprintf(pages_console(), "-- compress started (%s)\n", name);

  // The run log is written once the run's files are placed; whether it can be is known now.
  if (Appender log; !append_open(log, kRunLog)) {
    std::fprintf(pages_console(), "done\n");
    return 0;
  }
  _log(run,
       "-----------------------------------------------------------------\n"
       "compress started date=%s file=%s valn=%d\n",
       date, name, run.valn);
  if (!log_open(run.in, name)) {
    _log(run, "ERROR open for log:%s\n", name);
    return _closing(run);
  }
  run.target = target;
  off_t start = std::strcmp(date, kWholeLog) != 0 ? _position(run, target) : 0;
  // A start too close to the target day (a probe right before its first line, or days longer
  // than the probing step) would leave its previous-day link unknown: step back until known.
  off_t back = 2 * kProbeMin;
  for (;;) {
    int settled = 0;
    const Skip k = _skip_from(run, start, settled);
    if (k == Skip::End) {
      _log(run, "done (ymd)\n");
      return 0;
    }
    if (k == Skip::Bad) return _fail(run);
    if (start == 0 || settled >= 1) {
      run.older_unknown = start > 0 && settled < 2;
      break;
    }
    start = _step_back(run, start, back);
  }
  run.start = start;
  return _write_days(run);
}
