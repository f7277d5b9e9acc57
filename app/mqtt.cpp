#include "app/mqtt.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "app/mqtt_text.h"
#include "app/version.h"
#include "xbee/port/deadline.h"
#include "xbee/port/wait.h"

// Why a thread of our own and not the broker's socket in the main loop's one wait: a TLS
// handshake, a name lookup or a connect to a broker that has gone away can each take seconds,
// and the library does them in one call; in the main loop that call would hold up the polls.
// Why not mosquitto_loop_start: its thread gives up for good on some errors (a failed name
// lookup, a TLS failure) and its reconnect wait never shrinks again after a long outage.  So
// this thread runs the library's loop steps (mosquitto_loop_read/write/misc) under its own
// poll, which also watches a pipe that the main loop's hooks write to, and keeps its own
// reconnect wait (1 s doubling up to 60 s, back to 1 s once connected).

namespace {

// The client library is opened only when --mqtt is given: a monitor without it never maps the
// library and the TLS code behind it, which would more than double its resident memory.
struct Library {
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
  decltype(&mosquitto_socket) socket = nullptr;
  decltype(&mosquitto_strerror) strerror = nullptr;
  decltype(&mosquitto_subscribe) subscribe = nullptr;
  decltype(&mosquitto_tls_set) tls_set = nullptr;
  decltype(&mosquitto_username_pw_set) username_pw_set = nullptr;
  decltype(&mosquitto_want_write) want_write = nullptr;
  decltype(&mosquitto_will_set) will_set = nullptr;
};
Library lib;

template <class F>
bool bind(F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(lib.handle, name));
  return f != nullptr;
}

// Opens the library and finds every function used here.  False, with dlerror's text in `why`,
// when it is not installed or too old.
bool openLibrary(const char*& why) {
  if (lib.handle != nullptr) return true;
  lib.handle = dlopen("libmosquitto.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == nullptr) {
    why = dlerror();
    return false;
  }
  Library& l = lib;
  bool ok = true;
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
  ok = bind(l.socket, "mosquitto_socket") && ok;
  ok = bind(l.strerror, "mosquitto_strerror") && ok;
  ok = bind(l.subscribe, "mosquitto_subscribe") && ok;
  ok = bind(l.tls_set, "mosquitto_tls_set") && ok;
  ok = bind(l.username_pw_set, "mosquitto_username_pw_set") && ok;
  ok = bind(l.want_write, "mosquitto_want_write") && ok;
  ok = bind(l.will_set, "mosquitto_will_set") && ok;
  if (!ok) {
    why = "a function of the library is missing";
    dlclose(lib.handle);
    lib = Library{};
  }
  return ok;
}

constexpr std::size_t CAFILE_PATH_SIZE = 4096;
constexpr std::size_t PASSWORD_MAX = 256;
constexpr int KEEPALIVE_S = 30;
constexpr int RETRY_FIRST_S = 1;
constexpr int RETRY_MAX_S = 60;
// Keep-alive bookkeeping only, well inside the keep-alive; readings, requests and the stop wake
// the poll themselves, so an idle monitor's thread wakes a few times a minute.
constexpr int IDLE_POLL_MS = KEEPALIVE_S * 1000 / 6;
constexpr int STOP_FLUSH_MS = 1500;
constexpr int STOP_WAIT_MS = 2500;
constexpr std::size_t CONSOLE_LINE_SIZE = 200;
constexpr int LINES_HELD = 8;
// Rename and remove requests on their way through the main loop and back as answers.
constexpr int REQUESTS_HELD = 4;
// Removed taps whose retained topics are still to be cleared (more while the broker is away).
constexpr int CLEARS_HELD = 2 * TAP_MAX;
static_assert(MQTT_REQUEST_TEXT == TAP_REQUEST_TEXT);

struct Config {
  bool on = false;
  MqttUrl url;
  std::array<char, PASSWORD_MAX> password{};
  bool has_password = false;
  std::array<char, CAFILE_PATH_SIZE> cafile{};
  std::array<char, MQTT_PREFIX_MAX> prefix{"vantor_tap"};
  std::array<char, MQTT_PREFIX_MAX> discovery{"homeassistant"};
  bool discovery_on = true;
  bool commands = false;
  const char* without_mqtt = nullptr;  // an option given that needs --mqtt
};
Config cfg;

enum class Avail { Unknown, Online, Offline };

// One tap as the connection publishes it.  Written by the main loop's hooks, read by the
// connection thread, both under `mu`.
struct Slot {
  bool used = false;
  std::array<uint8_t, TAP_ADDR_SIZE> ieee{};
  std::array<char, TAP_NAME_SIZE> name{};
  MqttTapValues v;
  bool seen = false;  // a reply since start: the state has something to say
  Avail avail = Avail::Unknown;
  bool state_dirty = false, avail_dirty = false, discovery_dirty = false;
  bool joined = false;  // newly paired: its device_joined event is still to go out
};

struct Line {
  bool err = false;  // stderr without a time stamp, else stdout after one
  std::array<char, CONSOLE_LINE_SIZE> text{};
};

