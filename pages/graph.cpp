/*
 * Turns one day's data file into an HTML page of bar charts, one table section for each value
 * column. csv2html reads the file into a DayGraph through graph_read and passes it to graph_draw,
 * where a caller that already holds the values can start. graph_draw has graph_page build the text
 * in the shared g_page buffer, then hands it to replace_file. The hour labels are kept in a second
 * static buffer, filled on first use. Neither buffer has a lock, so draws must not overlap between
 * threads.
 */
#include "pages/graph.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string_view>

#include "pages/console.h"
#include "pages/file_out.h"

namespace {

constexpr int kHours = 24;
// Tied to the three columns of DayGraph::v and to the three fscanf formats in graph_read.
constexpr int kColumnsMax = 3;
// The %16 width in _from_path repeats this number; change both together.
constexpr std::size_t kNameMax = 16;
// Below zero on purpose: _put_column leaves negative values out of min and max, and _bar gives
// them no height.
constexpr float kMissing = -1.0f;
// Matches the height=100 written for the row and its cells in _put_column.
constexpr int kBarMax = 100;  // pixels of a full bar

// Shift_JIS texts of the page.
constexpr char kYear[] = "\x94\x4e";
constexpr char kMonth[] = "\x8c\x8e";
constexpr char kDay[] = "\x93\xfa";
constexpr char kPrevDay[] = "\x91\x4f\x93\xfa";
constexpr char kBack[] = "\x96\xdf\x82\xe9";
constexpr char kWideSpaces[] = "\x81\x40\x81\x40";

// The text for a known kind also closes the <b> that _put_column opens before it.
const char* _caption(int kind) {
  switch (kind) {
    case 0:
      return "\x8f\xc6\x93\x78[Lux]</b><br>";
    case 1:
      return "\x89\xb7\x93\x78[\x81\x8e]</b><br>";
    case 2:
      return "\x8e\xbc\x93\x78[\x81\x93]</b><br>";
    case 3:
      return "\x93\x64\x97\xcd[W]</b><br>";
    case 4:
      return "\x93\x64\x88\xb3[V]</b><br>";
    case 5:
      return "\x8b\x43\x88\xb3[hPa]</b><br>";
    case 6:
      return "\x92\x6c</b><br>";
    case 7:
      return "\x89\xf1\x90\x94</b><br>";
    default:
      return "";
  }
}

// Truncation toward zero that stays defined for values a tampered data file can hold
// (huge, infinite, NaN).
int _to_int(double v) {
  // NaN has to be caught first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

int _bar(float value, float bottom, float span) {
  const float h = (value - bottom) / span * kBarMax;
  if (!(h > 0)) return 0;
  if (h >= kBarMax) return kBarMax;
  return static_cast<int>(h);
}

// The span of a plain-value column: the first step above its largest value.
float _ladder(const std::array<float, kHours>& v) {
  // Must stay ascending, as the first step strictly above the largest value wins: a top of 10
  // picks 20, so its bar is half height. Starting from 0 keeps the span at 10 or more even when
  // every value is missing, so _bar never divides by zero. From 200000 up, the largest value
  // itself is the span.
  static constexpr float kSteps[] = {10,   20,   50,    100,   200,   500,    1000,
                                     2000, 5000, 10000, 20000, 50000, 100000, 200000};
  float top = 0;
  for (float x : v) top = std::max(top, x);
  for (float step : kSteps)
    if (step > top) return step;
  return top;
}

// unique_ptr calls this only for a non-null pointer, so a failed fopen needs no special case.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The page being drawn; built whole before it replaces the old one.
FileOut g_page;

}  // namespace

// This is a span, not a top: kind 5 runs from 1000 to 1000 + 26.5.
float sensor_value_max(int kind) {
  switch (static_cast<unsigned>(kind)) {
    case 0:
      return 200;
    case 1:
      return 40;
    case 2:
      return 20;
    case 3:
      return 1000;
    case 4:
      return 2;
    case 5:
      return 26.5f;
    case 6:
      return 10;
    case 7:
      return 10;
    default:
      return 100;
  }
}

float sensor_value_ofs(int kind) {
  switch (kind) {
    case 2:
      return 50;
    case 4:
      return 2;
    case 5:
      return 1000;
    default:
      return 0;
  }
}

namespace {

// The page's name from the data file's path ("data/YYMMDD_<name>.csv"), and the date the path
// gives (used until a line of the file is read).
void _from_path(const char* data_path, std::array<char, kNameMax + 1>& name, DayGraph* date) {
  long yymmdd = 0;
  name[0] = '\0';
  // "data/240315_room.csv" gives 240315, hence 2024, 3 and 15, and the name "room". The scan runs
  // before `date` is tested, so a null `date` still gets the name. One match is enough for the
  // date; the name then stays empty.
  if (std::sscanf(data_path, "data/%6ld_%16[^.].csv", &yymmdd, name.data()) >= 1 && date) {
    date->year = 2000 + static_cast<int>(yymmdd / 10000);
    date->month = static_cast<int>(yymmdd / 100 % 100);
    date->day = static_cast<int>(yymmdd % 100);
  }
}

void _put_int(FileOut& f, int v) {
  std::array<char, 16> text;
  // 16 bytes hold any 32-bit int with its sign, so `ec` needs no check. to_chars adds no
  // terminator, hence the explicit length.
  const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), v);
  out_write(f, text.data(), static_cast<std::size_t>(end - text.data()));
}

