#include "pages/compress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/file_limit.h"
#include "support/pages_text.h"
#include "support/pty.h"

namespace {

namespace fs = std::filesystem;

constexpr char kName[] = "tap_40B18D57.csv";
constexpr char kDay[] = "data/141227_tap_40B18D57.csv";
constexpr char kDayPage[] = "htdocs/141227_tap_40B18D57.csv.html";
constexpr char kRedirect[] = "htdocs/tap_40B18D57.csv.html";
constexpr char kHeader[] =
    "-----------------------------------------------------------------\n"
    "compress started date=%s file=tap_40B18D57.csv valn=%d\n";

std::string header(const char* date = "2000/01/01", int valn = 1) {
  char text[256];
  std::snprintf(text, sizeof text, kHeader, date, valn);
  return text;
}

bool exists(const std::string& path) {
  return std::ifstream(path).good();
}

// Filler lines of 2014/12/27 for the hours [from, to).
std::string fillers(int from, int to, const char* columns = ", -1.0") {
  std::string text;
  for (int h = from; h < to; ++h) {
    char line[64];
    std::snprintf(line, sizeof line, "2014/12/27,%02d:00%s\n", h, columns);
    text += line;
  }
  return text;
}

// `n` readings in hour 00 of 2014/12/27: the first 256 of value 1, the others 1000.
std::string crowded_hour(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "2014/12/27,00:%02d, %d, 5, 6\n", i % 60, i < 256 ? 1 : 1000);
    text += line;
  }
  return text;
}

std::string prev_link(const std::string& page) {
  const std::string key = "<div align=right>[<a href=\"";
  const std::size_t at = page.find(key);
  if (at == std::string::npos) return "<none>";
  return page.substr(at + key.size(), page.find('"', at + key.size()) - at - key.size());
}

class Compress : public ::testing::Test {
 protected:
  Compress() {
    mkdir("data", 0755);
    mkdir("htdocs", 0755);
  }
  int run(const std::string& log, const char* date = "2000/01/01", int k1 = 3, int k2 = 8,
          int k3 = 8) {
    write_file(kName, log);
    return run_only(date, k1, k2, k3);
  }
  int run_only(const char* date = "2000/01/01", int k1 = 3, int k2 = 8, int k3 = 8) {
    char name[32];
    std::strcpy(name, kName);
    CaptureFd out(1);
    const int r = compress_data(date, name, k1, k2, k3);
    console = out.finish();
    return r;
  }
  static std::string run_log() { return read_file("data/log.txt"); }
  TempCwd cwd;
  std::string console;
};

TEST_F(Compress, TwoDayLogExactFiles) {
  const std::string log =
      "2014/12/26,00:05, 30, 12345, 67890\n"
      "2014/12/26,00:35, 40, 12350, 69690\n"
      "2014/12/26,02:10, 1500, 12400, 75000\n"
      "2014/12/27,00:00, -5, 12500, 80000\n"
      "2014/12/27,01:15, 35.5, 12600, 84500\n";
  ASSERT_EQ(0, run(log));
  EXPECT_EQ("-- compress started (tap_40B18D57.csv)\n", console);
  EXPECT_EQ(
      "2014/12/26,00:00, 35.000000\n"
      "2014/12/26,01:00, -1.0\n"
      "2014/12/26,02:00, 1500.000000\n",
      read_file("data/141226_tap_40B18D57.csv"));
  EXPECT_EQ(
      "2014/12/27,00:00, -1.0\n"
      "2014/12/27,01:00, 35.500000\n",
      read_file(kDay));
  EXPECT_EQ(header() +
                "averaging  data/141226_tap_40B18D57.csv\n"
                "skipped 2014/12/26,01:00\n"
                "exported   data/141226_tap_40B18D57.csv\n"
                "html_out htdocs/141226_tap_40B18D57.csv.html\n"
                "averaging  data/141227_tap_40B18D57.csv\n"
                "WARNING:vals=1\n"
                "html_out htdocs/141227_tap_40B18D57.csv.html\n"
                "done (ymd2)\n",
            run_log());

  GraphColumn first{"電力[W]</b><br>", 0, 1000, 35, 1500, {}};
  first.heights[0] = 3;
  first.heights[2] = 100;
  EXPECT_EQ(graph_page_utf8("2014年12月26日", "tap_40B18D57", "index.html", {first}),
            sjis_to_utf8(read_file("htdocs/141226_tap_40B18D57.csv.html")));
  GraphColumn second{"電力[W]</b><br>", 0, 1000, 36, 36, {}};
  second.heights[1] = 3;
  const std::string second_page =
      graph_page_utf8("2014年12月27日", "tap_40B18D57", "141226_tap_40B18D57.csv.html", {second});
  EXPECT_EQ(second_page, sjis_to_utf8(read_file(kDayPage)));
  EXPECT_EQ(redirect_page("141227_tap_40B18D57.csv.html"), read_file(kRedirect));

  // The hourly run of the second day rewrites that day alike and appends to the run log.
  std::remove(kDay);
  std::remove(kDayPage);
  std::remove(kRedirect);
  ASSERT_EQ(0, run_only("2014/12/27"));
  EXPECT_EQ("2014/12/27,00:00, -1.0\n2014/12/27,01:00, 35.500000\n", read_file(kDay));
  EXPECT_EQ(second_page, sjis_to_utf8(read_file(kDayPage)));
  EXPECT_NE(read_file(kRedirect).find("url=141227_tap_40B18D57.csv.html"), std::string::npos);
  EXPECT_NE(run_log().find("done (ymd2)\n" + header("2014/12/27") +
                           "averaging  data/141227_tap_40B18D57.csv\n"
                           "WARNING:vals=1\n"
                           "html_out htdocs/141227_tap_40B18D57.csv.html\n"
                           "done (ymd2)\n"),
            std::string::npos);
}

