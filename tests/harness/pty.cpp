/*
 * Opens a raw pseudo-terminal pair, builds and takes apart API frames, and plays a radio module on
 * the master side. FakeModule's thread polls the master together with a wake pipe, reads a frame,
 * records it under the mutex, then runs the handler and writes its replies. Without a handler of
 * the caller's, it answers local AT commands as a coordinator. The pair is held by reference, so
 * it must outlive the module.
 */
#include "harness/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "harness/deadline.h"

namespace {

// One byte within `timeout_ms`, or -1.
int read_byte(int fd, int timeout_ms) {
  // Timeout, a failed poll, a hang-up without data and a failed read all give -1, so callers
  // cannot tell them apart. A negative timeout would make poll wait without limit.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  uint8_t b = 0;
  if (::read(fd, &b, 1) != 1) return -1;
  return b;
}

}  // namespace

PtyPair::PtyPair(bool nonblocking) {
  char name[256] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  slave_name = name;
  termios t{};
  tcgetattr(slave, &t);
  // Raw mode passes binary frames unchanged: the SH answer, for one, holds 0x13, which flow
  // control on a cooked line would take as XOFF.
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  // Programs a test starts must not inherit the pair and keep the line open behind its back.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  // The flags are read first so that setting O_NONBLOCK keeps the others.
  if (nonblocking) fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  if (master >= 0) ::close(master);
  if (slave >= 0) ::close(slave);
}

bool PtyPair::write(const Bytes& bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // A full line is waited on in steps of 100 ms; the poll's result does not matter, as the
      // loop tries the write again. There is no overall time limit.
      pollfd p{master, POLLOUT, 0};
      poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

Bytes PtyPair::read_bytes(std::size_t n, int timeout_ms) const {
  Bytes out;
  const Deadline deadline(timeout_ms);
  while (out.size() < n) {
    int b = read_byte(master, deadline.left_ms());
    if (b < 0) break;
    out.push_back(static_cast<uint8_t>(b));
  }
  return out;
}

Bytes PtyPair::drain(int quiet_ms) const {
  Bytes out;
  // The quiet time starts anew with each byte, so a line that keeps talking keeps this loop going.
  for (int b = read_byte(master, quiet_ms); b >= 0; b = read_byte(master, quiet_ms))
    out.push_back(static_cast<uint8_t>(b));
  return out;
}

Bytes PtyPair::read_frame(int timeout_ms) const {
  const Deadline deadline(timeout_ms);
  for (;;) {
    int b = read_byte(master, deadline.left_ms());
    // Bytes before the delimiter are dropped. The deadline is checked apart because waiting bytes
    // still arrive with no time left; without it, steady noise would hold the call. A delimiter
    // read at the last moment is still taken.
    if (b < 0 || (b != 0x7E && deadline.passed())) return {};
    if (b != 0x7E) continue;
    Bytes f{0x7E};
    Bytes len = read_bytes(2, 200);
    if (len.size() < 2) return {};
    f.insert(f.end(), len.begin(), len.end());
    // The length counts the data alone, so one more byte is read for the checksum: 00 04 asks for
    // 5 bytes, which makes a frame of 8. The checksum is not verified here.
    std::size_t rest = static_cast<std::size_t>(len[0]) * 256 + len[1] + 1;
    Bytes body = read_bytes(rest, 500);
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }
}

Bytes api_frame(const Bytes& data) {
  Bytes f{0x7E, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size() & 0xFF)};
  uint8_t sum = 0;
  for (uint8_t b : data) {
    f.push_back(b);
    sum = static_cast<uint8_t>(sum + b);
  }
  // The checksum brings the low byte of the data's sum to FF: 08 01 56 52 add up to B1, so 4E
  // follows.
  f.push_back(static_cast<uint8_t>(0xFF - sum));
  return f;
}

Bytes corrupt_checksum(Bytes frame) {
  if (!frame.empty()) frame.back() ^= 0x5A;
  return frame;
}

Bytes at_response(uint8_t id, const char* cmd, uint8_t status, const Bytes& value) {
  // `cmd` must hold at least two characters; both are read without a check.
  Bytes d{0x88, id, static_cast<uint8_t>(cmd[0]), static_cast<uint8_t>(cmd[1]), status};
  d.insert(d.end(), value.begin(), value.end());
  return api_frame(d);
}