// The main loop's answer to a rename or remove request, to be published.
struct Answer {
  TapRequest req;
  std::array<char, 128> error{};  // "" for ok
};

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::array<Slot, TAP_MAX> taps;
  std::array<uint8_t, TAP_ADDR_SIZE> coordinator{};
  bool radio_up = true;       // the link to the radio module is up
  bool joining = false;       // the network is open for joining
  bool bridge_dirty = false;  // radio, info or devices may have changed
  bool stop = false;
  bool done = false;
  int join = MQTT_JOIN_NONE;  // what the last permit_join request asked, until the loop takes it
  bool asked = false;         // a request went to the loop: its answer is awaited
  bool answer = false;        // the loop's answer to it is to be published
  std::array<char, 128> answer_error{};            // "" for ok
  std::array<TapRequest, REQUESTS_HELD> requests;  // for the main loop, oldest first
  int request_count = 0;
  std::array<Answer, REQUESTS_HELD> answers;  // from the main loop, oldest first
  int answer_count = 0;
  int requests_open = 0;  // taken from the broker and not answered on it yet
  std::array<std::array<uint8_t, TAP_ADDR_SIZE>, CLEARS_HELD> clears;  // removed taps
  int clear_count = 0;
  std::array<Line, LINES_HELD> lines;
  int line_count = 0;
  int lines_lost = 0;
};
Shared g;

int wake_r = -1, wake_w = -1;        // the connection thread's wake-up
int monitor_r = -1, monitor_w = -1;  // the main loop's wake-up (broker requests)
bool started = false;
std::thread worker;

void wake(int fd) {
  if (fd < 0) return;
  const char b = 1;
  // Non-blocking: a full pipe already holds a wake-up, so a lost byte changes nothing.
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

bool makePipe(int& r, int& w) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  r = fds[0];
  w = fds[1];
  return true;
}

// Copies the slot values of tap `i` from the table; the caller holds `mu`.
void takeTap(Slot& sl, const TapTable& t, int i) {
  sl.used = true;
  const Tap& tap = t.tap[static_cast<std::size_t>(i)];
  std::memcpy(sl.ieee.data(), tap.ieee.data(), TAP_ADDR_SIZE);
  std::memcpy(sl.name.data(), tap.name.data(), TAP_NAME_SIZE);
  sl.name.back() = '\0';
}

// A line for the console, printed by the main loop so it never lands inside one of its own.
void say(bool err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void say(bool err, const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.line_count == LINES_HELD) {
    ++g.lines_lost;
    return;
  }
  Line& l = g.lines[g.line_count++];
  l.err = err;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(l.text.data(), l.text.size(), fmt, ap);
  va_end(ap);
}