// The 24 hour labels under the bars, the same on every page.
const std::string_view _hour_labels() {
  // A cell is 69 characters, so 80 for each of the 24 leaves room. That matters because snprintf
  // returns the length it wanted, and a cut cell would push `len` past the buffer.
  static std::array<char, std::size_t{24} * 80> text;
  static std::size_t len = 0;
  if (len == 0) {
    for (int i = 0; i < kHours; ++i)
      len += static_cast<std::size_t>(std::snprintf(
          text.data() + len, text.size() - len,
          "<td align=center v align = top width=12><font size=1>%2d</font></td>\r\n", i));
  }
  return {text.data(), len};
}

}  // namespace

bool graph_read(const char* data_path, int valn, DayGraph& g) {
  valn = std::clamp(valn, 1, kColumnsMax);
  // Until a line is read, the heading's date comes from the path.
  g = DayGraph{};
  std::array<char, kNameMax + 1> name{};
  _from_path(data_path, name, &g);
  // Done before the file is opened, so after a false return `g` still holds the path's date and
  // all values missing.
  for (auto& column : g.v) column.fill(kMissing);
  File in(std::fopen(data_path, "r"));
  if (!in) return false;
  int hour = 0, minute = 0;
  auto& v = g.v;
  // The index is the count of reads, not the hour in the line: `hour` and `minute` are parsed only
  // to get past them.
  for (int i = 0; i < kHours; ++i) {
    int n;
    switch (valn) {
      case 1:
        n = std::fscanf(in.get(), "%d/%d/%d,%d:%d,%f\n", &g.year, &g.month, &g.day, &hour, &minute,
                        &v[0][i]);
        break;
      case 2:
        n = std::fscanf(in.get(), "%d/%d/%d,%d:%d,%f,%f\n", &g.year, &g.month, &g.day, &hour,
                        &minute, &v[0][i], &v[1][i]);
        break;
      default:
        n = std::fscanf(in.get(), "%d/%d/%d,%d:%d,%f,%f,%f\n", &g.year, &g.month, &g.day, &hour,
                        &minute, &v[0][i], &v[1][i], &v[2][i]);
        break;
    }
    // Only the end of the file stops early. A partial match still uses up its index, and the
    // values it did not reach stay at kMissing.
    if (n == EOF) break;
  }
  return true;
}

int csv2html(const char* data_path, const char* page_path, int valn, const char* prev_link,
             int kind1, int kind2, int kind3) {
  DayGraph g;
  if (!graph_read(data_path, valn, g)) {
    std::fprintf(pages_console(), "ERROR open for read :%s\n", data_path);
    return -1;
  }
  return graph_draw(data_path, page_path, valn, prev_link, kind1, kind2, kind3, g);
}

