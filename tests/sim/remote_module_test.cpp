/*
 * Exercises simulated remote radio modules through the request frames addressed to them. A table
 * of remotes is filled from option strings, frames are handed to it, and the replies are checked
 * byte by byte. The fixture also acts as an I2C bus master: its two lines are the remote's P1 and
 * P2 pins, set by remote AT commands and read back from input samples, so one bus transfer takes a
 * long run of frames through the same code.
 */
#include "sim/remote_module.h"

#include <gtest/gtest.h>

#include "harness/names.h"
#include "support/i2c_master.h"
#include "support/pty.h"

namespace {

const Bytes kAddr(kRemoteModuleA.begin(), kRemoteModuleA.end());

// Frame data of a remote AT command request to kAddr (options 02, as the link sends them).
Bytes remote_at(uint8_t id, const char* cmd, const Bytes& param = {}) {
  Bytes f{0x17, id};
  f.insert(f.end(), kAddr.begin(), kAddr.end());
  f.insert(f.end(), {0xFF, 0xFE, 0x02, static_cast<uint8_t>(cmd[0]), static_cast<uint8_t>(cmd[1])});
  f.insert(f.end(), param.begin(), param.end());
  return f;
}

class RemoteModel : public ::testing::Test, public I2cMaster<RemoteModel> {
 protected:
  SimRemotes remotes;

  bool add_at(const Bytes& addr, const char* options) {
    std::string err;
    return sim_remote_add(remotes, addr.data(), options, err);
  }
  // A failed ASSERT leaves only this function, not the test that called it.
  void add(const char* options) { ASSERT_TRUE(add_at(kAddr, options)); }

  // All replies to one frame.
  std::vector<Bytes> send(const Bytes& frame) {
    std::vector<Bytes> replies;
    sim_remote_handle(remotes, frame.data(), frame.size(), replies);
    return replies;
  }

  // The one answer to a command with frame id 1: status at [14], value from [15].
  Bytes ask(const char* cmd, const Bytes& param = {}) {
    auto replies = send(remote_at(1, cmd, param));
    EXPECT_EQ(replies.size(), 1u) << cmd;
    return replies.empty() ? Bytes{} : replies[0];
  }

  Bytes value(const char* cmd) {
    Bytes a = ask(cmd);
    EXPECT_GE(a.size(), 15u);
    EXPECT_EQ(a[14], 0) << cmd;
    return Bytes(a.begin() + 15, a.end());
  }

  // The bus master's two lines, as the remote module's pins set and read over SAT frames.
  void line(uint8_t pin, bool high) {
    // Open-drain style: setting 3 makes the pin an input that the pull-up raises, 4 drives it low,
    // so the master does not drive a line high. Frame id 0 keeps the remote from answering.
    EXPECT_TRUE(send(remote_at(0, pin == 1 ? "P1" : "P2", {uint8_t(high ? 3 : 4)})).empty());
  }

 public:
  void scl(bool high) { line(1, high); }
  void sda(bool high) { line(2, high); }
  // The IS value is a count, a two-byte digital mask, an analogue mask and then two bytes of
  // digital samples. Byte 4 is the high sample byte, where 0x10 is channel 12, the P2 pin.
  bool sda_reads_high() { return (value("IS")[4] & 0x10) != 0; }
};

TEST_F(RemoteModel, AnswersCarryIdAddressesAndValues) {
  add("dd=0F,vr=2370,my=4321,batt=0A3D");
  const Bytes a = ask("DD");
  const Bytes head{0x97, 0x01, 0x00, 0x13, 0xA2, 0x00, 0x11, 0x22,
                   0x33, 0x44, 0x43, 0x21, 'D',  'D',  0x00};
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 15), head);
  EXPECT_EQ(Bytes(a.begin() + 15, a.end()), (Bytes{0x00, 0x03, 0x00, 0x0F}));

  struct Case {
    const char* cmd;
    Bytes expected;
  };
  const Case cases[] = {
      {"VR", {0x23, 0x70}},
      {"%V", {0x0A, 0x3D}},
      {"SH", {0x00, 0x13, 0xA2, 0x00}},
      {"SL", {0x11, 0x22, 0x33, 0x44}},
      {"D0", {0x01}},  // factory default: commissioning button
      {"P1", {0x00}},
  };
  for (const Case& c : cases) EXPECT_EQ(value(c.cmd), c.expected) << c.cmd;
}

TEST_F(RemoteModel, SettingsAreStoredAndBadOnesRefused) {
  add("");
  EXPECT_EQ(ask("DH", {0x00, 0x13, 0xA2, 0x00})[14], 0);
  EXPECT_EQ(ask("DL", {0x40, 0xB4, 0xA3, 0xC1})[14], 0);
  EXPECT_EQ(value("DL"), (Bytes{0x40, 0xB4, 0xA3, 0xC1}));
  EXPECT_EQ(ask("IR", {0xFD, 0xE8})[14], 0);
  EXPECT_EQ(value("IR"), (Bytes{0xFD, 0xE8}));

  struct Case {
    const char* cmd;
    Bytes param;
    uint8_t status;
  };
  const Case cases[] = {
      {"D1", {0x06}, 3},              // no pin function 6
      {"SM", {0x00, 0x00, 0x01}, 3},  // longer than the setting
      {"VR", {0x01}, 3},              // read-only
      {"ZZ", {}, 2},                  // unknown command
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.cmd, c.param)[14], c.status) << c.cmd;
  EXPECT_EQ(value("D1"), Bytes{0x00});
}

