#include "app/http.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/http_history.h"
#include "app/http_text.h"
#include "app/tap_list.h"
#include "app/wake_pipe.h"
#include "xbee/link/link.h"
#include "xbee/port/deadline.h"

// Why libmicrohttpd, and why a thread of its own: it is Debian's small, long-kept HTTP server
// library, it bounds what a client may send (memory per connection, connection count,
// timeouts) and never blocks in a call.  Run from the main loop's one wait (its epoll
// descriptor) it would still do its parsing and our answers (a history reads logs for
// milliseconds) inside a pass; on a thread of its own nothing it does can hold up the
// timetable, and the loop needs no change.  The thread waits on the library's epoll descriptor
// and a pipe, and runs the library's steps itself, so it can also end requests that arrive too
// slowly (the library's own timeout only counts silence, which a byte a second never is).
//
// Like the MQTT client library, it is opened only when --http is given: a monitor without it
// never maps it or the TLS library behind it.

namespace {

struct Library {
  void* handle = nullptr;
  decltype(&MHD_start_daemon) start_daemon = nullptr;
  decltype(&MHD_stop_daemon) stop_daemon = nullptr;
  decltype(&MHD_run) run = nullptr;
  decltype(&MHD_get_timeout) get_timeout = nullptr;
  decltype(&MHD_get_daemon_info) get_daemon_info = nullptr;
  decltype(&MHD_get_connection_info) get_connection_info = nullptr;
  decltype(&MHD_get_connection_values) get_connection_values = nullptr;
  decltype(&MHD_lookup_connection_value) lookup_connection_value = nullptr;
  decltype(&MHD_create_response_from_buffer) create_response_from_buffer = nullptr;
  decltype(&MHD_add_response_header) add_response_header = nullptr;
  decltype(&MHD_queue_response) queue_response = nullptr;
  decltype(&MHD_destroy_response) destroy_response = nullptr;
  decltype(&MHD_suspend_connection) suspend_connection = nullptr;
  decltype(&MHD_resume_connection) resume_connection = nullptr;
};
Library lib;

template <class F>
bool bind(F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(lib.handle, name));
  return f != nullptr;
}

bool openLibrary(const char*& why) {
  if (lib.handle != nullptr) return true;
  lib.handle = dlopen("libmicrohttpd.so.12", RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == nullptr) {
    why = dlerror();
    return false;
  }
  Library& l = lib;
  bool ok = true;
  ok = bind(l.start_daemon, "MHD_start_daemon") && ok;
  ok = bind(l.stop_daemon, "MHD_stop_daemon") && ok;
  ok = bind(l.run, "MHD_run") && ok;
  ok = bind(l.get_timeout, "MHD_get_timeout") && ok;
  ok = bind(l.get_daemon_info, "MHD_get_daemon_info") && ok;
  ok = bind(l.get_connection_info, "MHD_get_connection_info") && ok;
  ok = bind(l.get_connection_values, "MHD_get_connection_values") && ok;
  ok = bind(l.lookup_connection_value, "MHD_lookup_connection_value") && ok;
  ok = bind(l.create_response_from_buffer, "MHD_create_response_from_buffer") && ok;
  ok = bind(l.add_response_header, "MHD_add_response_header") && ok;
  ok = bind(l.queue_response, "MHD_queue_response") && ok;
  ok = bind(l.destroy_response, "MHD_destroy_response") && ok;
  ok = bind(l.suspend_connection, "MHD_suspend_connection") && ok;
  ok = bind(l.resume_connection, "MHD_resume_connection") && ok;
  if (!ok) {
    why = "a function of the library is missing";
    dlclose(lib.handle);
    lib = Library{};
  }
  return ok;
}

// What a client may take of the server.
constexpr unsigned CONNECTIONS_MAX = 64;
constexpr std::size_t CONNECTION_MEMORY =
    std::size_t{16} * 1024;            // request line and headers must fit
