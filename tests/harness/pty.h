// The serial line of the tests and tools: a pseudo-terminal pair and a scripted module that plays
// the radio on the master side while the code under test opens the slave by name.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/files.h"

using Bytes = std::vector<uint8_t>;

// An open pseudo-terminal pair.  The slave end stays open (raw) for the fixture's lifetime so the
// master never sees a hang-up between the code's opens and closes.
struct PtyPair {
  int master = -1;
  int slave = -1;
  std::string slave_name;

  // `nonblocking`: the master reads and writes without blocking (for a caller that polls it).
  explicit PtyPair(bool nonblocking = false);
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // All of `bytes` to the master, waiting for room; false when the line is gone.
  bool write(const Bytes& bytes) const;
  // Up to `n` bytes that arrive within `timeout_ms` in all.
  Bytes read_bytes(std::size_t n, int timeout_ms) const;
  // Everything that arrives until the line has been quiet for `quiet_ms`.
  Bytes drain(int quiet_ms) const;
  // One whole API frame (delimiter to checksum, located by its length) or empty on timeout.
  Bytes read_frame(int timeout_ms) const;
};

// Frame builders (API mode 1, no escaping).
Bytes api_frame(const Bytes& data);   // 7E, length, data, checksum
Bytes corrupt_checksum(Bytes frame);  // last byte flipped
Bytes at_response(uint8_t id, const char* cmd, uint8_t status, const Bytes& value = {});
Bytes remote_at_response(uint8_t id, const Bytes& addr64, const Bytes& addr16, const char* cmd,
                         uint8_t status, const Bytes& value = {});
Bytes modem_status(uint8_t status);

// Fields of a sent frame (as read by PtyPair::read_frame).
inline uint8_t frame_type(const Bytes& f) {
  return f.size() > 3 ? f[3] : 0;
}
inline uint8_t frame_id(const Bytes& f) {
  return f.size() > 4 ? f[4] : 0;
}
// The two command letters of a 0x08 or 0x17 frame, "" for other types.
std::string frame_command(const Bytes& f);
// Parameter bytes of a 0x08 or 0x17 frame.
Bytes frame_param(const Bytes& f);

// Answer of a coordinator in API mode 1 to a local AT command frame: OK with the usual values
// (VR 21 A7, SH 00 13 A2 00, SL 40 B4 A3 C1, AI 00, NC 05, ...).  Empty for frames that get no
// answer (frame id 0, TX, ZC).
Bytes coordinator_answer(const Bytes& frame);

struct Reply {
  Bytes bytes;
  int delay_ms = 0;
};

// Plays the module on the master side of a pty in its own thread.  Every complete frame the code
// sends is recorded and handed to the handler, whose replies are written back in order.
class FakeModule {
 public:
  using Handler = std::function<std::vector<Reply>(const Bytes& frame)>;

  explicit FakeModule(PtyPair& pty, Handler handler = nullptr);
  ~FakeModule();
  FakeModule(const FakeModule&) = delete;
  FakeModule& operator=(const FakeModule&) = delete;

  // Unsolicited bytes, written at once from the caller's thread.
  void send(const Bytes& bytes);
  std::vector<Bytes> received();
  // True once at least `n` frames have been received (woken by each frame, not by a timer).
  bool wait_frames(std::size_t n, int timeout_ms);
  void stop();

 private:
  void run();
  PtyPair& pty_;
  Handler handler_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Bytes> frames_;
  int wake_[2] = {-1, -1};  // a byte on the pipe ends the thread's wait at once
  std::thread thread_;
};

// A handler that answers like coordinator_answer.
FakeModule::Handler coordinator_handler();
