// The simulator as a process: its link, its answers through the link, its log, signals, and
// unplugging.  The program's own tests run against it; these check what they rely on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "harness/deadline.h"
#include "harness/names.h"
#include "harness/process.h"
#include "harness/pty.h"
#include "harness/rig.h"

namespace {

const std::string kSim = kSimPath;
const Bytes kTap(kFridge.addr.begin(), kFridge.addr.end());

// The program's side of the line: opens the link as a serial port.
struct Client {
  int fd = -1;
  // A failed open leaves fd at -1 and the destructor then closes nothing; the tests that depend on
  // it check fd themselves.
  explicit Client(const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) {
      termios t{};
      tcgetattr(fd, &t);
      // A terminal line echoes and translates by default: the module's frames would go back to it
      // as input, and bytes such as 0x0D or 0x03 would be changed or acted upon.
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
    }
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // The assertion leaves only this method, so the calling test goes on after a failed or short
  // write.
  void send(const Bytes& data) const {
    Bytes f = api_frame(data);
    ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  // Gives 0..255, or -1 on timeout, on a hang-up with nothing left to read, or on a failed read.
  int byte(int timeout_ms) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) return -1;
    uint8_t b;
    return ::read(fd, &b, 1) == 1 ? b : -1;
  }
  // Frame data (type first) of the next whole frame, or empty on timeout.
  Bytes frame(int timeout_ms = 2000) const {
    int b;
    do {
      // The timeout starts anew for each byte skipped, so stray bytes before the delimiter can
      // stretch the wait beyond timeout_ms.
      b = byte(timeout_ms);
    } while (b >= 0 && b != 0x7E);
    if (b < 0) return {};
    int hi = byte(200), lo = byte(200);
    if (hi < 0 || lo < 0) return {};
    Bytes d;
    // The length does not count the checksum, hence one byte more: 00 07 takes 8 reads. The
    // checksum is then dropped unchecked, so a frame with a bad one is returned like any other,
    // which the damaged-frames test relies on.
    for (int i = 0; i < hi * 256 + lo + 1; ++i) {
      int x = byte(200);
      if (x < 0) return {};
      d.push_back(static_cast<uint8_t>(x));
    }
    d.pop_back();
    return d;
  }
  // The next frame of type `type`, skipping others.
  Bytes frame_of(uint8_t type, int timeout_ms = 2000) const {
    // One deadline covers all the frames skipped. A frame that breaks off comes back empty, as a
    // timeout does, and ends the search early.
    const Deadline deadline(timeout_ms);
    while (!deadline.passed()) {
      Bytes d = frame(deadline.left_ms());
      if (d.empty() || d[0] == type) return d;
    }
    return {};
  }
};

Bytes at(uint8_t id, const char* cmd, Bytes param = {}) {
  Bytes d{0x08, id, static_cast<uint8_t>(cmd[0]), static_cast<uint8_t>(cmd[1])};
  for (uint8_t b : param) d.push_back(b);
  return d;
}

// A ZCL read request in an explicit transmit frame. The attribute goes low byte first, so the
// default attr 0x01 before the fixed 0x40 asks for 0x4001, the summation. `addr` must be 8 bytes:
// it fills d[2] to d[9], and a longer one would run over the 16-bit address FF FE.
Bytes read_power(uint8_t id, const Bytes& addr, uint8_t seq = 0x22, uint8_t attr = 0x01) {
  Bytes d{0x11, id,   0,    0,    0,    0,    0,    0,    0,   0,    0xFF, 0xFE, 0x14,
          0x14, 0xFD, 0x0C, 0x01, 0x04, 0x00, 0x00, 0x00, seq, 0x00, attr, 0x40};
  std::copy(addr.begin(), addr.end(), d.begin() + 2);
  return d;
}

// Reads the link itself, so a dangling link still gives its target; a missing path, or one that is
// no link, gives "".
std::string link_target(const std::string& link) {
  std::error_code ec;
  auto t = std::filesystem::read_symlink(link, ec);
  return ec ? "" : t.string();
}

// `dir` has to stay first: `link` and `log` are built from its path, and as members die in reverse
// order, the process object goes before the directory.
struct SimProcess {
  TempCwd dir;
  std::string link = dir.path() + "/xbee";
  std::string log = dir.path() + "/frames.log";
  std::unique_ptr<Process> p;

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{kSim, "--link", link, "--log", log, "--seed", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    p = std::make_unique<Process>(argv);
    // The link may be used only after this line is printed; opening it earlier would race with the
    // simulator's start-up.
    ASSERT_TRUE(p->wait_for("link " + link, 5000)) << p->output();
  }
};

}  // namespace

