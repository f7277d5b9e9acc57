// What the two ends of a run recorded, read back for comparison: the simulator's "SUM ADDR
// VALUE" records (a summation answer that went out intact) and the energy column of the tap
// logs, as multisets of readings; and the resource use of a running program from /proc.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>

// (address, energy) -> how many times it was seen.  The address is the simulator's hex.
using Readings = std::map<std::pair<std::string, long long>, int>;

// The readings in all.
int count_of(const Readings& r);
// The addresses that have readings.
int taps_of(const Readings& r);
// What differs between two multisets of readings, one line per reading, for a failure message.
std::string difference(const Readings& sent, const Readings& logged);

// Every SUM record of a simulator's frame log (its text) but those behind undetectable damage.
Readings sim_sums(const std::string& log_text);
// The SUM records under `mark` (empty: unmarked): "BEHIND" those that a damaged frame's window
// no receiver can tell from a frame swallowed, "TAKEN" the readings such damaged frames carried.
Readings sim_records(const std::string& log_text, const std::string& mark);
// Every energy value of the tap log at `path`, under `address` (lines that are no reading are
// passed over).
Readings tap_log_readings(const std::string& path, const std::string& address);
// The tap logs (tap_XXXXXXXX.csv) in `dir`, each under "0013A200" and its digits.
Readings tap_logs_in(const std::string& dir);
// Merges `more` into `into`.
void add_readings(Readings& into, const Readings& more);

// How many times `what` stands in `text`.
int count_text(const std::string& text, const std::string& what);

// Utime plus stime of a process, in clock ticks, from /proc/<pid>/stat; -1 when unreadable.
long long cpu_ticks(pid_t pid);
// A field in kB of /proc/<pid>/status (VmHWM, VmRSS) or of another file of that form
// (smaps_rollup: Private_Clean, Private_Dirty); -1 when missing.
long status_kb(pid_t pid, const std::string& key, const char* file = "status");