TEST_F(Compress, EdgeCases) {
  struct Case {
    const char* what;
    std::string log;
    const char* date;
    std::array<int, 3> kinds;
    int result;
    std::optional<std::string> day;  // content of data/141227_..., nullopt: not written
    bool page;                       // whether the day's page is drawn
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  };
  const std::string stop = "2014/12/27,00:00, 5\n";
  const Case cases[] = {
      {"readings only from 10:00 to 12:59",
       "2014/12/27,10:00, 35, 1, 2\n2014/12/27,10:30, 45, 1, 2\n"
       "2014/12/27,11:15, 100, 1, 2\n2014/12/27,12:59, 7, 1, 2\n",
       "2000/01/01",
       {3, 8, 8},
       0,
       fillers(0, 10) + "2014/12/27,10:00, 40.000000\n2014/12/27,11:00, 100.000000\n"
                        "2014/12/27,12:00, 7.000000\n",
       true,
       {"skipped 2014/12/27,00:00\n", "skipped 2014/12/27,09:00\n"},
       {"skipped 2014/12/27,10:00", "13:00"}},
      {"the last line alone in its hour",
       "2014/12/27,00:00, 5\n2014/12/27,00:30, 7\n2014/12/27,01:45, 9\n",
       "2000/01/01",
       {3, 8, 8},
       0,
       "2014/12/27,00:00, 6.000000\n2014/12/27,01:00, 9.000000\n",
       true,
       {},
       {}},
      {"CR LF line ends and blank lines",
       "2014/12/27,00:00, 5\r\n\r\n\n2014/12/27,00:30, 7\r\n",
       "2000/01/01",
       {3, 8, 8},
       0,
       "2014/12/27,00:00, 6.000000\n",
       true,
       {},
       {}},
      {"an all-negative hour",
       "2014/12/27,00:00, -2\n2014/12/27,00:30, -3\n2014/12/27,01:00, 4\n",
       "2000/01/01",
       {3, 8, 8},
       0,
       "2014/12/27,00:00, -1.0\n2014/12/27,01:00, 4.000000\n",
       true,
       {"averaging  data/141227_tap_40B18D57.csv\nWARNING:vals=2\n"},
       {}},
      {"negative and unreadable readings are left out of the mean",
       "2014/12/27,00:00, -2\n2014/12/27,00:10, junk\n2014/12/27,00:20, 6\n",
       "2000/01/01",
       {3, 8, 8},
       0,
       "2014/12/27,00:00, 6.000000\n",
       true,
       {},
       {"WARNING"}},
      {"kind 7 counts the readings that are not negative",
       "2014/12/27,00:00, 5\n2014/12/27,00:10, 0\n2014/12/27,00:20, -1\n2014/12/27,00:30, x\n",
       "2000/01/01",
       {7, 8, 8},
       0,
       "2014/12/27,00:00, 2.000000\n",
       true,
       {},
       {}},
      {"three columns of different kinds",
       "2014/12/27,00:00, 30, 1, 1000\n2014/12/27,00:10, 40, -1, 1002\n",
       "2000/01/01",
       {3, 7, 5},
       0,
       "2014/12/27,00:00, 35.000000, 1.000000, 1001.000000\n",
       true,
       {"valn=3\n"},
       {}},
      {"a column without readings in two",
       "2014/12/27,00:00, 30\n2014/12/27,00:10, 40\n",
       "2000/01/01",
       {3, 5, 8},
       0,
       "2014/12/27,00:00, 35.000000, -1.0\n",
       true,
       {"valn=2\n", "WARNING:vals=2\n"},
       {}},
      {"300 readings in one hour",
       crowded_hour(300) + "2014/12/27,01:00, 7\n",
       "2000/01/01",
       {3, 8, 8},
       0,
       "2014/12/27,00:00, 1.000000\n2014/12/27,01:00, 7.000000\n",
       true,
       {"averaging  data/141227_tap_40B18D57.csv\nWARNING:vals=256\nhtml_out"},
       {}},
      {"300 readings ending the log",
       crowded_hour(300),
       "2000/01/01",
       {3, 8, 8},
       0,
       "2014/12/27,00:00, 1.000000\n",
       true,
       {"\nWARNING:vals=256\nhtml_out"},
       {}},
      {"256 readings, then the next hour",
       crowded_hour(256) + "2014/12/27,01:00, 7\n",
       "2000/01/01",
       {3, 8, 8},
       0,
       "2014/12/27,00:00, 1.000000\n2014/12/27,01:00, 7.000000\n",
       true,
       {"\nWARNING:vals=256\nhtml_out"},
       {}},
      // The readings before it are written.
      {"month 13 stops the run",
       stop + "2014/13/27,11:00, 5\n",
       "2000/01/01",
       {3, 8, 8},
       -1,
       "2014/12/27,00:00, 5.000000\n",
       true,
       {"averaging  data/141227_tap_40B18D57.csv\nexported   data/141227_tap_40B18D57.csv\n"
        "html_out htdocs/141227_tap_40B18D57.csv.html\nERROR ymd:2014/13/27,11:00\n"},
       {"done"}},
      {"month 13 in the first line",
       "2014/13/27,11:00, 5\n" + stop,
       "2000/01/01",
       {3, 8, 8},
       -1,
       std::nullopt,
       false,
       {"valn=1\nERROR ymd:2014/13/27,11:00\n"},
       {"averaging"}},
      {"a target after the end",
       stop,
       "2015/01/01",
       {3, 8, 8},
       0,
       std::nullopt,
       false,
       {"valn=1\ndone (ymd)\n"},
       {"averaging"}},
      // A clock set back: each line counts in the hour of its stamp, and no hour comes after
      // the latest stamp of the day.
      {"a clock set back into the hour before",
       "2014/12/27,10:00, 5\n2014/12/27,10:30, 7\n2014/12/27,09:50, 20\n2014/12/27,09:55, 30\n",
       "2000/01/01",
       {3, 8, 8},
       0,
       fillers(0, 9) + "2014/12/27,09:00, 25.000000\n2014/12/27,10:00, 6.000000\n",
       true,
       {},
       {"10:00\n"}},
      {"a clock set back 2 minutes at 12:00",
       "2014/12/27,11:58, 10\n2014/12/27,11:59, 20\n2014/12/27,12:00, 30\n2014/12/27,12:01, 40\n"
       "2014/12/27,11:59, 60\n2014/12/27,12:00, 80\n",
       "2000/01/01",
       {3, 8, 8},
       0,
       fillers(0, 11) + "2014/12/27,11:00, 30.000000\n2014/12/27,12:00, 50.000000\n",
       true,
       {},
       {}},
      {"a clock set back across the day's hours keeps both ends of the day",
       "2014/12/27,23:10, 5\n2014/12/27,02:00, 9\n",
       "2000/01/01",
       {3, 8, 8},
       0,
       fillers(0, 2) + "2014/12/27,02:00, 9.000000\n" + fillers(3, 23) +
           "2014/12/27,23:00, 5.000000\n",
       true,
       {"skipped 2014/12/27,22:00\nhtml_out htdocs/141227_tap_40B18D57.csv.html\ndone (ymd2)\n"},
       {"exported"}},
      // Set back from 00:10 to 23:51: the day before keeps its last hour, this day its first.
      {"a clock set back across midnight",
       "2014/12/26,23:50, 10\n2014/12/27,00:05, 20\n2014/12/27,00:10, 30\n"
       "2014/12/26,23:51, 40\n2014/12/26,23:59, 50\n2014/12/27,00:00, 60\n"
       "2014/12/27,00:30, 70\n",
       "2014/12/27",
       {3, 8, 8},
       0,
       "2014/12/27,00:00, 45.000000\n",
       true,
       {"averaging  data/141227_tap_40B18D57.csv\nhtml_out"},
       {"141226"}},
      {"a partial time stamp keeps the hour of the line before",
       "2014/12/27,10:05, 5\n2014/12/27 11:20, 9\n2014/12/27,11:00, 3\n",
       "2000/01/01",
       {3, 8, 8},
       0,
       fillers(0, 10) + "2014/12/27,10:00, 8.000000\n2014/12/27,11:00, 3.000000\n",
       true,
       {},
       {}},
      {"a line without time stamp joins the line before",
       "2014/12/27,10:05, -3\noops, 4x\n",
       "2000/01/01",
       {3, 8, 8},
       0,
       fillers(0, 10) + "2014/12/27,10:00, -1.0\n",
       true,
       {"WARNING:vals=2\n"},
       {}},
      {"a partial time stamp in the first line",
       "12/27,10:05, 5\n" + stop,
       "2000/01/01",
       {3, 8, 8},
       -1,
       std::nullopt,
       false,
       {"ERROR ymd:0012/27/00,00:00\n"},
       {}},
      {"a long line is cut, its remainder dropped",
       "2014/12/27,10:05, 5," + std::string(400, 'x') + "2014/12/27,11:00, 99\n" +
           "2014/12/27,12:00, 1\n",
       "2000/01/01",
       {3, 8, 8},
       0,
       fillers(0, 10) +
           "2014/12/27,10:00, 5.000000\n2014/12/27,11:00, -1.0\n2014/12/27,12:00, 1.000000\n",
       true,
       {},
       {}},
      {"a dated run skips the days before",
       "2014/12/26,00:00, 1\n2014/12/27,00:00, 2\n2014/12/28,00:00, 3\n",
       "2014/12/27",
       {3, 8, 8},
       0,
       "2014/12/27,00:00, 2.000000\n",
       true,
       {"averaging  data/141227_tap_40B18D57.csv\n"},
       {"averaging  data/141226"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator("data")) fs::remove(e.path());
    for (const auto& e : fs::directory_iterator("htdocs")) fs::remove(e.path());
    EXPECT_EQ(c.result, run(c.log, c.date, c.kinds[0], c.kinds[1], c.kinds[2]));
    if (c.day)
      EXPECT_EQ(*c.day, read_file(kDay));
    else
      EXPECT_FALSE(exists(kDay));
    EXPECT_EQ(c.page, exists(kDayPage));
    const std::string logged = run_log();
    for (const std::string& text : c.logged)
      EXPECT_NE(logged.find(text), std::string::npos) << text << "\nin\n" << logged;
    for (const std::string& text : c.not_logged)
      EXPECT_EQ(logged.find(text), std::string::npos) << text << "\nin\n" << logged;
    EXPECT_EQ("-- compress started (tap_40B18D57.csv)\n", console);
  }
}

TEST_F(Compress, Failures) {
  const std::string two_days = "2014/12/26,00:00, 1\n2014/12/27,00:00, 2\n";
  const std::string started = "-- compress started (tap_40B18D57.csv)\n";

  // The first kind must name a column: nothing at all happens.
  EXPECT_EQ(-1, run(two_days, "2000/01/01", 8, 3, 8));
  EXPECT_EQ("", console);
  EXPECT_FALSE(exists("data/log.txt"));

  // No log file to read.
  std::remove(kName);
  EXPECT_EQ(0, run_only());
  EXPECT_EQ(started + "done\n", console);
  EXPECT_EQ(header() + "ERROR open for log:tap_40B18D57.csv\ndone (eof)\n", run_log());
  std::remove("data/log.txt");

  // The day file cannot be created: the redirect points at the day before.
  mkdir(kDay, 0755);
  EXPECT_EQ(0, run(two_days));
  EXPECT_EQ(started, console);
  EXPECT_EQ(header() +
                "averaging  data/141226_tap_40B18D57.csv\n"
                "exported   data/141226_tap_40B18D57.csv\n"
                "html_out htdocs/141226_tap_40B18D57.csv.html\n"
                "averaging  data/141227_tap_40B18D57.csv\n"
                "ERROR open for write :data/141227_tap_40B18D57.csv\n"
                "done (ymd2)\n",
            run_log());
  EXPECT_NE(read_file(kRedirect).find("url=141226_tap_40B18D57.csv.html"), std::string::npos);

  // ... and with no line before it, no redirect page is written.
  std::remove(kRedirect);
  EXPECT_EQ(0, run("2014/12/27,00:00, 2\n"));
  EXPECT_EQ(started, console);
  EXPECT_FALSE(exists(kRedirect));
  rmdir(kDay);
  std::remove("data/log.txt");

  // The page cannot be written: logged and shown, the run goes on.
  mkdir(kDayPage, 0755);
  EXPECT_EQ(0, run(two_days));
  EXPECT_EQ(started + "ERROR to write : htdocs/141227_tap_40B18D57.csv.html\n", console);
  EXPECT_NE(run_log().find("html_out htdocs/141227_tap_40B18D57.csv.html\n"
                           "ERROR to write : htdocs/141227_tap_40B18D57.csv.html\n"
                           "done (ymd2)\n"),
            std::string::npos);
  EXPECT_EQ("2014/12/27,00:00, 2.000000\n", read_file(kDay));
  EXPECT_NE(read_file(kRedirect).find("url=141227_tap_40B18D57.csv.html"), std::string::npos);

  // No run log: nothing else is touched.
  fs::remove_all("data");
  EXPECT_EQ(0, run(two_days));
  EXPECT_EQ(started + "done\n", console);
}

TEST_F(Compress, LongNameIsCutInPlace) {
  write_file(kName, "2014/12/27,00:00, 2\n");
  char name[] = "tap_40B18D57.csv.old";
  CaptureFd out(1);
  EXPECT_EQ(0, compress_data("2000/01/01", name, 3, 8, 8));
  EXPECT_EQ("-- compress started (tap_40B18D57.csv)\n", out.finish());
  EXPECT_STREQ(kName, name);
  EXPECT_EQ("2014/12/27,00:00, 2.000000\n", read_file(kDay));
}

TEST_F(Compress, PreviousDayLinks) {
  struct Case {
    const char* what;
    std::string log;
    const char* date;
    std::map<std::string, std::string> links;  // page day -> previous-day link
  };
  const std::string three_days =
      "2014/12/25,00:00, 1\n2014/12/26,00:00, 2\n2014/12/26,05:00, 2\n2014/12/27,00:00, 3\n";
  const Case cases[] = {
      {"whole log",
       three_days,
       "2000/01/01",
       {{"141225", "index.html"},
        {"141226", "141225_tap_40B18D57.csv.html"},
        {"141227", "141226_tap_40B18D57.csv.html"}}},
      {"from the second day",
       three_days,
       "2014/12/26",
       {{"141226", "141225_tap_40B18D57.csv.html"}, {"141227", "141226_tap_40B18D57.csv.html"}}},
      // A gap of whole months leads back to the day before it.
      {"a gap of a whole month",
       three_days + "2015/01/27,00:00, 4\n",
       "2000/01/01",
       {{"141227", "141226_tap_40B18D57.csv.html"}, {"150127", "141227_tap_40B18D57.csv.html"}}},
      // Links name pages of the year 2000 never.
      {"the year 2000",
       "2000/01/01,00:00, 1\n2000/01/02,00:00, 2\n",
       "2000/01/01",
       {{"000101", "index.html"}, {"000102", "index.html"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator("htdocs")) fs::remove(e.path());
    ASSERT_EQ(0, run(c.log, c.date));
    for (const auto& [day, link] : c.links)
      EXPECT_EQ(link, prev_link(read_file("htdocs/" + day + "_tap_40B18D57.csv.html"))) << day;
  }
}

// A log of five days of 2014/12/01.., four readings a minute, about 1.1 MB.
std::string long_log() {
  std::string text;
  unsigned seed = 12345;
  char line[64];
  for (int day = 1; day <= 5; ++day)
    for (int minute = 0; minute < 24 * 60; ++minute)
      for (int k = 0; k < 4; ++k) {
        seed = seed * 1103515245u + 12345u;
        std::snprintf(line, sizeof line, "2014/12/%02d,%02d:%02d, %u, %u, %u\n", day, minute / 60,
                      minute % 60, seed >> 22, 100000 + day * 1000 + minute, 300000 + minute * 60);
        text += line;
      }
  return text;
}

std::map<std::string, std::string> take_outputs() {
  std::map<std::string, std::string> files;
  for (const char* dir : {"data", "htdocs"})
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != "log.txt") files[e.path().string()] = read_file(e.path());
      fs::remove(e.path());
    }
  return files;
}

long long rchar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long v = 0;
  while (io >> key >> v)
    if (key == "rchar:") return v;
  return -1;
}

