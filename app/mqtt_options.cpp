/*
 * Turns the MQTT command-line arguments into mqtt_config, checking each value as it is read.
 * mqttOption looks at one argument position per call and hands the value to the reader for that
 * option. mqttOptionsDone has to come after the last argument, because rules between options
 * cannot be judged earlier. A refusal prints to stderr and may leave mqtt_config partly filled, so
 * start-up must not go on with it.
 */
#include "app/mqtt_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "app/mqtt_library.h"

MqttConfig mqtt_config;

namespace {

MqttConfig& cfg = mqtt_config;

bool argValue(int argc, const char* const* argv, int i, const char*& value) {
  // The next argument is taken as it stands, even when it looks like an option: in "--mqtt
  // --mqtt-commands" the second word becomes the URL and is refused there.
  if (i + 1 >= argc) {
    std::fprintf(stderr, "EXIT:%s needs a value\n", argv[i]);
    return false;
  }
  value = argv[i + 1];
  return true;
}

bool copyText(std::span<char> out, const char* in, const char* option) {
  const std::size_t len = std::strlen(in);
  if (len >= out.size()) {
    std::fprintf(stderr, "EXIT:%s: too long (at most %zu characters)\n", option, out.size() - 1);
    return false;
  }
  std::memcpy(out.data(), in, len + 1);
  return true;
}

bool readPasswordFile(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) {
    std::fprintf(stderr, "EXIT:--mqtt-password-file: cannot read %s: %s\n", path,
                 std::strerror(errno));
    return false;
  }
  // The read stops at the array's size, so a full array (256 bytes) leaves no place for the
  // terminator; 255 bytes is the limit, line end included.
  const std::size_t n = std::fread(cfg.password.data(), 1, cfg.password.size(), f);
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) {
    std::fprintf(stderr, "EXIT:--mqtt-password-file: cannot read %s\n", path);
    return false;
  }
  if (n == cfg.password.size()) {
    std::fprintf(stderr, "EXIT:--mqtt-password-file: %s is too long (at most %zu bytes)\n", path,
                 cfg.password.size() - 1);
    return false;
  }
  // A CRLF end goes in two steps: "abc\r\n" has n = 5 and leaves len = 3.
  std::size_t len = n;
  // The file's own line end is no part of the password.
  if (len > 0 && cfg.password[len - 1] == '\n') --len;
  if (len > 0 && cfg.password[len - 1] == '\r') --len;
  cfg.password[len] = '\0';
  if (std::memchr(cfg.password.data(), '\0', len) != nullptr) {
    std::fprintf(stderr, "EXIT:--mqtt-password-file: %s holds a NUL byte\n", path);
    return false;
  }
  // An empty file counts as a password too. takeUrl skips the environment once this is set, and a
  // file read after --mqtt overwrites what the environment gave, so the file wins in either order.
  cfg.has_password = true;
  return true;
}

// --mqtt URL: the broker, and its password from the environment unless a file gave one.
bool takeUrl(const char* value) {
  if (const char* why = mqttParseUrl(value, cfg.url)) {
    std::fprintf(stderr, "EXIT:--mqtt: %s\n", why);
    return false;
  }
  cfg.on = true;
  // Read once, at start: a service's environment does not change under it.
  if (!cfg.has_password) {
    if (const char* pw = std::getenv("VANTOR_MQTT_PASSWORD")) {
      if (std::strlen(pw) >= cfg.password.size()) {
        std::fprintf(stderr, "EXIT:VANTOR_MQTT_PASSWORD is too long (at most %zu bytes)\n",
                     cfg.password.size() - 1);
        return false;
      }
      std::memcpy(cfg.password.data(), pw, std::strlen(pw) + 1);
      cfg.has_password = true;
    }
  }
  return true;
}

bool takeCafile(const char* option, const char* value) {
  // Opened just to find an unreadable file at start; what is kept is the path, not the content.
  std::FILE* f = std::fopen(value, "r");
  if (!f) {
    std::fprintf(stderr, "EXIT:--mqtt-cafile: cannot read %s: %s\n", value, std::strerror(errno));
    return false;
  }
  std::fclose(f);
  return copyText(cfg.cafile, value, option);
}

// --mqtt-prefix or --mqtt-discovery-prefix.
bool takePrefix(const char* option, const char* value) {
  if (!mqttPrefixValid(value)) {
    std::fprintf(stderr,
                 "EXIT:%s: 1 to %zu characters, no '+', '#', quote, backslash or control "
                 "character, no '/' at either end\n",
                 option, MQTT_PREFIX_MAX - 1);
    return false;
  }
  const bool topics = std::string_view(option) == "--mqtt-prefix";
  // The result can be ignored: mqttPrefixValid has already held the length below MQTT_PREFIX_MAX,
  // the size of both arrays.
  copyText(topics ? std::span<char>(cfg.prefix) : std::span<char>(cfg.discovery), value, option);
  return true;
}

}  // namespace

bool mqttOption(int argc, const char* const* argv, int i, int& taken) {
  taken = 0;
  const std::string_view a(argv[i]);
  if (a == "--no-mqtt-discovery" || a == "--mqtt-commands") {
    if (a == "--mqtt-commands") {
      cfg.commands = true;
    } else {
      cfg.discovery_on = false;
    }
    // Keeps the pointer into argv, not a copy. A later option replaces it, so mqttOptionsDone
    // names the last one.
    cfg.without_mqtt = argv[i];
    taken = 1;
    return true;
  }
  const bool url = a == "--mqtt";
  if (!url && a != "--mqtt-password-file" && a != "--mqtt-cafile" && a != "--mqtt-prefix" &&
      a != "--mqtt-discovery-prefix")
    return true;
  const char* value = nullptr;
  if (!argValue(argc, argv, i, value)) return false;
  bool ok = false;
  if (url) {
    ok = takeUrl(value);
  } else if (a == "--mqtt-password-file") {
    ok = readPasswordFile(value);
  } else if (a == "--mqtt-cafile") {
    ok = takeCafile(argv[i], value);
  } else {
    ok = takePrefix(argv[i], value);
  }
  if (!ok) return false;
  if (!url) cfg.without_mqtt = argv[i];
  taken = 2;
  return true;
}

bool mqttOptionsDone() {
  if (!cfg.on && cfg.without_mqtt != nullptr) {
    std::fprintf(stderr, "EXIT:%s needs --mqtt URL\n", cfg.without_mqtt);
    return false;
  }
  // Judged here and not in takeCafile, since --mqtt may follow --mqtt-cafile on the command line.
  if (cfg.on && cfg.cafile[0] != '\0' && !cfg.url.tls) {
    std::fprintf(stderr, "EXIT:--mqtt-cafile needs an mqtts:// URL\n");
    return false;
  }
  const char* why = "";
  // Tried last and only with --mqtt, so a run without it does not need the library.
  if (cfg.on && !mqttOpenLibrary(why)) {
    std::fprintf(
        stderr, "EXIT:--mqtt: the MQTT client library (libmosquitto1) cannot be loaded: %s\n", why);
    return false;
  }
  return true;
}
