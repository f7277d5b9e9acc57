/*
 * Checks how a command text becomes bytes on the module's line: first the digit converter alone,
 * then whole calls through xbee_rat, xbee_at and xbee_rat_force. The latter tests start a scripted
 * module with play(), make the call, and read the frames back through sent(). For AT texts, an
 * address of eight FF bytes gives a local command frame and the tap's address a remote one.
 * Results also land in globals such as ADR_DEST, ADR_FROM and ERR_CODE, so several tests save or
 * reset these before the call.
 */
#include "xbee/module/at_command.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "harness/deadline.h"
#include "support/memory_line.h"
#include "support/module_fixture.h"
#include "support/pty.h"
#include "xbee/compat.h"

namespace {

class AtCommandTest : public MemoryModuleTest {};

// The copy has no bound of its own, so `b` must not be longer than an address; a shorter one
// leaves zeros at the end.
XbeeAddress addr_of(const Bytes& b) {
  XbeeAddress a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

Bytes to_bytes(const XbeeAddress& a) {
  return Bytes(a.begin(), a.end());
}

// `count` hexadecimal digit pairs "00", "01", ... as the digits of a command text.
std::string digit_pairs(int count) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < count; ++i) {
    // The high half comes first, so i = 26 gives "1A"; the masks make the pairs repeat from 256
    // on.
    s += hex[(i >> 4) & 0xF];
    s += hex[i & 0xF];
  }
  return s;
}

// The 13 bytes that the 26 digits of kZcText stand for; the two constants must change together.
const Bytes kZcRequest = {0x14, 0x14, 0xFD, 0x0C, 0x01, 0x04, 0x00,
                          0x00, 0x00, 0x22, 0x00, 0x01, 0x40};
constexpr const char* kZcText = "ZC1414FD0C010400000022000140";

TEST(Text2Hex4Data, ConvertsDigitPairsFromStart) {
  struct Case {
    const char* text;
    uint8_t start;
    Bytes want;
  };
  const Case cases[] = {
      {"ATAO01", 4, {0x01}},
      {"ATWR", 4, {}},
      {"ATNJ5", 4, {}},             // a single trailing digit is dropped
      {"ZC1a2B", 2, {0x01, 0x2B}},  // lower case is no digit: the 1 stands alone
      {"ZCG1", 2, {}},
      {"ZC0F1", 2, {0x0F}},
      {"AT", 4, {}},  // start beyond the end of the text
      {kZcText, 2, kZcRequest},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 128> buf{};
    uint8_t n = text2hex4data(buf.data(), c.text, c.start);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), c.want) << c.text;
  }
}

TEST(Text2Hex4Data, StopsAtTheBufferSize) {
  std::string text = "ZC" + digit_pairs(200);
  std::array<uint8_t, 128> buf{};
  EXPECT_EQ(text2hex4data(buf.data(), text.c_str(), 2), 128);
  // Pair 127 is "7F", so a last byte equal to its own index shows that the conversion stayed in
  // step up to the end of the buffer.
  EXPECT_EQ(buf[127], 127);
}

