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
inline constexpr std::size_t MQTT_PAYLOAD_MAX = 2048;  // every tap in P/bridge/devices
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

// One Home Assistant entity: where its discovery configuration goes
// ("D/<component>/<node>/<objectId>/config") and what it shows.
struct MqttEntity {
  const char* component;    // "sensor", "binary_sensor", "button"
  const char* objectId;     // also the state key a tap's entity reads
  const Reading* reading;   // its row of READINGS; nullptr for none
  const char* title;        // entity name, shown after the device's
  const char* unit;         // nullptr: none
  const char* deviceClass;  // nullptr: none
  const char* stateClass;   // nullptr: none
  const char* category;     // entity category; nullptr: none
};

// A tap's entities: the announced readings in table order, then the time it was last heard.  The
// one list that both announcing and clearing a tap's retained configurations walk.
inline constexpr int MQTT_TAP_ENTITIES = ANNOUNCED_READINGS + 1;
inline constexpr std::array<MqttEntity, MQTT_TAP_ENTITIES> MQTT_TAP_ENTITY = [] {
  std::array<MqttEntity, MQTT_TAP_ENTITIES> e{};
  std::size_t n = 0;
  for (const Reading& r : READINGS) {
    if (r.title == nullptr) continue;
    e[n++] = {"sensor", r.key, &r, r.title, r.unit, r.deviceClass, r.stateClass, r.category};
  }
  e[n] = {"sensor", "last_seen", nullptr, "Last seen", nullptr, "timestamp", nullptr, "diagnostic"};
  return e;
}();

// Whether the state of `v` carries the key that tap entity `k` reads: only then is it announced.
bool mqttEntityKnown(const MqttTapValues& v, int k);

// Topic "D/<component>/vantor_tap_ADDR/<objectId>/config" of tap entity `k`; its length, 0 when
// it does not fit.
std::size_t mqttDiscoveryTopic(std::span<char> out, std::string_view discovery_prefix,
                               const char* addr, int k);

// The discovery payload of tap entity `k` of the tap `addr` named `name`, behind the coordinator
// `bridge` (16 hex digits); its length, 0 when it does not fit.
std::size_t mqttDiscoveryPayload(std::span<char> out, std::string_view prefix, const char* addr,
                                 std::string_view name, const char* bridge, int k);

// The coordinator's entities: the radio's connectivity, the joining state and (with commands)
// the button that opens joining.
enum class MqttBridgeEntity { Radio, Joining, PermitJoin };
inline constexpr int MQTT_BRIDGE_ENTITIES = 3;

// Topic "D/<component>/vantor_tap_bridge_ADDR/<objectId>/config" of bridge entity `k`; its
// length, 0 when it does not fit.
std::size_t mqttBridgeDiscoveryTopic(std::span<char> out, std::string_view discovery_prefix,
                                     const char* bridge, MqttBridgeEntity k);

// The discovery payload of bridge entity `k` of the coordinator `bridge`; its length, 0 when it
// does not fit.
std::size_t mqttBridgeDiscoveryPayload(std::span<char> out, std::string_view prefix,
                                       const char* bridge, MqttBridgeEntity k);

// {"version": V, "coordinator": {"ieee_address": ADDR}, "prefix": P, "permit_join": B}: its
// length, 0 when it does not fit.
std::size_t mqttBridgeInfo(std::span<char> out, std::string_view prefix, const char* bridge,
                           bool permit_join);

// One tap as P/bridge/devices lists it.
struct MqttDevice {
  const char* addr;  // 16 hex digits
  std::string_view name;
  std::time_t last_seen;  // 0: not heard since start (null in the list)
  bool available;
};

// [{"ieee_address": ADDR, "name": N, "last_seen": T or null, "available": B}, ...]: its length,
// 0 when it does not fit.
std::size_t mqttBridgeDevices(std::span<char> out, std::span<const MqttDevice> devices);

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