TEST(XbeeSim, HelpAndBadOptions) {
  Process help({kSim, "--help"});
  EXPECT_EQ(help.wait_exit(5000), 0);
  for (const char* opt : {"--link", "--tap", "--join-tap", "--remote", "--drop", "--delay",
                          "--duplicate", "--corrupt", "--stray", "--oversize", "--no-vr", "--role",
                          "--unplug", "--replug", "--seed", "--log", "--config"})
    EXPECT_NE(help.output().find(opt), std::string::npos) << opt;
  ProcessOptions o;
  o.capture_stderr = true;
  Process bad({kSim, "--drop", "2", "/tmp/x"}, o);
  EXPECT_EQ(bad.wait_exit(5000), 2);
  EXPECT_NE(bad.err().find("--drop"), std::string::npos) << bad.err();
}

TEST(XbeeSim, AnswersThroughItsLinkAcrossReopensAndStopsCleanly) {
  SimProcess s;
  s.start();
  std::string pts = link_target(s.link);
  EXPECT_EQ(pts.rfind("/dev/pts/", 0), 0u) << pts;
  {
    Client c(s.link);
    ASSERT_GE(c.fd, 0);
    c.send(at(0x01, "VR"));
    EXPECT_EQ(c.frame(), (Bytes{0x88, 0x01, 'V', 'R', 0x00, 0x21, 0xA7}));
  }
  // The program closes and reopens its port; the module is still there.
  Client c(s.link);
  c.send(at(0x02, "SL"));
  EXPECT_EQ(c.frame(), (Bytes{0x88, 0x02, 'S', 'L', 0x00, 0x40, 0xB4, 0xA3, 0xC1}));
  c.send(at(0x03, "AO", {0x01}));
  EXPECT_EQ(c.frame().at(4), 0x00);
  c.send(read_power(0x04, kTap));
  Bytes status = c.frame();
  ASSERT_GE(status.size(), 7u);
  EXPECT_EQ(status[0], 0x8B);
  EXPECT_EQ(status[1], 0x04);
  Bytes reply = c.frame();
  ASSERT_GE(reply.size(), 25u);
  EXPECT_EQ(reply[0], 0x91);
  // The receive header takes 18 bytes: type, 8 + 2 of address, 2 endpoints, 2 of cluster, 2 of
  // profile, options. Behind it come the ZCL header with the request's sequence 0x22, attribute
  // 0x4001, status 0 and type 0x25; the value itself is not checked.
  EXPECT_EQ(Bytes(reply.begin() + 18, reply.begin() + 25),
            (Bytes{0x18, 0x22, 0x01, 0x01, 0x40, 0x00, 0x25}));

  s.p->signal(SIGTERM);
  EXPECT_EQ(s.p->wait_exit(5000), 0);
  // symlink_status does not follow the link. A plain exists() would look for the terminal behind
  // it and report false even if a dangling link had been left.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(s.link)));
  std::string log = read_file(s.log);
  // The last byte is the checksum, FF less the low byte of the data's sum: 08 + 01 + 56 + 52 = B1,
  // and FF - B1 = 4E.
  EXPECT_NE(log.find(" host 7E 00 04 08 01 56 52 4E"), std::string::npos) << log;
  EXPECT_NE(log.find(" sim  7E 00 07 88 01 56 52 00 21 A7 06"), std::string::npos) << log;
  EXPECT_NE(log.find(" SUM " + kFridge.hex() + " "), std::string::npos) << log;
}

TEST(XbeeSim, StaleLinkReplacedButOtherFilesLeftAlone) {
  TempCwd dir;
  std::string link = dir.path() + "/xbee";
  ASSERT_EQ(symlink("/dev/pts/nonexistent", link.c_str()), 0);
  {
    Process p({kSim, link});
    ASSERT_TRUE(p.wait_for("link ", 5000)) << p.output();
    EXPECT_EQ(link_target(link).rfind("/dev/pts/", 0), 0u);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait_exit(5000), 0);
  }
  // A regular file now stands where the stale symlink was; the simulator has to give up with exit
  // 1 and keep its content.
  write_file(link, "precious");
  ProcessOptions o;
  o.capture_stderr = true;
  Process p({kSim, link}, o);
  EXPECT_EQ(p.wait_exit(5000), 1);
  EXPECT_EQ(read_file(link), "precious");
}

