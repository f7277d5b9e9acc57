#include "app/mqtt.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/stat.h>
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

#include "app/mqtt_library.h"
#include "app/mqtt_options.h"
#include "app/mqtt_text.h"
#include "app/version.h"
#include "app/wake_pipe.h"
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

const MqttLibrary& lib = mqtt_library;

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
// Requests from the broker not answered yet, in the order they came.  While this many wait for
// the main loop, nothing more is read from the broker (which holds the rest), so every request
// is answered, in order, however many come at once.
constexpr int REQUESTS_HELD = 64;
constexpr int REQUESTS_READ_STOP = REQUESTS_HELD * 3 / 4;
constexpr std::size_t ANSWER_MAX = 320;
// Removed taps whose retained topics are still to be cleared (more while the broker is away).
constexpr int CLEARS_HELD = 2 * TAP_MAX;
static_assert(MQTT_REQUEST_TEXT == TAP_REQUEST_TEXT);

const MqttConfig& cfg = mqtt_config;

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
  bool err = false;      // stderr without a time stamp, else stdout after one
  std::time_t said = 0;  // the wall clock's second when it was said: its stamp
  std::array<char, CONSOLE_LINE_SIZE> text{};
};

// The main loop's answer to a rename or remove request, to be published.
struct Answer {
  TapRequest req;
  std::array<char, 128> error{};  // "" for ok
};

// The main loop's answer to the permit_join requests of one group: those that came while the
// loop had not yet taken the first, whose last wish it carried out.
struct JoinAnswer {
  uint32_t group = 0;
  std::array<char, 128> error{};  // "" for ok
};

// The locked hand-off between the main loop's hooks and the connection thread: every member is
// read and written under `mu`, by either side.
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
  // The last wish of the permit_join requests of group `join_group`, until the loop takes it.
  int join = MQTT_JOIN_NONE;
  uint32_t join_group = 0;
  bool asked = false;  // a group went to the loop: its answer is awaited
  uint32_t asked_group = 0;
  int asked_join = MQTT_JOIN_NONE;
  std::array<JoinAnswer, REQUESTS_HELD> join_answers;  // from the main loop, oldest first
  int join_answer_count = 0;
  bool join_timed = false;  // a timed window is open: it ends at join_ends
  Deadline join_ends = Deadline(0);
  std::array<TapRequest, REQUESTS_HELD> requests;  // for the main loop, oldest first
  int request_count = 0;
  std::array<Answer, REQUESTS_HELD> answers;  // from the main loop, oldest first
  int answer_count = 0;
  std::array<uint8_t, TAP_ADDR_SIZE> last_paired{};  // for a rename of "last"
  bool paired_since_start = false;
  std::array<bool, READING_COUNT> polled{};                            // asked for by the timetable
  std::array<std::array<uint8_t, TAP_ADDR_SIZE>, CLEARS_HELD> clears;  // removed taps
  int clear_count = 0;
  std::array<Line, LINES_HELD> lines;
  int line_count = 0;
  int lines_lost = 0;
};
Shared g;

// The pipes that wake each side: made by mqttStart before the thread starts, then only written
// to and read.
struct Wakes {
  int wake_r = -1, wake_w = -1;        // the connection thread's wake-up
  int monitor_r = -1, monitor_w = -1;  // the main loop's wake-up (broker requests)
};
Wakes pipes;

// What only the main loop's hooks touch.
struct Hooks {
  bool started = false;
  std::thread worker;
};
Hooks hooks;

// Copies the slot values of tap `i` from the table; the caller holds `mu`.
void takeTap(Slot& sl, const TapTable& t, int i) {
  sl.used = true;
  const Tap& tap = t.tap[static_cast<std::size_t>(i)];
  std::memcpy(sl.ieee.data(), tap.ieee.data(), TAP_ADDR_SIZE);
  std::memcpy(sl.name.data(), tap.name.data(), TAP_NAME_SIZE);
  sl.name.back() = '\0';
}

// The values of the last line of tap `sl`'s log into its slot; false when there is none.
bool restoreFromLog(Slot& sl) {
  // The log's name: "tap_" and the last 8 hex digits of the address.
  const auto addr = mqttAddrText(sl.ieee.data());
  std::array<char, 32> name{};
  std::snprintf(name.data(), name.size(), "tap_%s.csv", addr.data() + 8);
  const int fd = ::open(name.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 512> tail{};
  struct stat st {};
  ssize_t n = -1;
  off_t from = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    from = std::max<off_t>(0, st.st_size - static_cast<off_t>(tail.size()));
    n = ::pread(fd, tail.data(), tail.size(), from);
  }
  ::close(fd);
  return n > 0 &&
         mqttLogValues(std::string_view(tail.data(), static_cast<std::size_t>(n)), from == 0, sl.v);
}

