// The fast log reader must read every line, good or bad, exactly as the library's
// fscanf/sscanf patterns do, and leave the stream at the same byte.
#include "pages/log_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/pty.h"

namespace {

constexpr const char* kValuePattern[] = {"%f", "%f,%f", "%f,%f,%f"};

// The reference: the standard library on a buffered stream.
struct Reference {
  std::FILE* f;
  int stamp(LogStamp& s) {
    return std::fscanf(f, "%d/%d/%d,%d:%d,", &s.year, &s.month, &s.day, &s.hour, &s.minute);
  }
  std::string rest() {
    std::string text;
    for (int c; (c = std::getc(f)) != EOF && c != '\n';)
      if (text.size() < kLogRestMax) text += static_cast<char>(c);
    text = text.substr(0, std::min(text.find('\r'), text.size()));
    return text.substr(0, std::min(text.find('\0'), text.size()));
  }
};

int reference_values(const char* text, int valn, LogValues& v) {
  v.fill(-1.0f);
  int n = 0;
  switch (valn) {
    case 1:
      n = std::sscanf(text, kValuePattern[0], &v[0]);
      break;
    case 2:
      n = std::sscanf(text, kValuePattern[1], &v[0], &v[1]);
      break;
    default:
      n = std::sscanf(text, kValuePattern[2], &v[0], &v[1], &v[2]);
      break;
  }
  return std::max(n, 0);
}

std::string stamp_text(const LogStamp& s) {
  return std::to_string(s.year) + "/" + std::to_string(s.month) + "/" + std::to_string(s.day) +
         "," + std::to_string(s.hour) + ":" + std::to_string(s.minute);
}

// Walks `text` with both readers, comparing after every step.
void expect_same_reading(const std::string& text, const std::string& what) {
  TempCwd cwd;
  write_file("log.csv", text);
  auto reader = std::make_unique<LogReader>();
  ASSERT_TRUE(log_open(*reader, "log.csv"));
  Reference ref{std::fopen("log.csv", "r")};
  ASSERT_NE(ref.f, nullptr);
  // A second reader takes each line's values straight from its buffer.
  auto direct = std::make_unique<LogReader>();
  ASSERT_TRUE(log_open(*direct, "log.csv"));
  LogStamp a, b, c;
  for (int line = 0;; ++line) {
    SCOPED_TRACE(what + " line " + std::to_string(line));
    const int ra = ref.stamp(a);
    const int rb = log_read_stamp(*reader, b);
    ASSERT_EQ(ra, rb);
    ASSERT_EQ(stamp_text(a), stamp_text(b));
    ASSERT_EQ(std::ftell(ref.f), log_tell(*reader));
    ASSERT_EQ(ra, log_read_stamp(*direct, c));
    if (ra == EOF) break;
    const std::string expected = ref.rest();
    LogRest rest;
    log_read_rest(*reader, rest);
    ASSERT_EQ(expected, std::string(rest.data()));
    ASSERT_EQ(std::ftell(ref.f), log_tell(*reader));
    for (int valn = 1; valn <= kLogColumnsMax; ++valn) {
      LogValues va, vb;
      const int na = reference_values(rest.data(), valn, va);
      const int nb = log_scan_values(rest.data(), valn, vb);
      ASSERT_EQ(na, nb) << "values of [" << rest.data() << "] valn " << valn;
      ASSERT_EQ(0, std::memcmp(va.data(), vb.data(), sizeof va))
          << "values of [" << rest.data() << "] valn " << valn << ": " << va[0] << " " << vb[0]
          << " " << va[1] << " " << vb[1] << " " << va[2] << " " << vb[2];
    }
    const int valn = line % kLogColumnsMax + 1;
    LogValues va, vc;
    const int na = reference_values(rest.data(), valn, va);
    ASSERT_EQ(na, log_read_values(*direct, valn, vc)) << "direct values of [" << rest.data() << "]";
    ASSERT_EQ(0, std::memcmp(va.data(), vc.data(), sizeof va))
        << "direct values of [" << rest.data() << "] valn " << valn;
    ASSERT_EQ(std::ftell(ref.f), log_tell(*direct));
  }
  std::fclose(ref.f);
}

TEST(LogScan, OddLinesReadAsByThePatterns) {
  std::vector<std::string> lines = {
      "2014/12/27,10:05, 35, 12345, 67890",
      "2014/12/27,10:05,35,1.5e3,-2",
      "2014/12/27 10:05, 35",       // partial stamp: the hour becomes a value
      "12/27,10:05, 5",             // year 12, month 27, then stops
      "garbage, 5",                 // no stamp at all
      "",                           // blank lines are skipped by %d
      "   \t 2014/12/27,10:06, 7",  // leading blanks
      "+2014/+12/-3,+4:-5, +6",     // signs
      "-x/1/1,1:1, 1",              // a sign alone is consumed
      "- 5",                        //
      "2014/-/3,4:5, 6",            //
      "99999999999/1/1,1:1, 1",     // wraps like strtol narrowed to int
      "99999999999999999999/1/1,1:1, 1",
      "-99999999999999999999/1/1,1:1, 1",
      "2014/12/27,\n10:05, 7",        // %d skips the line end
      "2014/12/27,10:05",             // no comma after the minute
      "2014/12/27,10:05,\r",          // CR line end, no value
      "2014/12/27,10:05, 35\r",       //
      "2014/12/27,10:05,\r 35",       // the rest ends at CR
      "2014/12/27,10:05, 1e, 5",      // bare exponent
      "2014/12/27,10:05, 1e+x",       //
      "2014/12/27,10:05, .5,.25",     // leading dot
      "2014/12/27,10:05, 1.e5",       //
      "2014/12/27,10:05, 0x1p3, 0x",  // hex floats
      "2014/12/27,10:05, inf, nan, -infinity",
      "2014/12/27,10:05, nan(12)",             //
      "2014/12/27,10:05, 1e50, 1e-50, 1e-40",  // out of range, subnormal
      "2014/12/27,10:05, 5inf, 1.2.3",         //
      "2014/12/27,10:05, 00012, 00x1",         //
      "2014/12/27,10:05, 3.4028235e38, 3.4028236e38",
      "2014/12/27,10:05, 0.1000000000000000055511151231257827021181583404541015625",
      "2014/12/27,10:05, 35 , 12",  // blank before the comma ends the values
      "2014/12/27,10:05, +-5",      //
      "2014/12/27,10:05, -0",       //
  };
  lines.push_back(std::string("2014/12/27,10:05, 3") + '\0' + "5, 4");  // NUL ends the text
  lines.push_back("2014/12/27,10:05, " + std::string(300, '7'));        // cut to 255 characters
  lines.push_back("2014/12/27,10:05," + std::string(254, ' ') + "12");  // value beyond the cut
  lines.push_back(std::string(5000, 'x').append(", 5"));  // longer than the first block
  lines.push_back("2014/12/27,10:05, 35");                // the last line has no line end
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i)
    text += lines[i] + (i + 1 < lines.size() ? "\n" : "");
  expect_same_reading(text, "table");
  expect_same_reading(text + "\n\n  \n", "trailing blanks");
  expect_same_reading("2014/12", "cut short");
  expect_same_reading("-", "sign at the end");
  expect_same_reading("", "empty");
}