TEST(XbeeSim, UnplugHangsUpAndReplugMovesTheLink) {
  SimProcess s;
  s.start({"--unplug", "0.5", "--replug", "1.2"});
  std::string first = link_target(s.link);
  ASSERT_FALSE(first.empty());
  // Opened before the unplugging, so that this descriptor is the one left on the dead line for the
  // write below.
  Client old(s.link);
  ASSERT_GE(old.fd, 0);
  ASSERT_TRUE(s.p->wait_for("unplugged", 5000));
  EXPECT_EQ(link_target(s.link), "");
  Bytes f = api_frame(at(1, "VR"));
  EXPECT_LT(::write(old.fd, f.data(), f.size()), 0) << "the old line is dead";
  ASSERT_TRUE(s.p->wait_for("replugged", 5000));
  std::string second = link_target(s.link);
  EXPECT_FALSE(second.empty());
  EXPECT_TRUE(std::filesystem::exists(second));
  Client c(s.link);
  ASSERT_GE(c.fd, 0);
  // frame_of stops at the first 0x8A, so these two lines also check that power-up is reported
  // before the network start.
  EXPECT_EQ(c.frame_of(0x8A, 3000), (Bytes{0x8A, 0x00})) << "powered up";
  EXPECT_EQ(c.frame_of(0x8A, 3000), (Bytes{0x8A, 0x06})) << "network started again";
  c.send(at(0x05, "AI"));
  EXPECT_EQ(c.frame_of(0x88), (Bytes{0x88, 0x05, 'A', 'I', 0x00, 0x00}));

  // The same by signal, at a moment of the test's choosing.
  s.p->signal(SIGUSR2);
  ASSERT_TRUE(s.p->wait_for("unplugged", 5000));
  EXPECT_EQ(link_target(s.link), "");
  s.p->signal(SIGUSR2);
  ASSERT_TRUE(s.p->wait_for("replugged", 5000));
  Client d(s.link);
  ASSERT_GE(d.fd, 0);
  d.send(at(0x06, "AI"));
  EXPECT_EQ(d.frame_of(0x88), (Bytes{0x88, 0x06, 'A', 'I', 0x00, 0x00}));
}

TEST(XbeeSim, TapJoinsOnSignalOnceJoiningIsOpen) {
  SimProcess s;
  s.start({"--join-tap", sim_tap(kLamp, "40@100000")});
  Client c(s.link);
  c.send(at(1, "AO", {0x01}));
  c.send(at(2, "NJ", {0xFF}));
  EXPECT_EQ(c.frame_of(0x88).at(1), 1);
  EXPECT_EQ(c.frame_of(0x88).at(1), 2);
  EXPECT_TRUE(c.frame(700).empty()) << "not powered on yet";
  s.p->signal(SIGUSR1);
  Bytes ann = c.frame_of(0x91, 3000);
  // 18 bytes of receive header and the 12 of a ZDO device announcement: sequence, 16-bit address,
  // 64-bit address, capability. Bytes 11 to 16 below are endpoints 0 and 0, cluster 0x0013 and
  // profile 0.
  ASSERT_GE(ann.size(), 18u + 12);
  EXPECT_EQ(Bytes(ann.begin() + 1, ann.begin() + 9),
            (Bytes{0x00, 0x13, 0xA2, 0x00, 0x40, 0xD4, 0xE5, 0xF6}));
  EXPECT_EQ(Bytes(ann.begin() + 11, ann.begin() + 17), (Bytes{0x00, 0x00, 0x00, 0x13, 0x00, 0x00}));
}

TEST(XbeeSim, DamagedFramesAreLoggedAndFollowedAtOnce) {
  SimProcess s;
  s.start({"--corrupt", "1"});
  Client c(s.link);
  c.send(at(1, "AO", {0x01}));
  EXPECT_EQ(c.frame().at(0), 0x88) << "the module's own answers are spared";
  const Stopwatch sent;
  c.send(read_power(0x07, kTap));
  // Transmit status and answer both come with a bad checksum, the answer as soon as the tap
  // gives it (20..80 ms): no quiet on the line after damage.
  Bytes a = c.frame(), b = c.frame();
  const long gap_ms = sent.ms();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // The time covers both frames. A tap answering at its latest, 80 ms, leaves 110 ms of slack,
  // while an added quiet of 200 ms would fail.
  EXPECT_LT(gap_ms, 190);
  std::string log = read_file(s.log);
  EXPECT_NE(log.find("# bad checksum"), std::string::npos) << log;
  EXPECT_EQ(log.find(" SUM "), std::string::npos) << "no intact summation went out";
}