TEST_F(Compress, DatedRunOnLongLogMatchesWholeRun) {
  const std::string log = long_log();
  ASSERT_GT(log.size(), 1000000u);
  write_file(kName, log);
  ASSERT_EQ(0, run_only());
  const auto whole = take_outputs();
  ASSERT_EQ(11u, whole.size());

  // Each target takes another way through the probing: stepping back from a probe inside
  // a later day, from one inside the target day, or reading on after the last probe.
  for (int day = 1; day <= 5; ++day) {
    const std::string date = "2014/12/0" + std::to_string(day);
    SCOPED_TRACE(date);
    const long long before = rchar();
    ASSERT_EQ(0, run_only(date.c_str()));
    const long long read = rchar() - before;
    const auto dated = take_outputs();
    EXPECT_EQ(2u * (6 - day) + 1, dated.size());
    for (const auto& [path, content] : dated) {
      ASSERT_TRUE(whole.count(path)) << path;
      EXPECT_TRUE(whole.at(path) == content) << path << " differs";
    }
    // The last day's run reads only the tail.
    if (day == 5) {
      EXPECT_LT(read, 450000) << "bytes read";
    }
  }
}

}  // namespace

namespace {

// Lines of one day: `n` readings spread over the hours given (one hour after the other).
void add_day(std::string& log, const char* date, int n, const std::vector<int>& hours) {
  char line[64];
  for (int i = 0; i < n; ++i) {
    const int hour = hours[static_cast<std::size_t>(i) * hours.size() / n];
    std::snprintf(line, sizeof line, "%s,%02d:%02d, %d, %d, %d\n", date, hour, i % 60,
                  (i * 37) % 500, 1000 + i, 60 * i);
    log += line;
  }
}

std::vector<int> every_hour() {
  std::vector<int> h;
  for (int i = 0; i < 24; ++i) h.push_back(i);
  return h;
}

// A dated run must write the days from its target exactly as a run over the whole log does,
// wherever the probing comes to rest: here the probe is moved line by line across the target
// day's first line.
TEST_F(Compress, DatedRunAgreesWithWholeRunAtEveryProbePosition) {
  struct Case {
    const char* what;
    const char* before;  // the day before the target
    std::vector<int> target_hours;
  };
  // The clock set back and forth more than 24 times in the target day.
  std::vector<int> see_saw;
  for (int i = 0; i < 30; ++i) see_saw.push_back(i % 2);
  for (int i = 2; i < 24; ++i) see_saw.push_back(i);
  const Case cases[] = {
      {"days in a row", "2014/12/04", every_hour()},
      {"the day before a month earlier", "2014/11/05", every_hour()},
      {"a target day of more than 24 hours", "2014/12/04", see_saw},
  };
  constexpr int kLine = 36;  // about the length of a line here
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string head;
    for (const char* d : {"2014/10/28", "2014/10/29", "2014/10/30", "2014/10/31"})
      add_day(head, d, 1440, every_hour());
    add_day(head, c.before, 1440, every_hour());
    std::string target;
    add_day(target, "2014/12/05", 0, every_hour());
    // The single probe stands at half the log's length from its end: about where the target
    // day begins when the day is as long as all before it.
    const int target_lines = static_cast<int>(head.size()) / kLine + 18;
    add_day(target, "2014/12/05", target_lines, c.target_hours);
    add_day(target, "2014/12/06", 100, every_hour());
    bool hit_edge = false;
    for (int pad = 12; pad < 32; ++pad) {
      std::string log;
      add_day(log, "2014/10/27", pad, every_hour());
      log += head;
      const std::size_t first = log.size();  // the target day's first line
      log += target;
      ASSERT_GT(log.size() / 2, 200000u);
      ASSERT_LE(log.size() / 4, 200000u);
      // The probe reads the line after the one it falls into; the edge is the last line
      // before the target day.
      const std::size_t probe = log.size() - log.size() / 2;
      const std::size_t last_before = log.rfind('\n', first - 2) + 1;
      const std::size_t probed = log.find('\n', probe) + 1;
      hit_edge = hit_edge || probed == last_before;
      SCOPED_TRACE("pad " + std::to_string(pad));
      std::remove(kName);  // a new file: rewriting one in place costs a flush on some disks
      write_file(kName, log);
      ASSERT_EQ(0, run_only());
      std::map<std::string, std::string> whole;
      for (auto& [path, content] : take_outputs())
        if (path.find("14120") != std::string::npos && path >= std::string("data/141205") &&
            path.find("141204") == std::string::npos)
          whole[path] = content;
        else if (path == kRedirect)
          whole[path] = content;
      ASSERT_EQ(0, run_only("2014/12/05"));
      const auto dated = take_outputs();
      ASSERT_EQ(whole.size(), dated.size());
      for (const auto& [path, content] : dated) {
        ASSERT_TRUE(whole.count(path)) << path;
        EXPECT_TRUE(whole.at(path) == content) << path << " differs";
      }
      // A target day whose file cannot be made stops neither the day after it nor the redirect.
      mkdir("data/141205_tap_40B18D57.csv", 0755);
      ASSERT_EQ(0, run_only("2014/12/05"));
      rmdir("data/141205_tap_40B18D57.csv");
      const auto after_failed = take_outputs();
      EXPECT_TRUE(after_failed.at("data/141206_tap_40B18D57.csv") ==
                  whole.at("data/141206_tap_40B18D57.csv"));
      EXPECT_NE(after_failed.at(kRedirect).find("url=141206_tap_40B18D57.csv.html"),
                std::string::npos);
    }
    EXPECT_TRUE(hit_edge) << "no probe fell on the target day's edge";
  }
}

}  // namespace

