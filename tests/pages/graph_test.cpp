/*
 * Checks the hourly bar-graph pages that graph_page makes from values in memory and csv2html makes
 * from a day's CSV file. Tests on the Graph fixture put a data file in place, run csv2html
 * directly or through draw, and read the page back. Where only scales and bars matter, drawn picks
 * the numbers out of the markup; where the whole page matters, its Shift_JIS bytes are converted
 * and compared with the UTF-8 text from graph_page_utf8. A kind number selects each column's
 * caption and scale, and a value of -1 stands for an hour without data.
 */
#include "pages/graph.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/pages_text.h"
#include "support/pty.h"

namespace {

constexpr char kData[] = "data/141227_tap_40B18D57.csv";
constexpr char kPage[] = "htdocs/141227_tap_40B18D57.csv.html";
constexpr char kPrev[] = "141226_tap_40B18D57.csv.html";

class Graph : public ::testing::Test {
 protected:
  // The cwd member is constructed before this body runs, so both directories are made inside the
  // temporary directory. kData and kPage are relative paths and depend on that.
  Graph() {
    mkdir("data", 0755);
    mkdir("htdocs", 0755);
  }
  // Hour lines "2014/12/27,hh:00, v[, v...]" for the given values, hour by hour.
  static std::string hours(const std::vector<std::vector<std::string>>& rows) {
    std::string text;
    // The row index is the hour and is not limited to 23, so a longer list gives stamps such as
    // 24:00. A first row of {"500", "20"} becomes "2014/12/27,00:00, 500, 20".
    for (std::size_t h = 0; h < rows.size(); ++h) {
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, "2014/12/27,%02zu:00", h);
      text += stamp;
      for (const std::string& v : rows[h]) text += ", " + v;
      text += "\n";
    }
    return text;
  }
  // Overwrites kData and kPage on each call, so one test can draw several pages in turn. The kinds
  // k2 and k3 matter only when valn reaches their column. The result is raw Shift_JIS.
  std::string draw(const std::string& data, int valn, int k1, int k2 = 8, int k3 = 8) {
    write_file(kData, data);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a string.
    EXPECT_EQ(0, csv2html(kData, kPage, valn, kPrev, k1, k2, k3));
    return read_file(kPage);
  }
  TempCwd cwd;
};

// The numbers of one column's block: bottom, top, min, max and the 24 bar heights.
struct Drawn {
  // -9 means the label was not found. No expected value in these tests is -9, so a missing label
  // shows up as a mismatch.
  int bottom = -9, top = -9, min = -9, max = -9;
  std::vector<int> heights;
};
// Searches from at and leaves at just past the key, so successive calls walk forward through the
// page. When the key is absent, at becomes npos and later searches from there fail too, each
// giving -9. atoi stops at the first character that is not part of the number.
int number_after(const std::string& page, std::size_t& at, const std::string& key) {
  at = page.find(key, at);
  if (at == std::string::npos) return -9;
  at += key.size();
  return std::atoi(page.c_str() + at);
}
// Each " bottom=" starts a column's block. The four labels must be read in the order they stand on
// the page, since number_after never looks back.
std::vector<Drawn> drawn(const std::string& page) {
  std::vector<Drawn> columns;
  for (std::size_t at = page.find(" bottom="); at != std::string::npos;
       at = page.find(" bottom=", at)) {
    Drawn d;
    d.bottom = number_after(page, at, " bottom=");
    d.top = number_after(page, at, " top=");
    d.min = number_after(page, at, " min=");
    d.max = number_after(page, at, " max=");
    const std::size_t next = page.find(" bottom=", at);
    // Bars count for this column only up to the next block. For the last column next is npos, and
    // a failed search also gives npos, which is not less than next, so the loop still ends.
    // number_after moves b past the key it has just found, so no bar is read twice.
    for (std::size_t b = at; (b = page.find("graph.gif\" height=", b)) < next;)
      d.heights.push_back(number_after(page, b, "graph.gif\" height="));
    columns.push_back(d);
  }
  return columns;
}

