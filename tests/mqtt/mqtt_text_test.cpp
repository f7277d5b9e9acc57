// The pure texts of MQTT publishing: broker URLs, JSON strings, the state and discovery payloads.
#include "app/mqtt_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <string>

namespace {

TEST(MqttUrl, GoodForms) {
  struct Case {
    const char* text;
    bool tls;
    const char* host;
    const char* user;
    int port;
  } cases[] = {
      {"mqtt://localhost", false, "localhost", "", 1883},
      {"mqtt://broker.lan:1884/", false, "broker.lan", "", 1884},
      {"mqtts://ha@10.0.0.2", true, "10.0.0.2", "ha", 8883},
      {"mqtts://ha-user@[::1]:8884", true, "::1", "ha-user", 8884},
      {"mqtt://u@h:65535", false, "h", "u", 65535},
  };
  for (const Case& c : cases) {
    // A fresh value for each case, so a field the parser forgot to set cannot pass on what the
    // previous URL left there.
    MqttUrl u;
    // The parser returns the reason for a refusal, so a null pointer is success.
    EXPECT_EQ(mqttParseUrl(c.text, u), nullptr) << c.text;
    EXPECT_EQ(u.tls, c.tls) << c.text;
    EXPECT_STREQ(u.host.data(), c.host) << c.text;
    EXPECT_STREQ(u.user.data(), c.user) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
  }
}

// The edges of the accepted range: ports 0 and 65536 are just outside it, and an empty host, an
// empty user, a path, a password, a space or an unclosed bracket each refuse the whole URL.
TEST(MqttUrl, BadFormsAreRefusedWithoutQuotingThem) {
  const char* cases[] = {"",
                         "http://h",
                         "mqtt://",
                         "mqtt://:1883",
                         "mqtt://h:",
                         "mqtt://h:0",
                         "mqtt://h:65536",
                         "mqtt://h:12x",
                         "mqtt://h:1234567",
                         "mqtt://h/topic",
                         "mqtt://@h",
                         "mqtt://user:secret@h",
                         "mqtt://bad host",
                         "mqtt://[::1",
                         "mqtt://[::1]x"};
  for (const char* text : cases) {
    MqttUrl u;
    const char* why = mqttParseUrl(text, u);
    // This has to stop the test rather than only record a failure, because strstr on the next line
    // may not be given a null pointer.
    ASSERT_NE(why, nullptr) << text;
    // It matters for the user:secret case: the reason may say what is wrong but must not repeat
    // the password.
    EXPECT_EQ(std::strstr(why, "secret"), nullptr) << text;
  }
}

TEST(MqttPrefix, Validity) {
  EXPECT_TRUE(mqttPrefixValid("vantor_tap"));
  EXPECT_TRUE(mqttPrefixValid("home/kitchen"));
  // A + or # is a wildcard in MQTT subscriptions, and a slash at either end would make an empty
  // topic level. Quotes, backslashes and control characters are refused too; a slash in the middle
  // is fine.
  for (const char* bad : {"", "a/+/b", "a#", "/a", "a/", "q\"uote", "back\\slash", "tab\there"})
    EXPECT_FALSE(mqttPrefixValid(bad)) << bad;
  // A prefix of exactly MQTT_PREFIX_MAX characters is already too long, so the limit itself is
  // excluded.
  EXPECT_FALSE(mqttPrefixValid(std::string(MQTT_PREFIX_MAX, 'a')));
}

// Runs mqttJsonString on a buffer of the given room and returns the escaped text. The result has
// no surrounding quotes; whoever builds the payload adds them.
std::string json(std::string_view bytes, std::size_t room = 256) {
  std::string out(room, '\0');
  // Writing starts at position 0, so the returned end position is also the length of the text.
  const std::size_t n = mqttJsonString(std::span<char>(out.data(), out.size()), 0, bytes);
  // An end position equal to the size counts as no room too, so a text that would fill the buffer
  // to its last byte is not accepted as a result.
  if (n >= out.size()) return "<no room>";
  return out.substr(0, n);
}

TEST(MqttJson, StringsAreEscapedAndMadeUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"fridge", "fridge"},
      {"t\"v\\", "t\\\"v\\\\"},
      {"a\nb\x01", "a\\u000Ab\\u0001"},
      {"K\xC3\xBC"
       "che",
       "K\xC3\xBC"
       "che"},                                                   // ü stays
      {"k\xE9ttle", "k\xEF\xBF\xBDttle"},                        // Latin-1 é
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong NUL
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"ab\xE6\x97", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut by the 8-character name limit
      {"\xF0\x9F\x94\x8C", "\xF0\x9F\x94\x8C"},      // a plug, 4 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(json(c.in), c.out) << c.in;
  // Six letters need more than six bytes of room, which pins down the boundary tested in the
  // helper.
  EXPECT_EQ(json("abcdef", 6), "<no room>");
}

