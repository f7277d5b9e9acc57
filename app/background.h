// What the monitor does beside its loop: the syncs of the disk (app/disk_sync.h) and the
// summarising runs (app/summaries.h).  Their ends reach the loop through monitor_wake_fd.
#pragma once

#include "app/taps.h"

// Starts both threads and, when monitor_wake_fd is unset, makes the eventfd they wake the loop
// with (else the loop finds their results at its next pass).  false when a thread could not be made
// (its work is then done in the loop).
bool backgroundStart();

// In every pass: the pairings whose line is on the disk reported (or taken back), and a
// finished run's console lines written.  Costs no system call when nothing has ended.
void backgroundPass(TapTable& t);

// At the stop: the run that goes ends after its tap, every log with lines waiting is synced,
// and the pairings that end meanwhile are reported.
void backgroundStop(TapTable& t);
