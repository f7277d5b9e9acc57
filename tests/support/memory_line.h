// A line in memory behind a link, on virtual time: what the module sends arrives at instants of
// the line's own clock, what the link writes is kept frame by frame and answered by a scripted
// module, and the clock moves only by the link's own waits.  So a start-up of seconds, a failed
// transaction's pauses or a watch for a joining device run in no time at all.  Header-only, so
// the shared support library needs nothing of the radio layer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/module_fixture.h"
#include "xbee/compat.h"

class MemoryLine {
 public:
  explicit MemoryLine(FakeModule::Handler handler = nullptr) : handler_(std::move(handler)) {}
  MemoryLine(const MemoryLine&) = delete;
  MemoryLine& operator=(const MemoryLine&) = delete;

  // The link's port operations on this line.
  XbeePortOps ops() {
    return {this, peek,  take,      write,    drained, reopen, close,    clear,
            wait, now_s, wait_stop, stopping, seconds, open,   set_path, state};
  }

  // The module's answers from now on (the bytes already sent still arrive).
  void answer(FakeModule::Handler handler) {
    handler_ = std::move(handler);
    frames_.clear();
  }
  // Bytes the module sends on its own, `delay_ms` from now.
  void send(const Bytes& bytes, int delay_ms = 0) { queue(bytes, clock + delay_ms); }
  // The frames the link wrote, and when each one was written.
  std::vector<Bytes> received() const {
    std::vector<Bytes> out;
    for (const auto& f : frames_) out.push_back(f.first);
    return out;
  }
  int64_t written_at(std::size_t i) const { return frames_.at(i).second; }
  // As FakeModule's: the writes are answered as they come, so there is nothing to wait for.
  bool wait_frames(std::size_t n, int /*timeout_ms*/) const { return frames_.size() >= n; }
  int64_t now() const { return clock; }
  // Bytes sent by the module that the link has not taken, arrived or not.
  std::size_t unread() const { return in_.size() - pos_; }

  int64_t clock = 0;           // virtual milliseconds
  bool stop = false;           // a stop asked for
  std::set<uint8_t> coms;      // COM numbers that open
  bool path_opens = true;      // the device path given opens
  std::vector<uint8_t> opens;  // every open asked for, in order (0: the path)
  bool is_open = false;

 private:
  static MemoryLine& of(void* c) { return *static_cast<MemoryLine*>(c); }

  void queue(const Bytes& bytes, int64_t at) {
    // A line delivers in order: nothing overtakes what was sent before.
    if (!in_.empty()) at = std::max(at, in_.back().second);
    for (uint8_t b : bytes) in_.emplace_back(b, at);
  }

  // Whole frames among the bytes written, each answered as the module would.
  void frames_from_output() {
    for (;;) {
      const auto start = std::find(out_.begin(), out_.end(), uint8_t{0x7E});
      out_.erase(out_.begin(), start);
      if (out_.size() < 3) return;
      const std::size_t size = (static_cast<std::size_t>(out_[1]) << 8 | out_[2]) + 4;
      if (out_.size() < size) return;
      const Bytes frame(out_.begin(), out_.begin() + static_cast<long>(size));
      out_.erase(out_.begin(), out_.begin() + static_cast<long>(size));
      frames_.emplace_back(frame, clock);
      if (!handler_) continue;
      int64_t at = clock;
      for (const Reply& r : handler_(frame)) {
        at += r.delay_ms;
        queue(r.bytes, at);
      }
    }
  }

