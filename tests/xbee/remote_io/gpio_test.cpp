/*
 * Checks the remote pin calls from two sides, with the pure conversions in between. The
 * ScriptedGpio tests play canned answers and compare the frames sent: their order, parameters,
 * frame ids and the refusals that send nothing. The SimGpio tests run against simulated modules,
 * where a pin setting made by one call shapes what the next call reads. The calls share the
 * destination in ADR_DEST and the last id in PACKET_ID, so some tests check those globals too.
 */
#include "xbee/remote_io/gpio.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/memory_line.h"
#include "support/memory_sim.h"
#include "support/module_fixture.h"

namespace {

// ---- Scripted module: the exact frames sent ----

// The remote answers "DD" as a module of type 0x0F, and "IS" with `is_value` when given.
Script remote_of_type_0f(Bytes is_value = {}) {
  // The value is captured by copy because the script runs after this function's parameter is gone.
  // Frames with id 0 ask for no answer and get none from here.
  return [is_value](const Bytes& f) -> std::optional<std::vector<Reply>> {
    if (frame_type(f) != 0x17 || frame_id(f) == 0) return std::nullopt;
    if (frame_command(f) == "DD") return reply(remote_answer(f, 0, {0x00, 0x03, 0x00, 0x0F}));
    if (frame_command(f) == "IS" && !is_value.empty()) return reply(remote_answer(f, 0, is_value));
    return std::nullopt;
  };
}

using ScriptedGpio = MemoryModuleTest;

TEST_F(ScriptedGpio, ConfigSendsThePinCommandOfTheTableOrNothing) {
  struct Case {
    uint8_t port;
    uint8_t type;
    const char* command;  // nullptr: refused
  };
  // The accepted types differ by port: 5 takes type 1 but not 2, and 255 stands for D0 with types
  // 2 and 4, while port 0 itself refuses type 2.
  const Case cases[] = {
      {12, 0, "P2"},   {5, 1, "D5"},    {10, 1, "P0"},   {255, 4, "D0"},    {255, 2, "D0"},
      {4, 2, "D4"},    {11, 3, "P1"},   {0, 2, nullptr}, {8, 3, nullptr},   {6, 0, nullptr},
      {5, 2, nullptr}, {1, 1, nullptr}, {1, 6, nullptr}, {255, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "port " << int(c.port) << " type " << int(c.type));
    play(remote_of_type_0f());
    const int result = xbee_gpio_config(kTapAddress.data(), c.port, c.type);
    if (c.command == nullptr) {
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(sent().empty());
      continue;
    }
    EXPECT_EQ(result, 0x0F);
    EXPECT_EQ(commands(), (std::vector<std::string>{"SH", "SL", "DH", "DL", "DD", c.command}));
    const Bytes last = sent().back();
    EXPECT_NE(frame_id(last), 0);  // sent with answer
    EXPECT_EQ(frame_param(last), Bytes{c.type});
    EXPECT_EQ(frame_dest(last), kTapAddress);
  }
}

TEST_F(ScriptedGpio, OutputGoesAsOneFrameWithoutAnswer) {
  struct Case {
    uint8_t port;
    uint8_t value;
    const char* command;  // nullptr: refused
    uint8_t function;
  };
  // The value is reduced to on or off: 1 and 200 both give function 5, 0 gives 4. Port 255, which
  // xbee_gpio_config accepts, is refused here.
  const Case cases[] = {
      {11, 1, "P1", 5},   {0, 0, "D0", 4},    {7, 200, "D7", 5},   {12, 0, "P2", 4},
      {8, 1, nullptr, 0}, {9, 1, nullptr, 0}, {13, 0, nullptr, 0}, {255, 1, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "port " << int(c.port));
    play();
    const uint8_t result = xbee_gpo(kTapAddress.data(), c.port, c.value);
    if (c.command == nullptr) {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(sent().empty());
      continue;
    }
    EXPECT_NE(result, 0);
    EXPECT_EQ(result, PACKET_ID);
    ASSERT_TRUE(module->wait_frames(1, 1000));
    const Bytes f = sent()[0];
    EXPECT_EQ(frame_type(f), 0x17);
    EXPECT_EQ(frame_id(f), 0);
    EXPECT_EQ(frame_command(f), c.command);
    EXPECT_EQ(frame_param(f), Bytes{c.function});
    EXPECT_EQ(frame_dest(f), kTapAddress);
  }
}

TEST_F(ScriptedGpio, InputAlreadyEnabledTakesOneSample) {
  // DIO2 and DIO3 digital inputs, DIO2 high.
  play(remote_of_type_0f({0x01, 0x00, 0x0C, 0x00, 0x00, 0x04}));
  // The digital mask 00 0C has bits 2 and 3, the sample 00 04 only bit 2, hence 1 for port 2 and 0
  // for port 3. Port 255 returns the sample byte itself.
  EXPECT_EQ(xbee_gpi(kTapAddress.data(), 2), 1);
  EXPECT_EQ(commands(), std::vector<std::string>{"IS"});
  EXPECT_EQ(xbee_gpi(kTapAddress.data(), 3), 0);
  EXPECT_EQ(xbee_gpi(kTapAddress.data(), 255), 0x04);
}

TEST_F(ScriptedGpio, PinThatStaysDisabledReadsAsFailure) {
  // The remote takes D2 but its samples never carry DIO2: byte 23 is AD1's low byte.
  play(remote_of_type_0f({0x01, 0x00, 0x00, 0x02, 0x03, 0xFF}));
  EXPECT_EQ(xbee_gpi(kTapAddress.data(), 2), -1);
  // One read, one attempt to set D2 to 3, one more read, then the call gives up. The 0xFF has bit
  // 2 set, so a read that skipped the digital mask would report 1 instead of -1.
  EXPECT_EQ(commands(), (std::vector<std::string>{"IS", "D2", "IS"}));
  EXPECT_EQ(frame_param(sent()[1]), Bytes{3});
}

TEST_F(ScriptedGpio, AnalogueSampleFoundByChannelWithOrWithoutDigitalSample) {
  struct Case {
    const char* name;
    Bytes is_value;
  };
  const Case cases[] = {
      // Digital mask 00 04 and sample: AD1 at bytes 24-25, AD3 at bytes 26-27.
      {"digital sample", {0x01, 0x00, 0x04, 0x0A, 0x00, 0x04, 0x01, 0x11, 0x02, 0x22}},
      // No digital channel: the samples lie two bytes earlier.
      {"no digital sample", {0x01, 0x00, 0x00, 0x0A, 0x01, 0x11, 0x02, 0x22}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    play(remote_of_type_0f(c.is_value));
    // Mask 0A has bits 1 and 3, so AD3 is the second sample, not the third: its place depends on
    // which lower channels are enabled.
    EXPECT_EQ(xbee_adc(kTapAddress.data(), 3), 0x0222u);
    EXPECT_EQ(xbee_adc(kTapAddress.data(), 1), 0x0111u);
    EXPECT_EQ(commands(), (std::vector<std::string>{"IS", "IS"}));
  }
}

TEST_F(ScriptedGpio, AnswerShorterThanItsMasksGivesTheFailureValue) {
  // AD3 announced, its sample missing.
  play(remote_of_type_0f({0x01, 0x00, 0x00, 0x08}));
  EXPECT_EQ(xbee_adc(kTapAddress.data(), 3), 0xFFFFu);
}

// ---- Pure conversions ----

TEST(SensorResult, ConvertsByType) {
  RxResult r{};
  r.analog = {0, 1000, 1023, 0};
  struct Case {
    uint8_t type;
    int32_t ad3;
    double expected;
  };
  // For type 3 with a count of 0 the formula gives (0 - 520) / 180 * 70.71, about -204, which is
  // clamped to 0. Type 7 has no formula and yields -1, as a null record does.
  const Case cases[] = {
      {0, 0, 1000 * 1.173},
      {1, 0, 1023 * 0.1173 - 50},  // about 70.0
      {2, 500, (500 * 1.173 * 108.2 / 33.2 / 5000 - 0.16) / 0.0062},
      {3, 1000, (1000 * 1.17302 * 156 / 47 - 520) / 180 * 70.71},
      {3, 0, 0.0},  // negative before the clamp
      {7, 0, -1.0},
  };
  for (const Case& c : cases) {
    r.analog[3] = c.ad3;
    const float v = xbee_sensor_result(&r, c.type);
    EXPECT_NEAR(v, c.expected, std::fabs(c.expected) * 1e-5 + 1e-6) << "type " << int(c.type);
  }
  EXPECT_NEAR(xbee_sensor_result(&r, 1), 70.0, 0.01);
  EXPECT_EQ(xbee_sensor_result(nullptr, 0), -1.0f);
}

TEST(AdcCount, CountsOnlyAd1ToAd3) {
  // 0x8E is 1000 1110: bits 1 to 3 count, bit 7 does not. 0xF1 has five bits set but none of those
  // three, so it gives 0.
  const std::pair<uint8_t, uint8_t> cases[] = {
      {0x8E, 3}, {0x01, 0}, {0x0A, 2}, {0xF1, 0}, {0x04, 1}};
  for (auto [mask, count] : cases) EXPECT_EQ(xbee_adc_count(mask), count) << int(mask);
}

// ---- Against the simulated remote modules ----

using SimGpio = MemorySimTest;

TEST_F(SimGpio, SupplyVoltageWaitedForAndForced) {
  start("batt=0A3D,D1=2,ad1=0155,D4=3");
  // 0x0A3D is 2621, and the result is 3066, so the call scales the raw count by about 1.17 instead
  // of passing it on.
  EXPECT_EQ(xbee_batt(kRemoteA.data()), 3066);

  // The answers of the force requests come through the dispatcher, whose result may be 0 for
  // them: wait for the record's type.
  RxResult r{};
  const auto await = [&](uint8_t type) {
    // The record is not cleared between waits. That works because the two awaited types differ: an
    // 0xE1 left from the first wait cannot end the second.
    for (int i = 0; i < 1000; ++i) {
      xbee_rx_call(&r);
      if (r.frame_type == type) return true;
    }
    return false;
  };
  const uint8_t id = xbee_batt_force(kRemoteA.data());
  EXPECT_NE(id, 0);
  ASSERT_TRUE(await(0xE1));
  EXPECT_EQ(r.frame_id, id);
  EXPECT_EQ(r.analog[0], 3066);

  EXPECT_NE(xbee_force(kRemoteA.data()), 0);
  ASSERT_TRUE(await(0x97));
  EXPECT_EQ(r.at_name[0], 'I');
  EXPECT_EQ(r.analog[1], 0x0155);
  EXPECT_EQ(r.dio[0], 0x10);  // DIO4, pulled up
  EXPECT_NEAR(xbee_sensor_result(&r, 0), 0x0155 * 1.173, 0.01);
  EXPECT_EQ(std::vector<uint8_t>(ADR_DEST.begin(), ADR_DEST.end()), kRemoteA);
}

TEST_F(SimGpio, InputsReadAndEnabledOnDemand) {
  // DIO1 input low, DIO2 disabled, external level high; P2 carries the I2C bus's pull-up.
  start("D1=3,in=FFFD");
  EXPECT_EQ(xbee_gpi(kRemoteA.data(), 1), 0);
  EXPECT_EQ(xbee_gpi(kRemoteA.data(), 2), 1);
  EXPECT_EQ(remote_value(kRemoteA, "RATD2"), Bytes{0x03});
  EXPECT_EQ(xbee_gpi(kRemoteA.data(), 12), 1);
  EXPECT_EQ(remote_value(kRemoteA, "RATP2"), Bytes{0x03});
  // DIO1 is low and DIO2 high, giving 0x04. This relies on the read of port 2 above having enabled
  // DIO2; DIO12 lies outside this low byte.
  EXPECT_EQ(xbee_gpi(kRemoteA.data(), 255), 0x04);
  EXPECT_EQ(xbee_gpi(kRemoteA.data(), 5), -1);
  EXPECT_EQ(xbee_gpi(kRemoteA.data(), 10), -1);
}

TEST_F(SimGpio, AnalogueReadAndEnabledOnDemand) {
  start("D1=2,D4=5,ad1=0123,ad2=0222,ad3=0321");
  EXPECT_EQ(xbee_adc(kRemoteA.data(), 1), 0x0123u);
  EXPECT_EQ(xbee_adc(kRemoteA.data(), 3), 0x0321u);
  EXPECT_EQ(remote_value(kRemoteA, "RATD3"), Bytes{0x02});
  // DIO4 off: no digital sample in the answer any more.
  EXPECT_EQ(xbee_gpio_config(kRemoteA.data(), 4, 0), 0x00);
  EXPECT_EQ(xbee_adc(kRemoteA.data(), 3), 0x0321u);
  EXPECT_EQ(xbee_adc(kRemoteA.data(), 4), 0xFFFFu);
}

TEST_F(SimGpio, InitSetsThePinsByDeviceType) {
  struct Case {
    const char* options;
    int result;
    std::vector<std::pair<const char*, Bytes>> settings;
  };
  // With type 00 the IC value 00 0E has bits 1 to 3 set, the same pins that get setting 3. D0 ends
  // at 1 from a start of 0 or 3. Type 05 makes the call log an error, yet it still returns the
  // type.
  const Case cases[] = {
      {"dd=00",
       0x00,
       {{"RATD0", {1}},
        {"RATD1", {3}},
        {"RATD2", {3}},
        {"RATD3", {3}},
        {"RATD4", {5}},
        {"RATP1", {5}},
        {"RATP2", {5}},
        {"RATIC", {0x00, 0x0E}}}},
      {"dd=08,D0=0", 0x08, {{"RATD0", {1}}, {"RATD1", {2}}, {"RATD2", {2}}, {"RATD3", {0}}}},
      {"dd=0F", 0x0F, {{"RATD1", {2}}, {"RATD2", {2}}, {"RATD3", {2}}, {"RATD4", {4}}}},
      {"dd=05,D0=3", 0x05, {{"RATD0", {1}}, {"RATD1", {0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    start(c.options);
    CaptureFd err(2);
    EXPECT_EQ(xbee_gpio_init(kRemoteA.data()), c.result);
    const std::string log = err.finish();
    EXPECT_EQ(log.find("ERR:gpio_init DD") != std::string::npos, c.result == 0x05) << log;
    for (const auto& [text, value] : c.settings)
      EXPECT_EQ(remote_value(kRemoteA, text), value) << text;
    // Samples now come to the local module.
    EXPECT_EQ(remote_value(kRemoteA, "RATDL"), (Bytes{0x40, 0xB4, 0xA3, 0xC1}));
    // Ends this round's simulation so that the next start begins afresh. The test framework calls
    // TearDown once more after the last round, so it has to bear a second call.
    TearDown();
  }
}

TEST_F(SimGpio, RemoteThatDoesNotAnswerGivesTheFailureValues) {
  start("");
  const Bytes nobody{0x00, 0x13, 0xA2, 0x00, 0x0B, 0xAD, 0x0B, 0xAD};
  CaptureFd err(2);
  EXPECT_EQ(xbee_batt(nobody.data()), -1);
  EXPECT_EQ(xbee_gpi(nobody.data(), 1), -1);
  EXPECT_EQ(xbee_adc(nobody.data(), 1), 0xFFFFu);
  EXPECT_EQ(xbee_gpio_init(nobody.data()), -1);
  err.finish();
  // The destination moves even though each call failed.
  EXPECT_EQ(std::vector<uint8_t>(ADR_DEST.begin(), ADR_DEST.end()), nobody);
}

}  // namespace
