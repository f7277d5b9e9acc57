#include "sim/faults.h"

#include <algorithm>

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

}  // namespace

SimBytes sim_forgery(std::span<const uint8_t> answer) {
  static constexpr SimAddr kStranger{0x00, 0x13, 0xA2, 0x00, 0x41, 0x0F, 0x06, 0xE5};
  constexpr std::size_t kValue = 18 + 7;  // explicit receive header, then the ZCL reply header
  SimBytes forged(answer.begin(), answer.end());
  uint64_t wh = 999999;
  for (std::size_t i = 0; i < 6 && kValue + i < forged.size(); ++i, wh >>= 8)
    forged[kValue + i] = static_cast<uint8_t>(wh & 0xFF);
  return sim_rx_packet(kStranger, 0x6E21, 0x01, sim_frame(forged));
}

bool sim_faults_any(const SimFaults& f) {
  return f.drop > 0 || f.delay > 0 || f.duplicate > 0 || f.corrupt > 0 || f.stray > 0 ||
         f.oversize > 0 || f.bitflip > 0 || f.truncate > 0 || f.forge > 0;
}

void sim_faults_apply(const SimFaults& f, std::mt19937_64& rng, const SimOut& o,
                      std::vector<SimWire>& wire) {
  SimBytes frame = sim_frame(o.data);
  if (!o.radio && !f.all) {
    wire.push_back({o.at_ms, std::move(frame), "", false, o.record, ""});
    return;
  }
  // Every probability is drawn for every frame, so one fault's setting does not shift the
  // draws of another between runs with the same seed.
  bool drop = roll(rng, f.drop), delay = roll(rng, f.delay), dup = roll(rng, f.duplicate);
  bool corrupt = roll(rng, f.corrupt), stray = roll(rng, f.stray), big = roll(rng, f.oversize);
  bool flip = roll(rng, f.bitflip), cut = roll(rng, f.truncate);
  int64_t at = o.at_ms + (delay ? f.delay_ms : 0);
  if (stray) wire.push_back({at, stray_bytes(rng), "stray bytes", true, "", ""});
  if (big) wire.push_back({at, oversized_frame(rng), "oversized frame", true, "", ""});
  if (drop) {
    wire.push_back({at, {}, "dropped " + sim_hex(frame), false, "", ""});
    return;
  }
  std::string note = delay ? "delayed" : "";
  auto damaged = [&](SimBytes bytes, const std::string& what) {
    wire.push_back(
        {at, std::move(bytes), note.empty() ? what : note + ", " + what, true, "", o.record});
  };
  if (corrupt) {
    SimBytes bad = frame;
    bad.back() ^= 0x5A;
    damaged(std::move(bad), "bad checksum");
  } else if (flip) {
    SimBytes bad = frame;
    const auto at_byte = std::uniform_int_distribution<std::size_t>(0, bad.size() - 1)(rng);
    bad[at_byte] ^= static_cast<uint8_t>(1u << std::uniform_int_distribution<int>(0, 7)(rng));
    damaged(std::move(bad), "bit flipped");
  } else if (cut) {
    SimBytes bad = frame;
    bad.resize(std::uniform_int_distribution<std::size_t>(1, bad.size() - 1)(rng));
    damaged(std::move(bad), "cut short");
  } else {
    wire.push_back({at, frame, note, false, o.record, ""});
  }
  if (dup) wire.push_back({at, std::move(frame), "duplicate", false, o.record, ""});
  // Drawn only when asked for, so runs without it keep their draws.
  if (o.record.starts_with("SUM ") && roll(rng, f.forge))
    wire.push_back({at, sim_frame(sim_forgery(o.data)), "forged reading", false, "", ""});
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
  };
  for (const Layout& l : kLayouts)
    if (l.type == type) return length >= l.least && length <= l.most;
  return false;
}

void sim_wire_feed(SimWireView& v, const SimWire& w, std::vector<SimUnseen>& out) {
  v.pieces.push_back({v.base + v.bytes.size(), w.bytes.size(), w.record, w.spoilt});
  v.bytes.insert(v.bytes.end(), w.bytes.begin(), w.bytes.end());
  std::size_t at = 0;  // judged so far
  for (;;) {
    while (at < v.bytes.size() && v.bytes[at] != 0x7E) ++at;
    const std::size_t left = v.bytes.size() - at;
    if (left < 4) break;
    const std::size_t length = std::size_t{v.bytes[at + 1]} * 256 + v.bytes[at + 2];
    if (!sim_module_frame_fits(v.bytes[at + 3], length)) {
      ++at;
      continue;
    }
    if (left < length + 4) break;  // the rest is still to come
    const auto data = std::span<const uint8_t>(v.bytes).subspan(at + 3, length);
    if (sim_checksum(data) != v.bytes[at + 3 + length]) {
      ++at;
      continue;
    }
    const uint64_t from = v.base + at, to = from + length + 4;
    const bool sent_whole = std::any_of(v.pieces.begin(), v.pieces.end(), [&](const auto& p) {
      return p.at == from && p.size == length + 4;
    });
    if (!sent_whole) {
      SimUnseen u{SimBytes(v.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           v.bytes.begin() + static_cast<std::ptrdiff_t>(at + length + 4)),
                  "",
                  {}};
      for (const auto& p : v.pieces) {
        if (p.at == from) u.spoilt = p.spoilt;
        if (p.at > from && p.at < to && !p.record.empty()) u.swallowed.push_back(p.record);
      }
      out.push_back(std::move(u));
    }
    at += length + 4;
  }
  v.bytes.erase(v.bytes.begin(), v.bytes.begin() + static_cast<std::ptrdiff_t>(at));
  v.base += at;
  std::erase_if(v.pieces, [&](const auto& p) { return p.at + p.size <= v.base; });
}
