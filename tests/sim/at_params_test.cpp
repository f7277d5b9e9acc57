/*
 * Checks which AT commands can be looked up for a local or a remote module, and how a written
 * value is judged and stored. A write goes through three steps: find the entry, check the given
 * bytes, and only if they pass turn them into the stored form.
 */
#include "sim/at_params.h"

#include <gtest/gtest.h>

namespace {

TEST(AtParams, WhichModulesHaveWhat) {
  EXPECT_NE(sim_at_param("P0", kSimAtLocal), nullptr);
  EXPECT_NE(sim_at_param("P0", kSimAtRemote), nullptr);
  EXPECT_EQ(sim_at_param("P1", kSimAtLocal), nullptr);
  EXPECT_EQ(sim_at_param("KY", kSimAtRemote), nullptr);
  EXPECT_EQ(sim_at_param("MY", kSimAtLocal), nullptr);
  EXPECT_EQ(sim_at_param("WR", kSimAtLocal | kSimAtRemote), nullptr);  // acts, stores nothing
}

TEST(AtParams, WritesAreCheckedAndRightAligned) {
  struct Case {
    const char* name;
    SimBytes param;
    uint8_t status;
    SimBytes stored;
  };
  // DL shows the alignment: FF FF gets two zero bytes in front to fill four, so the number stays
  // the same.
  const Case cases[] = {
      {"DL", {0xFF, 0xFF}, kSimAtOk, {0x00, 0x00, 0xFF, 0xFF}},
      {"SP", {0x00, 0x00, 0x20}, kSimAtBadParam, {}},  // longer than the value
      {"SH", {0x01}, kSimAtBadParam, {}},              // read-only
      {"AP", {0x02}, kSimAtOk, {0x02}},
      {"AP", {0x03}, kSimAtBadParam, {}},  // above its largest
      {"NJ", {0xFF}, kSimAtOk, {0xFF}},
      {"KY", {0x01, 0x02}, kSimAtOk, {0x01, 0x02}},  // write-only: kept as given
  };
  for (const Case& c : cases) {
    const SimAtParam* p = sim_at_param(c.name, kSimAtLocal);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(sim_at_check(*p, c.param), c.status) << c.name;
    // A refused write has no stored form, so its empty last column is not compared.
    if (c.status == kSimAtOk) {
      EXPECT_EQ(sim_at_value(*p, c.param), c.stored) << c.name;
    }
  }
}

}  // namespace
