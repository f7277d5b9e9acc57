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
