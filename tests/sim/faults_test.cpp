#include "sim/faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sim/config.h"
#include "xbee/frame_layout.h"

namespace {

SimOut reply(bool radio = true) {
  SimOut o;
  o.at_ms = 100;
  o.data = {0x91, 0x00, 0x13, 0xA2, 0x00, 0x40, 0xB1, 0x8D, 0x57, 0x10, 0x64,
            0x14, 0x14, 0xFD, 0x0C, 0x01, 0x04, 0x01, 0x18, 0x22, 0x01, 0x01,
            0x40, 0x00, 0x25, 0x10, 0x27, 0x00, 0x00, 0x00, 0x00};
  o.radio = radio;
  o.record = "SUM 0013A20040B18D57 10000";
  return o;
}

std::vector<SimWire> apply(const SimFaults& f, const SimOut& o, uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::vector<SimWire> w;
  sim_faults_apply(f, rng, o, w);
  return w;
}

std::vector<SimParsed> parse(const SimBytes& b) {
  SimParser p;
  std::vector<SimParsed> out;
  sim_parse(p, b, out);
  sim_parse_flush(p, out);
  return out;
}

}  // namespace

TEST(SimFaults, EachFaultAtCertainty) {
  SimOut o = reply();
  SimBytes intact = sim_frame(o.data);
  {
    std::vector<SimWire> w = apply({}, o);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].bytes, intact);
    EXPECT_EQ(w[0].record, o.record);
    EXPECT_FALSE(w[0].damaged);
  }
  {
    SimFaults f;
    f.drop = 1;
    std::vector<SimWire> w = apply(f, o);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].bytes.empty());
    EXPECT_TRUE(w[0].record.empty()) << "a dropped answer is no record";
  }
  {
    SimFaults f;
    f.corrupt = 1;
    std::vector<SimWire> w = apply(f, o);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].damaged);
    EXPECT_TRUE(w[0].record.empty());
    EXPECT_EQ(parse(w[0].bytes).at(0).kind, SimItem::bad_checksum);
  }
  {
    SimFaults f;
    f.duplicate = 1;
    f.delay = 1;
    f.delay_ms = 900;
    std::vector<SimWire> w = apply(f, o);
    ASSERT_EQ(w.size(), 2u);
    for (const SimWire& x : w) {
      EXPECT_EQ(x.bytes, intact);
      EXPECT_EQ(x.at_ms, 1000);
      EXPECT_EQ(x.record, o.record);
    }
  }
  {
    SimFaults f;
    f.stray = 1;
    f.oversize = 1;
    std::vector<SimWire> w = apply(f, o);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_TRUE(w[0].damaged);
    std::vector<SimParsed> big = parse(w[1].bytes);
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0].kind, SimItem::frame);
    EXPECT_GT(big[0].data.size(), 124u);
    EXPECT_EQ(w[2].bytes, intact);
    EXPECT_FALSE(w[2].damaged);
  }
}

TEST(SimFaults, LineDamageAsARealLineBringsIt) {
  const SimOut o = reply();
  const SimBytes intact = sim_frame(o.data);
  SimFaults stray, flip, cut;
  stray.stray = 1;
  flip.bitflip = 1;
  cut.truncate = 1;
  int delimiters = 0;
  std::set<std::size_t> flipped_at;
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    const std::vector<SimWire> s = apply(stray, o, seed);
    for (uint8_t b : s.at(0).bytes) delimiters += b == 0x7E;

    const std::vector<SimWire> f = apply(flip, o, seed);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].damaged);
    EXPECT_TRUE(f[0].record.empty()) << "a damaged answer is no record";
    ASSERT_EQ(f[0].bytes.size(), intact.size());
    int bits = 0;
    for (std::size_t i = 0; i < intact.size(); ++i) {
      bits += __builtin_popcount(f[0].bytes[i] ^ intact[i]);
      if (f[0].bytes[i] != intact[i]) flipped_at.insert(i);
    }
    EXPECT_EQ(bits, 1);

    const std::vector<SimWire> c = apply(cut, o, seed);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].damaged);
    EXPECT_TRUE(c[0].record.empty());
    ASSERT_LT(c[0].bytes.size(), intact.size());
    ASSERT_GT(c[0].bytes.size(), 0u);
    EXPECT_TRUE(std::equal(c[0].bytes.begin(), c[0].bytes.end(), intact.begin()));
  }
  EXPECT_GT(delimiters, 50) << "stray bytes must hold frame delimiters";
  // Delimiter, both length bytes and the checksum are hit too.
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{2}, intact.size() - 1})
    EXPECT_TRUE(flipped_at.count(i)) << i;
  SimConfig c;
  std::string err;
  EXPECT_TRUE(sim_config_set(c, "bitflip", "0.1", err)) << err;
  EXPECT_TRUE(sim_config_set(c, "truncate", "0.2", err)) << err;
  EXPECT_EQ(c.faults.bitflip, 0.1);
  EXPECT_EQ(c.faults.truncate, 0.2);
  EXPECT_TRUE(sim_faults_any(c.faults));
}

