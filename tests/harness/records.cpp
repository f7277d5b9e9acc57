/*
 * Turns simulator logs and tap logs into the same kind of multiset, keyed by address and energy,
 * so that what was sent can be compared with what was logged. Log text is split line by line and
 * lines of another form are passed over; difference() then words the mismatches. The rest formats
 * addresses, counts text and reads process figures from /proc.
 */
#include "harness/records.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "harness/files.h"
#include "harness/names.h"

namespace {

// A whole decimal number (blanks around it allowed) or false.
bool whole_number(const std::string& text, long long& value) {
  const char* start = text.c_str();
  char* end = nullptr;
  value = std::strtoll(start, &end, 10);
  // No digits at all leave `end` at the start. For "5x" it stops at the x, which fails the last
  // check. `value` is written even then, so callers must look at the result first.
  if (end == start) return false;
  while (*end == ' ') ++end;
  return *end == '\0';
}

}  // namespace

std::string hex_text(const Address& a) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : a) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::string listed_text(const Address& a) {
  const std::string hex = hex_text(a);
  return hex.substr(0, 8) + " " + hex.substr(8);
}

std::string tap_log_of(const Address& a) {
  return "tap_" + hex_text(a).substr(8) + ".csv";
}

int count_of(const Readings& r) {
  int n = 0;
  for (const auto& [key, times] : r) n += times;
  return n;
}

int taps_of(const Readings& r) {
  std::set<std::string> taps;
  for (const auto& [key, times] : r) taps.insert(key.first);
  return static_cast<int>(taps.size());
}

std::string difference(const Readings& sent, const Readings& logged) {
  std::ostringstream out;
  // The first pass finds readings missing or logged a different number of times, the second those
  // logged but not sent. Equal multisets give an empty text.
  for (const auto& [key, times] : sent) {
    auto it = logged.find(key);
    int got = it == logged.end() ? 0 : it->second;
    if (got != times)
      out << key.first << " " << key.second << ": sent " << times << ", logged " << got << "\n";
  }
  for (const auto& [key, times] : logged)
    if (!sent.count(key))
      out << key.first << " " << key.second << ": never sent, logged " << times << "\n";
  return out.str();
}

Readings sim_records(const std::string& log_text, const std::string& mark) {
  Readings r;
  std::istringstream in(log_text);
  std::string line;
  while (std::getline(in, line)) {
    // hh:mm:ss.mmm [MARK] SUM 0013A20040B18D57 12345
    std::istringstream f(line);
    std::string time, word, addr;
    long long value;
    if (!(f >> time >> word)) continue;
    // With a mark, the second word must be that mark and the next word takes its place. Without
    // one, a marked line fails the SUM test below, since its second word is the mark.
    if (!mark.empty() && (word != mark || !(f >> word))) continue;
    if (word == "SUM" && f >> addr >> value) ++r[{addr, value}];
  }
  return r;
}

Readings sim_sums(const std::string& log_text) {
  Readings sums = sim_records(log_text, "");
  for (const auto& [key, times] : sim_records(log_text, "BEHIND"))
    if ((sums[key] -= times) <= 0) sums.erase(key);
  return sums;
}

Readings tap_log_readings(const std::string& path, const std::string& address) {
  Readings r;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    // date,hh:mm, power, energy, elapsed
    std::vector<std::string> fields;
    std::istringstream f(line);
    // The energy is fields[3]: in "2014/12/27,10:05, 60, 100, 3600" that is " 100", blank
    // included.
    for (std::string part; std::getline(f, part, ',');) fields.push_back(part);
    long long value = 0;
    // An energy that is no number can never match a record: it shows in the difference.
    if (fields.size() == 5) ++r[{address, whole_number(fields[3], value) ? value : LLONG_MIN}];
  }
  return r;
}

Readings tap_logs_in(const std::string& dir) {
  Readings r;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Sixteen characters are "tap_", eight digits and ".csv"; this also passes over tap_list.txt.
    if (name.size() != 16 || name.rfind("tap_", 0) != 0 || e.path().extension() != ".csv") continue;
    add_readings(r, tap_log_readings(e.path().string(), "0013A200" + name.substr(4, 8)));
  }
  return r;
}

void add_readings(Readings& into, const Readings& more) {
  for (const auto& [key, times] : more) into[key] += times;
}

int count_text(const std::string& text, const std::string& what) {
  int n = 0;
  // Going on one character further counts overlapping matches too: "aa" stands twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

long long cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return -1;
  // The command name is in parentheses and may hold blanks: fields count from after it.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Counting starts at 3, the state, because the process id and the name are cut off; so 14 and 15
  // are the field numbers of proc's own numbering.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

long status_kb(pid_t pid, const std::string& key, const char* file) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string k, unit;
  long v = -1;
  while (f >> k) {
    if (k == key + ":") {
      f >> v >> unit;
      return v;
    }
    // Drops the rest of the line so that the next word read is a field name again.
    std::getline(f, unit);
  }
  return -1;
}
