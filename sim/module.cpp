#include "sim/module.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sim/at_params.h"

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// A network restart (encryption switched, the commissioning button pressed four times) takes
// this long before the coordinator reports that it has started again.
constexpr int kNetworkRestartMs = 2000;

constexpr uint8_t kStatusTxFailure = 0x04;

constexpr uint8_t kDeliveryOk = 0x00;
constexpr uint8_t kDeliveryAddressNotFound = 0x24;

SimAddr addr_at(std::span<const uint8_t> d, std::size_t at) {
  SimAddr a{};
  std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(at), 8, a.begin());
  return a;
}

bool is_broadcast(const SimAddr& a) {
  static constexpr SimAddr kBroadcast{0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return a == kBroadcast;
}

// A missing or empty AO counts as off; only bit 0 is tested, so 0x01 and 0x03 both turn it on.
bool explicit_mode(const SimModule& m) {
  auto it = m.current.find("AO");
  return it != m.current.end() && !it->second.empty() && (it->second[0] & 0x01);
}

int64_t reply_delay(SimModule& m) {
  std::uniform_int_distribution<int> d(m.reply_min_ms, std::max(m.reply_min_ms, m.reply_max_ms));
  return d(m.rng);
}

// Turns NJ into a deadline counted from now: 60 (0x3C) at now_ms 5000 gives 65000, while 0 closes
// joining at once and 0xFF never expires. Writing the same value again starts the time anew.
void set_join(SimModule& m, uint8_t nj, int64_t now_ms) {
  if (nj == 0)
    m.join_until_ms = 0;
  else if (nj == 0xFF)
    m.join_until_ms = kNever;
  else
    m.join_until_ms = now_ms + int64_t{nj} * 1000;
}

void push(std::vector<SimOut>& out, int64_t at, SimBytes data, bool radio,
          std::string record = {}) {
  out.push_back({at, std::move(data), radio, std::move(record)});
}

// NC is worked out from the joined taps, ten places less one for each: 3 joined gives 7, and
// beyond ten it stays 0. Other names go through at(), which throws for one that has no entry.
SimBytes computed_value(const SimModule& m, const std::string& name) {
  if (name == "NC") {
    long joined =
        std::count_if(m.taps.begin(), m.taps.end(), [](const SimTap& t) { return t.joined; });
    return {static_cast<uint8_t>(std::max(0L, 10 - joined))};
  }
  return m.current.at(name);
}

void local_at(SimModule& m, std::span<const uint8_t> d, int64_t now_ms, std::vector<SimOut>& out) {
  if (d.size() < 4) return;
  uint8_t id = d[1];
  char cmd[3] = {static_cast<char>(d[2]), static_cast<char>(d[3]), 0};
  std::string name = cmd;
  std::span<const uint8_t> param = d.subspan(4);
  int64_t soon = now_ms + 2;  // the module's own turnaround
  auto answer = [&](uint8_t status, const SimBytes& value = {}) {
    if (id != 0) push(out, soon, sim_at_response(id, cmd, status, value), false);
  };

  if (m.mute) {
    m.events.push_back("AT command " + name + " left unanswered");
    return;
  }
  if (name == "VR" && m.vr_silent > 0) {
    --m.vr_silent;
    m.events.push_back("version query left unanswered");
    return;
  }
  if (name == "WR") {
    m.saved = m.current;
    answer(kSimAtOk);
    return;
  }
  if (name == "AC") {
    answer(kSimAtOk);
    return;
  }
  if (name == "FR") {
    answer(kSimAtOk);
    m.current = m.saved;
    set_join(m, m.current["NJ"][0], now_ms);
    push(out, soon + m.restart_ms, sim_modem_status(0x06), false);
    m.events.push_back("software reset");
    return;
  }
  const SimAtParam* p = sim_at_param(name, kSimAtLocal);
  if (!p) {
    answer(kSimAtBadCommand);
    return;
  }
  if (param.empty()) {
    if (p->access == SimAtAccess::write_only)
      answer(kSimAtOk);
    else
      answer(kSimAtOk, computed_value(m, name));
    return;
  }
  if (uint8_t status = sim_at_check(*p, param); status != kSimAtOk) {
    answer(status);
    return;
  }
  if (name == "CB") {
    if (param[0] != 1 && param[0] != 2 && param[0] != 4) {
      answer(kSimAtBadParam);
      return;
    }
    answer(kSimAtOk);
    if (param[0] == 4) push(out, soon + kNetworkRestartMs, sim_modem_status(0x06), false);
    return;
  }
  SimBytes value = sim_at_value(*p, param);
  bool changed = m.current[name] != value;
  m.current[name] = value;
  answer(kSimAtOk);
  if (name == "NJ") set_join(m, value[0], now_ms);
  if (name == "EE" && changed) push(out, soon + kNetworkRestartMs, sim_modem_status(0x06), false);
}

// The taps addressed by a 64-bit destination: one, every joined tap for the broadcast address,
// or none.
std::vector<SimTap*> addressed_taps(SimModule& m, const SimAddr& dst) {
  std::vector<SimTap*> r;
  for (SimTap& t : m.taps)
    if (t.joined && (is_broadcast(dst) || t.ieee == dst)) r.push_back(&t);
  return r;
}

// Reads the explicit frame's header up to offset 19, so `d` needs at least 20 bytes; transmit has
// checked that. A request matching neither branch leaves `answer` empty and the tap silent.
void tap_answer(SimModule& m, SimTap& tap, std::span<const uint8_t> d, int64_t at, double t,
                std::vector<SimOut>& out) {
  uint8_t src_ep = d[12], dst_ep = d[13];
  uint16_t cluster = static_cast<uint16_t>(d[14] << 8 | d[15]);
  uint16_t profile = static_cast<uint16_t>(d[16] << 8 | d[17]);
  std::span<const uint8_t> payload = d.subspan(20);
  SimBytes answer;
  uint16_t answer_cluster = cluster;
  std::string record;
  if (dst_ep == kTapEndpoint && cluster == kTapCluster && profile == kTapProfile) {
    answer = sim_tap_zcl(tap, payload, t);
    // Keep what an intact summation answer said, for comparing with the program's log.
    if (answer.size() >= 13 && answer[3] == 0x01 && answer[4] == 0x40 && answer[5] == 0x00) {
      uint64_t v = 0;
      // Bytes 7 to 12 hold a 48-bit number, low byte first, so the loop starts at the top one: 39
      // 30 00 00 00 00 gives 0x3039, or 12345.
      for (int i = 5; i >= 0; --i) v = v << 8 | answer[static_cast<std::size_t>(7 + i)];
      record = "SUM " + sim_addr_text(tap.ieee) + " " + std::to_string(v);
    }
  } else if (dst_ep == 0 && profile == 0 && cluster == 0x0000 && payload.size() >= 9) {
    // ZDO network address request: answered with the tap's network address.
    answer = {payload[0], 0x00};
    // ZDO sends addresses low byte first, the reverse of how ieee is kept.
    for (int i = 7; i >= 0; --i) answer.push_back(tap.ieee[static_cast<std::size_t>(i)]);
    answer.push_back(static_cast<uint8_t>(tap.nwk));
    answer.push_back(static_cast<uint8_t>(tap.nwk >> 8));
    answer_cluster = 0x8000;
  }
  if (answer.empty()) return;
  if (explicit_mode(m))
    push(out, at,
         sim_explicit_rx(tap.ieee, tap.nwk, dst_ep, src_ep, answer_cluster, profile, 0x01, answer),
         true, record);
  else
    push(out, at, sim_rx_packet(tap.ieee, tap.nwk, 0x01, answer), true, record);
}

// Passes the frame to the remote module and queues its replies 2 ms apart after one random delay.
// If a transmit request with a non-zero id has no status among those replies, a delivered one is
// added here. The callers have checked the length, so d[10] and d[11] exist.
void remote(std::span<const uint8_t> d, int64_t now_ms, SimModule& m, std::vector<SimOut>& out) {
  std::vector<SimBytes> replies;
  sim_remote_handle(m.remotes, d.data(), d.size(), replies);
  bool has_status = false;
  int64_t at = now_ms + reply_delay(m);
  for (SimBytes& r : replies) {
    if (r.empty()) continue;
    if (r[0] == 0x8B && r.size() > 1 && r[1] == d[1]) has_status = true;
    push(out, at, std::move(r), true);
    at += 2;
  }
  if (d[0] != 0x17 && d[1] != 0 && !has_status)
    push(out, now_ms + 5,
         sim_tx_status(d[1], static_cast<uint16_t>(d[10] << 8 | d[11]), 0, kDeliveryOk, 0), true);
}

void transmit(SimModule& m, std::span<const uint8_t> d, int64_t now_ms, double t,
              std::vector<SimOut>& out) {
  // Header length before the payload: explicit frames carry endpoints, cluster and profile, six
  // bytes more.
  std::size_t fixed = d[0] == 0x11 ? 20 : 14;
  if (d.size() < fixed) return;
  SimAddr dst = addr_at(d, 2);
  if (sim_remote_known(m.remotes, dst.data())) {
    if (d[0] == 0x10) {
      remote(d, now_ms, m, out);
    } else if (d[1] != 0) {
      // Explicit frames reach a remote module's radio, but nothing there answers them.
      push(out, now_ms + 8, sim_tx_status(d[1], 0xFFFE, 0, kDeliveryOk, 0), true);
    }
    return;
  }
  std::vector<SimTap*> taps = addressed_taps(m, dst);
  uint8_t id = d[1];
  if (id != 0) {
    if (taps.empty() && !is_broadcast(dst)) {
      // Real modules try for seconds; a short wait is enough for the program to see the failure.
      push(out, now_ms + 200, sim_tx_status(id, 0xFFFD, 2, kDeliveryAddressNotFound, 0), true);
    } else {
      // The broadcast test must come first: a broadcast with no joined tap leaves `taps` empty,
      // and taps[0] would not exist.
      uint16_t dst16 = is_broadcast(dst) ? 0xFFFE : taps[0]->nwk;
      // The program gave FF FE, an unknown 16-bit address, so the status claims that address
      // discovery took place.
      bool discovered = d[10] == 0xFF && d[11] == 0xFE && !is_broadcast(dst);
      push(out, now_ms + 8, sim_tx_status(id, dst16, 0, kDeliveryOk, discovered ? 1 : 0), true);
    }
  }
  if (d[0] != 0x11) return;  // plain data means nothing to a tap
  // The delays add up, so several taps answering one broadcast come one after another: with 20 to
  // 80 ms, the first after 20 to 80 and each next 10 to 40 later.
  int64_t at = now_ms + reply_delay(m);
  for (SimTap* tap : taps) {
    tap_answer(m, *tap, d, at, t, out);
    at += reply_delay(m) / 2;
  }
}

void remote_at(SimModule& m, std::span<const uint8_t> d, int64_t now_ms, std::vector<SimOut>& out) {
  if (d.size() < 15) return;
  SimAddr dst = addr_at(d, 2);
  if (sim_remote_known(m.remotes, dst.data())) {
    remote(d, now_ms, m, out);
    return;
  }
  if (d[1] == 0) return;
  // Taps are no XBee modules: a remote command to one, or to nobody, fails on the air.
  const char cmd[3] = {static_cast<char>(d[13]), static_cast<char>(d[14]), 0};
  push(out, now_ms + 300, sim_remote_at_response(d[1], dst, 0xFFFE, cmd, kStatusTxFailure), true);
}

}  // namespace