namespace {

// Every file of data/ (but the run log) and htdocs/, without removing them.
std::map<std::string, std::string> outputs() {
  std::map<std::string, std::string> files;
  for (const char* dir : {"data", "htdocs"})
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "log.txt") files[e.path().string()] = read_file(e.path());
  return files;
}

std::string days_log(int days, int value) {
  std::string log;
  char date[32];
  for (int d = 0; d < days; ++d) {
    std::snprintf(date, sizeof date, "2014/%02d/%02d", 1 + d / 28, 1 + d % 28);
    std::string day;
    add_day(day, date, 1440, every_hour());
    log += day;
    log += date;
    log += ",23:59, " + std::to_string(value) + ", 1, 1\n";
  }
  return log;
}

// A full run over kName in a child of its own, its console lines dropped: the caller can stop it
// at any moment.
pid_t start_full_run() {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    char name[32];
    std::strcpy(name, kName);
    compress_data("2000/01/01", name, 3, 8, 8);
    _exit(0);
  }
  return pid;
}

// `body()` with standard error going to the file `path`.
template <class Body>
int on_stderr(const char* path, Body body) {
  std::fflush(stderr);
  const int saved = dup(2);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  close(fd);
  const int r = body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return r;
}

TEST_F(Compress, FullDiskKeepsEveryOldFileWhole) {
  write_file(kName, days_log(2, 7));
  // Files stop growing at 1000 bytes: the day files fit, the pages do not, and no part of them
  // is seen.
  EXPECT_EQ(
      with_file_limit(1000, [&] { return on_stderr("err.txt", [&] { return run_only(); }) + 1; }),
      1);
  // The run log may be on the same full disk: the failure is said on standard error too.
  EXPECT_TRUE(std::regex_match(read_file("err.txt"),
                               std::regex("ERROR:htdocs/140101_tap_40B18D57.csv.html not written "
                                          "\\(File too large\\)\n")))
      << read_file("err.txt");
  std::vector<std::string> made;
  for (const auto& [path, content] : outputs()) made.push_back(path);
  EXPECT_EQ(made, (std::vector<std::string>{"data/140101_tap_40B18D57.csv",
                                            "data/140102_tap_40B18D57.csv", kRedirect}));
  ASSERT_EQ(0, run_only());
  const auto old = outputs();
  const std::string run_log_before = run_log() + std::string(900 - run_log().size() % 900, '#');
  ASSERT_GT(1000u, run_log_before.size() % 1000);
  write_file("data/log.txt", run_log_before.substr(0, 900));
  std::remove(kName);
  write_file(kName, days_log(2, 9));
  // Now over whole old files, and the run log takes only the lines that still fit.
  EXPECT_EQ(with_file_limit(1000, [&] { return run_only() + 1; }), 1);
  const auto now = outputs();
  ASSERT_EQ(old.size(), now.size()) << "a temporary file was left";
  for (const auto& [path, content] : now) {
    ASSERT_TRUE(old.count(path)) << path;
    if (path.rfind("htdocs/", 0) == 0) {
      EXPECT_TRUE(old.at(path) == content) << path << " is not the old page";
    } else {
      // Small enough to be written: the new day, whole.
      EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 24) << path;
      EXPECT_EQ(content.back(), '\n') << path;
      EXPECT_NE(content, old.at(path)) << path;
    }
  }
  const std::string after = run_log();
  ASSERT_EQ(run_log_before.substr(0, 900), after.substr(0, 900));
  const std::string added = after.substr(900);
  EXPECT_NE(added.find("averaging  data/140101_tap_40B18D57.csv\n"), std::string::npos)
      << "the lines that fitted were lost";
  EXPECT_TRUE(added.empty() || added.back() == '\n') << "the run log kept part of a line";
  EXPECT_LE(after.size(), 1000u);
}

