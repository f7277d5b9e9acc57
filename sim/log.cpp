/*
 * Builds timestamped lines and writes each to the log file, standard output or both. The two
 * destinations are file-wide state; with neither set, the frame and line calls return before
 * formatting anything.
 */
#include "sim/log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "sim/frame.h"

namespace {

FILE* g_log = nullptr;
bool g_echo = false;

std::string stamp() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm lt{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &lt);
  char s[32];
  std::snprintf(s, sizeof s, "%02d:%02d:%02d.%03d", lt.tm_hour, lt.tm_min, lt.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  return s;
}

void write_line(const std::string& line) {
  if (g_log) {
    std::fputs(line.c_str(), g_log);
    std::fputc('\n', g_log);
    std::fflush(g_log);
  }
  if (g_echo) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

}  // namespace

bool sim_log_open(const std::string& path) {
  // Closing first keeps a second open from leaking the file; if fopen then fails, no log is open.
  sim_log_close();
  g_log = std::fopen(path.c_str(), "w");
  return g_log != nullptr;
}

void sim_log_close() {
  if (g_log) std::fclose(g_log);
  g_log = nullptr;
}

void sim_log_echo(bool on) {
  g_echo = on;
}

void sim_log_frame(const char* who, std::span<const uint8_t> bytes, const std::string& note) {
  if (!g_log && !g_echo) return;
  // A three-letter tag has its terminator at who[3] and gets two spaces, so "sim" frames line up
  // with "host" ones; a shorter tag would be read past its end.
  std::string line = stamp() + " " + who + (who[3] ? " " : "  ") + sim_hex(bytes);
  if (!note.empty()) line += " # " + note;
  write_line(line);
}

void sim_log_line(const std::string& text) {
  if (!g_log && !g_echo) return;
  write_line(stamp() + " " + text);
}
