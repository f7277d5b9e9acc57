// The pure texts of MQTT publishing: broker URLs, JSON strings, the state and discovery payloads.
#include "app/mqtt_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <string>

namespace {

// Feeds fixed inputs to the functions that read and build MQTT texts and compares the results,
// with no broker involved. Two return conventions run through the tests: a function that reads
// text returns nullptr on success or a reason for refusing it, while one that builds a topic or
// payload fills the caller's buffer and returns the length, or 0 when the text does not fit. The
// discovery tests address entities by index, and the names they check must agree with the keys of
// the state payload. The later tests cover the bridge's own payloads, then the rename and remove
// requests and their answers.
TEST(MqttUrl, GoodForms) {
  struct Case {
    const char* text;
    bool tls;
    // The brackets around an IPv6 address are not part of the host: "[::1]" is stored as "::1".
    const char* host;
    const char* user;
    // Without a port in the URL the scheme decides: 1883 for mqtt, 8883 for mqtts.
    int port;
  } cases[] = {
      {"mqtt://localhost", false, "localhost", "", 1883},
      {"mqtt://broker.lan:1884/", false, "broker.lan", "", 1884},
      {"mqtts://ha@10.0.0.2", true, "10.0.0.2", "ha", 8883},
      {"mqtts://ha-user@[::1]:8884", true, "::1", "ha-user", 8884},
      {"mqtt://u@h:65535", false, "h", "u", 65535},
  };
  for (const Case& c : cases) {
    MqttUrl u;
    EXPECT_EQ(mqttParseUrl(c.text, u), nullptr) << c.text;
    EXPECT_EQ(u.tls, c.tls) << c.text;
    EXPECT_STREQ(u.host.data(), c.host) << c.text;
    EXPECT_STREQ(u.user.data(), c.user) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
  }
}

TEST(MqttUrl, BadFormsAreRefusedWithoutQuotingThem) {
  // Ports must lie in 1 to 65535, so 0 and 65536 are the nearest values refused. A lone slash
  // after the host is accepted, but a path such as "/topic" is not.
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
    // This has to be an ASSERT, because the strstr below must not be given a null pointer.
    ASSERT_NE(why, nullptr) << text;
    // One of the URLs carries a password. The reason must not repeat it, or it would show up
    // wherever the reason is printed.
    EXPECT_EQ(std::strstr(why, "secret"), nullptr) << text;
  }
}

TEST(MqttPrefix, Validity) {
  EXPECT_TRUE(mqttPrefixValid("vantor_tap"));
  EXPECT_TRUE(mqttPrefixValid("home/kitchen"));
  // Besides the empty text, this covers the MQTT wildcards + and #, which a topic published to may
  // not contain, empty levels at either end, and characters that JSON would need escaped.
  for (const char* bad : {"", "a/+/b", "a#", "/a", "a/", "q\"uote", "back\\slash", "tab\there"})
    EXPECT_FALSE(mqttPrefixValid(bad)) << bad;
  // The limit is exclusive: a prefix of exactly MQTT_PREFIX_MAX characters is already too long.
  EXPECT_FALSE(mqttPrefixValid(std::string(MQTT_PREFIX_MAX, 'a')));
}

// Escapes `bytes` from position 0 of a buffer of `room` bytes. The function returns the position
// after the text, and no quotes are put around it.
std::string json(std::string_view bytes, std::size_t room = 256) {
  std::string out(room, '\0');
  const std::size_t n = mqttJsonString(std::span<char>(out.data(), out.size()), 0, bytes);
  // Unlike the payload builders, mqttJsonString reports lack of room by a result that reaches the
  // buffer's size, not by 0.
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
  // Six characters would fill the six bytes exactly, and that already counts as no room.
  EXPECT_EQ(json("abcdef", 6), "<no room>");
}

