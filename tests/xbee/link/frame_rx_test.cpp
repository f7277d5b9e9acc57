#include "xbee/link/frame_rx.h"

#include <random>
#include <thread>

#include "support/link_port.h"

namespace {

const Bytes MODEM_STARTED = {0x7E, 0x00, 0x02, 0x8A, 0x06, 0x6F};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes SENDER = {0x00, 0x13, 0xA2, 0x00, 0x40, 0xB1, 0x8D, 0x57};
const Bytes SHORT = {0x12, 0x7E};
const Bytes EXPLICIT_HEADER = {0x14, 0x14, 0xFD, 0x0C, 0x01, 0x04, 0x01};  // eps, cluster, profile,
                                                                           // options

// An explicit receive from SENDER with `n` data bytes counting up from 1: frame length 18 + n.
Bytes explicit_rx(std::size_t n) {
  Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i + 1);
  return api_frame(cat({{0x91}, SENDER, SHORT, EXPLICIT_HEADER, data}));
}

// A tap's summation answer from `sender`: `wh` as the 48-bit value, least significant first.
Bytes summation(const Bytes& sender, uint64_t wh) {
  Bytes value;
  for (int i = 0; i < 6; ++i, wh >>= 8) value.push_back(static_cast<uint8_t>(wh & 0xFF));
  return api_frame(cat(
      {{0x91}, sender, SHORT, EXPLICIT_HEADER, {0x18, 0x22, 0x01, 0x01, 0x40, 0x00, 0x25}, value}));
}

XbeeCounters counters() {
  return xbee_counters;
}

TEST(FrameParse, ResultAndConsumedBytes) {
  struct Case {
    const char* name;
    Bytes in;
    uint8_t result;
    std::size_t used;
  };
  const Bytes long_frame = explicit_rx(112);
  const Bytes whole = explicit_rx(10);
  const Bytes cut(whole.begin(), whole.begin() + 12);  // last data byte and checksum never come
  const Case cases[] = {
      {"nothing", {}, 0, 0},
      {"stray byte", {0x55, 0x7E}, 0, 1},
      {"length 0: no frame has no type", {0x7E, 0x00, 0x00, 0xFF}, 0, 4},
      {"a type the module does not send", api_frame({0x01, 0x02, 0x03}), 0, 7},
      {"a length its type cannot have", api_frame({0x8A, 0x06, 0x00}), 0, 7},
      {"modem status", MODEM_STARTED, 5, 6},
      {"wrong checksum consumes the frame", corrupt_checksum(MODEM_STARTED), 0, 6},
      {"length 130", long_frame, 127, long_frame.size()},
      {"length 130, wrong checksum", corrupt_checksum(long_frame), 0, long_frame.size()},
      {"cut short", cut, 0, cut.size()},
      {"7E FF FF then silence", {0x7E, 0xFF, 0xFF}, 0, 3},
      // Missing bytes are not zeros: read as zeros this would pass as 7E 00 02 FF 00 00.
      {"missing bytes that would sum right", {0x7E, 0x00, 0x02, 0xFF}, 0, 4},
      {"frame then more", cat({MODEM_STARTED, {0x7E}}), 5, 6},
  };
  for (const Case& c : cases) {
    XbeeRxBuf buf{};
    std::size_t used = 99;
    EXPECT_EQ(xbee_rx_parse(c.in, buf.data(), &used), c.result) << c.name;
    EXPECT_EQ(used, c.used) << c.name;
  }
}

// Every frame that `line` yields, in order, parsing it as the port would deliver it.
std::vector<Bytes> frames_in(const Bytes& line) {
  std::vector<Bytes> got;
  std::size_t pos = 0;
  while (pos < line.size()) {
    XbeeRxBuf buf{};
    std::size_t used = 0;
    const uint8_t r = xbee_rx_parse(std::span(line).subspan(pos), buf.data(), &used);
    if (r != 0) got.emplace_back(buf.begin(), buf.begin() + r + 1);
    if (used == 0) break;
    pos += used;
  }
  return got;
}

