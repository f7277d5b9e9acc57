// Where the monitor's events go: each event is handed once to every sink in the list.  A reading
// goes first to the two sinks that stand in every list, the console's line and the tap's log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "app/taps.h"

// Requests of joining: none, SINK_JOIN_OPEN as the J key, 1..254 open for that many seconds, 0
// close.
inline constexpr int SINK_JOIN_NONE = -1;
inline constexpr int SINK_JOIN_OPEN = 255;

// A request of the tap list from a sink: rename a tap or remove it.  `id` names the tap by its
// address (16 hex digits, either case) or by its name.
enum class TapRequestKind { Rename, Remove };
inline constexpr std::size_t TAP_REQUEST_TEXT = 32;  // bytes of `id` or `to` with the NUL
struct TapRequest {
  TapRequestKind kind = TapRequestKind::Rename;
  std::array<char, TAP_REQUEST_TEXT> id{};
  std::array<char, TAP_REQUEST_TEXT> to{};  // the new name (Rename)
  uint32_t ticket = 0;                      // the sink's own mark, handed back with the answer
};

// One receiver of events; a callback left nullptr is an event the sink does not take.
struct EventSink {
  void* ctx = nullptr;
  void (*reading)(void* ctx, const TapTable& t, int slot, ReadingId id, double value) = nullptr;
  void (*paired)(void* ctx, const TapTable& t, int slot) = nullptr;
  // Tap `slot` of `t` now bears its new name; `was` is the old one.
  void (*renamed)(void* ctx, const TapTable& t, int slot, const char* was) = nullptr;
  // The tap `gone` was in slot `slot`; the taps after it are one slot up in `t` now.
  void (*removed)(void* ctx, const TapTable& t, int slot, const Tap& gone) = nullptr;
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
  // On the main loop: the sink's next request of the tap list into `req`; false for none.
  bool (*tapRequest)(void* ctx, TapRequest& req) = nullptr;
  // The answer to that request: null for done, else why not.
  void (*tapAnswer)(void* ctx, const TapRequest& req, const char* error) = nullptr;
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

// "Recieved from Tap N <shownAs>=V<shownUnit>" on the console; an energy reading's line in the
// tap's log (saveTapData with the tap's energy, power and elapsed time in `t`); then every sink.
void sinksReading(const TapTable& t, int slot, ReadingId id, double value);
void sinksPaired(const TapTable& t, int slot);
void sinksRenamed(const TapTable& t, int slot, const char* was);
void sinksRemoved(const TapTable& t, int slot, const Tap& gone);
void sinksMinuteRound(const TapTable& t);
void sinksRadio(bool up);
void sinksJoining(bool open);
void sinksStop();
// What the sinks asked of joining in this pass, the last that asked anything (every sink's pass
// runs); SINK_JOIN_NONE for nothing.
int sinksPass();
// Hands the answer to the request of joining to every sink.
void sinksJoinAnswer(const char* error);
// The next waiting request of the tap list of any sink into `req`, and in `sink` the sink that
// asked; false when none waits.
bool sinksTapRequest(TapRequest& req, std::size_t& sink);
// Hands the answer to a request to the sink `sink` that asked it.
void sinkTapAnswer(std::size_t sink, const TapRequest& req, const char* error);