TEST(MqttPayload, StateLeavesOutValuesNotReceived) {
  std::array<char, MQTT_PAYLOAD_MAX> buf{};
  MqttTapValues v;
  // The has and value arrays are indexed by the reading's enum value, so both must be addressed
  // with the same index.
  const auto at = [](ReadingId id) { return static_cast<std::size_t>(id); };
  // Only has decides whether a reading is written; a value without its flag would be left out.
  v.has[at(ReadingId::Energy)] = true;
  v.value[at(ReadingId::Energy)] = 12345;
  v.last_seen = 1700000000;
  std::size_t n = mqttStatePayload(buf, "tv", v);
  std::string s(buf.data(), n);
  // The match ends at the opening quote of last_seen, because the time after it is written with an
  // offset that depends on the time zone.
  EXPECT_NE(s.find("{\"name\": \"tv\", \"energy\": 12345, \"last_seen\": \""), std::string::npos)
      << s;
  EXPECT_EQ(s.find("power"), std::string::npos) << s;
  // Marks every reading as received; energy keeps the 12345 set above, so the second payload shows
  // old and new values together in their fixed order.
  v.has.fill(true);
  v.value[at(ReadingId::Power)] = 35.4;
  v.value[at(ReadingId::Elapsed)] = 67890;
  v.value[at(ReadingId::Temperature)] = 21.5;
  n = mqttStatePayload(buf, "tv", v);
  s.assign(buf.data(), n);
  // Not "elapsed": zigbee2mqtt's clients take that for the milliseconds since the last message.
  EXPECT_NE(s.find("\"power\": 35.4, \"energy\": 12345, \"metering_seconds\": 67890, "
                   "\"temperature\": 21.5"),
            std::string::npos)
      << s;
  // With too little room the result is 0 and not a shortened text, so a caller can never mistake
  // half an object for a payload.
  std::array<char, 40> small{};
  EXPECT_EQ(mqttStatePayload(small, "tv", v), 0u);
}

TEST(MqttPayload, LastSeenIsIsoWithOffset) {
  // The text is copied into a string within this statement, because the array returned by
  // mqttIsoTime is a temporary that ends with it.
  const std::string t = mqttIsoTime(1700000000).data();
  // The pattern accepts any offset, so the test checks the shape and passes in whatever time zone
  // it runs.
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << t;
}

