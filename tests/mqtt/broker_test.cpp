// The monitor publishing to a real mosquitto broker that each test starts on 127.0.0.1 with a
// free port and a configuration of its own; the monitor runs against the simulator, and a
// libmosquitto subscriber in the test checks what arrives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/monitor.h"
#include "app/mqtt.h"
#include "app/version.h"
#include "harness/files.h"
#include "harness/ports.h"
#include "harness/records.h"
#include "support/process.h"
#include "support/pty.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kApp = VANTOR_BUILD_DIR "/vantor_tap";
const std::string kSim = VANTOR_BUILD_DIR "/xbee_sim";
constexpr const char* kNotice = "MQTT run notice.";
constexpr const char* kBridge = "0013A20040B4A3C1";  // the simulator's coordinator
// Two taps; the second's name holds a quote and a Latin-1 byte that is no UTF-8.
const char* kTaps[] = {"0013A2004F003001", "0013A2004F003002"};
const char* kListNames[] = {"fridge", "k\"\xE9ttle"};
const char* kJsonNames[] = {"fridge", "k\"\xEF\xBF\xBDttle"};

// ---- a minimal JSON reader, enough to take the payloads apart ----
struct Json {
  enum Type { Null, Bool, Number, String, Array, Object } type = Null;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Json> a;
  std::map<std::string, Json> o;
  const Json& operator[](const std::string& k) const {
    static const Json none;
    auto it = o.find(k);
    return it == o.end() ? none : it->second;
  }
  bool has(const std::string& k) const { return o.count(k) != 0; }
};

struct JsonReader {
  const std::string& t;
  std::size_t i = 0;
  bool ok = true;
  void ws() {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  }
  bool eat(char c) {
    ws();
    if (i < t.size() && t[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  std::string str() {
    std::string r;
    if (!eat('"')) return ok = false, r;
    while (i < t.size() && t[i] != '"') {
      if (t[i] == '\\' && i + 1 < t.size()) {
        char e = t[++i];
        if (e == 'u' && i + 4 < t.size()) {
          const auto cp = static_cast<unsigned>(std::stoul(t.substr(i + 1, 4), nullptr, 16));
          i += 4;
          if (cp < 0x80)
            r += static_cast<char>(cp);
          else
            r += "?";
        } else {
          r += e == 'n' ? '\n' : e;
        }
        ++i;
      } else if (static_cast<unsigned char>(t[i]) < 0x20) {
        return ok = false, r;
      } else {
        r += t[i++];
      }
    }
    if (i >= t.size()) ok = false;
    ++i;
    return r;
  }
  Json value() {
    Json v;
    ws();
    if (i >= t.size()) return ok = false, v;
    if (t[i] == '{') {
      v.type = Json::Object;
      ++i;
      if (eat('}')) return v;
      do {
        std::string k = str();
        if (!eat(':')) return ok = false, v;
        v.o[k] = value();
      } while (ok && eat(','));
      if (!eat('}')) ok = false;
    } else if (t[i] == '[') {
      v.type = Json::Array;
      ++i;
      if (eat(']')) return v;
      do v.a.push_back(value());
      while (ok && eat(','));
      if (!eat(']')) ok = false;
    } else if (t[i] == '"') {
      v.type = Json::String;
      v.s = str();
    } else if (t.compare(i, 4, "true") == 0 || t.compare(i, 5, "false") == 0) {
      v.type = Json::Bool;
      v.b = t[i] == 't';
      i += v.b ? 4 : 5;
    } else {
      v.type = Json::Number;
      std::size_t used = 0;
      try {
        v.n = std::stod(t.substr(i), &used);
      } catch (...) {
        ok = false;
      }
      if (used == 0) ok = false;
      i += used;
    }
    return v;
  }
};

bool parse(const std::string& text, Json& out) {
  JsonReader r{text};
  out = r.value();
  r.ws();
  return r.ok && r.i == text.size();
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- processes ----

void run_tool(const std::vector<std::string>& argv) {
  Process p(argv);
  ASSERT_EQ(p.wait_exit(20000), 0) << argv[0] << ": " << p.output();
}

// Debian puts the broker in /usr/sbin, which a user's PATH may lack.
std::string broker_program() {
  return fs::exists("/usr/sbin/mosquitto") ? "/usr/sbin/mosquitto" : "mosquitto";
}

// Started as root, mosquitto would drop to its own user, who cannot read the test's files.
std::string run_as() {
  const passwd* pw = getpwuid(getuid());
  return pw ? std::string("user ") + pw->pw_name + "\n" : "";
}

// mosquitto on 127.0.0.1 with its own configuration in `dir`; stopped with the object.
class Broker {
 public:
  std::string dir;
  int port = free_port();
  std::string extra;  // more configuration lines
  std::unique_ptr<Process> proc;

  explicit Broker(std::string d, std::string more = "")
      : dir(std::move(d)), extra(std::move(more)) {}

  void start() {
    write_file(dir + "/mosquitto.conf", "listener " + std::to_string(port) +
                                            " 127.0.0.1\npersistence false\nlog_dest file " + dir +
                                            "/mosquitto.log\n" + run_as() + extra);
    proc = std::make_unique<Process>(
        std::vector<std::string>{broker_program(), "-c", dir + "/mosquitto.conf"});
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!port_open(port)) {
      ASSERT_TRUE(proc->running()) << read_file(dir + "/mosquitto.log") << proc->output();
      ASSERT_LT(Clock::now(), end) << "broker did not listen";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void stop() {
    if (!proc) return;
    proc->signal(SIGTERM);
    if (proc->wait_exit(5000) < 0) proc->kill();
    proc.reset();
  }
  ~Broker() { stop(); }
};

struct Message {
  std::string topic, payload;
  bool retain;
  Clock::time_point at;
};

// A subscriber to everything, with its own network thread.
class Subscriber {
 public:
  explicit Subscriber(int port, const std::string& cafile = "", const std::string& user = "",
                      const std::string& password = "") {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    if (!user.empty()) mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* s = static_cast<Subscriber*>(self);
      std::lock_guard<std::mutex> lock(s->mu_);
      s->got_.push_back({msg->topic,
                         std::string(static_cast<const char*>(msg->payload),
                                     static_cast<std::size_t>(msg->payloadlen)),
                         msg->retain, Clock::now()});
      s->cv_.notify_all();
    });
    // MQTT 5, so that a message keeps the retain flag it was published with: what a subscriber
    // that comes later would be given is then seen in the capture too.
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void*, int rc) {
      if (rc == 0)
        mosquitto_subscribe_v5(m, nullptr, "#", 0, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    });
    if (!cafile.empty()) mosquitto_tls_set(m_, cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
    mosquitto_connect_async(m_, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_);
  }
  ~Subscriber() {
    // Its thread ends by itself after the disconnect; one cancelled could die holding the
    // client's lock, which mosquitto_destroy then frees.
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  // A user of the broker: publishes as a tool would.
  void publish(const std::string& topic, const std::string& payload, bool retain = false) {
    mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                      1, retain);
  }
  // The first message after index `from` on `topic` for which `pred` holds; its index or -1.
  template <class Pred>
  int wait(const std::string& topic, Pred pred, int timeout_ms, std::size_t from = 0) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (std::size_t i = from; i < got_.size(); ++i)
        if (got_[i].topic == topic && pred(got_[i])) return static_cast<int>(i);
      if (cv_.wait_until(lock, end) == std::cv_status::timeout && Clock::now() >= end) return -1;
    }
  }
  int wait_payload(const std::string& topic, const std::string& payload, int timeout_ms,
                   std::size_t from = 0) {
    return wait(
        topic, [&](const Message& m) { return m.payload == payload; }, timeout_ms, from);
  }
  Message at(int i) {
    std::lock_guard<std::mutex> lock(mu_);
    return got_.at(static_cast<std::size_t>(i));
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_.size();
  }
  // Every message so far into `path`, as tools/ha_check.py reads it: topic, retain, hex payload.
  void capture(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string r;
    for (const Message& m : got_) r += capture_line(m.topic, m.retain, m.payload);
    write_file(path, r);
  }
  static std::string capture_line(const std::string& topic, bool retain, const std::string& p) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string r = topic + (retain ? "\t1\t" : "\t0\t");
    for (unsigned char c : p) {
      r += HEX[c >> 4];
      r += HEX[c & 15];
    }
    return r + "\n";
  }
  std::string dump() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string r;
    for (const Message& m : got_) r += m.topic + " " + m.payload + "\n";
    return r;
  }

 private:
  mosquitto* m_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
};

// The simulator with the two taps and the monitor with `args` before its port, through consent.
class Monitor {
 public:
  TempCwd dir;
  std::string link = dir.path() + "/xbee";
  std::unique_ptr<Process> sim;
  std::unique_ptr<Process> tap;
  std::vector<std::string> sim_argv;

  std::vector<std::string> sim_extra;  // more simulator options (a tap that joins later)

