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

namespace {

// A link is followed only where a file may stand: to a regular file or a free name in an
// existing directory, through as many links as the system itself follows.  Anything else is
// refused with an "ERROR:" line and left exactly as it was.
TEST(FileOut, LinksToWhatIsNoFileAreRefused) {
  TempCwd cwd;
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  ASSERT_EQ(mkdir("dir", 0755), 0);
  // A chain the system follows to its end (longer than any fixed few), and one it does not.
  write_file("chain_end", "old\n");
  const auto chain = [](const std::string& stem, int links) {
    std::string to = "chain_end";
    for (int i = links; i >= 1; --i) {
      const std::string name = stem + std::to_string(i);
      EXPECT_EQ(symlink(to.c_str(), name.c_str()), 0);
      to = name;
    }
    return to;
  };
  const std::string followed = chain("f", 30);
  const std::string too_long = chain("t", 45);

  EXPECT_EQ(0, replace_file(followed.c_str(), content("new\n"), false));
  EXPECT_EQ(read_file("chain_end"), "new\n");
  EXPECT_TRUE(is_link(followed.c_str()));
  EXPECT_TRUE(is_link("f30"));

  struct Case {
    const char* what;
    const char* target;  // of the link "page.html"; nullptr: too_long is used
    const char* said;
  } cases[] = {
      {"a FIFO", "fifo", "is a link to something that is not a regular file"},
      {"a directory", "dir", "is a link to something that is not a regular file"},
      {"a missing directory", "gone/page.html", "is a link into a directory that does not exist"},
      {"a chain longer than the system follows", nullptr,
       "is a chain of links longer than the system follows"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string page = "page" + std::to_string(++n) + ".html";
    ASSERT_EQ(symlink(c.target ? c.target : too_long.c_str(), page.c_str()), 0);
    CaptureFd err(2);
    EXPECT_EQ(-1, replace_file(page.c_str(), content("x\n"), false));
    EXPECT_EQ(-1, replace_file(page.c_str(), content("x\n"), false));
    EXPECT_EQ(err.finish(), "ERROR:" + page + " " + c.said + ": left as it is\n")
        << "said other than once";
    EXPECT_TRUE(is_link(page.c_str()));
  }
  struct stat st {};
  ASSERT_EQ(lstat("fifo", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_directory("dir") && fs::is_empty("dir"));
  EXPECT_FALSE(fs::exists("gone"));
  EXPECT_EQ(read_file("chain_end"), "new\n");
  for (int i = 1; i <= 45; ++i) EXPECT_TRUE(is_link(("t" + std::to_string(i)).c_str())) << i;
  for (const auto& e : fs::directory_iterator("."))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path() << " was left";
}

// A temporary name that a stopped replacement left is removed, and said so.
TEST(FileOut, LeftoverTemporaryNameIsRemoved) {
  TempCwd cwd;
  ASSERT_EQ(mkdir("data", 0755), 0);
  write_file("data/.replace.tmp", "new list\n");
  CaptureFd err(2);
  EXPECT_TRUE(replace_clear_leftover("data"));
  EXPECT_FALSE(replace_clear_leftover("data"));
  EXPECT_FALSE(replace_clear_leftover("."));
  EXPECT_EQ(err.finish(),
            "ERROR:Removed data/.replace.tmp, left by a replacement that was cut off\n");
  EXPECT_FALSE(fs::exists("data/.replace.tmp"));
}

}  // namespace