TEST(MqttPayload, DiscoveryTopicsAndFields) {
  std::array<char, MQTT_TOPIC_MAX> topic{};
  std::array<char, MQTT_PAYLOAD_MAX> buf{};
  // The rows must stand in the order of the entity table, since the loop pairs them by index
  // alone.
  struct Entity {
    const char* id;
    const char* category;  // "" for none
    // Power and temperature carry a default because the state leaves out readings not received,
    // and a template reading a missing key needs something to fall back on. The elapsed entity
    // keeps its id but reads the key metering_seconds, the name the state payload uses.
    const char* read;      // what its template reads
  } entities[] = {{"power", "", "power | default('')"},
                  {"energy", "", "energy"},
                  {"elapsed", "diagnostic", "metering_seconds"},
                  {"temperature", "", "temperature | default('')"},
                  {"last_seen", "diagnostic", "last_seen"}};
  // Stops here if the table grows or shrinks, since the loop below would otherwise index past the
  // five rows.
  ASSERT_EQ(MQTT_TAP_ENTITIES, 5);
  for (int k = 0; k < MQTT_TAP_ENTITIES; ++k) {
    const Entity& e = entities[k];
    ASSERT_GT(mqttDiscoveryTopic(topic, "homeassistant", "0013A20040B18D57", k), 0u);
    // The topic is read up to its terminator, unlike the payloads, which are cut by the returned
    // length. The same buffer serves each round, so a missing terminator could show the tail of a
    // longer earlier topic.
    EXPECT_EQ(std::string(topic.data()),
              std::string("homeassistant/sensor/vantor_tap_0013A20040B18D57/") + e.id + "/config");
    const std::size_t n = mqttDiscoveryPayload(buf, "vantor_tap", "0013A20040B18D57", "fridge",
                                               "0013A20040B4A3C1", k);
    ASSERT_GT(n, 0u);
    const std::string s(buf.data(), n);
    EXPECT_NE(s.find(std::string("\"unique_id\": \"vantor_tap_0013A20040B18D57_") + e.id),
              std::string::npos);
    EXPECT_NE(s.find(std::string("\"value_template\": \"{{ value_json.") + e.read + " }}\""),
              std::string::npos)
        << s;
    // Not shown as current while the bridge, the radio or the tap is gone.
    EXPECT_NE(s.find("\"availability\": [{\"topic\": \"vantor_tap/bridge/state\"}, "
                     "{\"topic\": \"vantor_tap/bridge/radio\", \"payload_available\": \"ON\", "
                     "\"payload_not_available\": \"OFF\"}, "
                     "{\"topic\": \"vantor_tap/0013A20040B18D57/availability\"}], "
                     "\"availability_mode\": \"all\""),
              std::string::npos)
        << s;
    // This must be the same text as the identifiers of the bridge device, checked in the bridge
    // test below; it is what links a tap to its bridge.
    EXPECT_NE(s.find("\"via_device\": \"vantor_tap_bridge_0013A20040B4A3C1\""), std::string::npos);
    EXPECT_NE(s.find("\"origin\": {\"name\": \"vantor_tap\", \"sw_version\": \""),
              std::string::npos);
    // Compares presence in both directions: the key must be there for a diagnostic entity and must
    // be absent, not empty, for the others.
    EXPECT_EQ(s.find("entity_category") != std::string::npos, e.category[0] != '\0') << s;
    if (e.category[0] != '\0') {
      EXPECT_NE(s.find(std::string("\"entity_category\": \"") + e.category + "\""),
                std::string::npos);
    }
  }
  std::array<char, 100> small{};
  EXPECT_EQ(mqttDiscoveryPayload(small, "p", "0013A20040B18D57", "n", "0013A20040B4A3C1", 0), 0u);
  // The index one past the last entity gives 0 instead of reading beyond the table.
  EXPECT_EQ(mqttDiscoveryTopic(topic, "homeassistant", "0013A20040B18D57", MQTT_TAP_ENTITIES), 0u);
}

// An entity is announced only once the state carries its key.
TEST(MqttPayload, EntityKnownOnlyWithItsValue) {
  MqttTapValues v;
  // With nothing received no entity is known, not even the one for last_seen, whose time is still
  // unset.
  for (int k = 0; k < MQTT_TAP_ENTITIES; ++k) EXPECT_FALSE(mqttEntityKnown(v, k)) << k;
  v.last_seen = 1700000000;
  v.has[static_cast<std::size_t>(ReadingId::Energy)] = true;
  v.has[static_cast<std::size_t>(ReadingId::Power)] = true;
  // The flag for power is set but its value is not a number, so the flag alone must not make the
  // entity known.
  v.value[static_cast<std::size_t>(ReadingId::Power)] = std::nan("");  // left out of the state
  for (int k = 0; k < MQTT_TAP_ENTITIES; ++k) {
    const MqttEntity& e = MQTT_TAP_ENTITY[static_cast<std::size_t>(k)];
    // An entity without a reading counts as known here because last_seen was set above. Of those
    // with a reading only energy qualifies: power is NaN, and the others were never flagged.
    const bool want = e.reading == nullptr || e.reading->id == ReadingId::Energy;
    EXPECT_EQ(mqttEntityKnown(v, k), want) << e.objectId;
  }
}

