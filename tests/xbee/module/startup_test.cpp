#include "xbee/module/startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "harness/deadline.h"
#include "support/memory_line.h"
#include "support/module_fixture.h"
#include "support/pty.h"
#include "xbee/compat.h"

namespace {

class StartupTest : public MemoryModuleTest {};
class StartupLineTest : public MemoryLineTest {};
// Opening the real serial line.
class StartupPortTest : public LineTest {};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void set_path(const std::string& path) {
  ASSERT_TRUE(xbee_link_set_path(xbee_default_link, path.c_str()));
}

// The device path the memory line stands for.
constexpr const char* kDevice = "/dev/ttyUSB0";

// Takes the frame id as an argument so that whole frames can be compared, numbering included.
Bytes local_frame(uint8_t id, const char* cmd, const Bytes& param = {}) {
  Bytes d = {0x08, id, static_cast<uint8_t>(cmd[0]), static_cast<uint8_t>(cmd[1])};
  d.insert(d.end(), param.begin(), param.end());
  return api_frame(d);
}

// An empty directory whose "tty" names stand in for the serial devices.
class TtyDir {
 public:
  TtyDir() {
    char tmpl[] = "/tmp/vantor_tty_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    prefix_ = dir_ + "/tty";
    saved_ = xbee_tty_prefix;
    xbee_tty_prefix = prefix_.c_str();
  }
  ~TtyDir() {
    xbee_tty_prefix = saved_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
  std::string prefix_;
  const char* saved_;
};

// The first two version queries go unanswered; the module sends its own frames while it
// restarts.  When each command arrived is kept.
struct SlowStart {
  const MemoryLine* line = nullptr;  // whose clock stamps the arrivals
  // Guards arrivals, which the script fills while at() may search it.
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> arrivals;
  std::atomic<int> versions{0};

  Script script() {
    return [this](const Bytes& f) -> std::optional<std::vector<Reply>> {
      {
        std::lock_guard<std::mutex> lock(mu);
        arrivals.emplace_back(frame_command(f) + (frame_param(f).empty() ? "" : "=") +
                                  (frame_param(f).empty() ? "" : std::to_string(frame_param(f)[0])),
                              line->now());
      }
      if (frame_command(f) == "VR" && ++versions <= 2) return silence();
      if (frame_command(f) == "FR") {
        std::vector<Reply> r = reply(coordinator_answer(f));
        r.push_back({modem_status(0x00), 300});
        return r;
      }
      return std::nullopt;
    };
  }
  int64_t at(const std::string& cmd) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [c, t] : arrivals)
      if (c == cmd) return t;
    return -1;
  }
};

TEST_F(StartupLineTest, StartUpConversationOnAGivenPath) {
  SlowStart start;
  start.line = &*module;
  play(start.script());
  set_path(kDevice);
  CaptureFd out(1);
  EXPECT_NE(xbee_init(0), 0);
  std::string shown = out.finish();

  const std::vector<Bytes> want = {
      local_frame(1, "VR"),         local_frame(2, "VR"),         local_frame(3, "VR"),
      local_frame(4, "FR"),         local_frame(5, "AP", {0x01}), local_frame(6, "P0", {0x05}),
      local_frame(7, "P0", {0x01}), local_frame(8, "SH"),         local_frame(9, "SL"),
  };
  EXPECT_EQ(sent(), want);
  EXPECT_GE(start.at("AP=1") - start.at("FR"), 3000);
  EXPECT_GE(start.at("P0=1") - start.at("P0=5"), 500);
  EXPECT_EQ(CACHE_COUNTER, 0);  // the restart's own frames were dropped
  EXPECT_EQ(DEVICE_TYPE, 0x21);
  EXPECT_EQ(shown,
            "\n--------------------\nTelvane 1.91\nby Brindell"
            "\n--------------------\n40B4A3C1 COORD.\n\n");
}

// Only COM3 opens: COM10 down to COM4 fail, COM3 is taken and reset twice.  Its address cannot
// be read, which shows as zeros.
TEST_F(StartupLineTest, ScanTakesTheFirstPortThatOpens) {
  module->coms = {3};
  play([](const Bytes& f) -> std::optional<std::vector<Reply>> {
    if (frame_command(f) == "SH") return reply(at_response(frame_id(f), "SH", 1));
    return std::nullopt;
  });
  CaptureFd out(1);
  CaptureFd err(2);
  EXPECT_NE(xbee_init(0), 0);
  std::string log = err.finish();
  std::string shown = out.finish();

  EXPECT_EQ(module->opens, (std::vector<uint8_t>{10, 9, 8, 7, 6, 5, 4, 3}));
  EXPECT_TRUE(contains(log, "ERROR: at at_my(00)")) << log;
  EXPECT_EQ(xbee_link_line(xbee_default_link).com, 3);
  const std::vector<std::string> reset = {"VR", "VR", "VR", "FR", "AP", "P0", "P0"};
  std::vector<std::string> want = reset;
  want.insert(want.end(), reset.begin(), reset.end());
  want.push_back("SH");
  EXPECT_EQ(commands(), want);
  EXPECT_TRUE(contains(shown, "\n--------------------\n00000000 COORD.\n\n")) << shown;
}