// Random lines built from the pieces that matter to the patterns; the seed is in the trace.
std::string random_line(std::mt19937& rng) {
  static const std::vector<std::string> kPieces = {
      "2014", "12", "27",  "10",  "05",       "/",    "/",     ",",           ":",  ",",   " ",
      "\t",   "\r", "+",   "-",   ".",        "e",    "E",     "x",           "0x", "inf", "nan",
      "35",   "0",  "007", "1.5", "-2.25e-3", "1e40", "1e-45", "99999999999", "a",  "\n"};
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> piece(0, static_cast<int>(kPieces.size()) - 1);
  std::uniform_int_distribution<int> count(0, 12);
  std::uniform_real_distribution<double> value(-50, 5000);
  std::string line;
  if (kind(rng) < 6) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "2014/%02d/%02d,%02d:%02d,", 1 + count(rng), 1 + count(rng),
                  count(rng), count(rng));
    line = stamp;
    for (int k = 0, n = count(rng) % 4; k < n; ++k) {
      char v[64];
      std::snprintf(v, sizeof v, k ? ", %.*f" : " %.*f", count(rng) % 7, value(rng));
      line += v;
    }
  }
  for (int k = 0, n = count(rng) % (kind(rng) < 5 ? 2 : 12); k < n; ++k)
    line.insert(std::uniform_int_distribution<std::size_t>(0, line.size())(rng),
                kPieces[piece(rng)]);
  return line;
}

