// The taps and the readings they give: the one table that the requests, the reply decoding, the
// log, the page, the broker, the keys and the help all follow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/meter_check.h"

inline constexpr int TAP_MAX = 8;
inline constexpr std::size_t TAP_ADDR_SIZE = 8;
inline constexpr std::size_t TAP_NAME_SIZE = 9;  // 8 characters and the NUL
inline constexpr std::size_t TAP_IEEE_BYTES = TAP_MAX * TAP_ADDR_SIZE;
inline constexpr std::size_t TAP_NAME_BYTES = TAP_MAX * TAP_NAME_SIZE;

// A reading a tap gives, in the order of READINGS.
enum class ReadingId { Power, Energy, Elapsed, Temperature };
inline constexpr std::size_t READING_COUNT = 4;

// Power not read yet: negative, so the hourly means leave it out.
inline constexpr double TAP_POWER_UNKNOWN = -1.0;

// Whether a tap answers: unknown until its first reply; offline after three energy rounds in a
// row without an energy reply, online again at its next reply.
enum class TapAvailability { Unknown, Online, Offline };
inline constexpr int TAP_ROUNDS_MISSED_OFFLINE = 3;

// One tap as the monitor knows it; the tap shown as number n is in slot n-1.
struct Tap {
  std::array<uint8_t, TAP_ADDR_SIZE> ieee{};  // MSB first
  std::array<char, TAP_NAME_SIZE> name{};     // NUL-terminated
  double power = TAP_POWER_UNKNOWN;           // W
  double powSum = -1.0;                       // Wh; -1 before the first reading
  uint32_t elapsed = 0;                       // s
  int32_t flag = -1;                          // 1 energy taken, 0 heard, -1..-60 silent ticks
  TapAvailability availability = TapAvailability::Unknown;
  int missedRounds = 0;     // energy rounds in a row without an energy reply
  bool roundAsked = false;  // an energy round was asked since the tap was known
  MeterBasis meter{};       // what its next summation is judged by
};

// State of up to 8 taps.
struct TapTable {
  int count = 0;  // slots 0..count-1 in use
  std::array<Tap, TAP_MAX> tap{};
};

// Every slot to its start values: "TAP_n" names, power unknown, -1 Wh, 0 s, flag -1; count and
// addresses untouched.
void tapTableDefaults(TapTable& t);

// The minute round, before the flags age: every tap whose flag is not 1 missed this round (the
// first round after start or pairing closes none: nothing was asked before it).  True when a
// tap went offline.
bool tapsEnergyRound(TapTable& t);
// A reply of reading `id` from tap `slot` was accepted: the tap is online.  True when that
// changed its availability.
bool tapAnswered(TapTable& t, int slot, ReadingId id);

// Address of slot i (8 bytes).
inline uint8_t* tapAddr(TapTable& t, int i) {
  return t.tap[static_cast<std::size_t>(i)].ieee.data();
}
inline const uint8_t* tapAddr(const TapTable& t, int i) {
  return t.tap[static_cast<std::size_t>(i)].ieee.data();
}

// The first `count` slots (0..TAP_MAX) of the column arrays that the tap list, the page and the
// summarising are also called with, as a table: their addresses, every other field at its start
// value.
TapTable tapTableOf(std::span<const uint8_t, TAP_IEEE_BYTES> ieee, int count);

// The table as those column arrays, for a program written against them; the monitor itself
// hands the table.
struct TapColumns {
  std::array<uint8_t, TAP_IEEE_BYTES> ieee{};  // 8 bytes per slot
  std::array<char, TAP_NAME_BYTES> name{};     // 9 characters per slot
  std::array<double, TAP_MAX> power{};
  std::array<double, TAP_MAX> powSum{};
  std::array<uint32_t, TAP_MAX> elapsed{};
  std::array<int32_t, TAP_MAX> flag{};
};
TapColumns tapColumns(const TapTable& t);
// Addresses and names of every slot back from `c` (as a read of the tap list left them).
void tapTakeColumns(TapTable& t, const TapColumns& c);

