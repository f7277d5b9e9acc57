// The order in which the monitor's files reach the disk, seen from outside: the whole program
// under strace, with a tap paired into a new list and its log summarised by 'c' and 'C'.  Every
// file put in place must have its data synced before its name points at it, and its directory
// synced after.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "harness/names.h"
#include "harness/rig.h"

namespace {

constexpr int kReplyMs = 20000;
const std::string kTrace = "trace=%file,fsync,fdatasync,syncfs,write";

void append_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

// Whether strace can trace here (a container may forbid ptrace).
bool strace_works() {
  return std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0;
}

// "YYYY/MM/DD,hh:mm" of local time `days` days ago at `hour`:`minute`.
std::string stamp(int days, int hour, int minute) {
  std::time_t now = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d,%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, hour, minute);
  return text;
}

// One call of the trace: its name, its arguments' text and its result.
struct Call {
  std::string name, args;
  long result = -1;
};

// The calls in order, with the pieces of calls that other threads interrupted joined up.
std::vector<Call> calls(const std::string& trace) {
  static const std::regex whole(R"(^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+).*$)");
  static const std::regex begun(R"(^(\d+)\s+(.*) <unfinished \.\.\.>$)");
  static const std::regex resumed(R"(^(\d+)\s+<\.\.\. \w+ resumed>(.*)$)");
  std::map<std::string, std::string> open;
  std::vector<Call> out;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, begun)) {
      open[m[1]] = m[2];
      continue;
    }
    if (std::regex_match(line, m, resumed)) line = m[1].str() + " " + open[m[1]] + m[2].str();
    if (std::regex_match(line, m, whole)) out.push_back({m[2], m[3], std::stol(m[4])});
  }
  return out;
}

// The n-th quoted argument ("" when there is none).
std::string quoted(const std::string& args, int n) {
  std::size_t at = 0;
  for (int i = 0; i <= n; ++i) {
    at = args.find('"', at);
    if (at == std::string::npos) return "";
    const std::size_t end = args.find('"', at + 1);
    if (i == n) return args.substr(at + 1, end - at - 1);
    at = end + 1;
  }
  return "";
}

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

long first_fd(const std::string& args) {
  return std::stol(args);
}

// What the trace shows of the files put in place: the faults found, and the names placed.
struct Order {
  std::vector<std::string> faults;
  std::set<std::string> placed;    // replaced or created names
  std::set<std::string> replaced;  // of them, those that replaced a file
  // Where in the trace the pairing was printed, and where the new list's directory was synced.
  long pairing_reported = -1, list_synced = -1;
  int told = 0;  // files the run log named
};

Order check_order(const std::vector<Call>& trace, const std::string& exempt) {
  Order o;
  std::map<long, std::string> fd_path;  // what each descriptor was opened on
  std::map<long, bool> fd_synced;
  std::set<long> dir_fds;                      // opened on a directory to sync it
  std::map<std::string, bool> temp_synced;     // temporary names and their data's state
  std::map<std::string, std::string> waiting;  // placed name -> directory still to sync
  std::map<long, std::string> created;         // appended files made by this open
  const auto place = [&](const std::string& name, bool synced) {
    if (name.find(exempt) != std::string::npos) return;
    if (!synced) o.faults.push_back(name + " named before its data was synced");
    o.placed.insert(name);
    waiting[name] = dir_of(name);
  };
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const Call& c = trace[i];
    if (c.name == "openat" && c.result >= 0) {
      fd_path[c.result] = quoted(c.args, 0);
      fd_synced[c.result] = false;
      created.erase(c.result);
      dir_fds.erase(c.result);
      if (c.args.find("O_DIRECTORY") != std::string::npos &&
          c.args.find("O_TMPFILE") == std::string::npos)
        dir_fds.insert(c.result);
      if (c.args.find("O_EXCL") != std::string::npos) created[c.result] = quoted(c.args, 0);
    } else if ((c.name == "fdatasync" || c.name == "fsync") && c.result == 0) {
      const long fd = first_fd(c.args);
      fd_synced[fd] = true;
      if (created.count(fd)) {
        waiting[created[fd]] = dir_of(created[fd]);
        o.placed.insert(created[fd]);
        created.erase(fd);
      }
      if (!dir_fds.count(fd)) continue;
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (it->second != fd_path[fd]) {
          ++it;
          continue;
        }
        if (it->first == "tap_list.txt") o.list_synced = static_cast<long>(i);
        it = waiting.erase(it);
      }
    } else if (c.name == "syncfs" && c.result == 0) {
      for (auto& [fd, synced] : fd_synced) synced = true;
    } else if (c.name == "linkat" && c.result == 0) {
      const std::string from = quoted(c.args, 0), to = quoted(c.args, 1);
      const long fd = std::stol(from.substr(from.rfind('/') + 1));
      if (to.find("/.replace.tmp") != std::string::npos || to.rfind(".replace.tmp", 0) == 0)
        temp_synced[to] = fd_synced[fd];
      else
        place(to, fd_synced[fd]);
    } else if (c.name == "rename" && c.result == 0) {
      const std::string from = quoted(c.args, 0), to = quoted(c.args, 1);
      place(to, temp_synced.count(from) && temp_synced[from]);
      o.replaced.insert(to);
    } else if (c.name == "write" && c.args.find("Pairng: Index Number = 1.") != std::string::npos) {
      o.pairing_reported = static_cast<long>(i);
    } else if (c.name == "write" && fd_path[first_fd(c.args)] == "data/log.txt") {
      // The run log tells only of files that are in place already.
      const std::string text = quoted(c.args, 0);
      for (const char* word : {"averaging  ", "exported   ", "html_out "}) {
        for (std::size_t at = text.find(word); at != std::string::npos;
             at = text.find(word, at + 1)) {
          const std::size_t from = at + std::strlen(word);
          const std::string file = text.substr(from, text.find("\\n", from) - from);
          if (!o.placed.count(file)) o.faults.push_back("the run log told of " + file + " first");
          ++o.told;
        }
      }
    }
  }
  for (const auto& [name, dir] : waiting)
    o.faults.push_back(name + ": directory " + dir + " not synced after");
  return o;
}

