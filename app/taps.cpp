/*
 * Checks the table of readings at compile time, keeps each tap's availability, converts tap tables
 * to and from flat column arrays, and decodes little-endian numbers. A tap's state is driven from
 * two sides: tapsEnergyRound counts the energy rounds without an answer and turns a tap offline,
 * while tapAnswered brings it back online. Both return whether availability changed, so a caller
 * can act on the change alone.
 */
#include "app/taps.h"

#include <cstdio>
#include <cstring>

namespace {

// A table whose rows are out of order would send one reading's values under another's name.
constexpr bool rowsInOrder() {
  for (std::size_t i = 0; i < READINGS.size(); ++i)
    if (static_cast<std::size_t>(READINGS[i].id) != i) return false;
  return true;
}
static_assert(rowsInOrder());

// Compares upper-case digits only: byte 0x0B matches "0B", not "0b".
constexpr bool hexIs(const char* text, int at, uint8_t byte) {
  constexpr const char* DIGITS = "0123456789ABCDEF";
  return text[at] == DIGITS[byte >> 4] && text[at + 1] == DIGITS[byte & 0x0F];
}

// A request carries the sequence and the attribute that its reply is recognised by (after
// "ZC1414FD0C0104" and the frame control come the sequence, the command 00 and the attribute,
// little-endian): a row whose two disagree would never have a reply taken.
constexpr bool requestsMatchReplies() {
  for (const Reading& r : READINGS) {
    if (!hexIs(r.request, 20, r.sequence) || !hexIs(r.request, 22, 0x00)) return false;
    // Low byte first: an attribute of 0x050B must stand in the request as "0B05".
    if (!hexIs(r.request, 24, static_cast<uint8_t>(r.attribute & 0xFF))) return false;
    if (!hexIs(r.request, 26, static_cast<uint8_t>(r.attribute >> 8))) return false;
  }
  return true;
}
static_assert(requestsMatchReplies());

}  // namespace

void tapTableDefaults(TapTable& t) {
  for (int i = 0; i < TAP_MAX; ++i) {
    Tap& tap = t.tap[static_cast<std::size_t>(i)];
    std::snprintf(tap.name.data(), TAP_NAME_SIZE, "TAP_%u", static_cast<uint8_t>(i + 1));
    tap.power = TAP_POWER_UNKNOWN;
    tap.powSum = -1.0;
    tap.elapsed = 0;
    tap.flag = -1;
  }
}

bool tapsEnergyRound(TapTable& t) {
  bool wentOffline = false;
  for (int i = 0; i < t.count && i < TAP_MAX; ++i) {
    Tap& tap = t.tap[static_cast<std::size_t>(i)];
    // The first call for a tap only marks it as asked, so a newly paired tap is not charged with a
    // round it had no part in. From then on a flag other than 1 counts as a miss.
    if (tap.roundAsked) tap.missedRounds = tap.flag == 1 ? 0 : tap.missedRounds + 1;
    tap.roundAsked = true;
    if (tap.missedRounds >= TAP_ROUNDS_MISSED_OFFLINE &&
        tap.availability != TapAvailability::Offline) {
      tap.availability = TapAvailability::Offline;
      wentOffline = true;
    }
  }
  return wentOffline;
}

bool tapAnswered(TapTable& t, int slot, ReadingId id) {
  if (slot < 0 || slot >= TAP_MAX) return false;
  Tap& tap = t.tap[static_cast<std::size_t>(slot)];
  // Only an energy reply clears the count. A tap answering other readings comes online, but its
  // next missed energy round can turn it offline again at once.
  if (id == ReadingId::Energy) tap.missedRounds = 0;
  const bool changed = tap.availability != TapAvailability::Online;
  tap.availability = TapAvailability::Online;
  return changed;
}

TapTable tapTableOf(std::span<const uint8_t, TAP_IEEE_BYTES> ieee, int count) {
  TapTable t;
  tapTableDefaults(t);
  t.count = count < 0 ? 0 : count > TAP_MAX ? TAP_MAX : count;
  for (std::size_t i = 0; i < static_cast<std::size_t>(t.count); ++i)
    std::memcpy(t.tap[i].ieee.data(), ieee.data() + i * TAP_ADDR_SIZE, TAP_ADDR_SIZE);
  return t;
}

TapColumns tapColumns(const TapTable& t) {
  TapColumns c;
  for (std::size_t i = 0; i < t.tap.size(); ++i) {
    const Tap& tap = t.tap[i];
    std::memcpy(c.ieee.data() + i * TAP_ADDR_SIZE, tap.ieee.data(), TAP_ADDR_SIZE);
    std::memcpy(c.name.data() + i * TAP_NAME_SIZE, tap.name.data(), TAP_NAME_SIZE);
    c.power[i] = tap.power;
    c.powSum[i] = tap.powSum;
    c.elapsed[i] = tap.elapsed;
    c.flag[i] = tap.flag;
  }
  return c;
}

// Takes back addresses and names only; the readings and the count of the table stay as they were.
void tapTakeColumns(TapTable& t, const TapColumns& c) {
  for (std::size_t i = 0; i < t.tap.size(); ++i) {
    std::memcpy(t.tap[i].ieee.data(), c.ieee.data() + i * TAP_ADDR_SIZE, TAP_ADDR_SIZE);
    std::memcpy(t.tap[i].name.data(), c.name.data() + i * TAP_NAME_SIZE, TAP_NAME_SIZE);
  }
}

// Bytes 00 00 C8 42 give mantissa 1 + 72/128 = 1.5625 and exponent 132 + 1 - 127 = 6, so 100.
double decodeFloat(const uint8_t* b) {
  double mantissa = 1.0 + (b[0] + 256.0 * b[1] + 65536.0 * (b[2] & 0x7F)) / 8388608.0;
  int exponent = 2 * (b[3] & 0x7F) + (b[2] >> 7) - 127;
  for (; exponent > 0; --exponent) mantissa *= 2.0;
  for (; exponent < 0; ++exponent) mantissa /= 2.0;
  return mantissa;
}

namespace {
double littleEndian(const uint8_t* b, int n) {
  double v = 0.0;
  // Starts at the highest byte: 10 27 00 00 gives 0x2710 = 10000. Six bytes still fit a double
  // exactly.
  for (int i = n - 1; i >= 0; --i) v = v * 256.0 + b[i];
  return v;
}
}  // namespace

double decodeUint48(const uint8_t* b) {
  return littleEndian(b, 6);
}
double decodeUint32(const uint8_t* b) {
  return littleEndian(b, 4);
}

// Counts only rows with a title, from 0; a `k` outside them gets the first row.
const Reading& announcedReading(int k) {
  for (const Reading& r : READINGS) {
    if (r.title == nullptr) continue;
    if (k-- == 0) return r;
  }
  return READINGS[0];
}