  void start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    fs::create_directories(dir.path() + "/data");
    fs::create_directories(dir.path() + "/htdocs");
    fs::create_directories(dir.path() + "/examples/htdocs");
    write_file(dir.path() + "/data/vantor_readme.txt", kNotice);
    std::string list;
    for (int i = 0; i < 2; ++i)
      list += std::string(kTaps[i]).substr(0, 8) + " " + std::string(kTaps[i]).substr(8) + " " +
              kListNames[i] + "\n";
    write_file(dir.path() + "/tap_list.txt", list);
    std::vector<std::string> sargv{kSim, "--link", link, "--log", dir.path() + "/sim.log"};
    for (const char* t : kTaps) {
      sargv.push_back("--tap");
      sargv.push_back(std::string(t) + ":t:60");
    }
    sargv.insert(sargv.end(), sim_extra.begin(), sim_extra.end());
    sim_argv = sargv;
    sim = std::make_unique<Process>(sargv);
    ASSERT_TRUE(sim->wait_for("link " + link, 10000)) << sim->output();
    ASSERT_NO_FATAL_FAILURE(start_monitor(args, env));
  }
  // The monitor alone, on the simulator's line; again after a stop for a restart.
  void start_monitor(const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
    ProcessOptions o;
    o.cwd = dir.path();
    o.capture_stderr = true;
    o.env = env;
    std::vector<std::string> argv{kApp};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(link);
    tap = std::make_unique<Process>(argv, o);
    ASSERT_TRUE(tap->wait_for(kNotice, 10000)) << tap->output() << tap->err();
    tap->send("y");
    ASSERT_TRUE(tap->wait_for("Started XBee 00\n", 30000)) << tap->output() << tap->err();
    // The first pass asks both taps; a round begun before their answers would be refused.
    ASSERT_TRUE(wait("PowSum=", 10000)) << tap->unread();
    ASSERT_TRUE(wait("PowSum=", 10000)) << tap->unread();
  }
  // Waits for `text` in the console, taking the simulator's output meanwhile.
  bool wait(const std::string& text, int timeout_ms) {
    const bool found = tap->wait_for(text, timeout_ms);
    sim->pump(0);
    return found;
  }
  // Waits, taking the output, until the clock is between seconds 4 and `latest` of a minute.
  void clear_of_tick(int latest = 53) {
    for (;;) {
      std::time_t now = std::time(nullptr);
      std::tm t{};
      localtime_r(&now, &t);
      if (t.tm_sec >= 4 && t.tm_sec <= latest) break;
      tap->pump(200);
      sim->pump(0);
    }
  }
  // A summation round on demand, clear of the minute tick (whose own round would make this
  // one's answers duplicates).
  void round() {
    clear_of_tick();
    tap->send("f");
    ASSERT_TRUE(wait("Reset Flags for", 5000)) << tap->unread();
    tap->send("s");
    ASSERT_TRUE(wait("Get PowSum for", 5000)) << tap->unread();
  }
  // Energy values of tap `i`'s log, in order.
  std::vector<long long> logged(int i) {
    std::vector<long long> r;
    std::istringstream in(
        read_file(dir.path() + "/tap_" + std::string(kTaps[i]).substr(8) + ".csv"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::istringstream fs(line);
      for (std::string part; std::getline(fs, part, ',');) f.push_back(part);
      if (f.size() == 5) r.push_back(std::stoll(f[3]));
    }
    return r;
  }
  // Energy values the simulator sent for tap `i`.
  std::vector<long long> sent(int i) {
    std::vector<long long> r;
    std::istringstream in(read_file(dir.path() + "/sim.log"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string time, word, addr;
      long long v;
      if (f >> time >> word >> addr >> v && word == "SUM" && addr == kTaps[i]) r.push_back(v);
    }
    return r;
  }
};

std::string url(int port, const std::string& user = "", bool tls = false) {
  return std::string(tls ? "mqtts://" : "mqtt://") + (user.empty() ? "" : user + "@") +
         "127.0.0.1:" + std::to_string(port);
}

bool state_has_energy(const Message& m, long long wh) {
  Json j;
  return parse(m.payload, j) && j["energy"].type == Json::Number &&
         j["energy"].n == static_cast<double>(wh);
}

// Home Assistant's view of a capture (tools/ha_check.py): the exit status, and its lines.
int ha_check(const std::string& capture, std::string& report) {
  ProcessOptions o;
  o.capture_stderr = true;
  Process p({"python3", VANTOR_SOURCE_DIR "/tools/ha_check.py", capture}, o);
  const int status = p.wait_exit(60000);
  p.pump(0);
  report = p.output() + p.err();
  return status;
}

// What Home Assistant says of every message `sub` has seen (captured into `dir`): empty when it
// takes them all.
std::string ha_refusals(Subscriber& sub, const std::string& dir) {
  const std::string capture = dir + "/capture";
  sub.capture(capture);
  std::string report;
  return ha_check(capture, report) == 0 ? std::string() : report;
}

// Messages of `topic` after index `from` whose payload holds `text`.
int count_with(Subscriber& sub, const std::string& topic, const std::string& text,
               std::size_t from = 0) {
  int n = 0;
  for (std::size_t i = from; i < sub.size(); ++i) {
    const Message m = sub.at(static_cast<int>(i));
    if (m.topic == topic && m.payload.find(text) != std::string::npos) ++n;
  }
  return n;
}

// ---- tests ----

TEST(MqttBroker, DiscoveryStatesAvailabilityRequestsAndCleanStop) {
  TempCwd bdir;
  Broker broker(bdir.path(), "allow_anonymous true\n");
  ASSERT_NO_FATAL_FAILURE(broker.start());
  Subscriber sub(broker.port);
  Monitor mon;
  ASSERT_NO_FATAL_FAILURE(
      mon.start({"--mqtt", url(broker.port), "--mqtt-prefix", "house/taps", "--mqtt-commands"}));
  ASSERT_GE(sub.wait_payload("house/taps/bridge/state", "online", 5000), 0) << sub.dump();
  mon.tap->send("p");  // power now rather than at the timetable's next power round

  for (int i = 0; i < 2; ++i) {
    const std::string addr = kTaps[i];
    const char* sensors[] = {"power", "energy"};
    const char* classes[] = {"power", "energy"};
    const char* units[] = {"W", "Wh"};
    const char* state_classes[] = {"measurement", "total_increasing"};
    for (int k = 0; k < 2; ++k) {
      const std::string topic =
          "homeassistant/sensor/vantor_tap_" + addr + "/" + sensors[k] + "/config";
      // Not the removal at connect of what an earlier run may have left.
      const int at = sub.wait(
          topic, [](const Message& m) { return !m.payload.empty(); }, 5000);
      ASSERT_GE(at, 0) << topic << "\n" << sub.dump();
      Json j;
      ASSERT_TRUE(parse(sub.at(at).payload, j)) << sub.at(at).payload;
      EXPECT_EQ(j["name"].type, Json::String);
      EXPECT_EQ(j["unique_id"].s, "vantor_tap_" + addr + "_" + sensors[k]);
      EXPECT_EQ(j["state_topic"].s, "house/taps/" + addr);
      EXPECT_NE(j["value_template"].s.find(std::string("value_json.") + sensors[k]),
                std::string::npos);
      EXPECT_EQ(j["device_class"].s, classes[k]);
      EXPECT_EQ(j["unit_of_measurement"].s, units[k]);
      EXPECT_EQ(j["state_class"].s, state_classes[k]);
      ASSERT_EQ(j["availability"].a.size(), 3u);
      EXPECT_EQ(j["availability"].a[0]["topic"].s, "house/taps/bridge/state");
      EXPECT_EQ(j["availability"].a[1]["topic"].s, "house/taps/bridge/radio");
      EXPECT_EQ(j["availability"].a[1]["payload_available"].s, "ON");
      EXPECT_EQ(j["availability"].a[1]["payload_not_available"].s, "OFF");
      EXPECT_EQ(j["availability"].a[2]["topic"].s, "house/taps/" + addr + "/availability");
      EXPECT_EQ(j["availability_mode"].s, "all");
      const Json& dev = j["device"];
      ASSERT_EQ(dev["identifiers"].a.size(), 1u);
      EXPECT_EQ(dev["identifiers"].a[0].s, "vantor_tap_" + addr);
      EXPECT_EQ(dev["name"].s, kJsonNames[i]);
      EXPECT_EQ(dev["model"].s, "smart tap");
      EXPECT_EQ(dev["via_device"].s, std::string("vantor_tap_bridge_") + kBridge);
    }
  }

  // Each reading in a tap log has its state within a second, and the tap is online.
  ASSERT_NO_FATAL_FAILURE(mon.round());
  for (int i = 0; i < 2; ++i) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (mon.logged(i).size() < 2 && Clock::now() < end) mon.tap->pump(20);
    const auto logs = mon.logged(i);
    ASSERT_GE(logs.size(), 2u) << mon.tap->output();
    const auto seen_log = Clock::now();
    const std::string topic = std::string("house/taps/") + kTaps[i];
    for (long long wh : logs) {
      const int at = sub.wait(
          topic, [wh](const Message& m) { return state_has_energy(m, wh); }, 1000);
      ASSERT_GE(at, 0) << wh << "\n" << sub.dump();
      EXPECT_LT(sub.at(at).at, seen_log + std::chrono::seconds(1));
      Json j;
      ASSERT_TRUE(parse(sub.at(at).payload, j));
      EXPECT_EQ(j["name"].s, kJsonNames[i]);
      EXPECT_EQ(j["last_seen"].s.size(), 25u) << j["last_seen"].s;
    }
    EXPECT_GE(sub.wait_payload(topic + "/availability", "online", 1000), 0);
  }

  // All of it is retained: a subscriber that comes later gets it at once.
  {
    Subscriber late(broker.port);
    const auto retained = [](const Message& m) { return m.retain; };
    EXPECT_GE(late.wait("house/taps/bridge/state", retained, 3000), 0);
    for (const char* t : kTaps) {
      const std::string a = t;
      for (const std::string& topic : {"house/taps/" + a, "house/taps/" + a + "/availability",
                                       "homeassistant/sensor/vantor_tap_" + a + "/power/config",
                                       "homeassistant/sensor/vantor_tap_" + a + "/energy/config"})
        EXPECT_GE(late.wait(topic, retained, 3000), 0) << topic << "\n" << late.dump();
    }
  }

  // The broker opens joining as the J key does; any other request is ignored with a line.
  sub.publish("house/taps/bridge/request/permit_join", "true");
  ASSERT_TRUE(mon.wait("Network Join Enabled\n", 5000)) << mon.tap->unread();
  sub.publish("house/taps/bridge/request/restart", "now");
  ASSERT_TRUE(mon.wait("MQTT request ignored: house/taps/bridge/request/restart \"now\"", 5000))
      << mon.tap->unread();
  const std::string response = "house/taps/bridge/response/permit_join";
  EXPECT_GE(sub.wait_payload(response, R"({"status": "ok", "data": {"value": true}})", 5000), 0)
      << sub.dump();

  // A clean stop says offline before it goes.
  const std::size_t before = sub.size();
  mon.tap->signal(SIGTERM);
  EXPECT_GE(mon.tap->wait_exit(5000), 0);
  EXPECT_GE(sub.wait_payload("house/taps/bridge/state", "offline", 3000, before), 0) << sub.dump();
  EXPECT_EQ(mon.tap->err().find("ERROR:MQTT"), std::string::npos) << mon.tap->err();
}

