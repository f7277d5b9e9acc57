/*
 * Checks the calls that change a module's settings by comparing the whole conversation, command by
 * command and in order, with an expected list. A test gives play() a script that answers only the
 * commands it cares about and returns nullopt for the rest, which then get the ordinary answer.
 * described() turns the frames sent into short texts for the comparison. Many calls are sequences
 * that stop at the first failure or branch on an answer, so a missing or extra entry matters as
 * much as the result. DEVICE_TYPE is shared state: it selects the coordinator or router path, and
 * some tests set it by hand.
 */
#include "xbee/module/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/memory_line.h"
#include "support/module_fixture.h"
#include "support/pty.h"
#include "xbee/compat.h"

namespace {

// Shares its high half with the tap's address, so only the low half, 11223344 against 40B4A3C1,
// tells in the expected lists which address was written.
const Bytes kOtherAddress = {0x00, 0x13, 0xA2, 0x00, 0x11, 0x22, 0x33, 0x44};

Bytes to_bytes(const XbeeAddress& a) {
  return Bytes(a.begin(), a.end());
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// "L:CB:04" for a local command, "R:IR:FDE8" for a remote one.
std::string describe(const Bytes& f) {
  std::string s = frame_type(f) == 0x08 ? "L:" : frame_type(f) == 0x17 ? "R:" : "?:";
  s += frame_command(f);
  Bytes p = frame_param(f);
  if (!p.empty()) s += ":";
  for (uint8_t b : p) {
    // Two digits and the closing zero that snprintf writes.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", b);
    s += hex;
  }
  return s;
}

// The command of `f` is `cmd`, sent locally (0x08) or remotely (0x17).
bool is(const Bytes& f, uint8_t type, const char* cmd) {
  return frame_type(f) == type && frame_command(f) == cmd;
}

class SettingsTest : public MemoryModuleTest {
 protected:
  // play() starts the list of frames over, so this is the conversation since the latest play().
  std::vector<std::string> described() {
    std::vector<std::string> out;
    for (const Bytes& f : sent()) out.push_back(describe(f));
    return out;
  }
};

TEST_F(SettingsTest, LocalDestinationInTwoHalves) {
  play();
  EXPECT_EQ(xbee_atd(kTapAddress.data()), 1);
  EXPECT_EQ(described(), (std::vector<std::string>{"L:DH:0013A200", "L:DL:40B4A3C1"}));

  play([](const Bytes& f) -> std::optional<std::vector<Reply>> {
    // Status 3 refuses the high half; the low half must then not be sent, or the module would be
    // left with a mixed address.
    if (frame_command(f) == "DH") return reply(at_response(frame_id(f), "DH", 3));
    return std::nullopt;
  });
  EXPECT_EQ(xbee_atd(kTapAddress.data()), 0);
  EXPECT_EQ(described(), std::vector<std::string>{"L:DH:0013A200"});
}

TEST_F(SettingsTest, RemoteDestinationAndPingCheckTheDeviceType) {
  struct Case {
    Bytes dd;
    int want;
  };
  // The result is the last byte of the DD answer when the answer begins 00 03, so 00 03 00 0F
  // gives 0x0F. The answer beginning 00 04 gives -1.
  const Case cases[] = {{{0x00, 0x03, 0x00, 0x0F}, 0x0F}, {{0x00, 0x04, 0x00, 0x00}, -1}};
  for (const Case& c : cases) {
    Bytes dd = c.dd;
    play([dd](const Bytes& f) -> std::optional<std::vector<Reply>> {
      if (is(f, 0x17, "DD")) return reply(remote_answer(f, 0, dd));
      return std::nullopt;
    });
    // Clears what the previous case left in the globals before ADR_FROM is compared.
    xbee_reset_globals();
    EXPECT_EQ(xbee_ratd(kTapAddress.data(), kOtherAddress.data()), c.want);
    EXPECT_EQ(described(), (std::vector<std::string>{"R:DH:0013A200", "R:DL:11223344", "R:DD"}));
    EXPECT_EQ(frame_dest(sent()[0]), kTapAddress);

    EXPECT_EQ(xbee_ping(kTapAddress.data()), c.want);
    // In the rejected case ADR_FROM does not name the tap, although the module did answer.
    EXPECT_EQ(to_bytes(ADR_FROM), c.want < 0 ? Bytes({0, 0, 0, 0, 0, 0, 0xFF, 0xFF}) : kTapAddress);
  }
}

TEST_F(SettingsTest, RemoteDestinationNamesTheFailedStep) {
  play([](const Bytes& f) -> std::optional<std::vector<Reply>> {
    // Only DL is refused, with status 4. The log must then name RATDL, and DD is not asked any
    // more.
    if (is(f, 0x17, "DL")) return reply(remote_answer(f, 4));
    return std::nullopt;
  });
  CaptureFd err(2);
  EXPECT_EQ(xbee_ratd(kTapAddress.data(), kOtherAddress.data()), -1);
  std::string log = err.finish();
  EXPECT_TRUE(contains(log, "ERR:tx_rx RATDL at ratd(01)")) << log;
  EXPECT_EQ(described(), (std::vector<std::string>{"R:DH:0013A200", "R:DL:11223344"}));
}

TEST_F(SettingsTest, RemoteDestinationOfTheLocalAddress) {
  play([](const Bytes& f) -> std::optional<std::vector<Reply>> {
    if (is(f, 0x17, "DD")) return reply(remote_answer(f, 0, {0x00, 0x03, 0x00, 0x09}));
    return std::nullopt;
  });
  EXPECT_EQ(xbee_ratd_myaddress(kOtherAddress.data()), 0x09);
  // SH and SL read the local module's own address, whose halves then go to the remote module as DH
  // and DL.
  EXPECT_EQ(described(),
            (std::vector<std::string>{"L:SH", "L:SL", "R:DH:0013A200", "R:DL:40B4A3C1", "R:DD"}));
  // Frames 0 and 1 are the local queries, so the first remote one is at index 2.
  EXPECT_EQ(frame_dest(sent()[2]), kOtherAddress);
}

TEST_F(SettingsTest, FirmwareRoleIsStoredEvenWhenUnknown) {
  struct Case {
    uint8_t role;
    int want;
  };
  // The role is the first byte of the version answer. 0x22 gives -1 but is still stored, so
  // DEVICE_TYPE alone does not prove a known role.
  const Case cases[] = {{0x21, 0x21}, {0x23, 0x23}, {0x29, 0x29}, {0x22, -1}};
  for (const Case& c : cases) {
    uint8_t role = c.role;
    play([role](const Bytes& f) -> std::optional<std::vector<Reply>> {
      if (frame_command(f) == "VR") return reply(at_response(frame_id(f), "VR", 0, {role, 0x70}));
      return std::nullopt;
    });
    EXPECT_EQ(xbee_atvr(), c.want) << int(c.role);
    EXPECT_EQ(DEVICE_TYPE, c.role);
  }
}

TEST_F(SettingsTest, CommissioningButton) {
  play();
  // A value of 3 is refused before anything is sent, so the list below holds only 1 and 4.
  EXPECT_EQ(xbee_atcb(3), -1);
  EXPECT_FALSE(module->wait_frames(1, 100));
  EXPECT_EQ(xbee_atcb(1), 0);
  DEVICE_TYPE = XBEE_ROLE_ROUTER;  // only a coordinator restarts its network
  EXPECT_EQ(xbee_atcb(4), 0);
  EXPECT_EQ(described(), (std::vector<std::string>{"L:CB:01", "L:CB:04"}));
}

TEST_F(SettingsTest, OperatingPanIds) {
  play();
  std::array<uint8_t, 8> pan;
  // Filled with a value the answer does not contain, so that a byte left unwritten would show,
  // leading zeros included.
  pan.fill(0xEE);
  EXPECT_EQ(xbee_atop(pan.data()), 0x1A2B);
  EXPECT_EQ(pan, (std::array<uint8_t, 8>{0, 0, 0, 0, 0, 0, 0x12, 0x34}));
}

// A coordinator restarts its network: the started report must come after the first second.
TEST_F(SettingsTest, EncryptionOnCoordinatorTakesSixteenKeyCharacters) {
  play([](const Bytes& f) -> std::optional<std::vector<Reply>> {
    // The query without a parameter must get the ordinary answer; only the command that switches
    // encryption on is followed by the restart report.
    if (frame_command(f) == "EE" && frame_param(f) == Bytes{1}) {
      std::vector<Reply> r = reply(coordinator_answer(f));
      r.push_back({modem_status(6), 2000});
      return r;
    }
    return std::nullopt;
  });
  EXPECT_EQ(xbee_atee_on("ABCDEFGHIJKLMNOPQRST"), 0);
  // The text has 20 characters, and the key stops at the 16th: 41 is "A" and 50 is "P". NK is sent
  // here but not on the router path, and WR comes last so that it stores the finished settings.
  EXPECT_EQ(described(),
            (std::vector<std::string>{"L:EE", "L:EE:01", "L:NK:00",
                                      "L:KY:4142434445464748494A4B4C4D4E4F50", "L:WR"}));
}

TEST_F(SettingsTest, EncryptionOnRouter) {
  play();
  DEVICE_TYPE = XBEE_ROLE_ROUTER;
  CaptureFd err(2);
  EXPECT_EQ(xbee_atee_on(""), 0);
  std::string log = err.finish();
  EXPECT_TRUE(contains(log, "CAUTION:ATKY=(00)")) << log;
  EXPECT_EQ(described(), (std::vector<std::string>{"L:EE", "L:EE:01", "L:KY:00", "L:WR"}));

  play([](const Bytes& f) -> std::optional<std::vector<Reply>> {
    // Encryption is already on, so the query alone decides: the result is 1 and the key given is
    // not written.
    if (frame_command(f) == "EE") return reply(at_response(frame_id(f), "EE", 0, {0x01}));
    return std::nullopt;
  });
  EXPECT_EQ(xbee_atee_on("key"), 1);
  EXPECT_EQ(described(), std::vector<std::string>{"L:EE"});
}

TEST_F(SettingsTest, LinkKeyIsNeverShown) {
  play([](const Bytes& f) -> std::optional<std::vector<Reply>> {
    // Refusing KY sends the call down its error path, where the failed command is reported and the
    // key could slip into the text.
    if (frame_command(f) == "KY") return reply(at_response(frame_id(f), "KY", 3));
    return std::nullopt;
  });
  DEVICE_TYPE = XBEE_ROLE_ROUTER;
  CaptureFd out(1);
  CaptureFd err(2);
  EXPECT_EQ(xbee_atee_on("s3cretKey"), 1);
  std::string shown = err.finish() + out.finish();
  EXPECT_FALSE(contains(shown, "s3cretKey")) << shown;
  // The same key in hexadecimal: 73 33 63 72 65 74 are the characters "s3cret".
  EXPECT_FALSE(contains(shown, "733363726574")) << shown;
  EXPECT_FALSE(contains(ERR_LOG.data(), "s3cret"));
}

TEST_F(SettingsTest, EncryptionOffOnRouter) {
  play([](const Bytes& f) -> std::optional<std::vector<Reply>> {
    // Only the query reports encryption as on; EE with 00 gets the ordinary answer and succeeds.
    if (frame_command(f) == "EE" && frame_param(f).empty())
      return reply(at_response(frame_id(f), "EE", 0, {0x01}));
    return std::nullopt;
  });
  DEVICE_TYPE = XBEE_ROLE_ROUTER;
  EXPECT_EQ(xbee_atee_off(), 0);
  EXPECT_EQ(described(), (std::vector<std::string>{"L:EE", "L:EE:00", "L:WR"}));

  play();  // encryption already off
  EXPECT_EQ(xbee_atee_off(), 1);
  EXPECT_EQ(described(), std::vector<std::string>{"L:EE"});
}

TEST_F(SettingsTest, EndDeviceSleepAndSampling) {
  struct Case {
    uint8_t sleep, sample, pin_wake, firmware;
    const char* fails;
    std::vector<std::string> want;
    uint8_t result;
  };
  // IR is in milliseconds and SP in units of 10 ms. A sample time of 5 s gives 1388 (5000), while
  // 100 s is cut to FDE8 (65000). A sleep of 10 s gives 03E8 (1000), while 60 s is cut to 0AF0
  // (2800, or 28 s). The local SP is 0AF0 whenever sleep is set. Pin wake selects SM 05 instead of
  // 04, and a sleep of 0 sends only SM 00. A refused ST does not stop SP and SM, but shows in the
  // result.
  const Case cases[] = {
      {60,
       100,
       1,
       0x28,
       "",
       {"R:IR:FDE8", "R:VR", "L:SP:0AF0", "R:ST:01F4", "R:SP:0AF0", "R:SM:05"},
       0},
      {10,
       5,
       0,
       0x28,
       "ST",
       {"R:IR:1388", "R:VR", "L:SP:0AF0", "R:ST:01F4", "R:SP:03E8", "R:SM:04"},
       0x04},
      {0, 1, 0, 0x28, "", {"R:IR:03E8", "R:VR", "R:SM:00"}, 0},
      {60, 100, 1, 0x23, "", {"R:IR:FDE8", "R:VR"}, 0},  // not an end device: left alone
  };
  for (const Case& c : cases) {
    uint8_t firmware = c.firmware;
    std::string fails = c.fails;
    play([firmware, fails](const Bytes& f) -> std::optional<std::vector<Reply>> {
      // Local commands keep their ordinary answers, so a failing command is refused by the remote
      // module only; SP, for one, goes to both.
      if (frame_type(f) != 0x17) return std::nullopt;
      if (frame_command(f) == fails) return reply(remote_answer(f, 4));
      if (frame_command(f) == "VR") return reply(remote_answer(f, 0, {firmware, 0x70}));
      return std::nullopt;
    });
    EXPECT_EQ(xbee_end_device(kTapAddress.data(), c.sleep, c.sample, c.pin_wake), c.result)
        << int(c.sleep);
    EXPECT_EQ(described(), c.want) << int(c.sleep);
    EXPECT_EQ(frame_dest(sent()[0]), kTapAddress);
  }
}

}  // namespace
