#include "sim/faults.h"

#include <algorithm>
#include <utility>

namespace {

bool roll(std::mt19937_64& rng, double p) {
  if (p <= 0) return false;
  if (p >= 1) return true;
  return std::uniform_real_distribution<double>(0, 1)(rng) < p;
}

SimBytes stray_bytes(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> n(1, 6), b(0, 255), start(0, 3);
  SimBytes s(static_cast<std::size_t>(n(rng)));
  // Noise holds frame delimiters far more often than chance would have it (a receiver must not
  // take one for a frame start): one byte in four is one.
  for (uint8_t& x : s) x = start(rng) == 0 ? 0x7E : static_cast<uint8_t>(b(rng));
  return s;
}

// An explicit receive from an address that is nobody's, carrying more data than a receive buffer
// holds; its checksum is right, so a receiver must consume it whole and stay in step.
SimBytes oversized_frame(std::mt19937_64& rng) {
  static constexpr SimAddr kNobody{0x00, 0x13, 0xA2, 0x00, 0xFF, 0xFF, 0xFF, 0xFE};
  // Up to the longest frame the module sends: 255 bytes of data in an explicit receive.
  std::uniform_int_distribution<int> n(130, 255), b(0, 255);
  SimBytes payload(static_cast<std::size_t>(n(rng)));
  for (uint8_t& x : payload) x = static_cast<uint8_t>(b(rng));
  payload[0] = 0x01;  // a zero first byte would make the payload read as empty
  return sim_frame(sim_explicit_rx(kNobody, 0x1234, 0xE8, 0xE8, 0x0011, 0xC105, 0x01, payload));
}

constexpr SimAddr kStranger{0x00, 0x13, 0xA2, 0x00, 0x41, 0x0F, 0x06, 0xE5};
constexpr uint16_t kStrangerNwk = 0x6E21;
constexpr std::size_t kValue = 18 + 7;  // explicit receive header, then the ZCL reply header

// The whole frame of a tap's summation answer with 999999 Wh in it.
SimBytes forged_answer(std::span<const uint8_t> answer) {
  SimBytes forged(answer.begin(), answer.end());
  uint64_t wh = 999999;
  for (std::size_t i = 0; i < 6 && kValue + i < forged.size(); ++i, wh >>= 8)
    forged[kValue + i] = static_cast<uint8_t>(wh & 0xFF);
  return sim_frame(forged);
}

// The summation answer `frame` (delimiter first) cut inside its value, keeping one or two of its
// six bytes, and behind it a transmit status whose first bytes complete the cut frame's window so
// that its checksum holds: a frame no receiver can tell from one the module sent, whose value is
// the kept bytes and the status's.  In the escaped mode the status's delimiter cuts the window.
std::pair<SimBytes, SimBytes> cut_in_value(std::mt19937_64& rng, const SimBytes& frame) {
  constexpr std::size_t kFirst = 3 + kValue;
  const std::size_t kept = std::uniform_int_distribution<std::size_t>(1, 2)(rng);
  SimBytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(kFirst + kept));
  SimBytes status{0x8B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The window takes the status's first 6 - kept bytes as data and the next as its checksum:
  // the frame id for one kept byte, the first address byte for two.
  const std::size_t missing = 6 - kept;
  const SimBytes head{0x7E, 0x00, 0x07, 0x8B, 0x00};
  uint8_t sum = 0;
  for (std::size_t i = 3; i < cut.size(); ++i) sum = static_cast<uint8_t>(sum + cut[i]);
  for (std::size_t i = 0; i < missing; ++i) sum = static_cast<uint8_t>(sum + head[i]);
  status[missing - 3] = static_cast<uint8_t>(0xFF - sum);
  return {cut, sim_frame(status)};
}

}  // namespace

SimBytes sim_forgery(std::span<const uint8_t> answer) {
  return sim_rx_packet(kStranger, kStrangerNwk, 0x01, forged_answer(answer));
}

SimBytes sim_forgery_in(std::span<const uint8_t> answer, int kind) {
  const SimBytes inner = forged_answer(answer);
  SimBytes b;
  switch (kind) {
    case 0:  // route record: source, options, address count, the addresses
      b.push_back(0xA1);
      for (uint8_t x : kStranger) b.push_back(x);
      b.push_back(static_cast<uint8_t>(kStrangerNwk >> 8));
      b.push_back(static_cast<uint8_t>(kStrangerNwk));
      b.push_back(0x01);
      b.push_back(static_cast<uint8_t>((inner.size() + 1) / 2));
      break;
    case 1:  // extended modem status: a status, then its detail
      b.push_back(0x98);
      b.push_back(0x3A);
      break;
    default:  // user data relay output: the source interface, then the data
      b.push_back(0xAD);
      b.push_back(0x02);
      break;
  }
  for (uint8_t x : inner) b.push_back(x);
  if (kind == 0 && inner.size() % 2 != 0) b.push_back(0x00);
  return b;
}

