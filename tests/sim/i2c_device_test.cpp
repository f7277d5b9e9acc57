#include "sim/i2c_device.h"

#include <gtest/gtest.h>

namespace {

// A bus master on the two pulled-up lines: a line is low where the master or the device pulls
// it.  Reading SDA takes a forced sample, as the program's reads do.
class I2cDevice : public ::testing::Test {
 protected:
  SimI2cDevice dev;
  bool scl_out = true;
  bool sda_out = true;

  bool sda_level() const { return sda_out && !sim_i2c_pulls_sda(dev); }
  void drive(bool scl_high, bool sda_high) {
    const bool scl0 = scl_out, sda0 = sda_level();
    scl_out = scl_high;
    sda_out = sda_high;
    sim_i2c_lines(dev, scl0, sda0, scl_out, sda_level());
  }
  void scl(bool high) { drive(high, sda_out); }
  void sda(bool high) { drive(scl_out, high); }
  bool sda_reads_high() {
    sim_i2c_sample(dev);
    return sda_level();
  }

  void start() {
    sda(true);
    scl(true);
    sda(false);
    scl(false);
  }
  void stop() {
    sda(false);
    scl(true);
    sda(true);
  }
  // Sends a byte and returns whether the device acknowledged it.
  bool put_byte(uint8_t b) {
    for (int i = 7; i >= 0; --i) {
      sda((b >> i) & 1);
      scl(true);
      scl(false);
    }
    sda(true);
    scl(true);
    const bool ack = !sda_reads_high();
    scl(false);
    return ack;
  }
  uint8_t get_byte(bool ack) {
    sda(true);
    uint8_t b = 0;
    for (int i = 7; i >= 0; --i) {
      scl(true);
      if (sda_reads_high()) b |= uint8_t(1u << i);
      scl(false);
    }
    sda(!ack);
    scl(true);
    scl(false);
    sda(true);
    return b;
  }
};

TEST_F(I2cDevice, AcknowledgeSettings) {
  dev.address = 0x90;
  dev.nack_byte = 2;
  start();
  EXPECT_FALSE(put_byte(0x40));  // another device's address
  stop();
  start();
  ASSERT_TRUE(put_byte(0x90));
  EXPECT_TRUE(put_byte(0x01));
  EXPECT_FALSE(put_byte(0x02));
  EXPECT_TRUE(put_byte(0x03));
  stop();
  EXPECT_EQ(dev.written, (std::vector<uint8_t>{0x01, 0x02, 0x03}));

  dev = SimI2cDevice{};
  dev.no_ack = true;
  start();
  EXPECT_FALSE(put_byte(0x80));
  stop();

  dev = SimI2cDevice{};
  dev.hold_sda = true;
  EXPECT_FALSE(sda_reads_high());
}

TEST_F(I2cDevice, MeasurementSignalsReadyThenSendsTwoBytes) {
  dev.measurement = 0x1A2B;
  dev.ready_after = 2;
  // Transmission start: SDA falls with SCL high, one clock, SDA rises with SCL high.
  scl(false);
  scl(true);
  sda(false);
  scl(false);
  scl(true);
  sda(true);
  scl(false);
  ASSERT_TRUE(put_byte(0x05));
  EXPECT_TRUE(sda_reads_high());
  EXPECT_TRUE(sda_reads_high());
  EXPECT_FALSE(sda_reads_high());  // ready
  EXPECT_EQ(get_byte(true), 0x1A);
  EXPECT_EQ(get_byte(false), 0x2B);
}

TEST_F(I2cDevice, MeasurementCommandNeedsTheTransmissionStart) {
  start();
  EXPECT_FALSE(put_byte(0x05));  // an ordinary start: 0x05 is no device's address
}

}  // namespace
