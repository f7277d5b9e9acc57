#include "pages/log_scan.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

namespace {

// The C locale's white space, which %d and %f skip (new lines included).
bool _is_space(int c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool _is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Refills the buffer after the last byte handed out; false at the end of the file.
bool _fill(LogReader& r) {
  r.base += static_cast<off_t>(r.len);
  r.idx = 0;
  r.len = r.fp ? std::fread(r.buf.data(), 1, r.next, r.fp) : 0;
  r.next = std::min(r.next * 2, kLogReadMax);
  return r.len > 0;
}

int _peek(LogReader& r) {
  if (r.idx == r.len && !_fill(r)) return EOF;
  return static_cast<unsigned char>(r.buf[r.idx]);
}

// %d: optional sign and decimal digits, converted as strtol does (saturating at the range
// of long) and then narrowed to int, which is what glibc stores.  A sign without a digit is
// consumed and fails, as there.
bool _read_int(LogReader& r, int& out) {
  int c = _peek(r);
  bool neg = false;
  if (c == '+' || c == '-') {
    neg = c == '-';
    ++r.idx;
    c = _peek(r);
  }
  if (!_is_digit(c)) return false;
  unsigned long mag = 0;
  bool over = false;
  do {
    const unsigned long d = static_cast<unsigned long>(c - '0');
    if (mag > (ULONG_MAX - d) / 10) over = true;
    if (!over) mag = mag * 10 + d;
    ++r.idx;
    c = _peek(r);
  } while (_is_digit(c));
  constexpr unsigned long kLongMax = static_cast<unsigned long>(LONG_MAX);
  long value;
  if (neg)
    value = (over || mag > kLongMax) ? LONG_MIN : -static_cast<long>(mag);
  else
    value = (over || mag > kLongMax) ? LONG_MAX : static_cast<long>(mag);
  out = static_cast<int>(value);
  return true;
}

// One %f on the common shape [sign]digits[.digits][e[sign]digits].  Sets `end` past it and
// returns 1, returns 0 when no number starts here, -1 when the text needs the library's own
// reading (hex, inf, nan, a leading dot, a bare exponent, out of range).
int _fast_float(const char* p, const char*& end, float& out) {
  const char* num = p;
  if (*p == '+')
    num = ++p;
  else if (*p == '-')
    ++p;
  if (!_is_digit(*p)) {
    const char c = *p;
    return (c == '.' || c == 'i' || c == 'I' || c == 'n' || c == 'N') ? -1 : 0;
  }
  while (_is_digit(*p)) ++p;
  if (*p == 'x' || *p == 'X') return -1;
  // Whole numbers of up to 7 digits are exact in single precision: no need for the full
  // conversion.  Most log values are such.
  if (*p != '.' && *p != 'e' && *p != 'E' && p - num <= 7 + (*num == '-')) {
    const char* d = *num == '-' ? num + 1 : num;
    long v = 0;
    for (; d < p; ++d) v = v * 10 + (*d - '0');
    out = *num == '-' ? -static_cast<float>(v) : static_cast<float>(v);  // -0 stays -0
    end = p;
    return 1;
  }
  if (*p == '.') {
    ++p;
    while (_is_digit(*p)) ++p;
  }
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    if (*q == '+' || *q == '-') ++q;
    if (!_is_digit(*q)) return -1;
    while (_is_digit(*q)) ++q;
    p = q;
  }
  const auto [ptr, ec] = std::from_chars(num, p, out, std::chars_format::general);
  if (ec != std::errc() || ptr != p) return -1;
  end = p;
  return 1;
}

int _library_values(const char* text, int valn, LogValues& v) {
  float a = -1, b = -1, c = -1;
  int n = 0;
  switch (valn) {
    case 1:
      n = std::sscanf(text, "%f", &a);
      break;
    case 2:
      n = std::sscanf(text, "%f,%f", &a, &b);
      break;
    default:
      n = std::sscanf(text, "%f,%f,%f", &a, &b, &c);
      break;
  }
  n = std::max(n, 0);
  const float got[kLogColumnsMax] = {a, b, c};
  for (int k = 0; k < kLogColumnsMax; ++k) v[k] = k < n ? got[k] : -1.0f;
  return n;
}

}  // namespace