TEST(SimFaults, ModuleAnswersSpareUnlessAllAndSeedReplays) {
  SimFaults f;
  f.drop = 1;
  EXPECT_EQ(apply(f, reply(false)).at(0).bytes, sim_frame(reply(false).data));
  f.all = true;
  EXPECT_TRUE(apply(f, reply(false)).at(0).bytes.empty());

  SimFaults half;
  half.drop = half.corrupt = half.duplicate = 0.5;
  auto run = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<SimWire> w;
    for (int i = 0; i < 50; ++i) sim_faults_apply(half, rng, reply(), w);
    std::string s;
    for (const SimWire& x : w) s += sim_hex(x.bytes) + x.note + ";";
    return s;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

// The forgery follows the intact answer: a receive frame from a node that is no tap, whose data
// is the answer's whole wire form with 999999 Wh (0F 42 3F, least significant first).
TEST(SimFaults, ForgeryCarriesTheAnswerAsAWholeFrame) {
  SimFaults f;
  f.forge = 1;
  const SimOut o = reply();
  const std::vector<SimWire> w = apply(f, o);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].bytes, sim_frame(o.data));
  EXPECT_EQ(w[1].note, "forged reading");
  EXPECT_TRUE(w[1].record.empty());
  const std::vector<SimParsed> outer = parse(w[1].bytes);
  ASSERT_EQ(outer.size(), 1u);
  const SimBytes& d = outer[0].data;
  ASSERT_EQ(d[0], 0x90);
  EXPECT_FALSE(std::equal(o.data.begin() + 1, o.data.begin() + 9, d.begin() + 1));
  const SimBytes inner(d.begin() + 12, d.end());
  SimBytes forged = o.data;
  std::copy_n(SimBytes{0x3F, 0x42, 0x0F, 0x00, 0x00, 0x00}.begin(), 6, forged.begin() + 25);
  EXPECT_EQ(inner, sim_frame(forged));
  // Only summation answers are forged.
  SimOut other = reply();
  other.record.clear();
  EXPECT_EQ(apply(f, other).size(), 1u);
}

namespace {

// The answer of `reply()` with its source endpoint set to `ep`: a whole frame, another checksum.
SimBytes answer_with(uint8_t ep) {
  SimBytes data = reply().data;
  data[11] = ep;
  return sim_frame(data);
}

// A cut answer and the source endpoint of the next answer that makes the cut one's window (its
// header's length reaching into that answer) hold together as a frame.
uint8_t colliding_endpoint(const SimBytes& cut) {
  for (int ep = 0; ep < 256; ++ep) {
    SimBytes line = cut;
    const SimBytes next = answer_with(static_cast<uint8_t>(ep));
    line.insert(line.end(), next.begin(), next.end());
    const std::size_t n = std::size_t{line[1]} * 256 + line[2];
    if (sim_checksum(std::span<const uint8_t>(line).subspan(3, n)) == line[3 + n])
      return static_cast<uint8_t>(ep);
  }
  ADD_FAILURE() << "no endpoint makes the window hold";
  return 0;
}

}  // namespace

// What goes out piece by piece, and what the view of a receiver that takes valid windows whole
// makes of it: only a window that holds together and is no frame sent whole is undetectable,
// and only the intact frames starting inside it are behind it.
TEST(SimWireView, TellsUndetectableDamageAndWhatItSwallowed) {
  const SimBytes whole = answer_with(0x14);
  const SimBytes cut(whole.begin(), whole.begin() + 20);  // its window takes 15 bytes more
  const uint8_t hit = colliding_endpoint(cut);
  const SimBytes hits = answer_with(hit);
  const SimBytes stray{0x7E, 0x00, 0x02, 0x8A};
  struct Piece {
    SimBytes bytes;
    std::string record;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::size_t windows;
    std::vector<std::string> swallowed;
  };
  const Case cases[] = {
      {"intact frames", {{whole, "SUM A 1"}, {whole, "SUM A 2"}}, 0, {}},
      {"a cut frame that fails", {{cut, ""}, {answer_with(hit ^ 1), "SUM A 1"}}, 0, {}},
      {"a cut frame that holds",
       {{cut, ""}, {answer_with(hit), "SUM A 1"}, {whole, "SUM A 2"}},
       1,
       {"SUM A 1"}},
      {"the same, the next frame in pieces",
       {{cut, ""},
        {SimBytes(hits.begin(), hits.begin() + 5), "SUM A 1"},
        {SimBytes(hits.begin() + 5, hits.end()), ""}},
       1,
       {"SUM A 1"}},
      {"a frame inside another's data", {{sim_frame(sim_forgery(reply().data)), ""}}, 0, {}},
      {"stray delimiters before a frame", {{stray, ""}, {whole, "SUM A 1"}}, 0, {}},
  };
  for (const Case& c : cases) {
    SimWireView v;
    std::vector<SimUnseen> out;
    for (const Piece& p : c.pieces) sim_wire_feed(v, {0, p.bytes, "", false, p.record, ""}, out);
    EXPECT_EQ(out.size(), c.windows) << c.name;
    std::vector<std::string> swallowed;
    for (const SimUnseen& u : out) {
      EXPECT_EQ(u.window.size(), whole.size()) << c.name;
      swallowed.insert(swallowed.end(), u.swallowed.begin(), u.swallowed.end());
    }
    EXPECT_EQ(swallowed, c.swallowed) << c.name;
  }
  // A window that is not complete yet is not judged.
  SimWireView v;
  std::vector<SimUnseen> out;
  sim_wire_feed(v, {0, cut, "cut short", true, "", "SUM A 0"}, out);
  sim_wire_feed(v, {0, SimBytes(hits.begin(), hits.begin() + 14), "", false, "SUM A 1", ""}, out);
  EXPECT_TRUE(out.empty());
  sim_wire_feed(v, {0, SimBytes(hits.begin() + 14, hits.end()), "", false, "", ""}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].spoilt, "SUM A 0") << "the damaged frame's own reading goes with its window";
}

