// Buffered reading of time-stamped CSV logs (internal to the summarising).
//
// Accepts exactly what fscanf "%d/%d/%d,%d:%d," and sscanf "%f", "%f,%f", "%f,%f,%f" accept,
// and leaves the stream where they would, but reads in large blocks and converts numbers by
// hand, so a year of minute readings is parsed in a few tens of milliseconds.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdio>

// Characters of a line's rest (after its time stamp) that are kept; the rest is discarded.
constexpr std::size_t kLogRestMax = 255;
// Largest block read at once; the first read after a seek is small so probing stays cheap.
constexpr std::size_t kLogReadMax = std::size_t{256} * 1024;
constexpr std::size_t kLogReadFirst = 4096;
// Value columns a log line can carry.
constexpr int kLogColumnsMax = 3;

struct LogStamp {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
};

using LogRest = std::array<char, kLogRestMax + 1>;
using LogValues = std::array<float, kLogColumnsMax>;

struct LogReader {
  std::FILE* fp = nullptr;
  off_t base = 0;       // file offset of buf[0]
  std::size_t len = 0;  // bytes valid in buf
  std::size_t idx = 0;  // next byte to hand out
  std::size_t next = kLogReadFirst;
  std::array<char, kLogReadMax> buf;
  LogReader() = default;
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;
  ~LogReader();
};

// Opens `path` for reading at offset 0.  false when it cannot be opened.
bool log_open(LogReader& r, const char* path);
// Closes the file if open; harmless when closed.
void log_close(LogReader& r);
// Length of the file in bytes (the read position is kept).
off_t log_length(LogReader& r);
// Byte offset of the next character to be read.
off_t log_tell(const LogReader& r);
// Moves the read position to byte offset `off` from the start.
void log_seek(LogReader& r, off_t off);

// Reads a time stamp like fscanf "%d/%d/%d,%d:%d,": fields not reached keep their values.
// EOF when the input ends before the first field, else the number of fields converted (0..5).
int log_read_stamp(LogReader& r, LogStamp& s);
// Reads the rest of the line through its LF; keeps at most kLogRestMax characters, cut at
// the first CR, NUL-terminated.
void log_read_rest(LogReader& r, LogRest& rest);
// Discards the rest of the line through its LF.
void log_skip_line(LogReader& r);
// log_read_rest and log_scan_values in one: the values of the line's rest, and the read
// position after its LF.
int log_read_values(LogReader& r, int valn, LogValues& v);
// Converts `valn` (1..3) values like sscanf "%f[,%f[,%f]]" on `text`; values not converted
// are set to -1 (missing).  Returns the number converted (0..valn).
int log_scan_values(const char* text, int valn, LogValues& v);
