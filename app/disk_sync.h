// The monitor's syncs of the disk, on a thread of their own: the loop appends, hands the file
// over and goes on; a sync that takes seconds (a loaded SD card) holds up nothing but the syncs
// behind it.
//
// - A tap log is synced with fdatasync (that file only) at most DISK_SYNC_LOG_SECONDS after its
//   first line not yet synced, whether or not more lines come; all logs with lines waiting are
//   synced together in one round.  Each log has one place in the round however many lines wait,
//   so a disk slower than the readings makes the rounds longer, never the queue.
// - A pairing's line in the tap list is synced at once, in the order handed over; the loop
//   learns of it from the wake descriptor and diskSyncTakePairing.  At most DISK_SYNC_PAIRINGS
//   wait; the next one is refused.
// - At the stop every log with lines waiting is synced, and every pairing waiting.
// Without the thread (not started, or a program other than the monitor) each sync is made at
// once by the caller.
#pragma once

#include <sys/types.h>

#include <cstddef>

inline constexpr int DISK_SYNC_LOG_SECONDS = 30;
// DISK_SYNC_LOG_SECONDS in ms, as the thread uses it (tests shorten it).
extern int disk_sync_log_ms;
inline constexpr std::size_t DISK_SYNC_PAIRINGS = 8;  // a whole tap list
inline constexpr std::size_t DISK_SYNC_LOGS = 16;     // files with lines waiting

// Starts the thread; a finished pairing sync is told by writing to `wakeFd` (an eventfd or the
// write end of a pipe, non-blocking).  false when no thread could be made.
bool diskSyncStart(int wakeFd);

// Syncs what waits (see above) and ends the thread.  Harmless when it does not run.
void diskSyncStop();

// Whether the thread runs.
bool diskSyncRunning();

// The log `path` got a line; `created` when that append made the file (its directory is synced
// too).
void diskSyncLog(const char* path, bool created);

// The result of a pairing's sync.
struct PairingSync {
  int slot = -1;
  bool ok = false;
  int err = 0;  // errno of the failure
};

// Hands over the descriptor `fd` of the tap list `path`, to which the pairing of `slot` appended
// its line (the file was `sizeBefore` bytes long before; `created` when that append made it).  The
// descriptor is the thread's from now on.  On a failed sync the file is cut back to its old
// length.  false when the queue is full or the thread does not run: nothing taken, the caller
// still owns `fd`.
bool diskSyncPairing(int fd, const char* path, int slot, off_t sizeBefore, bool created);

// Syncs a pairing's line as diskSyncPairing would, at once in the caller (and closes `fd`).
PairingSync diskSyncPairingNow(int fd, const char* path, int slot, off_t sizeBefore, bool created);

// The next finished pairing sync, oldest first; false when none is there.
bool diskSyncTakePairing(PairingSync& done);
