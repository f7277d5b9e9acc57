// Where the monitor's events go: each event is handed once to every sink in the list.
#pragma once

#include <array>
#include <cstddef>

#include "app/taps.h"

// Requests of joining: none, SINK_JOIN_OPEN as the J key, 1..254 open for that many seconds, 0
// close.
inline constexpr int SINK_JOIN_NONE = -1;
inline constexpr int SINK_JOIN_OPEN = 255;

// One receiver of events; a callback left nullptr is an event the sink does not take.
struct EventSink {
  void* ctx = nullptr;
  void (*reading)(void* ctx, const TapTable& t, int slot, ReadingId id, double value) = nullptr;
  void (*paired)(void* ctx, const TapTable& t, int slot) = nullptr;
  // The minute round, before the taps' flags age: a flag that is not 1 missed its energy round.
  void (*minuteRound)(void* ctx, const TapTable& t) = nullptr;
  void (*radio)(void* ctx, bool up) = nullptr;
  // Joining opened (by a key, a signal, the start or a sink's request) or closed (by the minute
  // tick, a request, or the end of a timed window).
  void (*joining)(void* ctx, bool open) = nullptr;
  void (*stop)(void* ctx) = nullptr;
  // Once a pass, on the main loop: what the sink asks of joining (SINK_JOIN_NONE for nothing).
  int (*pass)(void* ctx) = nullptr;
  // The answer to the sink's last request of joining: null for done, else why not.
  void (*joinAnswer)(void* ctx, const char* error) = nullptr;
  // Read end of a descriptor that is readable when the sink wants a pass now; -1 for none.  The
  // loop drains it.
  int wakeFd = -1;
};

inline constexpr std::size_t SINK_MAX = 4;

// Adds `s` to the list; false when the list is full.
bool sinkAdd(const EventSink& s);
// Empties the list.
void sinksClear();
// The sinks in the list, in the order they were added.
std::size_t sinkCount();
const EventSink& sinkAt(std::size_t i);

void sinksReading(const TapTable& t, int slot, ReadingId id, double value);
void sinksPaired(const TapTable& t, int slot);
void sinksMinuteRound(const TapTable& t);
void sinksRadio(bool up);
void sinksJoining(bool open);
void sinksStop();
// What the sinks asked of joining in this pass, the last that asked anything (every sink's pass
// runs); SINK_JOIN_NONE for nothing.
int sinksPass();
// Hands the answer to the request of joining to every sink.
void sinksJoinAnswer(const char* error);