// An explicit receive from a sender whose address holds 7E bytes (API mode 1 does not escape).
Bytes reply(uint8_t n) {
  return api_frame({0x91, 0x00, 0x13, 0xA2, 0x00, 0x7E, 0x00, 0x7E, n,    0x12, 0x7E,
                    0x14, 0x14, 0xFD, 0x0C, 0x01, 0x04, 0x01, 0x18, 0x22, 0x01, 0x01,
                    0x40, 0x00, 0x25, n,    0x7E, 0x00, 0x03, 0x00, 0x00});
}

TEST(FrameParse, DamageLosesOnlyTheDamagedFrame) {
  const Bytes a = reply(1), b = reply(2), c = reply(3);
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes longer = reply(9), shorter = reply(9), cut = reply(9), start = reply(9);
  longer[2] ^= 0x40;   // length 0x1D -> 0x5D: the window covers the frames behind
  shorter[2] ^= 0x10;  // length 0x1D -> 0x0D: the window ends inside the frame
  cut.resize(17);
  start[0] ^= 0x01;
  const struct {
    const char* name;
    Bytes damage;
  } cases[] = {
      {"stray 7E 00", {0x7E, 0x00}},
      {"stray 7E 00 40", {0x7E, 0x00, 0x40}},
      {"stray bytes", {0x13, 0x7E, 0x01, 0x05, 0x7E}},
      {"longer length", longer},
      {"shorter length", shorter},
      {"cut short", cut},
      {"start flipped", start},
      {"bad checksum", corrupt_checksum(reply(9))},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(frames_in(join({a, k.damage, b, c})), (std::vector<Bytes>{a, b, c})) << k.name;
    EXPECT_EQ(frames_in(join({k.damage, k.damage, a, b})), (std::vector<Bytes>{a, b})) << k.name;
  }
}

TEST(FrameParse, BackToBackDamageOfEveryKind) {
  // One frame in ten damaged by a stray run, a flipped bit, or a cut, with no gap anywhere:
  // every intact frame comes out once, in order, and nothing else does.
  std::mt19937 rng(20261220);
  Bytes line;
  std::vector<Bytes> intact;
  for (int i = 0; i < 3000; ++i) {
    Bytes f = reply(static_cast<uint8_t>(i));
    f[26] = static_cast<uint8_t>(rng());
    f = api_frame(Bytes(f.begin() + 3, f.end() - 1));
    switch (rng() % 40) {
      case 0: {
        for (auto n = static_cast<unsigned>(1 + rng() % 6); n > 0; --n)
          line.push_back(rng() % 3 == 0 ? 0x7E : static_cast<uint8_t>(rng()));
        break;
      }
      case 1:
        f[rng() % f.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        line.insert(line.end(), f.begin(), f.end());
        continue;
      case 2:
        f.resize(1 + rng() % (f.size() - 1));
        line.insert(line.end(), f.begin(), f.end());
        continue;
      default:
        break;
    }
    line.insert(line.end(), f.begin(), f.end());
    intact.push_back(f);
  }
  const std::vector<Bytes> got = frames_in(line);
  std::size_t same = 0;
  while (same < got.size() && same < intact.size() && got[same] == intact[same]) ++same;
  EXPECT_EQ(got.size(), intact.size());
  EXPECT_EQ(same, intact.size()) << "first difference at intact frame " << same;
}

TEST(FrameParse, LongFrameKeeps124DataBytesAndTheChecksum) {
  const Bytes frame = explicit_rx(112);
  XbeeRxBuf buf{};
  ASSERT_EQ(xbee_rx_parse(frame, buf.data(), nullptr), 127);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 127, frame.begin()));
  EXPECT_EQ(buf[127], frame.back());
}

