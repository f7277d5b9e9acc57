/*
 * Applies option text to a newly made simulated remote, then either reads back the fields each
 * item sets or expects the text to be refused.
 */
#include "sim/remote_options.h"

#include <gtest/gtest.h>

namespace {

const SimAddr kAddr{0x00, 0x13, 0xA2, 0x00, 0x11, 0x22, 0x33, 0x44};

TEST(RemoteOptions, EachItemSetsItsPart) {
  SimRemote r = sim_remote_factory(kAddr, 0x1001);
  ASSERT_TRUE(sim_remote_options(
      r,
      "dd=0F,VR=2370,my=4321,batt=0B00,in=FFFD,ad2=0123,d3=2,P1=3,sink=s.bin,i2c=90,"
      "mem=A53C,meas=1A2B,ready=3,nackbyte=2,nack,SDALOW"));
  // The item supplies only 0F, yet the stored value is four bytes wide and starts with 00 03.
  EXPECT_EQ(r.at.at("DD"), (SimBytes{0x00, 0x03, 0x00, 0x0F}));
  EXPECT_EQ(r.at.at("VR"), (SimBytes{0x23, 0x70}));
  EXPECT_EQ(r.at.at("MY"), (SimBytes{0x43, 0x21}));
  EXPECT_EQ(r.at.at("%V"), (SimBytes{0x0B, 0x00}));
  EXPECT_EQ(r.inputs, 0xFFFD);
  EXPECT_EQ(r.adc[2], 0x0123);
  EXPECT_EQ(sim_remote_pin(r, 3), 2);
  // P1 is pin 11, while d3 above is pin 3.
  EXPECT_EQ(sim_remote_pin(r, 11), 3);
  EXPECT_EQ(sim_remote_pin(r, 0), 1);  // untouched: the factory function
  EXPECT_EQ(r.sink, "s.bin");
  EXPECT_EQ(r.i2c.address, 0x90);
  EXPECT_EQ(r.i2c.memory[0], 0xA5);
  EXPECT_EQ(r.i2c.memory[1], 0x3C);
  EXPECT_EQ(r.i2c.measurement, 0x1A2B);
  EXPECT_EQ(r.i2c.ready_after, 3);
  EXPECT_EQ(r.i2c.nack_byte, 2);
  EXPECT_TRUE(r.i2c.no_ack);
  EXPECT_TRUE(r.i2c.hold_sda);
}

TEST(RemoteOptions, BadItemsAreRefused) {
  // Every item meets a new remote, so none depends on an earlier one. i2c=100 is hex, one past FF;
  // mem has 17 bytes; nack takes no value and sink needs one.
  for (const char* bad : {"D8=1", "P3=1", "D1=6", "meas=4000",
                          "mem="
                          "00112233445566778899AABBCCDDEEFF00",
                          "nack=1", "sink", "i2c=100", "ready=256", "my=", "vr=GGGG"}) {
    SimRemote r = sim_remote_factory(kAddr, 0x1001);
    EXPECT_FALSE(sim_remote_options(r, bad)) << bad;
  }
}

}  // namespace
