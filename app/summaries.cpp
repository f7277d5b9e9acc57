#include "app/summaries.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/summarise.h"
#include "app/timestamp.h"
#include "pages/console.h"
#include "pages/file_out.h"

namespace {

struct Request {
  SummaryKind kind = SummaryKind::Day;
  std::array<char, LAST_DATE_SIZE> date{};
  TapTable taps;  // the taps at the time of asking: the run needs their addresses only
  bool same(const Request& o) const {
    if (kind != o.kind || taps.count != o.taps.count) return false;
    for (int i = 0; i < taps.count; ++i)
      if (std::memcmp(tapAddr(taps, i), tapAddr(o.taps, i), TAP_ADDR_SIZE) != 0) return false;
    return kind == SummaryKind::All || date == o.date;
  }
};

// A run's console lines.  A 'C' whose every page fails says a line per page: when the room is
// full the lines so far go to the console first.
constexpr std::size_t kLinesMax = std::size_t{16} * 1024;

// Shared with the thread under `g_lock`.
std::mutex g_lock;
std::condition_variable g_work;   // the thread: a request, or the stop
std::condition_variable g_taken;  // the thread: the loop took the lines
std::thread g_thread;
bool g_running = false;
bool g_stopping = false;
bool g_going = false;  // a run goes
int g_wake = -1;
std::array<Request, SUMMARY_QUEUE> g_queue;
std::size_t g_head = 0, g_n = 0;
std::array<char, kLinesMax> g_lines;
std::size_t g_lines_n = 0;
bool g_lines_ready = false;  // g_lines holds a block for the loop
// g_lines_ready as the loop may look at it in every pass without the lock.
std::atomic<bool> g_lines_hint = false;

void wakeLoop() {
  const uint64_t one = 1;
  // A full eventfd or pipe already wakes the loop.
  [[maybe_unused]] const ssize_t n = ::write(g_wake, &one, sizeof one);
}

// Hands the lines collected to the loop and waits until it has written them (or the stop).
void handOver(std::unique_lock<std::mutex>& lock) {
  if (g_lines_n == 0) return;
  g_lines_ready = true;
  g_lines_hint = true;
  wakeLoop();
  g_taken.wait(lock, [] { return !g_lines_ready || g_stopping; });
  g_lines_n = 0;
  g_lines_ready = false;
}

// The run's console stream: unbuffered, so every print comes here whole.
ssize_t collect(void* /*cookie*/, const char* p, std::size_t n) {
  std::unique_lock<std::mutex> lock(g_lock);
  if (n > kLinesMax - g_lines_n) handOver(lock);
  const std::size_t take = std::min(n, kLinesMax - g_lines_n);
  std::memcpy(g_lines.data() + g_lines_n, p, take);
  g_lines_n += take;
  return static_cast<ssize_t>(n);
}

void runOne(const Request& r) {
  if (r.kind == SummaryKind::All) {
    compressDataAll(r.taps);
  } else {
    compressData(r.date.data(), r.taps);
  }
}

void run(std::FILE* lines) {
  // Stop signals stay held for the thread's life, so its files cost no mask changes.
  const SignalHold hold;
  pages_console_set(lines);
  std::unique_lock<std::mutex> lock(g_lock);
  for (;;) {
    g_work.wait(lock, [] { return g_n > 0 || g_stopping; });
    if (g_stopping) break;
    const Request r = g_queue[g_head];
    g_head = (g_head + 1) % g_queue.size();
    --g_n;
    g_going = true;
    lock.unlock();
    runOne(r);
    std::fflush(lines);
    lock.lock();
    // Its files are placed when the run returns; its lines come after them.
    handOver(lock);
    g_going = false;
  }
  pages_console_set(nullptr);
}

std::FILE* g_stream = nullptr;

}  // namespace

bool summariesStart(int wakeFd) {
  const std::lock_guard<std::mutex> lock(g_lock);
  if (g_running) return true;
  if (g_stream == nullptr) {
    cookie_io_functions_t io{};
    io.write = collect;
    g_stream = fopencookie(nullptr, "w", io);
    if (g_stream == nullptr) return false;
    std::setvbuf(g_stream, nullptr, _IONBF, 0);
  }
  g_wake = wakeFd;
  g_stopping = false;
  summarise_stop = false;
  // The thread takes no signal: they all go to the loop, which waits for them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    g_thread = std::thread(run, g_stream);
    g_running = true;
  } catch (const std::system_error&) {
    g_running = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return g_running;
}

void summariesStop() {
  {
    const std::lock_guard<std::mutex> lock(g_lock);
    if (!g_running) return;
    g_stopping = true;
    g_n = 0;
    summarise_stop = true;
  }
  g_work.notify_one();
  g_taken.notify_one();
  g_thread.join();
  const std::lock_guard<std::mutex> lock(g_lock);
  g_running = false;
  g_going = false;
  g_lines_n = 0;
  g_lines_ready = false;
}

bool summaryAsk(SummaryKind kind, const char* date, const TapTable& t) {
  Request r;
  r.kind = kind;
  if (date != nullptr) std::snprintf(r.date.data(), r.date.size(), "%s", date);
  r.taps = t;
  r.taps.count = t.count < 0 ? 0 : t.count > TAP_MAX ? TAP_MAX : t.count;
  {
    const std::lock_guard<std::mutex> lock(g_lock);
    if (g_running && !g_stopping) {
      for (std::size_t i = 0; i < g_n; ++i)
        if (g_queue[(g_head + i) % g_queue.size()].same(r)) return true;
      if (g_n == g_queue.size()) {
        std::fprintf(stderr, "ERROR:%zu summarising runs wait already: this one is not made\n",
                     g_n);
        return false;
      }
      g_queue[(g_head + g_n) % g_queue.size()] = r;
      ++g_n;
      g_work.notify_one();
      return true;
    }
  }
  runOne(r);
  return true;
}

bool summaryPrint() {
  if (!g_lines_hint.load(std::memory_order_acquire)) return false;
  {
    const std::lock_guard<std::mutex> lock(g_lock);
    if (!g_lines_ready) return false;
    std::fwrite(g_lines.data(), 1, g_lines_n, stdout);
    std::fflush(stdout);
    g_lines_ready = false;
    g_lines_hint = false;
  }
  g_taken.notify_one();
  return true;
}

bool summaryBusy() {
  const std::lock_guard<std::mutex> lock(g_lock);
  return g_going || g_n > 0;
}