TEST(MqttPayload, StateLeavesOutValuesNotReceived) {
  std::array<char, MQTT_PAYLOAD_MAX> buf{};
  MqttTapValues v;
  // The arrays `has` and `value` are indexed by the reading's id, which as a scoped enum needs an
  // explicit cast.
  const auto at = [](ReadingId id) { return static_cast<std::size_t>(id); };
  v.has[at(ReadingId::Energy)] = true;
  v.value[at(ReadingId::Energy)] = 12345;
  v.last_seen = 1700000000;
  std::size_t n = mqttStatePayload(buf, "tv", v);
  std::string s(buf.data(), n);
  // The match starts at the opening brace, so it also proves that the absent power value leaves
  // neither a key nor a stray comma between name and energy.
  EXPECT_NE(s.find("{\"name\": \"tv\", \"energy\": 12345, \"last_seen\": \""), std::string::npos)
      << s;
  EXPECT_EQ(s.find("power"), std::string::npos) << s;
  // Energy keeps the 12345 set above; only the other readings get their values below.
  v.has.fill(true);
  v.value[at(ReadingId::Power)] = 35.4;
  v.value[at(ReadingId::Elapsed)] = 67890;
  v.value[at(ReadingId::Temperature)] = 21.5;
  n = mqttStatePayload(buf, "tv", v);
  s.assign(buf.data(), n);
  EXPECT_NE(s.find("\"power\": 35.4, \"energy\": 12345, \"elapsed\": 67890, \"temperature\": 21.5"),
            std::string::npos)
      << s;
  std::array<char, 40> small{};
  // A payload that does not fit gives 0, so a caller cannot take a cut text for a whole one.
  EXPECT_EQ(mqttStatePayload(small, "tv", v), 0u);
}

TEST(MqttPayload, LastSeenIsIsoWithOffset) {
  // The text is copied into a string within the same statement, since a bare pointer into a
  // returned temporary would dangle afterwards.
  const std::string t = mqttIsoTime(1700000000).data();
  // Only the shape is checked, with either sign of the offset, so the result does not depend on
  // the machine's time zone.
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << t;
}

TEST(MqttPayload, DiscoveryTopicsAndFields) {
  std::array<char, MQTT_TOPIC_MAX> topic{};
  std::array<char, MQTT_PAYLOAD_MAX> buf{};
  // The expected entities in index order: entry k must describe the entity that the functions know
  // as k.
  struct Entity {
    const char* id;
    const char* category;  // "" for none
  } entities[] = {{"power", ""},
                  {"energy", ""},
                  {"elapsed", "diagnostic"},
                  {"temperature", ""},
                  {"last_seen", "diagnostic"}};
  // The loop indexes `entities` up to this constant, so a larger value would read past the table's
  // end.
  ASSERT_EQ(MQTT_TAP_ENTITIES, 5);
  for (int k = 0; k < MQTT_TAP_ENTITIES; ++k) {
    const Entity& e = entities[k];
    ASSERT_GT(mqttDiscoveryTopic(topic, "homeassistant", "0013A20040B18D57", k), 0u);
    EXPECT_EQ(std::string(topic.data()),
              std::string("homeassistant/sensor/vantor_tap_0013A20040B18D57/") + e.id + "/config");
    const std::size_t n = mqttDiscoveryPayload(buf, "vantor_tap", "0013A20040B18D57", "fridge",
                                               "0013A20040B4A3C1", k);
    ASSERT_GT(n, 0u);
    const std::string s(buf.data(), n);
    EXPECT_NE(s.find(std::string("\"unique_id\": \"vantor_tap_0013A20040B18D57_") + e.id),
              std::string::npos);
    // The template picks a key out of the state payload, so the entity's id must be spelled
    // exactly like that key.
    EXPECT_NE(s.find(std::string("\"value_template\": \"{{ value_json.") + e.id + " }}\""),
              std::string::npos);
    // This is the identifier the bridge's own discovery payload declares, which is what ties a tap
    // to its bridge.
    EXPECT_NE(s.find("\"via_device\": \"vantor_tap_bridge_0013A20040B4A3C1\""), std::string::npos);
    EXPECT_NE(s.find("\"origin\": {\"name\": \"vantor_tap\", \"sw_version\": \""),
              std::string::npos);
    // Checked both ways: the key must be there for a diagnostic entity and missing altogether for
    // one without a category.
    EXPECT_EQ(s.find("entity_category") != std::string::npos, e.category[0] != '\0') << s;
    if (e.category[0] != '\0') {
      EXPECT_NE(s.find(std::string("\"entity_category\": \"") + e.category + "\""),
                std::string::npos);
    }
  }
  std::array<char, 100> small{};
  EXPECT_EQ(mqttDiscoveryPayload(small, "p", "0013A20040B18D57", "n", "0013A20040B4A3C1", 0), 0u);
  // The count itself is the first index out of range, and it is answered with 0.
  EXPECT_EQ(mqttDiscoveryTopic(topic, "homeassistant", "0013A20040B18D57", MQTT_TAP_ENTITIES), 0u);
}

