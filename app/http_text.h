// The texts the web server sends, as pure functions of a copy of the monitor's state: the JSON
// of /api/state, the Prometheus exposition of /metrics, the dashboard page and the parameters
// of the history.  No I/O, so tests feed them values directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "app/taps.h"

// What the receiver dropped, by reason (the link's counters, copied).
struct WebDrops {
  uint32_t bad_checksum = 0;
  uint32_t bad_layout = 0;
  uint32_t cut_short = 0;
  uint32_t noise = 0;
  uint32_t cache_full = 0;
};

// One tap as the web side shows it.
struct WebTap {
  std::array<uint8_t, TAP_ADDR_SIZE> ieee{};
  std::array<char, TAP_NAME_SIZE> name{};
  std::array<bool, READING_COUNT> has{};  // indexed by ReadingId
  std::array<double, READING_COUNT> value{};
  std::array<std::time_t, READING_COUNT> at{};  // when each value came
  std::time_t heard = 0;                        // the last accepted reply; 0 never
  TapAvailability availability = TapAvailability::Unknown;
};

// Energy meter readings (Wh) at the starts of today, yesterday and this month, as the tap's
// log has them; negative when the log has none.
struct WebBaselines {
  double today = -1;
  double yesterday = -1;
  double month = -1;
};

struct WebState {
  int count = 0;
  std::array<WebTap, TAP_MAX> taps{};
  bool radio_up = true;
  bool joining = false;
  WebDrops drops;
  uint64_t version = 1;  // bumped by every change; the ETag of /api/state
  std::time_t started = 0;
};

// The 16 upper-case hex digits of an address.
std::string webAddrText(const uint8_t* ieee);
// `bytes` as a JSON string with its quotes: control characters and quotes escaped, bytes that
// are not UTF-8 replaced by U+FFFD.
std::string webJsonString(std::string_view bytes);
// "YYYY-MM-DDThh:mm:ss+hh:mm" of `t` in local time.
std::string webIsoTime(std::time_t t);

// /api/state: every tap with the energy since the baselines `base` (by slot), the radio,
// joining, the version.  No clock of its own, so the same state gives the same text (its ETag).
std::string webStateJson(const WebState& st, const std::array<WebBaselines, TAP_MAX>& base);

// /metrics in Prometheus' text format.
std::string webMetrics(const WebState& st);

// The dashboard, one page with its styles and script.
std::string_view webDashboard();

// {"error":"<why>"}.
std::string webError(std::string_view why);

// A day as "YYYY-MM-DD"; false when it is no real date from 2000 to 2099.
struct WebDate {
  int year = 0;
  int month = 0;
  int day = 0;
};
bool webParseDate(std::string_view text, WebDate& d);

enum class WebStep { Hour, Day, Month };

// The history asked for: which tap ("all" for every tap), the days from..to (both included),
// the step.
struct WebHistoryQuery {
  std::string tap;
  WebDate from;
  WebDate to;
  WebStep step = WebStep::Hour;
};

// The query of /api/history from its parameters (null for one not given), checked: nullptr when
// good, else why not (a 400's text).  `today` fills a missing from and to.
const char* webHistoryQuery(const char* tap, const char* from, const char* to, const char* step,
                            const WebDate& today, WebHistoryQuery& q);