// What Home Assistant would make of a run: the coordinator as a device of its own, each entity
// announced only once its state carries its key, joining opened by the button and closed by the
// end of its window, a tap paired, and every payload and template checked as the integration
// takes them.
TEST(MqttBroker, HomeAssistantSeesOnlyWhatIsKnown) {
  constexpr const char* kNew = "0013A2004F003003";
  TempCwd bdir;
  Broker broker(bdir.path(), "allow_anonymous true\n");
  ASSERT_NO_FATAL_FAILURE(broker.start());
  Subscriber sub(broker.port);
  Monitor mon;
  mon.sim_extra = {"--join-tap", std::string(kNew) + ":newcomer:30"};
  ASSERT_NO_FATAL_FAILURE(mon.start({"--mqtt", url(broker.port), "--mqtt-commands"}));
  const std::string bridge = std::string("vantor_tap_bridge_") + kBridge;
  const auto any = [](const Message&) { return true; };
  const auto config = [&](const std::string& component, const std::string& node,
                          const std::string& object) {
    return "homeassistant/" + component + "/" + node + "/" + object + "/config";
  };
  const auto tap_config = [&](const char* addr, const char* object) {
    return config("sensor", std::string("vantor_tap_") + addr, object);
  };

  // The coordinator, its radio and what the bridge says of itself and its taps.
  ASSERT_GE(sub.wait_payload("vantor_tap/bridge/radio", "ON", 5000), 0) << sub.dump();
  Json j;
  for (const char* object : {"radio", "joining"}) {
    const int at = sub.wait(config("binary_sensor", bridge, object), any, 5000);
    ASSERT_GE(at, 0) << object << "\n" << sub.dump();
    ASSERT_TRUE(parse(sub.at(at).payload, j)) << sub.at(at).payload;
    EXPECT_EQ(j["device"]["identifiers"].a.at(0).s, bridge);
    EXPECT_EQ(j["device"]["sw_version"].s, VANTOR_VERSION);
  }
  const int button = sub.wait(config("switch", bridge, "permit_join"), any, 5000);
  ASSERT_GE(button, 0) << sub.dump();
  Json press;
  ASSERT_TRUE(parse(sub.at(button).payload, press));
  int at = sub.wait("vantor_tap/bridge/info", any, 5000);
  ASSERT_GE(at, 0) << sub.dump();
  ASSERT_TRUE(parse(sub.at(at).payload, j)) << sub.at(at).payload;
  EXPECT_EQ(j["version"].s, VANTOR_VERSION);
  EXPECT_EQ(j["coordinator"]["ieee_address"].s, kBridge);
  EXPECT_EQ(j["prefix"].s, "vantor_tap");
  EXPECT_EQ(j["permit_join"].type, Json::Bool);
  EXPECT_FALSE(j["permit_join"].b) << "no start window with a tap list";
  at = sub.wait(
      "vantor_tap/bridge/devices",
      [](const Message& m) { return count(m.payload, "\"available\": true") == 2; }, 5000);
  ASSERT_GE(at, 0) << sub.dump();
  ASSERT_TRUE(parse(sub.at(at).payload, j)) << sub.at(at).payload;
  ASSERT_EQ(j.a.size(), 2u);
  EXPECT_EQ(j.a[0]["ieee_address"].s, kTaps[0]);
  EXPECT_EQ(j.a[1]["name"].s, kJsonNames[1]);
  EXPECT_EQ(j.a[0]["last_seen"].s.size(), 25u);

  // Energy from the start; power, elapsed time and temperature once their keys are asked for.
  for (const char* t : kTaps) {
    EXPECT_GE(sub.wait(tap_config(t, "energy"), any, 5000), 0) << sub.dump();
    EXPECT_GE(sub.wait(tap_config(t, "last_seen"), any, 5000), 0) << sub.dump();
  }
  for (const char* key : {"p", "t", "o"}) {
    const char* object = key[0] == 'p' ? "power" : key[0] == 't' ? "elapsed" : "temperature";
    // The timetable may have asked for power or elapsed time already, so their configs may be
    // older than the key; temperature it never asks.
    const std::size_t from = key[0] == 'o' ? sub.size() : 0;
    if (key[0] == 'o') {
      for (const char* t : kTaps)
        EXPECT_EQ(count_with(sub, tap_config(t, object), "{"), 0) << object << " before its key";
    }
    mon.tap->send(key);
    for (const char* t : kTaps)
      EXPECT_GE(sub.wait(tap_config(t, object), any, 5000, from), 0) << object << sub.dump();
  }

  // The button's own payload on its own topic opens joining; a timed window's end closes it.
  std::size_t from = sub.size();
  sub.publish(press["command_topic"].s, press["payload_on"].s);
  ASSERT_TRUE(mon.wait("Network Join Enabled for 254 s\n", 5000)) << mon.tap->unread();
  EXPECT_GE(sub.wait_payload("vantor_tap/bridge/response/permit_join",
                             R"({"status": "ok", "data": {"time": 254}})", 5000, from),
            0);
  const auto joining = [](bool open) {
    return [open](const Message& m) {
      Json i;
      return parse(m.payload, i) && i["permit_join"].b == open;
    };
  };
  EXPECT_GE(sub.wait("vantor_tap/bridge/info", joining(true), 5000, from), 0) << sub.dump();
  ASSERT_TRUE(mon.wait("Pairng: Index Number = 3. (Total 3)", 15000)) << mon.tap->unread();
  EXPECT_GE(
      sub.wait(
          "vantor_tap/bridge/devices",
          [&](const Message& m) { return m.payload.find(kNew) != std::string::npos; }, 5000, from),
      0)
      << sub.dump();
  from = sub.size();
  sub.publish("vantor_tap/bridge/request/permit_join", "{\"value\": true, \"time\": 2}");
  ASSERT_TRUE(mon.wait("Network Join Enabled for 2 s\n", 5000)) << mon.tap->unread();
  const int closed = sub.wait("vantor_tap/bridge/info", joining(false), 6000, from);
  EXPECT_GE(closed, 0) << sub.dump();
  mon.tap->send("p");
  // Its power config may come from the timetable or from the key, but only after its pairing.
  EXPECT_GE(sub.wait(tap_config(kNew, "power"), any, 5000), 0) << sub.dump();
  EXPECT_EQ(count_with(sub, tap_config(kNew, "temperature"), "{"), 0);
  mon.tap->send("Q");
  EXPECT_EQ(mon.tap->wait_exit(5000), 0);

  // Every state carries every key its topic carried before.
  for (const char* t : {kTaps[0], kTaps[1], kNew}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < sub.size(); ++i) {
      const Message m = sub.at(static_cast<int>(i));
      if (m.topic != std::string("vantor_tap/") + t || !parse(m.payload, j)) continue;
      for (const std::string& k : keys) EXPECT_TRUE(j.has(k)) << k << " dropped: " << m.payload;
      for (const auto& [k, v] : j.o)
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
  }
  const std::string capture = bdir.path() + "/capture";
  sub.capture(capture);
  std::string report;
  EXPECT_EQ(ha_check(capture, report), 0) << report << sub.dump();
  std::cout << report;
}

// Every console line of `out` that begins with a time stamp has only that one, and the stamps
// never go back, the broker's lines among the others'.
void expect_stamped_in_order(const std::string& out) {
  const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::istringstream in(out);
  std::string line, last;
  int stamped = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, stamp) || m.position(0) != 0) continue;
    ++stamped;
    EXPECT_FALSE(std::regex_search(line.substr(20), stamp)) << "two stamps: " << line;
    EXPECT_GE(line.substr(0, 19), last) << line;
    last = line.substr(0, 19);
  }
  EXPECT_GT(stamped, 5) << out;
}

// A restart as Home Assistant sees it: no configuration of a listed tap emptied, so no entity is
// removed; the new run's first states already carry what the tap logs kept; every payload of
// both runs as the integration takes it.
TEST(MqttBroker, ARestartRemovesNoEntityAndStartsFromTheLoggedValues) {
  TempCwd bdir;
  Broker broker(bdir.path(), "allow_anonymous true\n");
  ASSERT_NO_FATAL_FAILURE(broker.start());
  Subscriber sub(broker.port);
  Monitor mon;
  const std::vector<std::string> args{"--mqtt", url(broker.port), "--mqtt-commands"};
  ASSERT_NO_FATAL_FAILURE(mon.start(args));
  const auto filled = [](const Message& m) { return !m.payload.empty(); };
  const auto tap_config = [](const char* addr, const char* object) {
    return std::string("homeassistant/sensor/vantor_tap_") + addr + "/" + object + "/config";
  };
  const char* objects[] = {"power", "energy", "elapsed", "temperature", "last_seen"};
  // Every entity of both taps in the first run, and a logged line with power.
  mon.tap->send("t");
  mon.tap->send("o");
  mon.tap->send("p");
  for (const char* t : kTaps)
    for (const char* o : objects)
      ASSERT_GE(sub.wait(tap_config(t, o), filled, 10000), 0) << o << "\n" << sub.dump();
  // The power and the time answered before the round, so that its lines carry them (a key that
  // needs the radio waits while the radio is busy, so the answers may come a while after it).
  for (const char* answer : {"Tap 1 Pow=", "Tap 2 Pow=", "Tap 1 Time=", "Tap 2 Time="}) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (mon.tap->output().find(answer) == std::string::npos && Clock::now() < end)
      mon.tap->pump(20);
    ASSERT_NE(mon.tap->output().find(answer), std::string::npos) << answer << mon.tap->output();
  }
  ASSERT_NO_FATAL_FAILURE(mon.round());
  for (int i = 0; i < 2; ++i) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (mon.logged(i).size() < 2 && Clock::now() < end) mon.tap->pump(20);
  }
  mon.tap->send("Q");
  ASSERT_EQ(mon.tap->wait_exit(5000), 0);
  const std::string first_run = mon.tap->output();
  std::array<long long, 2> logged{};
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(mon.logged(i).empty());
    logged[static_cast<std::size_t>(i)] = mon.logged(i).back();
  }

  const std::size_t restart = sub.size();
  ASSERT_NO_FATAL_FAILURE(mon.start_monitor(args));
  ASSERT_GE(sub.wait_payload("vantor_tap/bridge/state", "online", 5000, restart), 0);
  for (int i = 0; i < 2; ++i) {
    const int at = sub.wait(std::string("vantor_tap/") + kTaps[i], filled, 5000, restart);
    ASSERT_GE(at, 0) << sub.dump();
    Json j;
    ASSERT_TRUE(parse(sub.at(at).payload, j)) << sub.at(at).payload;
    // From the log: energy, power and the metering time, heard at the start of a minute; the
    // run itself asks the time only at second 55.
    EXPECT_GE(j["energy"].n, static_cast<double>(logged[static_cast<std::size_t>(i)]));
    EXPECT_EQ(j["power"].type, Json::Number) << sub.at(at).payload;
    EXPECT_EQ(j["metering_seconds"].type, Json::Number) << sub.at(at).payload;
    EXPECT_FALSE(j.has("elapsed")) << sub.at(at).payload;
    EXPECT_EQ(j["last_seen"].s.size(), 25u) << sub.at(at).payload;
  }
  // A subscriber that comes now finds every entity of both taps, temperature too, which this
  // run has not read and does not poll.
  {
    Subscriber late(broker.port);
    const auto held = [](const Message& m) { return m.retain && !m.payload.empty(); };
    for (const char* t : kTaps)
      for (const char* o : objects)
        EXPECT_GE(late.wait(tap_config(t, o), held, 3000), 0) << o << "\n" << late.dump();
  }
  mon.tap->send("Q");
  ASSERT_EQ(mon.tap->wait_exit(5000), 0);
  for (std::size_t i = 0; i < sub.size(); ++i) {
    const Message m = sub.at(static_cast<int>(i));
    if (m.topic.starts_with("homeassistant/sensor/vantor_tap_")) {
      EXPECT_FALSE(m.payload.empty()) << m.topic << " emptied";
    }
  }
  // The radio, unchanged, is said once a connection.
  EXPECT_EQ(count_with(sub, "vantor_tap/bridge/radio", "", restart), 1) << sub.dump();
  expect_stamped_in_order(first_run);
  expect_stamped_in_order(mon.tap->output());
  EXPECT_EQ(ha_refusals(sub, bdir.path()), "");
}