TEST(MqttPayload, BridgeDeviceEntitiesInfoAndDevices) {
  std::array<char, MQTT_TOPIC_MAX> topic{};
  std::array<char, MQTT_PAYLOAD_MAX> buf{};
  const char* b = "0013A20040B4A3C1";
  struct Case {
    MqttBridgeEntity k;
    const char* topic;
    // The switch sends its commands as JSON inside a JSON string, hence the escaped quotes.
    // Undone, they are {"time": 254} and {"time": 0}, forms that mqttReadRequest takes: 254 is the
    // longest time allowed and 0 closes.
    const char* has;
  } cases[] = {
      {MqttBridgeEntity::Radio, "ha/binary_sensor/vantor_tap_bridge_0013A20040B4A3C1/radio/config",
       "\"state_topic\": \"p/bridge/radio\""},
      {MqttBridgeEntity::Joining,
       "ha/binary_sensor/vantor_tap_bridge_0013A20040B4A3C1/joining/config",
       "\"state_topic\": \"p/bridge/info\""},
      {MqttBridgeEntity::PermitJoin,
       "ha/switch/vantor_tap_bridge_0013A20040B4A3C1/permit_join/config",
       "\"command_topic\": \"p/bridge/request/permit_join\", \"payload_on\": \"{\\\"time\\\": "
       "254}\", \"payload_off\": \"{\\\"time\\\": 0}\", \"state_on\": \"ON\", \"state_off\": "
       "\"OFF\", "
       "\"json_attributes_topic\": \"p/bridge/info\""},
  };
  for (const Case& c : cases) {
    ASSERT_GT(mqttBridgeDiscoveryTopic(topic, "ha", b, c.k), 0u);
    EXPECT_STREQ(topic.data(), c.topic);
    const std::size_t n = mqttBridgeDiscoveryPayload(buf, "p", b, c.k);
    ASSERT_GT(n, 0u);
    const std::string s(buf.data(), n);
    EXPECT_NE(s.find(c.has), std::string::npos) << s;
    EXPECT_NE(s.find("\"identifiers\": [\"vantor_tap_bridge_0013A20040B4A3C1\"]"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\"sw_version\": \""), std::string::npos) << s;
  }
  std::size_t n = mqttBridgeInfo(buf, "house/taps", b, true);
  // The whole text has to match, so an added or reordered key fails, while the version may be any
  // digits and dots. Without a timeout argument no permit_join_timeout appears.
  EXPECT_TRUE(std::regex_match(std::string(buf.data(), n),
                               std::regex(R"(\{"version": "[0-9.]+", "coordinator": )"
                                          R"(\{"ieee_address": "0013A20040B4A3C1"\}, )"
                                          R"("prefix": "house/taps", "permit_join": true\})")))
      << buf.data();
  n = mqttBridgeInfo(buf, "p", b, true, 17);
  EXPECT_NE(std::string(buf.data(), n).find("\"permit_join\": true, \"permit_join_timeout\": 17}"),
            std::string::npos)
      << buf.data();
  // The same 17 seconds are passed with joining closed, and the timeout must then be dropped.
  n = mqttBridgeInfo(buf, "p", b, false, 17);
  EXPECT_EQ(std::string(buf.data(), n).find("timeout"), std::string::npos) << buf.data();

  // Eight taps with names that escape to their longest still fit.
  std::array<MqttDevice, TAP_MAX> devices{};
  for (MqttDevice& d : devices) d = {"0013A2004F003001", "\"\"\"\"\"\"\"\x01", 1700000000, true};
  // A last_seen of 0 stands for never heard and must come out as null, not as a date in 1970.
  devices[1].last_seen = 0;
  devices[1].available = false;
  n = mqttBridgeDevices(buf, devices);
  ASSERT_GT(n, 0u);
  const std::string s(buf.data(), n);
  EXPECT_EQ(s.front(), '[');
  EXPECT_EQ(s.back(), ']');
  EXPECT_NE(s.find("{\"ieee_address\": \"0013A2004F003001\", \"name\": "
                   "\"\\\"\\\"\\\"\\\"\\\"\\\"\\\"\\u0001\", \"last_seen\": null, "
                   "\"available\": false}"),
            std::string::npos)
      << s;
  // No devices still give a valid JSON array, the two bytes of [], so 0 remains free to mean no
  // room.
  EXPECT_EQ(mqttBridgeDevices(buf, std::span<const MqttDevice>()), 2u);
  std::array<char, 64> small{};
  EXPECT_EQ(mqttBridgeDevices(small, devices), 0u);
}