constexpr unsigned IDLE_S = 10;        // a silent connection is closed
constexpr int64_t REQUEST_MS = 10000;  // a request must arrive whole within this
constexpr int HEADERS_MAX = 48;
constexpr int64_t ANSWER_MS = 15000;  // the main loop answers a command within this
constexpr int COMMANDS_HELD = 4;
constexpr std::size_t TOKEN_MIN = 16;
constexpr std::size_t TOKEN_MAX = 256;

struct Config {
  bool on = false;
  bool commands = false;
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  std::array<char, 80> shown{};  // "ADDR:PORT" for the console
  std::array<char, TOKEN_MAX> token{};
  std::size_t token_len = 0;
};
Config cfg;

// A command from a client on its way through the main loop.
enum class CmdState { Free, Queued, Taken, Answered };
struct Command {
  CmdState state = CmdState::Free;
  bool join = false;  // a join request, else a tap request
  int seconds = SINK_JOIN_NONE;
  TapRequest req;
  std::array<char, 128> error{};  // "" for done
  MHD_Connection* conn = nullptr;
  Deadline answerBy = Deadline::never();
};

struct Shared {
  std::mutex mu;
  WebState state;
  std::array<Command, COMMANDS_HELD> commands;
  bool stop = false;
};
Shared g;

// The pipes that wake each side: made by httpStart before the thread starts, then only written
// to and read.
struct Wakes {
  int wake_r = -1, wake_w = -1;        // the server thread's wake-up
  int monitor_r = -1, monitor_w = -1;  // the main loop's wake-up (commands)
};
Wakes pipes;

// What only the main loop's hooks touch.
struct Hooks {
  std::thread worker;
};
Hooks hooks;

std::time_t now() {
  return wall_now().sec;  // the clock of the console stamps
}

// The tap of slot `i` into the copy; the caller holds `mu`.
void takeTap(const TapTable& t, int i) {
  const Tap& tap = t.tap[static_cast<std::size_t>(i)];
  WebTap& w = g.state.taps[static_cast<std::size_t>(i)];
  w.ieee = tap.ieee;
  w.name = tap.name;
  w.name.back() = '\0';
  w.availability = tap.availability;
}

void takeTable(const TapTable& t) {
  g.state.count = std::clamp(t.count, 0, TAP_MAX);
  for (int i = 0; i < g.state.count; ++i) takeTap(t, i);
  ++g.state.version;
}

// ---- hooks, on the main loop ----

void onReading(const TapTable& t, int slot, ReadingId id, double value) {
  if (slot < 0 || slot >= TAP_MAX) return;
  std::lock_guard<std::mutex> lock(g.mu);
  if (slot >= g.state.count) takeTable(t);
  takeTap(t, slot);
  WebTap& w = g.state.taps[static_cast<std::size_t>(slot)];
  const auto k = static_cast<std::size_t>(id);
  w.has[k] = true;
  w.value[k] = value;
  w.at[k] = w.heard = now();
  ++g.state.version;
}

void onTable(const TapTable& t) {
  std::lock_guard<std::mutex> lock(g.mu);
  takeTable(t);
}

void onRemoved(const TapTable& t, int slot) {
  std::lock_guard<std::mutex> lock(g.mu);
  // The values of the taps after it move up with them.
  for (int i = slot; i + 1 < TAP_MAX; ++i)
    g.state.taps[static_cast<std::size_t>(i)] = g.state.taps[static_cast<std::size_t>(i) + 1];
  g.state.taps.back() = WebTap{};
  takeTable(t);
}

int onPass() {
  std::lock_guard<std::mutex> lock(g.mu);
  const XbeeCounters& c = xbee_default_link.counters;
  g.state.drops = {c.bad_checksum, c.bad_layout, c.cut_short, c.noise, c.cache_full};
  for (Command& cmd : g.commands) {
    if (cmd.state != CmdState::Queued || !cmd.join) continue;
    cmd.state = CmdState::Taken;
    return cmd.seconds;
  }
  return SINK_JOIN_NONE;
}

void answer(Command& cmd, const char* error) {
  std::snprintf(cmd.error.data(), cmd.error.size(), "%s", error != nullptr ? error : "");
  cmd.state = CmdState::Answered;
  wakeRing(pipes.wake_w);
}