// Kinds outside the known ones, here 9 and -1, get the same 0 to 100 scale as kind 8. The second
// figure is a span, not a top: kind 2 runs from 50 to 70.
TEST(GraphScale, FixedScalePerKind) {
  struct Case {
    int kind;
    float bottom, span;
  };
  const Case cases[] = {{0, 0, 200}, {1, 0, 40},      {2, 50, 20}, {3, 0, 1000},
                        {4, 2, 2},   {5, 1000, 26.5}, {6, 0, 10},  {7, 0, 10},
                        {8, 0, 100}, {9, 0, 100},     {-1, 0, 100}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.bottom, sensor_value_ofs(c.kind)) << "kind " << c.kind;
    EXPECT_EQ(c.span, sensor_value_max(c.kind)) << "kind " << c.kind;
  }
}

// The page text straight from values: no data file, no page file.
TEST(GraphPage, TextFromValues) {
  // Fills all hours with -1 first, so hours and columns that a case leaves out count as missing
  // rather than as zero.
  const auto day = [](int y, int m, int d, std::vector<std::vector<float>> columns) {
    DayGraph g;
    g.year = y;
    g.month = m;
    g.day = d;
    for (auto& column : g.v) column.fill(-1.0f);
    for (std::size_t c = 0; c < columns.size(); ++c)
      for (std::size_t h = 0; h < columns[c].size(); ++h) g.v[c][h] = columns[c][h];
    return g;
  };
  // Hours not listed get height 0, which is also what a missing hour draws.
  const auto heights = [](std::vector<int> first) {
    std::array<int, 24> h{};
    for (std::size_t i = 0; i < first.size(); ++i) h[i] = first[i];
    return h;
  };
  struct Case {
    const char* what;
    DayGraph g;
    int valn;
    std::array<int, 3> kind;
    const char* heading;
    std::vector<GraphColumn> columns;
  };
  // Labels are rounded but heights are cut down: 35.5 W shows as 36, while 35.5 of 1000 is 3.55
  // percent and draws 3. Pressure 1013.25 is 13.25 above its bottom of 1000, half of the 26.5
  // span, so it draws 50. With no data at all the minimum stays at 99999 and the maximum at 0.
  const Case cases[] = {
      {"power, one hour missing",
       day(2014, 12, 27, {{35.5f, -1, 1500}}),
       1,
       {3, 8, 8},
       "2014年12月27日",
       {{"電力[W]</b><br>", 0, 1000, 36, 1500, heights({3, 0, 100})}}},
      {"nothing but missing hours",
       day(2014, 1, 5, {}),
       1,
       {3, 8, 8},
       "2014年1月5日",
       {{"電力[W]</b><br>", 0, 1000, 99999, 0, heights({})}}},
      {"plain values scale to their data",
       day(2015, 2, 3, {{37, 10}}),
       1,
       {6, 8, 8},
       "2015年2月3日",
       {{"値</b><br>", 0, 50, 10, 37, heights({74, 20})}}},
      {"three columns, each its own scale",
       day(2014, 6, 30, {{500, 1000}, {20, -1}, {1013.25f}}),
       3,
       {3, 1, 5},
       "2014年6月30日",
       {{"電力[W]</b><br>", 0, 1000, 500, 1000, heights({50, 100})},
        {"温度[℃]</b><br>", 0, 40, 20, 20, heights({50})},
        {"気圧[hPa]</b><br>", 1000, 1026, 1013, 1013, heights({50})}}},
      {"columns past valn are not drawn",
       day(2014, 6, 30, {{7, 9}, {1}}),
       1,
       {7, 1, 8},
       "2014年6月30日",
       {{"回数</b><br>", 0, 10, 7, 9, heights({70, 90})}}},
  };
  // One buffer serves all the cases, so the comparison holds only if graph_page starts it afresh
  // on each call.
  static FileOut f;
  for (const Case& c : cases) {
    graph_page(f, "tap_40B18D57", c.valn, kPrev, c.kind[0], c.kind[1], c.kind[2], c.g);
    ASSERT_FALSE(f.overflow) << c.what;
    EXPECT_EQ(graph_page_utf8(c.heading, "tap_40B18D57", kPrev, c.columns),
              sjis_to_utf8(std::string(f.buf.data(), f.len)))
        << c.what;
  }
}

