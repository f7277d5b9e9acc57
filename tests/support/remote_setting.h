// A remote module's setting read back, for the fixtures over the simulator (a process or in
// memory).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "xbee/xbee.h"

// The setting `text` (e.g. "RATD3") of the remote module at `addr`, through the default link;
// empty when the query failed.
inline std::vector<uint8_t> remote_setting(const std::vector<uint8_t>& addr, const char* text) {
  std::array<uint8_t, XBEE_RX_BUF_SIZE> f{};
  xbee_address(addr.data());
  if (!xbee_tx_rx(text, f.data(), 0)) return {};
  const std::size_t end = 3 + (static_cast<std::size_t>(f[1]) << 8 | f[2]);
  return {f.begin() + 18, f.begin() + static_cast<long>(std::min(end, f.size()))};
}
