#include "xbee/remote_io/i2c.h"

#include <gtest/gtest.h>

#include <array>

#include "support/memory_line.h"
#include "support/memory_sim.h"
#include "support/module_fixture.h"

namespace {

using SimI2c = MemorySimTest;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(SimI2c, BusCheckFindsIdleBusOrHeldData) {
  start("", "sdalow");
  EXPECT_EQ(xbee_i2c_init(kRemoteA.data()), 3);
  EXPECT_EQ(xbee_i2c_init(kRemoteB.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(ADR_DEST.begin(), ADR_DEST.end()), kRemoteB);
}

TEST_F(SimI2c, WriteThenReadBackFromTheDevice) {
  start("i2c=90,mem=0102030405");
  const std::array<uint8_t, 3> data{0xA5, 0x0F, 0x70};
  EXPECT_EQ(xbee_i2c_write(kRemoteA.data(), 0x91, data.data(), 0), 0);  // nothing to write
  EXPECT_EQ(xbee_i2c_write(kRemoteA.data(), 0x91, data.data(), 3), 3);  // read bit cleared

  // The write left both lines low: the read's start condition begins with a stop.
  std::array<uint8_t, 4> got{};
  EXPECT_EQ(xbee_i2c_read(kRemoteA.data(), 0x90, got.data(), 4), 4);
  EXPECT_EQ(got, (std::array<uint8_t, 4>{0xA5, 0x0F, 0x70, 0x04}));

  // One byte, then the not-acknowledge clock: the device lets go and the bus is idle again.
  got.fill(0);
  EXPECT_EQ(xbee_i2c_read(kRemoteA.data(), 0x90, got.data(), 1), 1);
  EXPECT_EQ(got[0], 0xA5);
  EXPECT_EQ(xbee_i2c_init(kRemoteA.data()), 3);
}

TEST_F(SimI2c, AddressNotAcknowledgedStopsTheTransfer) {
  start("i2c=90,mem=5566", "nack");
  const std::array<uint8_t, 2> data{0x11, 0x22};
  std::array<uint8_t, 2> got{};
  CaptureFd err(2);
  EXPECT_EQ(xbee_i2c_write(kRemoteA.data(), 0x40, data.data(), 2), 0);  // no such device
  EXPECT_EQ(xbee_i2c_write(kRemoteB.data(), 0x80, data.data(), 2), 0);
  EXPECT_EQ(xbee_i2c_read(kRemoteB.data(), 0x80, got.data(), 2), 0);
  EXPECT_EQ(xbee_i2c_read(kRemoteB.data(), 0x02, got.data(), 0), 0);  // measurement command
  const std::string log = err.finish();
  EXPECT_EQ(count(log, "ERROR:I2C no ACK"), 4u) << log;
  // The write to another address left A's device untouched.
  EXPECT_EQ(xbee_i2c_read(kRemoteA.data(), 0x90, got.data(), 2), 2);
  EXPECT_EQ(got, (std::array<uint8_t, 2>{0x55, 0x66}));
}

TEST_F(SimI2c, DataByteNotAcknowledgedIsLoggedAndTheWriteGoesOn) {
  start("nackbyte=2");
  const std::array<uint8_t, 3> data{0x01, 0x02, 0x03};
  CaptureFd err(2);
  EXPECT_EQ(xbee_i2c_write(kRemoteA.data(), 0x80, data.data(), 3), 3);
  const std::string log = err.finish();
  // Releasing SDA for the unanswered ninth clock after a 0 bit is a stop on the bus, so the
  // device takes the third byte for an address and answers it no more.
  EXPECT_GE(count(log, "ERROR:I2C no ACK(18)"), 1u) << log;
}

TEST_F(SimI2c, MeasurementReadsTwoBytesOnceReady) {
  start("meas=1A2B,ready=2", "ready=9");
  std::array<uint8_t, 2> got{};
  EXPECT_EQ(xbee_i2c_read(kRemoteA.data(), 0x02, got.data(), 0), 2);
  EXPECT_EQ(got, (std::array<uint8_t, 2>{0x1A, 0x2B}));

  CaptureFd err(2);
  EXPECT_EQ(xbee_i2c_read(kRemoteB.data(), 0x02, got.data(), 0), 0);
  const std::string log = err.finish();
  EXPECT_NE(log.find("ERROR:I2C SDA Holded(10)"), std::string::npos) << log;
}

// ---- The frames themselves, where the bus model cannot show them ----

using ScriptedI2c = MemoryModuleTest;

TEST_F(ScriptedI2c, LineChangesAreNoAnswerFramesOfP1AndP2) {
  play();
  std::array<uint8_t, XBEE_RX_BUF_SIZE> buf{};
  xbee_address(kTapAddress.data());
  EXPECT_NE(_xbee_i2c(1, 0, buf.data()), 0);
  EXPECT_NE(_xbee_i2c(2, 1, buf.data()), 0);
  EXPECT_EQ(_xbee_i2c(3, 1, buf.data()), 0);
  ASSERT_TRUE(module->wait_frames(2, 1000));
  const auto f = sent();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(frame_command(f[0]), "P1");
  EXPECT_EQ(frame_param(f[0]), Bytes{4});
  EXPECT_EQ(frame_command(f[1]), "P2");
  EXPECT_EQ(frame_param(f[1]), Bytes{3});
  for (const Bytes& x : f) EXPECT_EQ(frame_id(x), 0);
}

TEST_F(ScriptedI2c, MeasurementSendsTheCommandByteAfterTheTransmissionStart) {
  // Every sample reads SDA low: the command is acknowledged and the result is ready at once.
  play([](const Bytes& f) -> std::optional<std::vector<Reply>> {
    if (frame_command(f) == "IS" && frame_id(f) != 0)
      return reply(remote_answer(f, 0, {0x01, 0x18, 0x00, 0x00, 0x08, 0x00}));
    return std::nullopt;
  });
  std::array<uint8_t, 2> got{0xFF, 0xFF};
  EXPECT_EQ(xbee_i2c_read(kTapAddress.data(), 0x02, got.data(), 0), 2);
  EXPECT_EQ(got, (std::array<uint8_t, 2>{0x00, 0x00}));

  // The SDA levels of the line changes between the transmission start's synchronisation and
  // the acknowledge sample spell the command byte.
  std::string lines;
  std::vector<uint8_t> sda;
  bool after_sync = false;
  for (const Bytes& f : sent()) {
    const std::string c = frame_command(f);
    if (c == "AC" && !after_sync) {
      after_sync = true;
      continue;
    }
    if (!after_sync) {
      lines +=
          c == "P1" ? (frame_param(f)[0] == 3 ? "C" : "c") : (frame_param(f)[0] == 3 ? "D" : "d");
      continue;
    }
    if (c == "IS") break;
    if (c == "P2") sda.push_back(frame_param(f)[0] == 3);
  }
  EXPECT_EQ(lines, "cCdcCDcd");
  // Bits 7..0 as SDA was set before each clock, then SDA released for the acknowledge.
  EXPECT_EQ(sda, (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 1, 1}));
}

}  // namespace
