/*
 * Converts between MQTT text and the program's own values: it parses the broker URL, builds topics
 * and JSON, reads back a log line and reads bridge requests. The functions keep no state between
 * calls. Topics and JSON are built through Out, which appends to the caller's buffer and ends with
 * 0 if anything was cut, so a builder needs no check after each piece. Requests go the other way:
 * mqttReadRequest scans the payload with JsonReader, keeps an object's members as slices of it and
 * fills an MqttRequest, which mqttRequestData can turn back into JSON.
 */
#include "app/mqtt_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/version.h"

namespace {

// Bounded writer into a caller's buffer: once something does not fit, everything after is
// dropped and ok stays false, so a cut payload is never sent as if whole.
struct Out {
  std::span<char> buf;
  std::size_t len = 0;
  bool ok = true;

  // The test is >= so that one byte stays for the terminator: with an 8-byte buffer and len 5, two
  // more bytes fit and three do not.
  void raw(std::string_view t) {
    if (!ok || len + t.size() >= buf.size()) {
      ok = false;
      return;
    }
    std::memcpy(buf.data() + len, t.data(), t.size());
    len += t.size();
    buf[len] = '\0';
  }
  // The format attribute counts the hidden this as argument 1, hence 2 and 3.
  void fmt(const char* f, ...) __attribute__((format(printf, 2, 3))) {
    if (!ok) return;
    va_list ap;
    va_start(ap, f);
    // vsnprintf returns the length the whole text needs, not what it wrote, so a cut shows as a
    // sum that reaches the buffer size. The cut bytes stay in the buffer, but len does not move
    // past them.
    const int n = std::vsnprintf(buf.data() + len, buf.size() - len, f, ap);
    va_end(ap);
    if (n < 0 || len + static_cast<std::size_t>(n) >= buf.size()) {
      ok = false;
      return;
    }
    len += static_cast<std::size_t>(n);
  }
  void str(std::string_view t) {  // a quoted JSON string
    raw("\"");
    if (!ok) return;
    // The result is the new total length, not the number of bytes added, so it replaces len.
    const std::size_t n = mqttJsonString(buf, len, t);
    if (n >= buf.size()) {
      ok = false;
      return;
    }
    len = n;
    raw("\"");
  }
  std::size_t done() const { return ok ? len : 0; }
};

// Length of the valid UTF-8 sequence at the start of `b` (1..4), or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not valid).
std::size_t utf8Length(std::string_view b) {
  // The first byte is read at once, so b must not be empty.
  const auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  const unsigned char c = u(0);
  if (c < 0x80) return 1;
  std::size_t n;
  // The second byte's range carries the exceptions. After E0 it starts at A0 and after F0 at 90,
  // as anything lower would fit a shorter form; after ED it ends at 9F, just before the
  // surrogates, and after F4 at 8F, which is U+10FFFF at most.
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of b is invalid as well; testing the size first keeps the reads
  // below inside it.
  if (b.size() < n) return 0;
  if (u(1) < lo || u(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (u(i) < 0x80 || u(i) > 0xBF) return 0;
  return n;
}

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

const char* mqttParseUrl(std::string_view text, MqttUrl& url) {
  // The copies of user and host below write no terminator and rely on this reset for it. After a
  // refusal url may be partly filled.
  url = MqttUrl{};
  if (text.starts_with("mqtt://")) {
    text.remove_prefix(7);
    url.port = 1883;
  } else if (text.starts_with("mqtts://")) {
    text.remove_prefix(8);
    url.tls = true;
    url.port = 8883;
  } else {
    return "the URL must begin with mqtt:// or mqtts://";
  }
  if (text.ends_with('/')) text.remove_suffix(1);
  if (text.find('/') != std::string_view::npos) return "the URL must not have a path";
  // The last '@' splits the text, so an earlier one lands in the user name and is refused there
  // instead of becoming part of the host.
  const std::size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user = text.substr(0, at);
    if (user.find(':') != std::string_view::npos)
      return "no password in the URL: use VANTOR_MQTT_PASSWORD or --mqtt-password-file";
    if (user.empty()) return "empty user name before '@'";
    if (user.size() >= url.user.size()) return "user name too long";
    for (char c : user)
      if (static_cast<unsigned char>(c) < 0x21 || c == '@') return "bad character in user name";
    std::memcpy(url.user.data(), user.data(), user.size());
    text.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {  // IPv6 literal
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return "unclosed '[' in host";
    // For "[::1]:1884" close is 4, host becomes "::1" without its brackets, and ":1884" is left
    // for the port.
    host = text.substr(1, close - 1);
    for (char c : host)
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
        return "bad IPv6 address";
    text.remove_prefix(close + 1);
    if (!text.empty()) {
      if (text[0] != ':') return "bad text after the host";
      port = text.substr(1);
      if (port.empty()) return "empty port after ':'";
    }
  } else {
    const std::size_t colon = text.find(':');
    // Without a colon find gives npos, and substr then takes the whole rest as the host.
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) return "empty port after ':'";
    }
    for (char c : host)
      if (!hostChar(c)) return "bad character in host";
  }
  if (host.empty()) return "no host";
  if (host.size() >= url.host.size()) return "host name too long";
  if (!port.empty()) {
    // Five digits at most keep p within 99999, so the sum cannot overflow an int before the range
    // is tested. Without a port in the text the scheme's default stays.
    if (port.size() > 5) return "port out of range (1..65535)";
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return "port is not a number";
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return "port out of range (1..65535)";
    url.port = p;
  }
  std::memcpy(url.host.data(), host.data(), host.size());
  return nullptr;
}

bool mqttPrefixValid(std::string_view prefix) {
  if (prefix.empty() || prefix.size() >= MQTT_PREFIX_MAX) return false;
  if (prefix.front() == '/' || prefix.back() == '/') return false;
  // Quotes, backslashes and control characters would also need escaping in the JSON that
  // carries the prefix; no topic needs them.
  for (char c : prefix)
    if (c == '+' || c == '#' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
      return false;
  return true;
}

// addr must point at 8 bytes. They are written in memory order, high half first, so a byte 0x0B
// gives "0B".
std::array<char, MQTT_ADDR_TEXT> mqttAddrText(const uint8_t* addr) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::array<char, MQTT_ADDR_TEXT> t{};
  for (std::size_t i = 0; i < 8; ++i) {
    t[2 * i] = HEX[addr[i] >> 4];
    t[2 * i + 1] = HEX[addr[i] & 0x0F];
  }
  return t;
}

// Appends the escaped bytes at out[len], without surrounding quotes, and returns the new length,
// or out.size() when they do not fit. A real length is smaller than that, because put keeps a byte
// for the terminator. len must lie inside out on entry.
std::size_t mqttJsonString(std::span<char> out, std::size_t len, std::string_view bytes) {
  const auto put = [&](std::string_view t) {
    if (len + t.size() >= out.size()) return false;
    std::memcpy(out.data() + len, t.data(), t.size());
    len += t.size();
    return true;
  };
  while (!bytes.empty()) {
    const unsigned char c = static_cast<unsigned char>(bytes[0]);
    std::size_t n = utf8Length(bytes);
    bool fits;
    // One bad byte becomes one replacement character and the scan goes on at the next byte, so
    // what is added is valid UTF-8 even when a name is not.
    if (n == 0) {
      fits = put("\xEF\xBF\xBD");  // U+FFFD
      n = 1;
    } else if (c == '"') {
      fits = put("\\\"");
    } else if (c == '\\') {
      fits = put("\\\\");
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04X", c);
      fits = put(esc);
    } else {
      // The n bytes are copied together or not at all, so a character is never split at the end of
      // the buffer.
      fits = put(bytes.substr(0, n));
    }
    if (!fits) return out.size();
    bytes.remove_prefix(n);
  }
  out[len] = '\0';
  return len;
}

std::array<char, 32> mqttIsoTime(std::time_t t) {
  std::array<char, 32> r{};
  std::tm tm{};
  localtime_r(&t, &tm);
  char zone[8] = "+0000";
  // With a zone of "+0530" the last snprintf takes its first three characters, "+05", and two from
  // index 3, "30", which gives "+05:30".
  std::strftime(zone, sizeof zone, "%z", &tm);
  char stamp[24];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  // %z gives +hhmm; ISO 8601's extended form, which the rest of the stamp uses, is +hh:mm.
  std::snprintf(r.data(), r.size(), "%s%.3s:%.2s", stamp, zone, zone + 3);
  return r;
}

// Returns the length that is really in out. snprintf may report more than fits, so the sum is
// capped at size - 1, and a negative result counts as nothing added. A long text is cut here,
// where the Out builders would give 0.
std::size_t mqttConsoleLine(std::span<char> out, std::time_t said, const char* text) {
  if (out.empty()) return 0;
  std::tm tm{};
  localtime_r(&said, &tm);
  const std::size_t n = std::strftime(out.data(), out.size(), "%Y/%m/%d %H:%M:%S ", &tm);
  const int m = std::snprintf(out.data() + n, out.size() - n, "%s", text);
  return std::min(n + static_cast<std::size_t>(std::max(m, 0)), out.size() - 1);
}

// Reads the last complete line of tail; text after the final newline is ignored as an unfinished
// line. v is changed only once the line has passed the checks, so after false it still holds what
// it held before.
bool mqttLogValues(std::string_view tail, bool whole, MqttTapValues& v) {
  const std::size_t end = tail.rfind('\n');
  if (end == std::string_view::npos) return false;
  // For "a\nbc\n" end is 4, before is 1, and the line is the two characters from index 2. With no
  // earlier newline the line may have lost its beginning, so it counts only when whole is set.
  const std::size_t before = end == 0 ? std::string_view::npos : tail.rfind('\n', end - 1);
  if (before == std::string_view::npos && !whole) return false;
  const std::size_t from = before == std::string_view::npos ? 0 : before + 1;
  std::array<char, 96> line{};
  if (end - from >= line.size()) return false;
  std::memcpy(line.data(), tail.data() + from, end - from);
  std::tm tm{};
  double power = 0, energy = 0;
  unsigned long elapsed = 0;
  int used = 0;
  // %n is not counted in the result of sscanf, so 8 means that all fields were read. used must
  // then point at the end of the line; otherwise more text follows and the line is refused.
  if (std::sscanf(line.data(), "%4d/%2d/%2d,%2d:%2d, %lf, %lf, %lu%n", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &power, &energy, &elapsed, &used) != 8 ||
      line[static_cast<std::size_t>(used)] != '\0' || !std::isfinite(energy) || energy < 0 ||
      !std::isfinite(power))
    return false;
  // struct tm counts years from 1900 and months from 0. mktime takes the time as local, and -1
  // leaves it to find out whether summer time applied.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const std::time_t at = std::mktime(&tm);
  if (at == static_cast<std::time_t>(-1)) return false;
  const auto i = [](ReadingId id) { return static_cast<std::size_t>(id); };
  v.has[i(ReadingId::Energy)] = v.has[i(ReadingId::Elapsed)] = true;
  v.value[i(ReadingId::Energy)] = energy;
  v.value[i(ReadingId::Elapsed)] = static_cast<double>(elapsed);
  // A negative power counts as no reading: energy, elapsed and the time are still taken, and the
  // Power entry in v stays as it was.
  if (power >= 0) {
    v.has[i(ReadingId::Power)] = true;
    v.value[i(ReadingId::Power)] = power;
  }
  v.last_seen = at;
  return true;
}

std::size_t mqttStatePayload(std::span<char> out, std::string_view name, const MqttTapValues& v) {
  Out o{out};
  // The name is written first and without a condition, so each reading after it can bring its own
  // leading comma.
  o.raw("{\"name\": ");
  o.str(name);
  // A value that is not a finite number has no JSON form; it is left out like one not received.
  for (const Reading& r : READINGS) {
    const auto i = static_cast<std::size_t>(r.id);
    if (v.has[i] && std::isfinite(v.value[i]))
      o.fmt(", \"%s\": %.*f", r.key, r.decimals, v.value[i]);
  }
  o.fmt(", \"last_seen\": \"%s\"}", mqttIsoTime(v.last_seen).data());
  return o.done();
}

// Tells whether mqttStatePayload would write this entity's value. Both use the same test, present
// and finite, so they must change together.
bool mqttEntityKnown(const MqttTapValues& v, int k) {
  if (k < 0 || k >= MQTT_TAP_ENTITIES) return false;
  const Reading* r = MQTT_TAP_ENTITY[static_cast<std::size_t>(k)].reading;
  // The state always carries last_seen, and only a tap heard has a state.
  if (r == nullptr) return v.last_seen != 0;
  const auto i = static_cast<std::size_t>(r->id);
  return v.has[i] && std::isfinite(v.value[i]);
}

namespace {

// One row of the bridge's discovery table; mqttBridgeDiscoveryPayload leaves out a key whose
// pointer is null. payloadOn must come with payloadOff, and attributesTemplate with stateTopic, as
// one of each pair is tested and both are used.
struct BridgeEntity {
  MqttEntity e;
  const char* stateTopic;     // under the prefix; nullptr: none
  const char* valueTemplate;  // nullptr: the payload as it is
  const char* commandTopic;   // under the prefix; nullptr: none
  const char* payloadOn;      // what the switch sends; nullptr: none
  const char* payloadOff;
  const char* attributesTemplate;  // of the state topic; nullptr: none
};

// The template is printed inside a JSON string without escaping, so it has to use single quotes; a
// double quote would end that string.
constexpr const char* JOINING_TEMPLATE = "{{ 'ON' if value_json.permit_join else 'OFF' }}";

// Indexed by the value of MqttBridgeEntity, so the rows must stay in that enum's order.
constexpr std::array<BridgeEntity, MQTT_BRIDGE_ENTITIES> BRIDGE_ENTITY = {{
    {{"binary_sensor", "radio", "", nullptr, "Radio", nullptr, "connectivity", nullptr,
      "diagnostic"},
     "bridge/radio",
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     nullptr},
    {{"binary_sensor", "joining", "", nullptr, "Joining", nullptr, nullptr, nullptr, "diagnostic"},
     "bridge/info",
     JOINING_TEMPLATE,
     nullptr,
     nullptr,
     nullptr,
     nullptr},
    // The requests of a zigbee2mqtt client, so they are obeyed and answered the same way; 254 s
    // is the longest window the module keeps by itself.
    {{"switch", "permit_join", "", nullptr, "Permit join", nullptr, nullptr, nullptr, "config"},
     "bridge/info",
     JOINING_TEMPLATE,
     "bridge/request/permit_join",
     "{\"time\": 254}",
     "{\"time\": 0}",
     "{{ {'seconds_left': value_json.permit_join_timeout | default(0)} | tojson }}"},
}};

// Each field brings its leading comma, so this must be called after at least one other field has
// been written.
void entityFields(Out& o, const MqttEntity& e) {
  if (e.deviceClass) o.fmt(", \"device_class\": \"%s\"", e.deviceClass);
  if (e.unit) o.fmt(", \"unit_of_measurement\": \"%s\"", e.unit);
  if (e.stateClass) o.fmt(", \"state_class\": \"%s\"", e.stateClass);
  if (e.category) o.fmt(", \"entity_category\": \"%s\"", e.category);
}

void origin(Out& o) {
  o.fmt(", \"origin\": {\"name\": \"vantor_tap\", \"sw_version\": \"%s\"}", VANTOR_VERSION);
}

}  // namespace

// Returns 0 for a k outside the table as well as for a topic that does not fit. The prefix need
// not be NUL-terminated, so %.*s is given its length, which must be an int.
std::size_t mqttDiscoveryTopic(std::span<char> out, std::string_view discovery_prefix,
                               const char* addr, int k) {
  if (k < 0 || k >= MQTT_TAP_ENTITIES) return 0;
  const MqttEntity& e = MQTT_TAP_ENTITY[static_cast<std::size_t>(k)];
  Out o{out};
  o.fmt("%.*s/%s/vantor_tap_%s/%s/config", static_cast<int>(discovery_prefix.size()),
        discovery_prefix.data(), e.component, addr, e.objectId);
  return o.done();
}

// Title, key, prefix and addresses are printed as they are and so must hold no quote or backslash.
// The tap's name may hold anything and goes through str.
std::size_t mqttDiscoveryPayload(std::span<char> out, std::string_view prefix, const char* addr,
                                 std::string_view name, const char* bridge, int k) {
  if (k < 0 || k >= MQTT_TAP_ENTITIES) return 0;
  const int pn = static_cast<int>(prefix.size());
  const char* p = prefix.data();
  const MqttEntity& e = MQTT_TAP_ENTITY[static_cast<std::size_t>(k)];
  Out o{out};
  o.fmt("{\"name\": \"%s\", \"unique_id\": \"vantor_tap_%s_%s\"", e.title, addr, e.objectId);
  o.fmt(", \"state_topic\": \"%.*s/%s\"", pn, p, addr);
  // mqttStatePayload leaves out a value it does not have. For such an entity default('') makes the
  // template give an empty text instead of working on an undefined value.
  if (e.mayLack) {
    o.fmt(", \"value_template\": \"{{ value_json.%s | default('') }}\"", e.key);
  } else {
    o.fmt(", \"value_template\": \"{{ value_json.%s }}\"", e.key);
  }
  entityFields(o, e);
  // The last values are not shown as current while the bridge, the radio or the tap is gone.
  o.fmt(
      ", \"availability\": [{\"topic\": \"%.*s/bridge/state\"}, "
      "{\"topic\": \"%.*s/bridge/radio\", \"payload_available\": \"ON\", "
      "\"payload_not_available\": \"OFF\"}, "
      "{\"topic\": \"%.*s/%s/availability\"}], \"availability_mode\": \"all\"",
      pn, p, pn, p, pn, p, addr);
  origin(o);
  o.fmt(", \"device\": {\"identifiers\": [\"vantor_tap_%s\"], \"name\": ", addr);
  o.str(name);
  // via_device must spell the identifier just as mqttBridgeDiscoveryPayload does, or the tap is
  // not linked to the bridge's device.
  o.fmt(", \"model\": \"smart tap\", \"via_device\": \"vantor_tap_bridge_%s\"}}", bridge);
  return o.done();
}

std::size_t mqttBridgeDiscoveryTopic(std::span<char> out, std::string_view discovery_prefix,
                                     const char* bridge, MqttBridgeEntity k) {
  const MqttEntity& e = BRIDGE_ENTITY[static_cast<std::size_t>(k)].e;
  Out o{out};
  o.fmt("%.*s/%s/vantor_tap_bridge_%s/%s/config", static_cast<int>(discovery_prefix.size()),
        discovery_prefix.data(), e.component, bridge, e.objectId);
  return o.done();
}

std::size_t mqttBridgeDiscoveryPayload(std::span<char> out, std::string_view prefix,
                                       const char* bridge, MqttBridgeEntity k) {
  const int pn = static_cast<int>(prefix.size());
  const char* p = prefix.data();
  const BridgeEntity& b = BRIDGE_ENTITY[static_cast<std::size_t>(k)];
  Out o{out};
  o.fmt("{\"name\": \"%s\", \"unique_id\": \"vantor_tap_bridge_%s_%s\"", b.e.title, bridge,
        b.e.objectId);
  if (b.stateTopic) o.fmt(", \"state_topic\": \"%.*s/%s\"", pn, p, b.stateTopic);
  if (b.valueTemplate) o.fmt(", \"value_template\": \"%s\"", b.valueTemplate);
  if (b.commandTopic) o.fmt(", \"command_topic\": \"%.*s/%s\"", pn, p, b.commandTopic);
  // These payloads are JSON texts inside a JSON string, so str has to escape their quotes:
  // {"time": 0} goes out as {\"time\": 0}.
  if (b.payloadOn) {
    o.raw(", \"payload_on\": ");
    o.str(b.payloadOn);
    o.raw(", \"payload_off\": ");
    o.str(b.payloadOff);
    // What its template gives, which Home Assistant would otherwise compare with the payloads.
    o.raw(", \"state_on\": \"ON\", \"state_off\": \"OFF\"");
  }
  // The attributes come from the state topic, so seconds_left and the switch's state are read from
  // the same message.
  if (b.attributesTemplate)
    o.fmt(", \"json_attributes_topic\": \"%.*s/%s\", \"json_attributes_template\": \"%s\"", pn, p,
          b.stateTopic, b.attributesTemplate);
  entityFields(o, b.e);
  // Unlike a tap's entities, these do not depend on bridge/radio: the radio entity could not show
  // OFF if it became unavailable together with the radio.
  o.fmt(", \"availability\": [{\"topic\": \"%.*s/bridge/state\"}]", pn, p);
  origin(o);
  o.fmt(
      ", \"device\": {\"identifiers\": [\"vantor_tap_bridge_%s\"], \"name\": \"vantor_tap "
      "bridge\", \"model\": \"XBee ZB coordinator\", \"sw_version\": \"%s\"}}",
      bridge, VANTOR_VERSION);
  return o.done();
}

// Gives a topic and no payload; BRIDGE_ENTITY has no button row. With "homeassistant" as prefix
// and B as bridge it is homeassistant/button/vantor_tap_bridge_B/open_joining/config.
std::size_t mqttRetiredButtonTopic(std::span<char> out, std::string_view discovery_prefix,
                                   const char* bridge) {
  Out o{out};
  o.fmt("%.*s/button/vantor_tap_bridge_%s/open_joining/config",
        static_cast<int>(discovery_prefix.size()), discovery_prefix.data(), bridge);
  return o.done();
}

std::size_t mqttBridgeInfo(std::span<char> out, std::string_view prefix, const char* bridge,
                           bool permit_join, int seconds_left) {
  Out o{out};
  o.fmt("{\"version\": \"%s\", \"coordinator\": {\"ieee_address\": \"%s\"}, \"prefix\": ",
        VANTOR_VERSION, bridge);
  o.str(prefix);
  o.fmt(", \"permit_join\": %s", permit_join ? "true" : "false");
  // Left out when joining is closed or seconds_left is not positive; the default(0) in the
  // permit_join row's attributes template covers that case.
  if (permit_join && seconds_left > 0) o.fmt(", \"permit_join_timeout\": %d", seconds_left);
  o.raw("}");
  return o.done();
}

// An empty list gives "[]". If one device does not fit, the result is 0 and not a shortened list.
std::size_t mqttBridgeDevices(std::span<char> out, std::span<const MqttDevice> devices) {
  Out o{out};
  o.raw("[");
  bool first = true;
  for (const MqttDevice& d : devices) {
    o.fmt("%s{\"ieee_address\": \"%s\", \"name\": ", first ? "" : ", ", d.addr);
    first = false;
    o.str(d.name);
    // 0 stands for a tap with no known time; printed as a time it would show a date around 1970.
    if (d.last_seen != 0) {
      o.fmt(", \"last_seen\": \"%s\"", mqttIsoTime(d.last_seen).data());
    } else {
      o.raw(", \"last_seen\": null");
    }
    o.fmt(", \"available\": %s}", d.available ? "true" : "false");
  }
  o.raw("]");
  return o.done();
}

namespace {

// A small reader of the one JSON shape a permit_join request takes: true, false or a flat
// object of "value" (a boolean) and "time" (a whole number).
struct JsonReader {
  // A view of the caller's text, so slices handed out by key and value last only as long as that
  // text. A read that fails does not put at back; where two readings are possible, a second reader
  // is started.
  std::string_view s;
  std::size_t at = 0;