TEST_F(Compress, StopSignalLeavesEveryFileWhole) {
  constexpr int kDays = 120;
  write_file(kName, days_log(kDays, 2));
  ASSERT_EQ(0, run_only());
  const auto fresh = outputs();
  ASSERT_EQ(2u * kDays + 1, fresh.size());
  std::remove(kName);
  write_file(kName, days_log(kDays, 1));
  // First into empty directories, then over the files of another log.  A run that ends before
  // the signal reaches it (a busy machine) is tried again.
  for (int at : {30, 2, 40, 60}) {
    SCOPED_TRACE("stopped after day " + std::to_string(at));
    const bool empty = at == 30;
    bool stopped = false;
    for (int attempt = 0; attempt < 5 && !stopped; ++attempt) {
      std::remove(kName);
      write_file(kName, days_log(kDays, 1));
      if (empty) {
        fs::remove_all("data");
        fs::remove_all("htdocs");
        mkdir("data", 0755);
        mkdir("htdocs", 0755);
      } else {
        ASSERT_EQ(0, run_only());
      }
      const auto old = outputs();
      char watched[64];
      std::snprintf(watched, sizeof watched, "data/14%02d%02d_tap_40B18D57.csv", 1 + at / 28,
                    1 + at % 28);
      ASSERT_TRUE(empty || old.at(watched) != fresh.at(watched));
      // The new log makes every file change; the run is stopped once the watched day is new.
      std::remove(kName);
      write_file(kName, days_log(kDays, 2));
      const pid_t pid = start_full_run();
      ASSERT_GT(pid, 0);
      int status = 0;
      bool ended = false;
      while (!ended && read_file(watched) != fresh.at(watched))
        ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) {
        kill(pid, SIGTERM);
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
      }
      stopped = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
      if (!stopped) continue;
      const auto now = outputs();
      if (!empty) {
        EXPECT_EQ(now.size(), fresh.size()) << "a temporary file was left";
      }
      for (const auto& [path, content] : now) {
        ASSERT_TRUE(fresh.count(path)) << path << " was left";
        const bool is_new = content == fresh.at(path);
        EXPECT_TRUE(is_new || (old.count(path) && content == old.at(path)))
            << path << " is damaged";
      }
    }
    EXPECT_TRUE(stopped) << "no run was stopped before its end";
  }
}

}  // namespace

