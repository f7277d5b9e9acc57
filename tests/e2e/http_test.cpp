// The monitor's web side as its users meet it: the whole program with the simulator and
// --http on a free port, asked by curl, scraped by a real Prometheus, shown in a real Chromium,
// and leaned on by clients that send a byte a second.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "harness/names.h"
#include "harness/ports.h"
#include "harness/rig.h"

namespace fs = std::filesystem;

namespace {

// How long a test waits for one answer of the monitor or the page, in milliseconds.
constexpr int kReplyMs = 10000;
const std::string kToken = "0123456789abcdef-test-token";

// Connects over loopback and hands the descriptor to the caller, who closes it; -1 when nothing
// listens. SOCK_CLOEXEC keeps the connection out of the programs the test starts, which would
// otherwise hold it open after the test closed it.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What came back on `fd`: until the server closed, a whole reply came (its headers and a body of
// its Content-Length, on a connection kept open), or `ms` passed.
std::string read_reply(int fd, int ms) {
  std::string got;
  // One deadline covers the whole reply: each poll gets only the time left, so a server that
  // trickles bytes cannot stretch the wait.
  Deadline until(ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, until.left_ms()) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    // A connection kept open gives no end of file, so the length has to tell where the reply ends.
    // A reply without a Content-Length, or one announcing the close, is read until the server
    // closes or the time is up.
    if (got.find("\r\n\r\n") != std::string::npos &&
        got.find("Connection: close") == std::string::npos &&
        got.find("Content-Length: ") != std::string::npos) {
      // The 16 is the length of "Content-Length: " and the 4 that of the blank line's "\r\n\r\n".
      // stoul stops at the carriage return after the digits. With headers of 150 bytes in all and
      // a length of 20, reading ends once 170 bytes are there.
      const std::size_t at = got.find("Content-Length: ") + 16;
      const std::size_t body = got.find("\r\n\r\n") + 4;
      if (got.size() >= body + std::stoul(got.substr(at))) break;
    }
  }
  return got;
}

// What a raw request got back: everything until the server closed or `ms` passed.
std::string raw(int port, const std::string& request, int ms = 5000) {
  const int fd = connect_to(port);
  if (fd < 0) return "";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a connection the server has closed into an error here instead of a
    // SIGPIPE that would end the test program. The reply is still read after a failed send, since
    // a server may refuse a request before taking all of it.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string got = read_reply(fd, ms);
  ::close(fd);
  return got;
}

// A status of 0 means that curl got no HTTP answer at all.
struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
};