  void blanks() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\r' || s[at] == '\n')) ++at;
  }
  bool take(char c) {
    blanks();
    if (at >= s.size() || s[at] != c) return false;
    ++at;
    return true;
  }
  // Matches a beginning, not a whole word: "truex" passes as true and leaves the x, which the
  // caller has to find with end().
  bool word(std::string_view w) {
    blanks();
    if (s.substr(at, w.size()) != w) return false;
    at += w.size();
    return true;
  }
  // A boolean: 1 true, 0 false, -1 none.
  int boolean() {
    if (word("true")) return 1;
    if (word("false")) return 0;
    return -1;
  }
  // A key without escapes (the only keys taken have none).
  bool key(std::string_view& k) {
    if (!take('"')) return false;
    const std::size_t end = s.find('"', at);
    if (end == std::string_view::npos) return false;
    k = s.substr(at, end - at);
    at = end + 1;
    return take(':');
  }
  // A string with its escapes undone into `out` (NUL-terminated); nullptr, or why not.  A NUL
  // is refused: the text it ended would be taken for the whole.
  const char* string(std::span<char> out) {
    if (!take('"')) return "the values must be strings";
    std::size_t n = 0;
    const auto put = [&](unsigned c) {
      if (n + 1 >= out.size()) return false;
      out[n++] = static_cast<char>(c);
      return true;
    };
    while (at < s.size() && s[at] != '"') {
      const auto c = static_cast<unsigned char>(s[at++]);
      bool fits = true;
      if (c < 0x20) return "not JSON";
      if (c != '\\') {
        fits = put(c);
      } else {
        if (at >= s.size()) return "not JSON";
        const char e = s[at++];
        // The two texts run in step: 'n' is at index 5 of PLAIN, and index 5 of MEANS is the line
        // feed.
        static constexpr std::string_view PLAIN = "\"\\/bfnrt";
        static constexpr std::string_view MEANS = "\"\\/\b\f\n\r\t";
        if (const std::size_t k = PLAIN.find(e); k != std::string_view::npos) {
          fits = put(static_cast<unsigned char>(MEANS[k]));
        } else if (e == 'u') {
          unsigned cp = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = at < s.size() ? hexDigit(s[at]) : -1;
            if (d < 0) return "not JSON";
            cp = cp * 16 + static_cast<unsigned>(d);
            ++at;
          }
          if (cp == 0) return "a NUL in a string";
          // Surrogates stand for nothing on their own; a pair would be no name anyway.
          if (cp >= 0xD800 && cp <= 0xDFFF) return "a surrogate escape in a string";
          if (cp < 0x80) {
            fits = put(cp);
          } else if (cp < 0x800) {
            fits = put(0xC0 | (cp >> 6)) && put(0x80 | (cp & 0x3F));
          } else {
            fits =
                put(0xE0 | (cp >> 12)) && put(0x80 | ((cp >> 6) & 0x3F)) && put(0x80 | (cp & 0x3F));
          }
        } else {
          return "not JSON";
        }
      }
      // On a refusal out may hold the beginning of the text without a terminator; mqttReadRequest
      // clears the request then.
      if (!fits) return "a text is too long";
    }
    if (at >= s.size()) return "not JSON";
    ++at;
    out[n] = '\0';
    return nullptr;
  }
  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // A whole number up to 9 digits; a fraction or an exponent is no whole number.
  bool number(long& v) {
    blanks();
    const bool negative = at < s.size() && s[at] == '-';
    if (negative) ++at;
    std::size_t digits = 0;
    v = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && digits < 10) {
      v = v * 10 + (s[at++] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 9) return false;
    if (at < s.size() && (s[at] == '.' || s[at] == 'e' || s[at] == 'E')) return false;
    if (negative) v = -v;
    return true;
  }
  bool end() {
    blanks();
    return at == s.size();
  }
  // Any JSON value, its text into `raw`; false when there is none.  Objects and arrays nest at
  // most 16 deep.
  bool value(std::string_view& raw) {
    blanks();
    const std::size_t from = at;
    int depth = 0;
    do {
      if (at >= s.size()) return false;
      const char c = s[at];
      if (c == '"') {
        // A backslash is skipped together with the character after it, so an escaped quote does
        // not end the string. If the text stops there, at can land one past the end, which the >=
        // test below catches.
        for (++at; at < s.size() && s[at] != '"'; ++at)
          if (s[at] == '\\') ++at;
        if (at >= s.size()) return false;
        ++at;
      } else if (c == '{' || c == '[') {
        if (++depth > 16) return false;
        ++at;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return false;
        --depth;
        ++at;
      } else if (c == ',' || c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        // Inside brackets separators are stepped over; at depth 0 one of them stands where the
        // value should begin, so there is none.
        if (depth == 0) return false;
        ++at;
      } else {
        // Numbers, true, false and null pass here as bare words; boolOf and number judge later
        // what they say.
        const std::size_t word = at;
        while (at < s.size() && (std::isalnum(static_cast<unsigned char>(s[at])) || s[at] == '-' ||
                                 s[at] == '+' || s[at] == '.'))
          ++at;
        if (at == word) return false;
      }
    } while (depth > 0);
    raw = s.substr(from, at - from);
    return true;
  }
};

