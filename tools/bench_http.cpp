// Figures of the web side:
//   bench_http state PORT [N]   N requests of /api/state on one kept-alive connection (default
//                               2000): median, p99 and slowest, in ms
//   bench_http names            the log names of the 8 benchmark taps, one a line
//   bench_http history DIR      a day of 8 taps by hour, a month by day and a year by month,
//                               from the year-long logs of those taps in DIR (2014), in ms
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/http_history.h"
#include "harness/deadline.h"
#include "harness/names.h"

namespace {

// Sets the address range 1 to 8 for `names` and `history`; in `state` it only goes into the
// printed line, as the server is not asked how many taps it has.
constexpr int kTaps = 8;

// Sorts its own copy, so the caller's samples keep their order, and takes the one at index q *
// size, cut to a whole number. With 15 samples, 0.5 gives index 7, the middle one; 1.0 gives 15,
// which the clamp brings back to 14, the slowest. Needs at least one sample.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

int state_bench(int port, int n) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bench_http: connect");
    return 1;
  }
  // HTTP/1.1 keeps a connection open unless told otherwise, so no Connection header is needed for
  // the next round to reuse it.
  const std::string req = "GET /api/state HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    const Stopwatch w;
    if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return 1;
    std::string got;
    // npos stands for a total size not known yet, which keeps the loop reading until the headers
    // are in.
    std::size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
      char buf[16384];
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) {
        std::fprintf(stderr, "bench_http: connection closed after %d requests\n", i);
        return 1;
      }
      got.append(buf, static_cast<std::size_t>(r));
      // Both searches run over all that has arrived, since a read may end in the middle of a
      // header. The number is parsed only once the blank line is there, so never from half its
      // digits. With the blank line at offset 120 and a length of 900, want is 120 + 4 + 900 =
      // 1024; the 16 skips "Content-Length: " itself.
      const std::size_t end = got.find("\r\n\r\n");
      const std::size_t len = got.find("Content-Length: ");
      if (end != std::string::npos && len != std::string::npos)
        want = end + 4 + std::strtoul(got.c_str() + len + 16, nullptr, 10);
    }
    ms.push_back(w.seconds() * 1000);
    // Headers and body together; the last response's size is the one printed.
    bytes = got.size();
  }
  ::close(fd);
  std::printf(
      "/api/state, %d taps, %d requests of %zu bytes: median %.3f ms, p99 %.3f ms (aim <= 5 "
      "ms), slowest %.3f ms\n",
      kTaps, n, bytes, quantile(ms, 0.5), quantile(ms, 0.99), quantile(ms, 1.0));
  return 0;
}

std::vector<HistTap> taps() {
  std::vector<HistTap> t;
  for (int i = 1; i <= kTaps; ++i) {
    HistTap h;
    // The same addresses whose log names the `names` mode prints.
    h.ieee = numbered_tap(kBenchTaps, i);
    std::snprintf(h.name.data(), h.name.size(), "bench%d", i);
    t.push_back(h);
  }
  return t;
}

// The median of `runs` timed calls of the history, and its length.
void time_history(LogReader& r, const char* what, const char* from, const char* to,
                  const char* step, const char* aim) {
  WebHistoryQuery q;
  // A non-null result is the reason the query was refused.
  if (const char* why = webHistoryQuery("all", from, to, step, WebDate{2014, 12, 31}, q)) {
    std::fprintf(stderr, "bench_http: %s\n", why);
    std::exit(1);
  }
  std::vector<double> ms;
  std::size_t len = 0;
  for (int i = 0; i < 15; ++i) {
    const Stopwatch w;
    // Building the tap list falls inside the timed span.
    len = histJson(r, q, taps()).size();
    ms.push_back(w.seconds() * 1000);
  }
  std::printf(
      "/api/history, 8 taps of a year's logs, %s: median %.2f ms, slowest %.2f ms (aim %s), %zu "
      "bytes\n",
      what, quantile(ms, 0.5), quantile(ms, 1.0), aim, len);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "state" && argc > 2)
    return state_bench(std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 2000);
  if (mode == "names") {
    for (int i = 1; i <= kTaps; ++i)
      std::printf("%s\n", tap_log_of(numbered_tap(kBenchTaps, i)).c_str());
    return 0;
  }
  if (mode == "history" && argc > 2) {
    // No directory is handed to the reader, so DIR has to become the working directory first.
    if (::chdir(argv[2]) != 0) {
      std::perror(argv[2]);
      return 1;
    }
    // One reader serves all three spans, in this order.
    static LogReader r;
    time_history(r, "a day by hour", "2014-06-15", "2014-06-15", "hour", "<= 20 ms");
    time_history(r, "a month by day", "2014-06-01", "2014-06-30", "day", "none");
    time_history(r, "a year by month", "2014-01-01", "2014-12-31", "month", "<= 100 ms");
    return 0;
  }
  std::fprintf(stderr, "usage: bench_http state PORT [N] | names | history DIR\n");
  return 2;
}
