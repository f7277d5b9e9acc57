#include "app/tap_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/disk_sync.h"
#include "app/timestamp.h"
#include "pages/file_out.h"
#include "xbee/xbee.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A name field is at most 20 characters in `s`, so no valid line comes near this length; a
// longer line is rejected.  The list is read no further than TAP_LIST_READ_MAX bytes, so a
// list that never ends (a link to /dev/zero) cannot hold up the start.
constexpr std::size_t LINE_SIZE = 128;
constexpr std::size_t NAME_FIELD_MAX = S_SIZE - 1;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The list's address: two groups of exactly eight hex digits (either case), apart by blanks, and
// a blank or the end of the line after them.  Anything shorter, such as a line a power cut tore
// inside its address, would otherwise read as an address nobody wrote.  Returns the position
// after the address and the blanks behind it, or nullptr.
const char* scanAddress(const char* p, uint8_t* addr) {
  while (*p == ' ' || *p == '\t') ++p;
  for (int group = 0; group < 2; ++group) {
    if (group == 1) {
      if (*p != ' ' && *p != '\t') return nullptr;
      while (*p == ' ' || *p == '\t') ++p;
    }
    for (int i = 0; i < 4; ++i) {
      const int hi = hexValue(p[0]);
      const int lo = hi < 0 ? -1 : hexValue(p[1]);
      if (lo < 0) return nullptr;
      addr[group * 4 + i] = static_cast<uint8_t>(hi * 16 + lo);
      p += 2;
    }
  }
  if (*p != '\0' && !isBlank(*p)) return nullptr;
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

enum class Line { Read, TooLong, End, Bound };

// Reads one line (without its line feed) into `line`, counting the bytes taken in `taken`.  A
// line that does not fit is consumed and reported as TooLong; End at end of file, Bound once
// TAP_LIST_READ_MAX bytes are taken.  A NUL inside a line ends its text there but not the line.
Line readLine(std::FILE* f, std::array<char, LINE_SIZE>& line, std::size_t& taken) {
  std::size_t len = 0;
  bool tooLong = false;
  if (taken >= TAP_LIST_READ_MAX) return Line::Bound;
  int c = std::fgetc(f);
  if (c == EOF) return Line::End;
  for (; c != EOF && c != '\n'; c = std::fgetc(f)) {
    if (++taken >= TAP_LIST_READ_MAX) return Line::Bound;
    if (len < line.size() - 1) {
      line[len++] = static_cast<char>(c);
    } else {
      tooLong = true;
    }
  }
  ++taken;
  line[len] = '\0';
  return tooLong ? Line::TooLong : Line::Read;
}

void printAddress(const uint8_t* a) {
  std::printf("%02X%02X%02X%02X %02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

void pairingLine(int index, int total) {
  printDate();
  std::printf("Pairng: Index Number = %d. (Total %d)\n", index, total);
}

// The list for reading, or null.  A FIFO or a socket is no list: opening one would wait for a
// writer with the stop signals held.  A directory would read as an empty list (errno EISDIR).
// Devices (a link to /dev/zero) are read up to the bound.
std::FILE* openList() {
  const int fd = ::open(TAP_LIST_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::FILE* f = nullptr;
  const bool stated = ::fstat(fd, &st) == 0;
  if (stated && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) && !S_ISDIR(st.st_mode))
    f = ::fdopen(fd, "r");
  if (f == nullptr) ::close(fd);
  if (stated && S_ISDIR(st.st_mode)) errno = EISDIR;
  return f;
}

}  // namespace

namespace {

// One tap as its line in the list gives it.
struct Entry {
  std::array<uint8_t, TAP_ADDR_SIZE> addr{};
  std::array<char, TAP_NAME_SIZE> name{};
};

// The taps of the list, at most out.size(), as readIeee takes them; with `report`, the console
// lines of each tap and the "ERROR:" lines of the lines skipped.  The number read.
int scanEntries(std::FILE* f, std::span<Entry> out, bool report) {
  int n = 0;
  int lineNo = 0;
  std::array<char, LINE_SIZE> line{};
  std::size_t taken = 0;
  while (static_cast<std::size_t>(n) < out.size()) {
    const Line got = readLine(f, line, taken);
    if (got == Line::End) break;
    if (got == Line::Bound) {
      if (report)
        std::fprintf(stderr, "ERROR:%s read only up to %zu bytes\n", TAP_LIST_FILE,
                     TAP_LIST_READ_MAX);
      break;
    }
    ++lineNo;
    if (got == Line::TooLong) {
      if (report)
        std::fprintf(stderr, "ERROR:Line Too Long in %s line %d\n", TAP_LIST_FILE, lineNo);
      continue;
    }
    const char* p = line.data();
    while (*p != '\0' && isBlank(*p)) ++p;
    if (*p == '\0') continue;
    Entry& e = out[static_cast<std::size_t>(n)];
    const char* rest = scanAddress(line.data(), e.addr.data());
    if (!rest) {
      if (report) std::fprintf(stderr, "ERROR:Bad Address in %s line %d\n", TAP_LIST_FILE, lineNo);
      continue;
    }
    // The name field goes through `s` as the list has always been read; bounded to 20.
    std::size_t len = std::strcspn(rest, "\r\n");
    if (len > NAME_FIELD_MAX) len = NAME_FIELD_MAX;
    std::memcpy(s.data(), rest, len);
    s[len] = '\0';
    if (len == 0) {
      std::snprintf(e.name.data(), TAP_NAME_SIZE, "TAP_%u", static_cast<uint8_t>(n + 1));
    } else {
      const std::size_t keep = std::min(len, TAP_NAME_SIZE - 1);
      std::memcpy(e.name.data(), s.data(), keep);
      e.name[keep] = '\0';
    }
    if (report) {
      std::printf("device %d = ", n + 1);
      printAddress(e.addr.data());
      std::printf(" (%s)\n", e.name.data());
    }
    ++n;
  }
  return n;
}

}  // namespace

int readIeee(TapTable& t) {
  printDate();
  std::printf("Read IEEE Table\n");
  File f(openList());
  if (!f) {
    const int err = errno;
    std::fprintf(stderr, "ERROR:Failed Fopen %s\n", TAP_LIST_FILE);
    if (err == EISDIR) std::fprintf(stderr, "ERROR:%s is a directory\n", TAP_LIST_FILE);
    return -1;
  }
  std::array<Entry, TAP_MAX> read{};
  const int n = scanEntries(f.get(), read, true);
  f.reset();
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    t.tap[i].ieee = read[i].addr;
    t.tap[i].name = read[i].name;
  }
  std::printf("Total %d devices\n", n);
  return n;
}

int readIeee(std::span<uint8_t, TAP_IEEE_BYTES> ieee, std::span<char, TAP_NAME_BYTES> name) {
  TapTable t;
  const int n = readIeee(t);
  for (std::size_t i = 0; i < static_cast<std::size_t>(n < 0 ? 0 : n); ++i) {
    std::memcpy(ieee.data() + i * TAP_ADDR_SIZE, t.tap[i].ieee.data(), TAP_ADDR_SIZE);
    std::memcpy(name.data() + i * TAP_NAME_SIZE, t.tap[i].name.data(), TAP_NAME_SIZE);
  }
  return n;
}

void joinLine(int seconds) {
  printDate();
  if (seconds == 255) {
    std::printf("Network Join Enabled\n");
  } else if (seconds > 0) {
    std::printf("Network Join Enabled for %u s\n", static_cast<unsigned>(seconds));
  } else {
    std::printf("Network Join Disabled\n");
  }
}

int paringJoinEnable() {
  joinLine(255);
  return xbee_atnj(255);
}

int paringJoinEnableFor(uint8_t seconds) {
  joinLine(seconds);
  // Not xbee_atnj: its watch for a node identification would hold the loop for the whole window
  // and drop the announcement of the tap that joins.
  return xbee_send_u8("ATNJ", seconds);
}

int paringJoinDisable() {
  joinLine(0);
  return xbee_atnj(0);
}

void pairedName(char* out, int number) {
  std::snprintf(out, TAP_NAME_SIZE, "unknown%1X", static_cast<unsigned>(number) & 0xFU);
}

int indexZdoDevice(const uint8_t* addr, const TapTable& t) {
  for (int i = 0; i < t.count && i < TAP_MAX; ++i) {
    if (bytecmp(addr, tapAddr(t, i), TAP_ADDR_SIZE) == 0) return i;
  }
  return -1;
}

int indexZdoDevice(const uint8_t* addr, std::span<const uint8_t, TAP_IEEE_BYTES> ieee, int count) {
  return indexZdoDevice(addr, tapTableOf(ieee, count));
}

void freePairedName(const TapTable& t, char* out) {
  // Nine names for at most seven other taps: one is always free.
  for (int n = 1; n <= TAP_MAX + 1; ++n) {
    pairedName(out, n);
    if (tapFind(t, out) < 0) return;
  }
}

namespace {

// The list's line of a new device, appended; with `later` handed to the sync thread (reported
// stays false), else on the disk before the return.  false when it did not reach the file (the
// file as it was).
bool appendEntry(const char* entry, std::size_t len, int slot, bool later, bool& reported) {
  reported = true;
  if (!later) return append_file(TAP_LIST_FILE, entry, len, true, Durability::Now) == 0;
  Appender a;
  if (!append_open(a, TAP_LIST_FILE) || !append_whole(a, entry, len, true)) return false;
  // What the file held before this entry (and the line feed it may have been given).
  const off_t before = a.size - static_cast<off_t>(len);
  const int fd = a.fd;
  a.fd = -1;
  if (diskSyncPairing(fd, TAP_LIST_FILE, slot, before, a.created)) {
    reported = false;
    return true;
  }
  // No thread, or a queue full of pairings: synced here.
  const PairingSync r = diskSyncPairingNow(fd, TAP_LIST_FILE, slot, before, a.created);
  errno = r.err;
  return r.ok;
}

void refusedEntry(int count) {
  // Without this line nobody would know why the tap is not paired (a list made by root).
  std::fprintf(stderr, "ERROR:Failed to write %s (%s)\n", TAP_LIST_FILE, std::strerror(errno));
  pairingLine(0, count);
}

int pairDevice(const uint8_t* addr, TapTable& t, const char* name, bool later, bool& reported) {
  reported = true;
  const int count = t.count;
  int known = indexZdoDevice(addr, t);
  if (known >= 0) {
    pairingLine(known + 1, count);
    return known;
  }
  printDate();
  std::printf("New Device Found\n");
  if (count > TAP_MAX - 1) {
    std::fprintf(stderr, "ERROR:List is Full (Total=%d)\n", TAP_MAX);
    pairingLine(0, count);
    return -1;
  }
  std::array<char, 40> entry{};
  const int len =
      std::snprintf(entry.data(), entry.size(), "%02X%02X%02X%02X %02X%02X%02X%02X %s\n", addr[0],
                    addr[1], addr[2], addr[3], addr[4], addr[5], addr[6], addr[7], name);
  // A list edited by hand may lack its last line feed: the entry still gets a line of its own.
  // A line that did not reach the file (a full disk) would leave the tap polled now and
  // forgotten at the next start: it is not paired, as when the file cannot be opened, and the
  // file keeps no part of it.  The line is on the disk before the pairing is reported.
  if (!appendEntry(entry.data(), static_cast<std::size_t>(len), count, later, reported)) {
    refusedEntry(count);
    return -1;
  }
  Tap& tap = t.tap[static_cast<std::size_t>(count)];
  std::memcpy(tap.ieee.data(), addr, TAP_ADDR_SIZE);
  tap.name.fill('\0');
  std::memcpy(tap.name.data(), name, std::min(std::strlen(name), TAP_NAME_SIZE - 1));
  tap.meter = MeterBasis{};
  ++t.count;
  if (reported) pairingLine(count + 1, count + 1);
  return count;
}

// A pairing over the column array: the slot, with a new device's address put in it.
int pairInColumns(const uint8_t* addr, std::span<uint8_t, TAP_IEEE_BYTES> ieee, int count,
                  const char* name, bool later, bool& reported) {
  TapTable t = tapTableOf(ieee, count);
  const int slot = pairDevice(addr, t, name, later, reported);
  if (slot >= 0) std::memcpy(ieee.data() + slot * TAP_ADDR_SIZE, tapAddr(t, slot), TAP_ADDR_SIZE);
  return slot;
}

}  // namespace

int paringZdoDevice(const uint8_t* addr, TapTable& t, const char* name) {
  bool reported = true;
  return pairDevice(addr, t, name, false, reported);
}

int paringZdoDeviceLater(const uint8_t* addr, TapTable& t, const char* name, bool& reported) {
  return pairDevice(addr, t, name, true, reported);
}

int paringZdoDevice(const uint8_t* addr, std::span<uint8_t, TAP_IEEE_BYTES> ieee, int count) {
  std::array<char, TAP_NAME_SIZE> name{};
  pairedName(name.data(), count + 1);
  return paringZdoDevice(addr, ieee, count, name.data());
}

int paringZdoDevice(const uint8_t* addr, std::span<uint8_t, TAP_IEEE_BYTES> ieee, int count,
                    const char* name) {
  bool reported = true;
  return pairInColumns(addr, ieee, count, name, false, reported);
}

int paringZdoDeviceLater(const uint8_t* addr, std::span<uint8_t, TAP_IEEE_BYTES> ieee, int count,
                         const char* name, bool& reported) {
  return pairInColumns(addr, ieee, count, name, true, reported);
}

bool pairingSynced(const PairingSync& done) {
  if (done.ok) {
    pairingLine(done.slot + 1, done.slot + 1);
    return true;
  }
  errno = done.err;
  refusedEntry(done.slot);
  return false;
}

namespace {

constexpr std::size_t ADDR_DIGITS = 2 * TAP_ADDR_SIZE;
// A name can never be taken for an address where a tap is named by either.
static_assert(TAP_NAME_SIZE - 1 < ADDR_DIGITS);

// `id` as 16 hex digits (either case) into `addr`; false when it is not one.
bool addressOf(std::string_view id, uint8_t* addr) {
  // zigbee2mqtt's clients write an address as 0x and 16 lower-case digits.
  if (id.size() == ADDR_DIGITS + 2 && (id.starts_with("0x") || id.starts_with("0X")))
    id.remove_prefix(2);
  if (id.size() != ADDR_DIGITS) return false;
  for (std::size_t i = 0; i < TAP_ADDR_SIZE; ++i) {
    const int hi = hexValue(id[2 * i]);
    const int lo = hexValue(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    addr[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

void because(TapListWhy& why, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void because(TapListWhy& why, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(why.data(), why.size(), fmt, ap);
  va_end(ap);
}

// The list on the disk still holds the taps of `t`, in their order and with their names: a
// rewrite from the table would otherwise throw away what was written into it since the start.
bool listHolds(const TapTable& t, TapListWhy& why) {
  File f(openList());
  if (!f) {
    because(why, "%s cannot be read (%s)", TAP_LIST_FILE, std::strerror(errno));
    return false;
  }
  // One more than the table takes, so a tap line beyond the eighth shows as a difference.
  std::array<Entry, TAP_MAX + 1> read{};
  const int n = scanEntries(f.get(), read, false);
  bool same = n == t.count;
  for (int i = 0; same && i < n; ++i) {
    const Entry& e = read[static_cast<std::size_t>(i)];
    const Tap& tap = t.tap[static_cast<std::size_t>(i)];
    same = e.addr == tap.ieee && std::strncmp(e.name.data(), tap.name.data(), TAP_NAME_SIZE) == 0;
  }
  if (!same)
    because(why, "%s differs from the taps in use (edited since the start?): restart to read it",
            TAP_LIST_FILE);
  return same;
}

// tap_list.txt replaced whole by the taps of `t`, one line each as pairing appends them.
bool writeList(const TapTable& t, TapListWhy& why) {
  static FileOut out;
  out_reset(out);
  for (int i = 0; i < t.count && i < TAP_MAX; ++i) {
    const Tap& tap = t.tap[static_cast<std::size_t>(i)];
    const uint8_t* a = tap.ieee.data();
    out_printf(out, "%02X%02X%02X%02X %02X%02X%02X%02X %s\n", a[0], a[1], a[2], a[3], a[4], a[5],
               a[6], a[7], tap.name.data());
  }
  if (replace_file(TAP_LIST_FILE, out, false, Durability::Now) == 0) return true;
  because(why, "Failed to write %s (%s)", TAP_LIST_FILE, std::strerror(errno));
  std::fprintf(stderr, "ERROR:%s\n", why.data());
  return false;
}

}  // namespace

int tapFind(const TapTable& t, std::string_view id) {
  std::array<uint8_t, TAP_ADDR_SIZE> addr{};
  const bool byAddress = addressOf(id, addr.data());
  for (int i = 0; i < t.count && i < TAP_MAX; ++i) {
    const Tap& tap = t.tap[static_cast<std::size_t>(i)];
    if (byAddress ? tap.ieee == addr : id == std::string_view(tap.name.data())) return i;
  }
  return -1;
}

const char* tapNameFault(std::string_view name) {
  if (name.empty() || name.size() > TAP_NAME_SIZE - 1) return "a name is 1 to 8 characters";
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return "a name holds no control characters";
    // The pages are Shift_JIS, the broker's texts UTF-8: only ASCII reads the same in both.
    if (u > 0x7F) return "a name is printable ASCII only";
  }
  // The list's reader skips blanks before a name, and one at the end is not to be seen.
  if (name.front() == ' ' || name.back() == ' ')
    return "a name neither begins nor ends with a blank";
  return nullptr;
}

bool tapListRename(TapTable& t, int slot, std::string_view name, TapListWhy& why) {
  if (slot < 0 || slot >= t.count || slot >= TAP_MAX) {
    because(why, "no such tap");
    return false;
  }
  if (const char* fault = tapNameFault(name)) {
    because(why, "%s", fault);
    return false;
  }
  for (int i = 0; i < t.count && i < TAP_MAX; ++i) {
    if (i != slot && name == std::string_view(t.tap[static_cast<std::size_t>(i)].name.data())) {
      because(why, "tap %d has this name already", i + 1);
      return false;
    }
  }
  if (!listHolds(t, why)) return false;
  TapTable next = t;
  std::array<char, TAP_NAME_SIZE>& to = next.tap[static_cast<std::size_t>(slot)].name;
  to.fill('\0');
  std::memcpy(to.data(), name.data(), name.size());
  if (!writeList(next, why)) return false;
  t.tap[static_cast<std::size_t>(slot)].name = to;
  return true;
}

bool tapListRemove(TapTable& t, int slot, TapListWhy& why) {
  if (slot < 0 || slot >= t.count || slot >= TAP_MAX) {
    because(why, "no such tap");
    return false;
  }
  if (!listHolds(t, why)) return false;
  TapTable next = t;
  const auto at = static_cast<std::size_t>(slot);
  const auto last = static_cast<std::size_t>(t.count - 1);
  std::copy(t.tap.begin() + static_cast<std::ptrdiff_t>(at) + 1,
            t.tap.begin() + static_cast<std::ptrdiff_t>(last) + 1,
            next.tap.begin() + static_cast<std::ptrdiff_t>(at));
  // The slot that falls free is as it was at the start.
  next.tap[last] = Tap{};
  std::snprintf(next.tap[last].name.data(), TAP_NAME_SIZE, "TAP_%u",
                static_cast<uint8_t>(last + 1));
  --next.count;
  if (!writeList(next, why)) return false;
  t = next;
  return true;
}