// Requests back to back each get one answer, in order, with their own transaction; a request
// published retained while the monitor is connected is refused, as one replayed at a connect.
TEST(MqttBroker, EveryRequestIsAnsweredOnceInOrderAndARetainedOneIsRefused) {
  TempCwd bdir;
  Broker broker(bdir.path(), "allow_anonymous true\n");
  ASSERT_NO_FATAL_FAILURE(broker.start());
  Subscriber sub(broker.port);
  Monitor mon;
  ASSERT_NO_FATAL_FAILURE(mon.start({"--mqtt", url(broker.port), "--mqtt-commands"}));
  ASSERT_GE(sub.wait_payload("vantor_tap/bridge/state", "online", 5000), 0) << sub.dump();
  const auto any = [](const Message&) { return true; };
  const std::string list = read_file(mon.dir.path() + "/tap_list.txt");

  std::size_t from = sub.size();
  sub.publish("vantor_tap/bridge/request/device/rename",
              R"({"from": "fridge", "to": "stale", "transaction": "r"})", true);
  int at = sub.wait("vantor_tap/bridge/response/device/rename", any, 5000, from);
  ASSERT_GE(at, 0) << sub.dump();
  EXPECT_EQ(sub.at(at).payload,
            R"({"status": "error", "data": {}, "error": "a retained request is not obeyed: )"
            R"(publish it without the retain flag", "transaction": "r"})");
  ASSERT_TRUE(mon.wait("(retained)", 5000)) << mon.tap->unread();
  EXPECT_EQ(read_file(mon.dir.path() + "/tap_list.txt"), list);

  // 100 at once: the last opens joining for 30 s, and those taken with it say so.
  constexpr int kRequests = 100;
  const std::string response = "vantor_tap/bridge/response/permit_join";
  from = sub.size();
  for (int i = 0; i < kRequests; ++i)
    sub.publish("vantor_tap/bridge/request/permit_join",
                std::string("{\"time\": ") + (i + 1 < kRequests ? "0" : "30") +
                    ", \"transaction\": " + std::to_string(i) + "}");
  at = sub.wait(
      response,
      [](const Message& m) { return m.payload.find("\"transaction\": 99}") != std::string::npos; },
      30000, from);
  ASSERT_GE(at, 0) << sub.dump();
  ASSERT_TRUE(mon.wait("Network Join Enabled for 30 s\n", 5000)) << mon.tap->unread();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a stray answer
  int n = 0;
  for (std::size_t i = from; i < sub.size(); ++i) {
    const Message m = sub.at(static_cast<int>(i));
    if (m.topic != response) continue;
    Json j;
    ASSERT_TRUE(parse(m.payload, j)) << m.payload;
    EXPECT_EQ(j["status"].s, "ok") << m.payload;
    EXPECT_EQ(j["transaction"].n, n) << m.payload;
    if (n + 1 == kRequests) {
      EXPECT_EQ(j["data"]["time"].n, 30) << m.payload;
    }
    ++n;
  }
  EXPECT_EQ(n, kRequests) << sub.dump();
  EXPECT_GE(sub.wait(
                "vantor_tap/bridge/info",
                [](const Message& m) {
                  return m.payload.find("\"permit_join\": true") != std::string::npos;
                },
                5000, from),
            0);

  // Renames back to back, each of the name the one before gave: done and answered in order.
  constexpr int kRenames = 20;
  const std::string renamed = "vantor_tap/bridge/response/device/rename";
  from = sub.size();
  for (int i = 0; i < kRenames; ++i)
    sub.publish("vantor_tap/bridge/request/device/rename",
                "{\"from\": \"" + (i == 0 ? std::string("fridge") : "t" + std::to_string(i)) +
                    "\", \"to\": \"t" + std::to_string(i + 1) +
                    "\", \"transaction\": " + std::to_string(i) + "}");
  at = sub.wait(
      renamed,
      [](const Message& m) { return m.payload.find("\"transaction\": 19}") != std::string::npos; },
      30000, from);
  ASSERT_GE(at, 0) << sub.dump();
  n = 0;
  for (std::size_t i = from; i < sub.size(); ++i) {
    const Message m = sub.at(static_cast<int>(i));
    if (m.topic != renamed) continue;
    Json j;
    ASSERT_TRUE(parse(m.payload, j)) << m.payload;
    EXPECT_EQ(j["status"].s, "ok") << m.payload;
    EXPECT_EQ(j["transaction"].n, n) << m.payload;
    ++n;
  }
  EXPECT_EQ(n, kRenames);
  EXPECT_EQ(read_file(mon.dir.path() + "/tap_list.txt"),
            "0013A200 4F003001 t20\n" + list.substr(list.find('\n') + 1));
  mon.tap->send("Q");
  EXPECT_EQ(mon.tap->wait_exit(5000), 0);
}

TEST(MqttBroker, QuitKeyAndKilledMonitorLeaveOffline) {
  TempCwd bdir;
  Broker broker(bdir.path(), "allow_anonymous true\n");
  ASSERT_NO_FATAL_FAILURE(broker.start());
  Subscriber sub(broker.port);
  Monitor quit, killed;
  ASSERT_NO_FATAL_FAILURE(quit.start({"--mqtt", url(broker.port), "--mqtt-prefix", "q"}));
  ASSERT_NO_FATAL_FAILURE(
      killed.start({"--mqtt", url(broker.port), "--mqtt-prefix", "k", "--no-mqtt-discovery"}));
  ASSERT_GE(sub.wait_payload("q/bridge/state", "online", 5000), 0) << sub.dump();
  ASSERT_GE(sub.wait_payload("k/bridge/state", "online", 5000), 0) << sub.dump();
  quit.tap->send("Q");
  ASSERT_TRUE(quit.wait("Bye!", 5000));
  EXPECT_EQ(quit.tap->wait_exit(5000), 0);
  EXPECT_GE(sub.wait_payload("q/bridge/state", "offline", 3000), 0) << sub.dump();
  // The will, set at connect, is what the broker says for a monitor that died.
  killed.tap->kill();
  EXPECT_GE(sub.wait_payload("k/bridge/state", "offline", 5000), 0) << sub.dump();
  EXPECT_EQ(sub.dump().find("homeassistant/sensor/vantor_tap_0013A2004F003001/power/config\n"
                            "{\"name\": \"Power\", \"unique_id\": \"vantor_tap_0013A2004F003001_"
                            "power\", \"state_topic\": \"k/"),
            std::string::npos);
}

// Pairing from the broker: a timed window, a new tap announced with the name the tap list gives
// it, and a refusal for every request that is not one.
TEST(MqttBroker, PermitJoinWithATimePairsATapAndAnnouncesIt) {
  constexpr const char* kNew = "0013A2004F003003";
  TempCwd bdir;
  Broker broker(bdir.path(), "allow_anonymous true\n");
  ASSERT_NO_FATAL_FAILURE(broker.start());
  Subscriber sub(broker.port);
  Monitor mon;
  mon.sim_extra = {"--join-tap", std::string(kNew) + ":newcomer:30"};
  ASSERT_NO_FATAL_FAILURE(mon.start({"--mqtt", url(broker.port), "--mqtt-commands"}));
  const std::string request = "vantor_tap/bridge/request/permit_join";
  const std::string response = "vantor_tap/bridge/response/permit_join";
  // Refusals say why, with the request's transaction, and open nothing.
  struct Refused {
    const char* payload;
    const char* error;
    const char* transaction;  // nullptr: none
  } refused[] = {
      {R"({"time": 255, "transaction": 1})",
       "\"time\" must be a whole number of seconds from 0 to 254", "1"},
      {R"({"value": true, "time": 0})", "\"time\" must be a whole number of seconds from 1 to 254",
       nullptr},
      {R"({"time": 20, "device": "plug", "transaction": "d"})",
       "\"device\" is not taken: joining opens at the coordinator", R"("d")"},
      {R"({"value": true)", "not JSON", nullptr},
      {"../tap_list.txt", "expected {\"time\": S} (0 closes), true or false", nullptr},
  };
  for (const Refused& r : refused) {
    const std::size_t from = sub.size();
    sub.publish(request, r.payload);
    const int at = sub.wait(
        response, [](const Message&) { return true; }, 5000, from);
    ASSERT_GE(at, 0) << r.payload << "\n" << sub.dump();
    Json j;
    ASSERT_TRUE(parse(sub.at(at).payload, j)) << sub.at(at).payload;
    EXPECT_EQ(j["status"].s, "error") << r.payload;
    EXPECT_EQ(j["error"].s, r.error) << r.payload;
    EXPECT_EQ(j["data"].type, Json::Object) << r.payload;
    EXPECT_EQ(j.has("transaction"), r.transaction != nullptr) << r.payload;
    if (r.transaction != nullptr) {
      Json t;
      ASSERT_TRUE(parse(r.transaction, t));
      EXPECT_EQ(j["transaction"].type, t.type) << r.payload;
      EXPECT_EQ(j["transaction"].s, t.s) << r.payload;
      EXPECT_EQ(j["transaction"].n, t.n) << r.payload;
    }
    EXPECT_FALSE(sub.at(at).retain);
  }
  EXPECT_EQ(mon.tap->output().find("Network Join"), mon.tap->output().find("Network Join Disabled"))
      << "a refused request opened joining: " << mon.tap->output();

  // zigbee2mqtt's form: time 0 closes (no open window needed), then a window of 20 s, in which
  // the waiting tap joins; each answer repeats the time and the transaction.
  std::size_t from = sub.size();
  sub.publish(request, R"({"time": 0, "transaction": "close"})");
  EXPECT_GE(
      sub.wait_payload(response, R"({"status": "ok", "data": {"time": 0}, "transaction": "close"})",
                       5000, from),
      0)
      << sub.dump();
  ASSERT_TRUE(mon.wait("Network Join Disabled\n", 5000)) << mon.tap->unread();
  from = sub.size();
  sub.publish(request, R"({"transaction": 42, "time": 20})");
  ASSERT_TRUE(mon.wait("Network Join Enabled for 20 s\n", 5000)) << mon.tap->unread();
  EXPECT_GE(
      sub.wait_payload(response, R"({"status": "ok", "data": {"time": 20}, "transaction": 42})",
                       5000, from),
      0)
      << sub.dump();
  // The seconds left, on the bridge's info while the window is open.
  EXPECT_GE(sub.wait(
                "vantor_tap/bridge/info",
                [](const Message& m) {
                  Json i;
                  return parse(m.payload, i) && i["permit_join"].b &&
                         i["permit_join_timeout"].n > 0 && i["permit_join_timeout"].n <= 20;
                },
                5000, from),
            0)
      << sub.dump();
  ASSERT_TRUE(mon.wait("Pairng: Index Number = 3. (Total 3)", 15000)) << mon.tap->unread();
  const int event = sub.wait(
      "vantor_tap/bridge/event", [](const Message&) { return true; }, 5000, from);
  ASSERT_GE(event, 0) << sub.dump();
  EXPECT_EQ(sub.at(event).payload,
            std::string("{\"type\": \"device_joined\", \"data\": "
                        "{\"ieee_address\": \"") +
                kNew + "\", \"name\": \"unknown1\", \"friendly_name\": \"unknown1\"}}");
  EXPECT_FALSE(sub.at(event).retain);
  // Its name at once, not a placeholder until the next start: state and discovery (announced
  // with its first power reading).
  mon.tap->send("p");
  const int state = sub.wait(
      std::string("vantor_tap/") + kNew,
      [](const Message& m) { return m.payload.find("power") != std::string::npos; }, 10000, from);
  ASSERT_GE(state, 0) << sub.dump();
  Json j;
  ASSERT_TRUE(parse(sub.at(state).payload, j));
  EXPECT_EQ(j["name"].s, "unknown1");
  const std::string config =
      std::string("homeassistant/sensor/vantor_tap_") + kNew + "/power/config";
  const int disc = sub.wait(
      config, [](const Message&) { return true; }, 5000, from);
  ASSERT_GE(disc, 0) << sub.dump();
  ASSERT_TRUE(parse(sub.at(disc).payload, j));
  EXPECT_EQ(j["device"]["name"].s, "unknown1");
  EXPECT_EQ(mon.tap->output().find("TAP_3"), std::string::npos) << mon.tap->output();
  mon.tap->send("Q");
  EXPECT_EQ(mon.tap->wait_exit(5000), 0);
}

