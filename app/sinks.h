// Where the monitor's events go: each event is handed once to every sink in the list.
#pragma once

#include <array>
#include <cstddef>

#include "app/taps.h"

// One receiver of events; a callback left nullptr is an event the sink does not take.
struct EventSink {
  void* ctx = nullptr;
  void (*reading)(void* ctx, const TapTable& t, int slot, ReadingId id, double value) = nullptr;
  void (*paired)(void* ctx, const TapTable& t, int slot) = nullptr;
  // The minute round, before the taps' flags age: a flag that is not 1 missed its energy round.
  void (*minuteRound)(void* ctx, const TapTable& t) = nullptr;
  void (*radio)(void* ctx, bool up) = nullptr;
  void (*stop)(void* ctx) = nullptr;
  // Once a pass, on the main loop: 1 when the sink asks for joining to be opened (as the J key).
  int (*pass)(void* ctx) = nullptr;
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
void sinksStop();
// 1 when any sink asked for joining in this pass (every sink's pass runs).
int sinksPass();