// Any node can send the bytes of a whole frame as its data (mode 1 escapes nothing).  A frame
// whose checksum, type and length hold is taken whole, wherever a frame lies inside it, and
// nothing of its inside is ever delivered.
TEST(FrameParse, AFrameInsideAValidFrameIsItsData) {
  const Bytes reading = summation(SENDER, 999999);  // 33 bytes
  struct Case {
    const char* name;
    Bytes head;  // the frame data before the inner frame, type first
    Bytes inner;
    Bytes tail;  // after it
  };
  const Bytes stranger = {0x00, 0x13, 0xA2, 0x00, 0x41, 0x0F, 0x06, 0xE5};
  const Bytes node_info = cat({{0x02}, SHORT, stranger});
  const Case cases[] = {
      {"AT answer's value", {0x88, 0x01, 'N', 'I', 0x00}, reading, {}},
      {"transmit status", {0x8B}, MODEM_STARTED, {}},
      {"receive data", cat({{0x90}, stranger, SHORT, {0x01}}), reading, {}},
      {"receive data, more behind",
       cat({{0x90}, stranger, SHORT, {0x01, 0x33}}),
       reading,
       {0x7E, 0x00}},
      {"explicit receive data", cat({{0x91}, stranger, SHORT, EXPLICIT_HEADER}), reading, {}},
      {"I/O samples",
       cat({{0x92}, stranger, SHORT, {0x01, 0x01, 0x00, 0x01, 0x0F}}),
       MODEM_STARTED,
       {0x00, 0x10, 0x02, 0x00}},
      {"sensor values",
       cat({{0x94}, stranger, SHORT, {0x01, 0x03}}),
       MODEM_STARTED,
       {0x01, 0x02, 0x03, 0x04}},
      {"node identifier",
       cat({{0x95}, stranger, SHORT, node_info}),
       MODEM_STARTED,
       {0x00, 0xFF, 0xFE, 0x01, 0x01, 0xC1, 0x05, 0x10, 0x1E}},
      {"remote AT answer's value",
       cat({{0x97, 0x05}, stranger, SHORT, {'N', 'I', 0x00}}),
       reading,
       {}},
      {"extended modem status", {0x98, 0x3A}, reading, {}},
      {"firmware update status",
       cat({{0xA0}, stranger, SHORT, {0x00, 0x01, 0x02}}),
       MODEM_STARTED,
       {0x00, 0x00}},
      {"route record's addresses", cat({{0xA1}, stranger, SHORT, {0x01, 18}}), reading, {0x00}},
      {"join notification", {0xA5, 0x00, 0x00, 0x12, 0x34}, MODEM_STARTED, {0x00, 0x00, 0x00}},
      {"Bluetooth unlock response", {0xAC, 0x02}, reading, {}},
      {"user data relay output", {0xAD, 0x02}, reading, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes outer = api_frame(cat({c.head, c.inner, c.tail}));
    xbee_reset_globals();
    EXPECT_EQ(frames_in(cat({outer, MODEM_STARTED})), (std::vector<Bytes>{outer, MODEM_STARTED}));
    EXPECT_EQ(frames_in(cat({{0x55, 0x7E}, outer, reading})), (std::vector<Bytes>{outer, reading}));
    EXPECT_EQ(counters().bad_checksum + counters().bad_layout + counters().cut_short, 1u);
  }
}

// Without escaping, what starts within the announced bytes of a candidate that failed may be that
// candidate's data: such a frame is delivered, marked doubtful, and the frames behind the
// stretch are not.
TEST(FrameParse, AFrameFoundInsideAFailedOneIsDoubtful) {
  const Bytes reading = summation(SENDER, 999999);
  const Bytes stranger = {0x00, 0x13, 0xA2, 0x00, 0x41, 0x0F, 0x06, 0xE5};
  const Bytes outer = api_frame(cat({{0x90}, stranger, SHORT, {0x01}, reading}));
  Bytes type = outer, length = outer, cut = outer;
  type[3] ^= 0x20;             // 0xB0: no type of the module's
  length[1] ^= 0x01;           // longer than any frame
  cut.resize(cut.size() - 1);  // its checksum never comes
  const struct {
    const char* name;
    Bytes outer;
  } cases[] = {{"bad checksum", corrupt_checksum(outer)},
               {"type flipped", type},
               {"length flipped", length},
               {"cut short behind it", cut},
               {"stray 7E 00 40 in front", cat({{0x7E, 0x00, 0x40}, reading})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xbee_reset_globals();
    // The stretch of the longest frame from the start at most: a summation far behind is clear.
    const Bytes line = cat({c.outer, Bytes(300, 0x00), reading});
    std::vector<std::pair<Bytes, bool>> got;
    for (std::size_t pos = 0; pos < line.size();) {
      XbeeRxBuf buf{};
      std::size_t used = 0;
      const uint8_t r = xbee_rx_parse(std::span(line).subspan(pos), buf.data(), &used);
      if (r != 0)
        got.emplace_back(Bytes(buf.begin(), buf.begin() + r + 1), xbee_default_link.rx_doubtful);
      if (used == 0) break;
      pos += used;
    }
    EXPECT_EQ(got, (std::vector<std::pair<Bytes, bool>>{{reading, true}, {reading, false}}));
  }
}

// The escaped mode: escapes are undone, and as no frame's data can hold a delimiter a damaged
// frame is skipped whole, a delimiter always starts a frame and nothing is doubtful.
TEST(FrameParse, EscapedModeFramesByTheDelimiterAlone) {
  const auto escaped = [](const Bytes& frame) {
    std::array<uint8_t, 2 * 300> out{};
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(xbee_escape(frame, out)));
  };
  const Bytes reading = summation(SENDER, 999999);
  const Bytes stranger = {0x00, 0x13, 0xA2, 0x00, 0x41, 0x0F, 0x06, 0xE5};
  const Bytes outer = api_frame(cat({{0x90}, stranger, SHORT, {0x01}, reading}));
  const Bytes a = reply(0x11), b = reply(0x7D);  // addresses and values that need escapes
  Bytes cut = escaped(a);
  cut.resize(cut.size() - 3);
  Bytes flipped = escaped(outer);
  flipped[20] ^= 0x04;
  const struct {
    const char* name;
    Bytes line;
    std::vector<Bytes> frames;
  } cases[] = {
      {"frames that need escapes", cat({escaped(a), escaped(b)}), {a, b}},
      {"a frame inside another's data", cat({escaped(outer), escaped(a)}), {outer, a}},
      {"the same with a bad checksum", cat({escaped(corrupt_checksum(outer)), escaped(a)}), {a}},
      {"a bit flipped", cat({flipped, escaped(a)}), {a}},
      {"cut short: the next delimiter starts a frame", cat({cut, escaped(b)}), {b}},
      {"an escape cut by a delimiter", cat({{0x7E, 0x00, 0x7D}, escaped(b)}), {b}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xbee_reset_globals();
    xbee_default_link.escaped = true;
    std::vector<Bytes> got;
    for (std::size_t pos = 0; pos < c.line.size();) {
      XbeeRxBuf buf{};
      std::size_t used = 0;
      const uint8_t r = xbee_rx_parse(std::span(c.line).subspan(pos), buf.data(), &used);
      if (r != 0) got.emplace_back(buf.begin(), buf.begin() + r + 1);
      EXPECT_FALSE(xbee_default_link.rx_doubtful);
      if (used == 0) break;
      pos += used;
    }
    EXPECT_EQ(got, c.frames);
  }
  xbee_reset_globals();
}

// The inner frame at every place in the outer one's data, and the outer one cut off at every
// length: a cut one is never valid, and what it held only counts if it lies behind the cut.
TEST(FrameParse, AFrameInsideAnotherAtEveryPlace) {
  const Bytes reading = summation(SENDER, 999999);
  const Bytes stranger = {0x00, 0x13, 0xA2, 0x00, 0x41, 0x0F, 0x06, 0xE5};
  for (std::size_t before = 0; before <= 40; ++before) {
    const Bytes outer = api_frame(cat(
        {{0x90}, stranger, SHORT, {0x01}, Bytes(before, 0x7E), reading, Bytes(40 - before, 0x00)}));
    ASSERT_EQ(frames_in(outer), (std::vector<Bytes>{outer})) << before;
  }
}

// A reply whose bytes happen to hold a frame: 196,734 Wh is 7E 00 03 00 00 00 least significant
// first, and from this sender the reply's checksum is FF, so that window sums right.  Then one
// junk byte after frames that end in a frame start of their own.
TEST(FrameParse, OrdinaryRepliesThatHoldFrameBytesAreTaken) {
  Bytes sender = SENDER;
  Bytes reply;
  for (int b = 0; b < 256; ++b) {
    sender[7] = static_cast<uint8_t>(b);
    reply = summation(sender, 196734);
    if (reply.back() == 0xFF) break;
  }
  ASSERT_EQ(reply.back(), 0xFF);
  const Bytes inside(reply.end() - 7, reply.end());
  ASSERT_EQ(inside, (Bytes{0x7E, 0x00, 0x03, 0x00, 0x00, 0x00, 0xFF}));
  EXPECT_EQ(frames_in(cat({reply, reply, MODEM_STARTED})),
            (std::vector<Bytes>{reply, reply, MODEM_STARTED}));

  // Ending in 7E 00 02 8A, one junk byte makes the last bytes a whole modem status frame.
  for (const uint8_t type : {uint8_t{0x41}, uint8_t{0x8A}}) {
    const Bytes intact =
        api_frame(cat({{0x90}, sender, SHORT, {0x01, 0x45, 0x7E, 0x00, 0x02, type}}));
    for (int junk = 0; junk < 256; ++junk) {
      const Bytes line = cat({intact, {static_cast<uint8_t>(junk)}, reply});
      ASSERT_EQ(frames_in(line), (std::vector<Bytes>{intact, reply})) << junk << " " << int{type};
    }
  }
}

// What the receiver drops is counted by kind.
TEST(FrameParse, DropsAreCountedByKind) {
  xbee_reset_globals();
  const Bytes line = cat({{0x13, 0x55},
                          corrupt_checksum(MODEM_STARTED),
                          api_frame({0x01, 0x02}),
                          MODEM_STARTED,
                          {0x7E, 0x00}});
  EXPECT_EQ(frames_in(line), (std::vector<Bytes>{MODEM_STARTED}));
  EXPECT_EQ(counters().bad_checksum, 1u);
  EXPECT_EQ(counters().bad_layout, 1u);
  EXPECT_EQ(counters().cut_short, 1u);
  // The two leading bytes, the 5 after each false delimiter, and the last 00.
  EXPECT_EQ(counters().noise, 2u + 5u + 5u + 1u);
}

using FrameRx = LinkPortTest;

TEST_F(FrameRx, IdleLineAndStrayByte) {
  XbeeRxBuf buf;
  buf.fill(0xAA);
  EXPECT_EQ(xbee_at_rx(buf.data()), 0);
  EXPECT_EQ(buf[0], 0x00);

  Bytes line = {0x55};
  line.insert(line.end(), MODEM_STARTED.begin(), MODEM_STARTED.end());
  pty.write(line);
  EXPECT_EQ(xbee_at_rx(buf.data()), 0);
  EXPECT_EQ(buf[0], 0x55);
  EXPECT_EQ(xbee_at_rx(buf.data()), 5);
  EXPECT_TRUE(std::equal(MODEM_STARTED.begin(), MODEM_STARTED.end(), buf.begin()));
}

TEST_F(FrameRx, BadFramesAreDroppedAndTheFramesBehindThemRead) {
  Bytes line = corrupt_checksum(MODEM_STARTED);
  const Bytes long_frame = explicit_rx(112);
  line.insert(line.end(), long_frame.begin(), long_frame.end());
  line.insert(line.end(), MODEM_STARTED.begin(), MODEM_STARTED.end());
  pty.write(line);
  XbeeRxBuf buf{};
  EXPECT_EQ(xbee_at_rx(buf.data()), 127);
  EXPECT_EQ(buf[127], long_frame.back());
  EXPECT_EQ(xbee_at_rx(buf.data()), 5);
}

TEST_F(FrameRx, MissingByteEndsTheFrameAtOnce) {
  struct Case {
    const char* name;
    Bytes head;
  };
  Bytes cut = MODEM_STARTED;
  cut.pop_back();
  const Case cases[] = {{"cut short", cut}, {"7E FF FF then silence", {0x7E, 0xFF, 0xFF}}};
  for (const Case& c : cases) {
    pty.write(c.head);
    XbeeRxBuf buf{};
    uint8_t result = 1;
    const long ms = elapsed_ms([&] { result = xbee_at_rx(buf.data()); });
    EXPECT_EQ(result, 0) << c.name;
    EXPECT_LT(ms, 300) << c.name;
    pty.write(MODEM_STARTED);
    EXPECT_EQ(xbee_at_rx(buf.data()), 5) << c.name;
  }
}

TEST_F(FrameRx, ThroughThePortFramesBehindDamageAreTakenAtOnce) {
  // A stray 7E and a cut frame right in front: the port's buffer gives the bytes back to the
  // search, so both intact frames come in two calls, without waiting for quiet.
  const Bytes a = reply(1), b = reply(2);
  Bytes line = {0x7E, 0x00};
  line.insert(line.end(), a.begin(), a.begin() + 20);
  line.insert(line.end(), a.begin(), a.end());
  line.insert(line.end(), b.begin(), b.end());
  pty.write(line);
  XbeeRxBuf buf{};
  uint8_t first = 0, second = 0;
  const long ms = elapsed_ms([&] {
    first = xbee_at_rx(buf.data());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), buf.begin()));
    second = xbee_at_rx(buf.data());
  });
  EXPECT_EQ(first, a.size() - 1);
  EXPECT_EQ(second, b.size() - 1);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), buf.begin()));
  EXPECT_LT(ms, 40);
  EXPECT_EQ(sci_buffered(), 0);
}