// A tap renamed and another removed by request: the answers, the list, the page, the new name in
// discovery and state, and every retained topic of the removed tap cleared; the tap after it
// moves up a slot and goes on publishing under its own address.
TEST(MqttBroker, RenameAndRemoveRewriteTheListAndClearTheRemovedTapsTopics) {
  TempCwd bdir;
  Broker broker(bdir.path(), "allow_anonymous true\n");
  ASSERT_NO_FATAL_FAILURE(broker.start());
  Subscriber sub(broker.port);
  const auto any = [](const Message&) { return true; };
  const std::string rename = "vantor_tap/bridge/request/device/rename";
  // A retained request, held by the broker before the monitor comes, is never obeyed.
  for (int tries = 0; sub.wait(rename, any, 200) < 0; ++tries) {
    ASSERT_LT(tries, 25) << "the subscriber never connected";
    sub.publish(rename, R"({"from": "fridge", "to": "stale"})", true);
  }
  Monitor mon;
  ASSERT_NO_FATAL_FAILURE(mon.start({"--mqtt", url(broker.port), "--mqtt-commands"}));
  const std::string first = kTaps[0], second = kTaps[1];
  ASSERT_GE(sub.wait("vantor_tap/" + second, any, 5000), 0) << sub.dump();
  const std::string renamed = "vantor_tap/bridge/response/device/rename";
  const std::string remove = "vantor_tap/bridge/request/device/remove";
  const std::string removed = "vantor_tap/bridge/response/device/remove";
  const auto answer = [&](const std::string& request, const std::string& response,
                          const std::string& payload, std::string& got) {
    const std::size_t from = sub.size();
    sub.publish(request, payload);
    const int at = sub.wait(response, any, 5000, from);
    ASSERT_GE(at, 0) << payload << "\n" << sub.dump();
    EXPECT_FALSE(sub.at(at).retain) << payload;
    got = sub.at(at).payload;
  };

  const std::string ignored = R"(device/rename "{"from": "fridge", "to": "stale"}" (retained))";
  ASSERT_TRUE(mon.tap->output().find(ignored) != std::string::npos || mon.wait(ignored, 5000))
      << mon.tap->output();
  // Refusals say why and change nothing.
  const std::string list = read_file(mon.dir.path() + "/tap_list.txt");
  struct Refused {
    std::string request, payload, error;
  } refused[] = {
      {rename, R"({"from": "fridge", "to": "kitchen12"})", "a name is 1 to 8 characters"},
      {rename, R"({"from": ")" + second + R"(", "to": "fridge"})", "tap 1 has this name already"},
      {rename, R"({"from": "fridge", "to": "k\u00fcche"})", "a name is printable ASCII only"},
      {rename, R"({"from": "0013A2004F003009", "to": "x"})", "no tap has this address or name"},
      {remove, R"({"id": "TAP_1"})", "no tap has this address or name"},
      {remove, R"({"id": "fridge")", "not JSON"},
  };
  for (const Refused& r : refused) {
    std::string got;
    ASSERT_NO_FATAL_FAILURE(
        answer(r.request, r.request == rename ? renamed : removed, r.payload, got));
    Json j;
    ASSERT_TRUE(parse(got, j)) << got;
    EXPECT_EQ(j["status"].s, "error") << r.payload;
    EXPECT_EQ(j["error"].s, r.error) << r.payload;
  }
  EXPECT_EQ(read_file(mon.dir.path() + "/tap_list.txt"), list);

  // Renamed by its address in lower case: the list, the page at once, discovery and state.
  std::size_t from = sub.size();
  std::string got;
  ASSERT_NO_FATAL_FAILURE(
      answer(rename, renamed, R"({"from": "0013a2004f003001", "to": "kitchen"})", got));
  EXPECT_EQ(got, R"({"status": "ok", "data": {"from": "0013a2004f003001", "to": "kitchen", )"
                 R"("homeassistant_rename": false}})");
  ASSERT_TRUE(mon.wait("Tap 1 renamed: fridge -> kitchen\n", 5000)) << mon.tap->unread();
  EXPECT_EQ(read_file(mon.dir.path() + "/tap_list.txt"),
            "0013A200 4F003001 kitchen\n" + list.substr(list.find('\n') + 1));
  const std::string page = mon.dir.path() + "/examples/htdocs/index.html";
  EXPECT_NE(read_file(page).find(">kitchen</"), std::string::npos) << read_file(page);
  const int config =
      sub.wait("homeassistant/sensor/vantor_tap_" + first + "/energy/config", any, 5000, from);
  ASSERT_GE(config, 0) << sub.dump();
  Json j;
  ASSERT_TRUE(parse(sub.at(config).payload, j));
  EXPECT_EQ(j["device"]["name"].s, "kitchen");
  const int state = sub.wait("vantor_tap/" + first, any, 5000, from);
  ASSERT_GE(state, 0) << sub.dump();
  ASSERT_TRUE(parse(sub.at(state).payload, j));
  EXPECT_EQ(j["name"].s, "kitchen");

  // Removed by its new name: each of its retained topics is emptied, its log stays, and the
  // second tap, now tap 1, publishes under its own address.
  std::vector<std::string> held;  // the first tap's retained topics
  for (std::size_t i = 0; i < sub.size(); ++i) {
    const Message m = sub.at(static_cast<int>(i));
    if (m.topic.find(first) != std::string::npos && !m.payload.empty() &&
        std::find(held.begin(), held.end(), m.topic) == held.end())
      held.push_back(m.topic);
  }
  // Discovery of energy and last_seen at least (the entities announced so far), state,
  // availability.
  EXPECT_GE(held.size(), 4u) << sub.dump();
  from = sub.size();
  ASSERT_NO_FATAL_FAILURE(answer(remove, removed, R"({"id": "kitchen"})", got));
  EXPECT_EQ(got, R"({"status": "ok", "data": {"id": "kitchen", "force": false, "block": false}})");
  ASSERT_TRUE(mon.wait("Tap 1 removed: 0013A200 4F003001 (kitchen)\n", 5000)) << mon.tap->unread();
  for (const std::string& topic : held)
    EXPECT_GE(sub.wait_payload(topic, "", 5000, from), 0) << topic << "\n" << sub.dump();
  EXPECT_EQ(read_file(mon.dir.path() + "/tap_list.txt"), list.substr(list.find('\n') + 1));
  EXPECT_EQ(read_file(page).find("4F003001"), std::string::npos) << read_file(page);
  EXPECT_NE(read_file(page).find("4F003002"), std::string::npos) << read_file(page);
  EXPECT_FALSE(mon.logged(0).empty());
  const std::size_t cleared = sub.size();
  ASSERT_NO_FATAL_FAILURE(mon.round());
  EXPECT_NE(mon.tap->output().find("Get PowSum for 1 Taps"), std::string::npos);
  ASSERT_TRUE(mon.wait("Recieved from Tap 1 PowSum=", 5000)) << mon.tap->unread();
  const int next = sub.wait("vantor_tap/" + second, any, 5000, cleared);
  ASSERT_GE(next, 0) << sub.dump();
  ASSERT_TRUE(parse(sub.at(next).payload, j));
  EXPECT_EQ(j["name"].s, kJsonNames[1]);
  for (std::size_t i = cleared; i < sub.size(); ++i)
    EXPECT_EQ(sub.at(static_cast<int>(i)).topic.find(first), std::string::npos)
        << sub.at(static_cast<int>(i)).topic;

  // A subscriber that comes now finds nothing of the removed tap held, and the other's all.
  {
    Subscriber late(broker.port);
    EXPECT_GE(late.wait("vantor_tap/" + second + "/availability", any, 3000), 0) << late.dump();
    EXPECT_EQ(late.dump().find(first), std::string::npos) << late.dump();
  }
  mon.tap->send("Q");
  EXPECT_EQ(mon.tap->wait_exit(5000), 0);
  EXPECT_EQ(mon.tap->err().find("ERROR"), std::string::npos) << mon.tap->err();
  // Home Assistant's view of the renamed tap's entities and of the removal.
  EXPECT_EQ(ha_refusals(sub, bdir.path()), "");
}