namespace {

// The files of days from `day` (YYMMDD) on, and the redirect page.
std::map<std::string, std::string> from_day(const std::map<std::string, std::string>& files,
                                            const std::string& day) {
  std::map<std::string, std::string> out;
  for (const auto& [path, content] : files) {
    const std::string name = path.substr(path.find('/') + 1);
    if (path == kRedirect || name.substr(0, 6) >= day) out[path] = content;
  }
  return out;
}

// The line as a power cut leaves it: cut short, or its blocks never written (NUL bytes).  Cuts
// inside the stamp end on a digit other than 0, so the line stays one line as reading goes and
// its stamp valid (a stamp cut to month or day 0 stops every run alike).
std::string torn(const std::string& line, std::mt19937& rng) {
  if (rng() % 3 == 0) return std::string(1 + rng() % 64, '\0') + "\n";
  std::size_t cut = 0;
  do {
    cut = 5 + rng() % (line.size() - 6);
  } while (cut < 17 && (line[cut - 1] < '1' || line[cut - 1] > '9'));
  return line.substr(0, cut) + "\n";
}

// A positioned run must write what the run over the whole log writes, wherever power cuts tore
// lines, the probes' lines included.
TEST_F(Compress, DatedRunOverTornLinesAgreesWithWholeRun) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> lines;
    char line[64];
    for (int day = 1; day <= 8; ++day)
      for (int minute = 0; minute < 24 * 60; ++minute)
        for (int k = 0; k < 2; ++k) {
          std::snprintf(line, sizeof line, "2014/12/%02d,%02d:%02d, %u, %d, %d\n", day, minute / 60,
                        minute % 60, static_cast<unsigned>(rng() % 500), 1000 + minute,
                        60 * minute);
          lines.emplace_back(line);
        }
    std::size_t size = 0;
    for (const auto& l : lines) size += l.size();
    // Every probe's line torn, and a few more anywhere.
    std::vector<std::size_t> damaged;
    for (std::size_t half = size / 2; half > 200000; half /= 2) {
      std::size_t at = 0, i = 0;
      while (at + lines[i].size() <= size - half) at += lines[i++].size();
      for (std::size_t k = i; k < i + 4; ++k) damaged.push_back(k);
    }
    for (int k = 0; k < 20; ++k) damaged.push_back(1 + rng() % (lines.size() - 1));
    // Each line torn once: a line torn to NULs has no digit left to cut after, so tearing it
    // again never ends.
    std::sort(damaged.begin(), damaged.end());
    damaged.erase(std::unique(damaged.begin(), damaged.end()), damaged.end());
    for (std::size_t i : damaged) lines[i] = torn(lines[i], rng);
    std::string log;
    for (const auto& l : lines) log += l;
    std::remove(kName);
    write_file(kName, log);
    ASSERT_EQ(0, run_only());
    const auto whole = take_outputs();
    for (int day = 6; day <= 8; ++day) {
      const std::string date = "2014/12/0" + std::to_string(day);
      SCOPED_TRACE(date);
      ASSERT_EQ(0, run_only(date.c_str())) << run_log();
      // A torn stamp may name another day, so the files are not known by name beforehand:
      // the dated run's writes are the tail of the whole run's, so each file it writes ends as
      // the whole run left it.
      const auto dated = take_outputs();
      const std::string key = "14120" + std::to_string(day) + "_tap_40B18D57.csv";
      for (const std::string& path :
           {"data/" + key, "htdocs/" + key + ".html", std::string(kRedirect)})
        EXPECT_TRUE(dated.count(path)) << path << " not written";
      for (const auto& [path, text] : dated) {
        ASSERT_TRUE(whole.count(path)) << path << " not written by the whole run";
        EXPECT_TRUE(whole.at(path) == text) << path << " differs";
      }
    }
  }
}

