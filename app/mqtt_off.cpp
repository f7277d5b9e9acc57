// The monitor built without MQTT (-DVANTOR_MQTT=OFF): every hook does nothing and the MQTT
// options are no options of this build.
#include "app/mqtt.h"

bool mqttOption(int /*argc*/, const char* const* /*argv*/, int /*i*/, int& taken) {
  taken = 0;
  return true;
}
bool mqttOptionsDone() {
  return true;
}
bool mqttEnabled() {
  return false;
}
int mqttStart(const TapTable& /*t*/, const uint8_t* /*coordinator*/) {
  return -1;
}
void mqttStop() {}
void mqttReading(const TapTable& /*t*/, int /*slot*/, MqttValue /*kind*/, double /*value*/) {}
void mqttPaired(const TapTable& /*t*/, int /*slot*/) {}
void mqttRenamed(const TapTable& /*t*/, int /*slot*/) {}
void mqttRemoved(int /*slot*/, const uint8_t* /*gone*/) {}
bool mqttTapRequest(TapRequest& /*req*/) {
  return false;
}
void mqttTapAnswer(const TapRequest& /*req*/, const char* /*error*/) {}
void mqttEnergyRound(const TapTable& /*t*/) {}
void mqttRadio(bool /*up*/) {}
void mqttJoining(bool /*open*/) {}
void mqttPolled(ReadingId /*id*/) {}
int mqttPass() {
  return MQTT_JOIN_NONE;
}
void mqttJoinAnswer(const char* /*error*/) {}
EventSink mqttSink(int /*wakeFd*/) {
  return EventSink{};
}