// The adapter pulled for minutes (VANTOR_UNPLUG_SECONDS, 190 by default: the three missed energy
// rounds that make a tap offline), while the timetable, the keys and MQTT go on; then the same
// module back, and then a fresh one with the factory settings, which is brought up again before it
// is polled.
TEST(MqttBroker, AnOutageAgesTheTapsAndReadingsResumeAfterEachReplug) {
  const char* env = std::getenv("VANTOR_UNPLUG_SECONDS");
  const int outage_s = env != nullptr ? std::max(20, std::atoi(env)) : 190;
  TempCwd bdir;
  Broker broker(bdir.path(), "allow_anonymous true\n");
  ASSERT_NO_FATAL_FAILURE(broker.start());
  Subscriber sub(broker.port);
  Monitor mon;
  ASSERT_NO_FATAL_FAILURE(mon.start({"--mqtt", url(broker.port)}));
  std::vector<std::string> avail;
  for (const char* t : kTaps) avail.push_back(std::string("vantor_tap/") + t + "/availability");
  for (const std::string& a : avail) ASSERT_GE(sub.wait_payload(a, "online", 5000), 0) << a;
  const std::string page = mon.dir.path() + "/examples/htdocs/index.html";
  const std::string not_heard = "\x81\x7E";  // the page's mark of a tap not heard

  // Pulled just before a minute tick, whose round is the first the taps miss: three missed
  // rounds then take three minutes, not nearly four.
  for (;;) {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    if (t.tm_sec == 57) break;
    mon.tap->pump(200);
  }
  // Counted from before the pull: the monitor may say so before the simulator does.
  const std::size_t unplugged = sub.size();
  mon.sim->signal(SIGUSR2);
  ASSERT_TRUE(mon.sim->wait_for("unplugged", 5000)) << mon.sim->output();
  const auto gone = Clock::now();
  ASSERT_TRUE(mon.wait("RESET serial\n", 25000)) << mon.tap->unread() << mon.tap->err();
  EXPECT_GE(sub.wait_payload("vantor_tap/bridge/radio", "OFF", 5000, unplugged), 0) << sub.dump();
  mon.tap->send("p");  // keys are taken while the line is gone
  ASSERT_TRUE(mon.wait(" -> Accepted\n", 1500)) << mon.tap->unread();
  ASSERT_TRUE(mon.wait("Get Power for 2 Taps\n", 1000)) << mon.tap->unread();
  for (const std::string& a : avail)
    EXPECT_GE(sub.wait_payload(a, "offline", (outage_s + 5) * 1000, unplugged), 0)
        << a << " not offline while the adapter was gone\n"
        << sub.dump();
  const auto left = std::chrono::seconds(outage_s) - (Clock::now() - gone);
  if (left.count() > 0)
    mon.tap->pump(
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
  EXPECT_EQ(count_text(read_file(page), not_heard), 2) << "the page still shows taps as heard";
  const int ticks = count_text(mon.tap->unread(), "Get PowSum for 2 Taps\n");
  EXPECT_GE(ticks, 3) << "minute ticks while the adapter was gone";
  EXPECT_GE(sub.wait(
                "vantor_tap/bridge/devices",
                [](const Message& m) { return count(m.payload, "\"available\": false") == 2; }, 0,
                unplugged),
            0)
      << sub.dump();
  EXPECT_EQ(count_with(sub, "vantor_tap/bridge/radio", "ON", unplugged), 0)
      << "the radio back while the adapter was gone";
  const std::size_t replugged = sub.size();

  mon.sim->signal(SIGUSR2);
  ASSERT_TRUE(mon.sim->wait_for("replugged", 5000)) << mon.sim->output();
  auto back = Clock::now();
  ASSERT_TRUE(mon.wait("Recieved from Tap", 10000)) << mon.tap->unread() << mon.tap->err();
  const auto same_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count();
  EXPECT_LT(same_ms, 10000);
  EXPECT_GE(sub.wait_payload("vantor_tap/bridge/radio", "ON", 10000, replugged), 0) << sub.dump();
  // Said on each change only, not at every look at a gone device.
  EXPECT_EQ(count_with(sub, "vantor_tap/bridge/radio", "OFF", unplugged), 1) << sub.dump();
  EXPECT_EQ(count_with(sub, "vantor_tap/bridge/radio", "ON", replugged), 1) << sub.dump();
  for (const std::string& a : avail) {
    const int off = sub.wait_payload(a, "offline", 0, unplugged);
    EXPECT_GE(sub.wait_payload(a, "online", 60000, static_cast<std::size_t>(std::max(off, 0))), 0)
        << a << "\n"
        << sub.dump();
  }

  // A fresh module on the same device: its factory settings would send readings in frames the
  // monitor does not take, so it is set up again first.
  mon.sim->signal(SIGTERM);
  ASSERT_EQ(mon.sim->wait_exit(5000), 0);
  mon.sim = std::make_unique<Process>(mon.sim_argv);
  ASSERT_TRUE(mon.sim->wait_for("link " + mon.link, 10000)) << mon.sim->output();
  back = Clock::now();
  ASSERT_TRUE(mon.wait("Initialize XBee Port", 10000)) << mon.tap->unread() << mon.tap->err();
  ASSERT_TRUE(mon.wait("Recieved from Tap", 10000)) << mon.tap->unread() << mon.tap->err();
  const auto fresh_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count();
  EXPECT_LT(fresh_ms, 10000);
  std::cout << "outage " << outage_s << " s with " << ticks << " minute ticks; readings again "
            << same_ms << " ms after the same module's replug, " << fresh_ms
            << " ms after a fresh module's\n";

  ASSERT_TRUE(mon.tap->running()) << mon.tap->err();
  mon.tap->send("Q");
  EXPECT_TRUE(mon.wait("Bye!\n", 5000)) << mon.tap->unread();
  EXPECT_EQ(mon.tap->wait_exit(5000), 0);
  EXPECT_EQ(ha_refusals(sub, bdir.path()), "");
}

// Availability in-process: three minute ticks are too long to wait for with the whole program,
// so the hooks the main loop calls are driven directly, on a broker of the test's own.
TEST(MqttBroker, TapOfflineAfterThreeMissedEnergyRoundsAndOnlineOnItsNextReply) {
  TempCwd bdir;
  Broker broker(bdir.path(), "allow_anonymous true\n");
  ASSERT_NO_FATAL_FAILURE(broker.start());
  Subscriber sub(broker.port);
  const std::string u = url(broker.port);
  const char* argv[] = {"vantor_tap", "--mqtt", u.c_str(), "--no-mqtt-discovery"};
  for (int i = 1; i < 4;) {
    int taken = 0;
    ASSERT_TRUE(mqttOption(4, argv, i, taken)) << argv[i];
    ASSERT_GT(taken, 0) << argv[i];
    i += taken;
  }
  ASSERT_TRUE(mqttOptionsDone());
  TapTable t;
  t.count = 1;
  const uint8_t addr[] = {0x00, 0x13, 0xA2, 0x00, 0x4F, 0x00, 0x30, 0x01};
  std::memcpy(t.tap[0].ieee.data(), addr, sizeof addr);
  std::memcpy(t.tap[0].name.data(), "fridge", 7);
  t.tap[0].powSum = -1.0;
  t.tap[0].flag = -1;
  const uint8_t coordinator[] = {0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4, 0xA3, 0xC1};
  mqttStart(t, coordinator);
  const std::string avail = std::string("vantor_tap/") + kTaps[0] + "/availability";
  ASSERT_GE(sub.wait_payload("vantor_tap/bridge/state", "online", 5000), 0) << sub.dump();
  // The round as the minute tick runs it: the tap model first, then the sinks.
  const auto round = [&t] {
    tapsEnergyRound(t);
    mqttEnergyRound(t);
  };
  round();  // the first tick closes no round: none was asked before it
  round();
  round();
  EXPECT_LT(sub.wait_payload(avail, "offline", 500), 0) << "offline after two missed rounds";
  round();
  const int offline = sub.wait_payload(avail, "offline", 3000);
  ASSERT_GE(offline, 0) << sub.dump();
  t.tap[0].flag = 1;
  t.tap[0].powSum = 1234;
  tapAnswered(t, 0, ReadingId::Energy);
  mqttReading(t, 0, MqttValue::Energy, 1234);
  EXPECT_GE(sub.wait_payload(avail, "online", 3000, static_cast<std::size_t>(offline)), 0)
      << sub.dump();
  mqttStop();
  EXPECT_GE(sub.wait_payload("vantor_tap/bridge/state", "offline", 3000), 0) << sub.dump();
}

// A console line of the connection shows the second it happened in, whenever the loop prints
// it: a connect a few milliseconds after a second turned (one at 19:16:38.002 was printed as
// 19:16:37) shows that second, and so it does when the loop prints it in the next.
TEST(MqttBroker, ConsoleLinesShowTheSecondTheyHappenedIn) {
  TempCwd bdir;
  Broker broker(bdir.path(), "allow_anonymous true\n");
  ASSERT_NO_FATAL_FAILURE(broker.start());
  Subscriber sub(broker.port);
  const std::string u = url(broker.port);
  const char* argv[] = {"vantor_tap", "--mqtt", u.c_str()};
  int taken = 0;
  ASSERT_TRUE(mqttOption(3, argv, 1, taken));
  ASSERT_EQ(taken, 2);
  ASSERT_TRUE(mqttOptionsDone());
  TapTable t;
  tapTableDefaults(t);
  t.count = 0;
  const uint8_t coordinator[] = {0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4, 0xA3, 0xC1};
  const auto sleepToSecond = [](std::time_t sec) {
    const timespec at{sec, 0};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  };
  sleepToSecond(wall_now().sec + 1);
  const std::time_t from = wall_now().sec;
  mqttStart(t, coordinator);
  ASSERT_GE(sub.wait_payload("vantor_tap/bridge/state", "online", 5000), 0) << sub.dump();
  const std::time_t to = wall_now().sec;
  sleepToSecond(to + 1);
  CaptureFd out(1);
  mqttPass();
  std::fflush(stdout);
  const std::string text = out.finish();
  mqttStop();
  const std::size_t at = text.find("MQTT connected to");
  ASSERT_NE(at, std::string::npos) << text;
  std::tm tm{};
  ASSERT_EQ(std::sscanf(text.c_str() + (at >= 20 ? at - 20 : 0), "%d/%d/%d %d:%d:%d ", &tm.tm_year,
                        &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec),
            6)
      << text;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const std::time_t said = std::mktime(&tm);
  EXPECT_GE(said, from) << text;
  EXPECT_LE(said, to) << text;
}

TEST(MqttBroker, BrokerAwayAtStartAndRestartedMidRun) {
  TempCwd bdir;
  Broker broker(bdir.path(), "allow_anonymous true\n");
  Monitor mon;
  ASSERT_NO_FATAL_FAILURE(mon.start({"--mqtt", url(broker.port)}));
  // No broker yet: said once, and polling goes on.
  ASSERT_TRUE(mon.tap->wait_for_err("unreachable", 5000)) << mon.tap->err();
  ASSERT_NO_FATAL_FAILURE(broker.start());
  {
    Subscriber sub(broker.port);
    ASSERT_GE(sub.wait_payload("vantor_tap/bridge/state", "online", 5000), 0) << sub.dump();
    ASSERT_GE(sub.wait(
                  std::string("vantor_tap/") + kTaps[0], [](const Message&) { return true; }, 5000),
              0);
  }
  // The wait for the round's second comes first: spent in the outage, it would stretch the
  // monitor's doubling reconnect wait past the 5 s below.
  mon.clear_of_tick(45);
  broker.stop();
  ASSERT_NO_FATAL_FAILURE(mon.round());  // readings while the broker is away
  ASSERT_TRUE(mon.wait("PowSum=", 5000));
  ASSERT_TRUE(mon.wait("PowSum=", 5000));
  ASSERT_NO_FATAL_FAILURE(broker.start());
  const auto back = Clock::now();
  Subscriber sub(broker.port);
  // Back within 5 s: bridge state, discovery and every tap's latest state again.
  ASSERT_GE(sub.wait_payload("vantor_tap/bridge/state", "online", 5000), 0) << sub.dump();
  for (const char* t : kTaps) {
    const int at = sub.wait(
        std::string("vantor_tap/") + t, [](const Message&) { return true; }, 5000);
    ASSERT_GE(at, 0) << sub.dump();
    EXPECT_LT(sub.at(at).at, back + std::chrono::seconds(5));
    EXPECT_GE(sub.wait(
                  std::string("homeassistant/sensor/vantor_tap_") + t + "/energy/config",
                  [](const Message&) { return true; }, 1000),
              0);
  }
  ASSERT_NO_FATAL_FAILURE(mon.round());
  for (int i = 0; i < 2; ++i) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (mon.logged(i).size() < mon.sent(i).size() && Clock::now() < end) mon.tap->pump(20);
    EXPECT_EQ(mon.logged(i), mon.sent(i)) << "tap " << i << "\n"
                                          << mon.tap->output() << "--- stderr\n"
                                          << mon.tap->err();
    const long long last = mon.logged(i).back();
    EXPECT_GE(sub.wait(
                  std::string("vantor_tap/") + kTaps[i],
                  [last](const Message& m) { return state_has_energy(m, last); }, 1000),
              0)
        << sub.dump();
  }
  EXPECT_EQ(count(mon.tap->err(), "unreachable"), 2) << mon.tap->err();
}

