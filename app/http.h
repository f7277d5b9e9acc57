// The monitor's web side: a dashboard, a JSON API and Prometheus metrics over HTTP, and with
// --http-commands joining, renaming and removing taps.  Without --http every function here does
// nothing.
//
// The main loop never serves a request: the sink's hooks copy what they are told into this
// module's own state under a mutex, and a thread of its own runs the server and answers from
// that copy and from the tap logs.
#pragma once

#include "app/sinks.h"
#include "app/taps.h"

// Reads the HTTP option at argv[i], if it is one: `taken` is how many arguments it took (1 or 2),
// 0 when argv[i] is no HTTP option.  False when it is refused (one "EXIT:" line on stderr
// printed).
bool httpOption(int argc, const char* const* argv, int i, int& taken);

// After the options: true when they fit together, false with an "EXIT:" line when not (commands
// without --http, or without a token in VANTOR_HTTP_TOKEN).
bool httpOptionsDone();

// True when --http was given.
bool httpEnabled();

// Starts the server for the taps of `t`: its line "HTTP server on http://ADDR:PORT/" on
// standard output, or an "ERROR:" line on standard error when it cannot listen (the monitor runs
// on without it).  The sink to add, which stops the server at the loop's stop.
EventSink httpStart(const TapTable& t);

// Stops the server (also done by the sink's stop); harmless when it is not running.
void httpStop();