// Printable ASCII of untrusted bytes for a console line, cut to fit.
void printable(std::string_view in, char* out, std::size_t size) {
  std::size_t n = 0;
  for (char c : in) {
    if (n + 1 >= size) break;
    out[n++] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  out[n] = '\0';
}

bool argValue(int argc, const char* const* argv, int i, const char*& value) {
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
  std::size_t len = n;
  // The file's own line end is no part of the password.
  if (len > 0 && cfg.password[len - 1] == '\n') --len;
  if (len > 0 && cfg.password[len - 1] == '\r') --len;
  cfg.password[len] = '\0';
  if (std::memchr(cfg.password.data(), '\0', len) != nullptr) {
    std::fprintf(stderr, "EXIT:--mqtt-password-file: %s holds a NUL byte\n", path);
    return false;
  }
  cfg.has_password = true;
  return true;
}

// ---- the connection thread; everything below until the hooks runs only there ----

mosquitto* mosq = nullptr;
bool connected = false;
bool reported = false;  // the broker's failure was told; quiet until connected again
int retry_s = RETRY_FIRST_S;
Deadline next_try(0);
int connack = -1;  // result of the last CONNACK, -1 while none arrived
std::array<Slot, TAP_MAX> snap;
std::array<uint8_t, TAP_ADDR_SIZE> bridge_addr{};
bool snap_radio = true, snap_joining = false;
// Tap entities whose configuration went out on this connection, a bit per entity.
std::array<uint32_t, TAP_MAX> announced{};
static_assert(MQTT_TAP_ENTITIES <= 32);
// What P/bridge/info and P/bridge/devices last said on this connection: sent again only when
// it changed.
std::array<char, MQTT_PAYLOAD_MAX> last_info{}, last_devices{};

void topicOf(std::array<char, MQTT_TOPIC_MAX>& topic, const char* suffix) {
  std::snprintf(topic.data(), topic.size(), "%s/%s", cfg.prefix.data(), suffix);
}

void send(const char* topic, const char* payload, std::size_t len) {
  // QoS 0: a message lost with a connection is not resent, since every reconnect publishes the
  // whole latest state anyway; so the library holds nothing for a broker that is away.
  lib.publish(mosq, nullptr, topic, static_cast<int>(len), payload, 0, true);
}

void sendText(const char* suffix, const char* text) {
  std::array<char, MQTT_TOPIC_MAX> topic{};
  topicOf(topic, suffix);
  send(topic.data(), text, std::strlen(text));
}

// Responses and events are news of the moment: a subscriber that comes later must not take them
// as its own.
void sendOnce(const char* suffix, const char* text, std::size_t len) {
  std::array<char, MQTT_TOPIC_MAX> topic{};
  topicOf(topic, suffix);
  lib.publish(mosq, nullptr, topic.data(), static_cast<int>(len), text, 0, false);
}

void respondJoin(const char* why) {
  std::array<char, 256> payload{};
  const std::size_t n = mqttResponse(payload, why);
  if (n > 0) sendOnce("bridge/response/permit_join", payload.data(), n);
}

const char* requestTopic(TapRequestKind kind) {
  return kind == TapRequestKind::Rename ? "bridge/response/device/rename"
                                        : "bridge/response/device/remove";
}

void respondDevice(const TapRequest& req, const char* why) {
  std::array<char, 256> payload{};
  std::size_t n = 0;
  if (why != nullptr) {
    n = mqttResponse(payload, why);
  } else if (req.kind == TapRequestKind::Rename) {
    n = mqttRenameAnswer(payload, req.id.data(), req.to.data());
  } else {
    n = mqttRemoveAnswer(payload, req.id.data());
  }
  if (n > 0) sendOnce(requestTopic(req.kind), payload.data(), n);
}

// The retained topics of tap `addr`, i = 0, 1, ... until false: the discovery configurations,
// the state and the availability.  A topic that publishing adds for a tap goes in here, so a
// removed tap leaves none of them behind.
bool tapTopic(std::array<char, MQTT_TOPIC_MAX>& topic, const char* addr, int i) {
  if (i < MQTT_TAP_ENTITIES) return mqttDiscoveryTopic(topic, cfg.discovery.data(), addr, i) > 0;
  i -= MQTT_TAP_ENTITIES;
  if (i == 0) {
    topicOf(topic, addr);
    return true;
  }
  if (i == 1) {
    std::snprintf(topic.data(), topic.size(), "%s/%s/availability", cfg.prefix.data(), addr);
    return true;
  }
  return false;
}

// An empty retained message on each of the tap's topics: the broker forgets them.
void clearTap(const std::array<uint8_t, TAP_ADDR_SIZE>& ieee) {
  const auto addr = mqttAddrText(ieee.data());
  std::array<char, MQTT_TOPIC_MAX> topic{};
  for (int i = 0; tapTopic(topic, addr.data(), i); ++i) send(topic.data(), "", 0);
}

void announceJoined(const Slot& sl) {
  const auto addr = mqttAddrText(sl.ieee.data());
  std::array<char, 256> payload{};
  const std::size_t n = mqttJoinedEvent(payload, addr.data(), sl.name.data());
  if (n > 0) sendOnce("bridge/event", payload.data(), n);
}

// A retained text under the prefix, unless it is what `last` says it was.
void sendChanged(const char* suffix, std::span<const char> payload, std::size_t n,
                 std::array<char, MQTT_PAYLOAD_MAX>& last) {
  if (n == 0 || std::strncmp(last.data(), payload.data(), last.size()) == 0) return;
  std::memcpy(last.data(), payload.data(), n + 1);
  std::array<char, MQTT_TOPIC_MAX> topic{};
  topicOf(topic, suffix);
  send(topic.data(), payload.data(), n);
}

// The coordinator's own device: the radio, what P/bridge/info and P/bridge/devices say, and its
// entities.
void publishBridge(bool discovery) {
  const auto bridge = mqttAddrText(bridge_addr.data());
  std::array<char, MQTT_TOPIC_MAX> topic{};
  std::array<char, MQTT_PAYLOAD_MAX> payload{};
  sendText("bridge/radio", snap_radio ? "ON" : "OFF");
  sendChanged("bridge/info", payload,
              mqttBridgeInfo(payload, cfg.prefix.data(), bridge.data(), snap_joining), last_info);
  std::array<MqttDevice, TAP_MAX> devices{};
  std::array<std::array<char, MQTT_ADDR_TEXT>, TAP_MAX> addrs{};
  std::size_t count = 0;
  for (const Slot& sl : snap) {
    if (!sl.used) continue;
    addrs[count] = mqttAddrText(sl.ieee.data());
    devices[count] = {addrs[count].data(), sl.name.data(), sl.v.last_seen,
                      sl.avail == Avail::Online};
    ++count;
  }
  sendChanged("bridge/devices", payload,
              mqttBridgeDevices(payload, std::span(devices.data(), count)), last_devices);
  // The states first, for the reason publishTap gives.
  if (discovery && cfg.discovery_on) {
    for (int k = 0; k < MQTT_BRIDGE_ENTITIES; ++k) {
      const auto e = static_cast<MqttBridgeEntity>(k);
      if (mqttBridgeDiscoveryTopic(topic, cfg.discovery.data(), bridge.data(), e) == 0) continue;
      // Without commands the button would do nothing: one left by an earlier run is removed.
      if (e == MqttBridgeEntity::PermitJoin && !cfg.commands) {
        send(topic.data(), "", 0);
        continue;
      }
      const std::size_t n =
          mqttBridgeDiscoveryPayload(payload, cfg.prefix.data(), bridge.data(), e);
      if (n > 0) send(topic.data(), payload.data(), n);
    }
  }
}

// The state first, then the configuration of every entity whose key it now carries: Home
// Assistant reads the retained state as a new entity subscribes, so that state must have the key.
// `fresh` (after a connect): configurations of entities not known yet are removed, since the
// broker may hold them from an earlier run whose values this one has not had.
void publishTap(std::size_t i, bool state, bool avail, bool discovery, bool fresh) {
  const Slot& sl = snap[i];
  const auto addr = mqttAddrText(sl.ieee.data());
  std::array<char, MQTT_TOPIC_MAX> topic{};
  std::array<char, MQTT_PAYLOAD_MAX> payload{};
  if (state && sl.seen) {
    const std::size_t n = mqttStatePayload(payload, sl.name.data(), sl.v);
    topicOf(topic, addr.data());
    if (n > 0) send(topic.data(), payload.data(), n);
  }
  if (avail && sl.avail != Avail::Unknown) {
    std::array<char, MQTT_TOPIC_MAX> suffix{};
    std::snprintf(suffix.data(), suffix.size(), "%s/availability", addr.data());
    sendText(suffix.data(), sl.avail == Avail::Online ? "online" : "offline");
  }
  if (!cfg.discovery_on) return;
  const auto bridge = mqttAddrText(bridge_addr.data());
  for (int k = 0; k < MQTT_TAP_ENTITIES; ++k) {
    const uint32_t bit = 1U << k;
    const bool known = sl.seen && mqttEntityKnown(sl.v, k);
    const bool due = known ? discovery || (announced[i] & bit) == 0 : fresh;
    if (!due) continue;
    if (mqttDiscoveryTopic(topic, cfg.discovery.data(), addr.data(), k) == 0) continue;
    if (!known) {
      send(topic.data(), "", 0);
      continue;
    }
    const std::size_t n = mqttDiscoveryPayload(payload, cfg.prefix.data(), addr.data(),
                                               sl.name.data(), bridge.data(), k);
    if (n == 0) continue;
    send(topic.data(), payload.data(), n);
    announced[i] |= bit;
  }
}

// Everything, as after a (re)connect: the broker may have lost what it held.
void publishAll() {
  {
    std::lock_guard<std::mutex> lock(g.mu);
    snap = g.taps;
    bridge_addr = g.coordinator;
    snap_radio = g.radio_up;
    snap_joining = g.joining;
    g.bridge_dirty = false;
    for (Slot& sl : g.taps)
      sl.state_dirty = sl.avail_dirty = sl.discovery_dirty = sl.joined = false;
  }
  announced.fill(0);
  last_info.fill('\0');
  last_devices.fill('\0');
  sendText("bridge/state", "online");
  if (cfg.commands) {
    std::array<char, MQTT_TOPIC_MAX> sub{};
    std::snprintf(sub.data(), sub.size(), "%s/bridge/request/#", cfg.prefix.data());
    lib.subscribe(mosq, nullptr, sub.data(), 0);
  }
  publishBridge(true);
  for (std::size_t i = 0; i < snap.size(); ++i)
    if (snap[i].used) publishTap(i, true, true, true, true);
  for (const Slot& sl : snap)
    if (sl.used && sl.joined) announceJoined(sl);
}

void publishDirty() {
  // While the last batch still waits for the socket, new values stay in the slots, where a
  // newer one replaces an older: nothing piles up for a slow broker.
  if (lib.want_write(mosq)) return;
  bool answer = false;
  bool bridge = false;
  std::array<char, 128> error{};
  std::array<std::array<uint8_t, TAP_ADDR_SIZE>, CLEARS_HELD> clears;
  std::array<Answer, REQUESTS_HELD> answers;
  int clear_count = 0;
  int answer_count = 0;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    for (int i = 0; i < TAP_MAX; ++i) {
      Slot& sl = g.taps[i];
      snap[i] = sl;
      sl.state_dirty = sl.avail_dirty = sl.discovery_dirty = sl.joined = false;
    }
    answer = g.answer;
    error = g.answer_error;
    g.answer = false;
    bridge = g.bridge_dirty;
    g.bridge_dirty = false;
    snap_radio = g.radio_up;
    snap_joining = g.joining;
    clear_count = std::exchange(g.clear_count, 0);
    std::copy_n(g.clears.begin(), clear_count, clears.begin());
    answer_count = std::exchange(g.answer_count, 0);
    std::copy_n(g.answers.begin(), answer_count, answers.begin());
    g.requests_open -= answer_count;
  }
  if (answer) respondJoin(error[0] != '\0' ? error.data() : nullptr);
  // Before the taps: a removed address that was paired again is announced after its clearing.
  for (int i = 0; i < clear_count; ++i) clearTap(clears[i]);
  // The slots after a removed tap moved up: each tap's entities go out again with its next state.
  if (clear_count > 0) announced.fill(0);
  for (std::size_t i = 0; i < snap.size(); ++i) {
    const Slot& sl = snap[i];
    if (sl.used && (sl.state_dirty || sl.avail_dirty || sl.discovery_dirty))
      publishTap(i, sl.state_dirty, sl.avail_dirty, sl.discovery_dirty, false);
  }
  if (bridge) publishBridge(false);
  for (const Slot& sl : snap)
    if (sl.used && sl.joined) announceJoined(sl);
  // After the taps, so a client told "ok" finds the new name and the clearing already there.
  for (int i = 0; i < answer_count; ++i)
    respondDevice(answers[i].req, answers[i].error[0] != '\0' ? answers[i].error.data() : nullptr);
}

