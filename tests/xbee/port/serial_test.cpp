/*
 * Runs the serial layer against pseudo-terminals: the test keeps the master side and plays the
 * device, while the code under test opens the slave by its name. The sci_* calls share one global
 * descriptor, xbeeComFd, and one input buffer; a single test uses XbeePort handles to show that
 * ports opened that way stay apart. The fixture resets the globals before a test and closes
 * whatever is open after it, so a test that puts its own descriptor in xbeeComFd has to take it
 * out again. Messages on standard error are compared word for word.
 */
#include "xbee/port/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "support/pty.h"
#include "xbee/compat.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops the fraction, so a wait of 59.9 ms reads as 59; lower bounds such as 59 for a 60
// ms timeout allow for that.
long elapsed_ms(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// True once the line holds unread input for the code under test.
bool input_waiting(const PtyPair& pty) {
  // Polls the slave, the end the code reads from, and consumes nothing. Tests call it before a
  // read with timeout 0 or a clear, which would otherwise race with the delivery of the bytes.
  pollfd p{pty.slave, POLLIN, 0};
  return poll(&p, 1, 1000) == 1;
}

// The globals of the serial layer outlive a test, so both ends of the fixture put them into a
// known state.
class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xbeeComFd = -1;
    xbee_com_port = 0;
    xbee_com_path.fill(0);
  }
  void TearDown() override {
    // A negative descriptor means no open port, which is how tests that close the port themselves
    // leave it.
    if (xbeeComFd >= 0) close_serial_port();
    // SerialNamingTest points this at a string it owns; the literal goes back in before that
    // string is destroyed.
    xbee_tty_prefix = "/dev/ttyS";
  }
  // Success is 0 here, while sci_init_path returns 1 and sci_init the port number.
  void open_pty() { ASSERT_EQ(open_serial_port(pty.slave_name.c_str()), 0); }
  PtyPair pty;
};

TEST_F(SerialTest, OpenAppliesRawLineAndCloseRestoresSettings) {
  termios before{};
  tcgetattr(pty.slave, &before);
  // Starts from the opposite of a raw line, with line editing, echo, signal keys and CR
  // translation on, so the cleared flags found later must be the work of the open.
  before.c_lflag |= ICANON | ECHO | ISIG;
  before.c_iflag |= ICRNL;
  before.c_oflag |= OPOST;
  before.c_cc[VMIN] = 1;
  cfsetispeed(&before, B38400);
  cfsetospeed(&before, B38400);
  tcsetattr(pty.slave, TCSANOW, &before);
  // tcsetattr reports success even if only part of the request was applied, so the reference for
  // the comparison after the close is what the driver really holds.
  tcgetattr(pty.slave, &before);

  open_pty();
  termios t{};
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_TRUE(t.c_cflag & CREAD);
  EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
  EXPECT_EQ(t.c_iflag, 0u);
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  // With both at 0 a read returns at once with whatever is there, so the timeouts cannot come from
  // the terminal driver.
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);

  EXPECT_EQ(close_serial_port(), 0);
  EXPECT_LT(xbeeComFd, 0);
  termios after{};
  // Settings belong to the device and not to a descriptor, so the test's own slave descriptor sees
  // what the close put back.
  tcgetattr(pty.slave, &after);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(0, std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc));
}