LogReader::~LogReader() {
  log_close(*this);
}

bool log_open(LogReader& r, const char* path) {
  log_close(r);
  r.fp = std::fopen(path, "r");
  if (!r.fp) return false;
  // Unbuffered, so the library reads only the blocks asked for: probing must not pull in
  // a whole buffer at every probe.
  std::setvbuf(r.fp, nullptr, _IONBF, 0);
  r.base = 0;
  r.len = r.idx = 0;
  r.next = kLogReadFirst;
  return true;
}

void log_close(LogReader& r) {
  if (r.fp) std::fclose(r.fp);
  r.fp = nullptr;
  r.base = 0;
  r.len = r.idx = 0;
}

off_t log_length(LogReader& r) {
  if (!r.fp || fseeko(r.fp, 0, SEEK_END) != 0) return 0;
  const off_t n = ftello(r.fp);
  fseeko(r.fp, r.base + static_cast<off_t>(r.len), SEEK_SET);
  return n < 0 ? 0 : n;
}

off_t log_tell(const LogReader& r) {
  return r.base + static_cast<off_t>(r.idx);
}

void log_seek(LogReader& r, off_t off) {
  if (off >= r.base && off <= r.base + static_cast<off_t>(r.len)) {
    r.idx = static_cast<std::size_t>(off - r.base);
    return;
  }
  if (r.fp) fseeko(r.fp, off, SEEK_SET);
  r.base = off;
  r.len = r.idx = 0;
  r.next = kLogReadFirst;
}

int log_read_stamp(LogReader& r, LogStamp& s) {
  int* const field[] = {&s.year, &s.month, &s.day, &s.hour, &s.minute};
  static constexpr char kAfter[] = {'/', '/', ',', ':', ','};
  // Nearly every line starts with a plain stamp wholly inside the buffer: read it straight
  // from there.  Anything else (blanks, signs, long numbers, a short buffer) goes the careful
  // way below, which starts over from the same place.
  constexpr std::size_t kPlainMax = 40;
  if (r.len - r.idx >= kPlainMax) {
    const char* p = r.buf.data() + r.idx;
    // The stamp as the tap log writes it, YYYY/MM/DD,hh:mm, with every field at its place.
    const auto d = [p](int i) { return static_cast<unsigned>(p[i] - '0'); };
    if (p[4] == '/' && p[7] == '/' && p[10] == ',' && p[13] == ':' && p[16] == ',' && d(0) < 10 &&
        d(1) < 10 && d(2) < 10 && d(3) < 10 && d(5) < 10 && d(6) < 10 && d(8) < 10 && d(9) < 10 &&
        d(11) < 10 && d(12) < 10 && d(14) < 10 && d(15) < 10) {
      s.year = static_cast<int>(d(0) * 1000 + d(1) * 100 + d(2) * 10 + d(3));
      s.month = static_cast<int>(d(5) * 10 + d(6));
      s.day = static_cast<int>(d(8) * 10 + d(9));
      s.hour = static_cast<int>(d(11) * 10 + d(12));
      s.minute = static_cast<int>(d(14) * 10 + d(15));
      r.idx += 17;
      return 5;
    }
    int got[5];
    int i = 0;
    for (; i < 5; ++i) {
      if (!_is_digit(*p)) break;
      int v = 0;
      int n = 0;
      for (; _is_digit(*p) && n < 6; ++p, ++n) v = v * 10 + (*p - '0');
      if (*p != kAfter[i]) break;
      got[i] = v;
      ++p;
    }
    if (i == 5) {
      for (int k = 0; k < 5; ++k) *field[k] = got[k];
      r.idx = static_cast<std::size_t>(p - r.buf.data());
      return 5;
    }
  }
  for (int i = 0; i < 5; ++i) {
    int c;
    while (_is_space(c = _peek(r))) ++r.idx;
    if (c == EOF) return i == 0 ? EOF : i;
    if (!_read_int(r, *field[i])) return i;
    if (_peek(r) != kAfter[i]) return i + 1;
    ++r.idx;
  }
  return 5;
}