void onJoinAnswer(const char* error) {
  std::lock_guard<std::mutex> lock(g.mu);
  for (Command& cmd : g.commands)
    if (cmd.state == CmdState::Taken && cmd.join) answer(cmd, error);
}

bool onTapRequest(TapRequest& req) {
  std::lock_guard<std::mutex> lock(g.mu);
  for (Command& cmd : g.commands) {
    if (cmd.state != CmdState::Queued || cmd.join) continue;
    cmd.state = CmdState::Taken;
    req = cmd.req;
    return true;
  }
  return false;
}

void onTapAnswer(const TapRequest& req, const char* error) {
  std::lock_guard<std::mutex> lock(g.mu);
  for (Command& cmd : g.commands) {
    if (cmd.state != CmdState::Taken || cmd.join || cmd.req.kind != req.kind ||
        std::strcmp(cmd.req.id.data(), req.id.data()) != 0)
      continue;
    answer(cmd, error);
    return;
  }
}

// ---- the server thread; everything below until the options runs only there ----

struct Conn {
  int fd = -1;
  // A request being received is cut then; never while one is being answered.
  Deadline cutAt = Deadline::never();
};

// The meter's readings at the day's and month's starts, looked up in the logs when the day
// changes, and again a minute later while one is missing.
struct BaseCache {
  std::array<uint8_t, TAP_ADDR_SIZE> ieee{};
  long long day = -1;
  Deadline lookAgain = Deadline(0);  // while one is missing, looked up again from then on
  WebBaselines b;
};
// What only the server thread touches (the daemon made by httpStart before the thread starts).
struct Server {
  MHD_Daemon* daemon_ = nullptr;
  std::array<Conn*, CONNECTIONS_MAX + 8> conns{};
  std::array<BaseCache, TAP_MAX> bases;
  LogReader reader;
};
Server srv;

long long localMinute(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return histMinute(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::array<WebBaselines, TAP_MAX> baselines(const WebState& st, std::time_t t) {
  const long long minute = localMinute(t);
  const long long day = minute / 1440;
  std::array<WebBaselines, TAP_MAX> out{};
  for (int i = 0; i < st.count; ++i) {
    BaseCache& c = srv.bases[static_cast<std::size_t>(i)];
    const WebTap& tap = st.taps[static_cast<std::size_t>(i)];
    const bool missing = c.b.today < 0 || c.b.yesterday < 0 || c.b.month < 0;
    if (c.ieee != tap.ieee || c.day != day || (missing && c.lookAgain.passed())) {
      HistTap h;
      h.ieee = tap.ieee;
      c.b = histBaselines(srv.reader, h, minute);
      c.ieee = tap.ieee;
      c.day = day;
      c.lookAgain = Deadline(60000);
    }
    out[static_cast<std::size_t>(i)] = c.b;
  }
  return out;
}

WebState snapshot() {
  std::lock_guard<std::mutex> lock(g.mu);
  return g.state;
}

std::string etagOf(std::string_view body) {
  uint64_t h = 1469598103934665603ULL;
  for (const char c : body) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  std::array<char, 24> b{};
  std::snprintf(b.data(), b.size(), "\"%016llx\"", static_cast<unsigned long long>(h));
  return b.data();
}

MHD_Result send(MHD_Connection* c, unsigned status, std::string_view body, const char* type,
                const char* cache, bool etag = false) {
  std::string tag;
  if (etag) {
    tag = etagOf(body);
    const char* inm = lib.lookup_connection_value(c, MHD_HEADER_KIND, "If-None-Match");
    if (inm != nullptr && tag == inm) {
      status = MHD_HTTP_NOT_MODIFIED;
      body = {};
    }
  }
  MHD_Response* r = lib.create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  lib.add_response_header(r, "Content-Type", type);
  lib.add_response_header(r, "Cache-Control", cache);
  lib.add_response_header(r, "X-Content-Type-Options", "nosniff");
  if (etag) lib.add_response_header(r, "ETag", tag.c_str());
  if (status == MHD_HTTP_UNAUTHORIZED) lib.add_response_header(r, "WWW-Authenticate", "Bearer");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) lib.add_response_header(r, "Allow", "GET, HEAD");
  const MHD_Result q = lib.queue_response(c, status, r);
  lib.destroy_response(r);
  return q;
}

constexpr const char* JSON = "application/json; charset=utf-8";

MHD_Result sendError(MHD_Connection* c, unsigned status, std::string_view why) {
  return send(c, status, webError(why), JSON, "no-store");
}

const char* arg(MHD_Connection* c, const char* key) {
  return lib.lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, key);
}