// The forged reading as the line brings it: the outer frame's bytes come at 9600 baud, so the
// inner frame is whole on hand long before the outer one is.  Only the outer one is delivered.
TEST_F(FrameRx, FrameHeldInsideIsNotTakenWhileTheOuterOneArrives) {
  const Bytes reading = summation(SENDER, 999999);
  const Bytes stranger = {0x00, 0x13, 0xA2, 0x00, 0x41, 0x0F, 0x06, 0xE5};
  const Bytes outer = api_frame(cat({{0x90}, stranger, SHORT, {0x01}, reading, {0x00, 0x00}}));
  const auto inner_end = static_cast<long>(15 + reading.size());
  pty.write(Bytes(outer.begin(), outer.begin() + inner_end));
  std::thread rest([&] {
    wait_millisec(20);
    pty.write(Bytes(outer.begin() + inner_end, outer.end()));
  });
  XbeeRxBuf buf{};
  const uint8_t got = xbee_at_rx(buf.data());
  rest.join();
  ASSERT_EQ(got, outer.size() - 1);
  EXPECT_TRUE(std::equal(outer.begin(), outer.end(), buf.begin()));
  EXPECT_EQ(xbee_at_rx(buf.data()), 0);
  EXPECT_EQ(sci_buffered(), 0);
}