// A line for the console, printed by the main loop so it never lands inside one of its own.
void say(bool err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void say(bool err, const char* fmt, ...) {
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (g.line_count == LINES_HELD) {
      ++g.lines_lost;
      return;
    }
    Line& l = g.lines[g.line_count++];
    l.err = err;
    // Stamped when it happened, not when the loop prints it: a pass whose clock was read before
    // the broker answered would show the second before.
    l.said = wall_now().sec;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(l.text.data(), l.text.size(), fmt, ap);
    va_end(ap);
    // Cut to fit, a line still ends: the next one must not run on after it.
    const std::size_t len = std::strlen(l.text.data());
    if (len == l.text.size() - 1) l.text[len - 1] = '\n';
  }
  // The main loop prints it at its next pass.
  wakeRing(pipes.monitor_w);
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

// ---- the connection thread; everything below until the hooks runs only there ----

// A request from the broker until its answer has gone out.
struct Pending {
  MqttRequestKind kind = MqttRequestKind::PermitJoin;
  std::array<char, 64> name{};  // after P/bridge/request/; the answer goes to .../response/<name>
  MqttRequest req;
  uint32_t mark = 0;  // the ticket of a rename or remove, the group of a permit_join
  bool loop = false;  // waits for the main loop
  bool done = false;  // its answer is in `answer`
  std::array<char, ANSWER_MAX> answer{};
  std::size_t len = 0;
};
// What only the connection thread touches.
struct Connection {
  mosquitto* mosq = nullptr;
  bool connected = false;
  bool reported = false;  // the broker's failure was told; quiet until connected again
  int retry_s = RETRY_FIRST_S;
  Deadline next_try = Deadline(0);
  int connack = -1;        // result of the last CONNACK, -1 while none arrived
  bool retry_now = false;  // the next try comes at once (with another protocol version)
  std::array<Slot, TAP_MAX> snap;
  std::array<uint8_t, TAP_ADDR_SIZE> bridge_addr{};
  bool snap_radio = true, snap_joining = false;
  int snap_left = 0, shown_left = 0;  // seconds left of a timed window: taken, and last published
  std::array<bool, READING_COUNT> snap_polled{};
  int last_radio = -1;  // what P/bridge/radio last said on this connection: 1 ON, 0 OFF, -1 none
  // MQTT 5 until a broker refuses it; then 3.1.1, which cannot tell a retained request from a
  // live one while connected.
  int protocol = MQTT_PROTOCOL_V5;
  // Tap entities whose configuration went out on this connection, a bit per entity.
  std::array<uint32_t, TAP_MAX> announced{};
  // What P/bridge/info and P/bridge/devices last said on this connection: sent again only when
  // it changed.
  std::array<char, MQTT_PAYLOAD_MAX> last_info{}, last_devices{};
  // The broker's requests until their answers have gone out, oldest first.
  std::array<Pending, REQUESTS_HELD> pending;
  int pending_first = 0, pending_count = 0;
  uint32_t next_mark = 0;
};
static_assert(MQTT_TAP_ENTITIES <= 32);
Connection conn;

void topicOf(std::array<char, MQTT_TOPIC_MAX>& topic, const char* suffix) {
  std::snprintf(topic.data(), topic.size(), "%s/%s", cfg.prefix.data(), suffix);
}

void send(const char* topic, const char* payload, std::size_t len) {
  // QoS 0: a message lost with a connection is not resent, since every reconnect publishes the
  // whole latest state anyway; so the library holds nothing for a broker that is away.
  lib.publish(conn.mosq, nullptr, topic, static_cast<int>(len), payload, 0, true);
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
  lib.publish(conn.mosq, nullptr, topic.data(), static_cast<int>(len), text, 0, false);
}

Pending& pendingAt(int i) {
  return conn.pending[static_cast<std::size_t>((conn.pending_first + i) % REQUESTS_HELD)];
}

void answer(Pending& p, const char* why, std::string_view data) {
  p.len = mqttAnswer(p.answer, why, why == nullptr ? data : std::string_view(),
                     p.req.transaction.data());
  p.done = true;
}

void answerDone(Pending& p, const char* why) {
  std::array<char, 160> data{};
  std::size_t n = 0;
  if (why == nullptr) n = mqttRequestData(data, p.kind, p.req);
  answer(p, why, std::string_view(data.data(), n));
}

// The answers at the head of the queue, in the order their requests came.
void sendAnswers() {
  while (conn.pending_count > 0 && pendingAt(0).done) {
    Pending& p = pendingAt(0);
    std::array<char, MQTT_TOPIC_MAX> suffix{};
    std::snprintf(suffix.data(), suffix.size(), "bridge/response/%s", p.name.data());
    if (p.len > 0) sendOnce(suffix.data(), p.answer.data(), p.len);
    p = Pending{};
    conn.pending_first = (conn.pending_first + 1) % REQUESTS_HELD;
    --conn.pending_count;
  }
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

// Seconds left of a timed window, 0 when none is known; the caller holds `mu`.
int secondsLeft() {
  if (!g.joining || !g.join_timed) return 0;
  return (g.join_ends.left_ms() + 999) / 1000;
}

// The coordinator's own device: the radio, what P/bridge/info and P/bridge/devices say, and its
// entities.
void publishBridge(bool discovery) {
  const auto bridge = mqttAddrText(conn.bridge_addr.data());
  std::array<char, MQTT_TOPIC_MAX> topic{};
  std::array<char, MQTT_PAYLOAD_MAX> payload{};
  if (conn.last_radio != (conn.snap_radio ? 1 : 0)) {
    conn.last_radio = conn.snap_radio ? 1 : 0;
    sendText("bridge/radio", conn.snap_radio ? "ON" : "OFF");
  }
  sendChanged(
      "bridge/info", payload,
      mqttBridgeInfo(payload, cfg.prefix.data(), bridge.data(), conn.snap_joining, conn.snap_left),
      conn.last_info);
  std::array<MqttDevice, TAP_MAX> devices{};
  std::array<std::array<char, MQTT_ADDR_TEXT>, TAP_MAX> addrs{};
  std::size_t count = 0;
  for (const Slot& sl : conn.snap) {
    if (!sl.used) continue;
    addrs[count] = mqttAddrText(sl.ieee.data());
    devices[count] = {addrs[count].data(), sl.name.data(), sl.v.last_seen,
                      sl.avail == Avail::Online};
    ++count;
  }
  sendChanged("bridge/devices", payload,
              mqttBridgeDevices(payload, std::span(devices.data(), count)), conn.last_devices);
  // The states first, for the reason publishTap gives.
  if (discovery && cfg.discovery_on) {
    // The open-only button of earlier versions, replaced by the switch.
    if (mqttRetiredButtonTopic(topic, cfg.discovery.data(), bridge.data()) > 0)
      send(topic.data(), "", 0);
    for (int k = 0; k < MQTT_BRIDGE_ENTITIES; ++k) {
      const auto e = static_cast<MqttBridgeEntity>(k);
      if (mqttBridgeDiscoveryTopic(topic, cfg.discovery.data(), bridge.data(), e) == 0) continue;
      // Without commands the switch would do nothing: one left by an earlier run is removed.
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

// Whether tap entity `k` of `sl` is announced: its key is in the state, or the timetable asks
// for it (then its template takes the state without it until it comes).
bool entityDue(const Slot& sl, int k) {
  if (!sl.seen) return false;
  if (mqttEntityKnown(sl.v, k)) return true;
  const MqttEntity& e = MQTT_TAP_ENTITY[static_cast<std::size_t>(k)];
  return e.mayLack && e.reading != nullptr &&
         conn.snap_polled[static_cast<std::size_t>(e.reading->id)];
}

// The state first, then the configuration of every entity due: Home Assistant reads the retained
// state as a new entity subscribes, so that state must be there.  A listed tap's configurations
// are never removed, not even of an entity this run has not had yet: Home Assistant would remove
// the entity, and a restart would lose every entity of every tap.
void publishTap(std::size_t i, bool state, bool avail, bool discovery) {
  const Slot& sl = conn.snap[i];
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
  const auto bridge = mqttAddrText(conn.bridge_addr.data());
  for (int k = 0; k < MQTT_TAP_ENTITIES; ++k) {
    const uint32_t bit = 1U << k;
    if (!entityDue(sl, k) || (!discovery && (conn.announced[i] & bit) != 0)) continue;
    if (mqttDiscoveryTopic(topic, cfg.discovery.data(), addr.data(), k) == 0) continue;
    const std::size_t n = mqttDiscoveryPayload(payload, cfg.prefix.data(), addr.data(),
                                               sl.name.data(), bridge.data(), k);
    if (n == 0) continue;
    send(topic.data(), payload.data(), n);
    conn.announced[i] |= bit;
  }
}

void subscribe() {
  if (!cfg.commands) return;
  std::array<char, MQTT_TOPIC_MAX> sub{};
  std::snprintf(sub.data(), sub.size(), "%s/bridge/request/#", cfg.prefix.data());
  // Retain as published: a request published retained while the monitor is connected comes with
  // its flag, so it is refused like the one the broker replays at every connect.
  if (conn.protocol == MQTT_PROTOCOL_V5) {
    lib.subscribe_v5(conn.mosq, nullptr, sub.data(), 0, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
  } else {
    lib.subscribe(conn.mosq, nullptr, sub.data(), 0);
  }
}

// Takes the bridge's values and every slot, and marks them sent; the caller holds `mu`.
void takeShared() {
  for (int i = 0; i < TAP_MAX; ++i) {
    Slot& sl = g.taps[i];
    conn.snap[i] = sl;
    sl.state_dirty = sl.avail_dirty = sl.discovery_dirty = sl.joined = false;
  }
  conn.bridge_addr = g.coordinator;
  conn.snap_radio = g.radio_up;
  conn.snap_joining = g.joining;
  conn.snap_left = secondsLeft();
  conn.snap_polled = g.polled;
}

// Everything, as after a (re)connect: the broker may have lost what it held.
void publishAll() {
  {
    std::lock_guard<std::mutex> lock(g.mu);
    takeShared();
    g.bridge_dirty = false;
  }
  conn.announced.fill(0);
  conn.last_info.fill('\0');
  conn.last_devices.fill('\0');
  conn.last_radio = -1;
  sendText("bridge/state", "online");
  subscribe();
  publishBridge(true);
  for (std::size_t i = 0; i < conn.snap.size(); ++i)
    if (conn.snap[i].used) publishTap(i, true, true, true);
  for (const Slot& sl : conn.snap)
    if (sl.used && sl.joined) announceJoined(sl);
  sendAnswers();
}

// The answers of the main loop to the requests that wait for it.
void takeAnswers(std::span<const Answer> answers, std::span<const JoinAnswer> joins) {
  for (int i = 0; i < conn.pending_count; ++i) {
    Pending& p = pendingAt(i);
    if (!p.loop || p.done) continue;
    for (const Answer& a : answers) {
      if (p.kind == MqttRequestKind::PermitJoin || a.req.ticket != p.mark) continue;
      answerDone(p, a.error[0] != '\0' ? a.error.data() : nullptr);
    }
    for (const JoinAnswer& a : joins) {
      if (p.kind != MqttRequestKind::PermitJoin || a.group != p.mark) continue;
      // A request that the loop took together with later ones is answered with what was done:
      // the last one's wish.
      const Pending* last = &p;
      for (int j = i + 1; j < conn.pending_count; ++j) {
        const Pending& q = pendingAt(j);
        if (q.kind == MqttRequestKind::PermitJoin && q.loop && q.mark == p.mark) last = &q;
      }
      std::array<char, 160> data{};
      const std::size_t n = mqttRequestData(data, MqttRequestKind::PermitJoin, last->req);
      answer(p, a.error[0] != '\0' ? a.error.data() : nullptr, std::string_view(data.data(), n));
    }
  }
}

void publishDirty() {
  // While the last batch still waits for the socket, new values stay in the slots, where a
  // newer one replaces an older: nothing piles up for a slow broker.
  if (lib.want_write(conn.mosq)) return;
  bool bridge = false;
  std::array<std::array<uint8_t, TAP_ADDR_SIZE>, CLEARS_HELD> clears;
  std::array<Answer, REQUESTS_HELD> answers;
  std::array<JoinAnswer, REQUESTS_HELD> joins;
  int clear_count = 0;
  int answer_count = 0;
  int join_count = 0;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    takeShared();
    bridge = g.bridge_dirty;
    g.bridge_dirty = false;
    clear_count = std::exchange(g.clear_count, 0);
    std::copy_n(g.clears.begin(), clear_count, clears.begin());
    answer_count = std::exchange(g.answer_count, 0);
    std::copy_n(g.answers.begin(), answer_count, answers.begin());
    join_count = std::exchange(g.join_answer_count, 0);
    std::copy_n(g.join_answers.begin(), join_count, joins.begin());
  }
  // The countdown of a timed window, once a second.
  if (conn.snap_left != conn.shown_left) bridge = true;
  conn.shown_left = conn.snap_left;
  takeAnswers(std::span(answers.data(), static_cast<std::size_t>(answer_count)),
              std::span(joins.data(), static_cast<std::size_t>(join_count)));
  // Before the taps: a removed address that was paired again is announced after its clearing.
  for (int i = 0; i < clear_count; ++i) clearTap(clears[i]);
  // The slots after a removed tap moved up: each tap's entities go out again with its next state.
  if (clear_count > 0) conn.announced.fill(0);
  for (std::size_t i = 0; i < conn.snap.size(); ++i) {
    const Slot& sl = conn.snap[i];
    if (sl.used && (sl.state_dirty || sl.avail_dirty || sl.discovery_dirty))
      publishTap(i, sl.state_dirty, sl.avail_dirty, sl.discovery_dirty);
  }
  if (bridge) publishBridge(false);
  for (const Slot& sl : conn.snap)
    if (sl.used && sl.joined) announceJoined(sl);
  // After the taps, so a client told "ok" finds the new name and the clearing already there.
  sendAnswers();
}

// A request as it came; answered at once when it needs no main loop, else handed to it.
void takeRequest(std::string_view name, std::string_view payload, bool retained) {
  if (conn.pending_count == REQUESTS_HELD) {
    // Only when one read brought more than the queue holds beyond where reading stops.
    say(true, "ERROR:MQTT: too many requests at once; one is dropped unanswered\n");
    return;
  }
  Pending& p = pendingAt(conn.pending_count++);
  p = Pending{};
  std::snprintf(p.name.data(), p.name.size(), "%.*s", static_cast<int>(name.size()), name.data());
  const bool known = name == "permit_join" || name == "device/rename" || name == "device/remove";
  p.kind = name == "permit_join"     ? MqttRequestKind::PermitJoin
           : name == "device/rename" ? MqttRequestKind::Rename
                                     : MqttRequestKind::Remove;
  const char* why = known ? mqttReadRequest(p.kind, payload, p.req) : "unknown request";
  if (retained) why = "a retained request is not obeyed: publish it without the retain flag";
  if (why == nullptr && p.kind == MqttRequestKind::Rename && p.req.last) {
    std::lock_guard<std::mutex> lock(g.mu);
    if (g.paired_since_start) {
      const auto addr = mqttAddrText(g.last_paired.data());
      std::snprintf(p.req.id.data(), p.req.id.size(), "%s", addr.data());
    } else {
      why = "no tap was paired since the start";
    }
  }
  if (!known || retained) {
    char t[80], q[40];
    printable(name, t, sizeof t);
    printable(payload, q, sizeof q);
    say(false, "MQTT request ignored: %s/bridge/request/%s \"%s\"%s\n", cfg.prefix.data(), t, q,
        retained ? " (retained)" : "");
  }
  if (why != nullptr) {
    answer(p, why, {});
    return;
  }
  p.loop = true;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (p.kind == MqttRequestKind::PermitJoin) {
      // Requests that come before the loop takes the first are one: the last wish is done.
      if (g.join == MQTT_JOIN_NONE) g.join_group = ++conn.next_mark;
      g.join = p.req.join;
      p.mark = g.join_group;
    } else {
      TapRequest req;
      req.kind =
          p.kind == MqttRequestKind::Rename ? TapRequestKind::Rename : TapRequestKind::Remove;
      req.id = p.req.id;
      req.to = p.req.to;
      req.ticket = p.mark = ++conn.next_mark;
      g.requests[static_cast<std::size_t>(g.request_count++)] = req;
    }
  }
  wakeRing(pipes.monitor_w);
}

void onConnect(mosquitto*, void*, int rc) {
  conn.connack = rc;
}

void onMessage(mosquitto*, void*, const mosquitto_message* m) {
  if (!cfg.commands || m->topic == nullptr) return;
  std::string_view topic(m->topic);
  const std::string_view payload(static_cast<const char*>(m->payload),
                                 m->payloadlen > 0 ? static_cast<std::size_t>(m->payloadlen) : 0);
  const std::string_view prefix(cfg.prefix.data());
  constexpr std::string_view REQUEST = "/bridge/request/";
  if (topic.size() > prefix.size() + REQUEST.size() && topic.starts_with(prefix) &&
      topic.substr(prefix.size(), REQUEST.size()) == REQUEST) {
    takeRequest(topic.substr(prefix.size() + REQUEST.size()), payload, m->retain);
    return;
  }
  char t[80], p[40];
  printable(topic, t, sizeof t);
  printable(payload, p, sizeof p);
  say(false, "MQTT request ignored: %s \"%s\"%s\n", t, p, m->retain ? " (retained)" : "");
  wakeRing(pipes.monitor_w);
}

void failed(const char* why) {
  conn.connected = false;
  if (std::exchange(conn.retry_now, false)) {
    conn.next_try = Deadline(0);
    return;
  }
  if (!conn.reported) {
    say(true, "ERROR:MQTT broker %s:%d unreachable (%s); retrying in the background\n",
        cfg.url.host.data(), cfg.url.port, why);
    conn.reported = true;
  }
  conn.next_try = Deadline(static_cast<int64_t>(conn.retry_s) * 1000);
  conn.retry_s = std::min(conn.retry_s * 2, RETRY_MAX_S);
}

const char* reason(int rc) {
  return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : lib.strerror(rc);
}

void attempt() {
  conn.connack = -1;
  const int rc = lib.connect_async(conn.mosq, cfg.url.host.data(), cfg.url.port, KEEPALIVE_S);
  if (rc != MOSQ_ERR_SUCCESS) failed(reason(rc));
}

void lost(int rc) {
  if (conn.connected) {
    // Gone after it was up: a fresh outage, told once more if the reconnect fails.
    conn.reported = false;
    conn.retry_s = RETRY_FIRST_S;
  }
  if (lib.socket(conn.mosq) >= 0) lib.disconnect(conn.mosq);
  failed(reason(rc));
}

void connackTaken() {
  const int rc = conn.connack;
  conn.connack = -1;
  if (rc == 0) {
    conn.connected = true;
    conn.reported = false;
    conn.retry_s = RETRY_FIRST_S;
    say(false, "MQTT connected to %s:%d\n", cfg.url.host.data(), cfg.url.port);
    publishAll();
    return;
  }
  conn.connected = false;
  // 1 is MQTT 3.1.1's refusal of the protocol version, 132 MQTT 5's.
  if (conn.protocol == MQTT_PROTOCOL_V5 &&
      (rc == 1 || rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION)) {
    say(false, "MQTT broker %s:%d speaks no MQTT 5: connecting with MQTT 3.1.1\n",
        cfg.url.host.data(), cfg.url.port);
    conn.protocol = MQTT_PROTOCOL_V311;
    lib.int_option(conn.mosq, MOSQ_OPT_PROTOCOL_VERSION, conn.protocol);
    conn.retry_now = true;
  } else if (!conn.reported) {
    say(true, "ERROR:MQTT broker %s:%d refused the connection (%s); retrying in the background\n",
        cfg.url.host.data(), cfg.url.port,
        rc < 128 ? lib.connack_string(rc) : lib.reason_string(rc));
    conn.reported = true;
  }
  // The broker closes a refused connection; closing it from this side too makes sure the next
  // try comes (lost() schedules it once the socket is gone).
  lib.disconnect(conn.mosq);
}

// One poll over the wake pipe and the broker's socket, then the library's steps.
void step(const Deadline& until) {
  std::array<pollfd, 2> p{};
  p[0] = {pipes.wake_r, POLLIN, 0};
  int n = 1;
  const int sock = lib.socket(conn.mosq);
  // The requests that wait are enough: the broker holds the rest until the loop has answered.
  // Not while connecting: the answers go out only once connected.
  const bool reading = !conn.connected || conn.pending_count < REQUESTS_READ_STOP;
  if (sock >= 0) {
    p[1] = {sock,
            static_cast<short>((reading ? POLLIN : 0) | (lib.want_write(conn.mosq) ? POLLOUT : 0)),
            0};
    n = 2;
  }
  port_wait_held(p.data(), static_cast<nfds_t>(n), until);
  if (p[0].revents) wakeDrain(pipes.wake_r);
  if (sock < 0) return;
  int rc = MOSQ_ERR_SUCCESS;
  if (p[1].revents & (POLLIN | POLLERR | POLLHUP)) rc = lib.loop_read(conn.mosq, 64);
  if (rc == MOSQ_ERR_SUCCESS && lib.socket(conn.mosq) >= 0 && (p[1].revents & POLLOUT))
    rc = lib.loop_write(conn.mosq, 64);
  if (rc == MOSQ_ERR_SUCCESS && lib.socket(conn.mosq) >= 0) rc = lib.loop_misc(conn.mosq);
  if (conn.connack >= 0) connackTaken();
  if (rc != MOSQ_ERR_SUCCESS || lib.socket(conn.mosq) < 0) lost(rc);
}

void shutdown() {
  if (!conn.connected) return;
  sendText("bridge/state", "offline");
  lib.disconnect(conn.mosq);
  // The library closes the socket once the DISCONNECT is written.
  const Deadline end(STOP_FLUSH_MS);
  while (lib.socket(conn.mosq) >= 0 && !end.passed()) {
    pollfd p{lib.socket(conn.mosq), POLLOUT, 0};
    port_wait_held(&p, 1, Deadline(100).sooner(end));
    if (lib.loop_write(conn.mosq, 64) != MOSQ_ERR_SUCCESS) break;
  }
}

bool setUp() {
  conn.mosq = lib.create(nullptr, true, nullptr);
  if (!conn.mosq) return false;
  lib.int_option(conn.mosq, MOSQ_OPT_PROTOCOL_VERSION, conn.protocol);
  // State messages are small and go one at a time: batching them behind the last unacknowledged
  // segment held each back by tens of milliseconds.
  lib.int_option(conn.mosq, MOSQ_OPT_TCP_NODELAY, 1);
  std::array<char, MQTT_TOPIC_MAX> will{};
  topicOf(will, "bridge/state");
  lib.will_set(conn.mosq, will.data(), 7, "offline", 1, true);
  if (cfg.url.user[0] != '\0')
    lib.username_pw_set(conn.mosq, cfg.url.user.data(),
                        cfg.has_password ? cfg.password.data() : nullptr);
  if (cfg.url.tls) {
    const char* cafile = cfg.cafile[0] != '\0' ? cfg.cafile.data() : nullptr;
    if (lib.tls_set(conn.mosq, cafile, cafile ? nullptr : "/etc/ssl/certs", nullptr, nullptr,
                    nullptr) != MOSQ_ERR_SUCCESS)
      return false;
  }
  lib.connect_callback_set(conn.mosq, onConnect);
  lib.message_callback_set(conn.mosq, onMessage);
  return true;
}

void run() {
  if (!setUp()) {
    say(true, "ERROR:MQTT client could not be set up; publishing is off\n");
  } else {
    conn.next_try = Deadline(0);
    for (;;) {
      bool stop;
      {
        std::lock_guard<std::mutex> lock(g.mu);
        stop = g.stop;
      }
      if (stop) break;
      if (lib.socket(conn.mosq) < 0 && conn.next_try.passed()) attempt();
      // A timed window counts down on P/bridge/info once a second.
      const Deadline idle(conn.shown_left > 0 ? 1000 : IDLE_POLL_MS);
      step(lib.socket(conn.mosq) < 0 ? idle.sooner(conn.next_try) : idle);
      if (conn.connected) publishDirty();
    }
    shutdown();
  }
  if (conn.mosq) lib.destroy(conn.mosq);
  conn.mosq = nullptr;
  std::lock_guard<std::mutex> lock(g.mu);
  g.done = true;
  g.cv.notify_all();
}

}  // namespace

bool mqttEnabled() {
  return cfg.on;
}

int mqttStart(const TapTable& t, const uint8_t* coordinator) {
  if (!cfg.on || hooks.started) return -1;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    std::memcpy(g.coordinator.data(), coordinator, TAP_ADDR_SIZE);
    for (int i = 0; i < t.count && i < TAP_MAX; ++i) {
      Slot& sl = g.taps[static_cast<std::size_t>(i)];
      takeTap(sl, t, i);
      // The first state already carries what the tap's entities read, so a restart shows them
      // as they were rather than without values until the timetable has come round.
      sl.seen = restoreFromLog(sl);
    }
    for (const Reading& r : READINGS)
      if (r.period > 0) g.polled[static_cast<std::size_t>(r.id)] = true;
  }
  if (!wakePipeOpen(pipes.wake_r, pipes.wake_w)) {
    std::fprintf(stderr, "ERROR:MQTT: no pipe (%s); publishing is off\n", std::strerror(errno));
    return -1;
  }
  if (cfg.commands && !wakePipeOpen(pipes.monitor_r, pipes.monitor_w))
    pipes.monitor_r = pipes.monitor_w = -1;
  lib.lib_init();
  hooks.worker = std::thread(run);
  hooks.started = true;
  return pipes.monitor_r;
}

void mqttStop() {
  if (!hooks.started) return;
  hooks.started = false;
  const Deadline end(STOP_WAIT_MS);
  std::unique_lock<std::mutex> lock(g.mu);
  g.stop = true;
  lock.unlock();
  wakeRing(pipes.wake_w);
  lock.lock();
  // A connect stuck in a name lookup or a dead broker's handshake must not keep the program
  // from ending: after the wait the thread is left to the process's exit.
  if (g.cv.wait_for(lock, std::chrono::nanoseconds(end.left_ns()), [] { return g.done; })) {
    lock.unlock();
    hooks.worker.join();
    lib.lib_cleanup();
  } else {
    lock.unlock();
    hooks.worker.detach();
  }
}

void mqttReading(const TapTable& t, int slot, MqttValue kind, double value) {
  if (!hooks.started || slot < 0 || slot >= TAP_MAX) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    Slot& sl = g.taps[slot];
    if (!sl.used) takeTap(sl, t, slot);
    sl.v.value[static_cast<std::size_t>(kind)] = value;
    sl.v.has[static_cast<std::size_t>(kind)] = true;
    sl.v.last_seen = wall_now().sec;
    sl.seen = true;
    sl.state_dirty = true;
    if (t.tap[static_cast<std::size_t>(slot)].availability == TapAvailability::Online &&
        sl.avail != Avail::Online) {
      sl.avail = Avail::Online;
      sl.avail_dirty = true;
      g.bridge_dirty = true;
    }
  }
  wakeRing(pipes.wake_w);
}

void mqttPaired(const TapTable& t, int slot) {
  if (!hooks.started || slot < 0 || slot >= TAP_MAX) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    Slot& sl = g.taps[slot];
    takeTap(sl, t, slot);
    sl.discovery_dirty = true;
    sl.joined = true;
    g.bridge_dirty = true;
    g.last_paired = sl.ieee;
    g.paired_since_start = true;
  }
  wakeRing(pipes.wake_w);
}

