/*
 * These tests run xbee_tx_rx against a FakeModule that answers on the pseudo-terminal, and check
 * each place an outcome can land. A matching answer ends up in the caller's buffer, other frames
 * go to CACHE_MEM with CACHE_COUNTER, and failures set ERR_CODE and ERR_LOG. Elapsed time is
 * checked as well, because polling and the pause after a failure are part of the behaviour. The
 * last test covers the output and pauses of xbee_log.
 */
#include "xbee/link/transaction.h"

#include <cstring>
#include <string>

#include "support/link_port.h"

namespace {

const Bytes REMOTE = {0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4, 0xA3, 0xC1};
const Bytes REMOTE_SHORT = {0x12, 0x34};

// The marker is the last of 18 data bytes. With the three leading bytes it sits at index 20 of the
// whole frame, where the cache tests look for it.
Bytes io_sample(uint8_t marker) {
  Bytes d = {0x92};
  d.insert(d.end(), REMOTE.begin(), REMOTE.end());
  d.insert(d.end(), REMOTE_SHORT.begin(), REMOTE_SHORT.end());
  d.insert(d.end(), {0x01, 0x01, 0x00, 0x02, 0x00, 0x00, marker});
  return api_frame(d);
}

// Answers each local command with `before` first, then its answer with `status`.
FakeModule::Handler local_answer(uint8_t status, std::vector<Bytes> before = {}) {
  // Captures by copy, because the handler runs after local_answer has returned. Echoing the
  // request's id and command is what makes the reply count as the answer.
  return [=](const Bytes& f) {
    std::vector<Reply> replies;
    for (const Bytes& b : before) replies.push_back({b, 0});
    replies.push_back({at_response(frame_id(f), frame_command(f).c_str(), status, {0x00}), 0});
    return replies;
  };
}

std::string err_log() {
  return std::string(ERR_LOG.data());
}

// `text` against a pattern where 'd' stands for a decimal digit and 'h' for an upper-case
// hexadecimal digit.
bool matches(const std::string& text, const std::string& pattern) {
  // With equal lengths assured, one index serves both strings below.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    const bool hex = digit || (c >= 'A' && c <= 'F');
    const char p = pattern[i];
    // A lower-case 'd' or 'h' in a pattern is always a digit class, so literal text in a pattern
    // must avoid those two letters.
    if ((p == 'd' && !digit) || (p == 'h' && !hex) || (p != 'd' && p != 'h' && c != p))
      return false;
  }
  return true;
}

using Transaction = LinkPortTest;

TEST_F(Transaction, AnswerOnTheFirstPoll) {
  FakeModule module(pty, local_answer(0));
  std::array<uint8_t, XBEE_RX_BUF_SIZE> buf{};
  uint8_t result = 0;
  const long ms = elapsed_ms([&] { result = xbee_tx_rx("ATAI", buf.data(), 0); });
  EXPECT_EQ(result, 1);
  EXPECT_LT(ms, 100);
  EXPECT_EQ(buf[3], 0x88);
  // The answer keeps its leading bytes in the buffer, so the type is at 3, the id at 4, the two
  // command letters at 5 and 6, and the status at 7.
  EXPECT_EQ(buf[4], PACKET_ID);
  EXPECT_EQ(buf[7], 0x00);
  EXPECT_EQ(CACHE_COUNTER, 0);
  EXPECT_EQ(err_log(), "");
}

// Code 1 stands for an answer with status 1, 11 for a text the transmitter refused, and 12 for no
// matching answer. Each failure also pauses for at least a second.
TEST_F(Transaction, FailuresSetTheErrorRecord) {
  struct Case {
    const char* name;
    const char* text;
    FakeModule::Handler handler;
    uint8_t code;
    const char* log;
  };
  const Case cases[] = {
      {"status 1", "ATAI", local_answer(1), 1, "ERR:tx_rx AT unknown:AI"},
      {"refused text", "RXTVR", nullptr, 11, "ERR:tx_rx TX Failed :VR"},
      {"no answer", "RATVR", [](const Bytes&) { return std::vector<Reply>{}; }, 12,
       "ERR:tx_rx no Rx Res.:VR"},
  };
  for (const Case& c : cases) {
    // Without the reset, a code or log text left by the previous case could satisfy this one.
    xbee_reset_globals();
    FakeModule module(pty, c.handler);
    std::array<uint8_t, XBEE_RX_BUF_SIZE> buf{};
    uint8_t result = 1;
    const long ms = elapsed_ms([&] { result = xbee_tx_rx(c.text, buf.data(), 0); });
    EXPECT_EQ(result, 0) << c.name;
    EXPECT_GE(ms, 1000) << c.name;
    EXPECT_EQ(ERR_CODE, c.code) << c.name;
    EXPECT_EQ(err_log(), c.log) << c.name;
    // The three messages have the same width: 21 characters and then the two command letters.
    EXPECT_EQ(err_log().size(), 23u) << c.name;
    if (c.code == 1) {
      // An answer with status 1 does not end the polling, so the polling time of about 100 ms
      // comes on top of the pause.
      EXPECT_GE(ms, 1100) << "status 1 polls on to the end";
    }
    if (c.code == 11) {
      EXPECT_TRUE(module.received().empty()) << c.name;
    }
  }
}