// An entity is announced only once the state carries its key.
TEST(MqttPayload, EntityKnownOnlyWithItsValue) {
  MqttTapValues v;
  // With nothing received no entity is known, not even the one that has no reading behind it.
  for (int k = 0; k < MQTT_TAP_ENTITIES; ++k) EXPECT_FALSE(mqttEntityKnown(v, k)) << k;
  v.last_seen = 1700000000;
  v.has[static_cast<std::size_t>(ReadingId::Energy)] = true;
  v.has[static_cast<std::size_t>(ReadingId::Power)] = true;
  v.value[static_cast<std::size_t>(ReadingId::Power)] = std::nan("");  // left out of the state
  for (int k = 0; k < MQTT_TAP_ENTITIES; ++k) {
    const MqttEntity& e = MQTT_TAP_ENTITY[static_cast<std::size_t>(k)];
    // An entry without a reading depends on last_seen, which is set. Energy has a value, while
    // power is flagged as received but stays unknown because its value is NaN.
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
    const char* has;
  } cases[] = {
      {MqttBridgeEntity::Radio, "ha/binary_sensor/vantor_tap_bridge_0013A20040B4A3C1/radio/config",
       "\"state_topic\": \"p/bridge/radio\""},
      {MqttBridgeEntity::Joining,
       "ha/binary_sensor/vantor_tap_bridge_0013A20040B4A3C1/joining/config",
       "\"state_topic\": \"p/bridge/info\""},
      {MqttBridgeEntity::PermitJoin,
       "ha/button/vantor_tap_bridge_0013A20040B4A3C1/open_joining/config",
       "\"command_topic\": \"p/bridge/request/permit_join\", \"payload_press\": \"true\""},
  };
  for (const Case& c : cases) {
    ASSERT_GT(mqttBridgeDiscoveryTopic(topic, "ha", b, c.k), 0u);
    EXPECT_STREQ(topic.data(), c.topic);
    const std::size_t n = mqttBridgeDiscoveryPayload(buf, "p", b, c.k);
    ASSERT_GT(n, 0u);
    const std::string s(buf.data(), n);
    EXPECT_NE(s.find(c.has), std::string::npos) << s;
    // The three entities share one identifier, which groups them under a single device.
    EXPECT_NE(s.find("\"identifiers\": [\"vantor_tap_bridge_0013A20040B4A3C1\"]"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\"sw_version\": \""), std::string::npos) << s;
  }
  std::size_t n = mqttBridgeInfo(buf, "house/taps", b, true);
  // regex_match must cover the whole text, so an extra or reordered key fails; only the version
  // number is left open.
  EXPECT_TRUE(std::regex_match(std::string(buf.data(), n),
                               std::regex(R"(\{"version": "[0-9.]+", "coordinator": )"
                                          R"(\{"ieee_address": "0013A20040B4A3C1"\}, )"
                                          R"("prefix": "house/taps", "permit_join": true\})")))
      << buf.data();

  // Eight taps with names that escape to their longest still fit.
  std::array<MqttDevice, TAP_MAX> devices{};
  // The name has eight characters: seven quotes at two characters each and one control character
  // at six make 20 once escaped. Raising TAP_MAX or lengthening the payload can make this case
  // outgrow MQTT_PAYLOAD_MAX.
  for (MqttDevice& d : devices) d = {"0013A2004F003001", "\"\"\"\"\"\"\"\x01", 1700000000, true};
  // A last_seen of 0 means never heard from and is written as null, not as a date in 1970.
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
  // No devices still make a valid payload, the two characters "[]", which stays distinct from the
  // 0 of a failure.
  EXPECT_EQ(mqttBridgeDevices(buf, std::span<const MqttDevice>()), 2u);
  std::array<char, 64> small{};
  EXPECT_EQ(mqttBridgeDevices(small, devices), 0u);
}