void mqttEnergyRound(const TapTable& t) {
  if (!hooks.started) return;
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
  wakeRing(pipes.wake_w);
}

namespace {

// Sets one of the bridge's own values, which the broker thread then sends.
void setBridge(bool Shared::*value, bool to) {
  if (!hooks.started) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.*value = to;
    g.bridge_dirty = true;
  }
  wakeRing(pipes.wake_w);
}

}  // namespace

void mqttRadio(bool up) {
  setBridge(&Shared::radio_up, up);
}

void mqttJoining(bool open) {
  if (!hooks.started) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (!open) g.join_timed = false;
  }
  setBridge(&Shared::joining, open);
}

void mqttPolled(ReadingId id) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.polled[static_cast<std::size_t>(id)] = true;
}

int mqttPass() {
  if (!hooks.started) return MQTT_JOIN_NONE;
  std::array<Line, LINES_HELD> lines;
  int count, lost;
  int join;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    count = g.line_count;
    lost = g.lines_lost;
    // The loop answers a join once the module took it, passes later: until then the requests
    // that come gather into the next group, done as one.
    join = g.asked ? MQTT_JOIN_NONE : g.join;
    if (count == 0 && lost == 0 && join == MQTT_JOIN_NONE) return MQTT_JOIN_NONE;
    std::copy_n(g.lines.begin(), count, lines.begin());
    g.line_count = g.lines_lost = 0;
    if (join != MQTT_JOIN_NONE) g.join = MQTT_JOIN_NONE;
    if (join != MQTT_JOIN_NONE) {
      g.asked = true;
      g.asked_group = g.join_group;
      g.asked_join = join;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (lines[i].err) {
      std::fputs(lines[i].text.data(), stderr);
      continue;
    }
    // Written in one piece.
    std::array<char, CONSOLE_LINE_SIZE + 32> line{};
    mqttConsoleLine(line, lines[i].said, lines[i].text.data());
    std::fputs(line.data(), stdout);
  }
  if (lost > 0) std::fprintf(stderr, "ERROR:MQTT: %d more console lines dropped\n", lost);
  return join;
}