bool sim_module_escaped(const SimModule& m) {
  auto it = m.current.find("AP");
  return it != m.current.end() && !it->second.empty() && it->second[0] == 0x02;
}

void sim_module_init(SimModule& m, const SimAddr& self, uint16_t vr, uint8_t ai, uint64_t seed) {
  m.current.clear();
  m.current["AP"] = {0x01};
  m.current["P0"] = {0x01};
  m.current["SH"] = {self[0], self[1], self[2], self[3]};
  m.current["SL"] = {self[4], self[5], self[6], self[7]};
  // Factory modules permit joining; this one starts closed so that a tap waiting to join
  // announces itself only once the program opens the network.
  m.current["NJ"] = {0x00};
  m.current["AO"] = {0x00};
  m.current["ZS"] = {0x00};
  m.current["AI"] = {ai};
  m.current["NC"] = {0x0A};
  m.current["OP"] = {0x00, 0x00, 0x00, 0x00, self[5], self[6], self[7], 0x01};
  m.current["OI"] = {self[6], self[7]};
  m.current["EE"] = {0x00};
  m.current["KY"] = {};
  m.current["NK"] = {};
  m.current["DH"] = {0x00, 0x00, 0x00, 0x00};
  m.current["DL"] = {0x00, 0x00, 0xFF, 0xFF};
  m.current["SP"] = {0x00, 0x20};
  m.current["DD"] = {0x00, 0x03, 0x00, 0x00};
  m.current["VR"] = {static_cast<uint8_t>(vr >> 8), static_cast<uint8_t>(vr)};
  m.saved = m.current;
  m.factory = m.current;
  m.join_until_ms = 0;
  m.rng.seed(seed);
}

