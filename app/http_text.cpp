/*
 * Builds the web server's replies from plain values and checks the history parameters that come
 * in. webStateJson and webMetrics walk the same WebState slots, but an unknown value becomes null
 * in the JSON, while a missing reading has its sample left out of the metrics. Text from outside
 * goes through webJsonString or labelValue, as the two formats escape differently. webHistoryQuery
 * relies on webParseDate for real dates before it does day arithmetic, because daysIn indexes a
 * table by month. Nothing is kept between calls.
 */
#include "app/http_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/version.h"

namespace {

std::string num(double v, int decimals) {
  std::array<char, 48> b{};
  std::snprintf(b.data(), b.size(), "%.*f", decimals, v);
  return b.data();
}

// A number for JSON or null when the value is not known.
std::string jnum(bool has, double v, int decimals) {
  // NaN and infinity become null as well, since JSON has no number for them. Callers compute v
  // even when has is false; it is then ignored.
  return has && std::isfinite(v) ? num(v, decimals) : "null";
}

// The quotes are added here because null must stand without them; a time of 0 means it never
// happened.
std::string jtime(std::time_t t) {
  return t > 0 ? "\"" + webIsoTime(t) + "\"" : "null";
}

// The dashboard script compares these words, so they are part of the interface. With no default
// case, a compiler can warn when a new availability is not handled.
const char* availText(TapAvailability a) {
  switch (a) {
    case TapAvailability::Online:
      return "online";
    case TapAvailability::Offline:
      return "offline";
    case TapAvailability::Unknown:
      break;
  }
  return "unknown";
}

// Energy since a baseline in kWh, or null.
std::string since(const WebTap& t, double base) {
  const bool has = t.has[static_cast<std::size_t>(ReadingId::Energy)];
  const double now = t.value[static_cast<std::size_t>(ReadingId::Energy)];
  // A negative base means the log had no reading, and a meter that now reads below its base has no
  // meaningful difference; both give null rather than a false figure. With base 12000 Wh and now
  // 12345 Wh the result is 0.345.
  return jnum(has && base >= 0 && now >= base, (now - base) / 1000, 3);
}

// Escapes what the Prometheus text format requires inside a quoted label: backslash, double quote
// and line feed. A raw line feed would end the sample line in the middle of the label.
std::string labelValue(std::string_view v) {
  std::string o;
  for (const char c : v) {
    if (c == '\\' || c == '"') o += '\\';
    if (c == '\n') {
      o += "\\n";
      continue;
    }
    o += c;
  }
  return o;
}

// Must be called once per metric, before its samples.
void family(std::string& o, const char* name, const char* type, const char* help) {
  o += "# HELP ";
  o += name;
  o += ' ';
  o += help;
  o += "\n# TYPE ";
  o += name;
  o += ' ';
  o += type;
  o += '\n';
}

// Does not check the length of t: the caller must make sure that at + n lies within it. On failure
// out may hold the digits read so far.
bool digits(std::string_view t, std::size_t at, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    out = out * 10 + (t[i] - '0');
  }
  return true;
}

// The month must be 1 to 12, as it indexes the table. Century years are leap only when divisible
// by 400: 2000 has 29 days in February, 2100 has 28.
int daysIn(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Counts days with 2000-01-01 as 1, so 2000-03-01 is 31 + 29 + 1 = 61. Only differences between
// two results are used, and the date must be from 2000 on.
int dayNumber(const WebDate& d) {
  int n = 0;
  for (int y = 2000; y < d.year; ++y) n += daysIn(y, 2) == 29 ? 366 : 365;
  for (int m = 1; m < d.month; ++m) n += daysIn(d.year, m);
  return n + d.day;
}

}  // namespace

std::string webAddrText(const uint8_t* ieee) {
  std::array<char, 17> b{};
  // Each pass writes two digits and a terminator that the next pass overwrites; the last
  // terminator takes the 17th byte.
  for (std::size_t i = 0; i < TAP_ADDR_SIZE; ++i)
    std::snprintf(b.data() + 2 * i, 3, "%02X", static_cast<unsigned>(ieee[i]));
  return b.data();
}

std::string webJsonString(std::string_view bytes) {
  std::string o = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      std::array<char, 8> b{};
      std::snprintf(b.data(), b.size(), "\\u%04x", c);
      o += b.data();
      ++i;
    } else if (c < 0x80) {
      o += static_cast<char>(c);
      ++i;
    } else {
      // A whole UTF-8 sequence passes; anything else becomes U+FFFD.
      const std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      // Lead bytes from 0xF5 up get length 3 from the choice above, so they are refused here. The
      // length test comes before the loop so that a sequence cut off at the end of the input is
      // not read past it.
      bool ok = len > 0 && c < 0xF5 && i + len <= bytes.size();
      for (std::size_t k = 1; ok && k < len; ++k)
        ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
      if (ok) {
        o.append(bytes.substr(i, len));
        i += len;
      } else {
        // Only one byte is skipped, so what follows is looked at afresh: 0xC3 followed by A gives
        // U+FFFD and then A, and the A is not lost.
        o += "\xEF\xBF\xBD";
        ++i;
      }
    }
  }
  return o + "\"";
}