// Query parameters other than `allowed` are refused, so a mistyped one is not silently ignored.
struct ArgCheck {
  const std::vector<std::string_view>* allowed;
  const char* unknown = nullptr;
};
MHD_Result checkArg(void* cls, MHD_ValueKind, const char* key, const char*) {
  auto* a = static_cast<ArgCheck*>(cls);
  if (std::find(a->allowed->begin(), a->allowed->end(), key) == a->allowed->end()) a->unknown = key;
  return MHD_YES;
}
bool onlyArgs(MHD_Connection* c, const std::vector<std::string_view>& allowed, std::string& why) {
  ArgCheck a{&allowed};
  lib.get_connection_values(c, MHD_GET_ARGUMENT_KIND, checkArg, &a);
  if (a.unknown == nullptr) return true;
  why = "unknown parameter: ";
  why += std::string_view(a.unknown).substr(0, 40);
  return false;
}

WebDate today() {
  const WebDate d = histDate(localMinute(now()));
  return d;
}

// The taps a history asks for, from the copy; false when `id` names none.
bool historyTaps(const WebState& st, const std::string& id, std::vector<HistTap>& out) {
  TapTable t;
  t.count = st.count;
  for (int i = 0; i < st.count; ++i) {
    t.tap[static_cast<std::size_t>(i)].ieee = st.taps[static_cast<std::size_t>(i)].ieee;
    t.tap[static_cast<std::size_t>(i)].name = st.taps[static_cast<std::size_t>(i)].name;
  }
  auto add = [&](int i) {
    HistTap h;
    h.ieee = t.tap[static_cast<std::size_t>(i)].ieee;
    h.name = t.tap[static_cast<std::size_t>(i)].name;
    out.push_back(h);
  };
  if (id == "all") {
    for (int i = 0; i < st.count; ++i) add(i);
    return true;
  }
  const int slot = tapFind(t, id);
  if (slot < 0) return false;
  add(slot);
  return true;
}

MHD_Result serveHistory(MHD_Connection* c, bool svg) {
  std::string why;
  if (!onlyArgs(c, {"tap", "from", "to", "step"}, why)) return sendError(c, 400, why);
  WebHistoryQuery q;
  const WebDate d = today();
  if (const char* bad =
          webHistoryQuery(arg(c, "tap"), arg(c, "from"), arg(c, "to"), arg(c, "step"), d, q))
    return sendError(c, 400, bad);
  std::vector<HistTap> taps;
  if (!historyTaps(snapshot(), q.tap, taps))
    return sendError(c, 404, "no tap has this address or name");
  // A range that ended before today no longer changes.
  const bool past =
      histMinute(q.to.year, q.to.month, q.to.day) < histMinute(d.year, d.month, d.day);
  const char* cache = past ? "max-age=3600" : "no-cache";
  if (svg) return send(c, 200, histSvg(srv.reader, q, taps), "image/svg+xml", cache, true);
  return send(c, 200, histJson(srv.reader, q, taps), JSON, cache, true);
}

