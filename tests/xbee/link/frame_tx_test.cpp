/*
 * Checks how a command text such as ATAI or RATD1 becomes a frame, and how that frame goes out on
 * a serial line. The first tests call the builder and the text parser directly, with the id and
 * both addresses passed in. The FrameTx tests send through the default link and read the far end
 * of a pseudo-terminal. These work on shared globals such as PACKET_ID, xbeeComFd and
 * xbee_com_path. The expected ids count up from 1 within a test, so adding or moving a send
 * changes the bytes expected after it.
 */
#include "xbee/link/frame_tx.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "support/link_port.h"

namespace {

constexpr std::array<uint8_t, 8> DEST = {0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4, 0xA3, 0xC1};
constexpr std::array<uint8_t, 2> DEST_SHORT = {0x12, 0x34};

// A refused text gives size 0 and so an empty result, which the refusal test relies on. The data
// length is narrowed to one byte, so cases must stay below 256 bytes.
Bytes build(const char* text, const Bytes& data, uint8_t id) {
  std::array<uint8_t, XBEE_TX_FRAME_MAX> out{};
  const std::size_t size = xbee_frame_build(
      out, text, data.data(), static_cast<uint8_t>(data.size()), id, DEST, DEST_SHORT);
  return Bytes(out.begin(), out.begin() + static_cast<long>(size));
}

// The sum skips the delimiter and the two length bytes. For ATAI, 08 + 01 + 41 + 49 is 0x93, and
// 0xFF - 0x93 gives 0x6C.
Bytes with_checksum(Bytes frame) {
  frame.push_back(xbee_checksum(std::span<const uint8_t>(frame).subspan(3)));
  return frame;
}

TEST(FrameBuild, GoldenFrames) {
  struct Case {
    const char* name;
    const char* text;
    Bytes data;
    Bytes expected;
  };
  // The long address followed by the short one, the order in which they stand in the frame.
  const Bytes addr = {0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4, 0xA3, 0xC1, 0x12, 0x34};
  // Puts the ten address bytes between head and tail, then adds the checksum. For RATD1 the length
  // is 2 + 10 + 4 = 0x10: type and id, addresses, then the tail.
  auto addressed = [&](Bytes head, const Bytes& tail) {
    head.insert(head.end(), addr.begin(), addr.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return with_checksum(head);
  };
  const Case cases[] = {
      {"ATAI", "ATAI", {}, {0x7E, 0x00, 0x04, 0x08, 0x01, 0x41, 0x49, 0x6C}},
      {"FTAI carries id 0", "FTAI", {}, {0x7E, 0x00, 0x04, 0x08, 0x00, 0x41, 0x49, 0x6D}},
      {"ATNJ with a parameter",
       "ATNJ",
       {0x00},
       with_checksum({0x7E, 0x00, 0x05, 0x08, 0x01, 'N', 'J', 0x00})},
      {"RATD1", "RATD1", {0x05}, addressed({0x7E, 0x00, 0x10, 0x17, 0x01}, {0x02, 'D', '1', 0x05})},
      {"SATD1 carries id 0",
       "SATD1",
       {0x04},
       addressed({0x7E, 0x00, 0x10, 0x17, 0x00}, {0x02, 'D', '1', 0x04})},
      {"TX",
       "TX",
       {0xAA, 0xBB},
       addressed({0x7E, 0x00, 0x10, 0x10, 0x00}, {0x00, 0x00, 0xAA, 0xBB})},
      {"ZC with 13 bytes", "ZC", Bytes(13, 0x01),
       addressed({0x7E, 0x00, 0x19, 0x11, 0x01}, Bytes(13, 0x01))},
  };
  // Each case is built with id 1, so the zeros expected for FTAI, SATD1 and TX show that these
  // forms ignore the id they are given.
  for (const Case& c : cases) EXPECT_EQ(build(c.text, c.data, 1), c.expected) << c.name;
}

TEST(FrameBuild, RefusesTextsOfNoFormAndOversizedData) {
  struct Case {
    const char* text;
    std::size_t n;
  };
  // Three kinds of refusal: texts that name no form, texts whose command letters are missing or
  // cut short, and data outside the form's range. ZC needs at least 13 bytes, so 12 fail; the
  // sizes 57, 46, 47 and 49 are each one above the largest that fits.
  const Case refused[] = {{"XYZ", 0},    {"AB", 0},  {"RXT", 0}, {"", 0},    {"T", 0},
                          {"ZX", 13},    {"ZC", 12}, {"AT", 0},  {"RAT", 0}, {"ATAI", 57},
                          {"RATD1", 46}, {"TX", 47}, {"ZC", 49}, {"ATA", 0}, {"FT", 0},
                          {"RATD", 0},   {"SAT", 0}};
  for (const Case& c : refused)
    EXPECT_TRUE(build(c.text, Bytes(c.n, 0x11), 1).empty()) << c.text << " with " << c.n;

  // The largest data of each form makes exactly the 64-byte frame.
  const Case largest[] = {{"ATAI", 56}, {"RATD1", 45}, {"TX", 46}, {"ZC", 48}};
  for (const Case& c : largest) {
    const Bytes f = build(c.text, Bytes(c.n, 0x11), 1);
    // Must stop the test on a mismatch, since the next lines index into the frame and a refused
    // build would be empty.
    ASSERT_EQ(f.size(), 64u) << c.text;
    // 0x3C is 60: the 64 bytes less the delimiter, two length bytes and checksum. For ATAI that is
    // type, id, two letters and 56 data bytes.
    EXPECT_EQ(f[2], 0x3C) << c.text;
    EXPECT_EQ(f.back(), xbee_checksum(std::span<const uint8_t>(f).subspan(3, 60))) << c.text;
  }
  // Null text with no room for output is refused as well, giving 0.
  EXPECT_EQ(xbee_frame_build({}, nullptr, nullptr, 0, 1, DEST, DEST_SHORT), 0u);
}

TEST(TextForm, ReadsEachFormAndNothingPastTheText) {
  struct Case {
    const char* text;
    uint8_t type;
    bool with_id;
    std::size_t letters;
    bool complete;
  };
  // The prefix alone settles type and id use; `complete` tells whether both command letters
  // follow. ATA is therefore recognised here though the builder refuses it. `letters` matches the
  // index where the command letters start, 2 after AT and 3 after RAT, and is 0 for TX and ZC,
  // which have none. Trailing parameter text, as in ATAO01, changes nothing.
  const Case named[] = {
      {"ATAI", 0x08, true, 2, true},    {"ATAO01", 0x08, true, 2, true},
      {"AT", 0x08, true, 2, false},  // the command service asks for the device type
      {"ATA", 0x08, true, 2, false},    {"FTAI", 0x08, false, 2, true},
      {"FT", 0x08, false, 2, false},    {"RATD1", 0x17, true, 3, true},
      {"RATD105", 0x17, true, 3, true}, {"RAT", 0x17, true, 3, false},
      {"RATD", 0x17, true, 3, false},   {"SATD1", 0x17, false, 3, true},
      {"TX", 0x10, false, 0, true},     {"TX0102", 0x10, false, 0, true},
      {"ZC", 0x11, true, 0, true},      {"ZC1414", 0x11, true, 0, true},
  };
  for (const Case& c : named) {
    XbeeTextForm form{};
    ASSERT_TRUE(xbee_text_form(c.text, &form)) << c.text;
    EXPECT_EQ(form.type, c.type) << c.text;
    EXPECT_EQ(form.with_id, c.with_id) << c.text;
    EXPECT_EQ(form.letters, c.letters) << c.text;
    EXPECT_EQ(form.complete, c.complete) << c.text;
    EXPECT_EQ(form.min_data, c.type == 0x11 ? 13 : 0) << c.text;
  }
  // Prefixes cut short must be refused without reading beyond the terminator, and lower case does
  // not match.
  for (const char* text :
       {"", "A", "AB", "F", "RA", "RXT", "SA", "T", "TY01", "Z", "ZX", "XYZ", "at"}) {
    XbeeTextForm form{};
    EXPECT_FALSE(xbee_text_form(text, &form)) << '"' << text << '"';
  }
  XbeeTextForm form{};
  EXPECT_FALSE(xbee_text_form(nullptr, &form));
}

using FrameTx = LinkPortTest;

TEST_F(FrameTx, SendsTheFrameWithAFreshIdAndTheDestination) {
  // The result is one less than the frame's size: 7 for these 8 bytes, and 19 for the 20 bytes of
  // RATD1 below.
  EXPECT_EQ(xbee_at_tx("ATAI", nullptr, 0), 7);
  EXPECT_EQ(pty.read_frame(500), (Bytes{0x7E, 0x00, 0x04, 0x08, 0x01, 0x41, 0x49, 0x6C}));

  // The destination is taken from these globals when the frame is sent, so they must be set before
  // the remote command.
  ADR_DEST = DEST;
  SADR_DEST = DEST_SHORT;
  const uint8_t param = 0x05;
  EXPECT_EQ(xbee_at_tx("RATD1", &param, 1), 19);
  const Bytes f = pty.read_frame(500);
  EXPECT_EQ(f.size(), 20u);
  EXPECT_EQ(f, build("RATD1", {0x05}, 2));
  EXPECT_EQ(PACKET_ID, 2);
}

// In the escaped mode every 7E, 7D, 11 and 13 after the delimiter goes out as 7D and the byte
// XOR 20, the checksum included; the length counts the frame's data as before.
TEST_F(FrameTx, EscapedModeEscapesEveryByteAfterTheDelimiter) {
  xbee_default_link.escaped = true;
  PACKET_ID = 0x10;  // the frame gets id 0x11
  const uint8_t param = 0x13;
  // The result counts the frame before escaping: 9 plain bytes give 8, although 11 bytes go out.
  EXPECT_EQ(xbee_at_tx("ATNJ", &param, 1), 8);
  // 0xFF - (08 + 11 + 4E + 4A + 13) = 0x3B
  EXPECT_EQ(pty.drain(100),
            (Bytes{0x7E, 0x00, 0x05, 0x08, 0x7D, 0x31, 0x4E, 0x4A, 0x7D, 0x33, 0x3B}));
  // Holds all four bytes that need escaping. The last one stands in the checksum's place without
  // matching the sum, which would give 0xF3, so escaping looks at byte values alone.
  const Bytes plain = {0x7E, 0x00, 0x03, 0x7E, 0x7D, 0x11, 0x13};
  std::array<uint8_t, 16> out{};
  EXPECT_EQ(xbee_escape(plain, out), 11u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 11),
            (Bytes{0x7E, 0x00, 0x03, 0x7D, 0x5E, 0x7D, 0x5D, 0x7D, 0x31, 0x7D, 0x33}));
  // Seven bytes with four escapes need 11, so room for 10 gives 0.
  EXPECT_EQ(xbee_escape(plain, std::span(out).first(10)), 0u);
}

TEST_F(FrameTx, RefusedTextsSendNothingButStillDrawAnId) {
  const Bytes data(47, 0x22);
  EXPECT_EQ(xbee_at_tx("XYZ", nullptr, 0), 0);
  EXPECT_EQ(xbee_at_tx("ZC", data.data(), 12), 0);
  EXPECT_EQ(xbee_at_tx("TX", data.data(), 47), 0);
  EXPECT_EQ(xbee_at_tx("", nullptr, 0), 0);
  // Four refused calls have moved the counter from 0 to 4.
  EXPECT_EQ(PACKET_ID, 4);
  EXPECT_EQ(xbee_at_tx("FTAI", nullptr, 0), 7);
  // The FT form draws an id too, though its frame carries 0.
  EXPECT_EQ(PACKET_ID, 5);
  // Only the FT frame reached the line.
  EXPECT_EQ(pty.drain(50), (Bytes{0x7E, 0x00, 0x04, 0x08, 0x00, 0x41, 0x49, 0x6D}));
}

// Zero is skipped on wrapping because a frame with id 0 asks the module for no response, so a
// command sent with it could not be matched to an answer.
TEST_F(FrameTx, IdWrapsFrom255To1) {
  PACKET_ID = 254;
  xbee_at_tx("ATAI", nullptr, 0);
  EXPECT_EQ(frame_id(pty.read_frame(500)), 255);
  xbee_at_tx("ATAI", nullptr, 0);
  EXPECT_EQ(PACKET_ID, 1);
  EXPECT_EQ(frame_id(pty.read_frame(500)), 1);
}

TEST_F(FrameTx, FailedWriteReopensThePortAndSendsAgain) {
  // A descriptor that refuses writes stands for a line that went away.
  close_serial_port();
  // Opened for reading only, so a write fails at once. xbee_com_path still names the
  // pseudo-terminal, which lets the reopening succeed.
  xbeeComFd = open("/dev/null", O_RDONLY);
  ASSERT_GE(xbeeComFd, 0);
  CaptureFd out(1);
  const uint8_t result = xbee_at_tx("ATAI", nullptr, 0);
  const std::string printed = out.finish();
  // The caller sees the same result as for a send that worked first time, and the repeated frame
  // keeps id 1 instead of drawing another.
  EXPECT_EQ(result, 7);
  EXPECT_NE(printed.find("RESET serial\n"), std::string::npos) << printed;
  EXPECT_EQ(pty.read_frame(500), (Bytes{0x7E, 0x00, 0x04, 0x08, 0x01, 0x41, 0x49, 0x6C}));
}

TEST_F(FrameTx, FailedWriteOfTheLinkKeyNeverShowsIt) {
  // The hex escape ends at the z; a hex digit in that place would be read as part of it.
  const std::string key = "Kx7E\x01zZ9";
  for (const char* text : {"ATKY", "RATKY"}) {
    SCOPED_TRACE(text);
    // Repeated for each text, because the first pass leaves the port reopened and its write would
    // then succeed.
    close_serial_port();
    xbeeComFd = open("/dev/null", O_RDONLY);
    ASSERT_GE(xbeeComFd, 0);
    CaptureFd out(1);
    CaptureFd err(2);
    xbee_at_tx(text, reinterpret_cast<const uint8_t*>(key.data()),
               static_cast<uint8_t>(key.size()));
    const std::string printed = out.finish() + err.finish();
    // Proves that the failing write was reported; without it the two absence checks below could
    // pass on empty output.
    EXPECT_NE(printed.find("sci_write ERR:d[00]\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("=0x"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Kx7E"), std::string::npos) << printed;
    // The key still reaches the module once the port is back.
    const Bytes sent = pty.read_frame(500);
    EXPECT_NE(std::search(sent.begin(), sent.end(), key.begin(), key.end()), sent.end());
  }
}

// A line gone for good: the write fails, the one quick reopening fails too, and the call returns
// with the link down.  Nothing is written or waited for then until the recovery, at its own
// pace, finds the device back.
TEST_F(FrameTx, LineThatStaysGoneLeavesTheLinkDownUntilItIsBack) {
  const std::string device = pty.slave_name;
  close_serial_port();
  xbeeComFd = open("/dev/null", O_RDONLY);
  ASSERT_GE(xbeeComFd, 0);
  const std::string gone = "/nonexistent/tty";
  // With the path pointing nowhere, the reopening after the failed write fails as well, unlike in
  // the tests above.
  std::copy(gone.begin(), gone.end() + 1, xbee_com_path.begin());
  CaptureFd out(1);
  CaptureFd err(2);
  EXPECT_EQ(xbee_at_tx("ATAI", nullptr, 0), 0);
  const Stopwatch down;
  EXPECT_TRUE(xbee_link_down());

  XbeeRxBuf buf{};
  EXPECT_EQ(xbee_at_tx("ATAI", nullptr, 0), 0);
  // A send made while the link is down still uses up an id.
  EXPECT_EQ(PACKET_ID, 2);
  EXPECT_EQ(xbee_tx_rx("ATAI", buf.data(), 0), 0);
  // Code 11 marks a command that could not be sent; the link tests expect 12 when it went out but
  // no answer came.
  EXPECT_EQ(ERR_CODE, 11);
  EXPECT_EQ(xbee_link_recover(), 0);  // too soon for another try
  // Covers the send, the command and the early recovery together, so none of them may pause.
  EXPECT_LT(down.ms(), 200) << "waits while the link is down";

  std::copy(device.begin(), device.end() + 1, xbee_com_path.begin());
  // Ends the polling if recovery never succeeds, so the checks below fail instead of the test
  // hanging.
  const Deadline limit(10000);
  while (xbee_link_recover() == 0 && !limit.passed()) wait_millisec(50);
  EXPECT_FALSE(xbee_link_down());
  // Together with the upper bound this pins the retry to about six seconds after the failure. The
  // stopwatch started once the failing call had returned, and the loop polls every 50 ms, so both
  // sides need some slack.
  EXPECT_GE(down.ms(), 5900);
  EXPECT_LT(down.ms(), 6500);
  const std::string printed = out.finish();
  err.finish();
  // Exactly two attempts: the quick reopening and the recovery that succeeded. The calls made in
  // between add no line.
  EXPECT_EQ(printed, "RESET serial\nRESET serial\n");
  // The frame that failed goes out once the port is back; later ones as ever.
  EXPECT_EQ(pty.read_frame(500), (Bytes{0x7E, 0x00, 0x04, 0x08, 0x01, 0x41, 0x49, 0x6C}));
  EXPECT_NE(xbee_at_tx("ATAI", nullptr, 0), 0);
  // Ids kept advancing during the outage, so this frame has 4, and 0xFF - (08 + 04 + 41 + 49)
  // gives 0x69.
  EXPECT_EQ(pty.read_frame(500), (Bytes{0x7E, 0x00, 0x04, 0x08, 0x04, 0x41, 0x49, 0x69}));
}

}  // namespace