// Each request as zigbee2mqtt's clients send it, or the reason it is refused; then the "data"
// of its answer.
TEST(MqttRequest, ZigbeeToMqttFormsAreReadOrRefusedWithTheReason) {
  using K = MqttRequestKind;
  // Shared by the rename cases that lack a name or have the wrong form, so the expected wording
  // stands in one place.
  constexpr const char* kRenameShape =
      "expected {\"from\": ID, \"to\": NAME} or {\"last\": true, \"to\": NAME}";
  struct Case {
    K kind;
    // A payload may be JSON or, for Remove, a bare name. The name loses its trailing newline, and
    // a quoted one has its escapes undone. It is a std::string because some rows are built to hit
    // length limits, such as 32 letters for a name.
    std::string payload;
    const char* why;   // nullptr: taken
    // Written from the parsed request and not copied from the payload: unknown keys vanish,
    // defaults such as "force": false appear, and a rename of the last tap shows an empty "from".
    std::string data;  // of the answer when taken
    // Kept as raw JSON, quotes included, so "a1", 7 and {"n": [1, 2]} can go back in the form they
    // came. It is expected for some refusals too, such as a time of 255 with transaction 7.
    std::string transaction = "";
  } cases[] = {
      {K::PermitJoin, R"({"time": 20})", nullptr, R"({"time": 20})"},
      {K::PermitJoin, R"({"time": 0, "transaction": "a1"})", nullptr, R"({"time": 0})", R"("a1")"},
      {K::PermitJoin, R"({"time": 254, "device": null, "transaction": {"n": [1, 2]}})", nullptr,
       R"({"time": 254})", R"({"n": [1, 2]})"},
      {K::PermitJoin, "true", nullptr, R"({"value": true})"},
      {K::PermitJoin, " false ", nullptr, R"({"value": false})"},
      {K::PermitJoin, R"({"value": true, "time": 30})", nullptr, R"({"value": true, "time": 30})"},
      {K::PermitJoin, R"({"value": false})", nullptr, R"({"value": false})"},
      {K::PermitJoin, R"({"time": 255, "transaction": 7})",
       "\"time\" must be a whole number of seconds from 0 to 254", "", "7"},
      {K::PermitJoin, R"({"time": 2.5})",
       "\"time\" must be a whole number of seconds from 0 to 254", ""},
      {K::PermitJoin, R"({"value": true, "time": 0})",
       "\"time\" must be a whole number of seconds from 1 to 254", ""},
      {K::PermitJoin, R"({"value": false, "time": 30})", "\"time\" goes only with \"value\": true",
       ""},
      {K::PermitJoin, R"({"value": "yes"})", "\"value\" must be true or false", ""},
      {K::PermitJoin, R"({"transaction": 1})", "\"time\" is missing", "", "1"},
      {K::PermitJoin, R"({"time": 20, "device": "plug"})",
       "\"device\" is not taken: joining opens at the coordinator", ""},
      {K::PermitJoin, R"({"time": 20)", "not JSON", ""},
      {K::PermitJoin, "true false", "not JSON", ""},
      {K::PermitJoin, "../tap_list.txt", "expected {\"time\": S} (0 closes), true or false", ""},
      {K::Remove, "fridge", nullptr, R"({"id": "fridge", "force": false, "block": false})"},
      {K::Remove, "0x0013a2004f003001\n", nullptr,
       R"({"id": "0x0013a2004f003001", "force": false, "block": false})"},
      {K::Remove, R"("k\"ettle")", nullptr,
       R"({"id": "k\"ettle", "force": false, "block": false})"},
      {K::Remove, R"({"id": "fridge", "force": true, "transaction": 5})", nullptr,
       R"({"id": "fridge", "force": true, "block": false})", "5"},
      {K::Remove, R"({"id": "fridge", "block": true})",
       "\"block\" is not taken: a removed tap can pair again while joining is open", ""},
      {K::Remove, R"({"id": "fridge", "force": 1})",
       "\"force\" and \"block\" must be true or false", ""},
      {K::Remove, R"({})", "expected {\"id\": ID}", ""},
      {K::Remove, R"({"id": true})", "the values must be strings", ""},
      {K::Remove, R"({"id": "unclosed})", "not JSON", ""},
      {K::Remove, R"({"id": "a", "id": "b"})", "a key is given twice", ""},
      {K::Remove, "", "expected a name or address, or {\"id\": ID}", ""},
      {K::Remove, std::string(32, 'x'), "a text is too long", ""},
      {K::Rename,
       R"({"from": "0x0013a2004f003001", "to": "kitchen", "homeassistant_rename": true})", nullptr,
       R"({"from": "0x0013a2004f003001", "to": "kitchen", "homeassistant_rename": true})"},
      // Escapes are undone, so the checks of the name see the bytes it would have.
      {K::Rename, " {\n\"to\":\"\\u0041\\u00e9\" , \"from\" : \"f\\\"r\\/x\", \"extra\": [1]}\t",
       nullptr, "{\"from\": \"f\\\"r/x\", \"to\": \"A\xC3\xA9\", \"homeassistant_rename\": false}"},
      {K::Rename, R"({"last": true, "to": "lamp", "transaction": "t"})", nullptr,
       R"({"from": "", "to": "lamp", "homeassistant_rename": false})", R"("t")"},
      {K::Rename, R"({"last": true, "from": "a", "to": "b"})",
       "\"from\" goes not with \"last\": true", ""},
      {K::Rename, R"({"from": "a", "to": "b\u0000c"})", "a NUL in a string", ""},
      {K::Rename, R"({"from": "a", "to": "\ud83d\udd0c"})", "a surrogate escape in a string", ""},
      {K::Rename, R"({"from": "a", "to": "\q"})", "not JSON", ""},
      {K::Rename, "{\"from\": \"a\", \"to\": \"tab\there\"}", "not JSON", ""},
      {K::Rename, R"({"from": "a", "to": ")" + std::string(32, 'x') + "\"}", "a text is too long",
       ""},
      {K::Rename, R"({"from": "a", "to": 5})", "the values must be strings", ""},
      {K::Rename, R"({"from": "a"})", kRenameShape, ""},
      {K::Rename, R"({"from": "a", "to": "b"} x)", "not JSON", ""},
      {K::Rename, "\"kitchen\"", kRenameShape, ""},
      {K::Rename, R"({"from": "a", "to": "b", "transaction": ")" + std::string(70, 't') + "\"}",
       "\"transaction\" is too long", ""},
  };
  for (const Case& c : cases) {
    MqttRequest r;
    const char* why = mqttReadRequest(c.kind, c.payload, r);
    if (c.why == nullptr) {
      EXPECT_EQ(why, nullptr) << c.payload << ": " << why;
      std::array<char, 256> data{};
      // Passing the parsed request on to the answer checks reading and writing together, since a
      // wrongly read field shows in the data.
      const std::size_t n = mqttRequestData(data, c.kind, r);
      EXPECT_EQ(std::string(data.data(), n), c.data) << c.payload;
    } else {
      EXPECT_STREQ(why, c.why) << c.payload;
    }
    // Stands outside the branch because a refused request must also give back its transaction, or
    // an empty text if there was none or it was too long.
    EXPECT_EQ(std::string(r.transaction.data()), c.transaction) << c.payload;
  }
  // Checks the fields the answer's data does not show: a bare true is answered as {"value": true},
  // yet it must set join to MQTT_JOIN_OPEN, and last is not written out at all.
  MqttRequest r;
  ASSERT_EQ(mqttReadRequest(K::PermitJoin, "true", r), nullptr);
  EXPECT_EQ(r.join, MQTT_JOIN_OPEN);
  ASSERT_EQ(mqttReadRequest(K::PermitJoin, R"({"time": 20})", r), nullptr);
  EXPECT_EQ(r.join, 20);
  ASSERT_EQ(mqttReadRequest(K::Rename, R"({"last": true, "to": "lamp"})", r), nullptr);
  EXPECT_TRUE(r.last);
}