// Two ports open at once each keep their own line: the bytes that came on it, its descriptor and
// the settings it had before, which its close puts back on that device alone.
TEST_F(SerialTest, TwoPortsKeepTheirOwnLineBufferAndSettings) {
  PtyPair other;
  const auto set_speed = [](const PtyPair& line, speed_t speed) {
    termios t{};
    tcgetattr(line.slave, &t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(line.slave, TCSANOW, &t);
  };
  // The speeds differ from each other so that settings restored to the wrong device would show at
  // the end.
  set_speed(pty, B38400);
  set_speed(other, B4800);
  XbeePort a = xbee_port_new();
  XbeePort b = xbee_port_new();
  ASSERT_EQ(xbee_port_open(a, pty.slave_name.c_str()), 0);
  ASSERT_EQ(xbee_port_open(b, other.slave_name.c_str()), 0);

  ASSERT_TRUE(pty.write({0x7E, 0x01, 0x02}));
  ASSERT_TRUE(other.write({0x7E, 0x0A}));
  // Peek counts from 0 at the oldest unread byte: a holds 7E 01 02, so index 2 is 0x02. On b,
  // index 2 would be a third byte, which never comes, and the peek gives -1 with its two bytes
  // kept.
  EXPECT_EQ(xbee_port_peek(a, 2, 255), 0x02);
  EXPECT_EQ(xbee_port_peek(b, 1, 255), 0x0A);
  EXPECT_EQ(xbee_port_peek(b, 2, 20), -1);
  EXPECT_EQ(xbee_port_buffered(a), 3);
  EXPECT_EQ(xbee_port_buffered(b), 2);
  // Drops the 0x7E of a alone, so a goes on with 0x01 while b still starts at 0x7E.
  xbee_port_take(a, 1);
  EXPECT_EQ(xbee_port_getc(a, 0), 0x01);
  EXPECT_EQ(xbee_port_getc(b, 0), 0x7E);

  const Bytes out = {0x7E, 0x00, 0x01};
  EXPECT_EQ(xbee_port_write(b, out.data(), 3), 1);
  EXPECT_EQ(other.read_bytes(3, 1000), out);
  EXPECT_EQ(pty.drain(50), Bytes{});
  // Ports opened through handles leave the one behind the sci_* calls closed and its buffer empty.
  EXPECT_LT(xbeeComFd, 0);
  EXPECT_EQ(sci_buffered(), 0);

  EXPECT_EQ(xbee_port_close(a), 0);
  EXPECT_EQ(xbee_port_close(b), 0);
  termios t{};
  tcgetattr(pty.slave, &t);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
  tcgetattr(other.slave, &t);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B4800));
}

TEST_F(SerialTest, BytesBothWays) {
  open_pty();
  const Bytes out{0x7E, 0x00, 0x04, 0x08, 0x01, 0x56, 0x52, 0x4E, 0x0D, 0x0A};
  EXPECT_EQ(sci_write(out.data(), static_cast<uint8_t>(out.size())), 1);
  EXPECT_EQ(sci_write_check(), 1);
  EXPECT_EQ(pty.read_bytes(out.size(), 1000), out);

  const Bytes in{0x7E, 0xFF, 0x0A, 0x0D, 0x11, 0x13};
  // Holds CR, LF and the flow control characters 0x11 and 0x13, which a line that is not raw could
  // translate or swallow.
  pty.write(in);
  Bytes got;
  for (std::size_t i = 0; i < in.size(); i++) got.push_back(sci_read(255));
  EXPECT_EQ(got, in);
}

TEST_F(SerialTest, ReadTimeouts) {
  open_pty();
  auto t0 = Clock::now();
  EXPECT_EQ(sci_read(0), 0);
  EXPECT_LT(elapsed_ms(t0), 50);

  pty.write({0x42});
  ASSERT_TRUE(input_waiting(pty));
  t0 = Clock::now();
  EXPECT_EQ(sci_read(0), 0x42);
  EXPECT_LT(elapsed_ms(t0), 50);

  t0 = Clock::now();
  EXPECT_EQ(sci_read(255), 0);
  long waited = elapsed_ms(t0);
  EXPECT_GE(waited, 250);
  EXPECT_LT(waited, 800);
}

// sci_read gives 0 both for a received zero byte and for a timeout; a caller that must tell them
// apart needs sci_getc, which gives -1 for the timeout.
TEST_F(SerialTest, GetcTellsZeroByteFromTimeout) {
  open_pty();
  pty.write({0x00, 0x00});
  EXPECT_EQ(sci_getc(255), 0x00);
  EXPECT_EQ(sci_read(255), 0x00);
  EXPECT_EQ(sci_getc(20), -1);
  EXPECT_EQ(sci_read(20), 0);
}

