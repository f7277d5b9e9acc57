// The hourly and full summarising runs of the monitor, on a thread of their own: the loop hands
// over what a run needs (the date and the taps' addresses) and goes on.  A run's console lines
// are collected and written by the loop as one block once its files are in place, so no line
// of the loop falls among them.  A run asked for while one goes waits its turn (at most
// SUMMARY_QUEUE; the same run asked again while it waits is not queued twice).
#pragma once

#include <cstddef>

#include "app/taps.h"

inline constexpr std::size_t SUMMARY_QUEUE = 4;

enum class SummaryKind { Day, All };

// Starts the thread; a run's end is told by writing to `wakeFd` (an eventfd or the write end of
// a pipe, non-blocking).  false when no thread could be made.
bool summariesStart(int wakeFd);

// Ends the run that goes after the tap it is at, drops the runs waiting and ends the thread.
// Harmless when it does not run.
void summariesStop();

// Asks for a run over the first `t.count` taps of `t`: compressData of `date` (Day) or
// compressDataAll (All).  Without the thread the run is made at once, its lines printed as it
// goes.  false when the queue is full (said on standard error).
bool summaryAsk(SummaryKind kind, const char* date, const TapTable& t);

// Writes the console lines of a run that ended (or of a run so long that its lines outgrew their
// room) to standard output, as one block.  Whether there were any.
bool summaryPrint();

// Whether a run goes or waits.
bool summaryBusy();