TEST_F(RemoteModel, FrameIdZeroIsAppliedWithoutAnswer) {
  add("");
  EXPECT_TRUE(send(remote_at(0, "D4", {0x05})).empty());
  EXPECT_EQ(value("D4"), Bytes{0x05});
}

TEST_F(RemoteModel, SampleLayoutFollowsTheMasks) {
  struct Case {
    const char* options;
    Bytes expected;  // value of the IS answer
  };
  // First row traced: digital mask 1016 has bits 12, 4, 2 and 1; in samples 0014 bits 4 and 2 are
  // high, as in=FFFD clears bit 1 and P2=4 drives bit 12 low. Analogue mask 09 is channels 0 and
  // 3, whose values 0011 and 0123 follow in that order.
  const Case cases[] = {
      // Digital channels DIO1 (input, low), DIO2 (input, high), DIO4 (output high), P2 (output
      // low); analogue AD1 and AD3.
      {"in=FFFD,D1=3,D2=3,D4=5,P2=4,D3=2,ad3=0123,D0=2,ad0=0011,D5=0",
       {0x01, 0x10, 0x16, 0x09, 0x00, 0x14, 0x00, 0x11, 0x01, 0x23}},
      // No digital channel: the analogue samples follow the mask at once.
      {"D0=0,D1=2,D3=2,ad1=0201,ad3=0304", {0x01, 0x00, 0x00, 0x0A, 0x02, 0x01, 0x03, 0x04}},
      // Nothing enabled.
      {"D0=0", {0x01, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    add(c.options);
    EXPECT_EQ(value("IS"), c.expected) << c.options;
    remotes = SimRemotes{};
  }
}

TEST_F(RemoteModel, AddRefusesTakenAddressesFullTableAndBadOptions) {
  add("");
  EXPECT_FALSE(add_at(kAddr, ""));
  // Seven more addresses fill the table to eight; kAddr ends in 44, so 1 to 7 do not clash with
  // it.
  for (uint8_t i = 1; i < 8; ++i) {
    Bytes a = kAddr;
    a[7] = i;
    EXPECT_TRUE(add_at(a, ""));
  }
  Bytes ninth = kAddr;
  ninth[7] = 0xEE;
  EXPECT_FALSE(add_at(ninth, ""));
  // Emptied so that the refusals below come from the options and not from a full table or a taken
  // address.
  remotes = SimRemotes{};

  for (const char* bad : {"D1=6", "dd=100", "bogus", "ad4=1", "mem=123", "ready=x", "in=GG"}) {
    EXPECT_FALSE(add_at(kAddr, bad)) << bad;
    EXPECT_FALSE(sim_remote_known(remotes, kAddr.data())) << bad;
  }
  // Option names ignore case, and an empty item between commas is skipped.
  EXPECT_TRUE(add_at(kAddr, "DD=01,d2=3,,SDALOW"));
}

TEST_F(RemoteModel, SerialSinkRecordsTransmitData) {
  TempCwd dir;
  add("sink=serial.bin");

  Bytes tx{0x10, 0x00};
  tx.insert(tx.end(), kAddr.begin(), kAddr.end());
  tx.insert(tx.end(), {0xFF, 0xFE, 0x00, 0x00, 'H', 'i'});
  EXPECT_TRUE(send(tx).empty());
  tx[1] = 0x07;
  tx.back() = '!';
  const auto replies = send(tx);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (Bytes{0x8B, 0x07, 0x10, 0x01, 0x00, 0x00, 0x00}));

  EXPECT_EQ(sim_remote_serial(remotes, kAddr.data()), (Bytes{'H', 'i', 'H', '!'}));
  EXPECT_EQ(read_file("serial.bin"), "HiH!");
}

TEST_F(RemoteModel, FramesToOthersOrTooShortAreIgnored) {
  add("");
  Bytes other = remote_at(1, "DD");
  other[9] ^= 1;
  EXPECT_TRUE(send(other).empty());
  Bytes cut = remote_at(1, "DD");
  // One byte short: a request without parameters is 15 bytes, so this cuts the second command
  // letter.
  cut.resize(14);
  EXPECT_TRUE(send(cut).empty());
  EXPECT_TRUE(send(Bytes{0x17}).empty());
}

TEST_F(RemoteModel, I2cWriteThenReadBack) {
  add("i2c=90,P1=3,P2=3");
  EXPECT_EQ(value("IS")[4] & 0x18, 0x18);  // idle bus: both lines high by the pull-ups
  start();
  ASSERT_TRUE(put_byte(0x90));
  EXPECT_TRUE(put_byte(0xA5));
  EXPECT_TRUE(put_byte(0x3C));
  stop();
  EXPECT_EQ(sim_remote_i2c_written(remotes, kAddr.data()), (Bytes{0xA5, 0x3C}));

  start();
  // 0x91 is address 0x90 with the read bit set. Acknowledging the first byte asks for another, and
  // refusing the second ends the read.
  ASSERT_TRUE(put_byte(0x91));
  EXPECT_EQ(get_byte(true), 0xA5);
  EXPECT_EQ(get_byte(false), 0x3C);
  stop();
  EXPECT_EQ(value("IS")[4] & 0x18, 0x18);
}

}  // namespace