// Value bytes of a Read Attributes Response, little-endian, into a number.
using ReadingDecoder = double (*)(const uint8_t* value);

// Every way a reading is asked for, taken and shown.
struct Reading {
  ReadingId id;
  uint16_t attribute;  // on cluster 0xFD0C
  uint8_t zclType;     // ZCL data type of the reply's value
  uint8_t sequence;    // ZCL sequence number of the request, echoed by the reply
  int valueLen;        // bytes of the value after the reply's header
  ReadingDecoder decode;
  const char* request;   // the remote command that asks a tap for it
  const char* pollName;  // "Get <pollName> for N Taps"
  const char* shownAs;   // "Recieved from Tap N <shownAs>=V<shownUnit>"
  const char* shownUnit;
  int pollKey;        // the key that asks every tap at once
  const char* help;   // its line of the key help
  const char* key;    // MQTT state key
  const char* title;  // Home Assistant entity name; nullptr: not announced
  const char* unit;   // Home Assistant unit of measurement
  const char* deviceClass;
  const char* stateClass;
  const char* category;  // Home Assistant entity category ("diagnostic"); nullptr: none
  int decimals;          // digits after the point in the MQTT state
  // Asked for at every second `second` of a `period`-second round of the day; period 0: not by
  // the second (energy is asked at the minute tick, temperature by its key or its option).
  int second;
  int period;
  // The option that asks for it at second `second` of every N-th minute of the day; nullptr for
  // none.
  const char* pollOption;
};

double decodeFloat(const uint8_t* value);   // single precision, magnitude only
double decodeUint48(const uint8_t* value);  // 6 bytes
double decodeUint32(const uint8_t* value);  // 4 bytes

inline constexpr std::array<Reading, READING_COUNT> READINGS = {{
    {ReadingId::Power,
     0x4000,
     0x39,
     0x11,
     4,
     decodeFloat,
     "ZC1414FD0C010400000011000040",
     "Power",
     "Pow",
     "[W]",
     'p',
     "        [P]:Get Measured Power\n",
     "power",
     "Power",
     "W",
     "power",
     "measurement",
     nullptr,
     1,
     5,
     20,
     nullptr},
    {ReadingId::Energy,
     0x4001,
     0x25,
     0x22,
     6,
     decodeUint48,
     "ZC1414FD0C010400000022000140",
     "PowSum",
     "PowSum",
     "[Wh]",
     's',
     "        [S]:Get Power Summation\n",
     "energy",
     "Energy",
     "Wh",
     "energy",
     "total_increasing",
     nullptr,
     0,
     0,
     0,
     nullptr},
    {ReadingId::Elapsed,
     0x4002,
     0x23,
     0x33,
     4,
     decodeUint32,
     "ZC1414FD0C010400000033000240",
     "PowTime",
     "Time",
     "[sec]",
     't',
     "        [T]:Get Elapsed Time\n",
     "metering_seconds",
     "Elapsed time",
     "s",
     "duration",
     "total_increasing",
     "diagnostic",
     0,
     55,
     60,
     nullptr},
    {ReadingId::Temperature,
     0x4003,
     0x39,
     0x44,
     4,
     decodeFloat,
     "ZC1414FD0C010400000044000340",
     "Optional",
     "Temp",
     "",
     'o',
     "        [O]:Get Tempratue\n",
     "temperature",
     "Temperature",
     "\u00B0C",
     "temperature",
     "measurement",
     nullptr,
     1,
     35,
     0,
     "--poll-temperature"},
}};

inline constexpr const Reading& reading(ReadingId id) {
  return READINGS[static_cast<std::size_t>(id)];
}

// The readings announced to Home Assistant, in table order.
inline constexpr int ANNOUNCED_READINGS = [] {
  int n = 0;
  for (const Reading& r : READINGS) n += r.title != nullptr ? 1 : 0;
  return n;
}();
// The k-th announced reading.
const Reading& announcedReading(int k);