// The page read back from a data file is the page drawn from the values it holds.
TEST_F(Graph, ReadGivesTheValuesDrawn) {
  // Values are indexed by column, then hour. Hour 1 of the second column is written as -1.0, and
  // hour 2 has no line at all; both must read as -1.
  write_file(kData, hours({{"500", "20", "3"}, {"1000", "-1.0", "4"}}));
  DayGraph g;
  ASSERT_TRUE(graph_read(kData, 3, g));
  EXPECT_EQ(2014, g.year);
  EXPECT_EQ(12, g.month);
  EXPECT_EQ(27, g.day);
  EXPECT_EQ(500.0f, g.v[0][0]);
  EXPECT_EQ(1000.0f, g.v[0][1]);
  EXPECT_EQ(-1.0f, g.v[1][1]);
  EXPECT_EQ(4.0f, g.v[2][1]);
  EXPECT_EQ(-1.0f, g.v[0][2]);
  static FileOut f;
  graph_page(f, "tap_40B18D57", 3, kPrev, 3, 1, 6, g);
  // The name given to graph_page above is what csv2html takes from the file name of kData, without
  // the date and the extension. Only then can the two pages match byte for byte.
  ASSERT_EQ(0, csv2html(kData, kPage, 3, kPrev, 3, 1, 6));
  EXPECT_EQ(read_file(kPage), std::string(f.buf.data(), f.len));
  EXPECT_FALSE(graph_read("data/141231_none.csv", 1, g));
}

TEST_F(Graph, WholePageInShiftJis) {
  const std::string page = draw(hours({{"35.500000"}, {"-1.0"}, {"1500.000000"}}), 1, 3);
  GraphColumn power{"電力[W]</b><br>", 0, 1000, 36, 1500, {}};
  power.heights[0] = 3;
  power.heights[2] = 100;
  EXPECT_EQ(graph_page_utf8("2014年12月27日", "tap_40B18D57", kPrev, {power}), sjis_to_utf8(page));
  // The blanks between the links are ideographic spaces, not ASCII ones.
  EXPECT_NE(page.find("</a>]\x81\x40\x81\x40[<a href=\"index.html\">"), std::string::npos);
}

TEST_F(Graph, CaptionsOfEveryKind) {
  const std::pair<int, std::string> kinds[] = {
      {0, "照度[Lux]</b><br>"}, {1, "温度[℃]</b><br>"}, {2, "湿度[％]</b><br>"},
      {3, "電力[W]</b><br>"},   {4, "電圧[V]</b><br>"}, {5, "気圧[hPa]</b><br>"},
      {6, "値</b><br>"},        {7, "回数</b><br>"},    {9, ""}};
  // The search runs from the column number to " bottom=", so any extra text after the caption
  // fails, including for kind 9, whose caption is empty.
  for (const auto& [kind, caption] : kinds) {
    const std::string page = sjis_to_utf8(draw(hours({{"1"}}), 1, kind));
    EXPECT_NE(page.find("<b>[1] " + caption + " bottom="), std::string::npos) << "kind " << kind;
  }
  // The symbols that look alike in other encodings.
  const std::string temperature = draw(hours({{"1"}}), 1, 1);
  // Compared as raw bytes, so the outcome does not depend on how sjis_to_utf8 maps these symbols.
  EXPECT_NE(temperature.find("\x89\xb7\x93\x78[\x81\x8e]"), std::string::npos);
  const std::string humidity = draw(hours({{"1"}}), 1, 2);
  EXPECT_NE(humidity.find("\x8e\xbc\x93\x78[\x81\x93]"), std::string::npos);
}