TEST_F(FrameRx, AddressesHoldingDelimiterBytesAreReadByLength) {
  // Mode 1 does not escape, so 7E and 7D inside a frame are plain data.
  const Bytes data = {0x91, 0x00, 0x7E, 0x7D, 0x00, 0x7E, 0x7E, 0x7D, 0x7D, 0x7E, 0x7D,
                      0xE8, 0xE8, 0xFD, 0x0C, 0x01, 0x04, 0x01, 0x18, 0x7E, 0x7D};
  const Bytes frame = api_frame(data);
  pty.write(frame);
  XbeeRxBuf buf{};
  ASSERT_EQ(xbee_at_rx(buf.data()), frame.size() - 1);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buf.begin()));
}

// ---- frames taken as their bytes arrive, without a wait ----

// A line in memory whose bytes arrive when the test says so; peeking never waits.
struct Arriving {
  static inline Bytes in;
  static inline std::size_t pos = 0;
  static inline std::size_t arrived = 0;
  static int peek(void*, std::size_t at, uint8_t) { return pos + at < arrived ? in[pos + at] : -1; }
  static void take(void*, std::size_t n) { pos = std::min(arrived, pos + n); }
  static uint8_t one(void*) { return 1; }
  static uint8_t write(void*, const uint8_t*, uint8_t, bool) { return 1; }
  static int zero(void*) { return 0; }
  static int32_t now(void*) { return 0; }
  static int32_t wait(void*, int32_t) {
    ADD_FAILURE() << "the receiver waited";
    return 0;
  }
  static bool wait_stop(void*, int32_t) { return false; }
  static bool no(void*) { return false; }
  static uint8_t open(void*, uint8_t) { return 1; }
  static bool set_path(void*, const char*) { return true; }
  static XbeeLineState state(void*) { return {-1, static_cast<int>(arrived - pos), 0, ""}; }
  static constexpr XbeePortOps ops = {nullptr, peek, take,      write, one, one,  zero,     zero,
                                      wait,    now,  wait_stop, no,    one, open, set_path, state};
  static void start(Bytes line) {
    in = std::move(line);
    pos = arrived = 0;
  }
};