void log_read_rest(LogReader& r, LogRest& rest) {
  std::size_t n = 0;
  while (r.idx < r.len || _fill(r)) {
    const char* p = r.buf.data() + r.idx;
    const std::size_t avail = r.len - r.idx;
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', avail));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - p) : avail;
    const std::size_t keep = std::min(take, kLogRestMax - n);
    std::memcpy(rest.data() + n, p, keep);
    n += keep;
    r.idx += take;
    if (nl) {
      ++r.idx;
      break;
    }
  }
  if (const void* cr = std::memchr(rest.data(), '\r', n))
    n = static_cast<std::size_t>(static_cast<const char*>(cr) - rest.data());
  rest[n] = '\0';
}

void log_skip_line(LogReader& r) {
  while (r.idx < r.len || _fill(r)) {
    const char* p = r.buf.data() + r.idx;
    const std::size_t avail = r.len - r.idx;
    if (const void* nl = std::memchr(p, '\n', avail)) {
      r.idx += static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1;
      return;
    }
    r.idx = r.len;
  }
}

int log_read_values(LogReader& r, int valn, LogValues& v) {
  // The line wholly in the buffer and no longer than what is kept: its values are read where
  // they stand.  The scan stops at a CR as the kept text would end there.
  const char* p = r.buf.data() + r.idx;
  const std::size_t avail = r.len - r.idx;
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', std::min(avail, kLogRestMax)));
  if (nl) {
    valn = std::clamp(valn, 1, kLogColumnsMax);
    v.fill(-1.0f);
    int got = valn;
    for (int k = 0; k < valn; ++k) {
      if (k > 0) {
        if (*p != ',') {
          got = k;
          break;
        }
        ++p;
      }
      while (*p != '\r' && _is_space(static_cast<unsigned char>(*p)) && p < nl) ++p;
      // A plain whole number, as the tap log writes its values, is taken here at once.
      {
        const char* q = p;
        unsigned whole = 0;
        while (_is_digit(*q) && q - p < 7) whole = whole * 10 + static_cast<unsigned>(*q++ - '0');
        if (q > p && !_is_digit(*q) && *q != '.' && *q != 'e' && *q != 'E' && *q != 'x' &&
            *q != 'X') {
          v[k] = static_cast<float>(whole);
          p = q;
          continue;
        }
      }
      const char* end = p;
      const int one = p < nl ? _fast_float(p, end, v[k]) : 0;
      if (one < 0) {
        got = -1;
        break;
      }
      if (one == 0) {
        v[k] = -1.0f;
        got = k;
        break;
      }
      p = end;
    }
    if (got >= 0) {
      r.idx += static_cast<std::size_t>(nl - (r.buf.data() + r.idx)) + 1;
      return got;
    }
  }
  LogRest rest;
  log_read_rest(r, rest);
  return log_scan_values(rest.data(), valn, v);
}

int log_scan_values(const char* text, int valn, LogValues& v) {
  valn = std::clamp(valn, 1, kLogColumnsMax);
  v.fill(-1.0f);
  const char* p = text;
  for (int k = 0; k < valn; ++k) {
    if (k > 0) {
      if (*p != ',') return k;
      ++p;
    }
    while (_is_space(static_cast<unsigned char>(*p))) ++p;
    const char* end = p;
    const int got = _fast_float(p, end, v[k]);
    if (got < 0) return _library_values(text, valn, v);
    if (got == 0) {
      v[k] = -1.0f;
      return k;
    }
    p = end;
  }
  return valn;
}
