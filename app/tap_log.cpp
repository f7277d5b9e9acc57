#include "app/tap_log.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "app/timestamp.h"
#include "pages/jump.h"

TapLogName tapLogName(const uint8_t* ieee) {
  TapLogName name{};
  std::memcpy(name.data(), "tap_00000000.csv", TAP_LOG_NAME_SIZE);
  for (std::size_t i = 0; i < 4; ++i) hex2a(ieee[4 + i], name.data() + 4 + 2 * i);
  return name;
}

int saveTapData(const uint8_t* ieee, double powSum, double power, uint32_t elapsed) {
  // "YYYY/MM/DD,hh:mm": the stamp without its seconds and trailing comma.
  constexpr std::size_t STAMP_LEN = 16;
  std::array<char, STAMP_LEN + 1> stamp{};
  std::memcpy(stamp.data(), sprintDate(), STAMP_LEN);
  const TapLogName name = tapLogName(ieee);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(name.data(), "a"), std::fclose);
  if (!f) {
    std::fprintf(stderr, "Failed fopen %s\n", name.data());
    return -1;
  }
  const int wrote = std::fprintf(f.get(), "%s, %.0f, %.0f, %lu\n", stamp.data(), power, powSum,
                                 static_cast<unsigned long>(elapsed));
  // A full disk often shows only when the line is flushed at the close.
  if (wrote < 0 || std::fclose(f.release()) != 0) {
    std::fprintf(stderr, "Failed fwrite %s\n", name.data());
    return -1;
  }
  return 0;
}
