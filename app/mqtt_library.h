// The MQTT client library, opened at run time only when --mqtt is given: a monitor without it
// never maps the library and the TLS code behind it, which would more than double its resident
// memory.  Opened by the command line (mqttOptionsDone), then only read.
#pragma once

#include <mosquitto.h>

struct MqttLibrary {
  void* handle = nullptr;
  decltype(&mosquitto_connack_string) connack_string = nullptr;
  decltype(&mosquitto_connect_async) connect_async = nullptr;
  decltype(&mosquitto_connect_callback_set) connect_callback_set = nullptr;
  decltype(&mosquitto_destroy) destroy = nullptr;
  decltype(&mosquitto_disconnect) disconnect = nullptr;
  decltype(&mosquitto_int_option) int_option = nullptr;
  decltype(&mosquitto_lib_cleanup) lib_cleanup = nullptr;
  decltype(&mosquitto_lib_init) lib_init = nullptr;
  decltype(&mosquitto_loop_misc) loop_misc = nullptr;
  decltype(&mosquitto_loop_read) loop_read = nullptr;
  decltype(&mosquitto_loop_write) loop_write = nullptr;
  decltype(&mosquitto_message_callback_set) message_callback_set = nullptr;
  decltype(&mosquitto_new) create = nullptr;
  decltype(&mosquitto_publish) publish = nullptr;
  decltype(&mosquitto_reason_string) reason_string = nullptr;
  decltype(&mosquitto_socket) socket = nullptr;
  decltype(&mosquitto_strerror) strerror = nullptr;
  decltype(&mosquitto_subscribe) subscribe = nullptr;
  decltype(&mosquitto_subscribe_v5) subscribe_v5 = nullptr;
  decltype(&mosquitto_tls_set) tls_set = nullptr;
  decltype(&mosquitto_username_pw_set) username_pw_set = nullptr;
  decltype(&mosquitto_want_write) want_write = nullptr;
  decltype(&mosquitto_will_set) will_set = nullptr;
};
extern MqttLibrary mqtt_library;

// Opens the client library and finds every function used; false, with the reason in `why`, when
// it is not installed or too old.  Once open it stays open.
bool mqttOpenLibrary(const char*& why);