Bytes remote_at_response(uint8_t id, const Bytes& addr64, const Bytes& addr16, const char* cmd,
                         uint8_t status, const Bytes& value) {
  Bytes d{0x97, id};
  d.insert(d.end(), addr64.begin(), addr64.end());
  d.insert(d.end(), addr16.begin(), addr16.end());
  d.push_back(static_cast<uint8_t>(cmd[0]));
  d.push_back(static_cast<uint8_t>(cmd[1]));
  d.push_back(status);
  d.insert(d.end(), value.begin(), value.end());
  return api_frame(d);
}

Bytes modem_status(uint8_t status) {
  return api_frame({0x8A, status});
}

std::string frame_command(const Bytes& f) {
  if (frame_type(f) == 0x08 && f.size() >= 7) return std::string{char(f[5]), char(f[6])};
  // A remote frame has eight and two address bytes and an options byte between its id and the
  // command, which moves the command from 5 to 16.
  if (frame_type(f) == 0x17 && f.size() >= 18) return std::string{char(f[16]), char(f[17])};
  return "";
}

Bytes frame_param(const Bytes& f) {
  // Other types start at the end of the frame, so the size check below returns empty for them.
  std::size_t start = frame_type(f) == 0x08 ? 7 : frame_type(f) == 0x17 ? 18 : f.size();
  if (f.size() < start + 1) return {};
  return Bytes(f.begin() + static_cast<long>(start), f.end() - 1);
}

Bytes coordinator_answer(const Bytes& f) {
  if (frame_type(f) != 0x08 || frame_id(f) == 0) return {};
  std::string cmd = frame_command(f);
  Bytes value;
  // Only a query gets a value. A command with parameters, or one not listed, is answered with
  // status 0 and no value.
  if (frame_param(f).empty()) {
    if (cmd == "VR")
      value = {0x21, 0xA7};
    else if (cmd == "SH")
      value = {0x00, 0x13, 0xA2, 0x00};
    else if (cmd == "SL")
      value = {0x40, 0xB4, 0xA3, 0xC1};
    else if (cmd == "AI")
      value = {0x00};
    else if (cmd == "NC")
      value = {0x05};
    else if (cmd == "EE")
      value = {0x00};
    else if (cmd == "OP")
      value = {0, 0, 0, 0, 0, 0, 0x12, 0x34};
    else if (cmd == "OI")
      value = {0x1A, 0x2B};
    else if (cmd == "DD")
      value = {0x00, 0x03, 0x00, 0x00};
  }
  return at_response(frame_id(f), cmd.c_str(), 0, value);
}

FakeModule::Handler coordinator_handler() {
  return [](const Bytes& f) {
    std::vector<Reply> r;
    Bytes a = coordinator_answer(f);
    if (!a.empty()) r.push_back({a, 0});
    return r;
  };
}

FakeModule::FakeModule(PtyPair& pty, Handler handler)
    : pty_(pty), handler_(handler ? std::move(handler) : coordinator_handler()) {
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("FakeModule: pipe");
  // Started last, since run() uses the pipe and the other members at once.
  thread_ = std::thread([this] { run(); });
}

FakeModule::~FakeModule() {
  // The thread must be joined before the pipe it polls is closed.
  stop();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FakeModule::stop() {
  // Lets the destructor follow an explicit stop().
  if (!thread_.joinable()) return;
  const char b = 1;
  if (::write(wake_[1], &b, 1) != 1) return;
  thread_.join();
}

void FakeModule::send(const Bytes& bytes) {
  pty_.write(bytes);
}

std::vector<Bytes> FakeModule::received() {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

bool FakeModule::wait_frames(std::size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return frames_.size() >= n; });
}

void FakeModule::run() {
  for (;;) {
    pollfd p[2] = {{pty_.master, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    // Looked at before the line, so a stop wins over frames still waiting.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) {
      // A hung-up line stays "ready": wait on the wake pipe alone for a while instead.
      if (p[0].revents) poll(&p[1], 1, 20);
      continue;
    }
    // A frame's bytes follow each other closely; bytes that are no frame are given up on soon.
    Bytes f = pty_.read_frame(20);
    if (f.empty()) continue;
    {
      // The lock ends before the handler runs, so a handler may call received() and delays do not
      // hold up waiters.
      std::lock_guard<std::mutex> lock(mu_);
      frames_.push_back(f);
    }
    arrived_.notify_all();
    for (const Reply& r : handler_(f)) {
      // Delays add up: replies with 50 and 30 ms go out about 50 and 80 ms after the frame.
      // Meanwhile the thread neither reads nor notices a stop.
      if (r.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
      pty_.write(r.bytes);
    }
  }
}
