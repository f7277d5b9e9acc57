// The frame log: every frame in both directions with its local time, one line each, flushed at
// once so that a test or a person can follow it while the simulator runs.
//   hh:mm:ss.mmm host 7E 00 04 08 01 41 49 6C          a frame the program sent
//   hh:mm:ss.mmm sim  7E 00 05 88 01 41 49 00 ED       a frame the simulator sent
//   hh:mm:ss.mmm sim  7E ... # bad checksum            a damaged one, with what was done
//   hh:mm:ss.mmm SUM 0013A20040B18D57 12345            a summation answer that went out intact
//   hh:mm:ss.mmm ---- undetectable damage: 7E ...      a damaged frame's window that holds
//   hh:mm:ss.mmm TAKEN SUM 0013A20040B18D57 12345      what that damaged frame carried
//   hh:mm:ss.mmm BEHIND SUM 0013A20040B18D57 12345     a summation the window swallowed
//   hh:mm:ss.mmm ---- unplugged                        an event
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Opens (truncates) the log at `path`; false when it cannot be written.  Without an open log
// the calls below only echo (when echo is on).
bool sim_log_open(const std::string& path);
void sim_log_close();
// Also print every line on standard output.
void sim_log_echo(bool on);
// `who`: "host" or "sim"; `note` may be empty.
void sim_log_frame(const char* who, std::span<const uint8_t> bytes, const std::string& note);
// A record ("SUM ...") or an event ("---- ...") line.
void sim_log_line(const std::string& text);