std::string webIsoTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  std::array<char, 40> b{};
  std::strftime(b.data(), b.size(), "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = b.data();
  // strftime writes the zone as +0200; the colon goes in before the last two digits to make
  // +02:00. The size test keeps the subtraction from wrapping on a short string.
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

// Slot i of base belongs to slot i of st.taps, and count must not exceed TAP_MAX. Times go out as
// stamps, not ages, since an age would change the text on each call. Yesterday's energy is the
// difference of two baselines and needs no current reading: 10000 and 12500 Wh give 2.500 kWh.
std::string webStateJson(const WebState& st, const std::array<WebBaselines, TAP_MAX>& base) {
  std::string o = std::string("{\"version\":\"") + VANTOR_VERSION +
                  "\",\"started\":" + jtime(st.started) +
                  ",\"radio\":{\"up\":" + (st.radio_up ? "true" : "false") +
                  "},\"joining\":" + (st.joining ? "true" : "false") + ",\"taps\":[";
  for (int i = 0; i < st.count; ++i) {
    const WebTap& t = st.taps[static_cast<std::size_t>(i)];
    const WebBaselines& b = base[static_cast<std::size_t>(i)];
    auto has = [&](ReadingId id) { return t.has[static_cast<std::size_t>(id)]; };
    auto val = [&](ReadingId id) { return t.value[static_cast<std::size_t>(id)]; };
    auto at = [&](ReadingId id) { return t.at[static_cast<std::size_t>(id)]; };
    if (i > 0) o += ',';
    o += "{\"address\":\"" + webAddrText(t.ieee.data()) +
         "\",\"name\":" + webJsonString(t.name.data()) + ",\"availability\":\"" +
         availText(t.availability) +
         "\",\"answering\":" + (t.availability == TapAvailability::Online ? "true" : "false") +
         ",\"last_seen\":" + jtime(t.heard) +
         ",\"power_w\":" + jnum(has(ReadingId::Power), val(ReadingId::Power), 1) +
         ",\"power_at\":" + jtime(at(ReadingId::Power)) +
         ",\"energy_kwh\":" + jnum(has(ReadingId::Energy), val(ReadingId::Energy) / 1000, 3) +
         ",\"energy_at\":" + jtime(at(ReadingId::Energy)) + ",\"today_kwh\":" + since(t, b.today) +
         ",\"yesterday_kwh\":" +
         jnum(b.yesterday >= 0 && b.today >= b.yesterday, (b.today - b.yesterday) / 1000, 3) +
         ",\"month_kwh\":" + since(t, b.month) +
         ",\"elapsed_s\":" + jnum(has(ReadingId::Elapsed), val(ReadingId::Elapsed), 0) +
         ",\"elapsed_at\":" + jtime(at(ReadingId::Elapsed)) +
         ",\"temperature_c\":" + jnum(has(ReadingId::Temperature), val(ReadingId::Temperature), 1) +
         ",\"temperature_at\":" + jtime(at(ReadingId::Temperature)) + "}";
  }
  return o + "]}";
}

std::string webMetrics(const WebState& st) {
  struct Row {
    ReadingId id;
    const char* name;
    const char* type;
    const char* help;
    double scale;
  };
  // The scale converts to the unit in the metric's name: 1 Wh is 3600 J, so 1.5 Wh goes out as
  // 5400.0.
  static constexpr std::array<Row, 4> kRows = {{
      {ReadingId::Power, "vantor_tap_power_watts", "gauge", "Power drawn through the tap.", 1},
      {ReadingId::Energy, "vantor_tap_energy_joules_total", "counter",
       "Energy metered by the tap since its meter started.", 3600},
      {ReadingId::Elapsed, "vantor_tap_metering_seconds_total", "counter",
       "Time the tap's meter has run.", 1},
      {ReadingId::Temperature, "vantor_tap_temperature_celsius", "gauge",
       "Temperature inside the tap.", 1},
  }};
  std::string o;
  // One label set per slot, indexed like st.taps and shared by the loops below, so the same tap
  // carries identical labels in each metric.
  std::vector<std::string> labels;
  for (int i = 0; i < st.count; ++i) {
    const WebTap& t = st.taps[static_cast<std::size_t>(i)];
    labels.push_back("{tap=\"" + labelValue(t.name.data()) + "\",address=\"" +
                     webAddrText(t.ieee.data()) + "\"}");
  }
  // Metrics outside, taps inside: the format wants the samples of one metric together under its
  // header.
  for (const Row& r : kRows) {
    family(o, r.name, r.type, r.help);
    for (int i = 0; i < st.count; ++i) {
      const WebTap& t = st.taps[static_cast<std::size_t>(i)];
      const auto k = static_cast<std::size_t>(r.id);
      // A missing reading gives no sample, because a 0 would look like a measured value.
      if (!t.has[k]) continue;
      o += r.name + labels[static_cast<std::size_t>(i)] + ' ' + num(t.value[k] * r.scale, 1) + '\n';
    }
  }
  family(o, "vantor_tap_last_seen_timestamp_seconds", "gauge",
         "When the tap's last accepted reply came.");
  for (int i = 0; i < st.count; ++i) {
    const WebTap& t = st.taps[static_cast<std::size_t>(i)];
    if (t.heard > 0)
      o += "vantor_tap_last_seen_timestamp_seconds" + labels[static_cast<std::size_t>(i)] + ' ' +
           std::to_string(t.heard) + '\n';
  }
  family(o, "vantor_tap_up", "gauge", "Whether the tap answers (1) or not (0).");
  // A tap not heard yet counts as 0 too, the same as one that is offline.
  for (int i = 0; i < st.count; ++i)
    o += "vantor_tap_up" + labels[static_cast<std::size_t>(i)] +
         (st.taps[static_cast<std::size_t>(i)].availability == TapAvailability::Online ? " 1\n"
                                                                                       : " 0\n");
  family(o, "vantor_radio_up", "gauge", "Whether the link to the radio module is up.");
  o += std::string("vantor_radio_up ") + (st.radio_up ? "1" : "0") + '\n';
  family(o, "vantor_joining_open", "gauge", "Whether the network is open for joining.");
  o += std::string("vantor_joining_open ") + (st.joining ? "1" : "0") + '\n';
  family(o, "vantor_receiver_dropped_frames_total", "counter",
         "Frames the receiver dropped, by reason.");
  const std::array<std::pair<const char*, uint32_t>, 4> drops = {{
      {"bad_checksum", st.drops.bad_checksum},
      {"bad_layout", st.drops.bad_layout},
      {"cut_short", st.drops.cut_short},
      {"cache_full", st.drops.cache_full},
  }};
  for (const auto& [why, n] : drops)
    o += std::string("vantor_receiver_dropped_frames_total{reason=\"") + why + "\"} " +
         std::to_string(n) + '\n';
  // Noise is counted in bytes and the drops above in frames, so it has its own metric instead of
  // another reason label.
  family(o, "vantor_receiver_noise_bytes_total", "counter",
         "Bytes the receiver skipped outside any frame.");
  o += "vantor_receiver_noise_bytes_total " + std::to_string(st.drops.noise) + '\n';
  family(o, "vantor_build_info", "gauge", "The monitor's version.");
  o += std::string("vantor_build_info{version=\"") + VANTOR_VERSION + "\"} 1\n";
  return o;
}

std::string webError(std::string_view why) {
  return "{\"error\":" + webJsonString(why) + "}";
}

bool webParseDate(std::string_view t, WebDate& d) {
  // The length is checked first, as the fixed positions read here and in digits depend on it. On
  // failure d may be partly overwritten.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  if (!digits(t, 0, 4, d.year) || !digits(t, 5, 2, d.month) || !digits(t, 8, 2, d.day))
    return false;
  // The month test must stay ahead of daysIn, which would otherwise index outside its table.
  return d.year >= 2000 && d.year <= 2099 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
         d.day <= daysIn(d.year, d.month);
}

// Fills q as it goes, so after an error q is only partly set and must not be used. The tap is
// checked for length alone, not for whether such a tap exists.
const char* webHistoryQuery(const char* tap, const char* from, const char* to, const char* step,
                            const WebDate& today, WebHistoryQuery& q) {
  q.tap = tap != nullptr ? tap : "all";
  if (q.tap.empty() || q.tap.size() > 31) return "tap must be an address, a name or all";
  const std::string_view s = step != nullptr ? step : "hour";
  if (s == "hour")
    q.step = WebStep::Hour;
  else if (s == "day")
    q.step = WebStep::Day;
  else if (s == "month")
    q.step = WebStep::Month;
  else
    return "step must be hour, day or month";
  q.from = today;
  if (from != nullptr && !webParseDate(from, q.from)) return "from must be a date YYYY-MM-DD";
  // A missing to follows from, not today: from=2024-05-01 alone asks for that single day.
  q.to = q.from;
  if (to != nullptr && !webParseDate(to, q.to)) return "to must be a date YYYY-MM-DD";
  // Both ends count, so equal dates give 1 and anything below 1 means they are reversed.
  const int days = dayNumber(q.to) - dayNumber(q.from) + 1;
  if (days < 1) return "to must not come before from";
  // Counts calendar months touched, whatever the days: 2023-11 to 2024-02 is 12 + 2 - 11 + 1 = 4.
  const int months = (q.to.year - q.from.year) * 12 + q.to.month - q.from.month + 1;
  if ((q.step == WebStep::Hour && days > 31) || (q.step == WebStep::Day && days > 92) ||
      (q.step == WebStep::Month && months > 120))
    return "range too long: at most 31 days by hour, 92 by day, 120 months by month";
  return nullptr;
}
