// The MQTT options, read beside the monitor's own (app/command_line.h calls these), and what they
// set: read by mqttStart and the connection thread, which start after the command line is read
// and never write them.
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

// Reads the MQTT option at argv[i], if it is one: `taken` is how many arguments it took (1 or 2),
// 0 when argv[i] is no MQTT option.  False when it is refused (one "EXIT:" line on stderr
// printed).
bool mqttOption(int argc, const char* const* argv, int i, int& taken);

// After the options: true when they fit together, false with an "EXIT:" line when not (a setting
// without --mqtt, or the client library missing).
bool mqttOptionsDone();