TEST_F(SerialTest, ClearDiscardsPendingInput) {
  open_pty();
  pty.write({1, 2, 3});
  ASSERT_TRUE(input_waiting(pty));
  sci_clear();
  EXPECT_EQ(sci_getc(20), -1);
}

TEST_F(SerialTest, WriteThatCannotGoOnFailsInBoundedTime) {
  // A peer that does not read: a pipe with three bytes of room, too few for the frame (a pipe
  // takes a short write whole or not at all).  The write gives up after its bound with one line
  // for the first byte that stayed behind.
  int p[2];
  // Non-blocking, so a write without room fails at once and the waiting measured below is that of
  // sci_write itself.
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  ASSERT_GT(fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  std::string fill(4096 - 3, 'f');
  ASSERT_EQ(write(p[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  xbeeComFd = p[1];
  const uint8_t data[10] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0xAB};
  CaptureFd err(2);
  const auto t0 = Clock::now();
  uint8_t r = sci_write(data, 10);
  const long ms = elapsed_ms(t0);
  EXPECT_EQ(err.finish(), "sci_write ERR:d[00]=0x10\n");
  EXPECT_EQ(r, 0);
  EXPECT_GE(ms, SCI_WRITE_MS - 10);
  EXPECT_LT(ms, SCI_WRITE_MS + 1000);
  std::string got(4096, '\0');
  // Exactly the 4093 fill bytes come back, so no part of the frame went out. It also empties the
  // pipe, and the next fill leaves three bytes of room again.
  ASSERT_EQ(read(p[0], got.data(), got.size()), 4093);

  // The same failure on a frame that carries a secret names only the place.
  CaptureFd secret(2);
  ASSERT_EQ(write(p[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  EXPECT_EQ(sci_write(data, 10, true), 0);
  EXPECT_EQ(secret.finish(), "sci_write ERR:d[00]\n");
  // This is the test's own pipe, so it must be gone from the global before TearDown would close it
  // as a port.
  xbeeComFd = -1;
  close(p[0]);
  close(p[1]);

  CaptureFd none(2);
  // An empty write succeeds without a port and without touching the null pointer.
  EXPECT_EQ(sci_write(nullptr, 0), 1);
  EXPECT_EQ(none.finish(), "");
}

TEST_F(SerialTest, WholeFrameGoesOutInOneWrite) {
  open_pty();
  const Bytes frame = api_frame({0x08, 0x01, 0x41, 0x49});
  // One write: the peer reads the frame in one piece.
  ASSERT_EQ(sci_write(frame.data(), static_cast<uint8_t>(frame.size())), 1);
  pollfd p{pty.master, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  Bytes got(64);
  // One plain read after the poll sees only what has arrived by then, so a frame sent in pieces
  // could come up short here.
  const ssize_t n = read(pty.master, got.data(), got.size());
  EXPECT_EQ(n, static_cast<ssize_t>(frame.size()));
}

TEST_F(SerialTest, ReadsIntoTheBufferAndClearEmptiesIt) {
  open_pty();
  pty.write({1, 2, 3, 4, 5});
  ASSERT_TRUE(input_waiting(pty));
  // Counts only what the layer has read in, not what still waits in the driver.
  EXPECT_EQ(sci_buffered(), 0);
  EXPECT_EQ(sci_peek(2, 100), 3);
  EXPECT_EQ(sci_buffered(), 5);  // everything waiting came in one read
  EXPECT_EQ(sci_wait(0), 1);     // buffered bytes are waiting bytes
  EXPECT_EQ(sci_getc(0), 1);
  sci_take(2);
  // Of 1 to 5, the getc took 1 and the take dropped 2 and 3, which leaves 4 and 5.
  EXPECT_EQ(sci_buffered(), 2);
  EXPECT_EQ(sci_peek(5, 20), -1);
  EXPECT_EQ(sci_getc(0), 4);
  sci_clear();
  EXPECT_EQ(sci_buffered(), 0);
  EXPECT_EQ(sci_getc(20), -1);
}

TEST_F(SerialTest, WaitWithoutAPortReturnsAfterItsTimeout) {
  xbeeComFd = -1;
  errno = EINTR;  // a stale EINTR once made this wait spin
  const auto t0 = Clock::now();
  // The result is 1 although nothing can be read, so 1 means "go and read", not "a byte is there".
  EXPECT_EQ(sci_wait(40), 1);
  const long ms = elapsed_ms(t0);
  EXPECT_GE(ms, 39);
  EXPECT_LT(ms, 500);
}

TEST_F(SerialTest, PathThatIsNoTerminalIsRefusedUntouched) {
  TempCwd dir;
  write_file("tap_list.txt", "0013A200 40B4A3C1 LAMP\n");
  // /dev/null is a character device like a serial port, so the file type alone would not be enough
  // to refuse it.
  for (const char* path : {"tap_list.txt", "/dev/null"}) {
    SCOPED_TRACE(path);
    CaptureFd err(2);
    EXPECT_EQ(open_serial_port(path), -1);
    EXPECT_EQ(err.finish(), std::string(path) + ": not a terminal\n");
    EXPECT_LT(xbeeComFd, 0);
  }
  EXPECT_EQ(read_file("tap_list.txt"), "0013A200 40B4A3C1 LAMP\n");
}

TEST_F(SerialTest, WaitEndsOnAByteWithoutReadingIt) {
  open_pty();
  auto t0 = Clock::now();
  EXPECT_EQ(sci_wait(60), 0);
  EXPECT_GE(elapsed_ms(t0), 59);

  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pty.write({0x7E});
  });
  t0 = Clock::now();
  EXPECT_EQ(sci_wait(255), 1);
  EXPECT_LT(elapsed_ms(t0), 200);
  late.join();
  // Timeout 0 is enough because the wait left the byte unread.
  EXPECT_EQ(sci_getc(0), 0x7E);

  // A pulled adapter: the whole timeout is waited, then the line is handed to the read.
  ::close(pty.master);
  // The number may be handed out again by the system, so it must not be used or closed a second
  // time.
  pty.master = -1;
  t0 = Clock::now();
  EXPECT_EQ(sci_wait(60), 1);
  EXPECT_GE(elapsed_ms(t0), 59);
}

TEST_F(SerialTest, HungUpLineFailsWithoutKillingTheProcess) {
  open_pty();
  ::close(pty.master);
  pty.master = -1;
  const uint8_t data[2] = {0x7E, 0x01};
  CaptureFd err(2);
  EXPECT_EQ(sci_write(data, 2), 0);
  EXPECT_EQ(err.finish(), "sci_write ERR:d[00]=0x7e\n");
}

TEST_F(SerialTest, FailingLineReadsAsSilentForTheWholeTimeout) {
  // A pulled adapter must not turn the main loop's 1 ms polls into a busy loop.
  open_pty();
  ::close(pty.master);
  pty.master = -1;
  const int line = xbeeComFd;
  // Covers a line that has hung up, where the system reports the end at once, and no port at all;
  // both have to use up the timeout.
  for (int fd : {line, -1}) {
    SCOPED_TRACE(fd);
    xbeeComFd = fd;
    auto t0 = Clock::now();
    EXPECT_EQ(sci_getc(60), -1);
    long waited = elapsed_ms(t0);
    EXPECT_GE(waited, 59);
    EXPECT_LT(waited, 500);
  }
  // Gives the opened descriptor back to TearDown, which would otherwise see -1 and leave it open.
  xbeeComFd = line;
}

TEST_F(SerialTest, OpenDoesNotBecomeControllingTerminal) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A session leader without a controlling terminal acquires one on Linux by opening a terminal
    // without O_NOCTTY. Opening /dev/tty then succeeds only if that happened. The child exits with
    // 0 for no terminal, 1 for one acquired and 2 for a failed open, through _exit so that it does
    // not run the parent's exit handlers.
    setsid();
    if (open_serial_port(pty.slave_name.c_str()) != 0) _exit(2);
    int tty = open("/dev/tty", O_RDWR);
    _exit(tty < 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class SerialNamingTest : public SerialTest {
 protected:
  void SetUp() override {
    SerialTest::SetUp();
    // COM n maps to ttyS(n-1); these are the first and last names and the step from one digit to
    // two.
    for (int n : {0, 9, 10, 63})
      std::filesystem::create_symlink(pty.slave_name, dir.path() + "/ttyS" + std::to_string(n));
    prefix = dir.path() + "/ttyS";
    xbee_tty_prefix = prefix.c_str();
  }
  TempCwd dir;
  std::string prefix;
};

TEST_F(SerialNamingTest, ComNumberNamesDevice) {
  const struct {
    uint8_t port;
    const char* device;
  } cases[] = {{1, "ttyS0"}, {10, "ttyS9"}, {11, "ttyS10"}, {64, "ttyS63"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    CaptureFd err(2);
    EXPECT_EQ(sci_init(c.port), c.port);
    EXPECT_EQ(err.finish(), "Serial port = COM" + std::to_string(c.port) + " (" + dir.path() + "/" +
                                c.device + ")\n");
    EXPECT_EQ(xbee_com_port, c.port);
    close_serial_port();
  }
}

TEST_F(SerialNamingTest, RefusedAndMissingPorts) {
  // A marker: a failed init must leave the recorded port number as it was.
  xbee_com_port = 7;
  for (uint8_t port : {uint8_t{65}, uint8_t{255}, uint8_t{0}}) {
    SCOPED_TRACE(port);
    CaptureFd err(2);
    EXPECT_EQ(sci_init(port), 0);
    EXPECT_EQ(err.finish(), "ERR:sci_init port=" + std::to_string(port) + "\n");
    EXPECT_EQ(xbee_com_port, 7);
  }
  CaptureFd err(2);
  // COM2 is in range, but no link ttyS1 exists, so this one fails in the open and its message
  // names the device.
  EXPECT_EQ(sci_init(2), 0);
  std::string name = dir.path() + "/ttyS1";
  EXPECT_EQ(err.finish(),
            name + ": No such file or directory\nFailed serial COM2 (" + name + ")\n");
  EXPECT_EQ(xbee_com_port, 7);
}

TEST_F(SerialNamingTest, PathOpenAndReopen) {
  CaptureFd err(2);
  EXPECT_EQ(sci_init_path(pty.slave_name.c_str()), 1);
  EXPECT_EQ(err.finish(), "Serial port = " + pty.slave_name + "\n");
  EXPECT_STREQ(xbee_com_path.data(), pty.slave_name.c_str());
  close_serial_port();

  // The recorded path wins over the COM number.
  xbee_com_port = 2;
  // COM2 would lead to the missing ttyS1, so success proves that the path was used.
  EXPECT_EQ(sci_reopen(), 1);
  EXPECT_STREQ(xbee_com_path.data(), pty.slave_name.c_str());
  pty.write({0x5A});
  EXPECT_EQ(sci_getc(255), 0x5A);
  close_serial_port();

  // Without a path the number decides: 11 leads to ttyS10, a link to the same terminal.
  xbee_com_path.fill(0);
  xbee_com_port = 11;
  EXPECT_NE(sci_reopen(), 0);
  EXPECT_EQ(xbee_com_port, 11);
  close_serial_port();
}

TEST_F(SerialNamingTest, PathFailures) {
  std::string missing = dir.path() + "/nothing";
  CaptureFd err(2);
  EXPECT_EQ(sci_init_path(missing.c_str()), 0);
  std::string too_long(XBEE_PATH_MAX, 'a');
  EXPECT_EQ(sci_init_path(too_long.c_str()), 0);
  EXPECT_EQ(err.finish(), missing + ": No such file or directory\nFailed serial (" + missing +
                              ")\nERR:sci_init path too long\n");
  // Neither failed path was recorded, so a later sci_reopen cannot pick one up.
  EXPECT_EQ(xbee_com_path[0], '\0');
}

}  // namespace
