#include "pages/file_out.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/pty.h"

namespace {

namespace fs = std::filesystem;

FileOut& content(const std::string& text) {
  static FileOut o;
  out_reset(o);
  out_puts(o, text.c_str());
  return o;
}

ino_t inode(const char* path) {
  struct stat st {};
  stat(path, &st);
  return st.st_ino;
}

std::size_t entries() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(".")) ++n;
  return n;
}

TEST(FileOut, ReplacementsOfEveryKind) {
  TempCwd cwd;
  // New, then replaced: the name is given a new file each time.
  EXPECT_EQ(0, replace_file("page.html", content("one\r\n"), false));
  EXPECT_EQ("one\r\n", read_file("page.html"));
  const ino_t first = inode("page.html");
  EXPECT_EQ(0, replace_file("page.html", content("two\r\n"), false));
  EXPECT_EQ("two\r\n", read_file("page.html"));
  EXPECT_NE(first, inode("page.html"));
  // The same content is left where it is when asked, and written anew when not.
  const ino_t second = inode("page.html");
  EXPECT_EQ(0, replace_file("page.html", content("two\r\n"), true));
  EXPECT_EQ(second, inode("page.html"));
  EXPECT_EQ(0, replace_file("page.html", content("two\r\n"), false));
  EXPECT_NE(second, inode("page.html"));
  // Content that did not fit is never put in place.
  FileOut& big = content("three");
  big.overflow = true;
  EXPECT_EQ(-2, replace_file("page.html", big, false));
  EXPECT_EQ("two\r\n", read_file("page.html"));
  // Names that cannot take a file.
  mkdir("dir.html", 0755);
  EXPECT_EQ(-1, replace_file("dir.html", content("x"), false));
  EXPECT_EQ(-1, replace_file("missing/page.html", content("x"), false));
  // A FIFO at the name holds nothing up and is replaced.
  ASSERT_EQ(0, mkfifo("fifo.html", 0644));
  EXPECT_EQ(0, replace_file("fifo.html", content("four"), true));
  EXPECT_EQ("four", read_file("fifo.html"));
  EXPECT_EQ(3u, entries()) << "a temporary file was left";
}

TEST(FileOut, AbandonedReplacementLeavesNothing) {
  TempCwd cwd;
  write_file("day.csv", "old\n");
  {
    Replacement r;
    ASSERT_TRUE(replace_open(r, "day.csv"));
    Replacement fresh;
    ASSERT_TRUE(replace_open(fresh, "new.csv"));
  }
  EXPECT_EQ("old\n", read_file("day.csv"));
  EXPECT_EQ(1u, entries());
}

}  // namespace

namespace {

bool is_link(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Users link pages into a web root: the link stays, its target gets the new content.
TEST(FileOut, ReplacedLinkStaysALink) {
  TempCwd cwd;
  ASSERT_EQ(mkdir("www", 0755), 0);
  ASSERT_EQ(mkdir("www/pages", 0755), 0);
  write_file("www/status.html", "old\r\n");
  write_file("www/pages/day.html", "old\r\n");
  struct Case {
    const char* what;
    const char* name;
    std::string target;  // what the link points at
    const char* file;    // the file that must get the content
  } cases[] = {
      {"relative link", "status.html", "www/status.html", "www/status.html"},
      {"absolute link", "abs.html", fs::absolute("www/status.html").string(), "www/status.html"},
      {"link to a link", "chain.html", "abs.html", "www/status.html"},
      {"link from a directory below", "www/day.html", "pages/day.html", "www/pages/day.html"},
      {"link to a file not made yet", "new.html", "www/new.html", "www/new.html"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(symlink(c.target.c_str(), c.name), 0);
    const std::string text = "new " + std::to_string(++n) + "\r\n";
    ASSERT_EQ(0, replace_file(c.name, content(text), true));
    EXPECT_TRUE(is_link(c.name)) << "the link was replaced by a file";
    EXPECT_EQ(read_file(c.file), text);
    EXPECT_EQ(read_file(c.name), text);
  }
  for (const char* dir : {".", "www", "www/pages"})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path() << " was left";
}

}  // namespace
