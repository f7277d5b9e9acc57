/*
 * Holds the remote modules in a fixed list and routes frames to them by 64-bit address.
 * sim_remote_handle finds the slot and passes a remote AT command or a transmit request on;
 * replies are appended as frame data without due times, which are left to the caller. Slots fill
 * from the front and are not given up, so `count` serves both as the size and as the answer for an
 * unknown address.
 */
#include "sim/remote_module.h"

#include <algorithm>
#include <cstdio>

#include "sim/remote_options.h"

namespace {

constexpr std::size_t kSerialMax = 1 << 20;  // far beyond any test; keeps a runaway sender bounded

// The slot of the module at `addr`, or `count` for none.
std::size_t slot_of(const SimRemotes& rs, const uint8_t* addr) {
  if (addr == nullptr) return rs.count;
  for (std::size_t i = 0; i < rs.count; ++i)
    if (std::equal(rs.list[i].addr.begin(), rs.list[i].addr.end(), addr)) return i;
  return rs.count;
}

void remote_at(SimRemote& r, const uint8_t* data, std::size_t len, std::vector<SimBytes>& replies) {
  // 17 id addr64(8) addr16(2) options cmd(2) param...
  constexpr std::size_t kParam = 15;
  if (len < kParam) return;
  const uint8_t id = data[1];
  const char cmd[] = {static_cast<char>(data[13]), static_cast<char>(data[14])};
  SimBytes value;
  const uint8_t status = sim_remote_at(
      r, std::string_view(cmd, 2), std::span<const uint8_t>(data + kParam, len - kParam), value);
  // The command has been applied by now; id 0 only means that no reply is wanted.
  if (id == 0) return;
  SimBytes reply{0x97, id};
  reply.insert(reply.end(), r.addr.begin(), r.addr.end());
  const SimBytes& my = r.at["MY"];
  reply.insert(reply.end(), my.begin(), my.end());
  reply.push_back(data[13]);
  reply.push_back(data[14]);
  reply.push_back(status);
  if (status == 0) reply.insert(reply.end(), value.begin(), value.end());
  replies.push_back(std::move(reply));
}

void append_sink(const std::string& path, const uint8_t* data, std::size_t n) {
  if (path.empty() || n == 0) return;
  if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(data, 1, n, f);
    std::fclose(f);
  }
}

void transmit(SimRemote& r, const uint8_t* data, std::size_t len, std::vector<SimBytes>& replies) {
  // 10 id addr64(8) addr16(2) radius options data...
  constexpr std::size_t kData = 14;
  if (len < kData) return;
  const std::size_t n = len - kData;
  // The inner min keeps the subtraction from wrapping below zero. With kSerialMax less 10 bytes
  // held and 25 arriving, 10 are kept in memory, while the sink file is still given all 25.
  const std::size_t room = kSerialMax - std::min(kSerialMax, r.serial.size());
  r.serial.insert(r.serial.end(), data + kData, data + kData + std::min(n, room));
  append_sink(r.sink, data + kData, n);
  if (data[1] != 0) {
    SimBytes status{0x8B, data[1]};
    const SimBytes& my = r.at["MY"];
    status.insert(status.end(), my.begin(), my.end());
    status.insert(status.end(), {0x00, 0x00, 0x00});  // no retries, delivered, no discovery
    replies.push_back(std::move(status));
  }
}

}  // namespace

bool sim_remote_add(SimRemotes& rs, const uint8_t* addr, std::string_view options,
                    std::string& err) {
  if (addr == nullptr) {
    err = "no address";
    return false;
  }
  SimAddr a{};
  std::copy_n(addr, a.size(), a.begin());
  if (slot_of(rs, addr) != rs.count) {
    err = "remote module " + sim_addr_text(a) + " given twice";
    return false;
  }
  if (rs.count >= kSimRemotesMax) {
    err = "more than " + std::to_string(kSimRemotesMax) + " remote modules";
    return false;
  }
  // The network address follows from the slot: 0x1001 for the first module, 0x1002 for the second.
  // The options work on a local copy, so a refused string leaves the list unchanged.
  SimRemote r = sim_remote_factory(a, static_cast<uint16_t>(0x1000 + rs.count + 1));
  if (!sim_remote_options(r, options)) {
    err = "bad options for remote module " + sim_addr_text(a) + ": '" + std::string(options) + "'";
    return false;
  }
  rs.list[rs.count++] = std::move(r);
  return true;
}

bool sim_remote_known(const SimRemotes& rs, const uint8_t* addr) {
  return slot_of(rs, addr) != rs.count;
}

void sim_remote_handle(SimRemotes& rs, const uint8_t* data, std::size_t len,
                       std::vector<SimBytes>& replies) {
  // Ten bytes cover the type, the id and the 64-bit address; the handlers check for their longer
  // headers themselves.
  if (data == nullptr || len < 10) return;
  const std::size_t i = slot_of(rs, data + 2);
  if (i == rs.count) return;
  if (data[0] == 0x17) remote_at(rs.list[i], data, len, replies);
  if (data[0] == 0x10) transmit(rs.list[i], data, len, replies);
}

std::vector<uint8_t> sim_remote_serial(const SimRemotes& rs, const uint8_t* addr) {
  const std::size_t i = slot_of(rs, addr);
  // An unknown address gives an empty result, just like a module that has received nothing.
  return i != rs.count ? rs.list[i].serial : SimBytes{};
}

std::vector<uint8_t> sim_remote_i2c_written(const SimRemotes& rs, const uint8_t* addr) {
  const std::size_t i = slot_of(rs, addr);
  return i != rs.count ? rs.list[i].i2c.written : SimBytes{};
}