bool tokenMatches(MHD_Connection* c) {
  const char* h = lib.lookup_connection_value(c, MHD_HEADER_KIND, "Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (h == nullptr || std::strncmp(h, kBearer.data(), kBearer.size()) != 0) return false;
  const char* given = h + kBearer.size();
  const std::size_t len = std::strlen(given);
  // Every byte of the token is compared whatever the given text is, so the time says nothing of
  // where they differ.
  unsigned diff = len == cfg.token_len ? 0U : 1U;
  for (std::size_t i = 0; i < cfg.token_len; ++i)
    diff |= static_cast<unsigned char>(cfg.token[i]) ^
            static_cast<unsigned char>(i < len ? given[i] : 0);
  return diff == 0;
}

struct Req {
  int command = -1;  // the slot of a command waiting for the main loop
};

// A command: checked, queued for the main loop, and the connection suspended until its answer.
MHD_Result queueCommand(MHD_Connection* c, std::string_view url, Req& req) {
  if (!cfg.commands)
    return sendError(c, 403, "commands are off: the monitor runs without --http-commands");
  if (!tokenMatches(c))
    return sendError(c, 401, "a valid token is needed (Authorization: Bearer ...)");
  Command cmd;
  std::string why;
  if (url == "/api/join") {
    if (!onlyArgs(c, {"seconds"}, why)) return sendError(c, 400, why);
    cmd.join = true;
    cmd.seconds = SINK_JOIN_OPEN;
    if (const char* s = arg(c, "seconds")) {
      char* end = nullptr;
      const long v = std::strtol(s, &end, 10);
      if (end == s || *end != '\0' || v < 0 || v > 254)
        return sendError(c, 400,
                         "seconds must be 0 (close) to 254; leave it out to open as the J key");
      cmd.seconds = static_cast<int>(v);
    }
  } else {
    const bool rename = url == "/api/rename";
    if (!onlyArgs(c,
                  rename ? std::vector<std::string_view>{"tap", "name"}
                         : std::vector<std::string_view>{"tap"},
                  why))
      return sendError(c, 400, why);
    const char* tap = arg(c, "tap");
    const char* name = arg(c, "name");
    if (tap == nullptr || std::strlen(tap) >= TAP_REQUEST_TEXT)
      return sendError(c, 400, "tap must name a tap by its address or name");
    if (rename && (name == nullptr || std::strlen(name) >= TAP_REQUEST_TEXT))
      return sendError(c, 400, "name must be the new name");
    cmd.req.kind = rename ? TapRequestKind::Rename : TapRequestKind::Remove;
    std::snprintf(cmd.req.id.data(), cmd.req.id.size(), "%s", tap);
    if (rename) std::snprintf(cmd.req.to.data(), cmd.req.to.size(), "%s", name);
  }
  std::lock_guard<std::mutex> lock(g.mu);
  for (int i = 0; i < COMMANDS_HELD; ++i) {
    Command& slot = g.commands[static_cast<std::size_t>(i)];
    if (slot.state != CmdState::Free) continue;
    if (cmd.join)
      for (const Command& o : g.commands)
        if (o.state != CmdState::Free && o.join)
          return sendError(c, 409, "a join request is still being served");
    slot = cmd;
    slot.state = CmdState::Queued;
    slot.conn = c;
    slot.answerBy = Deadline(ANSWER_MS);
    req.command = i;
    lib.suspend_connection(c);
    wakeRing(pipes.monitor_w);
    return MHD_YES;
  }
  return sendError(c, 503, "too many commands waiting");
}

MHD_Result answerCommand(MHD_Connection* c, Req& req) {
  Command done;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    Command& cmd = g.commands[static_cast<std::size_t>(req.command)];
    done = cmd;
    cmd = Command{};
  }
  req.command = -1;
  if (done.state != CmdState::Answered)
    return sendError(c, 504, "the monitor did not take the command in time");
  if (done.error[0] != '\0') {
    const bool unknown = std::strcmp(done.error.data(), "no tap has this address or name") == 0;
    return sendError(c, unknown ? 404 : 409, done.error.data());
  }
  return send(c, 200, "{\"done\":true}", JSON, "no-store");
}

MHD_Result countHeader(void* cls, MHD_ValueKind, const char*, const char*) {
  ++*static_cast<int*>(cls);
  return MHD_YES;
}

Conn* connOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = lib.get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<Conn*>(info->socket_context) : nullptr;
}