// The simulator judges its output by the frame layouts it knows, apart from the link; both must
// agree on what a module frame is, or the fault runs count the wrong readings as lost.
TEST(SimWireView, FrameLayoutsAgreeWithTheReceiver) {
  for (int type = 0; type < 256; ++type)
    for (std::size_t length = 0; length <= XBEE_RX_LENGTH_MAX + 2; ++length)
      ASSERT_EQ(sim_module_frame_fits(static_cast<uint8_t>(type), length),
                xbee_frame_fits(static_cast<uint8_t>(type), length))
          << type << " " << length;
}

// A summation cut inside its value, with the transmit status behind it that completes its
// window: in mode 1 the window always holds and carries a value the tap never sent; in mode 2
// the status's delimiter cuts it, and both ends see only the status.
TEST(SimWireView, ACutInsideTheValueHoldsWithoutEscapingOnly) {
  SimFaults f;
  f.cut_value = 1;
  for (const bool escaped : {false, true}) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE(std::string(escaped ? "escaped, seed " : "seed ") + std::to_string(seed));
      std::mt19937_64 rng(seed);
      std::vector<SimWire> w;
      sim_faults_apply(f, rng, reply(), w, escaped);
      ASSERT_EQ(w.size(), 2u);
      EXPECT_TRUE(w[0].damaged);
      EXPECT_EQ(w[0].spoilt, reply().record);
      SimWireView v;
      v.escaped = escaped;
      std::vector<SimUnseen> out;
      for (const SimWire& piece : w) sim_wire_feed(v, piece, out);
      ASSERT_EQ(out.size(), escaped ? 0u : 1u);
      if (!escaped) {
        const SimBytes& window = out[0].window;
        ASSERT_EQ(window.size(), sim_frame(reply().data).size());
        // The value's high bytes are the status's, its delimiter among them.
        uint64_t wh = 0;
        for (std::size_t i = 6; i-- > 0;) wh = wh << 8 | window[3 + 25 + i];
        EXPECT_GT(wh, uint64_t{1} << 32);
        EXPECT_EQ(out[0].spoilt, reply().record);
      }
      // A parser of the same bytes takes the window in mode 1, the status in mode 2.
      SimParser p;
      p.escaped = escaped;
      std::vector<SimParsed> items;
      for (const SimWire& piece : w) sim_parse(p, piece.bytes, items);
      std::vector<uint8_t> types;
      for (const SimParsed& i : items)
        if (i.kind == SimItem::frame) types.push_back(i.data[0]);
      EXPECT_EQ(types, (std::vector<uint8_t>{static_cast<uint8_t>(escaped ? 0x8B : 0x91)}));
    }
  }
}

// Forgeries of the other kinds: each a whole frame of its type, the forged answer inside.
TEST(SimFaults, ForgeriesInDamagedFramesAndOtherTypes) {
  const SimOut o = reply();
  SimBytes forged = o.data;
  std::copy_n(SimBytes{0x3F, 0x42, 0x0F, 0x00, 0x00, 0x00}.begin(), 6, forged.begin() + 25);
  const SimBytes inner = sim_frame(forged);
  for (int kind = 0; kind < 3; ++kind) {
    const SimBytes d = sim_forgery_in(o.data, kind);
    EXPECT_TRUE(sim_module_frame_fits(d[0], d.size())) << kind;
    EXPECT_NE(std::search(d.begin(), d.end(), inner.begin(), inner.end()), d.end()) << kind;
    if (d[0] == 0xA1) {
      EXPECT_EQ(d.size(), 13u + 2u * d[12]);
    }
  }
  SimFaults f;
  f.forge_damaged = 1;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    const std::vector<SimWire> w = apply(f, o, seed);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_TRUE(w[1].damaged);
    const std::vector<SimParsed> items = parse(w[1].bytes);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0].kind, SimItem::bad_checksum) << w[1].note;
  }
}