// One run of a program with its standard output; the status in `status`.
std::string run_out(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // When the shell cannot be started, `status` is left as the caller set it, so a caller that
  // checks it presets a failing value.
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  // A program ended by a signal has no exit status and is reported as -1.
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// closes the word, adds an escaped quote and opens the word again: a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
  std::string o = "'";
  for (const char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return o + "'";
}

// The fixture of the web tests. GoogleTest makes a new one for each test, so each has its own rig
// and port. A test calls start() first and then asks through curl(), or through raw sockets on
// `port` where the timing or form of the request matters.
class Http : public ::testing::Test, protected MonitorRig {
 protected:
  int port = free_port();

  // The report is printed before stop() ends the processes. `app` is still null in a test that
  // starts the program itself or fails before start() gets that far.
  void TearDown() override {
    if (HasFailure() && app) std::cerr << report();
    stop();
  }

  // The three taps, the monitor with --http (and `extra` options) through start-up, and the
  // answers of its first round taken.
  void start(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {}) {
    write_file(path("tap_list.txt"),
               tap_list_line(kFridge) + tap_list_line(kTv) + tap_list_line(kKettle));
    ASSERT_TRUE(start_sim({"--tap", sim_tap(kFridge, "fridge"), "--tap", sim_tap(kTv, "120"),
                           "--tap", sim_tap(kKettle, "kettle")},
                          5000))
        << sim->output();
    ProcessOptions o;
    o.cwd = dir.path();
    o.capture_stderr = true;
    o.env = env;
    // The extra options go between --http and the device path, which stays the last argument.
    std::vector<std::string> argv{kProgramPath, "--http", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(link);
    app = std::make_unique<Process>(emulated(argv), o);
    // The steps follow the program's own order: it shows the notice and waits for the answer, and
    // the web server is looked for only after the "y". A failed ASSERT here leaves start() but not
    // the calling test, which then runs on into its own checks.
    ASSERT_TRUE(app->wait_for(notice, 10000)) << app->output();
    app->send("y");
    ASSERT_TRUE(
        app->wait_for("HTTP server on http://127.0.0.1:" + std::to_string(port) + "/", kStartUpMs))
        << app->output() << app->err();
    ASSERT_TRUE(app->wait_for("Started XBee 00", kStartUpMs)) << app->output();
    // Power comes at seconds 5, 25 and 45: the key asks for it now.
    ASSERT_TRUE(key("p", kReplyMs)) << app->output();
    // Once all three readings are in, a test may rely on /api/state and /metrics having a power
    // value for each tap.
    for (const char* t : {"Tap 1 Pow=", "Tap 2 Pow=", "Tap 3 Pow="})
      ASSERT_TRUE(seen(t, kReplyMs)) << t;
  }

  std::string url(const std::string& p) const {
    return "http://127.0.0.1:" + std::to_string(port) + p;
  }

  // Sends one request through curl: headers and body go to files, which leaves the status as the
  // only thing on standard output. `opts` goes into the shell command as it stands, so a caller
  // quotes its own values; the path is quoted here.
  Reply curl(const std::string& p, const std::string& opts = "") {
    const std::string h = path("curl.headers");
    const std::string b = path("curl.body");
    // Both files go first, so a request that gets no answer cannot show the previous reply as its
    // own.
    std::remove(h.c_str());
    std::remove(b.c_str());
    const std::string code = run_out("curl -s --max-time 10 -o " + quoted(b) + " -D " + quoted(h) +
                                     " -w '%{http_code}' " + opts + " " + quoted(url(p)));
    Reply r;
    r.status = std::atoi(code.c_str());
    r.headers = read_file(h);
    r.body = read_file(b);
    return r;
  }
};

TEST_F(Http, ServesEveryRouteAndRefusesWhatItDoesNotServe) {
  start();
  // Each row is one request with the status, type and text expected back. `type` is compared from
  // the start of the header's value and may leave out what follows, such as a charset; `has` may
  // stand anywhere in the body.
  struct Case {
    const char* what;
    std::string path;
    std::string opts;
    int status;
    const char* type;
    const char* has;
  };
  // The rows run against one monitor, so a row also shows that it went on after the refusals
  // before it. --path-as-is keeps curl from resolving "/../" before sending. January to March is
  // refused by the hour while a whole year by month is served, so the limit depends on the step.
  // The join command gets 403 here because start() was given no --http-commands.
  const std::vector<Case> cases = {
      {"dashboard", "/", "", 200, "text/html; charset=utf-8", "<title>vantor_tap</title>"},
      {"state", "/api/state", "", 200, "application/json", "\"name\":\"kettle\""},
      {"metrics", "/metrics", "", 200, "text/plain; version=0.0.4", "vantor_build_info{version="},
      {"history of a day", "/api/history?tap=fridge&step=hour", "", 200, "application/json",
       "\"step\":\"hour\""},
      {"history by address", "/api/history?tap=0013a20040b18d5a&step=day", "", 200,
       "application/json", "\"name\":\"tv\""},
      {"year by month", "/api/history?step=month&from=2026-01-01&to=2026-12-31", "", 200,
       "application/json", "\"buckets\":[\"2026-01\""},
      {"chart", "/chart.svg?tap=all&step=hour", "", 200, "image/svg+xml", "<svg"},
      {"no such page", "/etc/passwd", "", 404, "application/json", "{\"error\":"},
      {"a file by its path", "/../tap_list.txt", "--path-as-is", 404, "application/json",
       "\"error\""},
      {"unknown step", "/api/history?step=week", "", 400, "application/json", "step must be"},
      {"no such date", "/api/history?from=2026-02-30", "", 400, "application/json", "from must"},
      {"backwards", "/api/history?from=2026-03-02&to=2026-03-01", "", 400, "application/json",
       "before from"},
      {"too long", "/api/history?step=hour&from=2026-01-01&to=2026-03-01", "", 400,
       "application/json", "range too long"},
      {"unknown tap", "/api/history?tap=nosuch", "", 404, "application/json", "no tap"},
      {"unknown parameter", "/api/state?x=1", "", 400, "application/json", "unknown parameter"},
      {"POST to a page", "/api/state", "-X POST", 405, "application/json", "only GET"},
      {"commands off", "/api/join", "-X POST", 403, "application/json", "commands are off"},
      {"a body", "/api/state", "--data-binary hello -X GET", 413, "application/json",
       "no request here takes a body"},
  };
  for (const Case& c : cases) {
    const Reply r = curl(c.path, c.opts);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.headers << r.body;
    EXPECT_NE(r.headers.find(std::string("Content-Type: ") + c.type), std::string::npos)
        << c.what << "\n"
        << r.headers;
    EXPECT_NE(r.body.find(c.has), std::string::npos) << c.what << "\n" << r.body;
  }

  // The page is ASCII throughout (other characters as escapes and entities), so it needs no font
  // beyond the browser's default: nothing shows as an empty box on a machine without CJK fonts.
  const std::string page = curl("/").body;
  // A byte with its top bit set lies outside ASCII, and none may occur.
  EXPECT_EQ(std::count_if(page.begin(), page.end(), [](char c) { return (c & 0x80) != 0; }), 0);

  // Unchanged state is answered 304 against its ETag.
  const Reply first = curl("/api/state");
  // The captured group includes the quotes, which are part of an ETag and must come back in
  // If-None-Match. The match points into first.headers, so `first` has to outlive `m`.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.headers, m, std::regex("ETag: (\"[0-9a-f]+\")")))
      << first.headers;
  EXPECT_NE(first.headers.find("Cache-Control: no-cache"), std::string::npos);
  const Reply again = curl("/api/state", "-H " + quoted("If-None-Match: " + m[1].str()));
  // A reading may arrive between the two requests and change the state, so 200 is accepted too,
  // but only with a different body.
  EXPECT_TRUE(again.status == 304 || again.status == 200) << again.headers;
  if (again.status == 200) {
    EXPECT_NE(again.body, first.body) << "200 for the same state";
  }

  // Over the limits: a request line and headers larger than a connection may hold, too many
  // header fields; the server answers with an error and goes on.
  const std::string big = raw(
      port, "GET /api/state HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n");
  // Which limit the 40000 bytes meet first is left open: 413, 414 and 431 all pass.
  EXPECT_TRUE(std::regex_search(big, std::regex("^HTTP/1.1 4(13|14|31) "))) << big.substr(0, 200);
  // With Host this makes 61 short fields, far fewer bytes than the request before, so here it is
  // their number that must bring the 431.
  std::string many = "GET /api/state HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 60; ++i) many += "X-H" + std::to_string(i) + ": 1\r\n";
  const std::string got = raw(port, many + "\r\n");
  EXPECT_TRUE(got.rfind("HTTP/1.1 431 ", 0) == 0) << got.substr(0, 200);
  EXPECT_EQ(curl("/api/state").status, 200);
}

TEST_F(Http, MetricsPassPromtoolAndPrometheusScrapesATapsPower) {
  start();
  const Reply m = curl("/metrics");
  ASSERT_EQ(m.status, 200);
  // Some entries end at the opening brace and check only that the metric is there; others pin
  // labels or, as "vantor_radio_up 1" does, the value as well.
  for (const char* family :
       {"vantor_tap_power_watts{tap=\"fridge\",address=\"0013A20040B18D57\"}",
        "vantor_tap_energy_joules_total{", "vantor_tap_last_seen_timestamp_seconds{",
        "vantor_tap_up{tap=\"tv\"", "vantor_radio_up 1", "vantor_joining_open 0",
        "vantor_receiver_dropped_frames_total{reason=\"bad_checksum\"}"})
    EXPECT_NE(m.body.find(family), std::string::npos) << family << "\n" << m.body;
  write_file(path("metrics.txt"), m.body);
  // Preset to a failure, since run_out leaves it alone when the shell cannot start. Standard error
  // is joined to the output so that promtool's complaints appear in the failure message.
  int status = -1;
  const std::string lint =
      run_out("promtool check metrics < " + quoted(path("metrics.txt")) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << lint;

  const int prom_port = free_port();
  // A scrape each second gives Prometheus many tries within the 30 s allowed below.
  write_file(path("prometheus.yml"),
             "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: vantor\n"
             "    static_configs:\n      - targets: ['127.0.0.1:" +
                 std::to_string(port) + "']\n");
  ProcessOptions o;
  o.capture_stderr = true;
  Process prom({"prometheus", "--config.file=" + path("prometheus.yml"),
                "--storage.tsdb.path=" + path("tsdb"),
                "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
               o);
  // The query in percent form: %7B and %7D are the braces, %3D the equals sign and %22 the quotes,
  // which gives vantor_tap_power_watts{tap="tv"}.
  const std::string query = "http://127.0.0.1:" + std::to_string(prom_port) +
                            "/api/v1/query?query=vantor_tap_power_watts%7Btap%3D%22tv%22%7D";
  std::string answer;
  std::smatch v;
  // Prometheus returns a sample as [time,"value"], so the pattern passes over the time and
  // captures the quoted number. The address ties it to the right tap.
  const std::regex value("\"address\":\"0013A20040B18D5A\".*\"value\":\\[[0-9.]+,\"([0-9.]+)\"\\]");
  Deadline until(30000);
  while (!until.passed()) {
    answer = run_out("curl -s --max-time 5 " + quoted(query));
    if (std::regex_search(answer, v, value)) break;
    prom.pump(200);
  }
  // The loop ends on a match or on the deadline; searching again tells the two apart.
  ASSERT_TRUE(std::regex_search(answer, v, value)) << answer << prom.err();
  // The simulator's tv draws 120 W.
  EXPECT_NEAR(std::stod(v[1].str()), 120.0, 0.5) << answer;
  prom.signal(SIGTERM);
  prom.wait_exit(10000);
}

// Chromium driven over its DevTools pipe (descriptors 3 and 4, NUL-ended JSON messages).
class Browser {
 public:
  explicit Browser(const std::string& profile) {
    int to[2], from[2];
    // After a failure here nothing is started, running() stays false and the destructor has
    // nothing to kill.
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{"chromium",
                                  "--headless",
                                  "--disable-gpu",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile,
                                  "--remote-debugging-pipe",
                                  "about:blank"};
    // Chromium refuses to run as root with its sandbox on. The option has to go in before the
    // pointers below are taken, because inserting moves the strings they point at.
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 3);
      ::dup2(from[1], 4);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp("chromium", argv.data());
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    // The parent writes commands to `to` and reads answers from `from`. The child's ends are
    // closed on this side, so that a browser that has gone shows as end of file in call() and not
    // as a silent wait.
    out_ = to[1];
    in_ = from[0];
  }
  ~Browser() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // Reaps the killed browser, so that no zombie stays behind.
      wait_child(pid_, 10000);
    }
  }
  // A copy would close the same descriptors and kill the same process a second time.
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Sends `method` with `params` (a JSON object) and returns its answer, "" after `ms`.
  std::string call(const std::string& method, const std::string& params, int ms = 15000) {
    const int id = ++id_;
    std::string msg = "{\"id\":" + std::to_string(id) + ",";
    // Before open() has attached to a page there is no session, and the call goes to the browser
    // itself.
    if (!session_.empty()) msg += "\"sessionId\":\"" + session_ + "\",";
    msg += "\"method\":\"" + method + "\",\"params\":" + params + "}";
    msg.push_back('\0');
    if (::write(out_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return "";
    // The comma belongs to the match: without it the answer to call 12 would pass for the answer
    // to call 1.
    const std::string want = "{\"id\":" + std::to_string(id) + ",";
    Deadline until(ms);
    for (;;) {
      // One read may bring several messages or part of one. Whole messages are taken off up to
      // their NUL, and an unfinished one stays in buf_ for the next read or the next call. Events
      // and answers to calls that timed out earlier do not match `want` and are dropped.
      for (std::size_t end; (end = buf_.find('\0')) != std::string::npos;) {
        std::string one = buf_.substr(0, end);
        buf_.erase(0, end + 1);
        if (one.rfind(want, 0) == 0) return one;
      }
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, until.left_ms()) <= 0) return "";
      char b[65536];
      const ssize_t n = ::read(in_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

  // Makes a page, then attaches to it. With "flatten" the page's messages share the one pipe and
  // are told apart by the session id, which call() adds from here on. Returns before the page has
  // loaded, so callers poll eval() until it shows what they need.
  bool open(const std::string& url) {
    std::smatch m;
    const std::string t = call("Target.createTarget", "{\"url\":\"" + url + "\"}");
    if (!std::regex_search(t, m, std::regex("\"targetId\":\"([^\"]+)\""))) return false;
    const std::string a =
        call("Target.attachToTarget", "{\"targetId\":\"" + m[1].str() + "\",\"flatten\":true}");
    if (!std::regex_search(a, m, std::regex("\"sessionId\":\"([^\"]+)\""))) return false;
    session_ = m[1].str();
    return true;
  }

  // The string value of a script expression in the page, its JSON escapes undone.
  std::string eval(const std::string& expr) {
    // The expression travels inside a JSON string, so its quotes and backslashes are escaped. Line
    // breaks are not, so an expression has to be written without them.
    std::string quoted_expr;
    for (const char c : expr) {
      if (c == '"' || c == '\\') quoted_expr += '\\';
      quoted_expr += c;
    }
    const std::string r =
        call("Runtime.evaluate", "{\"expression\":\"" + quoted_expr + "\",\"returnByValue\":true}");
    const std::string key = "\"value\":\"";
    const std::size_t at = r.find(key);
    // Only a string result has a quote after "value":, so a number, undefined or a script error
    // comes back as "". The scripts below return '' for "not there yet" to give the same answer.
    if (at == std::string::npos) return "";
    std::string v;
    for (std::size_t i = at + key.size(); i < r.size() && r[i] != '"'; ++i) {
      if (r[i] == '\\' && i + 1 < r.size()) {
        ++i;
        v += r[i] == 'n' ? '\n' : r[i];
        continue;
      }
      v += r[i];
    }
    return v;
  }

  // Tells that the pipes and the fork succeeded. Whether chromium itself came up shows in open(),
  // which gets no answer otherwise.
  bool running() const { return pid_ > 0 && out_ >= 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  int id_ = 0;
  std::string session_;
  // Bytes read from the browser but not yet taken apart into messages.
  std::string buf_;
};

// The card text of the tap at `address` and the time of its power reading, "" when not shown.
const char* kCard =
    "(()=>{const d=[...document.querySelectorAll('.tap')].find(e=>e.dataset.address==='ADDR');"
    "return d?d.dataset.powerAt+'|'+d.innerText:''})()";

// Gives "<time of reading>|<card text>", so a caller can check the time as a prefix and look for
// name and watts in the whole.
std::string card(Browser& b, const TestTap& t) {
  return b.eval(std::regex_replace(kCard, std::regex("ADDR"), t.hex()));
}

// The state's "power_at" and "power_w" of tap `t`.
bool power_of(const std::string& state, const TestTap& t, std::string& at, std::string& watts) {
  std::smatch m;
  // [^}]* cannot cross a closing brace, so the power found belongs to the object with this address
  // and not to a later tap. When nothing matches, `at` and `watts` keep the caller's values.
  const std::regex re("\"address\":\"" + t.hex() +
                      "\"[^}]*\"power_w\":([0-9.]+),\"power_at\":\"([^\"]+)\"");
  if (!std::regex_search(state, m, re)) return false;
  watts = m[1].str();
  at = m[2].str();
  return true;
}

TEST_F(Http, DashboardInChromiumShowsEveryTapAndANewReadingWithinFiveSeconds) {
  start();
  Browser b(path("chromium-profile"));
  ASSERT_TRUE(b.running());
  ASSERT_TRUE(b.open(url("/")));
  const std::vector<const TestTap*> shown_taps{&kFridge, &kTv, &kKettle};
  std::string state = curl("/api/state").body;
  // Every tap with its name and the power the monitor has from the simulator.
  for (const TestTap* t : shown_taps) {
    std::string at, watts, shown;
    ASSERT_TRUE(power_of(state, *t, at, watts)) << state;
    Deadline until(kReplyMs);
    do {
      shown = card(b, *t);
      if (shown.find(std::string(t->name)) != std::string::npos &&
          shown.find(watts + " W") != std::string::npos)
        break;
      // Page and state are read at different moments and a new reading may fall between them, so
      // each try fetches the state again and compares the card with fresh watts.
      app->pump(200);
      state = curl("/api/state").body;
      power_of(state, *t, at, watts);
    } while (!until.passed());
    EXPECT_NE(shown.find(std::string(t->name)), std::string::npos) << shown;
    EXPECT_NE(shown.find(watts + " W"), std::string::npos) << watts << " W in " << shown;
    EXPECT_NE(shown.find("answering"), std::string::npos) << shown;
  }
  // The next timed power round: within 5 s of the monitor having it, the page shows it.
  std::string before, watts;
  ASSERT_TRUE(power_of(state, kTv, before, watts));
  std::string now = before;
  // Timed rounds are 20 s apart, so 25 s holds at least one. The 5 s for the page start only when
  // the monitor's own state has the new time.
  Deadline round(25000);
  while (now == before && !round.passed()) {
    app->pump(100);
    power_of(curl("/api/state").body, kTv, now, watts);
  }
  ASSERT_NE(now, before) << "no new power reading in 25 s";
  Deadline five(5000);
  std::string shown;
  while (!five.passed()) {
    shown = card(b, kTv);
    // rfind with position 0 is a test for a prefix: the card must carry the time of the new
    // reading.
    if (shown.rfind(now + "|", 0) == 0) break;
    app->pump(100);
  }
  EXPECT_EQ(shown.rfind(now + "|", 0), 0u) << "the reading of " << now << " not shown: " << shown;
  // The history: today's chart by hour, then a month's view with every tap's record day by day.
  auto shown_when = [&](const std::string& expr) {
    Deadline until(kReplyMs);
    std::string v;
    while ((v = b.eval(expr)).empty() && !until.passed()) app->pump(100);
    return v;
  };
  EXPECT_NE(shown_when("document.querySelector('#chart svg rect')?'drawn':''"), "");
  // Setting a value from a script fires no change event, so the event is sent by hand to make the
  // page load the other view.
  b.eval(
      "(()=>{document.getElementById('hview').value='day';"
      "document.getElementById('hview').dispatchEvent(new Event('change'));return ''})()");
  const std::string days = shown_when(
      "(()=>{const t=document.querySelector('#complete .days');return t?t.innerText:''})()");
  for (const TestTap* t : shown_taps)
    EXPECT_NE(days.find(std::string(t->name)), std::string::npos) << days;
  const std::string header = b.eval("document.querySelector('header').innerText");
  EXPECT_NE(header.find("radio up"), std::string::npos) << header;
  EXPECT_NE(header.find("joining closed"), std::string::npos) << header;
}

TEST_F(Http, SlowClientsHoldUpNeitherTheTimetableNorOtherClients) {
  start();
  // These are 47 bytes. At one a second no client finishes its request in the 25 s of the loop
  // below, so all of them stay half sent.
  const std::string request = "GET /api/state HTTP/1.1\r\nHost: x\r\nX-Slow: 1\r\n\r\n";
  std::vector<int> slow;
  for (int i = 0; i < 50; ++i) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0) << "client " << i;
    slow.push_back(fd);
  }
  app->wait_for("Get Power for 3 Taps", 0);  // the search mark past what came already
  // A byte a second from each, until the server cuts them off or the next power round is done.
  std::size_t sent = 0;
  bool round = false;
  std::string stamped;
  Deadline until(25000);
  while (!until.passed() && !round) {
    for (int& fd : slow)
      if (fd >= 0 && ::send(fd, &request[sent % request.size()], 1, MSG_NOSIGNAL) != 1) {
        ::close(fd);
        fd = -1;
      }
    // Counts the bytes offered to each client, not the sum over all 50.
    ++sent;
    // Other clients are still answered at once.
    EXPECT_EQ(curl("/api/state").status, 200);
    // This wait of up to a second also sets the pace of the slow clients.
    round = app->wait_for("Get Power for 3 Taps", 1000);
  }
  ASSERT_TRUE(round) << app->output();
  // The round came at its second and every tap answered within it.
  const std::string out = app->output();
  const std::size_t at = out.rfind("Get Power for 3 Taps");
  // The stamp is the first 19 characters of the line the message stands on, in the form 2026/12/20
  // 12:10:05; its seconds are the two characters from position 17. A late timetable would show
  // here as a second other than 5, 25 or 45.
  const std::string stamp = out.substr(out.rfind('\n', at) + 1, 19);
  const std::string sec = stamp.substr(17, 2);
  EXPECT_TRUE(sec == "05" || sec == "25" || sec == "45") << stamp;
  // Searches only from this round's line on, so the answers from start() do not count.
  auto answered = [&] {
    const std::string rest = app->output().substr(at);
    for (const char* t : {"Tap 1 Pow=", "Tap 2 Pow=", "Tap 3 Pow="})
      if (rest.find(t) == std::string::npos) return false;
    return true;
  };
  EXPECT_TRUE(app->wait_until(answered, kReplyMs));
  const std::string later = app->output().substr(at);
  // The first 16 characters reach to the minute. The pattern asks for a tap's power stamped with
  // the very second of the round.
  EXPECT_TRUE(std::regex_search(
      later, std::regex(stamp.substr(0, 16) + ":" + sec + " Recieved from Tap [123] Pow=")))
      << later;
  // Whoever has not sent a whole request in 10 s is cut off.
  Deadline cut(20000);
  int open = 0;
  do {
    open = 0;
    for (int fd : slow) {
      if (fd < 0) continue;
      char b;
      const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
      // EAGAIN means still connected with nothing to read. End of stream, another error or a byte
      // of an answer all count as cut off. MSG_DONTWAIT keeps one open client from holding up the
      // look at the rest.
      if (n < 0 && errno == EAGAIN) ++open;
    }
    if (open > 0) app->pump(500);
  } while (open > 0 && !cut.passed());
  EXPECT_EQ(open, 0) << "slow clients still connected after " << sent << " bytes";
  for (int fd : slow)
    if (fd >= 0) ::close(fd);
  EXPECT_EQ(curl("/api/state").status, 200);
}

TEST_F(Http, CommandsNeedTheTokenAndReachTheLoop) {
  // The token goes in through the environment, and the checks after it want it in neither the
  // output nor the error output. The error output is searched again at the end, after requests
  // have carried it.
  start({"--http-commands"}, {"VANTOR_HTTP_TOKEN=" + kToken});
  EXPECT_EQ(app->err().find(kToken), std::string::npos);
  EXPECT_EQ(app->output().find(kToken), std::string::npos);
  const std::string bearer = "-X POST -H " + quoted("Authorization: Bearer " + kToken);
  EXPECT_EQ(curl("/api/join", "-X POST").status, 401);
  EXPECT_EQ(curl("/api/join", "-X POST -H 'Authorization: Bearer wrong'").status, 401);
  // The right token with one character more must fail as well, so a comparison of the beginning
  // alone would not pass.
  EXPECT_EQ(
      curl("/api/join", "-X POST -H " + quoted("Authorization: Bearer " + kToken + "x")).status,
      401);
  // The token is right here, so the 400 is for the 300 seconds; 30 are accepted further down.
  EXPECT_EQ(curl("/api/join?seconds=300", bearer).status, 400);

  Reply r = curl("/api/rename?tap=tv&name=telly", bearer);
  EXPECT_EQ(r.status, 200) << r.body;
  // The line in the monitor's output shows that the rename was carried out there and not merely
  // answered over HTTP.
  EXPECT_TRUE(seen("Tap 2 renamed: tv -> telly", kReplyMs));
  EXPECT_NE(curl("/api/state").body.find("\"name\":\"telly\""), std::string::npos);
  r = curl("/api/remove?tap=nosuch", bearer);
  EXPECT_EQ(r.status, 404) << r.body;

  r = curl("/api/join?seconds=30", bearer);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(curl("/api/state").body.find("\"joining\":true"), std::string::npos);
  EXPECT_EQ(app->err().find(kToken), std::string::npos);
}

// Does not use start(): nobody answers a notice here, so the program has to end by itself with
// status 255.
TEST_F(Http, RefusesCommandsWithoutAToken) {
  ProcessOptions o;
  o.cwd = dir.path();
  o.capture_stderr = true;
  o.env = {"VANTOR_HTTP_TOKEN="};
  Process p(emulated({kProgramPath, "--http", "8080", "--http-commands", link}), o);
  EXPECT_EQ(p.wait_exit(10000), 255);
  EXPECT_NE(p.err().find("EXIT:--http-commands needs a token"), std::string::npos) << p.err();
}

// The server's time limits run on the monotonic clock: a wall clock set an hour ahead while a
// request arrives (a board that sets its clock after start) does not cut that request.
TEST_F(Http, AClockSetWhileARequestArrivesDoesNotCutIt) {
  glob_t g{};
  std::string lib;
  if (glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    lib = g.gl_pathv[0];
  globfree(&g);
  if (std::getenv("VANTOR_EMULATOR") || lib.empty()) GTEST_SKIP() << "no faketime for the monitor";
  const std::string clock = path("clock");
  // The offset file has to exist before the monitor starts under faketime. FAKETIME_NO_CACHE makes
  // the library read it anew each time, so a later change takes effect, and the monotonic clock is
  // left real so that only the wall clock jumps.
  write_file(clock, "+0\n");
  start({}, {"LD_PRELOAD=" + lib, "FAKETIME_TIMESTAMP_FILE=" + clock, "FAKETIME_NO_CACHE=1",
             "FAKETIME_DONT_FAKE_MONOTONIC=1", asan_options_with("verify_asan_link_order=0")});
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // True only when the whole piece was taken in one send.
  const auto put = [fd](const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  };
  ASSERT_TRUE(put("GET /api/state HTTP/1.1\r\n"));
  ::usleep(300 * 1000);
  // Written beside the file and renamed over it, so the monitor finds either the old offset or the
  // new one, never a half-written file. An hour is far beyond the 10 s a request may take, so a
  // limit kept on the wall clock would cut this client.
  write_file(clock + ".new", "+3600\n");
  std::rename((clock + ".new").c_str(), clock.c_str());
  // More of the request wakes the server, which then looks at its limits.
  ASSERT_TRUE(put("Host: x\r\n"));
  ::usleep(300 * 1000);
  ASSERT_TRUE(put("\r\n"));
  const std::string got = read_reply(fd, 5000);
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0U) << got;
}

}  // namespace