TEST(LogScan, RandomLinesReadAsByThePatterns) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    std::string text;
    for (int i = 0; i < 1500; ++i) text += random_line(rng) + "\n";
    expect_same_reading(text, "seed " + std::to_string(seed));
  }
}

TEST(LogScan, SeekAndTellFollowTheFile) {
  TempCwd cwd;
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += "2014/12/27,10:" + std::to_string(i % 60) + ", " + std::to_string(i) + "\n";
  write_file("log.csv", text);
  auto reader = std::make_unique<LogReader>();
  ASSERT_TRUE(log_open(*reader, "log.csv"));
  EXPECT_EQ(static_cast<off_t>(text.size()), log_length(*reader));
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    const off_t at = std::uniform_int_distribution<off_t>(0, static_cast<off_t>(text.size()))(rng);
    log_seek(*reader, at);
    ASSERT_EQ(at, log_tell(*reader));
    log_skip_line(*reader);
    const std::size_t nl = text.find('\n', static_cast<std::size_t>(at));
    const off_t next =
        nl == std::string::npos ? static_cast<off_t>(text.size()) : static_cast<off_t>(nl) + 1;
    ASSERT_EQ(next, log_tell(*reader)) << "from " << at;
    LogStamp s;
    const int r = log_read_stamp(*reader, s);
    if (next == static_cast<off_t>(text.size())) {
      EXPECT_EQ(EOF, r);
    } else {
      EXPECT_EQ(5, r);
      LogRest rest;
      log_read_rest(*reader, rest);
      const std::size_t comma = text.rfind(',', text.find('\n', static_cast<std::size_t>(next)));
      EXPECT_EQ(text.substr(comma + 1, text.find('\n', comma) - comma - 1), rest.data());
    }
  }
}

// A log past 2 GiB (a hole, so it costs no disk) is measured and read at its end, also where
// a long has 32 bits.
TEST(LogScan, OffsetsPastTwoGigabytes) {
  TempCwd cwd;
  constexpr off_t kHole = off_t{3} << 30;
  const std::string line = "2040/01/01,09:05, 35, 12345, 67890\n";
  {
    const int fd = ::open("log.csv", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, line.data(), line.size(), kHole), static_cast<ssize_t>(line.size()));
    ::close(fd);
  }
  auto reader = std::make_unique<LogReader>();
  ASSERT_TRUE(log_open(*reader, "log.csv"));
  const off_t len = log_length(*reader);
  ASSERT_EQ(len, kHole + static_cast<off_t>(line.size()));
  log_seek(*reader, kHole);
  EXPECT_EQ(log_tell(*reader), kHole);
  LogStamp s;
  ASSERT_EQ(log_read_stamp(*reader, s), 5);
  EXPECT_EQ(s.year, 2040);
  EXPECT_EQ(s.minute, 5);
  LogRest rest;
  log_read_rest(*reader, rest);
  EXPECT_STREQ(rest.data(), " 35, 12345, 67890");
  EXPECT_EQ(log_tell(*reader), len);
  EXPECT_EQ(log_read_stamp(*reader, s), EOF);
}

}  // namespace
