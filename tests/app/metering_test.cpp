/*
 * Feeds hand-built received frames to dispatchExplicitRx and checks what they leave behind: the
 * text on both output streams, the tap table, the log and list files, and the callbacks of the
 * sinks. MeteringTest starts from one registered tap in slot 0. A tap's flag carries state from
 * one frame to the next: an accepted summation sets it to 1, and while it is 1 a further summation
 * is refused, so tests that want a second one accepted clear the flag first. The tests at the end
 * do without the table: DecoderTest calls the byte decoders directly, and RequestTest compares
 * outgoing request frames byte for byte.
 */
#include "app/metering.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/sinks.h"
#include "app/summarise.h"
#include "app/tap_log.h"
#include "app_fixture.h"
#include "support/module_fixture.h"

namespace {

// How the full frame trace begins, letter for letter as it is printed. Finding it in the output
// tells a frame that was merely traced from one that a handler took.
const std::string kTraceStart = "\n--------------------\nrecieved UAR2 AO=1\n";
const XbeeAddress kTap = kFridge.addr;
// Not in the table that MeteringTest sets up, so frames from here count as unregistered until an
// announcement pairs the address.
const XbeeAddress kStranger = {0x00, 0x13, 0xA2, 0x00, 0x40, 0x00, 0x00, 0x99};
using Zcl = std::array<uint8_t, 6>;
// Source endpoint, destination endpoint, cluster and profile, the last two with the high byte
// first: here 0x14, 0x14, 0xFD0C and 0x0104. The clusters of the three headers below are 0x0013,
// 0x8000 and 0x0006.
const Zcl kMetering = {0x14, 0x14, 0xFD, 0x0C, 0x01, 0x04};
const Zcl kAnnounce = {0x00, 0x00, 0x00, 0x13, 0x00, 0x00};
const Zcl kAddrResponse = {0x00, 0x00, 0x80, 0x00, 0x00, 0x00};
const Zcl kOnOff = {0x14, 0x14, 0x00, 0x06, 0x01, 0x04};

// The payload's length is not set here, so callers pass it to dispatchExplicitRx beside the frame.
// Bytes after the payload stay zero from rx{}, which means a shortened reading looks like one
// padded with zeros unless that length is heeded. The payload must fit rx.payload, as the copy has
// no bound of its own.
RxResult explicitRx(const XbeeAddress& src, const Zcl& zcl, const Bytes& payload) {
  RxResult rx{};
  rx.frame_type = 0x91;
  rx.src_addr = src;
  rx.src_short = {0x1A, 0x2B};
  rx.zcl_header = zcl;
  rx.status = 0x01;
  std::copy(payload.begin(), payload.end(), rx.payload.begin());
  return rx;
}

class MeteringTest : public AppTest {
 protected:
  void SetUp() override {
    t.count = 1;
    // The table and the list file name the same single tap, so the next one to pair takes slot 1,
    // which is printed as index 2.
    std::memcpy(tapAddr(t, 0), kTap.data(), 8);
    write_file("tap_list.txt", kFridge.listed() + " kitchen\n");
  }
};

TEST_F(MeteringTest, DispatchOfEachKindOfFrame) {
  struct Case {
    const char* what;
    XbeeAddress src;
    Zcl zcl;
    // A metering reply holds 0x18, the sequence number, 0x01, the attribute with its low byte
    // first, the status, the type and then the value, again low byte first. The summation bytes 10
    // 27 00 00 00 00 give 0x2710 = 10000, and the power bytes 00 00 C8 42 give the float
    // 0x42C80000 = 100.
    Bytes payload;
    // The flag is 1 once a summation is in, 0 after another reading, an address response or a
    // pairing, and negative for a silent tap. Power lifts -4 to 0 but leaves 1 alone; if it
    // lowered the 1, a second summation in the same minute would get through.
    int32_t flagBefore;
    std::string out;  // "TRACE" for the full frame trace and an empty line
    std::string err;
    int count;
    int32_t flagAfter;  // of the sender's slot, or of slot 0
  } cases[] = {
      {"announce of a new tap",
       kStranger,
       kAnnounce,
       {0x01, 0x02},
       -1,
       kStamp + "New Device Found\n" + kStamp + "Pairng: Index Number = 2. (Total 2)\n",
       "",
       2,
       0},
      {"announce of a known tap",
       kTap,
       kAnnounce,
       {0x01},
       -5,
       kStamp + "Pairng: Index Number = 1. (Total 1)\n",
       "",
       1,
       0},
      {"announce from the all-ones address",
       XBEE_ALL_ONES,
       kAnnounce,
       {0x01},
       -5,
       "TRACE",
       "",
       1,
       -5},
      {"address response, registered", kTap, kAddrResponse, {0x00}, -3, "", "", 1, 0},
      {"address response, unregistered",
       kStranger,
       kAddrResponse,
       {0x00},
       -3,
       "",
       "ERROR:Data from Unregistered Device\n",
       1,
       -3},
      {"reply from an unregistered sender",
       kStranger,
       kMetering,
       {0x18, 0x11, 0x01, 0x00, 0x40, 0x00, 0x39, 0x00, 0x00, 0xC8, 0x42},
       -1,
       "TRACE",
       "",
       1,
       -1},
      {"registered sender, other cluster", kTap, kOnOff, {0x18, 0x01}, -1, "TRACE", "", 1, -1},
      {"power leaves 1 at 1",
       kTap,
       kMetering,
       {0x18, 0x11, 0x01, 0x00, 0x40, 0x00, 0x39, 0x00, 0x00, 0xC8, 0x42},
       1,
       kStamp + "Recieved from Tap 1 Pow=100[W]\n",
       "",
       1,
       1},
      {"power raises a silent tap to 0",
       kTap,
       kMetering,
       {0x18, 0x11, 0x01, 0x00, 0x40, 0x00, 0x39, 0x00, 0x00, 0xC8, 0x42},
       -4,
       kStamp + "Recieved from Tap 1 Pow=100[W]\n",
       "",
       1,
       0},
      {"summation",
       kTap,
       kMetering,
       {0x18, 0x22, 0x01, 0x01, 0x40, 0x00, 0x25, 0x10, 0x27, 0x00, 0x00, 0x00, 0x00},
       0,
       kStamp + "Recieved from Tap 1 PowSum=10000[Wh]\n",
       "",
       1,
       1},
      {"second summation in a minute",
       kTap,
       kMetering,
       {0x18, 0x22, 0x01, 0x01, 0x40, 0x00, 0x25, 0x10, 0x27, 0x00, 0x00, 0x00, 0x00},
       1,
       "",
       "ERROR:Duplication Packets Input (Device=1)\n",
       1,
       1},
      {"elapsed time",
       kTap,
       kMetering,
       {0x18, 0x33, 0x01, 0x02, 0x40, 0x00, 0x23, 0x3C, 0x00, 0x00, 0x00},
       -2,
       kStamp + "Recieved from Tap 1 Time=60[sec]\n",
       "",
       1,
       0},
      {"temperature, sign not applied",
       kTap,
       kMetering,
       {0x18, 0x44, 0x01, 0x03, 0x40, 0x00, 0x39, 0x00, 0x00, 0xA0, 0xC0},
       -1,
       kStamp + "Recieved from Tap 1 Temp=5\n",
       "",
       1,
       0},
      {"summation cut short after its header: no 0 Wh reading",
       kTap,
       kMetering,
       {0x18, 0x22, 0x01, 0x01, 0x40, 0x00, 0x25, 0x10, 0x27},
       -1,
       "TRACE",
       "ERROR:Recieved Unknown Format (Device=1)\n",
       1,
       -1},
      {"unknown format (status not 0)",
       kTap,
       kMetering,
       {0x18, 0x11, 0x01, 0x00, 0x40, 0x86},
       -1,
       "TRACE",
       "ERROR:Recieved Unknown Format (Device=1)\n",
       1,
       -1},
  };
  for (const Case& c : cases) {
    // Just the table is put back for each case. The list and log files keep what earlier cases
    // wrote to them.
    t.count = 1;
    // The spare slots start at -1, so the 0 expected in slot 1 after a pairing has to come from
    // the pairing itself.
    for (Tap& tap : t.tap) tap.flag = -1;
    t.tap[0].flag = c.flagBefore;
    t.tap[0].power = 0;
    t.tap[0].powSum = -1;
    t.tap[0].elapsed = 0;
    const RxResult rx = explicitRx(c.src, c.zcl, c.payload);
    CaptureFd err(2);
    CaptureFd out(1);
    dispatchExplicitRx(rx, static_cast<int>(c.payload.size()), t);
    const std::string outText = out.finish();
    EXPECT_EQ(err.finish(), c.err) << c.what;
    // Of a trace, the start and the closing empty line are checked, not the body.
    if (c.out == "TRACE") {
      EXPECT_EQ(outText.rfind(kTraceStart, 0), 0u) << c.what << ": " << outText;
      EXPECT_TRUE(outText.ends_with(" \n\n") || outText.ends_with(":\n\n")) << c.what;
    } else {
      EXPECT_EQ(outText, c.out) << c.what;
    }
    EXPECT_EQ(t.count, c.count) << c.what;
    // The count reaches 2 just in the case that pairs a new tap, and that tap sits in slot 1. In
    // the other cases slot 0 is the one to look at, even when the sender is a stranger, to show
    // that it was left alone.
    const int slot = c.count == 2 ? 1 : 0;
    EXPECT_EQ(t.tap[static_cast<std::size_t>(slot)].flag, c.flagAfter) << c.what;
  }
}

// What one sink was handed.
struct Heard {
  // One entry per callback in order of arrival, so a single string comparison covers content,
  // order and number of calls.
  std::string events;
  // Static, because a sink holds plain function pointers and gets its object back through ctx. The
  // value is cut to a whole number, so 100.0 is noted as "0:power=100 ".
  static void onReading(void* ctx, const TapTable&, int slot, ReadingId id, double v) {
    static_cast<Heard*>(ctx)->events += std::to_string(slot) + ":" + reading(id).key + "=" +
                                        std::to_string(static_cast<long long>(v)) + " ";
  }
  static void onPaired(void* ctx, const TapTable&, int slot) {
    static_cast<Heard*>(ctx)->events += "paired " + std::to_string(slot) + " ";
  }
};

// The log is where a reading is kept: a sink that announces one (the broker) hears of it only
// once its line is in the file, and a list emptied of sinks still logs.
TEST_F(MeteringTest, AReadingIsLoggedBeforeAnySinkHearsOfIt) {
  // Differs from the empty text, so a sink that was not called can be told from one that was
  // called before the file had its line.
  std::string logged = "not heard";
  EventSink s;
  s.ctx = &logged;
  s.reading = [](void* ctx, const TapTable& tt, int slot, ReadingId id, double) {
    // The file is read inside the callback: its content at that very moment is what proves the
    // order of logging and announcing.
    if (id == ReadingId::Energy)
      *static_cast<std::string*>(ctx) = read_file(tapLogName(tapAddr(tt, slot)).data());
  };
  const Bytes energy = {0x18, 0x22, 0x01, 0x01, 0x40, 0x00, 0x25, 0x10, 0x27, 0, 0, 0, 0};
  // Date and time, power, energy, elapsed seconds. The -1 stands for a power that has not been
  // read yet.
  const std::string line = "2014/12/27,10:05, -1, 10000, 0\n";
  CaptureFd out(1);
  ASSERT_TRUE(sinkAdd(s));
  dispatchExplicitRx(explicitRx(kTap, kMetering, energy), static_cast<int>(energy.size()), t);
  // Empties the list for the second half of the test, and also drops the pointer to the local
  // string before it goes out of scope.
  sinksClear();
  EXPECT_EQ(logged, line);
  // The first summation set the flag to 1. Without this reset the second would be refused as a
  // duplicate and the log would hold one line. The equal value of 10000 is no obstacle, since it
  // does not fall.
  t.tap[0].flag = 0;
  dispatchExplicitRx(explicitRx(kTap, kMetering, energy), static_cast<int>(energy.size()), t);
  EXPECT_EQ(read_file(kFridge.log()), line + line);
  EXPECT_EQ(out.finish(), kStamp + "Recieved from Tap 1 PowSum=10000[Wh]\n" + kStamp +
                              "Recieved from Tap 1 PowSum=10000[Wh]\n");
}

TEST_F(MeteringTest, EachAcceptedReadingAndPairingGoesOnceToEverySink) {
  Heard a, b;
  for (Heard* h : {&a, &b}) {
    EventSink s;
    s.ctx = h;
    s.reading = Heard::onReading;
    s.paired = Heard::onPaired;
    ASSERT_TRUE(sinkAdd(s));
  }
  // Both streams are captured so that the refusals below do not clutter the test's own output; the
  // texts themselves are checked elsewhere.
  auto deliver = [&](const XbeeAddress& src, const Zcl& zcl, const Bytes& payload) {
    CaptureFd out(1);
    CaptureFd err(2);
    dispatchExplicitRx(explicitRx(src, zcl, payload), static_cast<int>(payload.size()), t);
  };
  const Bytes energy = {0x18, 0x22, 0x01, 0x01, 0x40, 0x00, 0x25, 0x10, 0x27, 0, 0, 0, 0};
  deliver(kTap, kMetering, {0x18, 0x11, 0x01, 0x00, 0x40, 0x00, 0x39, 0x00, 0x00, 0xC8, 0x42});
  deliver(kTap, kMetering, energy);
  deliver(kTap, kMetering, energy);                                      // a duplicate: refused
  deliver(kTap, kMetering, {0x18, 0x44, 0x01, 0x03, 0x40, 0x00, 0x39});  // cut short
  deliver(kStranger, kAnnounce, {0x00});
  sinksClear();
  // Five frames leave three events: the duplicate and the shortened temperature reach no sink.
  // Sinks are given the slot counted from 0, so the new tap is 1 here although the message for
  // people calls it 2.
  const std::string want = "0:power=100 0:energy=10000 paired 1 ";
  EXPECT_EQ(a.events, want);
  EXPECT_EQ(b.events, want);
}

// Elapsed time and power are sent before the energy because the log line is written when the
// energy arrives, from the values the table holds then. In the other order the line would show -1
// and 0 for them.
TEST_F(MeteringTest, ReadingsAreStoredAndEnergyLogged) {
  auto deliver = [&](const Bytes& payload) {
    CaptureFd out(1);
    dispatchExplicitRx(explicitRx(kTap, kMetering, payload), static_cast<int>(payload.size()), t);
  };
  deliver({0x18, 0x33, 0x01, 0x02, 0x40, 0x00, 0x23, 0x10, 0x0E, 0x00, 0x00});  // 3600 s
  deliver({0x18, 0x11, 0x01, 0x00, 0x40, 0x00, 0x39, 0x00, 0x00, 0xC8, 0x42});  // 100 W
  deliver({0x18, 0x22, 0x01, 0x01, 0x40, 0x00, 0x25, 0x10, 0x27, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(t.tap[0].elapsed, 3600u);
  EXPECT_EQ(t.tap[0].power, 100.0);
  EXPECT_EQ(t.tap[0].powSum, 10000.0);
  // 0x2711 = 10001, a plausible rise of 1 Wh. It is refused because the flag is already 1, not
  // because of its value, and neither the table nor the log changes.
  deliver({0x18, 0x22, 0x01, 0x01, 0x40, 0x00, 0x25, 0x11, 0x27, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(t.tap[0].powSum, 10000.0);  // refused as a duplicate
  EXPECT_EQ(read_file(kFridge.log()), "2014/12/27,10:05, 100, 10000, 3600\n");
}

// Energy comes at the minute tick, power only seconds later: the first energy line after a
// start has no power to go with, and must not pull the hour's mean down.
// The summation of `wh` as a reply's payload.
Bytes summationPayload(uint64_t wh) {
  Bytes p = {0x18, 0x22, 0x01, 0x01, 0x40, 0x00, 0x25};
  // Puts out six bytes, lowest first: 10000 becomes 10 27 00 00 00 00. Bits above the 48th are
  // dropped, so wh must stay below 2^48.
  for (int i = 0; i < 6; ++i, wh >>= 8) p.push_back(static_cast<uint8_t>(wh & 0xFF));
  return p;
}

// The first summation after a start is judged by the log's last line (10:04, 93 s before the
// clock: at most 97 Wh more at 3.7 kW); a refused one is reported, leaves the round open and
// is not what the next one is judged by.
TEST_F(MeteringTest, SummationsThatFallOrRiseTooFastAreRefused) {
  write_file(kFridge.log(), "2014/12/27,10:04, 60, 50000, 600\n");
  const std::string before = read_file(kFridge.log());
  struct Step {
    uint64_t wh;
    // The steps build on each other, so their order matters. 49999 is one below the logged 50000.
    // The huge value still fits six bytes, and if it were kept as the last one taken, 50090 would
    // then be refused for falling.
    const char* err;
    int32_t flagAfter;
  } steps[] = {
      {49999, "ERROR:Summation Refused (Device=1): 49999[Wh] is below 50000[Wh] taken last\n", -1},
      {152862189314265,
       "ERROR:Summation Refused (Device=1): 152862189314265[Wh] rises from "
       "50000[Wh] faster than 3700[W] allow\n",
       -1},
      {50090, "", 1},
  };
  for (const Step& s : steps) {
    const Bytes payload = summationPayload(s.wh);
    CaptureFd err(2);
    CaptureFd out(1);
    dispatchExplicitRx(explicitRx(kTap, kMetering, payload), static_cast<int>(payload.size()), t);
    out.finish();
    EXPECT_EQ(err.finish(), s.err) << s.wh;
    EXPECT_EQ(t.tap[0].flag, s.flagAfter) << s.wh;
  }
  EXPECT_EQ(t.tap[0].powSum, 50090.0);
  // The new line has -1 and 0 where the old one has 60 and 600: the log's last line serves to
  // judge the energy, but its power and time are not taken over into the table.
  EXPECT_EQ(read_file(kFridge.log()), before + "2014/12/27,10:05, -1, 50090, 0\n");
}

// Any node can send the bytes of an announcement as its data: one found inside a damaged frame
// never pairs, and a reading found there is judged as any other.
TEST_F(MeteringTest, AnAnnouncementInsideADamagedFrameIsNotPaired) {
  const XbeeAddress forged = {0x00, 0x13, 0xA2, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
  RxResult rx = explicitRx(forged, kAnnounce, {0x01, 0x34, 0x12});
  // The same header and address without this mark would be paired, as the case of the new tap
  // shows.
  rx.doubtful = true;
  CaptureFd err(2);
  CaptureFd out(1);
  dispatchExplicitRx(rx, 3, t);
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(err.finish(),
            "ERROR:Announcement inside a damaged frame not paired (0013A200 DEADBEEF)\n");
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(read_file("tap_list.txt"), kFridge.listed() + " kitchen\n");

  const Bytes payload = summationPayload(10000);
  // The whole frame is replaced here, which clears the mark, so it has to be set again.
  rx = explicitRx(kTap, kMetering, payload);
  rx.doubtful = true;
  CaptureFd out2(1);
  dispatchExplicitRx(rx, static_cast<int>(payload.size()), t);
  EXPECT_EQ(out2.finish(), kStamp + "Recieved from Tap 1 PowSum=10000[Wh]\n");
}

TEST_F(MeteringTest, PowerNotReadYetIsLeftOutOfTheHourlyMean) {
  auto deliver = [&](const Bytes& payload) {
    CaptureFd out(1);
    dispatchExplicitRx(explicitRx(kTap, kMetering, payload), static_cast<int>(payload.size()), t);
  };
  const Bytes energy = {0x18, 0x22, 0x01, 0x01, 0x40, 0x00, 0x25, 0x10, 0x27, 0, 0, 0, 0};
  deliver(energy);
  // The changing byte is the third of the float: 0x42A40000 is 82 and 0x42A60000 is 83.
  for (const uint8_t watts : {uint8_t{0xA4}, uint8_t{0xA6}}) {  // 82 W, then 83 W
    deliver({0x18, 0x11, 0x01, 0x00, 0x40, 0x00, 0x39, 0x00, 0x00, watts, 0x42});
    // Stands for the minute tick, which would otherwise have to lower the flag before the next
    // energy reply is accepted.
    t.tap[0].flag = 0;  // the next minute
    deliver(energy);
  }
  EXPECT_EQ(read_file(kFridge.log()),
            "2014/12/27,10:05, -1, 10000, 0\n"
            "2014/12/27,10:05, 82, 10000, 0\n"
            "2014/12/27,10:05, 83, 10000, 0\n");
  mkdir("data", 0755);
  mkdir("htdocs", 0755);
  {
    CaptureFd out(1);
    compressData("2014/12/27", tapColumns(t).ieee, 1);
  }
  const std::string day = read_file("data/141227_" + kFridge.log());
  // The three lines of 10:05 fall into the hour 10:00. The mean of 82 and 83 is 82.5; with the -1
  // counted in, it would be 164 / 3, about 54.67.
  EXPECT_NE(day.find("2014/12/27,10:00, 82.500000\n"), std::string::npos) << day;
}

TEST_F(MeteringTest, NinthTapIsRefusedAndItsRepliesTraced) {
  t.count = TAP_MAX;
  for (int i = 1; i < TAP_MAX; ++i) {
    std::memcpy(tapAddr(t, i), kTap.data(), 8);
    // Gives each filled slot an address of its own by its last byte, while slot 0 keeps the real
    // one. The stranger matches none of them.
    tapAddr(t, i)[7] = static_cast<uint8_t>(i);
  }
  CaptureFd err(2);
  CaptureFd out(1);
  dispatchExplicitRx(explicitRx(kStranger, kAnnounce, {0x01}), 1, t);
  // Because the announcement was refused, its sender is still unregistered and its reading ends in
  // the trace instead of in a slot.
  dispatchExplicitRx(explicitRx(kStranger, kMetering,
                                {0x18, 0x11, 0x01, 0x00, 0x40, 0x00, 0x39, 0, 0, 0xC8, 0x42}),
                     11, t);
  const std::string outText = out.finish();
  EXPECT_EQ(err.finish(), "ERROR:List is Full (Total=8)\n");
  EXPECT_EQ(t.count, TAP_MAX);
  EXPECT_NE(outText.find(kTraceStart), std::string::npos);
}

TEST(DecoderTest, LittleEndianValues) {
  const uint8_t sum[] = {0x10, 0x27, 0x00, 0x00, 0x00, 0x00};
  const uint8_t max48[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t secs[] = {0x3C, 0x00, 0x00, 0x00};
  const uint8_t five[] = {0x01, 0x00, 0x00, 0x00, 0x02};
  EXPECT_EQ(zbByteUint(sum, 6), 10000.0);
  // 2^48 - 1, the largest summation six bytes can hold. A double represents whole numbers exactly
  // up to 2^53, so nothing is rounded.
  EXPECT_EQ(zbByteUint(max48, 6), 281474976710655.0);
  // A length of zero or less reads no bytes and gives 0.
  EXPECT_EQ(zbByteUint(sum, 0), 0.0);
  EXPECT_EQ(zbByteUint(sum, -1), 0.0);
  EXPECT_EQ(zbByteUL(secs, 4), 60u);
  EXPECT_EQ(zbByteUL(five, 5), 1u);  // the fifth byte is shifted out of 32 bits
  EXPECT_EQ(zbByteUL(secs, 0), 0u);
}

// The sign bit is ignored, so 0xC0A00000 (-5) comes out as 5. Four zero bytes do not give 0 but
// 2^-127: the exponent field 0 is treated like any other, with the implied leading 1 kept.
TEST(DecoderTest, SinglePrecisionMagnitude) {
  struct Case {
    Bytes b;
    double v;
  } cases[] = {
      {{0x00, 0x00, 0xC8, 0x42}, 100.0}, {{0x00, 0x00, 0xA0, 0xC0}, 5.0},  // -5.0
      {{0x00, 0x00, 0x80, 0x3F}, 1.0},   {{0x00, 0x00, 0xC0, 0x3F}, 1.5},
      {{0x66, 0x66, 0x0E, 0x42}, 35.6f}, {{0x00, 0x00, 0x00, 0x00}, std::ldexp(1.0, -127)},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(zbByteFloat(c.b.data()), c.v);
}

TEST(DecoderTest, ZclHeaderFields) {
  // The endpoints differ on purpose, so that a mix-up of source and destination would show.
  const uint8_t h[6] = {0x14, 0x15, 0xFD, 0x0C, 0x01, 0x04};
  EXPECT_EQ(getZclEndpointSource(h), 0x14);
  EXPECT_EQ(getZclEndpointDestination(h), 0x15);
  EXPECT_EQ(getZclCluster(h), 0xFD0C);
  EXPECT_EQ(getZclProfile(h), 0x0104);
  EXPECT_EQ(checkZclCmp(h, 0x14, 0x15, 0xFD0C, 0x0104), 0);
  EXPECT_EQ(checkZclCmp(h, 0x15, 0x15, 0xFD0C, 0x0104), -1);
  EXPECT_EQ(checkZclCmp(h, 0x14, 0x14, 0xFD0C, 0x0104), -1);
  // The last two checks pass the low byte of the cluster alone and the profile with its bytes
  // swapped; both must count as a mismatch.
  EXPECT_EQ(checkZclCmp(h, 0x14, 0x15, 0x0C, 0x0104), -1);
  EXPECT_EQ(checkZclCmp(h, 0x14, 0x15, 0xFD0C, 0x0401), -1);
}

class RequestTest : public ModuleTest {};

TEST_F(RequestTest, FourRequestFramesByteForByte) {
  struct Case {
    uint8_t (*send)(const uint8_t*);
    uint8_t seq;
    uint8_t attr;
  } cases[] = {
      {sendReadPower, 0x11, 0x00},
      {sendReadPowerSummation, 0x22, 0x01},
      {sendReadSummationTime, 0x33, 0x02},
      {sendReadPowerTemprature, 0x44, 0x03},
  };
  play();
  const uint8_t other[2] = {0x12, 0x34};
  std::size_t n = 0;
  for (const Case& c : cases) {
    // Leaves a different short address behind before each request, so the 0xFF, 0xFE expected
    // below must be set by the request itself.
    xbee_short_address(other);  // a request always leaves the network address to the module
    EXPECT_EQ(c.send(kTap.data()), 0x00);
    // Asserted, because sent().back() needs at least one frame to have arrived.
    ASSERT_TRUE(module->wait_frames(++n, 2000));
    // Frame type, frame id, the 64-bit address, the short address, endpoints, cluster and profile,
    // two zero bytes, then the request proper. Its last two bytes are the attribute, low byte
    // first, so summation asks for 0x4001. The sequence number differs per kind of request, and
    // the replies in the tests above carry the same four numbers.
    const Bytes data = {0x11,    PACKET_ID, kTap[0], kTap[1], kTap[2], kTap[3], kTap[4],
                        kTap[5], kTap[6],   kTap[7], 0xFF,    0xFE,    0x14,    0x14,
                        0xFD,    0x0C,      0x01,    0x04,    0x00,    0x00,    0x00,
                        c.seq,   0x00,      c.attr,  0x40};
    EXPECT_EQ(sent().back(), api_frame(data)) << int(c.seq);
  }
  EXPECT_EQ(sent().size(), 4u);  // nothing else went out: no answer is awaited
}

}  // namespace