// Logs whose hourly run needs links from further back than the probes leave it: it still reads
// only the tail, and writes what the whole run writes.
TEST_F(Compress, HourlyRunReadsOnlyTheTailOfEveryLogShape) {
  struct Case {
    const char* what;
    const char* before;  // the day before the target
    int before_per_minute;
  } cases[] = {
      {"the clock set back an hour on the target day", "2014/12/19", 1},
      {"and the day before longer than the probing step", "2014/12/19", 6},
      {"and the day before a month earlier", "2014/11/20", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log;
    char line[64];
    const auto add = [&](const char* date, int hour, int minute, int n) {
      for (int k = 0; k < n; ++k) {
        std::snprintf(line, sizeof line, "%s,%02d:%02d, %d, %d, %d\n", date, hour, minute,
                      (hour * 60 + minute + k) % 400, 5000 + minute, 60 * minute);
        log += line;
      }
    };
    for (int day = 1; day <= 60; ++day) {
      char date[16];
      std::snprintf(date, sizeof date, "2014/%02d/%02d", 9 + (day - 1) / 30, 1 + (day - 1) % 30);
      for (int m = 0; m < 24 * 60; ++m) add(date, m / 60, m % 60, 1);
    }
    for (int m = 0; m < 24 * 60; ++m) add(c.before, m / 60, m % 60, c.before_per_minute);
    // At 12:30 the clock goes back to 11:30: 25 changes of the hour in the day.
    for (int m = 0; m < 24 * 60 + 60; ++m) {
      const int t = m < 12 * 60 + 30 ? m : m - 60;
      add("2014/12/20", t / 60, t % 60, 1);
    }
    ASSERT_GT(log.size(), 2500000u);
    std::remove(kName);
    write_file(kName, log);
    ASSERT_EQ(0, run_only());
    const auto whole = from_day(take_outputs(), "141220");
    const long long before = rchar();
    ASSERT_EQ(0, run_only("2014/12/20"));
    const long long read = rchar() - before;
    const auto dated = take_outputs();
    EXPECT_LT(read, 1200000) << "bytes read of " << log.size();
    EXPECT_EQ(whole.size(), dated.size());
    for (const auto& [path, text] : whole) {
      ASSERT_TRUE(dated.count(path)) << path << " not written";
      EXPECT_TRUE(dated.at(path) == text) << path << " differs";
    }
  }
}

// Names in data/ and htdocs/ that are no day file, page or run log.
std::vector<std::string> strays() {
  std::vector<std::string> found;
  for (const char* dir : {"data", "htdocs"})
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string()[0] == '.') found.push_back(e.path().string());
  return found;
}

// A run killed at any moment leaves each file old or new and whole, and what it leaves of
// temporary names is gone after the next run.
TEST_F(Compress, KilledRunLeavesNoTemporaryFileBehind) {
  constexpr int kDays = 40;
  write_file(kName, days_log(kDays, 1));
  ASSERT_EQ(0, run_only());
  const auto one = outputs();
  std::remove(kName);
  write_file(kName, days_log(kDays, 2));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(0, run_only());
  const auto run_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  const auto two = outputs();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int killed = 0;
  for (int attempt = 0; attempt < 40; ++attempt) {
    // Each run rewrites every file with the other log's content.
    const int value = attempt % 2 == 0 ? 1 : 2;
    std::remove(kName);
    write_file(kName, days_log(kDays, value));
    const pid_t pid = start_full_run();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(
        std::chrono::microseconds(rng() % static_cast<unsigned>(run_us + run_us / 4 + 1)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    if (WIFSIGNALED(status)) ++killed;
    // A temporary name may be left for the next run; every other name holds an old or a new
    // file, whole.
    for (const auto& [path, text] : outputs())
      EXPECT_TRUE(fs::path(path).filename().string()[0] == '.' ||
                  (one.count(path) && text == one.at(path)) ||
                  (two.count(path) && text == two.at(path)))
          << path << " is damaged or not ours";
    // The next run of the same writer, the hourly one, clears what a kill left.
    ASSERT_EQ(0, run_only("2014/02/12"));
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }
  EXPECT_GT(killed, 0) << "no run was killed before its end";
}

}  // namespace

namespace {

// Logs of a clock set back now and then (by hand, or by a time server after a start with a
// saved time ahead): a stretch of minutes is logged twice, across an hour or across midnight.
// Each day file holds every line of its date, wherever it stands, and no hour after the newest
// line; and a positioned run writes what the run over the whole log writes, reading only the
// tail.
TEST_F(Compress, DatedRunAgreesWithWholeRunWhenTheClockIsSetBack) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Minutes since 2014/12/01 00:00 as logged, two readings a minute; every value of a line is
    // also kept under its stamp's hour, for the means the day files must hold.
    std::string log;
    std::map<std::string, std::pair<double, int>> hours;  // "YYYY/MM/DD,hh" -> sum, count
    std::map<std::string, int> last_hour;                 // "YYYY/MM/DD" -> latest hour
    constexpr int kDays = 10;
    int clock = 0;
    char line[64];
    while (clock < kDays * 24 * 60) {
      // Now and then the clock goes back: often across midnight, else anywhere.
      if (rng() % 400 == 0) {
        const int back = 1 + static_cast<int>(rng() % 120);
        if (rng() % 2 == 0) {
          const int midnight = (clock / (24 * 60)) * 24 * 60;
          if (clock - midnight < back) clock -= back;
        } else {
          clock -= back;
        }
        clock = std::max(clock, 0);
      }
      const int day = 1 + clock / (24 * 60), hour = clock / 60 % 24, minute = clock % 60;
      for (int k = 0; k < 2; ++k) {
        const int value = static_cast<int>(rng() % 500);
        std::snprintf(line, sizeof line, "2014/12/%02d,%02d:%02d, %d, %d, %d\n", day, hour, minute,
                      value, 1000 + clock, 60 * clock);
        log += line;
        char key[32];
        std::snprintf(key, sizeof key, "2014/12/%02d,%02d", day, hour);
        // The first 256 readings of an hour are used.
        if (hours[key].second < 256) {
          hours[key].first += value;
          ++hours[key].second;
        }
        const std::string date(key, 10);
        last_hour[date] = std::max(last_hour.count(date) ? last_hour[date] : -1, hour);
      }
      ++clock;
    }
    ASSERT_GT(log.size() / 2, 400000u);
    std::remove(kName);
    write_file(kName, log);
    ASSERT_EQ(0, run_only());
    const auto whole = take_outputs();
    for (const auto& [date, last] : last_hour) {
      const std::string path = "data/14" + date.substr(5, 2) + date.substr(8, 2) + "_" + kName;
      std::string want;
      for (int h = 0; h <= last; ++h) {
        char key[32], text[64];
        std::snprintf(key, sizeof key, "%s,%02d", date.c_str(), h);
        const auto it = hours.find(key);
        if (it == hours.end())
          std::snprintf(text, sizeof text, "%s,%02d:00, -1.0\n", date.c_str(), h);
        else
          std::snprintf(text, sizeof text, "%s,%02d:00, %f\n", date.c_str(), h,
                        it->second.first / it->second.second);
        want += text;
      }
      ASSERT_TRUE(whole.count(path)) << path;
      EXPECT_EQ(want, whole.at(path)) << path;
    }
    for (int day = kDays - 2; day <= kDays; ++day) {
      char date[16];
      std::snprintf(date, sizeof date, "2014/12/%02d", day);
      SCOPED_TRACE(date);
      const long long before = rchar();
      ASSERT_EQ(0, run_only(date));
      // The hourly run of the last day reads only the tail.
      if (day == kDays) {
        EXPECT_LT(rchar() - before, 450000) << "bytes read of " << log.size();
      }
      const auto dated = take_outputs();
      EXPECT_EQ(dated.size(), 2u * (kDays - day + 1) + 1);
      for (const auto& [path, text] : dated) {
        ASSERT_TRUE(whole.count(path)) << path << " not written by the whole run";
        EXPECT_TRUE(whole.at(path) == text) << path << " differs";
      }
    }
  }
}

