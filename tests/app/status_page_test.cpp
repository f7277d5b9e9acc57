/*
 * Checks the HTML status page that htmlOut writes to examples/htdocs/index.html from the tap
 * table. In the fixture, setTap fills slots of t and page() creates the redirect pages, hands the
 * table's columns to htmlOut and reads the file back, while the StatusRow test asks statusRowOut
 * for a single row without any file. A tap's flag picks its look: 1 for answered, 0 for heard,
 * negative for silent. Expected text is kept as raw Shift_JIS bytes, and fromShiftJis converts a
 * page to UTF-8 where words are searched for. Later tests cover links, escaping and pages that
 * cannot be written.
 */
#include "app/status_page.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/tap_list.h"
#include "app/tap_log.h"
#include "app_fixture.h"
#include "support/file_limit.h"

namespace {

// The heading carries a fixed date and time, so whole-page comparisons hold only while the code
// under test sees that clock. A \x escape takes in every hex digit after it, so the character
// following the Shift_JIS bytes must not be one; '<' ends them here.
const std::string kHead =
    "<head><title>ZigBee Smart Plugs</title>\r\n"
    "<meta http-equiv=\"refresh\" content=10>\r\n"
    "<meta http-equiv=\"Content-type\" content=\"text/html; charset=Shift_JIS\">\r\n"
    "<meta name=\"viewport\" content=\"width=240, initial-scale=1.0, \">\r\n"
    "</head>\r\n"
    "<body>\r\n"
    "<center><h3>ZigBee Smart Plugs 2014/12/27 10:05<br>\r\n"
    "</h3><table bgcolor=\"aliceblue\" border=0>\r\n"
    "<tr><td bgcolor=\"lightgrey\" align=\"center\">\x83\x66\x83\x6f\x83\x43\x83\x58</td>"
    "<td bgcolor=\"lightgrey\" align=\"center\">\x8f\xf3\x91\xd4</td>"
    "<td bgcolor=\"lightgrey\" align=\"center\">\x90\xcf\x8e\x5a\x93\x64\x97\xcd\x97\xca</td>"
    "<td bgcolor=\"lightgrey\" align=\"center\">\x8f\xc1\x94\xef\x93\x64\x97\xcd</td>\r\n";
const std::string kTail =
    "</table></center><br>\r\n"
    "</body></html>\r\n";

// Converts the whole text in one iconv call. The checks are EXPECT, not ASSERT, because ASSERT
// returns without a value and cannot be used in a function that returns a string.
std::string fromShiftJis(const std::string& in) {
  iconv_t cd = iconv_open("UTF-8", "SHIFT_JIS");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // One input byte can grow to three: a half-width katakana is a single byte in Shift_JIS and
  // three in UTF-8.
  std::string out(in.size() * 3 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char* dst = out.data();
  std::size_t dstLeft = out.size();
  const std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  EXPECT_NE(rc, static_cast<std::size_t>(-1)) << "not valid Shift_JIS";
  // iconv lowers dstLeft by what it writes, so the difference is the length of the result; the
  // unused zero bytes are dropped.
  out.resize(out.size() - dstLeft);
  return out;
}

class StatusPageTest : public AppTest {
 protected:
  // page() reads its result from this directory, which htmlOut does not create: without it the
  // page cannot be written.
  void SetUp() override { std::filesystem::create_directories("examples/htdocs"); }

  // Leaves t.count alone, so the caller sets it, and a test can also fill a slot past the count.
  // Only the last address byte varies: 0x57 gives the 40B18D57 seen in rows and links, which is
  // made of bytes 4 to 7.
  void setTap(int i, uint8_t low, const char* name, int32_t flag, double powSum, double power,
              uint32_t elapsed) {
    const uint8_t addr[8] = {0x00, 0x13, 0xA2, 0x00, 0x40, 0xB1, 0x8D, low};
    std::memcpy(tapAddr(t, i), addr, 8);
    Tap& tap = t.tap[static_cast<std::size_t>(i)];
    std::snprintf(tap.name.data(), TAP_NAME_SIZE, "%s", name);
    tap.flag = flag;
    tap.powSum = powSum;
    tap.power = power;
    tap.elapsed = elapsed;
  }
  // The page as it is once every tap's log has been summarised (its redirect page written),
  // unless `summarised` is cleared.
  std::string page() {
    if (summarised) {
      std::filesystem::create_directories("htdocs");
      for (int i = 0; i < t.count; ++i)
        write_file("htdocs/" + std::string(tapLogName(tapAddr(t, i)).data()) + ".html", "");
    }
    const TapColumns c = tapColumns(t);
    htmlOut(c.ieee, c.name, c.powSum, c.power, c.elapsed, c.flag, t.count);
    return read_file("examples/htdocs/index.html");
  }
  // GoogleTest builds a new fixture object for each test, so clearing this affects only the test
  // that does it.
  bool summarised = true;
};

// The row of an answered tap: kitchen, 12345 Wh, 35 W, an hour of metering.
const std::string kKitchenRow =
    "<tr><td bgcolor=\"lavender\"><a href=\"tap_40B18D57.csv.html\">kitchen</a></td>\r\n"
    "<td rowspan=2 bgcolor=\"lightgreen\" align=\"center\">\x81\x9b</td>\r\n"
    "<td bgcolor=\"lavender\" align=\"center\">12 [kWh]</td>\r\n"
    "<td bgcolor=\"lavender\"><img src=\"graph.gif\" height=12 width=4><br>"
    "<img src=\"graph_bg.gif\"></td>"
    "<tr><td>40B18D57</td>\r\n"
    "<td align=\"center\">( 12345 [W] )</td>\r\n"
    "<td bgcolor=\"honeydew\" align=\"center\">  35 [W]</td>\r\n";

// A row's text straight from the tap's values, without the page or its file.
TEST(StatusRow, TextOfOneTap) {
  // The values of one tap and the exact row expected from them. No redirect page is created for
  // this test, yet the expected names are links: a row built from these values alone does not look
  // for the page.
  struct Case {
    const char* what;
    uint8_t low;
    const char* name;
    int32_t flag;
    double powSum, power;
    uint32_t elapsed;
    std::string text;
  };
  // The second cell spans two columns and two rows, taking the place of the energy, mean and power
  // cells; that is why a silent tap's second line holds nothing but its address.
  const std::string silentCells =
      "<td rowspan=2 bgcolor=\"pink\" align=\"center\">\x81\x7e</td>\r\n"
      "<td rowspan=2 colspan=2 align=\"center\" bgcolor=\"pink\">\x8e\xf3\x90\x4d\x92\x86</td>\r\n";
  const Case cases[] = {
      {"answered", 0x57, "kitchen", 1, 12345, 35, 3600, kKitchenRow},
      {"heard, no elapsed time yet, above 1000 W", 0x0A, "TAP_2", 0, 2500, 1500, 0,
       "<tr><td bgcolor=\"lavender\"><a href=\"tap_40B18D0A.csv.html\">TAP_2</a></td>\r\n"
       "<td rowspan=2 bgcolor=\"lightyellow\" align=\"center\">\x81\x7c</td>\r\n"
       "<td bgcolor=\"lavender\" align=\"center\">2 [kWh]</td>\r\n"
       "<td bgcolor=\"lavender\"><img src=\"graph.gif\" height=12 width=101><br>"
       "<img src=\"graph_bg.gif\"></td>"
       "<tr><td>40B18D0A</td>\r\n"
       "<td align=\"center\">( 0 [W] )</td>\r\n"
       "<td bgcolor=\"pink\" align=\"center\">1500 [W]</td>\r\n"},
      {"silent: no values", 0x59, "garage", -7, 999999, 1500, 60,
       "<tr><td bgcolor=\"lavender\"><a href=\"tap_40B18D59.csv.html\">garage</a></td>\r\n" +
           silentCells + "<tr><td>40B18D59</td>\r\n"},
      {"markup in the name, cut at 8 characters", 0x57, "<a&b\"c>de", -1, 0, 0, 0,
       "<tr><td bgcolor=\"lavender\"><a href=\"tap_40B18D57.csv.html\">"
       "&lt;a&amp;b&quot;c&gt;d</a></td>\r\n" +
           silentCells + "<tr><td>40B18D57</td>\r\n"},
  };
  // One buffer serves all the cases, so it is reset before each row; otherwise the comparison
  // would also see the rows written before.
  static FileOut f;
  for (const Case& c : cases) {
    const std::array<uint8_t, TAP_ADDR_SIZE> ieee = {0x00, 0x13, 0xA2, 0x00,
                                                     0x40, 0xB1, 0x8D, c.low};
    std::array<char, TAP_NAME_SIZE> name{};
    // Copies no terminator of its own: a shorter name ends at the zeros the array starts with, and
    // one as long as the array or longer fills it completely.
    std::memcpy(name.data(), c.name, std::min(std::strlen(c.name), name.size()));
    out_reset(f);
    statusRowOut(f, {ieee, name, c.powSum, c.power, c.elapsed, c.flag});
    EXPECT_EQ(c.text, std::string(f.buf.data(), f.len)) << c.what;
  }
}

TEST_F(StatusPageTest, NoTapsGivesHeaderAndTitlesOnly) {
  EXPECT_EQ(page(), kHead + kTail);
}

// The three looks in one page, compared whole, so the order of the rows and the text between them
// count too.
TEST_F(StatusPageTest, RowsOfAnsweredHeardAndSilentTaps) {
  t.count = 3;
  setTap(0, 0x57, "kitchen", 1, 12345, 35, 3600);
  setTap(1, 0x58, "TAP_2", 0, -1, 900, 7200);       // no energy reply yet: -0 [kWh]
  setTap(2, 0x59, "garage", -7, 999999, 1500, 60);  // silent: no values shown
  // For the second tap, -1 Wh is -0.001 kWh and, over 7200 s, a mean of -0.5 W; both print as -0,
  // the sign surviving because the values stay floating point. Its bar is 900 / 10 + 1 = 91 wide.
  EXPECT_EQ(page(),
            kHead + kKitchenRow +
                "<tr><td bgcolor=\"lavender\"><a href=\"tap_40B18D58.csv.html\">TAP_2</a></td>\r\n"
                "<td rowspan=2 bgcolor=\"lightyellow\" align=\"center\">\x81\x7c</td>\r\n"
                "<td bgcolor=\"lavender\" align=\"center\">-0 [kWh]</td>\r\n"
                "<td bgcolor=\"lavender\"><img src=\"graph.gif\" height=12 width=91><br>"
                "<img src=\"graph_bg.gif\"></td>"
                "<tr><td>40B18D58</td>\r\n"
                "<td align=\"center\">( -0 [W] )</td>\r\n"
                "<td bgcolor=\"lightyellow\" align=\"center\"> 900 [W]</td>\r\n"
                "<tr><td bgcolor=\"lavender\"><a href=\"tap_40B18D59.csv.html\">garage</a></td>\r\n"
                "<td rowspan=2 bgcolor=\"pink\" align=\"center\">\x81\x7e</td>\r\n"
                "<td rowspan=2 colspan=2 align=\"center\" bgcolor=\"pink\">"
                "\x8e\xf3\x90\x4d\x92\x86</td>\r\n"
                "<tr><td>40B18D59</td>\r\n" +
                kTail);
}

// The monitor writes the page from its table; a program written against the column arrays gets
// the same bytes: taps never heard or without a power yet, a name of all 8 characters, one not
// linked yet, a tap removed from the middle (the taps after it a slot up) and a slot past the
// count that still holds values.
TEST_F(StatusPageTest, TheTableAndItsColumnsGiveTheSamePage) {
  // Five taps, of which slot 1 is removed below. That leaves kitchen, 12345678, garage and tv in
  // slots 0 to 3, so a column that failed to move up with the others would show in the page.
  setTap(0, 0x57, "kitchen", 1, 12345, 35, 3600);
  setTap(1, 0x58, "gone", 1, 1, 1, 1);
  setTap(2, 0x0A, "12345678", 0, -1, TAP_POWER_UNKNOWN, 0);
  setTap(3, 0x59, "garage", -7, 999999, 1500, 60);
  setTap(4, 0x5A, "tv", 1, 20, 5, 7);
  t.count = 5;
  std::string list;
  for (int i = 0; i < t.count; ++i)
    list += listed_text(t.tap[static_cast<std::size_t>(i)].ieee) + " " +
            t.tap[static_cast<std::size_t>(i)].name.data() + "\n";
  write_file(TAP_LIST_FILE, list);
  TapListWhy why{};
  ASSERT_TRUE(tapListRemove(t, 1, why)) << why.data();
  ASSERT_EQ(t.count, 4);
  // Slot 6 lies past the count of 4; its values must reach neither page.
  setTap(6, 0x5B, "stale", 1, 9, 9, 9);
  std::filesystem::create_directories("htdocs");
  // Only kitchen and garage get a redirect page, so the other two names must end in </td> instead
  // of </a> below. page() is not used here because it would create one for every tap.
  for (const char* linked : {"htdocs/tap_40B18D57.csv.html", "htdocs/tap_40B18D59.csv.html"})
    write_file(linked, "");

  ASSERT_EQ(htmlOut(t), 0);
  const std::string fromTable = read_file("examples/htdocs/index.html");
  // Without this, a second call that wrote nothing would go unnoticed, as the first page would be
  // read again.
  std::filesystem::remove("examples/htdocs/index.html");
  const TapColumns c = tapColumns(t);
  ASSERT_EQ(htmlOut(c.ieee, c.name, c.powSum, c.power, c.elapsed, c.flag, t.count), 0);
  EXPECT_EQ(read_file("examples/htdocs/index.html"), fromTable);
  for (const char* shown : {">kitchen</a>", ">12345678</td>", ">garage</a>", ">tv</td>"})
    EXPECT_NE(fromTable.find(shown), std::string::npos) << shown;
  for (const char* hidden : {"gone", "stale", "40B18D58", "40B18D5B"})
    EXPECT_EQ(fromTable.find(hidden), std::string::npos) << hidden;
}

// The flags 1, 0 and -1 bring out all three status marks, and the silent tap its text. The last
// word searched for is the minus sign character, not the ASCII hyphen, which the page head
// contains anyway.
TEST_F(StatusPageTest, JapaneseTextsDecodeAsShiftJis) {
  t.count = 3;
  setTap(0, 1, "a", 1, 0, 0, 0);
  setTap(1, 2, "b", 0, 0, 0, 0);
  setTap(2, 3, "c", -1, 0, 0, 0);
  const std::string utf8 = fromShiftJis(page());
  for (const char* word : {"デバイス", "状態", "積算電力量", "消費電力", "受信中", "○", "×", "−"}) {
    EXPECT_NE(utf8.find(word), std::string::npos) << word;
  }
}

TEST_F(StatusPageTest, BarWidthAndColourFollowPower) {
  // The width is the whole tens of the power plus 1, at most 101: 89.9 gives 8 + 1 = 9 and 1500
  // stops at 101. The colour changes at 90 and at 990 and goes by the unrounded power, so 89.9 is
  // shown as 90 but keeps the colour of the lowest range.
  struct Case {
    double power;
    int width;
    const char* colour;
    const char* shown;
  } cases[] = {
      {0, 1, "honeydew", "   0"},
      {89, 9, "honeydew", "  89"},
      {89.9, 9, "honeydew", "  90"},
      {90, 10, "lightyellow", "  90"},
      {989, 99, "lightyellow", " 989"},
      {989.9, 99, "lightyellow", " 990"},
      {990, 100, "pink", " 990"},
      {1000, 101, "pink", "1000"},
      {1500, 101, "pink", "1500"},
      // No power reading yet: the page shows what it showed before one was logged as unknown.
      {TAP_POWER_UNKNOWN, 1, "honeydew", "   0"},
  };
  t.count = 1;
  for (const Case& c : cases) {
    setTap(0, 0x57, "p", 1, 0, c.power, 0);
    const std::string text = page();
    // The closing "><br>" matters: without it, width=1 would also be found in width=10 or
    // width=101.
    EXPECT_NE(text.find("width=" + std::to_string(c.width) + "><br>"), std::string::npos)
        << c.power;
    EXPECT_NE(text.find(std::string("<td bgcolor=\"") + c.colour + "\" align=\"center\">" +
                        c.shown + " [W]</td>\r\n"),
              std::string::npos)
        << c.power;
  }
}

// 5000 Wh over 0 s would be a division by zero; the page must show 0 instead.
TEST_F(StatusPageTest, MeanPowerIsZeroBeforeAnyElapsedTime) {
  t.count = 1;
  setTap(0, 0x57, "p", 1, 5000, 10, 0);
  EXPECT_NE(page().find("<td align=\"center\">( 0 [W] )</td>\r\n"), std::string::npos);
}

TEST_F(StatusPageTest, TapsSharingBytesFourToSevenShareLinkAndAddress) {
  t.count = 2;
  setTap(0, 0x57, "one", -1, 0, 0, 0);
  setTap(1, 0x57, "two", -1, 0, 0, 0);
  tapAddr(t, 1)[0] = 0x77;  // differs only before byte 4
  const std::string text = page();
  const std::string link = "<a href=\"tap_40B18D57.csv.html\">";
  const std::size_t first = text.find(link + "one");
  ASSERT_NE(first, std::string::npos);
  // Searching from the first hit also checks that the rows keep the order of the slots.
  EXPECT_NE(text.find(link + "two", first), std::string::npos);
  const std::string row = "<tr><td>40B18D57</td>\r\n";
  const std::size_t firstRow = text.find(row);
  // ASSERT, because npos + 1 wraps round to 0 and the search below would start over from the
  // beginning.
  ASSERT_NE(firstRow, std::string::npos);
  EXPECT_NE(text.find(row, firstRow + 1), std::string::npos);
}

// Before a tap's first summary its redirect page is not there: its name is no link until then.
TEST_F(StatusPageTest, NamesLinkOnlyToRedirectPagesThatExist) {
  // Keeps page() from creating the redirect pages, so the test decides which exist.
  summarised = false;
  t.count = 2;
  setTap(0, 0x57, "fridge", 1, 12345, 35, 3600);
  setTap(1, 0x58, "a<b", -1, 0, 0, 0);
  std::string text = page();
  EXPECT_EQ(text.find("<a href"), std::string::npos) << text;
  EXPECT_NE(text.find("<tr><td bgcolor=\"lavender\">fridge</td>\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("<tr><td bgcolor=\"lavender\">a&lt;b</td>\r\n"), std::string::npos) << text;

  std::filesystem::create_directories("htdocs");
  write_file("htdocs/tap_40B18D57.csv.html", "");
  // The same taps again, now with one redirect page present: only that name turns into a link, so
  // the files are looked up at each writing.
  text = page();
  EXPECT_NE(text.find("<a href=\"tap_40B18D57.csv.html\">fridge</a>"), std::string::npos) << text;
  EXPECT_EQ(text.find("tap_40B18D58.csv.html"), std::string::npos) << text;
}

// The 6 characters of this name become 21 once escaped and still appear in full: the limit of 8
// shown characters applies to the name before escaping.
TEST_F(StatusPageTest, MarkupInNamesIsEscaped) {
  t.count = 1;
  setTap(0, 0x57, "<b>&\"x", 1, 0, 0, 0);
  EXPECT_NE(page().find(">&lt;b&gt;&amp;&quot;x</a>"), std::string::npos);
}

// A page that cannot be written says why once, however often it is tried, and again after it
// has been written in between; nothing in its way is touched.
TEST_F(StatusPageTest, PageThatCannotBeWrittenSaysSoOnce) {
  const TapColumns c = tapColumns(t);
  const auto out = [&] { return htmlOut(c.ieee, c.name, c.powSum, c.power, c.elapsed, c.flag, 0); };
  // Each block puts one obstacle where the page should go. A lambda without captures converts to
  // the plain function pointer, so the blocks work on relative paths alone.
  struct Case {
    const char* what;
    void (*block)();
    const char* said;
  } cases[] = {
      {"a missing directory", [] { std::filesystem::remove_all("examples"); },
       "ERROR:Failed to write examples/htdocs/index.html (No such file or directory)\n"},
      {"a directory of its name",
       [] {
         // The page written just before must go first, since a directory cannot be created under
         // the name of an existing file.
         std::filesystem::remove("examples/htdocs/index.html");
         std::filesystem::create_directories("examples/htdocs/index.html");
       },
       "ERROR:Failed to write examples/htdocs/index.html (Is a directory)\n"},
      {"a link to a FIFO",
       [] {
         // Opening a FIFO for writing normally waits until something reads it, so a page written
         // straight through the link could hang the caller. ASSERT leaves only this lambda, not
         // the test.
         ASSERT_EQ(mkfifo("fifo", 0644), 0);
         std::filesystem::remove("examples/htdocs/index.html");
         // A link's target is resolved from the link's own directory, so ../../ leads from
         // examples/htdocs back to the fifo made above.
         std::filesystem::create_symlink("../../fifo", "examples/htdocs/index.html");
       },
       "ERROR:examples/htdocs/index.html is a link to something that is not a regular file: left "
       "as it is\n"
       "ERROR:Failed to write examples/htdocs/index.html (Operation not permitted)\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove_all("examples");
    std::filesystem::create_directories("examples/htdocs");
    // This write succeeds and so makes the next failure be reported again; without it, a case
    // could stay silent because of the one before.
    out();
    k.block();
    CaptureFd err(2);
    CaptureFd stdout_(1);
    // A page kept out by an obstacle still returns 0, unlike one cut short while being written,
    // which returns EOF in the full-disk test.
    EXPECT_EQ(out(), 0);
    EXPECT_EQ(out(), 0);
    EXPECT_EQ(err.finish(), k.said);
    EXPECT_EQ(stdout_.finish(), "");
  }
  // The FIFO lies outside examples, so it can be examined by its own name, without following the
  // link.
  struct stat st {};
  ASSERT_EQ(stat("fifo", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  std::remove("fifo");
}

TEST_F(StatusPageTest, FullDiskKeepsTheLastWholePage) {
  t.count = 2;
  setTap(0, 0x57, "fridge", 1, 12345, 35, 67890);
  setTap(1, 0x58, "tv", -1, 0, 0, 0);
  const std::string whole = page();
  ASSERT_FALSE(whole.empty());
  // Changes what the next page would say. Were it the same as the old one, a page wrongly replaced
  // could not be told from one that was kept.
  t.tap[1].flag = 1;
  const TapColumns c = tapColumns(t);
  // Writes stop 100 bytes into any file, as on a disk that fills up.
  EXPECT_EQ(with_file_limit(100,
                            [&] {
                              return htmlOut(c.ieee, c.name, c.powSum, c.power, c.elapsed, c.flag,
                                             t.count) == EOF;
                            }),
            1)
      << "the failed page was reported as written";
  EXPECT_EQ(read_file("examples/htdocs/index.html"), whole);
  // The redirect pages are in htdocs, not in examples/htdocs, so the page itself is the only name
  // that may be listed here.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("examples/htdocs"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"index.html"}) << "a temporary file was left";
  // With room again the page is replaced whole.
  EXPECT_NE(page(), whole);
}

}  // namespace
