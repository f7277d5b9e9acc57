#include "sim/i2c_device.h"

#include <gtest/gtest.h>

#include "support/i2c_master.h"

namespace {

// A bus master on the two pulled-up lines: a line is low where the master or the device pulls
// it.  Reading SDA takes a forced sample, as the program's reads do.
class I2cDevice : public ::testing::Test, public I2cMaster<I2cDevice> {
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

 public:
  void scl(bool high) { drive(high, sda_out); }
  void sda(bool high) { drive(scl_out, high); }
  bool sda_reads_high() {
    sim_i2c_sample(dev);
    return sda_level();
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
