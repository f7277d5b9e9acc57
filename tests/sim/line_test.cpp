/*
 * Checks the terminal pair that sim_line_open makes and the symbolic link that can name a slave
 * device: bytes must cross from slave to master unchanged, and the link calls must neither
 * overwrite a plain file nor remove a link that points elsewhere.
 */
#include "sim/line.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include "support/pty.h"

namespace fs = std::filesystem;

namespace {

TEST(SimLine, OpensARawPairThatCarriesBytes) {
  SimLine l;
  std::string err;
  ASSERT_TRUE(sim_line_open(l, err)) << err;
  EXPECT_EQ(l.slave_name.rfind("/dev/pts/", 0), 0u) << l.slave_name;
  const char sent[] = "\x7E\x00\x04\x08\x01\n\r";  // raw: no newline translation
  // sizeof minus 1 drops the terminator; strlen would stop at the 00 inside the data.
  ASSERT_EQ(write(l.slave, sent, sizeof sent - 1), static_cast<ssize_t>(sizeof sent - 1));
  pollfd p{l.master, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  char got[16] = {};
  const ssize_t n = read(l.master, got, sizeof got);
  EXPECT_EQ(std::string(got, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            std::string(sent, sizeof sent - 1));
  sim_line_close(l);
  EXPECT_EQ(l.master, -1);
}

TEST(SimLine, LinkReplacesOnlyAnOldLinkAndIsRemovedOnlyWhileOurs) {
  TempCwd dir;
  std::string err;
  ASSERT_TRUE(sim_link_make("tty", "/dev/pts/98", err)) << err;
  ASSERT_TRUE(sim_link_make("tty", "/dev/pts/99", err)) << err;  // an old run's link
  EXPECT_EQ(fs::read_symlink("tty"), "/dev/pts/99");

  sim_link_remove("tty", "/dev/pts/98");  // moved on to another run: left alone
  EXPECT_TRUE(fs::is_symlink("tty"));
  sim_link_remove("tty", "/dev/pts/99");
  // symlink_status looks at the link itself; a plain exists would follow it and also report false
  // for a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status("tty")));

  write_file("plain", "keep");
  EXPECT_FALSE(sim_link_make("plain", "/dev/pts/99", err));
  EXPECT_NE(err.find("not a symbolic link"), std::string::npos) << err;
  EXPECT_EQ(read_file("plain"), "keep");
}

}  // namespace