void mqttJoinAnswer(const char* error) {
  if (!hooks.started) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    // Only a request taken by mqttPass is answered, not a join that another sink asked for.
    if (!g.asked) return;
    g.asked = false;
    if (g.join_answer_count == REQUESTS_HELD) return;  // never: one answer per group taken
    JoinAnswer& a = g.join_answers[static_cast<std::size_t>(g.join_answer_count++)];
    a.group = g.asked_group;
    std::snprintf(a.error.data(), a.error.size(), "%s", error ? error : "");
    // A timed window counts down on P/bridge/info; the J key's form lasts until the minute tick.
    const bool timed = error == nullptr && g.asked_join > 0 && g.asked_join < MQTT_JOIN_OPEN;
    g.join_timed = timed;
    g.join_ends = Deadline(int64_t{g.asked_join} * 1000);
    g.bridge_dirty = true;
  }
  wakeRing(pipes.wake_w);
}

void mqttRenamed(const TapTable& t, int slot) {
  if (!hooks.started || slot < 0 || slot >= TAP_MAX) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    Slot& sl = g.taps[static_cast<std::size_t>(slot)];
    takeTap(sl, t, slot);
    // Home Assistant takes the device's new name from its discovery.
    sl.discovery_dirty = sl.state_dirty = true;
    g.bridge_dirty = true;
  }
  wakeRing(pipes.wake_w);
}

void mqttRemoved(int slot, const uint8_t* gone) {
  if (!hooks.started || slot < 0 || slot >= TAP_MAX) return;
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
  wakeRing(pipes.wake_w);
}

bool mqttTapRequest(TapRequest& req) {
  if (!hooks.started) return false;
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.request_count == 0) return false;
  req = g.requests[0];
  std::copy(g.requests.begin() + 1, g.requests.begin() + g.request_count, g.requests.begin());
  --g.request_count;
  // The loop takes a few a pass: the rest ask for the next pass at once, not at the next second.
  if (g.request_count > 0) wakeRing(pipes.monitor_w);
  return true;
}

void mqttTapAnswer(const TapRequest& req, const char* error) {
  if (!hooks.started) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    // Never more answers than requests taken, which are at most REQUESTS_HELD.
    if (g.answer_count == REQUESTS_HELD) return;
    Answer& a = g.answers[static_cast<std::size_t>(g.answer_count++)];
    a.req = req;
    std::snprintf(a.error.data(), a.error.size(), "%s", error ? error : "");
  }
  wakeRing(pipes.wake_w);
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
