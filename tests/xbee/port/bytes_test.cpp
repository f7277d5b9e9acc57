/*
 * Checks the byte compare and copy helpers at the edges of their length, and the string copy at
 * its terminator.
 */
#include "xbee/port/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

TEST(Bytes, CompareAndCopy) {
  const std::array<uint8_t, 6> a = {0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4};
  const struct {
    std::array<uint8_t, 6> b;
    uint8_t len;
    int want;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0},  // nothing compared
      {{0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4}, 6, 0},
      {{0x00, 0x13, 0xA2, 0x00, 0x40, 0x99}, 5, 0},  // differs one past the range
      {{0x00, 0x13, 0xA2, 0x00, 0x40, 0x99}, 6, 1},  // differs in the last compared byte
      {{0x01, 0x13, 0xA2, 0x00, 0x40, 0xB4}, 6, 1},
      {{0x00, 0x13, 0xA2, 0x01, 0x40, 0xB4}, 6, 1},  // behind a NUL still compared
  };
  // Differences count only below len: the fifth-index mismatch is ignored with len 5 and found
  // with len 6.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << int(c.len) << " last " << int(c.b[5]));
    EXPECT_EQ(bytecmp(a.data(), c.b.data(), c.len), c.want);
  }

  std::array<uint8_t, 8> dst;
  // The filler shows whether a copy of six bytes touches the seventh.
  dst.fill(0xEE);
  bytecpy(dst.data(), a.data(), 6);
  EXPECT_EQ(0, std::memcmp(dst.data(), a.data(), 6));
  EXPECT_EQ(dst[6], 0xEE);
  bytecpy(dst.data(), a.data(), 0);
  EXPECT_EQ(dst[0], 0x00);

  char text[8];
  std::memset(text, 'z', sizeof text);
  strcopy(text, "ATVR");
  // The copy writes the four characters and a NUL; the z's behind them must survive.
  EXPECT_EQ(0, std::memcmp(text, "ATVR\0zzz", 8));
}

}  // namespace
