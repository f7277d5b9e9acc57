/*
 * Checks the simulator's frame code in both directions. The build tests compare finished wire
 * bytes, checksum included, with literal hex, so the builder is not judged by the parser. The
 * parse tests run bytes through a SimParser and look at the kind and order of the items it
 * appends, and at the data of some frames. The parser carries unfinished input from one call to
 * the next, so each input starts with a new one.
 */
#include "sim/frame.h"

#include <gtest/gtest.h>

namespace {

// Reads hex pairs until the text ends or something else turns up, so malformed text yields a
// shorter result and no error.
SimBytes hex(const char* text) {
  SimBytes b;
  unsigned v;
  int n;
  // %n is not counted in sscanf's result, so 1 means a byte was read; n includes the skipped
  // blanks and moves text to the next pair.
  while (std::sscanf(text, " %2x%n", &v, &n) == 1) {
    b.push_back(static_cast<uint8_t>(v));
    text += n;
  }
  return b;
}

std::vector<SimParsed> parse_all(const SimBytes& in, bool byte_by_byte = false) {
  SimParser p;
  std::vector<SimParsed> out;
  if (byte_by_byte) {
    for (uint8_t b : in) sim_parse(p, std::span<const uint8_t>(&b, 1), out);
  } else {
    sim_parse(p, in, out);
  }
  // Input that ends inside a frame stays pending until the flush: "7E 00 05 88 01" has two of its
  // five data bytes and comes out as junk.
  sim_parse_flush(p, out);
  return out;
}

}  // namespace