// A start-up that fails returns 0 with its reason and shows nothing until asked: the program's
// main shows the text and ends.
TEST_F(StartupLineTest, ModuleFailuresReturnTheirReason) {
  struct Case {
    const char* name;
    Script script;
    XbeeStartFailure failure;
    const char* text;
  };
  const auto version = [](std::vector<int> roles) {
    auto asked = std::make_shared<std::size_t>(0);
    return [roles, asked](const Bytes& f) -> std::optional<std::vector<Reply>> {
      if (frame_command(f) != "VR") return std::nullopt;
      const int role = (*asked)++ < roles.size() ? roles[*asked - 1] : -1;
      if (role < 0) return silence();
      return reply(at_response(frame_id(f), "VR", 0, {static_cast<uint8_t>(role), 0x70}));
    };
  };
  const Case cases[] = {
      {"role 0x22", version({0x22}), XbeeStartFailure::NotApiMode, "EXIT:XBEE NOT IN API MODE"},
      {"role 0x22 at the third answer", version({0x21, 0x21, 0x22}), XbeeStartFailure::NotApiMode,
       "EXIT:XBEE NOT IN API MODE"},
      {"silent", [](const Bytes&) -> std::optional<std::vector<Reply>> { return silence(); },
       XbeeStartFailure::NoResponse, "EXIT:NO RESPONCE FROM XBEE"},
      {"reset refused",
       [](const Bytes& f) -> std::optional<std::vector<Reply>> {
         if (frame_command(f) == "FR") return reply(at_response(frame_id(f), "FR", 1));
         return std::nullopt;
       },
       XbeeStartFailure::CannotReset, "EXIT:CANNOT RESET XBEE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_link();
    play(c.script);
    set_path(kDevice);
    CaptureFd out(1);
    EXPECT_EQ(xbee_init(0), 0);
    EXPECT_EQ(xbee_start_failure(), c.failure);
    const std::string banner = out.finish();
    EXPECT_FALSE(contains(banner, "EXIT:")) << banner;
    close_link();
    CaptureFd shown(1);
    xbee_show_start_failure();
    EXPECT_EQ(shown.finish(), std::string("\n--------------------\n") + c.text);
  }
}

// One answer of three is enough: a damaged or lost later answer does not refuse a module that
// has spoken, whichever query it was.
TEST_F(StartupLineTest, OneAnsweredVersionQueryIsEnough) {
  for (int answered = 0; answered < 3; ++answered) {
    SCOPED_TRACE(answered);
    reset_link();
    auto asked = std::make_shared<int>(0);
    play([answered, asked](const Bytes& f) -> std::optional<std::vector<Reply>> {
      if (frame_command(f) == "VR" && (*asked)++ != answered) {
        Bytes damaged = at_response(frame_id(f), "VR", 0, {0x21, 0xA7});
        damaged.back() ^= 0x01;
        return reply(damaged);
      }
      return std::nullopt;
    });
    set_path(kDevice);
    CaptureFd out(1);
    EXPECT_NE(xbee_init(0), 0);
    EXPECT_EQ(xbee_start_failure(), XbeeStartFailure::None);
    EXPECT_EQ(DEVICE_TYPE, XBEE_ROLE_COORDINATOR);
    EXPECT_EQ(commands().size(), 9u);  // three queries, the reset, AP, P0 twice, SH, SL
    out.finish();
    close_link();
  }
}

TEST_F(StartupPortTest, PortThatDoesNotOpenReturnsItsReason) {
  TtyDir ttys;  // no devices at all
  struct Case {
    const char* name;
    const char* path;
    uint8_t port;
    const char* log;
    const char* text;
  };
  const Case cases[] = {
      {"given path", "/nonexistent/tty", 0, "Failed serial (/nonexistent/tty)",
       "EXIT:Serial Open Error (/nonexistent/tty)\n"},
      {"COM5", "", 5, "Failed serial COM5 ", "EXIT:Serial Open Error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_link();
    set_path(c.path);
    CaptureFd err(2);
    CaptureFd out(1);
    EXPECT_EQ(xbee_init(c.port), 0);
    EXPECT_EQ(out.finish(), "");  // no banner
    EXPECT_EQ(xbee_start_failure(), XbeeStartFailure::SerialOpen);
    xbee_show_start_failure();
    const std::string log = err.finish();
    EXPECT_TRUE(contains(log, c.log)) << log;
    EXPECT_TRUE(log.ends_with(c.text)) << log;
  }
}

// No port of the scan opens: every one is tried, and the failure is the port's.
TEST_F(StartupLineTest, ScanWithoutAPortThatOpensReturnsItsReason) {
  play();
  CaptureFd err(2);
  CaptureFd out(1);
  EXPECT_EQ(xbee_init(0), 0);
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(module->opens, (std::vector<uint8_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(xbee_start_failure(), XbeeStartFailure::SerialOpen);
  xbee_show_start_failure();
  EXPECT_EQ(err.finish(), "EXIT:Serial Open Error\n");
}

// A start-up's failure is its link's: another link's start that fails leaves the default's as it
// was, and a stop asked for on that link's line ends its version queries without their pauses.
TEST_F(StartupLineTest, AStartUpFailureStaysWithItsLink) {
  play();
  set_path(kDevice);
  MemoryLine other;
  XbeeLink link = xbee_link_new(other.ops());
  CaptureFd out(1);
  const uint8_t started = xbee_init(0);
  const uint8_t unopened = xbee_init(link, 4);
  const XbeeStartFailure first = xbee_start_failure(link);
  other.coms = {4};
  other.stop = true;
  const uint8_t stopped = xbee_init(link, 4);
  out.finish();

  EXPECT_NE(started, 0);
  EXPECT_EQ(unopened, 0);
  EXPECT_EQ(first, XbeeStartFailure::SerialOpen);
  EXPECT_EQ(xbee_start_failure(), XbeeStartFailure::None);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(xbee_start_failure(link), XbeeStartFailure::NoResponse);
  EXPECT_LT(other.now(), 100);             // the receiver's byte waits, none of the 1 s pauses
  EXPECT_EQ(other.received().size(), 3u);  // the three version queries, unanswered
}

TEST_F(StartupTest, AddressQueryFailingAtTheLowHalf) {
  play([](const Bytes& f) -> std::optional<std::vector<Reply>> {
    if (frame_command(f) == "SL") return reply(at_response(frame_id(f), "SL", 1));
    return std::nullopt;
  });
  XbeeAddress address{};
  CaptureFd err(2);
  EXPECT_EQ(xbee_myaddress(address.data()), 0);
  std::string log = err.finish();
  EXPECT_TRUE(contains(log, "ERROR: at at_my(00)")) << log;
  // A failure at SL returns 0 but keeps the upper half that was already read; the lower half stays
  // zero.
  EXPECT_EQ(address, (XbeeAddress{0x00, 0x13, 0xA2, 0x00, 0, 0, 0, 0}));

  play();
  EXPECT_EQ(xbee_myaddress(address.data()), 1);
  EXPECT_EQ(address, (XbeeAddress{0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4, 0xA3, 0xC1}));
}

TEST_F(StartupTest, DelayOfZeroReadsNothing) {
  play();
  module->send(modem_status(6));
  int64_t t0 = module->now();
  EXPECT_EQ(xbee_delay(0), 0u);
  EXPECT_LT(module->now() - t0, 50);
  XbeeRxBuf buf{};
  EXPECT_EQ(xbee_at_rx(buf.data()), 5);
}

TEST_F(StartupTest, DelayKeepsArrivingFramesInOrder) {
  play();
  module->send(modem_status(2));
  module->send(modem_status(6));
  int64_t t0 = module->now();
  EXPECT_EQ(xbee_delay(250), 2u);
  EXPECT_GE(module->now() - t0, 250);
  ASSERT_EQ(CACHE_COUNTER, 2);
  EXPECT_EQ(CACHE_MEM[0][4], 2);
  EXPECT_EQ(CACHE_MEM[1][4], 6);
}

// With one place left, one frame is kept and the rest wait on the line, unread.
TEST_F(StartupTest, DelayWithFullCacheLeavesFramesOnTheLine) {
  play();
  // Raising the counter is enough to make the cache look almost full; the lower entries are not
  // read here.
  CACHE_COUNTER = XBEE_CACHE_ENTRIES - 1;
  for (uint8_t status : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) module->send(modem_status(status));
  EXPECT_EQ(xbee_delay(500), 1u);
  ASSERT_EQ(CACHE_COUNTER, XBEE_CACHE_ENTRIES);
  EXPECT_EQ(CACHE_MEM[XBEE_CACHE_ENTRIES - 1][4], 1);
  XbeeRxBuf buf{};
  // Statuses 2 and 3 come off the line in order, so stopping at a full cache loses nothing.
  for (uint8_t status : {uint8_t{2}, uint8_t{3}}) {
    ASSERT_EQ(xbee_at_rx(buf.data()), 5);
    EXPECT_EQ(buf[4], status);
  }
}

}  // namespace