constexpr long JOIN_TIME_MAX = 254;
constexpr int MEMBERS_MAX = 12;

// The members of a flat JSON object, each value as its text.
struct Members {
  std::array<std::string_view, MEMBERS_MAX> key{}, raw{};
  int count = 0;

  // An absent key gives a view whose data() is null. A member found points into the payload, so
  // callers test data() and not the length.
  std::string_view operator[](std::string_view k) const {
    for (int i = 0; i < count; ++i)
      if (key[static_cast<std::size_t>(i)] == k) return raw[static_cast<std::size_t>(i)];
    return {};
  }
};

// nullptr with the members of the object `payload`, or why it is none.
const char* readObject(std::string_view payload, Members& m) {
  JsonReader r{payload};
  if (!r.take('{')) return "not a JSON object";
  bool first = true;
  // The first member needs no comma. After a comma the body demands a key, so {"a": 1,} is
  // refused, while {} is accepted with no members.
  while (!r.take('}')) {
    if (!first && !r.take(',')) return "not JSON";
    first = false;
    std::string_view k, v;
    if (!r.key(k) || !r.value(v)) return "not JSON";
    if (m[k].data() != nullptr) return "a key is given twice";
    if (m.count == MEMBERS_MAX) return "too many members";
    m.key[static_cast<std::size_t>(m.count)] = k;
    m.raw[static_cast<std::size_t>(m.count++)] = v;
  }
  if (!r.end()) return "not JSON";
  return nullptr;
}