// A rename or remove request for the main loop; a bad one is answered here at once.
void takeDeviceRequest(TapRequestKind kind, std::string_view payload) {
  TapRequest req;
  req.kind = kind;
  MqttDeviceRequest r;
  const char* why = kind == TapRequestKind::Rename ? mqttRenameRequest(payload, r)
                                                   : mqttRemoveRequest(payload, r);
  if (why == nullptr) {
    std::lock_guard<std::mutex> lock(g.mu);
    if (g.requests_open == REQUESTS_HELD) {
      why = "busy: too many requests waiting; try again";
    } else {
      req.id = r.id;
      req.to = r.to;
      g.requests[static_cast<std::size_t>(g.request_count++)] = req;
      ++g.requests_open;
    }
  }
  if (why != nullptr) {
    respondDevice(req, why);
    return;
  }
  wake(monitor_w);
}

void onConnect(mosquitto*, void*, int rc) {
  connack = rc;
}

void onMessage(mosquitto*, void*, const mosquitto_message* m) {
  if (!cfg.commands || m->topic == nullptr) return;
  std::string_view topic(m->topic);
  const std::string_view payload(static_cast<const char*>(m->payload),
                                 m->payloadlen > 0 ? static_cast<std::size_t>(m->payloadlen) : 0);
  const std::string_view prefix(cfg.prefix.data());
  // A retained request is an old one that the broker replays at every connect: never obeyed.
  const std::string_view request = topic.size() > prefix.size() && topic.starts_with(prefix)
                                       ? topic.substr(prefix.size())
                                       : std::string_view();
  if (!m->retain &&
      (request == "/bridge/request/device/rename" || request == "/bridge/request/device/remove")) {
    takeDeviceRequest(request.ends_with("rename") ? TapRequestKind::Rename : TapRequestKind::Remove,
                      payload);
    return;
  }
  if (!m->retain && request == "/bridge/request/permit_join") {
    const char* why = nullptr;
    const int join = mqttPermitJoin(payload, why);
    if (join < 0) {
      respondJoin(why);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(g.mu);
      g.join = join;
    }
    wake(monitor_w);
    return;
  }
  char t[80], p[40];
  printable(topic, t, sizeof t);
  printable(payload, p, sizeof p);
  say(false, "MQTT request ignored: %s \"%s\"%s\n", t, p, m->retain ? " (retained)" : "");
  wake(monitor_w);
}