  static int peek(void* c, std::size_t at, uint8_t timeout) {
    MemoryLine& l = of(c);
    const std::size_t i = l.pos_ + at;
    if (i < l.in_.size() && l.in_[i].second <= l.clock + timeout) {
      l.clock = std::max(l.clock, l.in_[i].second);
      return l.in_[i].first;
    }
    l.clock += timeout;
    return -1;
  }
  static void take(void* c, std::size_t n) {
    MemoryLine& l = of(c);
    l.pos_ = std::min(l.in_.size(), l.pos_ + n);
  }
  static uint8_t write(void* c, const uint8_t* data, uint8_t len, bool) {
    MemoryLine& l = of(c);
    if (!l.is_open) return 0;
    l.out_.insert(l.out_.end(), data, data + len);
    l.frames_from_output();
    return 1;
  }
  static uint8_t drained(void*) { return 1; }
  static uint8_t reopen(void* c) {
    of(c).is_open = true;
    return 1;
  }
  static int close(void* c) {
    MemoryLine& l = of(c);
    const bool was = l.is_open;
    l.is_open = false;
    return was ? 0 : -1;
  }
  static int clear(void* c) {
    // Drops what has arrived; what the module sends later still comes.
    MemoryLine& l = of(c);
    while (l.pos_ < l.in_.size() && l.in_[l.pos_].second <= l.clock) ++l.pos_;
    return 0;
  }
  static int32_t wait(void* c, int32_t ms) {
    MemoryLine& l = of(c);
    if (!l.stop) l.clock += std::max(ms, 0);
    return static_cast<int32_t>(l.clock);
  }
  static int32_t now_s(void* c) { return static_cast<int32_t>(of(c).clock); }
  static bool wait_stop(void* c, int32_t ms) {
    wait(c, ms);
    return of(c).stop;
  }
  static bool stopping(void* c) { return of(c).stop; }
  static uint8_t seconds(void* c) { return static_cast<uint8_t>(of(c).clock / 1000); }
  static uint8_t open(void* c, uint8_t com) {
    MemoryLine& l = of(c);
    l.opens.push_back(com);
    const bool opens = com == 0 ? !l.path_.empty() && l.path_opens : l.coms.count(com) != 0;
    if (!opens) return 0;
    l.is_open = true;
    if (com != 0) l.com_ = com;
    return com == 0 ? 1 : com;
  }
  static bool set_path(void* c, const char* path) {
    const std::string p = path != nullptr ? path : "";
    if (p.size() >= XBEE_PATH_MAX) return false;
    of(c).path_ = p;
    return true;
  }
  static XbeeLineState state(void* c) {
    MemoryLine& l = of(c);
    int arrived = 0;
    for (std::size_t i = l.pos_; i < l.in_.size() && l.in_[i].second <= l.clock; ++i) ++arrived;
    return {l.is_open ? 3 : -1, arrived, l.com_, l.path_.c_str()};
  }

  FakeModule::Handler handler_;
  std::vector<std::pair<uint8_t, int64_t>> in_;  // byte, instant it arrives
  std::size_t pos_ = 0;
  Bytes out_;
  std::vector<std::pair<Bytes, int64_t>> frames_;
  uint8_t com_ = 0;
  std::string path_;
};

// The default link on a memory line for the test: the link's state at its start values, a
// module scripted as LineTest's, and the serial port's operations back after the test.
class MemoryLineTest : public ::testing::Test {
 protected:
  std::optional<MemoryLine> module;

  void SetUp() override {
    saved_ = xbee_default_link.port;
    module.emplace();
    xbee_reset_globals();
    xbee_default_link.port = module->ops();
  }
  void TearDown() override {
    xbee_default_link.port = saved_;
    xbee_reset_globals();
    module.reset();
  }
  // A fresh link on the same line (its clock and unread bytes stay).
  void reset_link() {
    xbee_reset_globals();
    xbee_default_link.port = module->ops();
  }
  void close_link() {
    xbee_link_close(xbee_default_link);
    xbee_link_set_path(xbee_default_link, "");
  }
  void play(Script script = nullptr) { module->answer(scripted(std::move(script))); }
  std::vector<Bytes> sent() { return module->received(); }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const Bytes& f : sent()) out.push_back(frame_command(f));
    return out;
  }

 private:
  XbeePortOps saved_{};
};

// As MemoryLineTest with the line already open.
class MemoryModuleTest : public MemoryLineTest {
 protected:
  void SetUp() override {
    MemoryLineTest::SetUp();
    module->is_open = true;
  }
};
