#include "app/taps.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each character is one event of tap 1: 'r' a minute round in which it gave no energy, 'e' an
// energy reply followed by the next round, 'p' a power reply; `after` the availability after
// each event (U unknown, N online, F offline).
TEST(TapAvailability, OfflineAfterThreeMissedRoundsOnlineAtTheNextReply) {
  struct Case {
    const char* what;
    const char* events;
    const char* after;
  } cases[] = {
      {"silent from the start: the first round closes none", "rrrr", "UUUF"},
      {"answers, then falls silent", "errrr", "NNNFF"},
      {"an energy reply resets the count", "rrerrr", "UUNNNF"},
      {"a power reply brings it back but does not reset the count", "errrrp", "NNNFFN"},
      {"offline, then energy again", "rrrrerrr", "UUUFNNNF"},
  };
  for (const Case& c : cases) {
    TapTable t;
    tapTableDefaults(t);
    t.count = 1;
    std::string seen;
    for (const char* e = c.events; *e != '\0'; ++e) {
      Tap& tap = t.tap[0];
      if (*e == 'e') {
        tap.flag = 1;
        tapAnswered(t, 0, ReadingId::Energy);
        tapsEnergyRound(t);
        tap.flag = -1;
      } else if (*e == 'p') {
        tapAnswered(t, 0, ReadingId::Power);
      } else {
        tapsEnergyRound(t);
      }
      seen += "UNF"[static_cast<int>(tap.availability)];
    }
    EXPECT_EQ(seen, c.after) << c.what;
  }
}

}  // namespace