TEST_F(AtCommandTest, RatSendsEachFormAndTakesTheResponderAddress) {
  play();
  struct Case {
    Bytes addr;
    const char* text;
    uint8_t type;
    const char* cmd;
    Bytes param;
  };
  const Bytes ones(8, 0xFF);
  // An "AT" text has its letters at 2 and 3 and its digits from 4, a "RAT" text one place later:
  // "RATD105" gives D1 with parameter 05. Without letters, DD is asked.
  const Case cases[] = {
      {ones, "ATAI", 0x08, "AI", {}},      {ones, "ATAO01", 0x08, "AO", {0x01}},
      {ones, "AT", 0x08, "DD", {}},        {kTapAddress, "ATAI", 0x17, "AI", {}},
      {kTapAddress, "AT", 0x17, "DD", {}}, {kTapAddress, "RATD105", 0x17, "D1", {0x05}},
  };
  std::size_t frames = 0;
  for (const Case& c : cases) {
    // Starts the frame ids over, which is why every case expects id 1, and keeps the ADR_FROM of
    // one case from passing for that of the next.
    xbee_reset_globals();
    XbeeAddress addr = addr_of(c.addr);
    EXPECT_EQ(xbee_rat(addr.data(), c.text), 0x00) << c.text;
    // The module keeps the frames of earlier cases, so the count to wait for grows by one and the
    // newest frame is the last.
    ASSERT_TRUE(module->wait_frames(++frames, 1000)) << c.text;
    Bytes f = sent().back();
    EXPECT_EQ(frame_type(f), c.type) << c.text;
    EXPECT_EQ(frame_id(f), 1) << c.text;
    EXPECT_EQ(frame_command(f), c.cmd) << c.text;
    EXPECT_EQ(frame_param(f), c.param) << c.text;
    if (c.type == 0x17) {
      EXPECT_EQ(frame_dest(f), kTapAddress) << c.text;
      EXPECT_EQ(frame_dest_short(f), Bytes({0xFF, 0xFE})) << c.text;
      EXPECT_EQ(to_bytes(ADR_FROM), kTapAddress) << c.text;
    } else {
      EXPECT_EQ(to_bytes(ADR_FROM), Bytes({0, 0, 0, 0, 0, 0, 0xFF, 0xFF})) << c.text;
    }
  }
}

TEST_F(AtCommandTest, AtWithoutLettersAsksForTheDeviceType) {
  play();
  EXPECT_EQ(xbee_at("AT"), 0x00);
  ASSERT_EQ(commands(), std::vector<std::string>{"DD"});
  EXPECT_EQ(frame_type(sent()[0]), 0x08);
}

TEST_F(AtCommandTest, ZcSendsOneFrameAndReadsNothing) {
  play();
  module->send(modem_status(6));  // must still be waiting on the line afterwards
  XbeeAddress tap = addr_of(kTapAddress);
  int64_t t0 = module->now();
  EXPECT_EQ(xbee_rat(tap.data(), kZcText), 0x00);
  EXPECT_LT(module->now() - t0, 500);
  ASSERT_TRUE(module->wait_frames(1, 1000));
  // Type 0x11 with frame id 1, then the 64-bit address, FF FE in the place of the network address,
  // and the converted digits unchanged.
  Bytes data = {0x11, 0x01};
  data.insert(data.end(), kTapAddress.begin(), kTapAddress.end());
  data.insert(data.end(), {0xFF, 0xFE});
  data.insert(data.end(), kZcRequest.begin(), kZcRequest.end());
  EXPECT_EQ(sent()[0], api_frame(data));
  EXPECT_EQ(to_bytes(ADR_DEST), kTapAddress);

  XbeeRxBuf buf{};
  // The status frame is still unread: five bytes, with type 0x8A after the start byte and two
  // length bytes. The empty cache shows that the call did not read and store it either.
  EXPECT_EQ(xbee_at_rx(buf.data()), 5);
  EXPECT_EQ(buf[3], 0x8A);
  EXPECT_EQ(CACHE_COUNTER, 0);
}

TEST_F(AtCommandTest, SetNetworkAddressKeepsTheDestination) {
  play();
  const XbeeAddress before = ADR_DEST;
  const uint8_t network[] = {0x12, 0x34};
  // With a network address set, the frame carries ADR_DEST as it stood before the call, and the
  // call leaves it alone. In the test above, without one, ADR_DEST takes the address passed in.
  xbee_short_address(network);
  XbeeAddress tap = addr_of(kTapAddress);
  EXPECT_EQ(xbee_rat(tap.data(), kZcText), 0x00);
  ASSERT_TRUE(module->wait_frames(1, 1000));
  EXPECT_EQ(frame_dest(sent()[0]), to_bytes(before));
  EXPECT_EQ(frame_dest_short(sent()[0]), Bytes({0x12, 0x34}));
  EXPECT_EQ(ADR_DEST, before);
}

