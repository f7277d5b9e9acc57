#include "xbee/port/clock.h"

#include <time.h>

#include <cerrno>

namespace {

constexpr int64_t NS_PER_MS = 1000000;

int64_t monotonic_ms64() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / NS_PER_MS;
}

int32_t wrap32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

void sleep_until_ms(int64_t ms) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ms / 1000);
  t.tv_nsec = static_cast<long>((ms % 1000) * NS_PER_MS);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

}  // namespace

int32_t clock_ms() {
  return wrap32(monotonic_ms64());
}

bool wait_millisec_passed(int32_t now, int32_t end) {
  // The wrapping difference stays right across both wraps of the 32-bit clock, and also when a
  // sleep overran its end: a plain now > end would end a wait at once whose end has wrapped.
  return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(end)) > 0;
}

int32_t wait_millisec(int32_t ms) {
  if (ms < 0) ms = 0;
  int64_t start = monotonic_ms64();
  int32_t end = wrap32(start + ms);
  // The first instant at which the clock reads past the end.
  int64_t target = start + ms + 1;
  for (;;) {
    sleep_until_ms(target);
    int64_t now = monotonic_ms64();
    if (wait_millisec_passed(wrap32(now), end)) return wrap32(now);
    target = now + 1;
  }
}

void wait_millisec_250() {}

uint32_t timera() {
  return static_cast<uint32_t>(clock_ms()) / 3;
}

uint32_t past_time(uint32_t t0) {
  return timera() - t0;
}

uint8_t time1s256() {
  return static_cast<uint8_t>(time(nullptr));
}
