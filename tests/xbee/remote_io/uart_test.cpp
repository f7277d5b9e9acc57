/*
 * Checks what the serial calls put on the line and what arrives at the far end. The ScriptedUart
 * tests take the sent frames apart to see the cut at 46 bytes, the length field and the frame id.
 * The SimUartSink tests compare the simulated modules' serial output, which accumulates during a
 * test, so later expectations build on earlier sends.
 */
#include "xbee/remote_io/uart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "support/memory_line.h"
#include "support/module_fixture.h"
#include "support/remote_sim.h"

namespace {

// ---- The frames themselves ----

using ScriptedUart = MemoryModuleTest;

// RF data of a transmit request frame as read from the line.
Bytes rf_data(const Bytes& f) {
  // 17 bytes precede the data: delimiter, length (2), type, id, addresses (8 and 2), radius and
  // options. With the checksum that makes 18, so a shorter frame would give an invalid range.
  if (f.size() < 18) return {};
  return Bytes(f.begin() + 17, f.end() - 1);
}

TEST_F(ScriptedUart, TextIsCutAt46AndAnEmptyTextStillSendsItsFrame) {
  play();
  const std::string fifty(50, 'x');
  EXPECT_EQ(xbee_putstr(fifty.c_str()), 46);
  EXPECT_EQ(xbee_putstr(""), 0);
  ASSERT_TRUE(module->wait_frames(2, 1000));
  const auto f = sent();
  EXPECT_EQ(rf_data(f[0]), Bytes(46, 'x'));
  // 0x3C is 60: 14 fixed bytes plus the 46 of text.
  EXPECT_EQ(f[0][2], 0x3C);
  EXPECT_EQ(f[1][2], 14);  // no data
  for (const Bytes& x : f) {
    EXPECT_EQ(frame_type(x), 0x10);
    EXPECT_EQ(frame_id(x), 0);  // no transmit status wanted
  }
}

TEST_F(ScriptedUart, LongByteStringIsCutWithACaution) {
  play();
  Bytes data(60);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  CaptureFd err(2);
  const uint8_t result = xbee_bytes(kTapAddress.data(), data.data(), 60);
  const std::string log = err.finish();
  EXPECT_EQ(result, PACKET_ID);
  EXPECT_NE(result, 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // The caution names the length asked for, 0x3C for 60, not the 46 sent.
  EXPECT_NE(log.find("CAUTION:xbee_bytes length(3C)"), std::string::npos) << log;
  ASSERT_TRUE(module->wait_frames(1, 1000));
  EXPECT_EQ(rf_data(sent()[0]), Bytes(data.begin(), data.begin() + 46));
  EXPECT_EQ(frame_dest(sent()[0]), kTapAddress);
}

// ---- Against the simulated remote modules' serial sinks ----

class SimUartSink : public RemoteSimTest {
 protected:
  // The sink of `which` once it holds at least `size` bytes (or what it holds after 3 s).
  std::string received(std::size_t size, const char* which = "a") {
    // The wait's result is not looked at: after a timeout the caller's comparison shows the text
    // that did arrive.
    wait_file_size(dir.path() + "/sink_" + which, size, 3000);
    return serial(which);
  }
};

TEST_F(SimUartSink, NumbersAreFormattedLikeTheConsoleDisplay) {
  start("");
  xbee_address(kRemoteA.data());
  struct Case {
    uint8_t (*send)(unsigned);
    unsigned value;
    const char* text;
  };
  // Numbers are right-aligned with blanks, and one out of range fills its width with X. For
  // xbee_disp_5 the digit count is not the limit: 70000 has five digits yet gives XXXXX.
  const Case cases[] = {
      {xbee_disp_1, 10, "A"},       {xbee_disp_1, 16, "X"},        {xbee_disp_2, 7, " 7"},
      {xbee_disp_2, 100, "XX"},     {xbee_disp_3, 45, " 45"},      {xbee_disp_3, 1000, "XXX"},
      {xbee_disp_5, 0, "    0"},    {xbee_disp_5, 65535, "65535"}, {xbee_disp_5, 70000, "XXXXX"},
      {xbee_disp_5, 1203, " 1203"},
  };
  std::string expected;
  for (const Case& c : cases) {
    c.send(c.value);
    expected += c.text;
    EXPECT_EQ(received(expected.size()), expected) << c.value;
  }
  EXPECT_NE(xbee_disp_hex(0x0F), 0);
  EXPECT_EQ(xbee_putch('!'), 1);
  expected += "0F!";
  EXPECT_EQ(received(expected.size()), expected);
}

TEST_F(SimUartSink, UartMovesTheDestinationAndPutchLeavesIt) {
  start("", "");
  xbee_address(kRemoteA.data());
  const std::array<uint8_t, 2> short_addr{0x12, 0x34};
  // A value other than FF FE makes the reset by xbee_uart visible. It is set again below to show
  // that xbee_putch keeps it.
  xbee_short_address(short_addr.data());

  const uint8_t id = xbee_uart(kRemoteB.data(), "to b");
  EXPECT_NE(id, 0);
  EXPECT_EQ(id, PACKET_ID);
  EXPECT_EQ(std::vector<uint8_t>(ADR_DEST.begin(), ADR_DEST.end()), kRemoteB);
  EXPECT_EQ(SADR_DEST, (std::array<uint8_t, 2>{0xFF, 0xFE}));
  EXPECT_EQ(received(4, "b"), "to b");

  xbee_short_address(short_addr.data());
  EXPECT_EQ(xbee_putch('.'), 1);
  EXPECT_EQ(std::vector<uint8_t>(ADR_DEST.begin(), ADR_DEST.end()), kRemoteB);
  EXPECT_EQ(SADR_DEST, short_addr);
  EXPECT_EQ(received(5, "b"), "to b.");

  EXPECT_EQ(xbee_uart(kRemoteA.data(), ""), 0);
  const std::array<uint8_t, 3> bin{0x00, 0xFF, 0x0A};
  EXPECT_EQ(xbee_bytes(kRemoteA.data(), bin.data(), 3), PACKET_ID);
  // The explicit length is needed because the first byte is 0, where a plain C string would end.
  EXPECT_EQ(received(3, "a"), std::string("\x00\xFF\x0A", 3));
  EXPECT_EQ(serial("b"), "to b.");
}

}  // namespace