TEST_F(AtCommandTest, LongestParametersStillGoOut) {
  play();
  XbeeAddress tap = addr_of(kTapAddress);
  const Bytes ones(8, 0xFF);
  XbeeAddress local = addr_of(ones);
  struct Case {
    const XbeeAddress* addr;
    std::string text;
    std::size_t bytes;
  };
  // Each case fills a frame of exactly 64 bytes: 8 + 56, 19 + 45 and 16 + 48. One more byte is
  // refused, as RefusedTextsSendNothing checks.
  const Case cases[] = {
      {&local, "ATNI" + digit_pairs(56), 56},
      {&tap, "RATNI" + digit_pairs(45), 45},
      {&tap, "ZC" + digit_pairs(48), 48},
  };
  std::size_t frames = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(xbee_rat(c.addr->data(), c.text.c_str()), 0x00) << c.text;
    ASSERT_TRUE(module->wait_frames(++frames, 1000)) << c.text;
    Bytes f = sent().back();
    // Bytes around the parameter. Type 0x08 has start, length (2), type, id, letters (2) and
    // checksum; 0x17 adds ten address bytes and one of options; the ZC frame has the addresses but
    // neither letters nor options.
    std::size_t header = frame_type(f) == 0x08 ? 8 : frame_type(f) == 0x17 ? 19 : 16;
    EXPECT_EQ(f.size(), header + c.bytes) << c.text;
  }
}

TEST_F(AtCommandTest, RefusedTextsSendNothing) {
  play();
  XbeeAddress tap = addr_of(kTapAddress);
  const Bytes ones(8, 0xFF);
  XbeeAddress local = addr_of(ones);
  struct Case {
    const XbeeAddress* addr;
    std::string text;
  };
  const Case cases[] = {
      {&tap, "XX"},
      {&tap, "AB"},
      {&tap, "RBT"},
      {&tap, "TY01"},
      {&tap, "ZD01"},
      {&tap, ""},
      // more digits than the frame can carry
      {&local, "ATNI" + digit_pairs(57)},
      {&tap, "ATNI" + digit_pairs(46)},
      {&tap, "RATNI" + digit_pairs(46)},
      {&tap, "TX" + digit_pairs(47)},
      {&tap, "ZC" + digit_pairs(49)},
  };
  // Saved before the loop, since a refused text must also leave the destination as it was.
  const XbeeAddress dest = ADR_DEST;
  for (const Case& c : cases) {
    EXPECT_EQ(xbee_rat(c.addr->data(), c.text.c_str()), 0xFF) << c.text;
    EXPECT_EQ(ADR_DEST, dest) << c.text;
    // The count runs from the start of the test, so a late frame of an earlier case would show
    // here too.
    EXPECT_FALSE(module->wait_frames(1, 50)) << c.text;
  }
  // Too few digits are refused as well: 12 bytes here, where the 13 of kZcRequest go out.
  EXPECT_EQ(xbee_rat(tap.data(), ("ZC" + digit_pairs(12)).c_str()), 0xFF);
  EXPECT_FALSE(module->wait_frames(1, 100));
}

// The quiet forms are the transmitter's own; a text short of its letters reaches the
// transmitter, which refuses it, and fails as a transaction.
TEST_F(AtCommandTest, QuietFormsAreRefusedAndShortTextsFailAtTheTransmitter) {
  play();
  XbeeAddress tap = addr_of(kTapAddress);
  const Bytes ones(8, 0xFF);
  XbeeAddress local = addr_of(ones);
  for (const char* text : {"FTAI", "SATD105"}) {
    // Cleared so that the 0 below shows a refusal without an error code, unlike the failures
    // further down, which set 11.
    ERR_CODE = 0;
    EXPECT_EQ(xbee_rat(tap.data(), text), 0xFF) << text;
    EXPECT_EQ(ERR_CODE, 0) << text;
  }
  struct Case {
    const XbeeAddress* addr;
    const char* text;
    const char* log;
  };
  // The log ends with the letters the text had: A for "ATA", none for "RAT".
  const Case cases[] = {{&local, "ATA", "ERR:tx_rx TX Failed :A"},
                        {&tap, "RAT", "ERR:tx_rx TX Failed :"}};
  for (const Case& c : cases) {
    EXPECT_EQ(xbee_rat(c.addr->data(), c.text), 0xFF) << c.text;
    EXPECT_EQ(ERR_CODE, 11) << c.text;
    EXPECT_STREQ(ERR_LOG.data(), c.log) << c.text;
  }
  EXPECT_FALSE(module->wait_frames(1, 50));
}

