// The texts of MQTT publishing, as pure functions of values: the broker URL, topics, the tap
// state and the Home Assistant discovery payloads.  No I/O, so tests feed them values directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

#include "app/taps.h"

inline constexpr std::size_t MQTT_HOST_MAX = 256;
inline constexpr std::size_t MQTT_USER_MAX = 128;
inline constexpr std::size_t MQTT_PREFIX_MAX = 64;
inline constexpr std::size_t MQTT_TOPIC_MAX = 256;     // longer than any prefix plus suffix
inline constexpr std::size_t MQTT_PAYLOAD_MAX = 1024;  // a discovery payload with a long prefix
inline constexpr std::size_t MQTT_ADDR_TEXT = 17;      // 16 hex digits and the NUL

struct MqttUrl {
  bool tls = false;
  std::array<char, MQTT_HOST_MAX> host{};  // without the brackets of an IPv6 literal
  std::array<char, MQTT_USER_MAX> user{};  // "" when none
  int port = 0;
};

// Reads "mqtt://[USER@]HOST[:PORT]" or "mqtts://..." (ports 1883 and 8883 by default; one
// trailing '/' allowed).  nullptr on success, else the reason, a constant text that never quotes
// the URL (a mistyped URL may hold a password).
const char* mqttParseUrl(std::string_view text, MqttUrl& url);

// A topic prefix: 1..63 characters, no '+', '#', quote, backslash or control character, not
// starting or ending with '/'.
bool mqttPrefixValid(std::string_view prefix);

// The 16 upper-case hex digits of an 8-byte address, NUL-terminated.
std::array<char, MQTT_ADDR_TEXT> mqttAddrText(const uint8_t* addr);

// Appends `bytes` to out[len..] as the inside of a JSON string: quotes, backslashes and control
// characters escaped, byte sequences that are not UTF-8 replaced by U+FFFD.  Returns the new
// length, or out.size() when it does not fit (the caller then drops the text).
std::size_t mqttJsonString(std::span<char> out, std::size_t len, std::string_view bytes);

// "YYYY-MM-DDThh:mm:ss+hh:mm" of the local time `t` (27 bytes with the NUL at most).
std::array<char, 32> mqttIsoTime(std::time_t t);

// The latest readings of one tap; a value not received yet has its has_ flag false.
struct MqttTapValues {
  std::array<bool, READING_COUNT> has{};  // indexed by ReadingId
  std::array<double, READING_COUNT> value{};
  std::time_t last_seen = 0;
};

// The state object of a tap into `out`: its length, or 0 when it does not fit.
std::size_t mqttStatePayload(std::span<char> out, std::string_view name, const MqttTapValues& v);

// The sensors of a tap: the announced readings, in table order.
inline constexpr int MQTT_SENSORS = ANNOUNCED_READINGS;

// Topic "D/sensor/vantor_tap_ADDR/<sensor>/config" of sensor `k` (announcedReading(k)); its
// length, 0 when it does not fit.
std::size_t mqttDiscoveryTopic(std::span<char> out, std::string_view discovery_prefix,
                               const char* addr, int k);

// The discovery payload of sensor `k` of the tap `addr` named `name`, behind the coordinator
// `bridge` (16 hex digits); its length, 0 when it does not fit.
std::size_t mqttDiscoveryPayload(std::span<char> out, std::string_view prefix, const char* addr,
                                 std::string_view name, const char* bridge, int k);

// What a permit_join request asks: 255 open as the J key does ("true", {"value": true}), 1..254
// open for that many seconds ({"value": true, "time": S}), 0 close ("false", {"value": false}),
// or -1 with the reason in `why` for anything else.
inline constexpr int MQTT_JOIN_OPEN = 255;
int mqttPermitJoin(std::string_view payload, const char*& why);

// {"type": "device_joined", "data": {"ieee_address": ADDR, "name": NAME}} into `out`: its length,
// or 0 when it does not fit.
std::size_t mqttJoinedEvent(std::span<char> out, const char* addr, std::string_view name);

// {"status": "ok"}, or {"status": "error", "error": WHY} when `why` is not null: its length, or
// 0 when it does not fit.
std::size_t mqttResponse(std::span<char> out, const char* why);

// A rename or remove request's texts: `id` the tap (an address or a name), `to` the new name.
// Each text is a JSON string without NUL, cut to nothing: one longer than MQTT_REQUEST_TEXT - 1
// bytes is refused.
inline constexpr std::size_t MQTT_REQUEST_TEXT = 32;
struct MqttDeviceRequest {
  std::array<char, MQTT_REQUEST_TEXT> id{};
  std::array<char, MQTT_REQUEST_TEXT> to{};
};

// {"from": ID, "to": NAME}: nullptr with `r` filled, or the reason it is refused.
const char* mqttRenameRequest(std::string_view payload, MqttDeviceRequest& r);

// {"id": ID}: nullptr with r.id filled, or the reason it is refused.
const char* mqttRemoveRequest(std::string_view payload, MqttDeviceRequest& r);

// {"status": "ok", "data": {"from": FROM, "to": TO}} into `out`: its length, or 0 when it does
// not fit.
std::size_t mqttRenameAnswer(std::span<char> out, std::string_view from, std::string_view to);

// {"status": "ok", "data": {"id": ID}} into `out`: its length, or 0 when it does not fit.
std::size_t mqttRemoveAnswer(std::span<char> out, std::string_view id);