// Each day stands alone: a day file that cannot be written (a link into a missing directory)
// is reported, and the days after it are written.  A run log that cannot be written is said
// once on standard error, and the run goes on.
TEST_F(Compress, FailedDayOrRunLogStopsNoOtherDay) {
  const std::string three_days = "2014/12/26,00:00, 1\n2014/12/27,00:00, 2\n2014/12/28,00:00, 3\n";
  ASSERT_EQ(symlink("../nowhere/day.csv", kDay), 0);
  EXPECT_EQ(0, on_stderr("err.txt", [&] { return run(three_days); }));
  EXPECT_EQ(read_file("err.txt"),
            "ERROR:data/141227_tap_40B18D57.csv is a link into a directory that does not exist: "
            "left as it is\n"
            "ERROR:data/141227_tap_40B18D57.csv not written (No such file or directory)\n");
  EXPECT_EQ("2014/12/26,00:00, 1.000000\n", read_file("data/141226_tap_40B18D57.csv"));
  EXPECT_EQ("2014/12/28,00:00, 3.000000\n", read_file("data/141228_tap_40B18D57.csv"));
  EXPECT_TRUE(exists("htdocs/141228_tap_40B18D57.csv.html"));
  EXPECT_NE(read_file(kRedirect).find("url=141228_tap_40B18D57.csv.html"), std::string::npos);
  EXPECT_NE(run_log().find("ERROR open for write :data/141227_tap_40B18D57.csv\n"
                           "averaging  data/141228_tap_40B18D57.csv\n"),
            std::string::npos);
  std::remove(kDay);

  fs::remove_all("data");
  mkdir("data", 0755);
  mkdir("data/log.txt", 0755);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(0, on_stderr("err.txt", [&] { return run(three_days); }));
    EXPECT_EQ(read_file("err.txt"),
              i == 0 ? "ERROR:data/log.txt cannot be written (Is a directory): summarising goes "
                       "on without it\n"
                     : "");
    EXPECT_EQ("2014/12/27,00:00, 2.000000\n", read_file(kDay));
    EXPECT_EQ("-- compress started (tap_40B18D57.csv)\ndone\n", console);
  }
  EXPECT_TRUE(exists(kDayPage));
  EXPECT_TRUE(exists(kRedirect));
  rmdir("data/log.txt");
}

// More days than one reading of the log gathers: every one is written, each page linked to the
// day before.
TEST_F(Compress, LogOfManyDaysIsWrittenWhole) {
  std::string log;
  std::tm day{};
  day.tm_year = 114;
  day.tm_mon = 0;
  day.tm_mday = 1;
  char line[64];
  for (int i = 0; i < 900; ++i) {
    std::tm d = day;
    d.tm_mday += i;
    std::mktime(&d);
    std::snprintf(line, sizeof line, "%04d/%02d/%02d,12:00, %d\n", d.tm_year + 1900, d.tm_mon + 1,
                  d.tm_mday, i);
    log += line;
  }
  ASSERT_EQ(0, run(log));
  const auto files = outputs();
  EXPECT_EQ(files.size(), 2u * 900 + 1);
  // Days 400 and 401 (2015/02/05 and 06) and the last (2016/06/18) read apart.
  EXPECT_EQ(prev_link(files.at("htdocs/150206_tap_40B18D57.csv.html")),
            "150205_tap_40B18D57.csv.html");
  std::string day401;
  for (int h = 0; h < 12; ++h) {
    std::snprintf(line, sizeof line, "2015/02/06,%02d:00, -1.0\n", h);
    day401 += line;
  }
  EXPECT_EQ(files.at("data/150206_tap_40B18D57.csv"), day401 + "2015/02/06,12:00, 401.000000\n");
  EXPECT_NE(files.at(kRedirect).find("url=160618_tap_40B18D57.csv.html"), std::string::npos);
}

}  // namespace