// The last byte is FF minus the low byte of the data's sum: 08+01+41+49 = 93 gives 6C, and the VR
// answer's sum of 1FF gives 00. Delimiter and length stay out of the sum.
TEST(SimFrame, BuildsTheFramesOfTheByteExamples) {
  struct Case {
    const char* name;
    SimBytes frame;
    const char* expected;
  } cases[] = {
      {"ATAI id 1", sim_frame(hex("08 01 41 49")), "7E 00 04 08 01 41 49 6C"},
      {"FTAI id 0", sim_frame(hex("08 00 41 49")), "7E 00 04 08 00 41 49 6D"},
      {"modem status 06", sim_frame(sim_modem_status(0x06)), "7E 00 02 8A 06 6F"},
      {"empty frame", sim_frame(SimBytes{}), "7E 00 00 FF"},
      {"AI answer", sim_frame(sim_at_response(0x01, "AI", 0x00)), "7E 00 05 88 01 41 49 00 EC"},
      {"VR answer", sim_frame(sim_at_response(0x07, "VR", 0x00, hex("21 A7"))),
       "7E 00 07 88 07 56 52 00 21 A7 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(sim_hex(c.frame), c.expected) << c.name;
}

TEST(SimFrame, ReceiveFramesPutTheirFieldsWhereADispatcherReadsThem) {
  SimAddr src{0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4, 0xA3, 0xC1};
  SimBytes f =
      sim_frame(sim_explicit_rx(src, 0x1234, 0x14, 0x15, 0xFD0C, 0x0104, 0x01, hex("18 22 01")));
  // Positions counted from the delimiter, as the receive buffer holds them.
  EXPECT_EQ(f[3], 0x91);
  EXPECT_EQ(SimBytes(f.begin() + 4, f.begin() + 12), SimBytes(src.begin(), src.end()));
  // Two-byte fields go out high byte first: 0x1234 as 12 34, cluster 0xFD0C as FD 0C.
  EXPECT_EQ(sim_hex(SimBytes(f.begin() + 12, f.begin() + 21)), "12 34 14 15 FD 0C 01 04 01");
  // Three header bytes plus the 18 fixed ones put the payload at 21.
  EXPECT_EQ(f[21], 0x18);
  EXPECT_EQ(f[2], 18 + 3) << "length counts the fixed 18 bytes and the payload";

  SimBytes r = sim_frame(sim_remote_at_response(9, src, 0xFFFE, "IS", 0x00, hex("01")));
  EXPECT_EQ(r[4], 9);
  EXPECT_EQ(r[5], 0x00);
  // The frame id at 4 shifts the address to 5 through 12, one further than in the receive frame
  // above.
  EXPECT_EQ(r[12], 0xC1);
  EXPECT_EQ(sim_hex(SimBytes(r.begin() + 13, r.begin() + 19)), "FF FE 49 53 00 01");

  SimBytes s = sim_frame(sim_tx_status(3, 0x1064, 0, 0x00, 0x01));
  EXPECT_EQ(sim_hex(s), "7E 00 07 8B 03 10 64 00 00 01 FC");
}

TEST(SimFrame, ParserFindsFramesInNoiseAndSplitInput) {
  SimBytes good = hex("7E 00 02 8A 06 6F");
  SimBytes bad = hex("7E 00 02 8A 06 70");
  // With 130 bytes the length field is 00 82, and the data must come back whole.
  SimBytes long_frame(130, 0x41);
  long_frame[0] = 0x90;
  SimBytes longf = sim_frame(long_frame);
  struct Case {
    const char* name;
    SimBytes input;
    std::vector<SimItem> kinds;
  } cases[] = {
      {"one frame", good, {SimItem::frame}},
      {"stray byte first",
       [&] {
         SimBytes b{0x11};
         b.insert(b.end(), good.begin(), good.end());
         return b;
       }(),
       {SimItem::junk, SimItem::frame}},
      {"bad checksum then good",
       [&] {
         SimBytes b = bad;
         b.insert(b.end(), good.begin(), good.end());
         return b;
       }(),
       {SimItem::bad_checksum, SimItem::frame}},
      {"length 0", hex("7E 00 00 FF"), {SimItem::frame}},
      {"130 data bytes", longf, {SimItem::frame}},
      // A delimiter with an absurd length is noise; the frame right behind it still counts.
      {"absurd length",
       [&] {
         // The good frame's delimiter lands in the low length byte, giving FF7E, or 65406, so the
         // parser has to look again at bytes it already took as a header.
         SimBytes b = hex("7E FF");
         b.insert(b.end(), good.begin(), good.end());
         return b;
       }(),
       {SimItem::junk, SimItem::junk, SimItem::frame}},
      {"cut short", hex("7E 00 05 88 01"), {SimItem::junk}},
  };
  for (const Case& c : cases) {
    for (bool split : {false, true}) {
      std::vector<SimParsed> items = parse_all(c.input, split);
      std::vector<SimItem> kinds;
      for (const SimParsed& i : items) kinds.push_back(i.kind);
      // Byte by byte, noise may come out in more pieces; the frames must be the same.
      std::vector<SimItem> frames, want;
      // Bad checksums stay in this comparison; only junk is left out.
      for (SimItem k : kinds)
        if (k != SimItem::junk) frames.push_back(k);
      for (SimItem k : c.kinds)
        if (k != SimItem::junk) want.push_back(k);
      if (!split) {
        EXPECT_EQ(kinds, c.kinds) << c.name;
      }
      EXPECT_EQ(frames, want) << c.name << (split ? " (byte by byte)" : "");
    }
  }
  std::vector<SimParsed> items = parse_all(longf);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data, long_frame);
}

TEST(SimFrame, AddressesReadAndWritten) {
  SimAddr a{};
  EXPECT_TRUE(sim_parse_addr("0013A20040b18d57", a));
  EXPECT_EQ(sim_addr_text(a), "0013A20040B18D57");
  EXPECT_TRUE(sim_parse_addr("0x0013A200 40B18D57", a));
  EXPECT_EQ(sim_addr_text(a), "0013A20040B18D57");
  // Empty, 15 digits, 17 digits, and 16 characters with one that is not hex.
  for (const char* bad : {"", "0013A20040B18D5", "0013A20040B18D570", "0013A20040B18DZ7"})
    EXPECT_FALSE(sim_parse_addr(bad, a)) << bad;
}

// API mode 2: every 7E, 7D, 11 and 13 after the delimiter is escaped, and the parser undoes it;
// a delimiter inside a frame cuts it and starts the next.
TEST(SimFrame, EscapedFramesBothWays) {
  const SimBytes data{0x90, 0x7E, 0x7D, 0x11, 0x13, 0x20};
  const SimBytes frame = sim_frame(data);
  const SimBytes wire = sim_escape(frame);
  // An escaped byte is sent as 7D and the byte XOR 20, so 7E becomes 7D 5E. Length and checksum
  // are those of the unescaped frame: six data bytes, though ten are sent for them.
  EXPECT_EQ(wire, hex("7E 00 06 90 7D 5E 7D 5D 7D 31 7D 33 20 30"));
  SimParser p;
  p.escaped = true;
  std::vector<SimParsed> items;
  SimBytes line(wire.begin(), wire.begin() + 6);  // cut inside an escape
  line.insert(line.end(), wire.begin(), wire.end());
  // No flush is needed: the second copy's bare 7E ends the cut piece as junk, and its checksum
  // completes the frame.
  sim_parse(p, line, items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, SimItem::junk);
  EXPECT_EQ(items[1].kind, SimItem::frame);
  EXPECT_EQ(items[1].data, data);
}