// The data goes out, but a transmit request gets no remote AT answer, so the call fails.
TEST_F(AtCommandTest, TxTextSendsTheDataAndEndsAsAFailure) {
  play();
  XbeeAddress tap = addr_of(kTapAddress);
  // The capture must be in place before the call that logs; finish() hands over the text.
  CaptureFd err(2);
  EXPECT_EQ(xbee_rat(tap.data(), "TX0102"), 0xFF);
  std::string log = err.finish();
  ASSERT_TRUE(module->wait_frames(1, 1000));
  Bytes f = sent()[0];
  EXPECT_EQ(frame_type(f), 0x10);
  EXPECT_EQ(frame_dest(f), kTapAddress);
  // The last byte is the checksum, so the two before it are the data.
  EXPECT_EQ(Bytes(f.end() - 3, f.end() - 1), Bytes({0x01, 0x02}));
  // Code 12 goes with a frame that went out without a fitting answer, 11 in the test above with
  // one that was not sent.
  EXPECT_EQ(ERR_CODE, 12);
  EXPECT_NE(log.find("ERR:tx_rx at xbee_rat(01)"), std::string::npos) << log;
}

TEST_F(AtCommandTest, FailedLocalCommandReportsTwice) {
  play([](const Bytes&) { return silence(); });
  CaptureFd err(2);
  EXPECT_EQ(xbee_at("ATAO01"), 0xFF);
  std::string log = err.finish();
  std::size_t rat = log.find("ERR:tx_rx at xbee_rat(01)");
  std::size_t at = log.find("ERR:tx_rx at xbee_at(FF)");
  ASSERT_NE(rat, std::string::npos) << log;
  ASSERT_NE(at, std::string::npos) << log;
  // xbee_rat reports before it returns to xbee_at, which then adds its own line with FF.
  EXPECT_LT(rat, at);
}

TEST_F(AtCommandTest, RatForceSendsWithoutAnswerToTheGivenAddress) {
  play();
  const uint8_t network[] = {0x12, 0x34};
  xbee_short_address(network);
  XbeeAddress tap = addr_of(kTapAddress);
  // A true "RAT" text is refused here: the result is 0 and no frame goes out.
  EXPECT_EQ(xbee_rat_force(tap.data(), "RATD105"), 0);
  EXPECT_FALSE(module->wait_frames(1, 50));

  // Letters and digits sit where a "RAT" text has them.
  uint8_t id = xbee_rat_force(tap.data(), "ATXD105");
  EXPECT_NE(id, 0);
  EXPECT_EQ(id, PACKET_ID);
  ASSERT_TRUE(module->wait_frames(1, 1000));
  Bytes f = sent()[0];
  EXPECT_EQ(frame_type(f), 0x17);
  // The caller gets the nonzero PACKET_ID, yet the frame carries id 0, which asks the module for
  // no response.
  EXPECT_EQ(frame_id(f), 0);
  EXPECT_EQ(frame_dest(f), kTapAddress);
  // FF FE although 12 34 was set above: this call does not use the network address, while a ZC
  // text does.
  EXPECT_EQ(frame_dest_short(f), Bytes({0xFF, 0xFE}));
  EXPECT_EQ(frame_command(f), "D1");
  EXPECT_EQ(frame_param(f), Bytes({0x05}));
}

}  // namespace