// A broker of MQTT 3.1.1 only, as older ones are: an MQTT 5 CONNECT gets 3.1.1's CONNACK of an
// unacceptable protocol version and the connection closed; a 3.1.1 one is let in, and what it
// sends is read and dropped.  It notes each CONNECT's protocol level and each SUBSCRIBE.
class OldBroker {
 public:
  int port = 0;
  OldBroker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~OldBroker() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The protocol levels of the CONNECTs so far, and whether a SUBSCRIBE came after one of 4.
  std::string levels() {
    std::lock_guard<std::mutex> lock(mu_);
    return levels_;
  }
  bool subscribed() {
    std::lock_guard<std::mutex> lock(mu_);
    return subscribed_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string levels_;
  bool subscribed_ = false;

  static bool readAll(int fd, uint8_t* b, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(fd, b, n);
      if (got <= 0) return false;
      b += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // One packet: its first byte and its body.
  static bool packet(int fd, uint8_t& type, std::vector<uint8_t>& body) {
    if (!readAll(fd, &type, 1)) return false;
    std::size_t len = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      uint8_t b = 0;
      if (!readAll(fd, &b, 1)) return false;
      len |= static_cast<std::size_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
    }
    body.resize(len);
    return len == 0 || readAll(fd, body.data(), len);
  }
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      uint8_t type = 0;
      std::vector<uint8_t> body;
      if (packet(c, type, body) && (type & 0xF0) == 0x10 && body.size() > 6) {
        const uint8_t level = body[6];  // after the protocol name "MQTT"
        {
          std::lock_guard<std::mutex> lock(mu_);
          levels_ += std::to_string(level);
        }
        const uint8_t connack[] = {0x20, 0x02, 0x00, static_cast<uint8_t>(level == 4 ? 0 : 1)};
        [[maybe_unused]] ssize_t n = ::write(c, connack, sizeof connack);
        while (level == 4 && packet(c, type, body)) {
          if ((type & 0xF0) != 0x80) continue;
          std::lock_guard<std::mutex> lock(mu_);
          subscribed_ = true;
        }
      }
      ::close(c);
    }
  }
};

TEST(MqttBroker, ABrokerWithoutMqtt5IsSpokenToIn311) {
  OldBroker old;
  Monitor mon;
  ASSERT_NO_FATAL_FAILURE(mon.start({"--mqtt", url(old.port), "--mqtt-commands"}));
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!old.subscribed() && Clock::now() < end) mon.tap->pump(50);
  const std::string out = mon.tap->output();
  EXPECT_NE(out.find("speaks no MQTT 5: connecting with MQTT 3.1.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("MQTT connected to 127.0.0.1"), std::string::npos) << out;
  EXPECT_TRUE(old.subscribed());
  EXPECT_EQ(old.levels(), "54");
  mon.tap->send("Q");
  EXPECT_EQ(mon.tap->wait_exit(5000), 0);
  EXPECT_EQ(mon.tap->err().find("ERROR:MQTT"), std::string::npos) << mon.tap->err();
}

TEST(MqttBroker, PasswordIsRequiredAndAWrongOneRefused) {
  TempCwd bdir;
  const std::string pw = bdir.path() + "/passwd";
  ASSERT_NO_FATAL_FAILURE(run_tool({"mosquitto_passwd", "-b", "-c", pw, "meter", "s3cret"}));
  Broker broker(bdir.path(), "allow_anonymous false\npassword_file " + pw + "\n");
  ASSERT_NO_FATAL_FAILURE(broker.start());
  write_file(bdir.path() + "/good", "s3cret\n");
  Monitor good, wrong;
  ASSERT_NO_FATAL_FAILURE(good.start({"--mqtt", url(broker.port, "meter"), "--mqtt-password-file",
                                      bdir.path() + "/good", "--mqtt-prefix", "g"},
                                     {"VANTOR_MQTT_PASSWORD=wrong"}));
  ASSERT_NO_FATAL_FAILURE(wrong.start({"--mqtt", url(broker.port, "meter"), "--mqtt-prefix", "w"},
                                      {"VANTOR_MQTT_PASSWORD=wr0ng-one"}));
  ASSERT_TRUE(wrong.tap->wait_for_err("refused the connection", 5000)) << wrong.tap->err();
  ASSERT_NO_FATAL_FAILURE(wrong.round());
  ASSERT_TRUE(wrong.wait("PowSum=", 10000));
  EXPECT_EQ(count(wrong.tap->err(), "refused"), 1) << wrong.tap->err();
  EXPECT_EQ(wrong.tap->output().find("wr0ng-one"), std::string::npos);
  EXPECT_EQ(wrong.tap->err().find("wr0ng-one"), std::string::npos);

  // The subscriber is let in with the right password; the monitor with the wrong one is not.
  Subscriber sub(broker.port, "", "meter", "s3cret");
  EXPECT_GE(sub.wait_payload("g/bridge/state", "online", 5000), 0) << sub.dump();
  EXPECT_EQ(sub.dump().find("w/bridge/state"), std::string::npos) << sub.dump();
}

TEST(MqttBroker, TlsWithTheTestsOwnAuthority) {
  TempCwd bdir;
  const std::string d = bdir.path();
  write_file(d + "/san.cnf", "subjectAltName=IP:127.0.0.1\n");
  ASSERT_NO_FATAL_FAILURE(run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                    "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2",
                                    "-subj", "/CN=test authority"}));
  ASSERT_NO_FATAL_FAILURE(
      run_tool({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key",
                "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"}));
  ASSERT_NO_FATAL_FAILURE(
      run_tool({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
                d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2",
                "-extfile", d + "/san.cnf"}));
  Broker broker(d, "allow_anonymous true\ncafile " + d + "/ca.pem\ncertfile " + d +
                       "/server.pem\nkeyfile " + d + "/server.key\n");
  ASSERT_NO_FATAL_FAILURE(broker.start());
  Subscriber sub(broker.port, d + "/ca.pem");
  Monitor mon, untrusting;
  ASSERT_NO_FATAL_FAILURE(
      mon.start({"--mqtt", url(broker.port, "", true), "--mqtt-cafile", d + "/ca.pem"}));
  // Without the authority the system's certificates do not vouch for the broker.
  ASSERT_NO_FATAL_FAILURE(
      untrusting.start({"--mqtt", url(broker.port, "", true), "--mqtt-prefix", "u"}));
  ASSERT_GE(sub.wait_payload("vantor_tap/bridge/state", "online", 5000), 0) << sub.dump();
  ASSERT_GE(sub.wait(
                std::string("vantor_tap/") + kTaps[1], [](const Message&) { return true; }, 10000),
            0)
      << sub.dump();
  ASSERT_TRUE(untrusting.tap->wait_for_err("ERROR:MQTT", 5000)) << untrusting.tap->err();
  EXPECT_EQ(sub.dump().find("u/bridge/state online"), std::string::npos);
}