class SyncOrder : public ::testing::Test, protected MonitorRig {
 protected:
  void TearDown() override {
    if (HasFailure() && app) std::cerr << report();
    stop();
  }
};

TEST_F(SyncOrder, EveryPlacedFileIsSyncedBeforeItsNameAndItsDirectoryAfter) {
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
  // Two days of the lamp's readings: 'C' writes both, 'c' today's again.
  std::string log;
  for (int days : {1, 0})
    for (int h = 0; h < 3; ++h)
      log += stamp(days, h, 5) + ", " + std::to_string(40 + h) + ", 1, 1\n";
  write_file(path(kLamp.log()), log);
  ASSERT_TRUE(MonitorRig::start_sim({"--join-tap", sim_tap(kLamp, "40")}, 5000)) << sim->output();
  const std::string trace = path("strace.txt");
  ProcessOptions o;
  o.cwd = dir.path();
  o.capture_stderr = true;
  // The leak check cannot run under a tracer: a sanitizer build would fail at exit for that.
  const std::string sanitizer = asan_options_with("detect_leaks=0");
  std::vector<std::string> argv{"strace", "-f", "-qq",  "-s", "65536",  "-o",
                                trace,    "-e", kTrace, "-E", sanitizer};
  for (std::string& a : emulated({kProgramPath, link})) argv.push_back(std::move(a));
  app = std::make_unique<Process>(argv, o);
  ASSERT_TRUE(app->wait_for(notice, kReplyMs)) << app->output();
  app->send("Y");
  ASSERT_TRUE(app->wait_for("Started XBee 00", kStartUpMs * 2)) << app->output();
  // No list yet: joining opens at start and the waiting lamp is paired into a new list.
  ASSERT_TRUE(app->wait_for("Pairng: Index Number = 1. (Total 1)", kReplyMs)) << app->output();
  ASSERT_TRUE(key("C", kReplyMs));
  ASSERT_TRUE(app->wait_for("Compress Data All", kReplyMs)) << app->output();
  // Once 'C' is over (the next key is taken), a new reading makes 'c' replace today's files.
  ASSERT_TRUE(key("f", kReplyMs));
  append_file(path(kLamp.log()), stamp(0, 3, 5) + ", 50, 1, 1\n");
  ASSERT_TRUE(key("c", kReplyMs));
  ASSERT_TRUE(app->wait_for("Compress Data ", kReplyMs)) << app->output();
  ASSERT_TRUE(key("Q", kReplyMs));
  ASSERT_TRUE(app->wait_for("Bye!", kReplyMs)) << app->output();
  EXPECT_EQ(app->wait_exit(kReplyMs), 0);

  const Order order = check_order(calls(read_file(trace)), "examples/htdocs/index.html");
  for (const std::string& f : order.faults) ADD_FAILURE() << f;
  const std::string name = kLamp.log();
  const std::string yesterday = stamp(1, 0, 0), today = stamp(0, 0, 0);
  const auto key_of = [](const std::string& s) {
    return s.substr(2, 2) + s.substr(5, 2) + s.substr(8, 2);
  };
  for (const std::string& day : {key_of(yesterday), key_of(today)}) {
    EXPECT_TRUE(order.placed.count("data/" + day + "_" + name)) << day;
    EXPECT_TRUE(order.placed.count("htdocs/" + day + "_" + name + ".html")) << day;
  }
  EXPECT_TRUE(order.placed.count("htdocs/" + name + ".html"));
  EXPECT_TRUE(order.replaced.count("data/" + key_of(today) + "_" + name)) << "'c' replaced nothing";
  EXPECT_TRUE(order.placed.count("tap_list.txt"));
  EXPECT_GE(order.list_synced, 0) << "the new list's directory was never synced";
  EXPECT_GE(order.told, 6) << "the run log's lines were not found";
  EXPECT_LT(order.list_synced, order.pairing_reported) << "the pairing was reported first";
}

}  // namespace
