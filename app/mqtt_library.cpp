/*
 * Fills one shared table of function pointers from the MQTT client library at run time, so callers
 * go through the table instead of linking to the library. The table is either complete or wholly
 * null: a single missing function undoes the load. Opening must succeed before any pointer is
 * called.
 */
#include "app/mqtt_library.h"

#include <dlfcn.h>

MqttLibrary mqtt_library;

namespace {

MqttLibrary& lib = mqtt_library;

// F is deduced from the field, so the cast takes the signature the header declares; dlsym checks
// only the name, which must therefore match the field.
template <class F>
bool bind(F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(lib.handle, name));
  return f != nullptr;
}

}  // namespace

bool mqttOpenLibrary(const char*& why) {
  // A repeated call ends here and leaves `why` untouched.
  if (lib.handle != nullptr) return true;
  // RTLD_NOW resolves the library's own undefined functions here, so a broken dependency fails now
  // and not at a first call later.
  lib.handle = dlopen("libmosquitto.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == nullptr) {
    // The text belongs to the loader and may be overwritten by a later dl call; copy it to keep
    // it.
    why = dlerror();
    return false;
  }
  MqttLibrary& l = lib;
  bool ok = true;
  // bind stands left of &&, so it runs even after a miss, and one false keeps `ok` false to the
  // end.
  ok = bind(l.connack_string, "mosquitto_connack_string") && ok;
  ok = bind(l.connect_async, "mosquitto_connect_async") && ok;
  ok = bind(l.connect_callback_set, "mosquitto_connect_callback_set") && ok;
  ok = bind(l.destroy, "mosquitto_destroy") && ok;
  ok = bind(l.disconnect, "mosquitto_disconnect") && ok;
  ok = bind(l.int_option, "mosquitto_int_option") && ok;
  ok = bind(l.lib_cleanup, "mosquitto_lib_cleanup") && ok;
  ok = bind(l.lib_init, "mosquitto_lib_init") && ok;
  ok = bind(l.loop_misc, "mosquitto_loop_misc") && ok;
  ok = bind(l.loop_read, "mosquitto_loop_read") && ok;
  ok = bind(l.loop_write, "mosquitto_loop_write") && ok;
  ok = bind(l.message_callback_set, "mosquitto_message_callback_set") && ok;
  ok = bind(l.create, "mosquitto_new") && ok;
  ok = bind(l.publish, "mosquitto_publish") && ok;
  ok = bind(l.reason_string, "mosquitto_reason_string") && ok;
  ok = bind(l.socket, "mosquitto_socket") && ok;
  ok = bind(l.strerror, "mosquitto_strerror") && ok;
  ok = bind(l.subscribe, "mosquitto_subscribe") && ok;
  ok = bind(l.subscribe_v5, "mosquitto_subscribe_v5") && ok;
  ok = bind(l.tls_set, "mosquitto_tls_set") && ok;
  ok = bind(l.username_pw_set, "mosquitto_username_pw_set") && ok;
  ok = bind(l.want_write, "mosquitto_want_write") && ok;
  ok = bind(l.will_set, "mosquitto_will_set") && ok;
  if (!ok) {
    why = "a function of the library is missing";
    dlclose(lib.handle);
    // The pointers found so far lead into the closed library; clearing them with the handle also
    // lets a later call try again.
    lib = MqttLibrary{};
  }
  return ok;
}