TEST_F(Transaction, AnswerWithAnotherIdIsCached) {
  FakeModule module(pty, [](const Bytes& f) {
    // Only the id differs from a proper answer, which shows that the id alone is enough to send a
    // frame to the cache. The cast makes 255 + 1 wrap to 0, as it must in a one-byte field.
    const uint8_t other = static_cast<uint8_t>(frame_id(f) + 1);
    return std::vector<Reply>{{remote_at_response(other, REMOTE, REMOTE_SHORT, "VR", 0), 0}};
  });
  std::array<uint8_t, XBEE_RX_BUF_SIZE> buf{};
  EXPECT_EQ(xbee_tx_rx("RATVR", buf.data(), 0), 0);
  EXPECT_EQ(ERR_CODE, 12);
  ASSERT_EQ(CACHE_COUNTER, 1);
  EXPECT_EQ(CACHE_MEM[0][3], 0x97);
  EXPECT_EQ(CACHE_MEM[0][4], static_cast<uint8_t>(PACKET_ID + 1));
}

TEST_F(Transaction, FramesBeforeTheAnswerAreCachedInOrder) {
  FakeModule module(pty, local_answer(0, {io_sample(0xA1), io_sample(0xA2)}));
  std::array<uint8_t, XBEE_RX_BUF_SIZE> buf{};
  const uint8_t param = 0x01;
  // The buffer works in both directions: it holds the parameter on entry and the answer on return,
  // so callers must not expect the parameter to survive.
  buf[0] = param;
  EXPECT_EQ(xbee_tx_rx("ATD1", buf.data(), 1), 1);
  EXPECT_EQ(frame_param(module.received().at(0)), Bytes{param});
  ASSERT_EQ(CACHE_COUNTER, 2);
  const Bytes first = io_sample(0xA1);
  // Compares only as many bytes as the frame has; what follows in the cache entry is left open.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), CACHE_MEM[0].begin()));
  EXPECT_EQ(CACHE_MEM[1][20], 0xA2);
}

TEST_F(Transaction, TransmitStatusTakesNoCachePlaceAndARoundOf8Fits) {
  // Transmit status frames, which the dispatcher drops, take no cache place.
  const Bytes status = api_frame({0x8B, 0x01, 0x12, 0x34, 0x00, 0x00, 0x01});
  FakeModule module(pty, local_answer(0, {status, io_sample(0xA1), status, io_sample(0xA2)}));
  std::array<uint8_t, XBEE_RX_BUF_SIZE> buf{};
  EXPECT_EQ(xbee_tx_rx("ATAI", buf.data(), 0), 1);
  ASSERT_EQ(CACHE_COUNTER, 2);
  EXPECT_EQ(CACHE_MEM[0][20], 0xA1);
  EXPECT_EQ(CACHE_MEM[1][20], 0xA2);

  // A round of 8 taps: 8 status frames and 8 replies; every reply finds a place.
  xbee_clear_cache();
  for (uint8_t i = 1; i <= 8; ++i) {
    // xbee_cache_put returns 0 for a frame it does not keep and 1 for one it stores.
    EXPECT_EQ(xbee_cache_put(stored_frame(status).data()), 0);
    EXPECT_EQ(xbee_cache_put(stored_frame(io_sample(static_cast<uint8_t>(0xB0 + i))).data()), 1);
  }
  ASSERT_EQ(CACHE_COUNTER, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(CACHE_MEM[i][20], 0xB1 + i);
  EXPECT_GE(XBEE_CACHE_ENTRIES, 16u) << "room for a round's replies and as many other frames";
}

TEST_F(Transaction, FullCacheDropsFurtherFrames) {
  // The filler makes overwriting visible: a stored sample would put its type 0x92 at index 3 in
  // place of 0x5C. The transaction itself must still succeed with a full cache.
  for (auto& entry : CACHE_MEM) entry.fill(0x5C);
  CACHE_COUNTER = XBEE_CACHE_ENTRIES;
  FakeModule module(pty, local_answer(0, {io_sample(0xA1)}));
  std::array<uint8_t, XBEE_RX_BUF_SIZE> buf{};
  EXPECT_EQ(xbee_tx_rx("ATAI", buf.data(), 0), 1);
  EXPECT_EQ(CACHE_COUNTER, XBEE_CACHE_ENTRIES);
  for (const auto& entry : CACHE_MEM) EXPECT_EQ(entry[3], 0x5C);
  xbee_clear_cache();
  EXPECT_EQ(CACHE_COUNTER, 0);
}

TEST_F(Transaction, WriteSettingsWaits110MsEachPoll) {
  FakeModule module(pty, local_answer(0));
  std::array<uint8_t, XBEE_RX_BUF_SIZE> buf{};
  uint8_t result = 0;
  const long ms = elapsed_ms([&] { result = xbee_tx_rx("ATWR", buf.data(), 0); });
  EXPECT_EQ(result, 1);
  // The answer is there almost at once, so the 110 ms come from the wait before the first poll.
  // The upper limit shows that the failure pause is not taken.
  EXPECT_GE(ms, 110);
  EXPECT_LT(ms, 900);
}

TEST(XbeeLog, LevelsPrintAndPause) {
  {
    CaptureFd err(2);
    const long ms = elapsed_ms([] { xbee_log(1, "started:x", 1); });
    EXPECT_EQ(err.finish(), "");
    EXPECT_LT(ms, 100);
  }
  {
    CaptureFd err(2);
    // Only the low byte of the value is printed: 0x1AB appears as AB.
    const long ms = elapsed_ms([] { xbee_log(3, "CAUTION:x", 0x1AB); });
    const std::string line = err.finish();
    EXPECT_TRUE(matches(line, "dddd/dd/dd dd:dd:dd[hh:hh]CAUTION:x(AB)\n")) << line;
    EXPECT_LT(ms, 400);
  }
  {
    CaptureFd err(2);
    const long ms = elapsed_ms([] { xbee_log(4, "ERR:x", 7); });
    const std::string line = err.finish();
    EXPECT_NE(line.find("]ERR:x(07)\n"), std::string::npos) << line;
    // Level 4 holds the caller for at least half a second, while level 3 above must return sooner.
    EXPECT_GE(ms, 500);
  }
}

}  // namespace
