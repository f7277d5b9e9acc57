// The MQTT options of the command line and what they set: read by mqttStart and the connection
// thread, which start after the command line is read and never write them.
#pragma once

#include <array>
#include <cstddef>

#include "app/mqtt_text.h"

inline constexpr std::size_t MQTT_CAFILE_PATH_SIZE = 4096;
inline constexpr std::size_t MQTT_PASSWORD_MAX = 256;

struct MqttConfig {
  bool on = false;
  MqttUrl url;
  std::array<char, MQTT_PASSWORD_MAX> password{};
  bool has_password = false;
  std::array<char, MQTT_CAFILE_PATH_SIZE> cafile{};
  std::array<char, MQTT_PREFIX_MAX> prefix{"vantor_tap"};
  std::array<char, MQTT_PREFIX_MAX> discovery{"homeassistant"};
  bool discovery_on = true;
  bool commands = false;
  const char* without_mqtt = nullptr;  // an option given that needs --mqtt
};
extern MqttConfig mqtt_config;

// Opens the client library and finds every function used; false, with the reason in `why`, when
// it is not installed or too old.  Once open it stays open.
bool mqttOpenLibrary(const char*& why);