// A member's value as a boolean: 1, 0, or -1 when absent (or null); -2 when it is no boolean.
int boolOf(std::string_view raw) {
  if (raw.data() == nullptr || raw == "null") return -1;
  if (raw == "true") return 1;
  if (raw == "false") return 0;
  return -2;
}

// A member's value as a string into `out`: nullptr, or why not (`missing` when absent).
const char* stringOf(std::string_view raw, std::span<char> out, const char* missing) {
  if (raw.data() == nullptr) return missing;
  JsonReader r{raw};
  if (const char* why = r.string(out)) return why;
  return nullptr;
}

const char* readJoin(std::string_view payload, const Members& m, MqttRequest& r) {
  JsonReader plain{payload};
  // A bare boolean is tried before the members, since such a payload has none. end() then refuses
  // text after it, as in "true x".
  if (const int b = plain.boolean(); b >= 0) {
    if (!plain.end()) return "not JSON";
    r.valueForm = true;
    // join is 0 to close, MQTT_JOIN_OPEN to open with no time given, or else the seconds asked
    // for. valueForm keeps the form of the request for mqttRequestData.
    r.join = b == 1 ? MQTT_JOIN_OPEN : 0;
    return nullptr;
  }
  if (m.count == 0 && payload.find('{') == std::string_view::npos)
    return "expected {\"time\": S} (0 closes), true or false";
  // Opening through one router is zigbee2mqtt's; here the coordinator alone lets taps join.
  const std::string_view device = m["device"];
  if (device.data() != nullptr && device != "null")
    return "\"device\" is not taken: joining opens at the coordinator";
  const int value = boolOf(m["value"]);
  if (value == -2) return "\"value\" must be true or false";
  // -1 stands for no time given. Unlike "value" and "device", a "time" of null does not count as
  // absent: number finds no digits in it and the request is refused.
  long time = -1;
  if (const std::string_view t = m["time"]; t.data() != nullptr) {
    JsonReader n{t};
    if (!n.number(time) || !n.end() || time < 0 || time > JOIN_TIME_MAX)
      return "\"time\" must be a whole number of seconds from 0 to 254";
  }
  if (value >= 0) {
    r.valueForm = true;
    if (value == 0) {
      // Closing takes no time at all, so even {"value": false, "time": 0} is refused.
      if (time >= 0) return "\"time\" goes only with \"value\": true";
      r.join = 0;
      return nullptr;
    }
    // With "value": true a time of 0 would contradict it; on its own {"time": 0} is the way to
    // close and is handled further down.
    if (time == 0) return "\"time\" must be a whole number of seconds from 1 to 254";
    r.join = time > 0 ? static_cast<int>(time) : MQTT_JOIN_OPEN;
    return nullptr;
  }
  if (time < 0) return "\"time\" is missing";
  r.join = static_cast<int>(time);
  return nullptr;
}