void failed(const char* why) {
  connected = false;
  if (!reported) {
    say(true, "ERROR:MQTT broker %s:%d unreachable (%s); retrying in the background\n",
        cfg.url.host.data(), cfg.url.port, why);
    reported = true;
  }
  next_try = Deadline(static_cast<int64_t>(retry_s) * 1000);
  retry_s = std::min(retry_s * 2, RETRY_MAX_S);
}

const char* reason(int rc) {
  return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : lib.strerror(rc);
}

void attempt() {
  connack = -1;
  const int rc = lib.connect_async(mosq, cfg.url.host.data(), cfg.url.port, KEEPALIVE_S);
  if (rc != MOSQ_ERR_SUCCESS) failed(reason(rc));
}

void lost(int rc) {
  if (connected) {
    // Gone after it was up: a fresh outage, told once more if the reconnect fails.
    reported = false;
    retry_s = RETRY_FIRST_S;
  }
  if (lib.socket(mosq) >= 0) lib.disconnect(mosq);
  failed(reason(rc));
}

void connackTaken() {
  const int rc = connack;
  connack = -1;
  if (rc == 0) {
    connected = true;
    reported = false;
    retry_s = RETRY_FIRST_S;
    say(false, "MQTT connected to %s:%d\n", cfg.url.host.data(), cfg.url.port);
    publishAll();
    return;
  }
  connected = false;
  if (!reported) {
    say(true, "ERROR:MQTT broker %s:%d refused the connection (%s); retrying in the background\n",
        cfg.url.host.data(), cfg.url.port, lib.connack_string(rc));
    reported = true;
  }
  // The broker closes a refused connection; closing it from this side too makes sure the next
  // try comes (lost() schedules it once the socket is gone).
  lib.disconnect(mosq);
}

