// The one serial line to the radio module: 9600 baud, 8N1, raw.
#pragma once

#include <termios.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "xbee/types.h"

// The port's state: it lives for the whole run.
extern int xbeeComFd;          // descriptor of the open device (negative after a failed open)
extern struct termios oldtio;  // settings the device had before it was opened
extern uint8_t xbee_com_port;  // COM number last opened, 0 before any
extern std::array<char, XBEE_PATH_MAX> xbee_com_path;  // device path given instead of a COM
                                                       // number; empty when none was given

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
