#include "app/summarise.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/tap_log.h"
#include "app/timestamp.h"
#include "pages/compress.h"
#include "pages/console.h"
#include "pages/file_out.h"
#include "xbee/xbee.h"

namespace {

// Value kinds of a tap log's columns for the summariser: power, then no further column.
constexpr int KIND_POWER = 3;
constexpr int KIND_NONE = 8;
// The summariser's word for "from the log's first line".
constexpr const char* ALL_DAYS = "2000/01/01";

using DayText = std::array<char, 11>;  // YYYY/MM/DD

// The text of `path` if it is one day (YYYY/MM/DD, after `prefix`), else false.
bool readDay(const char* path, const char* prefix, DayText& day) {
  std::array<char, 32> text{};
  std::FILE* f = std::fopen(path, "r");
  if (!f) return false;
  const std::size_t n = std::fread(text.data(), 1, text.size() - 1, f);
  std::fclose(f);
  const std::size_t skip = std::strlen(prefix);
  if (n < skip + 10 || std::strncmp(text.data(), prefix, skip) != 0) return false;
  int y = 0, m = 0, d = 0;
  char end = '\0';
  if (std::sscanf(text.data() + skip, "%4d/%2d/%2d%c", &y, &m, &d, &end) < 3) return false;
  if (y < 2000 || y > 2099 || m < 1 || m > 12 || d < 1 || d > 31) return false;
  std::memcpy(day.data(), text.data() + skip, 10);
  day[10] = '\0';
  return day[4] == '/' && day[7] == '/';
}

// `day` moved by `by` days of the calendar.
DayText dayMoved(const char* day, int by) {
  std::tm t{};
  std::sscanf(day, "%4d/%2d/%2d", &t.tm_year, &t.tm_mon, &t.tm_mday);
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_mday += by;
  t.tm_hour = 12;  // clear of a change of summer time
  t.tm_isdst = -1;
  std::mktime(&t);
  DayText out{};
  std::strftime(out.data(), out.size(), "%Y/%m/%d", &t);
  return out;
}

// Not through sprintDateStDate: its buffer is the loop's, and runs go on beside the loop.
DayText yesterday() {
  const std::tm now = appLocalTime();
  DayText today{};
  std::strftime(today.data(), today.size(), "%Y/%m/%d", &now);
  return dayMoved(today.data(), -1);
}

bool writeSmall(const char* path, const char* text) {
  static FileOut out;
  out_reset(out);
  out_puts(out, text);
  return replace_file(path, out, false, Durability::Now) == 0;
}

// The record of a run that places files, gone once they are all in place and their directories
// synced.
void clearRunRecord() {
  if (::unlink(SUMMARY_RUN_FILE) != 0) return;
  const int fd = ::open("data", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A run from `date` (nullptr: every day) has left the days up to yesterday summarised whole when
// it began at or before the day after the last such day.
void noteWhole(const char* date) {
  const DayText last = yesterday();
  DayText known{};
  const bool have = readDay(SUMMARY_WHOLE_FILE, "", known);
  if (date != nullptr) {
    if (std::strcmp(date, last.data()) > 0) return;
    if (have && std::strcmp(date, dayMoved(known.data(), 1).data()) > 0) return;
  }
  if (have && std::strcmp(known.data(), last.data()) >= 0) return;
  std::array<char, 16> line{};
  std::snprintf(line.data(), line.size(), "%s\n", last.data());
  writeSmall(SUMMARY_WHOLE_FILE, line.data());
}

void summarise(const char* date, const TapTable& t, bool all) {
  std::FILE* out = pages_console();
  const int count = t.count > TAP_MAX ? TAP_MAX : t.count;
  if (count <= 0) return;
  // A cut while the files are placed leaves some new and some old: the record says which run to
  // do again at the next start.
  std::array<char, 32> record{};
  std::snprintf(record.data(), record.size(), all ? "C\n" : "c %s\n", date);
  writeSmall(SUMMARY_RUN_FILE, record.data());
  bool stopped = false;
  {
    // All taps' files reach the disk in one round, after the last run.
    const ReplaceBatch batch;
    for (int i = 0; i < count; ++i) {
      if (summarise_stop.load(std::memory_order_relaxed)) {
        stopped = true;
        break;
      }
      TapLogName name = tapLogName(tapAddr(t, i));
      // A stamp of its own for every line, and none without one: with no taps a stamp alone
      // ran on into the next line.
      fprintDateSt(out, appLocalTime());
      if (all) {
        std::fprintf(out, "Compress Data All %s\n", name.data());
      } else {
        std::fprintf(out, "Compress Data %s %s\n", date, name.data());
      }
      compress_data(all ? ALL_DAYS : date, name.data(), KIND_POWER, KIND_NONE, KIND_NONE);
    }
  }
  // A run stopped before its last tap keeps its record: the next start does it again.
  if (stopped) return;
  clearRunRecord();
  noteWhole(all ? nullptr : date);
}

}  // namespace

std::atomic<bool> summarise_stop = false;

int compressData(const char* date, const TapTable& t) {
  summarise(date, t, false);
  return 0;
}

int compressData(const char* date, std::span<const uint8_t, TAP_IEEE_BYTES> ieee, int count) {
  return compressData(date, tapTableOf(ieee, count));
}

int compressDataAll(const TapTable& t) {
  summarise(nullptr, t, true);
  return 0;
}

int compressDataAll(std::span<const uint8_t, TAP_IEEE_BYTES> ieee, int count) {
  return compressDataAll(tapTableOf(ieee, count));
}

void summariseAtStart(const TapTable& t) {
  for (const char* dir : {".", "data", "htdocs", "examples/htdocs"}) replace_clear_leftover(dir);
  DayText day{};
  std::array<char, 4> kind{};
  if (std::FILE* f = std::fopen(SUMMARY_RUN_FILE, "r")) {
    const std::size_t n = std::fread(kind.data(), 1, 1, f);
    std::fclose(f);
    if (n == 1 && kind[0] == 'C') {
      compressDataAll(t);
    } else if (readDay(SUMMARY_RUN_FILE, "c ", day)) {
      compressData(day.data(), t);
    }
    clearRunRecord();
  }
  if (t.count <= 0) return;
  // Without a record nothing is known of the days before: they are taken as they are.
  if (!readDay(SUMMARY_WHOLE_FILE, "", day)) {
    noteWhole(nullptr);
    return;
  }
  if (std::strcmp(day.data(), yesterday().data()) >= 0) return;
  compressData(dayMoved(day.data(), 1).data(), t);
}