// A plain text payload as an id: printable ASCII without blanks at either end.
const char* plainId(std::string_view payload, MqttRequest& r) {
  while (!payload.empty() && (payload.front() == ' ' || payload.front() == '\n'))
    payload.remove_prefix(1);
  while (!payload.empty() &&
         (payload.back() == ' ' || payload.back() == '\n' || payload.back() == '\r'))
    payload.remove_suffix(1);
  if (payload.empty()) return "expected a name or address, or {\"id\": ID}";
  if (payload.size() >= r.id.size()) return "a text is too long";
  for (char c : payload)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      return "expected a name or address, or {\"id\": ID}";
  // No terminator is copied: r.id must still be as mqttReadRequest reset it, and the size test
  // above leaves the last place free.
  std::memcpy(r.id.data(), payload.data(), payload.size());
  return nullptr;
}

const char* readRemove(std::string_view payload, const Members& m, bool object, MqttRequest& r) {
  if (!object) {
    JsonReader q{payload};
    q.blanks();
    // A quoted payload is read as a JSON string, so "Desk" with its quotes and plain Desk give the
    // same id.
    if (q.at < payload.size() && payload[q.at] == '"') {
      if (const char* why = q.string(r.id)) return why;
      return q.end() ? nullptr : "not JSON";
    }
    return plainId(payload, r);
  }
  if (const char* why = stringOf(m["id"], r.id, "expected {\"id\": ID}")) return why;
  const int force = boolOf(m["force"]);
  const int block = boolOf(m["block"]);
  if (force == -2 || block == -2) return "\"force\" and \"block\" must be true or false";
  // Absent and null are both -1 in boolOf and so count as false.
  r.force = force == 1;
  r.block = block == 1;
  // No list of refused addresses is kept: a removed tap may pair again when joining is open.
  if (r.block) return "\"block\" is not taken: a removed tap can pair again while joining is open";
  return nullptr;
}