TEST_F(Graph, ScalesAndBars) {
  struct Case {
    const char* what;
    int kind;
    std::vector<std::string> values;  // hours 0, 1, ...
    int bottom, top, min, max;
    std::vector<int> heights;  // of the same hours; the others must be 0
  };
  // Kind 6 takes its top from the largest value: 37 gives 50, so the bars are 37/50 = 74 and 10/50
  // = 20. A largest value of exactly 10 moves up to 20. Other kinds keep a fixed scale: with kind
  // 2, 45 lies below the bottom of 50 and draws 0, while 60 is 10 of a span of 20 and draws 50.
  const Case cases[] = {
      {"power above the span is cut to 100",
       3,
       {"1500", "-1.0", "35"},
       0,
       1000,
       35,
       1500,
       {100, 0, 3}},
      {"pressure", 5, {"1013.25"}, 1000, 1026, 1013, 1013, {50}},
      {"below the bottom", 2, {"45", "60"}, 50, 70, 45, 60, {0, 50}},
      {"plain value 37 scales to 50", 6, {"37", "10"}, 0, 50, 10, 37, {74, 20}},
      {"plain value 0.4 scales to 10", 6, {"0.4"}, 0, 10, 0, 0, {4}},
      {"plain value 10 scales to 20", 6, {"10"}, 0, 20, 10, 10, {50}},
      {"plain value 250000 stays; min never above 99999",
       6,
       {"250000", "125000"},
       0,
       250000,
       99999,
       250000,
       {100, 50}},
      {"plain value without data", 6, {"-1.0"}, 0, 10, 99999, 0, {0}},
      {"count", 7, {"12.000000", "5"}, 0, 10, 5, 12, {100, 50}},
      {"all missing", 3, {"-1.0", "-1.0"}, 0, 1000, 99999, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& v : c.values) rows.push_back({v});
    const auto columns = drawn(draw(hours(rows), 1, c.kind));
    ASSERT_EQ(1u, columns.size()) << c.what;
    const Drawn& d = columns[0];
    EXPECT_EQ(c.bottom, d.bottom) << c.what;
    EXPECT_EQ(c.top, d.top) << c.what;
    EXPECT_EQ(c.min, d.min) << c.what;
    EXPECT_EQ(c.max, d.max) << c.what;
    // Padding to 24 also checks the number of bars, since the vectors compare equal only at the
    // same length.
    std::vector<int> expected(c.heights);
    expected.resize(24, 0);
    EXPECT_EQ(expected, d.heights) << c.what;
  }
}

// Ten lines of 100 to 1000 W on the 0 to 1000 scale give 10 to 100; the 14 hours without a line
// still get a bar of height 0.
TEST_F(Graph, ShortFileDrawsEmptyBarsAndAllHourLabels) {
  std::vector<std::vector<std::string>> rows;
  for (int h = 0; h < 10; ++h) rows.push_back({std::to_string(100 * (h + 1))});
  const std::string page = draw(hours(rows), 1, 3);
  const auto columns = drawn(page);
  ASSERT_EQ(1u, columns.size());
  EXPECT_EQ((std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 0, 0,
                              0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   0, 0}),
            columns[0].heights);
  // Hour labels are padded to two characters with a blank, hence " 0".
  EXPECT_NE(page.find("<font size=1> 0</font>"), std::string::npos);
  EXPECT_NE(page.find("<font size=1>23</font>"), std::string::npos);
}

// The same height can come from different scales: 500 of 1000 W and 20 of 40 degrees both draw 50.
// The third column's largest value is 4, so its top is 10 and 3 draws 30.
TEST_F(Graph, ColumnsInOrderWithTheirOwnScales) {
  const std::string page = draw(hours({{"500", "20", "3"}, {"1000", "-1.0", "4"}}), 3, 3, 1, 6);
  const auto columns = drawn(page);
  ASSERT_EQ(3u, columns.size());
  EXPECT_EQ((std::vector<int>{50, 100}),
            std::vector<int>(columns[0].heights.begin(), columns[0].heights.begin() + 2));
  EXPECT_EQ((std::vector<int>{50, 0}),
            std::vector<int>(columns[1].heights.begin(), columns[1].heights.begin() + 2));
  EXPECT_EQ(10, columns[2].top);
  EXPECT_EQ((std::vector<int>{30, 40}),
            std::vector<int>(columns[2].heights.begin(), columns[2].heights.begin() + 2));
  const std::string text = sjis_to_utf8(page);
  EXPECT_NE(text.find("[1] 電力[W]"), std::string::npos);
  EXPECT_NE(text.find("[2] 温度[℃]"), std::string::npos);
  EXPECT_NE(text.find("[3] 値"), std::string::npos);
}