TEST(MqttRequest, AnswersCarryDataErrorAndTransaction) {
  std::array<char, 256> buf{};
  // Data and transaction are inserted as ready JSON, so the caller supplies the quotes around a1.
  // A null error makes the status ok.
  std::size_t n = mqttAnswer(buf, nullptr, R"({"time": 20})", R"("a1")");
  EXPECT_EQ(std::string(buf.data(), n),
            R"({"status": "ok", "data": {"time": 20}, "transaction": "a1"})");
  // The error is plain text and gets escaped here. Empty data becomes {}, while an empty
  // transaction leaves its key out.
  n = mqttAnswer(buf, "no \"such\" tap", "", "");
  EXPECT_EQ(std::string(buf.data(), n),
            R"({"status": "error", "data": {}, "error": "no \"such\" tap"})");
  n = mqttAnswer(buf, nullptr, "", "3");
  EXPECT_EQ(std::string(buf.data(), n), R"({"status": "ok", "data": {}, "transaction": 3})");
  std::array<char, 30> small{};
  EXPECT_EQ(mqttAnswer(small, nullptr, R"({"from": "fridge", "to": "kitchen"})", ""), 0u);
}

// A restart's first state comes from the last whole line of each tap's log.
TEST(MqttLog, LastWholeLineGivesTheValues) {
  const auto at = [](ReadingId id) { return static_cast<std::size_t>(id); };
  MqttTapValues v;
  // The third line has no newline and is ignored, so the second one counts: energy 12400 and
  // elapsed 67950. Its power of -1 drops only that reading, not the line.
  ASSERT_TRUE(
      mqttLogValues("2014/12/26,10:05, 35, 12345, 67890\n2014/12/27,10:06, -1, 12400, "
                    "67950\n2014/12/27,10:0",
                    true, v));
  EXPECT_TRUE(v.has[at(ReadingId::Energy)]);
  EXPECT_EQ(v.value[at(ReadingId::Energy)], 12400);
  EXPECT_EQ(v.value[at(ReadingId::Elapsed)], 67950);
  EXPECT_FALSE(v.has[at(ReadingId::Power)]) << "power -1 is not read yet";
  EXPECT_FALSE(v.has[at(ReadingId::Temperature)]);
  // Only the first 19 characters are compared, which leaves off the offset. The log's time is read
  // as local time, and its missing seconds become 00.
  EXPECT_EQ(std::string(mqttIsoTime(v.last_seen).data()).substr(0, 19), "2014-12-27T10:06:00");
  MqttTapValues p;
  ASSERT_TRUE(mqttLogValues("2014/12/27,10:06, 35, 12400, 67950\n", true, p));
  EXPECT_TRUE(p.has[at(ReadingId::Power)]);
  EXPECT_EQ(p.value[at(ReadingId::Power)], 35);
  // Unlike a power of -1, a negative energy refuses the line. So do a missing newline, a missing
  // field and anything after the last number.
  for (const char* bad :
       {"", "2014/12/27,10:06, 35, 12400, 67950", "junk\n", "2014/12/27,10:06, 35, -5, 67950\n",
        "2014/12/27,10:06, 35, 12400\n", "2014/12/27,10:06, 35, 12400, 67950 x\n"}) {
    MqttTapValues w;
    EXPECT_FALSE(mqttLogValues(bad, true, w)) << bad;
    // A refused text must leave the flags unset, so a caller that ignores the result still has no
    // energy to publish.
    EXPECT_FALSE(w.has[at(ReadingId::Energy)]) << bad;
  }
  // The end of a long log: its first line may be cut, so one line alone is not taken.
  MqttTapValues w;
  EXPECT_FALSE(mqttLogValues("27,10:06, 35, 12400, 67950\n", false, w));
  // The newline after the possibly cut first line shows where a whole one begins, so the second
  // line can be taken.
  EXPECT_TRUE(mqttLogValues("7,10:05, 35, 1, 2\n2014/12/27,10:06, 35, 12400, 67950\n", false, w));
}

}  // namespace
