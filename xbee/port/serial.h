// The serial line to a radio module: 9600 baud, 8N1, raw.
#pragma once

#include <termios.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "xbee/types.h"

// One serial line and what the program keeps of it.  Several can be open at once, one for each
// radio; the functions named sci_* and the names below work on the default one.
struct XbeePort {
  int fd;                                // open device, negative when none
  struct termios saved;                  // settings the device had before it was opened
  uint8_t com_port;                      // COM number last opened, 0 before any
  std::array<char, XBEE_PATH_MAX> path;  // device path opened instead of a COM number
  // Received bytes not yet taken: rx[rx_head .. rx_head + rx_len).  Room for two of the longest
  // frames, so the receiver can look past a false start into the frame behind it.
  std::array<uint8_t, 1024> rx;
  std::size_t rx_head;
  std::size_t rx_len;
  // While the line takes no bytes, every write waits against this one deadline (monotonic ns),
  // so a pass that writes many frames to a wedged line waits SCI_WRITE_MS in all rather than
  // that much for each.  Cleared once a write goes out whole (also across a reopening: a wedged
  // adapter stays wedged).
  int64_t write_end_ns;
  bool write_stalled;
};

// A port with no device open.
constexpr XbeePort xbee_port_new() {
  XbeePort port{};
  port.fd = -1;
  return port;
}

extern XbeePort xbee_default_port;

// Prefix of the device name built from a COM number: COMn is <prefix>(n-1).  "/dev/ttyS" by
// default; tests point it at a directory of pseudo-terminal links.
extern const char* xbee_tty_prefix;

// Opens COM `port` (1..64) as <prefix>(port-1).  Returns `port`, or 0 on failure (port 65 and
// above are refused with "ERR:sci_init port=%d").  Reports the outcome on standard error and
// records xbee_com_port on success.
uint8_t sci_init(uint8_t port);

// Opens the device at `path` (a USB adapter, a pseudo-terminal) as sci_init does a COM port and
// remembers it in xbee_com_path.  Returns 1 on success, 0 on failure.
uint8_t sci_init_path(const char* path);

// Reopens the port opened last: the path in xbee_com_path when one was given, else COM
// xbee_com_port.  Returns non-zero on success.
uint8_t sci_reopen();

// Opens `path` read-write without becoming its controlling terminal, saves its settings in
// oldtio and applies the raw line settings.  0 on success, -1 when it cannot be opened or is not
// a terminal (a regular file, /dev/null): nothing is written to such a path.
int open_serial_port(const char* path);

// Writes oldtio back and closes xbeeComFd.  Returns the result of close().
int close_serial_port();

// Received bytes are read from the line in as few reads as possible into a buffer inside the
// port; the functions below take them from there.

// Bytes in the port's buffer that nobody has taken yet.
int sci_buffered();

// Byte `at` (0 = the next one) of the input, without taking it: waits up to `timeout` ms for it
// to arrive.  The byte, or -1 when it did not come in time (or lies past the buffer).  Lets the
// receiver look at a whole frame before it commits to it.
int sci_peek(std::size_t at, uint8_t timeout);

// Takes (drops) the next `n` bytes of the input; at most what is buffered.
void sci_take(std::size_t n);

// One byte with a timeout in milliseconds (0..255, 0 = return at once).  Returns the byte, or
// 0 when none came: a received 0x00 and a timeout read alike.
uint8_t sci_read(uint8_t timeout);

// One byte with a timeout in milliseconds, telling a timeout apart from a received 0x00:
// the byte (0..255), or -1 when none came.  The receiver uses it to end a frame cut short.
int sci_getc(uint8_t timeout);

// Waits up to `timeout` ms (0..255) for a byte on the line without reading it.  1 when one is
// waiting, or after the whole timeout when the line fails (hung up, no descriptor); 0 after a
// quiet timeout.  Buffered bytes count as waiting.  Without an open port it waits out the timeout.
uint8_t sci_wait(uint8_t timeout);

// Writes `len` bytes in one go; a line that takes nothing for SCI_WRITE_MS fails the write, and
// until a write goes out whole again the writes after it share that one deadline (so a wedged
// line holds up a pass of many writes SCI_WRITE_MS in all).  A stop signal ends the wait.
// 1 when all were written (also for len 0), else 0 after one "sci_write ERR:d[..]=0x.." line for
// the first byte that did not go out.  With `secret` the line names the byte's place only.
// A frame takes 67 ms at most to leave at 9600 baud, and the transmitter waits for the one before
// to drain: a line that takes nothing for this long is wedged.
inline constexpr int SCI_WRITE_MS = 100;
uint8_t sci_write(const uint8_t* data, uint8_t len, bool secret = false);

// Waits, at most SCI_WRITE_MS, until written bytes have left.  Always 1: a line that does not
// drain fails the next write instead.
uint8_t sci_write_check();

// Discards unread input (the port's buffer too) and untransmitted output.
int sci_clear();

// The same on a port of its own, each as the function named beside it.
uint8_t xbee_port_init(XbeePort& port, uint8_t com);                  // sci_init
uint8_t xbee_port_init_path(XbeePort& port, const char* path);        // sci_init_path
uint8_t xbee_port_reopen(XbeePort& port);                             // sci_reopen
int xbee_port_open(XbeePort& port, const char* path);                 // open_serial_port
int xbee_port_close(XbeePort& port);                                  // close_serial_port
int xbee_port_buffered(const XbeePort& port);                         // sci_buffered
int xbee_port_peek(XbeePort& port, std::size_t at, uint8_t timeout);  // sci_peek
void xbee_port_take(XbeePort& port, std::size_t n);                   // sci_take
int xbee_port_getc(XbeePort& port, uint8_t timeout);                  // sci_getc
uint8_t xbee_port_wait(XbeePort& port, uint8_t timeout);              // sci_wait
uint8_t xbee_port_write(XbeePort& port, const uint8_t* data, uint8_t len,
                        bool secret = false);  // sci_write
uint8_t xbee_port_drained(XbeePort& port);     // sci_write_check
int xbee_port_clear(XbeePort& port);           // sci_clear

// Remembers `path` (null or "" for none) as the device that sci_reopen and a start-up open
// instead of a COM number.  False, with the path unchanged, when it is too long.
bool xbee_port_set_path(XbeePort& port, const char* path);