// Only the form of a request is judged: keys may come in either order, and an empty id is taken.
TEST(MqttDeviceRequest, RenameAndRemoveAreReadOrRefusedWithTheReason) {
  constexpr const char* kRenameShape = "expected {\"from\": ADDRESS or NAME, \"to\": NAME}";
  constexpr const char* kRemoveShape = "expected {\"id\": ADDRESS or NAME}";
  struct Case {
    bool rename;
    std::string payload;
    const char* why;  // nullptr: taken
    // `id` receives the value of "from" in a rename and of "id" in a removal; `to` stays empty for
    // a removal.
    std::string id, to;
  } cases[] = {
      {true, R"({"from": "0013a2004f003001", "to": "kitchen"})", nullptr, "0013a2004f003001",
       "kitchen"},
      {true, " {\n\"to\":\"a b\" , \"from\" : \"fridge\"}\t", nullptr, "fridge", "a b"},
      // Escapes are undone, so the checks of the name see the bytes it would have.
      {true, R"({"from": "f\"r\\i\/dge", "to": "\u0041\u00e9\n"})", nullptr, "f\"r\\i/dge",
       "A\xC3\xA9\n"},
      {true, R"({"from": "a", "to": "b\u0000c"})", "a NUL in a string", "", ""},
      {true, R"({"from": "a", "to": "\ud83d\udd0c"})", "a surrogate escape in a string", "", ""},
      {true, R"({"from": "a", "to": "\u00zz"})", "not JSON", "", ""},
      {true, R"({"from": "a", "to": "\q"})", "not JSON", "", ""},
      {true, "{\"from\": \"a\", \"to\": \"tab\there\"}", "not JSON", "", ""},
      {true, R"({"from": "a", "to": ")" + std::string(32, 'x') + "\"}", "a text is too long", "",
       ""},
      {true, R"({"from": "a", "to": 5})", "the values must be strings", "", ""},
      {true, R"({"from": "a"})", kRenameShape, "", ""},
      {true, R"({"from": "a", "to": "b", "id": "c"})", kRenameShape, "", ""},
      {true, R"({"from": "a", "from": "b", "to": "c"})", "a key is given twice", "", ""},
      {true, R"({"from": "a", "to": "b"} x)", "not JSON", "", ""},
      {true, R"({"from": "a" "to": "b"})", "not JSON", "", ""},
      {true, R"({"from": "a", "to": "b")", "not JSON", "", ""},
      {true, "\"kitchen\"", kRenameShape, "", ""},
      {true, "", kRenameShape, "", ""},
      {false, R"({"id": "0013A2004F003001"})", nullptr, "0013A2004F003001", ""},
      {false, R"({"id": ""})", nullptr, "", ""},
      {false, R"({})", kRemoveShape, "", ""},
      {false, R"({"id": "a", "to": "b"})", kRemoveShape, "", ""},
      {false, R"({"id": true})", "the values must be strings", "", ""},
      {false, R"({"id": "unclosed})", "not JSON", "", ""},
  };
  for (const Case& c : cases) {
    MqttDeviceRequest r;
    const char* why = c.rename ? mqttRenameRequest(c.payload, r) : mqttRemoveRequest(c.payload, r);
    if (c.why == nullptr) {
      // `why` is streamed only when the expectation fails, and then it is not null.
      EXPECT_EQ(why, nullptr) << c.payload << ": " << why;
    } else {
      EXPECT_STREQ(why, c.why) << c.payload;
    }
    // Checked for refused requests too: both fields must be empty even if one was read before the
    // fault, as with "from" in {"from": "a", "to": 5}.
    EXPECT_EQ(std::string(r.id.data()), c.id) << c.payload;
    EXPECT_EQ(std::string(r.to.data()), c.to) << c.payload;
  }
  // The longest text that is taken.
  MqttDeviceRequest r;
  // 31 characters are taken, while the table above has 32 refused as too long.
  EXPECT_EQ(mqttRemoveRequest(R"({"id": ")" + std::string(31, 'x') + "\"}", r), nullptr);
}

TEST(MqttDeviceRequest, AnswersCarryWhatWasAsked) {
  std::array<char, 256> buf{};
  std::size_t n = mqttRenameAnswer(buf, "0013a2004f003001", "k\"itchen");
  // The address comes back in the lower case it was asked in, and the quote in the name is
  // escaped.
  EXPECT_EQ(std::string(buf.data(), n),
            R"({"status": "ok", "data": {"from": "0013a2004f003001", "to": "k\"itchen"}})");
  n = mqttRemoveAnswer(buf, "fridge");
  EXPECT_EQ(std::string(buf.data(), n), R"({"status": "ok", "data": {"id": "fridge"}})");
  std::array<char, 30> small{};
  EXPECT_EQ(mqttRenameAnswer(small, "fridge", "kitchen"), 0u);
  EXPECT_EQ(mqttRemoveAnswer(small, "fridge"), 0u);
}

}  // namespace
