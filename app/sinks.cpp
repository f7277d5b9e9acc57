#include "app/sinks.h"

namespace {

std::array<EventSink, SINK_MAX> g_sinks{};
std::size_t g_count = 0;

}  // namespace

bool sinkAdd(const EventSink& s) {
  if (g_count == g_sinks.size()) return false;
  g_sinks[g_count++] = s;
  return true;
}

void sinksClear() {
  g_count = 0;
}

std::size_t sinkCount() {
  return g_count;
}

const EventSink& sinkAt(std::size_t i) {
  return g_sinks[i];
}

void sinksReading(const TapTable& t, int slot, ReadingId id, double value) {
  for (std::size_t i = 0; i < g_count; ++i)
    if (g_sinks[i].reading) g_sinks[i].reading(g_sinks[i].ctx, t, slot, id, value);
}

void sinksPaired(const TapTable& t, int slot) {
  for (std::size_t i = 0; i < g_count; ++i)
    if (g_sinks[i].paired) g_sinks[i].paired(g_sinks[i].ctx, t, slot);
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