const char* readRename(const Members& m, MqttRequest& r) {
  constexpr const char* SHAPE =
      "expected {\"from\": ID, \"to\": NAME} or {\"last\": true, \"to\": NAME}";
  const int last = boolOf(m["last"]);
  const int ha = boolOf(m["homeassistant_rename"]);
  if (last == -2 || ha == -2) return "\"last\" and \"homeassistant_rename\" must be true or false";
  r.last = last == 1;
  r.haRename = ha == 1;
  // With "last": true no tap is named and id stays empty here; mqttRequestData prints whatever id
  // holds when it is called. "from" is refused even when it is null, since its presence is what is
  // tested.
  if (r.last) {
    if (m["from"].data() != nullptr) return "\"from\" goes not with \"last\": true";
  } else if (const char* why = stringOf(m["from"], r.id, SHAPE)) {
    return why;
  }
  return stringOf(m["to"], r.to, SHAPE);
}

}  // namespace

// Returns nullptr with r filled, or the text for an error answer. The transaction is taken before
// the request itself is judged, so that a refusal can still carry it; a payload that is no valid
// object yields none.
const char* mqttReadRequest(MqttRequestKind kind, std::string_view payload, MqttRequest& r) {
  r = MqttRequest{};
  Members m;
  JsonReader probe{payload};
  probe.blanks();
  // The first character that is not blank decides: '{' commits the payload to being an object, and
  // anything else is left to the plain forms, which PermitJoin and Remove have and Rename has not.
  const bool object = probe.at < payload.size() && payload[probe.at] == '{';
  if (object) {
    if (const char* why = readObject(payload, m)) return why;
    if (const std::string_view t = m["transaction"]; t.data() != nullptr) {
      if (t.size() >= r.transaction.size()) return "\"transaction\" is too long";
      // Kept as its JSON text, quotes included, so that mqttAnswer can put it back as it came, be
      // it a string or a number.
      std::memcpy(r.transaction.data(), t.data(), t.size());
    }
  }
  const char* why = nullptr;
  switch (kind) {
    case MqttRequestKind::PermitJoin:
      why = readJoin(payload, m, r);
      break;
    case MqttRequestKind::Remove:
      why = readRemove(payload, m, object, r);
      break;
    case MqttRequestKind::Rename:
      why = object ? readRename(m, r)
                   : "expected {\"from\": ID, \"to\": NAME} or {\"last\": true, \"to\": NAME}";
      break;
  }
  if (why != nullptr) {
    // A refused request must not leave half-read fields behind, so everything but the transaction
    // is cleared.
    const auto transaction = r.transaction;
    r = MqttRequest{};
    r.transaction = transaction;
  }
  return why;
}