namespace {

struct Scale {
  float bottom, span;
};

// The fixed scale of the column's kind; a plain value (kind 6) is scaled to its data.
Scale _scale(int kind, const std::array<float, kHours>& v) {
  if (kind == 6) return {0, _ladder(v)};
  return {sensor_value_ofs(kind), sensor_value_max(kind)};
}

void _put_heading(FileOut& f, const char* name, const char* prev_link, const DayGraph& g) {
  out_puts(f, "<head><title>XBee Daily Graph</title>\r\n");
  // The charset must agree with the Shift_JIS bytes of the constants and captions.
  out_puts(f, "<meta http-equiv=\"Content-type\" content=\"text/html; charset=Shift_JIS\">\r\n");
  out_puts(f, "<meta name=\"viewport\" content=\"width=440,  \">\r\n");
  out_puts(f, "</head>\r\n");
  out_puts(f, "<body>\r\n");
  out_printf(f, "<center><h3>%d%s%d%s%d%s</h3></center><br>", g.year, kYear, g.month, kMonth, g.day,
             kDay);
  out_printf(f, "<div align=right>[<a href=\"%s\">%s</a>]%s[<a href=\"index.html\">%s</a>]",
             prev_link, kPrevDay, kWideSpaces, kBack);
  out_puts(f, "<br></div><br>\r\n");
  out_printf(f, "<h2>%s</h2>\r\n<center><table border=1>\r\n", name);
}

// One column's rows: caption and scale, the 24 bars, the hour labels.
void _put_column(FileOut& f, int c, int kind, const std::array<float, kHours>& v) {
  const Scale s = _scale(kind, v);
  out_printf(f, "<tr><td colspan=24><b>[%d] ", c + 1);
  out_puts(f, _caption(kind));
  float lo = 99999, hi = 0;
  for (float x : v) {
    // Without this a missing hour would show as the minimum.
    if (x < 0) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  // Truncated, so kind 5 prints top=1026 while its bars are scaled to 1026.5.
  out_printf(f, " bottom=%d top=%d", _to_int(s.bottom), _to_int(s.bottom + s.span));
  // Adding 0.5 before truncation rounds to the nearest whole number: 21.6 becomes 22.1 and prints
  // 22.
  out_printf(f, " min=%d max=%d</td></tr>\r\n<tr height=100>\r\n", _to_int(lo + 0.5),
             _to_int(hi + 0.5));
  for (float x : v) {
    // The bar is one image stretched to the value's height.
    out_puts(f, "<td valign=bottom height=100><img src=\"graph.gif\" height=");
    _put_int(f, _bar(x, s.bottom, s.span));
    out_puts(f, " width=12></td>\r\n");
  }
  out_puts(f, "</tr>\r\n<tr>\r\n");
  const std::string_view labels = _hour_labels();
  out_write(f, labels.data(), labels.size());
  out_puts(f, "</tr>\r\n");
}

void _put_footer(FileOut& f, const char* prev_link) {
  out_puts(f, "</table></center><br>\r\n");
  out_printf(f, "[<a href=\"index.html\">%s</a>]%s[<a href=\"%s\">%s</a>]<br>\r\n", kBack,
             kWideSpaces, prev_link, kPrevDay);
  out_puts(f, "</body></html>\r\n");
}

}  // namespace

void graph_page(FileOut& f, const char* name, int valn, const char* prev_link, int kind1, int kind2,
                int kind3, const DayGraph& g) {
  // Clamped here as well, since callers can arrive without going through graph_read; `valn`
  // indexes both `kind` and g.v.
  valn = std::clamp(valn, 1, kColumnsMax);
  const std::array<int, kColumnsMax> kind = {kind1, kind2, kind3};
  out_reset(f);
  _put_heading(f, name, prev_link, g);
  for (int c = 0; c < valn; ++c) _put_column(f, c, kind[c], g.v[c]);
  _put_footer(f, prev_link);
}

int graph_draw(const char* data_path, const char* page_path, int valn, const char* prev_link,
               int kind1, int kind2, int kind3, const DayGraph& g) {
  std::array<char, kNameMax + 1> name{};
  // Only the name is wanted: the heading's date comes from `g`.
  _from_path(data_path, name, nullptr);
  graph_page(g_page, name.data(), valn, prev_link, kind1, kind2, kind3, g);
  // A page that cannot be written whole leaves the old one in place.
  if (replace_file(page_path, g_page, true) != 0) {
    std::fprintf(pages_console(), "ERROR to write : %s\n", page_path);
    return -2;
  }
  return 0;
}