MHD_Result handle(void*, MHD_Connection* c, const char* url, const char* method, const char*,
                  const char*, size_t* upload_size, void** req_cls) {
  auto* req = static_cast<Req*>(*req_cls);
  // The first call has the headers: the answer comes in the second, once the request is whole,
  // which keeps the connection open for the next.
  if (req == nullptr) {
    req = new Req;
    *req_cls = req;
    if (Conn* k = connOf(c)) k->cutAt = Deadline::never();
    int headers = 0;
    lib.get_connection_values(c, MHD_HEADER_KIND, countHeader, &headers);
    if (headers > HEADERS_MAX) return sendError(c, 431, "too many header fields");
    const char* length = lib.lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
    const char* chunked = lib.lookup_connection_value(c, MHD_HEADER_KIND, "Transfer-Encoding");
    if ((length != nullptr && std::strcmp(length, "0") != 0) || chunked != nullptr)
      return sendError(c, 413, "no request here takes a body");
    return MHD_YES;
  }
  if (*upload_size != 0) {
    *upload_size = 0;
    return MHD_YES;
  }
  if (req->command >= 0) return answerCommand(c, *req);
  const std::string_view u(url);
  const std::string_view m(method);
  const bool get = m == "GET" || m == "HEAD";
  if (u == "/api/join" || u == "/api/rename" || u == "/api/remove") {
    if (m != "POST") return sendError(c, 405, "commands are sent with POST");
    return queueCommand(c, u, *req);
  }
  if (!get) return sendError(c, 405, "only GET and HEAD are served here");
  std::string why;
  if (u == "/") {
    if (!onlyArgs(c, {}, why)) return sendError(c, 400, why);
    return send(c, 200, webDashboard(), "text/html; charset=utf-8", "no-cache", true);
  }
  if (u == "/api/state") {
    if (!onlyArgs(c, {}, why)) return sendError(c, 400, why);
    const WebState st = snapshot();
    const std::time_t t = now();
    return send(c, 200, webStateJson(st, baselines(st, t)), JSON, "no-cache", true);
  }
  if (u == "/metrics") {
    if (!onlyArgs(c, {}, why)) return sendError(c, 400, why);
    return send(c, 200, webMetrics(snapshot()), "text/plain; version=0.0.4; charset=utf-8",
                "no-store");
  }
  if (u == "/api/history") return serveHistory(c, false);
  if (u == "/chart.svg") return serveHistory(c, true);
  return sendError(c, 404, "no such page: see / , /api/state, /api/history, /metrics");
}

void completed(void*, MHD_Connection* c, void** req_cls, MHD_RequestTerminationCode) {
  auto* req = static_cast<Req*>(*req_cls);
  if (req != nullptr && req->command >= 0) {
    std::lock_guard<std::mutex> lock(g.mu);
    g.commands[static_cast<std::size_t>(req->command)] = Command{};
  }
  delete req;
  *req_cls = nullptr;
  if (Conn* k = connOf(c)) k->cutAt = Deadline(REQUEST_MS);
}

void notify(void*, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* k = new Conn;
    const MHD_ConnectionInfo* info = lib.get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    k->fd = info != nullptr ? info->connect_fd : -1;
    k->cutAt = Deadline(REQUEST_MS);
    *socket_context = k;
    for (Conn*& slot : srv.conns)
      if (slot == nullptr) {
        slot = k;
        break;
      }
    return;
  }
  auto* k = static_cast<Conn*>(*socket_context);
  for (Conn*& slot : srv.conns)
    if (slot == k) slot = nullptr;
  delete k;
  *socket_context = nullptr;
}