SimBytes sim_forged_announcement() {
  static constexpr SimAddr kForged{0x00, 0x13, 0xA2, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
  // Sequence, network address and IEEE address (least significant byte first), capability.
  SimBytes ann{0x01, 0x34, 0x12};
  for (std::size_t i = 8; i-- > 0;) ann.push_back(kForged[i]);
  ann.push_back(0x8E);
  const SimBytes inner = sim_frame(sim_explicit_rx(kForged, 0x1234, 0, 0, 0x0013, 0, 0x02, ann));
  return sim_rx_packet(kStranger, kStrangerNwk, 0x01, inner);
}

namespace {

SimBytes wire_form(std::span<const uint8_t> frame, bool escaped) {
  return escaped ? sim_escape(frame) : SimBytes(frame.begin(), frame.end());
}

}  // namespace

bool sim_faults_any(const SimFaults& f) {
  return f.drop > 0 || f.delay > 0 || f.duplicate > 0 || f.corrupt > 0 || f.stray > 0 ||
         f.oversize > 0 || f.bitflip > 0 || f.truncate > 0 || f.forge > 0 || f.forge_damaged > 0 ||
         f.forge_other > 0 || f.cut_value > 0;
}

void sim_faults_apply(const SimFaults& f, std::mt19937_64& rng, const SimOut& o,
                      std::vector<SimWire>& wire, bool escaped) {
  SimBytes frame = sim_frame(o.data);
  if (!o.radio && !f.all) {
    wire.push_back({o.at_ms, wire_form(frame, escaped), "", false, o.record, ""});
    return;
  }
  // Every probability is drawn for every frame, so one fault's setting does not shift the
  // draws of another between runs with the same seed.
  bool drop = roll(rng, f.drop), delay = roll(rng, f.delay), dup = roll(rng, f.duplicate);
  bool corrupt = roll(rng, f.corrupt), stray = roll(rng, f.stray), big = roll(rng, f.oversize);
  bool flip = roll(rng, f.bitflip), cut = roll(rng, f.truncate);
  int64_t at = o.at_ms + (delay ? f.delay_ms : 0);
  if (stray) wire.push_back({at, stray_bytes(rng), "stray bytes", true, "", ""});
  if (big)
    wire.push_back({at, wire_form(oversized_frame(rng), escaped), "oversized frame", true, "", ""});
  if (drop) {
    wire.push_back({at, {}, "dropped " + sim_hex(frame), false, "", ""});
    return;
  }
  const bool summation = o.record.starts_with("SUM ");
  // Drawn only when asked for, so runs without it keep their draws.
  const bool cut_inside = summation && f.cut_value > 0 && roll(rng, f.cut_value);
  std::string note = delay ? "delayed" : "";
  auto damaged = [&](SimBytes bytes, const std::string& what) {
    wire.push_back(
        {at, std::move(bytes), note.empty() ? what : note + ", " + what, true, "", o.record});
  };
  if (corrupt) {
    SimBytes bad = frame;
    bad.back() ^= 0x5A;
    damaged(wire_form(bad, escaped), "bad checksum");
  } else if (flip) {
    SimBytes bad = wire_form(frame, escaped);
    const auto at_byte = std::uniform_int_distribution<std::size_t>(0, bad.size() - 1)(rng);
    bad[at_byte] ^= static_cast<uint8_t>(1u << std::uniform_int_distribution<int>(0, 7)(rng));
    damaged(std::move(bad), "bit flipped");
  } else if (cut) {
    SimBytes bad = frame;
    bad.resize(std::uniform_int_distribution<std::size_t>(1, bad.size() - 1)(rng));
    damaged(wire_form(bad, escaped), "cut short");
  } else if (cut_inside && frame.size() >= 3 + kValue + 6) {
    auto [cut_frame, behind] = cut_in_value(rng, frame);
    damaged(wire_form(cut_frame, escaped), "cut inside its value");
    wire.push_back({at, wire_form(behind, escaped), "completes its window", false, "", ""});
  } else {
    wire.push_back({at, wire_form(frame, escaped), note, false, o.record, ""});
  }
  if (dup) wire.push_back({at, wire_form(frame, escaped), "duplicate", false, o.record, ""});
  const auto forged = [&](const SimBytes& data, bool spoil, const std::string& what) {
    SimBytes bytes = sim_frame(data);
    if (spoil) bytes.back() ^= 0x01;
    wire.push_back({at, wire_form(bytes, escaped), what, spoil, "", ""});
  };
  if (summation && roll(rng, f.forge)) forged(sim_forgery(o.data), false, "forged reading");
  if (summation && f.forge_damaged > 0 && roll(rng, f.forge_damaged)) {
    if (std::uniform_int_distribution<int>(0, 1)(rng) == 0)
      forged(sim_forgery(o.data), true, "forged reading, bad checksum");
    else
      forged(sim_forged_announcement(), true, "forged announcement, bad checksum");
  }
  if (summation && f.forge_other > 0 && roll(rng, f.forge_other)) {
    const int kind = std::uniform_int_distribution<int>(0, 2)(rng);
    forged(sim_forgery_in(o.data, kind), false, "forged reading in another type");
  }
}

bool sim_module_frame_fits(uint8_t type, std::size_t length) {
  constexpr std::size_t kRf = 255;            // data of one received radio frame, at most
  constexpr std::size_t kMost = 18 + kRf;     // the longest: an explicit receive
  constexpr std::size_t kSource = 1 + 8 + 2;  // type, 64-bit and 16-bit source
  struct Layout {
    uint8_t type;
    std::size_t least, most;
  };
  static constexpr Layout kLayouts[] = {
      {0x88, 5, kMost},                        // id, letters, status, value
      {0x8A, 2, 2},                            // status
      {0x8B, 7, 7},                            // id, address, retries, delivery, discovery
      {0x90, kSource + 1, kSource + 1 + kRf},  // options, data
      {0x91, kSource + 7, kSource + 7 + kRf},  // endpoints, cluster, profile, options, data
      {0x92, kSource + 5, kSource + 17},       // options, count, masks, then up to 6 words
      {0x94, kSource + 12, kSource + 12},      // options, sensor, four A/D, temperature
      {0x95, kSource + 20, kSource + 45},      // node identification, identifier up to 20
      {0x97, 15, kMost},                       // id, source, letters, status, value
      {0x98, 2, kMost},                        // status, detail
      {0xA0, kSource + 11, kSource + 11},      // options, message, block, target
      {0xA1, kSource + 2, kMost},              // options, count, the addresses
      {0xA2, kSource + 1, kSource + 1},        // status
      {0xA3, kSource + 1, kSource + 1},        // reserved
      {0xA4, 3, 3},                            // id, status
      {0xA5, 14, 14},                          // parent, new node's addresses, status
      {0xAC, 2, kMost},                        // step, data
      {0xAD, 2, 2 + kRf},                      // interface, data
      {0xAE, 2, kMost},
  };
  if (type == 0xA1 && length % 2 == 0) return false;  // 13 bytes and two per address
  for (const Layout& l : kLayouts)
    if (l.type == type) return length >= l.least && length <= l.most;
  return false;
}

namespace {

enum class Read { whole, cut, waiting };

// `want` bytes of the frame whose delimiter is bytes[at], escapes undone in mode 2, into `out`;
// `*end` gets the offset one past the last byte taken.  In mode 2 a delimiter cuts the frame.
Read frame_bytes(const SimWireView& v, std::size_t at, std::size_t want, SimBytes& out,
                 std::size_t* end) {
  out.clear();
  std::size_t i = at + 1;
  while (out.size() < want) {
    if (i >= v.bytes.size()) return Read::waiting;
    uint8_t b = v.bytes[i++];
    if (v.escaped) {
      if (b == 0x7E) return Read::cut;
      if (b == 0x7D) {
        if (i >= v.bytes.size()) return Read::waiting;
        b = v.bytes[i++];
        if (b == 0x7E) return Read::cut;
        b ^= 0x20;
      }
    }
    out.push_back(b);
  }
  *end = i;
  return Read::whole;
}

}  // namespace

void sim_wire_feed(SimWireView& v, const SimWire& w, std::vector<SimUnseen>& out) {
  v.pieces.push_back({v.base + v.bytes.size(), w.bytes.size(), w.record, w.spoilt});
  v.bytes.insert(v.bytes.end(), w.bytes.begin(), w.bytes.end());
  std::size_t at = 0;  // judged so far
  SimBytes head, frame;
  for (;;) {
    while (at < v.bytes.size() && v.bytes[at] != 0x7E) ++at;
    if (at >= v.bytes.size()) break;
    std::size_t end = 0;
    const Read h = frame_bytes(v, at, 3, head, &end);
    if (h == Read::waiting) break;
    const std::size_t length = h == Read::whole ? std::size_t{head[0]} * 256 + head[1] : 0;
    if (h == Read::cut || !sim_module_frame_fits(head[2], length)) {
      ++at;
      continue;
    }
    const Read f = frame_bytes(v, at, length + 3, frame, &end);
    if (f == Read::waiting) break;  // the rest is still to come
    const auto data = std::span<const uint8_t>(frame).subspan(2, length);
    const bool route_ok = data[0] != 0xA1 || (length >= 13 && length == 13u + 2u * data[12]);
    if (f == Read::cut || !route_ok || sim_checksum(data) != frame.back()) {
      ++at;
      continue;
    }
    const uint64_t from = v.base + at, to = v.base + end;
    const bool sent_whole = std::any_of(v.pieces.begin(), v.pieces.end(), [&](const auto& p) {
      return p.at == from && p.size == end - at;
    });
    if (!sent_whole) {
      SimUnseen u{SimBytes(v.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           v.bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                  "",
                  {}};
      for (const auto& p : v.pieces) {
        if (p.at == from) u.spoilt = p.spoilt;
        if (p.at > from && p.at < to && !p.record.empty()) u.swallowed.push_back(p.record);
      }
      out.push_back(std::move(u));
    }
    at = end;
  }
  v.bytes.erase(v.bytes.begin(), v.bytes.begin() + static_cast<std::ptrdiff_t>(at));
  v.base += at;
  std::erase_if(v.pieces, [&](const auto& p) { return p.at + p.size <= v.base; });
}