TEST_F(Graph, HeadingDateAndName) {
  struct Case {
    const char* data_path;
    std::string content;
    const char* heading;
    const char* name;
  };
  // Months and days lose their leading zeros in the heading. The name is what follows the date and
  // underscore, without the extension, and holds at most 16 characters.
  const Case cases[] = {
      {"data/140105_tap_40B18D57.csv", "2014/01/05,00:00, 1\n", "2014年1月5日", "tap_40B18D57"},
      // A name longer than the heading holds is cut, not overrun.
      {"data/140105_tap_40B18D57_and_more.csv", "2014/01/05,00:00, 1\n", "2014年1月5日",
       "tap_40B18D57_and"},
      // The date of the last line read wins over the file name.
      {"data/141227_x.csv", "2014/12/27,00:00, 1\n2015/02/03,01:00, 2\n", "2015年2月3日", "x"},
      // With no line at all the date comes from the file name.
      {"data/141227_tap_40B18D57.csv", "", "2014年12月27日", "tap_40B18D57"},
  };
  for (const Case& c : cases) {
    write_file(c.data_path, c.content);
    ASSERT_EQ(0, csv2html(c.data_path, kPage, 1, kPrev, 3, 8, 8));
    const std::string page = sjis_to_utf8(read_file(kPage));
    EXPECT_NE(page.find(std::string("<h3>") + c.heading + "</h3>"), std::string::npos)
        << c.data_path;
    // Including the closing tag makes the match exact, so a name cut too late fails as well.
    EXPECT_NE(page.find(std::string("<h2>") + c.name + "</h2>"), std::string::npos) << c.data_path;
  }
}

TEST_F(Graph, OpeningFailures) {
  {
    // The inner block ends this capture of standard output before the second one starts.
    CaptureFd out(1);
    EXPECT_EQ(-1, csv2html("data/141231_none.csv", kPage, 1, kPrev, 3, 8, 8));
    EXPECT_EQ("ERROR open for read :data/141231_none.csv\n", out.finish());
    // A missing data file must not leave a page behind, not even an empty one.
    EXPECT_FALSE(std::ifstream(kPage).good());
  }
  write_file(kData, hours({{"1"}}));
  mkdir(kPage, 0755);  // a directory cannot be opened for writing
  CaptureFd out(1);
  EXPECT_EQ(-2, csv2html(kData, kPage, 1, kPrev, 3, 8, 8));
  EXPECT_EQ(std::string("ERROR to write : ") + kPage + "\n", out.finish());
}

TEST_F(Graph, OddDataFileStaysBounded) {
  // Values no summarising writes, and more than 24 lines: the page stays well-formed.
  std::vector<std::vector<std::string>> rows = {{"inf"}, {"nan"}, {"1e30"}, {"-1e30"}, {"junk"}};
  // With the five odd rows this makes 35 lines, stamped up to 34:00, yet exactly 24 bars may come
  // out.
  for (int h = 0; h < 30; ++h) rows.push_back({"500"});
  const auto columns = drawn(draw(hours(rows), 1, 6));
  ASSERT_EQ(1u, columns.size());
  EXPECT_EQ(24u, columns[0].heights.size());
  // Converting inf, nan or 1e30 to int is undefined in C++, so a height has to be brought into 0
  // to 100 before it becomes an integer.
  for (int h : columns[0].heights) EXPECT_TRUE(h >= 0 && h <= 100) << h;
}

}  // namespace