// One poll over the wake pipe and the broker's socket, then the library's steps.
void step(const Deadline& until) {
  std::array<pollfd, 2> p{};
  p[0] = {wake_r, POLLIN, 0};
  int n = 1;
  const int sock = lib.socket(mosq);
  if (sock >= 0) {
    p[1] = {sock, static_cast<short>(POLLIN | (lib.want_write(mosq) ? POLLOUT : 0)), 0};
    n = 2;
  }
  port_wait_held(p.data(), static_cast<nfds_t>(n), until);
  if (p[0].revents) drain(wake_r);
  if (sock < 0) return;
  int rc = MOSQ_ERR_SUCCESS;
  if (p[1].revents & (POLLIN | POLLERR | POLLHUP)) rc = lib.loop_read(mosq, 64);
  if (rc == MOSQ_ERR_SUCCESS && lib.socket(mosq) >= 0 && (p[1].revents & POLLOUT))
    rc = lib.loop_write(mosq, 64);
  if (rc == MOSQ_ERR_SUCCESS && lib.socket(mosq) >= 0) rc = lib.loop_misc(mosq);
  if (connack >= 0) connackTaken();
  if (rc != MOSQ_ERR_SUCCESS || lib.socket(mosq) < 0) lost(rc);
}

void shutdown() {
  if (!connected) return;
  sendText("bridge/state", "offline");
  lib.disconnect(mosq);
  // The library closes the socket once the DISCONNECT is written.
  const Deadline end(STOP_FLUSH_MS);
  while (lib.socket(mosq) >= 0 && !end.passed()) {
    pollfd p{lib.socket(mosq), POLLOUT, 0};
    port_wait_held(&p, 1, Deadline(100).sooner(end));
    if (lib.loop_write(mosq, 64) != MOSQ_ERR_SUCCESS) break;
  }
}

bool setUp() {
  mosq = lib.create(nullptr, true, nullptr);
  if (!mosq) return false;
  lib.int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // State messages are small and go one at a time: batching them behind the last unacknowledged
  // segment held each back by tens of milliseconds.
  lib.int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  std::array<char, MQTT_TOPIC_MAX> will{};
  topicOf(will, "bridge/state");
  lib.will_set(mosq, will.data(), 7, "offline", 1, true);
  if (cfg.url.user[0] != '\0')
    lib.username_pw_set(mosq, cfg.url.user.data(),
                        cfg.has_password ? cfg.password.data() : nullptr);
  if (cfg.url.tls) {
    const char* cafile = cfg.cafile[0] != '\0' ? cfg.cafile.data() : nullptr;
    if (lib.tls_set(mosq, cafile, cafile ? nullptr : "/etc/ssl/certs", nullptr, nullptr, nullptr) !=
        MOSQ_ERR_SUCCESS)
      return false;
  }
  lib.connect_callback_set(mosq, onConnect);
  lib.message_callback_set(mosq, onMessage);
  return true;
}

void run() {
  if (!setUp()) {
    say(true, "ERROR:MQTT client could not be set up; publishing is off\n");
  } else {
    next_try = Deadline(0);
    for (;;) {
      bool stop;
      {
        std::lock_guard<std::mutex> lock(g.mu);
        stop = g.stop;
      }
      if (stop) break;
      if (lib.socket(mosq) < 0 && next_try.passed()) attempt();
      const Deadline idle(IDLE_POLL_MS);
      step(lib.socket(mosq) < 0 ? idle.sooner(next_try) : idle);
      if (connected) publishDirty();
    }
    shutdown();
  }
  if (mosq) lib.destroy(mosq);
  mosq = nullptr;
  std::lock_guard<std::mutex> lock(g.mu);
  g.done = true;
  g.cv.notify_all();
}

}  // namespace

int mqttOption(int argc, const char* const* argv, int i) {
  const std::string_view a(argv[i]);
  const char* value = nullptr;
  if (a == "--mqtt") {
    if (!argValue(argc, argv, i, value)) return -1;
    if (const char* why = mqttParseUrl(value, cfg.url)) {
      std::fprintf(stderr, "EXIT:--mqtt: %s\n", why);
      return -1;
    }
    cfg.on = true;
    // Read once, at start: a service's environment does not change under it.
    if (!cfg.has_password) {
      if (const char* pw = std::getenv("VANTOR_MQTT_PASSWORD")) {
        if (std::strlen(pw) >= cfg.password.size()) {
          std::fprintf(stderr, "EXIT:VANTOR_MQTT_PASSWORD is too long (at most %zu bytes)\n",
                       cfg.password.size() - 1);
          return -1;
        }
        std::memcpy(cfg.password.data(), pw, std::strlen(pw) + 1);
        cfg.has_password = true;
      }
    }
    return 2;
  }
  if (a == "--mqtt-password-file") {
    if (!argValue(argc, argv, i, value) || !readPasswordFile(value)) return -1;
    cfg.without_mqtt = argv[i];
    return 2;
  }
  if (a == "--mqtt-cafile") {
    if (!argValue(argc, argv, i, value)) return -1;
    std::FILE* f = std::fopen(value, "r");
    if (!f) {
      std::fprintf(stderr, "EXIT:--mqtt-cafile: cannot read %s: %s\n", value, std::strerror(errno));
      return -1;
    }
    std::fclose(f);
    if (!copyText(cfg.cafile, value, argv[i])) return -1;
    cfg.without_mqtt = argv[i];
    return 2;
  }
  if (a == "--mqtt-prefix" || a == "--mqtt-discovery-prefix") {
    if (!argValue(argc, argv, i, value)) return -1;
    if (!mqttPrefixValid(value)) {
      std::fprintf(stderr,
                   "EXIT:%s: 1 to %zu characters, no '+', '#', quote, backslash or control "
                   "character, no '/' at either end\n",
                   argv[i], MQTT_PREFIX_MAX - 1);
      return -1;
    }
    copyText(a == "--mqtt-prefix" ? std::span<char>(cfg.prefix) : std::span<char>(cfg.discovery),
             value, argv[i]);
    cfg.without_mqtt = argv[i];
    return 2;
  }
  if (a == "--no-mqtt-discovery") {
    cfg.discovery_on = false;
    cfg.without_mqtt = argv[i];
    return 1;
  }
  if (a == "--mqtt-commands") {
    cfg.commands = true;
    cfg.without_mqtt = argv[i];
    return 1;
  }
  return 0;
}