// Ends requests that did not arrive whole in time, and commands the loop did not answer.
// Milliseconds until the next such end is due, -1 for none: the thread sleeps until then.
// `resumed` tells that a connection waits for the library's next step.
int reap(bool& resumed) {
  resumed = false;
  Deadline next = Deadline::never();
  auto due = [&](const Deadline& at) { next = next.sooner(at); };
  for (Conn* k : srv.conns) {
    if (k == nullptr || k->cutAt.is_never()) continue;
    if (!k->cutAt.passed()) {
      due(k->cutAt);
      continue;
    }
    // The library sees the connection end at its next step and cleans up after it.
    if (k->fd >= 0) ::shutdown(k->fd, SHUT_RDWR);
    k->cutAt = Deadline::never();
  }
  std::lock_guard<std::mutex> lock(g.mu);
  for (Command& cmd : g.commands) {
    if (cmd.state == CmdState::Free || cmd.conn == nullptr) continue;
    if (cmd.state == CmdState::Answered || cmd.answerBy.passed()) {
      if (cmd.state != CmdState::Answered) cmd.state = CmdState::Taken;  // shown as a timeout
      lib.resume_connection(cmd.conn);
      cmd.conn = nullptr;
      resumed = true;
    } else {
      due(cmd.answerBy);
    }
  }
  return next.is_never() ? -1 : next.left_ms();
}

void serve() {
  const MHD_DaemonInfo* info = lib.get_daemon_info(srv.daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  const int epfd = info != nullptr ? info->epoll_fd : -1;
  int reap_ms = -1;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g.mu);
      if (g.stop) break;
    }
    int timeout = reap_ms;
    MHD_UNSIGNED_LONG_LONG mhd_ms = 0;
    if (lib.get_timeout(srv.daemon_, &mhd_ms) == MHD_YES) {
      const int ms = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(mhd_ms, 60000));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    std::array<pollfd, 2> fds{{{epfd, POLLIN, 0}, {pipes.wake_r, POLLIN, 0}}};
    ::poll(fds.data(), fds.size(), timeout);
    if (fds[1].revents != 0) {
      wakeDrain(pipes.wake_r);
    }
    lib.run(srv.daemon_);
    bool resumed = false;
    reap_ms = reap(resumed);
    if (resumed) lib.run(srv.daemon_);
  }
  // The library must not be stopped with a connection suspended: a command still waiting for
  // the loop is answered (504) first.
  {
    std::lock_guard<std::mutex> lock(g.mu);
    for (Command& cmd : g.commands)
      if (cmd.conn != nullptr) {
        if (cmd.state != CmdState::Answered) cmd.state = CmdState::Taken;
        lib.resume_connection(cmd.conn);
        cmd.conn = nullptr;
      }
  }
  lib.run(srv.daemon_);
  lib.stop_daemon(srv.daemon_);
  srv.daemon_ = nullptr;
}

// "[ADDR:]PORT", "[V6]:PORT": the address to listen on (127.0.0.1 when none is given).
bool parseListen(const char* text) {
  std::string_view t(text);
  std::string host = "127.0.0.1";
  std::string_view port = t;
  bool v6 = false;
  if (!t.empty() && t[0] == '[') {
    const std::size_t close = t.find("]:");
    if (close == std::string_view::npos) return false;
    host = std::string(t.substr(1, close - 1));
    port = t.substr(close + 2);
    v6 = true;
  } else if (const std::size_t colon = t.rfind(':'); colon != std::string_view::npos) {
    host = std::string(t.substr(0, colon));
    port = t.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return false;
  int p = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return false;
  cfg.addr = sockaddr_storage{};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&cfg.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(p));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return false;
    cfg.addr_len = sizeof(sockaddr_in6);
    std::snprintf(cfg.shown.data(), cfg.shown.size(), "[%s]:%d", host.c_str(), p);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&cfg.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(p));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return false;
    cfg.addr_len = sizeof(sockaddr_in);
    std::snprintf(cfg.shown.data(), cfg.shown.size(), "%s:%d", host.c_str(), p);
  }
  return true;
}

}  // namespace

bool httpOption(int argc, const char* const* argv, int i, int& taken) {
  taken = 0;
  const std::string_view a(argv[i]);
  if (a == "--http") {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "EXIT:--http needs [ADDR:]PORT\n");
      return false;
    }
    if (!parseListen(argv[i + 1])) {
      std::fprintf(stderr,
                   "EXIT:--http %s: give PORT (1-65535), ADDR:PORT with an IPv4 address, or "
                   "[IPv6]:PORT\n",
                   argv[i + 1]);
      return false;
    }
    cfg.on = true;
    taken = 2;
    return true;
  }
  if (a == "--http-commands") {
    cfg.commands = true;
    taken = 1;
    return true;
  }
  return true;
}

