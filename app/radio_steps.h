// Exchanges with the radio module that the main loop drives a step at a time, so that no pass
// waits for the module: a command goes out, then its answer or its deadline ends the step, and
// the pauses between frames are deadlines too.  The frames and the pauses between them are those
// of the layer's blocking functions (joining, the module check, the module's set-up).
#pragma once

#include <array>
#include <cstdint>

#include "xbee/xbee.h"

// What a run does.
enum class RadioJob : uint8_t {
  None,
  Join,   // `arg` 255: open without limit; 0: closed (sent twice); 1..254: open for that long
  Check,  // the module still has the monitor's settings: result true when it has
  Setup,  // the port opened again and the module set up as at start: result true when it came up
};

struct RadioRun {
  RadioJob job = RadioJob::None;
  int arg = 0;
  bool answer = false;  // a sink asked for it and waits for the answer
  bool ended = false;   // the job has just ended with `result`, for the loop to act on
  bool result = false;  // the job did what it was asked (the module took it, or answered so)
  // The job's own.
  int stage = 0;
  int count = 0;
  bool answered = false;
  std::array<uint8_t, 8> address{};
  // The step under way: an answer with frame id `id` awaited (`asking`), or a pause, until
  // `until`.  `ok`, `value`: the last command's outcome and first data byte.
  bool asking = false;
  uint8_t id = 0;
  const char* text = "";
  Deadline until = Deadline(0);
  bool ok = false;
  std::array<uint8_t, 4> value{};
  // The module restarts: what it sends meanwhile is cleared away unread, so the line is not
  // read.
  bool mute = false;
};

// A job is under way (not yet ended).
bool radioBusy(const RadioRun& r);

// Starts `job` with `arg` and runs it to its first step.  When it ends, `ended` is set and `job`
// still names it, until the loop has taken the result (radioDone).
void radioStart(RadioRun& r, RadioJob job, int arg, bool answer = false);

// The ended job taken: the run is idle again.
void radioDone(RadioRun& r);

// Hands a received frame (a 128-byte receive buffer) to the step that waits for its answer: true
// when it was that answer, which the step takes.
bool radioTake(RadioRun& r, const uint8_t* frame);

// Ends the step whose deadline has passed and runs the job on.
void radioPoll(RadioRun& r);

// The end of the step under way; Deadline::never() when idle.
Deadline radioDeadline(const RadioRun& r);

// While the module is checked or set up, requests to the taps are not sent.
bool radioHoldsLine(const RadioRun& r);