std::size_t mqttRequestData(std::span<char> out, MqttRequestKind kind, const MqttRequest& r) {
  Out o{out};
  const auto yes = [](bool b) { return b ? "true" : "false"; };
  switch (kind) {
    case MqttRequestKind::PermitJoin:
      // Repeats the request in the form it came in: {"time": 60} is given back as such, and a
      // "value" request gets a time only when join is neither 0 nor MQTT_JOIN_OPEN.
      if (!r.valueForm) {
        o.fmt("{\"time\": %d}", r.join);
      } else if (r.join == 0 || r.join == MQTT_JOIN_OPEN) {
        o.fmt("{\"value\": %s}", yes(r.join != 0));
      } else {
        o.fmt("{\"value\": true, \"time\": %d}", r.join);
      }
      break;
    case MqttRequestKind::Rename:
      o.raw("{\"from\": ");
      o.str(r.id.data());
      o.raw(", \"to\": ");
      o.str(r.to.data());
      o.fmt(", \"homeassistant_rename\": %s}", yes(r.haRename));
      break;
    case MqttRequestKind::Remove:
      o.raw("{\"id\": ");
      o.str(r.id.data());
      o.fmt(", \"force\": %s, \"block\": %s}", yes(r.force), yes(r.block));
      break;
  }
  return o.done();
}

// data and transaction are copied unescaped and must already be JSON, while why is plain text that
// str quotes. A null why means success; with an error, data is ignored and an empty object stands
// in its place.
std::size_t mqttAnswer(std::span<char> out, const char* why, std::string_view data,
                       std::string_view transaction) {
  Out o{out};
  if (why == nullptr) {
    o.raw("{\"status\": \"ok\", \"data\": ");
    o.raw(data.empty() ? std::string_view("{}") : data);
  } else {
    o.raw("{\"status\": \"error\", \"data\": {}, \"error\": ");
    o.str(why);
  }
  if (!transaction.empty()) {
    o.raw(", \"transaction\": ");
    o.raw(transaction);
  }
  o.raw("}");
  return o.done();
}

std::size_t mqttJoinedEvent(std::span<char> out, const char* addr, std::string_view name) {
  Out o{out};
  o.fmt("{\"type\": \"device_joined\", \"data\": {\"ieee_address\": \"%s\", \"name\": ", addr);
  o.str(name);
  // zigbee2mqtt's clients read the name as friendly_name.
  o.raw(", \"friendly_name\": ");
  o.str(name);
  o.raw("}}");
  return o.done();
}
