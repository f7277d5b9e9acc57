#include "app/tap_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/timestamp.h"
#include "pages/file_out.h"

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

// Eight hex numbers of one or two digits, each after optional blanks, as the list's address.
// Returns the position after the address and the blanks behind it, or nullptr.
const char* scanAddress(const char* p, uint8_t* addr) {
  for (int i = 0; i < 8; ++i) {
    while (*p == ' ' || *p == '\t') ++p;
    int hi = hexValue(*p);
    if (hi < 0) return nullptr;
    ++p;
    int lo = hexValue(*p);
    if (lo >= 0) {
      hi = hi * 16 + lo;
      ++p;
    }
    addr[i] = static_cast<uint8_t>(hi);
  }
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
// writer with the stop signals held.  Devices (a link to /dev/zero) are read up to the bound.
std::FILE* openList() {
  const int fd = ::open(TAP_LIST_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::FILE* f = nullptr;
  if (::fstat(fd, &st) == 0 && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode))
    f = ::fdopen(fd, "r");
  if (f == nullptr) ::close(fd);
  return f;
}

}  // namespace

int readIeee(std::span<uint8_t, TAP_IEEE_BYTES> ieee, std::span<char, TAP_NAME_BYTES> name) {
  printDate();
  std::printf("Read IEEE Table\n");
  File f(openList());
  if (!f) {
    std::fprintf(stderr, "ERROR:Failed Fopen %s\n", TAP_LIST_FILE);
    return -1;
  }
  int n = 0;
  int lineNo = 0;
  std::array<char, LINE_SIZE> line{};
  std::size_t taken = 0;
  while (n < TAP_MAX) {
    const Line got = readLine(f.get(), line, taken);
    if (got == Line::End) break;
    if (got == Line::Bound) {
      std::fprintf(stderr, "ERROR:%s read only up to %zu bytes\n", TAP_LIST_FILE,
                   TAP_LIST_READ_MAX);
      break;
    }
    ++lineNo;
    if (got == Line::TooLong) {
      std::fprintf(stderr, "ERROR:Line Too Long in %s line %d\n", TAP_LIST_FILE, lineNo);
      continue;
    }
    const char* p = line.data();
    while (*p != '\0' && isBlank(*p)) ++p;
    if (*p == '\0') continue;
    std::array<uint8_t, TAP_ADDR_SIZE> addr{};
    const char* rest = scanAddress(line.data(), addr.data());
    if (!rest) {
      std::fprintf(stderr, "ERROR:Bad Address in %s line %d\n", TAP_LIST_FILE, lineNo);
      continue;
    }
    // The name field goes through `s` as the list has always been read; bounded to 20.
    std::size_t len = std::strcspn(rest, "\r\n");
    if (len > NAME_FIELD_MAX) len = NAME_FIELD_MAX;
    std::memcpy(s.data(), rest, len);
    s[len] = '\0';
    char* slotName = name.data() + n * TAP_NAME_SIZE;
    if (len == 0) {
      std::snprintf(slotName, TAP_NAME_SIZE, "TAP_%u", static_cast<uint8_t>(n + 1));
    } else {
      const std::size_t keep = std::min(len, TAP_NAME_SIZE - 1);
      std::memcpy(slotName, s.data(), keep);
      slotName[keep] = '\0';
    }
    std::memcpy(ieee.data() + n * TAP_ADDR_SIZE, addr.data(), TAP_ADDR_SIZE);
    std::printf("device %d = ", n + 1);
    printAddress(addr.data());
    std::printf(" (%s)\n", slotName);
    ++n;
  }
  f.reset();
  std::printf("Total %d devices\n", n);
  return n;
}

int paringJoinEnable() {
  printDate();
  std::printf("Network Join Enabled\n");
  return xbee_atnj(255);
}

int paringJoinEnableFor(uint8_t seconds) {
  printDate();
  std::printf("Network Join Enabled for %u s\n", static_cast<unsigned>(seconds));
  // Not xbee_atnj: its watch for a node identification would hold the loop for the whole window
  // and drop the announcement of the tap that joins.
  return xbee_send_u8("ATNJ", seconds);
}

int paringJoinDisable() {
  printDate();
  std::printf("Network Join Disabled\n");
  return xbee_atnj(0);
}

void pairedName(char* out, int number) {
  std::snprintf(out, TAP_NAME_SIZE, "unknown%1X", static_cast<unsigned>(number) & 0xFU);
}

int indexZdoDevice(const uint8_t* addr, std::span<const uint8_t, TAP_IEEE_BYTES> ieee, int count) {
  if (count > TAP_MAX) count = TAP_MAX;
  for (int i = 0; i < count; ++i) {
    if (bytecmp(addr, ieee.data() + i * TAP_ADDR_SIZE, TAP_ADDR_SIZE) == 0) return i;
  }
  return -1;
}

int paringZdoDevice(const uint8_t* addr, std::span<uint8_t, TAP_IEEE_BYTES> ieee, int count) {
  int known = indexZdoDevice(addr, ieee, count);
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
  std::array<char, TAP_NAME_SIZE> name{};
  pairedName(name.data(), count + 1);
  std::array<char, 40> entry{};
  const int len =
      std::snprintf(entry.data(), entry.size(), "%02X%02X%02X%02X %02X%02X%02X%02X %s\n", addr[0],
                    addr[1], addr[2], addr[3], addr[4], addr[5], addr[6], addr[7], name.data());
  // A list edited by hand may lack its last line feed: the entry still gets a line of its own.
  // A line that did not reach the file (a full disk) would leave the tap polled now and
  // forgotten at the next start: it is not paired, as when the file cannot be opened, and the
  // file keeps no part of it.  The line is on the disk before the pairing is reported.
  if (append_file(TAP_LIST_FILE, entry.data(), static_cast<std::size_t>(len), true,
                  Durability::Now) != 0) {
    // Without this line nobody would know why the tap is not paired (a list made by root).
    std::fprintf(stderr, "ERROR:Failed to write %s (%s)\n", TAP_LIST_FILE, std::strerror(errno));
    pairingLine(0, count);
    return -1;
  }
  std::memcpy(ieee.data() + count * TAP_ADDR_SIZE, addr, TAP_ADDR_SIZE);
  pairingLine(count + 1, count + 1);
  return count;
}