int mqttOptionsDone() {
  if (!cfg.on && cfg.without_mqtt != nullptr) {
    std::fprintf(stderr, "EXIT:%s needs --mqtt URL\n", cfg.without_mqtt);
    return -1;
  }
  if (cfg.on && cfg.cafile[0] != '\0' && !cfg.url.tls) {
    std::fprintf(stderr, "EXIT:--mqtt-cafile needs an mqtts:// URL\n");
    return -1;
  }
  const char* why = "";
  if (cfg.on && !openLibrary(why)) {
    std::fprintf(
        stderr, "EXIT:--mqtt: the MQTT client library (libmosquitto1) cannot be loaded: %s\n", why);
    return -1;
  }
  return 0;
}

bool mqttEnabled() {
  return cfg.on;
}

int mqttStart(const TapTable& t, const uint8_t* coordinator) {
  if (!cfg.on || started) return -1;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    std::memcpy(g.coordinator.data(), coordinator, TAP_ADDR_SIZE);
    for (int i = 0; i < t.count && i < TAP_MAX; ++i) takeTap(g.taps[i], t, i);
  }
  if (!makePipe(wake_r, wake_w)) {
    std::fprintf(stderr, "ERROR:MQTT: no pipe (%s); publishing is off\n", std::strerror(errno));
    return -1;
  }
  if (cfg.commands && !makePipe(monitor_r, monitor_w)) monitor_r = monitor_w = -1;
  lib.lib_init();
  worker = std::thread(run);
  started = true;
  return monitor_r;
}

void mqttStop() {
  if (!started) return;
  started = false;
  std::unique_lock<std::mutex> lock(g.mu);
  g.stop = true;
  lock.unlock();
  wake(wake_w);
  lock.lock();
  // A connect stuck in a name lookup or a dead broker's handshake must not keep the program
  // from ending: after the wait the thread is left to the process's exit.
  if (g.cv.wait_for(lock, std::chrono::milliseconds(STOP_WAIT_MS), [] { return g.done; })) {
    lock.unlock();
    worker.join();
    lib.lib_cleanup();
  } else {
    lock.unlock();
    worker.detach();
  }
}

void mqttReading(const TapTable& t, int slot, MqttValue kind, double value) {
  if (!started || slot < 0 || slot >= TAP_MAX) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    Slot& sl = g.taps[slot];
    if (!sl.used) takeTap(sl, t, slot);
    sl.v.value[static_cast<std::size_t>(kind)] = value;
    sl.v.has[static_cast<std::size_t>(kind)] = true;
    sl.v.last_seen = std::time(nullptr);
    sl.seen = true;
    sl.state_dirty = true;
    if (t.tap[static_cast<std::size_t>(slot)].availability == TapAvailability::Online &&
        sl.avail != Avail::Online) {
      sl.avail = Avail::Online;
      sl.avail_dirty = true;
      g.bridge_dirty = true;
    }
  }
  wake(wake_w);
}

void mqttPaired(const TapTable& t, int slot) {
  if (!started || slot < 0 || slot >= TAP_MAX) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    Slot& sl = g.taps[slot];
    takeTap(sl, t, slot);
    sl.discovery_dirty = true;
    sl.joined = true;
    g.bridge_dirty = true;
  }
  wake(wake_w);
}

void mqttEnergyRound(const TapTable& t) {
  if (!started) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    // P/bridge/devices takes the last replies along once a minute, when they changed it.
    g.bridge_dirty = true;
    for (int i = 0; i < t.count && i < TAP_MAX; ++i) {
      Slot& sl = g.taps[i];
      if (!sl.used) continue;
      // Worked out by the tap model at the round; published here.
      if (t.tap[static_cast<std::size_t>(i)].availability == TapAvailability::Offline &&
          sl.avail != Avail::Offline) {
        sl.avail = Avail::Offline;
        sl.avail_dirty = true;
      }
    }
  }
  wake(wake_w);
}