struct Arrival {
  uint8_t got;
  bool incomplete;
};

Arrival arrive(XbeeLink& link, XbeeRxBuf& buf, bool cut = false) {
  bool incomplete = true;
  const uint8_t got = xbee_rx_arrived(link, buf.data(), cut, &incomplete);
  return {got, incomplete};
}

TEST(FrameArrived, AFrameIsTakenOnlyWhenWholeAndNothingWaits) {
  const Bytes frame = explicit_rx(40);
  Arriving::start(cat({{0x55}, frame, MODEM_STARTED}));
  XbeeLink link = xbee_link_new(Arriving::ops);
  XbeeRxBuf buf{};
  Arriving::arrived = 1;
  EXPECT_EQ(arrive(link, buf).got, 0);  // the stray byte, dropped
  EXPECT_EQ(Arriving::pos, 1u);
  // Every byte but the last leaves the frame held, nothing taken.
  for (std::size_t n = 1; n < frame.size(); ++n) {
    Arriving::arrived = 1 + n;
    const Arrival a = arrive(link, buf);
    ASSERT_EQ(a.got, 0) << n;
    ASSERT_TRUE(a.incomplete) << n;
    ASSERT_EQ(Arriving::pos, 1u) << n;
  }
  Arriving::arrived = Arriving::in.size();
  const Arrival whole = arrive(link, buf);
  EXPECT_EQ(whole.got, frame.size() - 1);
  EXPECT_FALSE(whole.incomplete);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buf.begin()));
  EXPECT_EQ(arrive(link, buf).got, 5);  // the frame behind it, at once
  EXPECT_EQ(link.counters.cut_short, 0u);
  EXPECT_EQ(link.counters.noise, 1u);
}

