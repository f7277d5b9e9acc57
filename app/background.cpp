#include "app/background.h"

#include <sys/eventfd.h>

#include <cstdint>
#include <cstdio>

#include "app/disk_sync.h"
#include "app/loop_wait.h"
#include "app/sinks.h"
#include "app/summaries.h"
#include "app/tap_list.h"

namespace {

void takePairings(TapTable& t) {
  PairingSync done;
  while (diskSyncTakePairing(done)) {
    const int slot = done.slot;
    // A pairing taken back with one before it: its line was cut with that one's.
    if (slot < 0 || slot >= t.count) continue;
    if (pairingSynced(done)) {
      sinksPaired(t, slot);
      continue;
    }
    // Not on the disk, so not paired: the slot (and any paired after it, whose lines the list
    // lost with it) as at the start.
    for (int i = slot; i < t.count; ++i) {
      Tap& tap = t.tap[static_cast<std::size_t>(i)];
      tap = Tap{};
      std::snprintf(tap.name.data(), TAP_NAME_SIZE, "TAP_%u",
                    static_cast<unsigned>(static_cast<uint8_t>(i + 1)));
    }
    t.count = slot;
  }
}

}  // namespace

bool backgroundStart() {
  // A descriptor given already (a test's pipe) is no eventfd to write to: the loop then finds
  // the results at its next pass, within a second.
  int wake = -1;
  if (monitor_wake_fd < 0) wake = monitor_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const bool syncs = diskSyncStart(wake);
  const bool runs = summariesStart(wake);
  return syncs && runs;
}

void backgroundPass(TapTable& t) {
  takePairings(t);
  summaryPrint();
}

void backgroundStop(TapTable& t) {
  summariesStop();
  diskSyncStop();
  takePairings(t);
}