TEST(MqttOptions, RefusedAtStartBeforeTheNotice) {
  TempCwd dir;
  fs::create_directories(dir.path() + "/data");
  write_file(dir.path() + "/data/vantor_readme.txt", kNotice);
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"--mqtt"}, "EXIT:--mqtt needs a value"},
      {{"--mqtt", "/dev/ttyUSB0"}, "EXIT:--mqtt: the URL must begin"},
      {{"--mqtt", "http://h", "1"}, "EXIT:--mqtt: the URL must begin"},
      {{"--mqtt", "mqtt://u:hunter2@h"}, "EXIT:--mqtt: no password in the URL"},
      {{"--mqtt", "mqtt://h:99999"}, "EXIT:--mqtt: port out of range"},
      {{"--mqtt", "mqtt://h", "--mqtt-password-file", "/nonexistent/pw"},
       "EXIT:--mqtt-password-file: cannot read /nonexistent/pw"},
      {{"--mqtt", "mqtts://h", "--mqtt-cafile", "/nonexistent/ca.pem"},
       "EXIT:--mqtt-cafile: cannot read /nonexistent/ca.pem"},
      {{"--mqtt", "mqtt://h", "--mqtt-prefix", "a/#"}, "EXIT:--mqtt-prefix: 1 to 63"},
      {{"--mqtt", "mqtt://h", "--mqtt-discovery-prefix"}, "EXIT:--mqtt-discovery-prefix needs"},
      {{"--mqtt-prefix", "p", "1"}, "EXIT:--mqtt-prefix needs --mqtt URL"},
      {{"--mqtt-commands", "/dev/ttyUSB0"}, "EXIT:--mqtt-commands needs --mqtt URL"},
  };
  for (const Case& c : cases) {
    ProcessOptions o;
    o.cwd = dir.path();
    o.capture_stderr = true;
    std::vector<std::string> argv{kApp};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, o);
    EXPECT_EQ(p.wait_exit(5000), 255) << c.line;
    p.pump(0);
    EXPECT_EQ(p.err().find(c.line), 0u) << p.err();
    EXPECT_EQ(std::count(p.err().begin(), p.err().end(), '\n'), 1) << p.err();
    EXPECT_EQ(p.err().find("hunter2"), std::string::npos);
    EXPECT_EQ(p.output().find(kNotice), std::string::npos) << c.line;
  }
}

}  // namespace

namespace {

// The checker itself, on captures built to break each rule once: a checker that passes
// everything would make the runs above prove nothing.
TEST(HaCheck, EachRuleCatchesItsFault) {
  const std::string good =
      R"({"name": "Power", "unique_id": "u1", "state_topic": "p/T", )"
      R"("value_template": "{{ value_json.power }}", "device_class": "power", )"
      R"("unit_of_measurement": "W", "state_class": "measurement", )"
      R"("availability": [{"topic": "p/bridge/state"}], "availability_mode": "all", )"
      R"("origin": {"name": "vantor_tap"}, "device": {"identifiers": ["d1"], "name": "t"}})";
  const std::string topic = "homeassistant/sensor/node/power/config";
  const auto line = Subscriber::capture_line;
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string c = good;
    const std::size_t at = c.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? c : c.replace(at, from.size(), to);
  };
  const std::string state = line("p/T", true, R"({"power": 1.5, "energy": 3})");
  struct Case {
    const char* what;
    std::string capture;
    const char* fault;  // nullptr: none
  } cases[] = {
      {"good", state + line(topic, true, good) + line("p/T", true, R"({"power": 2})"), nullptr},
      {"removal ends the entity",
       state + line(topic, true, good) + line(topic, true, "") + line("p/T", true, "{}"), nullptr},
      {"key missing from a later state",
       state + line(topic, true, good) + line("p/T", true, R"({"energy": 4})"), "'power'"},
      {"announced before its state", line(topic, true, good) + state, "announced before p/T"},
      {"state not a number",
       state + line(topic, true, good) + line("p/T", true, R"({"power": "x"})"), "is no number"},
      {"unit of another class", state + line(topic, true, with("\"W\"", "\"Wh\"")),
       "unit 'Wh' is not one of power's"},
      {"state class of another class",
       state + line(topic, true, with("\"measurement\"", "\"total_increasing\"")),
       "not one of power's"},
      {"via_device nobody announces",
       state + line(topic, true, with("\"name\": \"t\"", "\"name\": \"t\", \"via_device\": \"b\"")),
       "via_device b is announced by no payload"},
      {"single availability topic",
       state + line(topic, true,
                    with("\"availability\": [{\"topic\": \"p/bridge/state\"}]",
                         "\"availability_topic\": \"p/bridge/state\"")),
       "key 'availability_topic' is not known"},
      {"bad availability mode", state + line(topic, true, with("\"all\"", "\"every\"")),
       "availability_mode 'every'"},
      {"one unique_id on two topics",
       state + line(topic, true, good) + line("homeassistant/sensor/node/other/config", true, good),
       "unique_id u1 also used by"},
      {"object id character", state + line("homeassistant/sensor/node/po.wer/config", true, good),
       "has characters beyond"},
      {"no origin", state + line(topic, true, with("\"origin\": {\"name\": \"vantor_tap\"}, ", "")),
       "origin with a name missing"},
      {"no device identifiers", state + line(topic, true, with("[\"d1\"]", "[]")),
       "device without identifiers"},
      {"bad entity category",
       state + line(topic, true, with("\"state_class\"", "\"entity_category\": \"x\", \"sc\"")),
       "entity_category 'x'"},
      {"discovery not retained", state + line(topic, false, good), "discovery not retained"},
      {"timestamp not ISO",
       line("p/T", true, R"({"t": "yesterday"})") +
           line(topic, true,
                with("value_json.power }}\", \"device_class\": \"power\", "
                     "\"unit_of_measurement\": \"W\", \"state_class\": \"measurement\"",
                     "value_json.t }}\", \"device_class\": \"timestamp\"")),
       "is no ISO 8601"},
      {"binary sensor neither on nor off",
       line("p/r", true, "UP") +
           line("homeassistant/binary_sensor/node/r/config", true,
                with("\"state_topic\": \"p/T\", \"value_template\": \"{{ value_json.power }}\", "
                     "\"device_class\": \"power\", \"unit_of_measurement\": \"W\", "
                     "\"state_class\": \"measurement\"",
                     "\"state_topic\": \"p/r\", \"device_class\": \"connectivity\"")),
       "neither on nor off"},
      {"button without a command topic",
       line("homeassistant/button/node/b/config", true,
            with("\"state_topic\": \"p/T\", \"value_template\": \"{{ value_json.power }}\", "
                 "\"device_class\": \"power\", \"unit_of_measurement\": \"W\", "
                 "\"state_class\": \"measurement\", ",
                 "")),
       "command_topic missing"},
      {"a template that gives nothing for a missing key",
       state + line(topic, true, with("value_json.power }}", "value_json.power | default('') }}")) +
           line("p/T", true, R"({"energy": 4})"),
       nullptr},
      {"switch state neither on nor off",
       line("p/i", true, R"({"permit_join": 1})") +
           line("homeassistant/switch/node/s/config", true,
                with("\"state_topic\": \"p/T\", \"value_template\": \"{{ value_json.power }}\", "
                     "\"device_class\": \"power\", \"unit_of_measurement\": \"W\", "
                     "\"state_class\": \"measurement\"",
                     "\"command_topic\": \"p/c\", \"state_topic\": \"p/i\", "
                     "\"value_template\": \"{{ value_json.permit_join }}\"")),
       "switch state '1' is neither 'ON' nor 'OFF'"},
      {"attributes no object",
       state + line(topic, true,
                    with("\"state_class\": \"measurement\"",
                         "\"state_class\": \"measurement\", \"json_attributes_topic\": \"p/T\", "
                         "\"json_attributes_template\": \"{{ value_json.power }}\"")),
       "are no JSON object"},
  };
  TempCwd dir;
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/capture";
    write_file(path, c.capture);
    std::string report;
    const int status = ha_check(path, report);
    if (c.fault == nullptr) {
      EXPECT_EQ(status, 0) << c.what << "\n" << report;
    } else {
      EXPECT_EQ(status, 1) << c.what << "\n" << report;
      EXPECT_NE(report.find(c.fault), std::string::npos) << c.what << "\n" << report;
    }
  }
}

// A hundred permit_join requests in a burst, open and closed by turns: the module's exchanges
// run one after another beside the loop, so keys and the taps' replies wait for none of them;
// the last request is answered once its turn came.
TEST(MqttBroker, ABurstOfPermitJoinRequestsHoldsUpNeitherKeysNorReplies) {
  TempCwd bdir;
  Broker broker(bdir.path(), "allow_anonymous true\n");
  ASSERT_NO_FATAL_FAILURE(broker.start());
  Subscriber sub(broker.port);
  Monitor mon;
  ASSERT_NO_FATAL_FAILURE(mon.start({"--mqtt", url(broker.port), "--mqtt-commands"}));
  mon.clear_of_tick(40);
  const std::size_t from = sub.size();
  for (int i = 0; i < 100; ++i)
    sub.publish("vantor_tap/bridge/request/permit_join", i % 2 == 0 ? "true" : "false");
  std::mt19937 rng{std::random_device{}()};
  long worst = 0;
  for (const char* k : {"f", "f", "s", "f", "f"}) {
    mon.tap->pump(std::uniform_int_distribution<int>(50, 600)(rng));
    const Stopwatch watch;
    mon.tap->send(k);
    EXPECT_TRUE(mon.wait(" -> Accepted", 5000)) << mon.tap->unread();
    worst = std::max(worst, watch.ms());
    if (*k == 's') {
      // Both taps' answers, printed as soon as they come (the simulator answers in 20-80 ms;
      // the bound leaves a loaded machine its slack).
      EXPECT_TRUE(mon.wait("PowSum=", 5000)) << mon.tap->unread();
      EXPECT_TRUE(mon.wait("PowSum=", 5000)) << mon.tap->unread();
      EXPECT_LT(watch.ms(), 2000) << "replies waited";
    }
  }
  EXPECT_LT(worst, 1000);
  std::cout << "slowest of 5 keys: " << worst << " ms\n";
  EXPECT_GE(sub.wait(
                "vantor_tap/bridge/response/permit_join",
                [](const Message& m) { return m.payload.starts_with(R"({"status": "ok")"); }, 20000,
                from),
            0)
      << sub.dump();
  const Stopwatch quit;
  mon.tap->send("Q");
  EXPECT_TRUE(mon.wait(" Bye!", 5000)) << mon.tap->unread();
  EXPECT_LT(quit.ms(), 1000);
  EXPECT_EQ(mon.tap->wait_exit(5000), 0);
}

}  // namespace