// The pointer leads into m.taps and may be lost when that vector grows.
SimTap* sim_module_tap(SimModule& m, const SimAddr& addr) {
  for (SimTap& t : m.taps)
    if (t.ieee == addr) return &t;
  return nullptr;
}

void sim_module_frame(SimModule& m, std::span<const uint8_t> data, int64_t now_ms, double t,
                      std::vector<SimOut>& out) {
  if (data.empty()) return;
  switch (data[0]) {
    case 0x08:  // AT command
    case 0x09:  // AT command, queued: applied at once here
      local_at(m, data, now_ms, out);
      break;
    case 0x10:  // transmit request
    case 0x11:  // explicit addressing command
      transmit(m, data, now_ms, t, out);
      break;
    case 0x17:  // remote AT command
      remote_at(m, data, now_ms, out);
      break;
    default:
      m.events.push_back("frame type " + sim_hex(data.first(1)) + " ignored");
      break;
  }
}

void sim_module_tick(SimModule& m, int64_t now_ms, double t, std::vector<SimOut>& out) {
  if (m.join_until_ms <= now_ms) return;
  for (SimTap& tap : m.taps) {
    if (tap.joined || tap.power_on > t) continue;
    tap.joined = true;
    sim_tap_advance(tap, t);
    m.events.push_back("tap " + sim_addr_text(tap.ieee) + " (" + tap.name + ") joined");
    // A device announcement is broadcast; the coordinator hands it on only with explicit
    // addressing enabled, as ZDO traffic has no other frame form.
    if (!explicit_mode(m)) continue;
    SimBytes ann = sim_tap_announce(tap, ++m.zdo_seq);
    std::uniform_int_distribution<int> d(300, 900);
    push(out, now_ms + d(m.rng), sim_explicit_rx(tap.ieee, tap.nwk, 0, 0, 0x0013, 0, 0x02, ann),
         true);
  }
}

int64_t sim_module_next_ms(const SimModule& m, int64_t now_ms, double t) {
  if (m.join_until_ms <= now_ms) return -1;
  int64_t next = -1;
  for (const SimTap& tap : m.taps) {
    if (tap.joined) continue;
    // Rounded up, so the caller does not wake just before the tap is powered: 0.2504 s becomes 251
    // ms.
    int64_t wait =
        tap.power_on <= t ? 0 : static_cast<int64_t>(std::ceil((tap.power_on - t) * 1000));
    if (next < 0 || wait < next) next = wait;
  }
  // No wait runs past the end of the join time; the tick then does nothing and the next call gives
  // -1.
  if (next >= 0 && m.join_until_ms != kNever) next = std::min(next, m.join_until_ms - now_ms);
  return next;
}
