/*
 * Checks a two-digit hex writer and the maker of redirect pages, whose output file is read back
 * and compared. The page tests share a fixture that sets up htdocs for each one, because pages are
 * written there by relative path. Names are passed as writable arrays, since the page maker may
 * shorten them in place.
 */
#include "pages/jump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "support/pages_text.h"
#include "support/pty.h"

namespace {

TEST(Hex2a, TwoUpperCaseDigitsAndNothingElse) {
  const std::pair<uint8_t, const char*> cases[] = {{0x00, "00"}, {0x0A, "0A"}, {0xFF, "FF"},
                                                   {0x40, "40"}, {0xB1, "B1"}, {0x9F, "9F"}};
  for (const auto& [v, text] : cases) {
    // The y shows that only two bytes are written: 0x0A must leave 0Ay, and a terminator after the
    // digits would cut that to 0A.
    char buf[4] = {'x', 'x', 'y', '\0'};
    EXPECT_EQ(buf, hex2a(v, buf));
    EXPECT_STREQ((std::string(text) + "y").c_str(), buf) << int(v);
  }
}

class Jump : public ::testing::Test {
 protected:
  // Members are built before this body runs, so cwd is in place when htdocs is made.
  Jump() { mkdir("htdocs", 0755); }
  TempCwd cwd;
};

TEST_F(Jump, RedirectPageBytes) {
  char name[] = "tap_40B18D57.csv";
  EXPECT_EQ(0, html_jump("141227_tap_40B18D57.csv.html", name));
  const std::string page = read_file("htdocs/tap_40B18D57.csv.html");
  EXPECT_EQ(redirect_page("141227_tap_40B18D57.csv.html"), page);
  EXPECT_NE(
      sjis_to_utf8(page).find("[<a href=\"141227_tap_40B18D57.csv.html\">ジャンプ</a>]　　[<a "
                              "href=\"index.html\">戻る</a>]<br>\r\n"),
      std::string::npos);
}

TEST_F(Jump, LongNameIsCutInPlace) {
  char name[] = "tap_40B18D57.csv.extra";
  html_jump("x.html", name);
  EXPECT_STREQ("tap_40B18D57.csv", name);
  EXPECT_TRUE(std::ifstream("htdocs/tap_40B18D57.csv.html").good());
  EXPECT_FALSE(std::ifstream("htdocs/tap_40B18D57.csv.extra.html").good());
}

TEST_F(Jump, RewritesAndFailsQuietly) {
  char name[] = "tap_40B18D57.csv";
  html_jump("a.html", name);
  html_jump("b.html", name);
  EXPECT_NE(read_file("htdocs/tap_40B18D57.csv.html").find("url=b.html"), std::string::npos);
  // No page directory: nothing written, nothing printed, 0.
  std::remove("htdocs/tap_40B18D57.csv.html");
  // rmdir takes only an empty directory, so this also shows that the two calls left no other file.
  ASSERT_EQ(0, rmdir("htdocs"));
  CaptureFd out(1), err(2);
  EXPECT_EQ(0, html_jump("c.html", name));
  EXPECT_EQ("", out.finish());
  EXPECT_EQ("", err.finish());
}

}  // namespace
