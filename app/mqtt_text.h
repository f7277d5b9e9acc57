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

// A console line of the connection: "YYYY/MM/DD hh:mm:ss " of the local time `said` (the time
// stamp of every console line), then `text`; cut to fit `out`, NUL-terminated.  Its length.
std::size_t mqttConsoleLine(std::span<char> out, std::time_t said, const char* text);

// The latest readings of one tap; a value not received yet has its has_ flag false.
struct MqttTapValues {
  std::array<bool, READING_COUNT> has{};  // indexed by ReadingId
  std::array<double, READING_COUNT> value{};
  std::time_t last_seen = 0;
};

// The values of the last whole line of a tap log ("YYYY/MM/DD,hh:mm, power, energy, elapsed",
// power -1 while not read) into `v`, last_seen the start of that minute in local time.  `tail` is
// the log's end, `whole` true when it is the whole log (else its first line may be cut).  False,
// with `v` untouched, when there is no such line.
bool mqttLogValues(std::string_view tail, bool whole, MqttTapValues& v);

// The state object of a tap into `out`: its length, or 0 when it does not fit.
std::size_t mqttStatePayload(std::span<char> out, std::string_view name, const MqttTapValues& v);

// One Home Assistant entity: where its discovery configuration goes
// ("D/<component>/<node>/<objectId>/config") and what it shows.
struct MqttEntity {
  const char* component;    // "sensor", "binary_sensor", "switch"
  const char* objectId;     // of its topic and unique id
  const char* key;          // the state key a tap's entity reads
  const Reading* reading;   // its row of READINGS; nullptr for none
  const char* title;        // entity name, shown after the device's
  const char* unit;         // nullptr: none
  const char* deviceClass;  // nullptr: none
  const char* stateClass;   // nullptr: none
  const char* category;     // entity category; nullptr: none
  // Its template gives nothing (which Home Assistant ignores) when the state lacks the key: a
  // value the tap log does not keep, so a restart may announce it before it is read again.
  bool mayLack = false;
};

// A tap's entities: the announced readings in table order, then the time it was last heard.  The
// one list that both announcing and clearing a tap's retained configurations walk.
inline constexpr int MQTT_TAP_ENTITIES = ANNOUNCED_READINGS + 1;
inline constexpr std::array<MqttEntity, MQTT_TAP_ENTITIES> MQTT_TAP_ENTITY = [] {
  std::array<MqttEntity, MQTT_TAP_ENTITIES> e{};
  std::size_t n = 0;
  for (const Reading& r : READINGS) {
    if (r.title == nullptr) continue;
    // The metering time's entity keeps the id it had before its key was renamed (zigbee2mqtt's
    // "elapsed" is something else), so Home Assistant keeps the entity and its history.
    const char* id = r.id == ReadingId::Elapsed ? "elapsed" : r.key;
    const bool logged = r.id == ReadingId::Energy || r.id == ReadingId::Elapsed;
    e[n++] = {"sensor",      id,           r.key,      &r,     r.title, r.unit,
              r.deviceClass, r.stateClass, r.category, !logged};
  }
  e[n] = {"sensor", "last_seen", "last_seen", nullptr,      "Last seen",
          nullptr,  "timestamp", nullptr,     "diagnostic", false};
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
// the switch that opens and closes joining, with the seconds left as its attribute.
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

// The topic of the open-only button of earlier versions, which the switch replaced: cleared at
// every connect.  Its length, 0 when it does not fit.
std::size_t mqttRetiredButtonTopic(std::span<char> out, std::string_view discovery_prefix,
                                   const char* bridge);

// {"version": V, "coordinator": {"ieee_address": ADDR}, "prefix": P, "permit_join": B} with
// "permit_join_timeout": S when `seconds_left` > 0 (a timed window): its length, 0 when it does
// not fit.
std::size_t mqttBridgeInfo(std::span<char> out, std::string_view prefix, const char* bridge,
                           bool permit_join, int seconds_left = 0);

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

inline constexpr int MQTT_JOIN_OPEN = 255;

// A request to P/bridge/request/<name>, in the forms of zigbee2mqtt's API.
enum class MqttRequestKind { PermitJoin, Rename, Remove };
inline constexpr std::size_t MQTT_REQUEST_TEXT = 32;     // an id or name with its NUL
inline constexpr std::size_t MQTT_TRANSACTION_MAX = 64;  // a transaction's JSON text with its NUL
struct MqttRequest {
  std::array<char, MQTT_TRANSACTION_MAX> transaction{};  // as sent, echoed; "" for none
  // permit_join: MQTT_JOIN_OPEN as the J key (true, {"value": true}), 1..254 s ({"time": S},
  // {"value": true, "time": S}), 0 closed ({"time": 0}, false, {"value": false}).
  int join = -1;
  bool valueForm = false;  // asked as true/false or with "value"
  // device/rename: `id` the tap ("from"), or `last` for the one paired last; `to` its new name.
  // device/remove: `id` the tap; `force` and `block` as asked.  An id is a name, 16 hex digits
  // or 0x and 16 hex digits.
  std::array<char, MQTT_REQUEST_TEXT> id{};
  std::array<char, MQTT_REQUEST_TEXT> to{};
  bool last = false, haRename = false, force = false, block = false;
};

// Reads a request of `kind`: nullptr with `r` filled, or why it is refused (with r.transaction
// still filled when the payload was a JSON object that carried one).  Unknown members are
// ignored, as zigbee2mqtt does.
const char* mqttReadRequest(MqttRequestKind kind, std::string_view payload, MqttRequest& r);

// The "data" object of the answer that a request taken as `r` gets when done: permit_join
// {"time": S} (or {"value": B[, "time": S]} in the older form), rename {"from": ID, "to": NAME,
// "homeassistant_rename": B}, remove {"id": ID, "force": B, "block": B}.  Its length, 0 when it
// does not fit.
std::size_t mqttRequestData(std::span<char> out, MqttRequestKind kind, const MqttRequest& r);

// {"status": "ok", "data": DATA} when `why` is null (`data` a JSON object; "" for {}), else
// {"status": "error", "data": {}, "error": WHY}; then "transaction": T when `transaction` is not
// empty.  Its length, 0 when it does not fit.
std::size_t mqttAnswer(std::span<char> out, const char* why, std::string_view data,
                       std::string_view transaction);

// {"type": "device_joined", "data": {"ieee_address": ADDR, "name": NAME, "friendly_name": NAME}}
// into `out`: its length, or 0 when it does not fit.
std::size_t mqttJoinedEvent(std::span<char> out, const char* addr, std::string_view name);