TEST(FrameArrived, ACutFrameEndsOnlyWhenTheCallerSaysAndTheFrameBehindIsFound) {
  const Bytes frame = explicit_rx(40);
  // The frame's last ten bytes never come; a modem status follows.
  const Bytes cut(frame.begin(), frame.end() - 10);
  Arriving::start(cat({cut, MODEM_STARTED}));
  XbeeLink link = xbee_link_new(Arriving::ops);
  XbeeRxBuf buf{};
  Arriving::arrived = cut.size();
  EXPECT_TRUE(arrive(link, buf).incomplete);
  // The modem status arrives: to the receiver it is the cut frame's next bytes.
  Arriving::arrived = Arriving::in.size();
  EXPECT_TRUE(arrive(link, buf).incomplete);
  EXPECT_EQ(Arriving::pos, 0u);
  // Ended, the search goes on through what has arrived and takes the frame behind it.
  const Arrival ended = arrive(link, buf, true);
  EXPECT_EQ(ended.got, 5) << "the frame behind the cut one is lost";
  EXPECT_FALSE(ended.incomplete);
  EXPECT_TRUE(std::equal(MODEM_STARTED.begin(), MODEM_STARTED.end(), buf.begin()));
  EXPECT_EQ(link.counters.cut_short, 1u);
  EXPECT_EQ(Arriving::pos, Arriving::in.size());
}

}  // namespace