namespace {

// Sets one of the bridge's own values, which the broker thread then sends.
void setBridge(bool Shared::*value, bool to) {
  if (!started) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.*value = to;
    g.bridge_dirty = true;
  }
  wake(wake_w);
}

}  // namespace

void mqttRadio(bool up) {
  setBridge(&Shared::radio_up, up);
}

void mqttJoining(bool open) {
  setBridge(&Shared::joining, open);
}

int mqttPass() {
  if (!started) return MQTT_JOIN_NONE;
  std::array<Line, LINES_HELD> lines;
  int count, lost;
  int join;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    count = g.line_count;
    lost = g.lines_lost;
    join = g.join;
    if (count == 0 && join == MQTT_JOIN_NONE) return MQTT_JOIN_NONE;
    std::copy_n(g.lines.begin(), count, lines.begin());
    g.line_count = g.lines_lost = 0;
    g.join = MQTT_JOIN_NONE;
    if (join != MQTT_JOIN_NONE) g.asked = true;
  }
  for (int i = 0; i < count; ++i) {
    if (lines[i].err) {
      std::fputs(lines[i].text.data(), stderr);
    } else {
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
      std::printf("%s%s", stamp, lines[i].text.data());
    }
  }
  if (lost > 0) std::printf("MQTT: %d more console lines dropped\n", lost);
  return join;
}

void mqttJoinAnswer(const char* error) {
  if (!started) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    // Only a request taken by mqttPass is answered, not a join that another sink asked for.
    if (!g.asked) return;
    g.asked = false;
    g.answer = true;
    std::snprintf(g.answer_error.data(), g.answer_error.size(), "%s", error ? error : "");
  }
  wake(wake_w);
}

void mqttRenamed(const TapTable& t, int slot) {
  if (!started || slot < 0 || slot >= TAP_MAX) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    Slot& sl = g.taps[static_cast<std::size_t>(slot)];
    takeTap(sl, t, slot);
    // Home Assistant takes the device's new name from its discovery.
    sl.discovery_dirty = sl.state_dirty = true;
    g.bridge_dirty = true;
  }
  wake(wake_w);
}

void mqttRemoved(int slot, const uint8_t* gone) {
  if (!started || slot < 0 || slot >= TAP_MAX) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    std::array<uint8_t, TAP_ADDR_SIZE> addr{};
    std::memcpy(addr.data(), gone, TAP_ADDR_SIZE);
    const auto held = g.clears.begin() + g.clear_count;
    if (std::find(g.clears.begin(), held, addr) == held) {
      // Only while the broker is away this long: the oldest clearing is given up.
      if (g.clear_count == CLEARS_HELD) {
        std::copy(g.clears.begin() + 1, g.clears.end(), g.clears.begin());
        --g.clear_count;
      }
      g.clears[static_cast<std::size_t>(g.clear_count++)] = addr;
    }
    // The slots follow the table: the taps after it move up one.
    const auto at = g.taps.begin() + slot;
    std::copy(at + 1, g.taps.end(), at);
    g.taps.back() = Slot{};
    g.bridge_dirty = true;
  }
  wake(wake_w);
}

bool mqttTapRequest(TapRequest& req) {
  if (!started) return false;
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.request_count == 0) return false;
  req = g.requests[0];
  std::copy(g.requests.begin() + 1, g.requests.begin() + g.request_count, g.requests.begin());
  --g.request_count;
  return true;
}

void mqttTapAnswer(const TapRequest& req, const char* error) {
  if (!started) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    // Never more answers than requests taken, which are at most REQUESTS_HELD.
    if (g.answer_count == REQUESTS_HELD) return;
    Answer& a = g.answers[static_cast<std::size_t>(g.answer_count++)];
    a.req = req;
    std::snprintf(a.error.data(), a.error.size(), "%s", error ? error : "");
  }
  wake(wake_w);
}

EventSink mqttSink(int wakeFd) {
  EventSink s;
  s.reading = [](void*, const TapTable& t, int slot, ReadingId id, double value) {
    mqttReading(t, slot, id, value);
  };
  s.paired = [](void*, const TapTable& t, int slot) { mqttPaired(t, slot); };
  s.renamed = [](void*, const TapTable& t, int slot, const char*) { mqttRenamed(t, slot); };
  s.removed = [](void*, const TapTable&, int slot, const Tap& gone) {
    mqttRemoved(slot, gone.ieee.data());
  };
  s.tapRequest = [](void*, TapRequest& req) { return mqttTapRequest(req); };
  s.tapAnswer = [](void*, const TapRequest& req, const char* error) { mqttTapAnswer(req, error); };
  s.minuteRound = [](void*, const TapTable& t) { mqttEnergyRound(t); };
  s.radio = [](void*, bool up) { mqttRadio(up); };
  s.joining = [](void*, bool open) { mqttJoining(open); };
  s.stop = [](void*) { mqttStop(); };
  s.pass = [](void*) { return mqttPass(); };
  s.joinAnswer = [](void*, const char* error) { mqttJoinAnswer(error); };
  s.wakeFd = wakeFd;
  return s;
}
