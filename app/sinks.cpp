/*
 * Fans each monitor event out to a fixed-size list of sinks, in the order they were added,
 * skipping a sink whose callback for that event is null. Readings pass through the two standing
 * sinks first, which take no room in that list. Traffic also runs back: the loop collects joining
 * requests and tap requests from the sinks, then returns the answers through the same list.
 */
#include "app/sinks.h"

#include <cstdio>

#include "app/tap_log.h"
#include "app/timestamp.h"

namespace {

void consoleReading(void* /*ctx*/, const TapTable& /*t*/, int slot, ReadingId id, double value) {
  const Reading& r = reading(id);
  printDate();
  std::printf("Recieved from Tap %d %s=%.0f%s\n", slot + 1, r.shownAs, value, r.shownUnit);
}

// Energy closes a tap's round: its line in the log, with the tap's latest power and time.
void logReading(void* /*ctx*/, const TapTable& t, int slot, ReadingId id, double /*value*/) {
  if (id != ReadingId::Energy) return;
  const Tap& tap = t.tap[static_cast<std::size_t>(slot)];
  saveTapData(tap.ieee.data(), tap.powSum, tap.power, tap.elapsed);
}

// In every list, first and in this order: a reading is on the console and in the log before any
// sink that announces it hears of it.
constexpr std::array<EventSink, 2> STANDING = {
    {{.reading = consoleReading}, {.reading = logReading}}};

std::array<EventSink, SINK_MAX> g_sinks{};
std::size_t g_count = 0;

}  // namespace

bool sinkAdd(const EventSink& sink) {
  if (g_count == g_sinks.size()) return false;
  g_sinks[g_count++] = sink;
  return true;
}

// The old entries stay in the array but are out of reach, since g_count bounds each loop; what
// their `ctx` points to is not freed.
void sinksClear() {
  g_count = 0;
}

std::size_t sinkCount() {
  return g_count;
}

// `i` must be below sinkCount(); it is not checked here.
const EventSink& sinkAt(std::size_t i) {
  return g_sinks[i];
}

void sinksReading(const TapTable& t, int slot, ReadingId id, double value) {
  for (const EventSink& sink : STANDING) sink.reading(sink.ctx, t, slot, id, value);
  for (std::size_t i = 0; i < g_count; ++i)
    if (g_sinks[i].reading) g_sinks[i].reading(g_sinks[i].ctx, t, slot, id, value);
}

void sinksPaired(const TapTable& t, int slot) {
  for (std::size_t i = 0; i < g_count; ++i)
    if (g_sinks[i].paired) g_sinks[i].paired(g_sinks[i].ctx, t, slot);
}

void sinksRenamed(const TapTable& t, int slot, const char* was) {
  for (std::size_t i = 0; i < g_count; ++i)
    if (g_sinks[i].renamed) g_sinks[i].renamed(g_sinks[i].ctx, t, slot, was);
}

void sinksRemoved(const TapTable& t, int slot, const Tap& gone) {
  for (std::size_t i = 0; i < g_count; ++i)
    if (g_sinks[i].removed) g_sinks[i].removed(g_sinks[i].ctx, t, slot, gone);
}

void sinksMinuteRound(const TapTable& t) {
  for (std::size_t i = 0; i < g_count; ++i)
    if (g_sinks[i].minuteRound) g_sinks[i].minuteRound(g_sinks[i].ctx, t);
}

void sinksRadio(bool up) {
  for (std::size_t i = 0; i < g_count; ++i)
    if (g_sinks[i].radio) g_sinks[i].radio(g_sinks[i].ctx, up);
}

void sinksJoining(bool open) {
  for (std::size_t i = 0; i < g_count; ++i)
    if (g_sinks[i].joining) g_sinks[i].joining(g_sinks[i].ctx, open);
}

void sinksStop() {
  for (std::size_t i = 0; i < g_count; ++i)
    if (g_sinks[i].stop) g_sinks[i].stop(g_sinks[i].ctx);
}

int sinksPass() {
  int join = SINK_JOIN_NONE;
  for (std::size_t i = 0; i < g_count; ++i) {
    // A request does not end the loop, so later sinks still get their pass. With answers 60, 0 and
    // SINK_JOIN_NONE the result is 0.
    if (!g_sinks[i].pass) continue;
    const int asked = g_sinks[i].pass(g_sinks[i].ctx);
    if (asked != SINK_JOIN_NONE) join = asked;
  }
  return join;
}

void sinksJoinAnswer(const char* error) {
  for (std::size_t i = 0; i < g_count; ++i)
    if (g_sinks[i].joinAnswer) g_sinks[i].joinAnswer(g_sinks[i].ctx, error);
}

// The scan restarts at the first sink on each call and stops at the first request, so earlier
// sinks take precedence.
bool sinksTapRequest(TapRequest& req, std::size_t& sink) {
  for (std::size_t i = 0; i < g_count; ++i) {
    if (!g_sinks[i].tapRequest || !g_sinks[i].tapRequest(g_sinks[i].ctx, req)) continue;
    sink = i;
    return true;
  }
  return false;
}

void sinkTapAnswer(std::size_t sink, const TapRequest& req, const char* error) {
  // The index may be out of range if the list was emptied since the request; the answer is then
  // dropped.
  if (sink < g_count && g_sinks[sink].tapAnswer)
    g_sinks[sink].tapAnswer(g_sinks[sink].ctx, req, error);
}