bool httpOptionsDone() {
  if (cfg.commands && !cfg.on) {
    std::fprintf(stderr, "EXIT:--http-commands needs --http\n");
    return false;
  }
  if (!cfg.commands) return true;
  const char* token = std::getenv("VANTOR_HTTP_TOKEN");
  const std::size_t len = token != nullptr ? std::strlen(token) : 0;
  if (len < TOKEN_MIN || len >= TOKEN_MAX) {
    std::fprintf(stderr,
                 "EXIT:--http-commands needs a token of %zu to %zu characters in "
                 "VANTOR_HTTP_TOKEN\n",
                 TOKEN_MIN, TOKEN_MAX - 1);
    return false;
  }
  std::memcpy(cfg.token.data(), token, len);
  cfg.token_len = len;
  return true;
}

bool httpEnabled() {
  return cfg.on;
}

EventSink httpStart(const TapTable& t) {
  EventSink s;
  if (!cfg.on || srv.daemon_ != nullptr) return s;
  const char* why = nullptr;
  if (!openLibrary(why)) {
    std::fprintf(stderr, "ERROR:HTTP server not started: %s\n", why);
    return s;
  }
  if (!wakePipeOpen(pipes.wake_r, pipes.wake_w) ||
      !wakePipeOpen(pipes.monitor_r, pipes.monitor_w)) {
    std::fprintf(stderr, "ERROR:HTTP server not started: no pipe: %s\n", std::strerror(errno));
    return s;
  }
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.stop = false;
    g.state = WebState{};
    g.state.started = now();
    takeTable(t);
  }
  const bool v6 = cfg.addr.ss_family == AF_INET6;
  srv.daemon_ = lib.start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (v6 ? MHD_USE_IPv6 : 0), 0, nullptr, nullptr,
      handle, nullptr, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&cfg.addr),
      MHD_OPTION_CONNECTION_LIMIT, CONNECTIONS_MAX, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      CONNECTION_MEMORY, MHD_OPTION_CONNECTION_TIMEOUT, IDLE_S, MHD_OPTION_NOTIFY_COMPLETED,
      completed, nullptr, MHD_OPTION_NOTIFY_CONNECTION, notify, nullptr, MHD_OPTION_END);
  if (srv.daemon_ == nullptr) {
    std::fprintf(stderr, "ERROR:HTTP server not started: cannot listen on %s\n", cfg.shown.data());
    return s;
  }
  hooks.worker = std::thread(serve);
  std::printf("HTTP server on http://%s/\n", cfg.shown.data());
  s.reading = [](void*, const TapTable& tt, int slot, ReadingId id, double value) {
    onReading(tt, slot, id, value);
  };
  s.paired = [](void*, const TapTable& tt, int) { onTable(tt); };
  s.renamed = [](void*, const TapTable& tt, int, const char*) { onTable(tt); };
  s.removed = [](void*, const TapTable& tt, int slot, const Tap&) { onRemoved(tt, slot); };
  s.minuteRound = [](void*, const TapTable& tt) { onTable(tt); };
  s.radio = [](void*, bool up) {
    std::lock_guard<std::mutex> lock(g.mu);
    g.state.radio_up = up;
    ++g.state.version;
  };
  s.joining = [](void*, bool open) {
    std::lock_guard<std::mutex> lock(g.mu);
    g.state.joining = open;
    ++g.state.version;
  };
  s.stop = [](void*) { httpStop(); };
  s.pass = [](void*) { return onPass(); };
  if (cfg.commands) {
    s.joinAnswer = [](void*, const char* error) { onJoinAnswer(error); };
    s.tapRequest = [](void*, TapRequest& req) { return onTapRequest(req); };
    s.tapAnswer = [](void*, const TapRequest& req, const char* error) { onTapAnswer(req, error); };
    s.wakeFd = pipes.monitor_r;
  }
  return s;
}

void httpStop() {
  if (!hooks.worker.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.stop = true;
  }
  wakeRing(pipes.wake_w);
  hooks.worker.join();
}
