#include "xbee/port/clock.h"

#include <time.h>

#include "xbee/port/deadline.h"
#include "xbee/port/wait.h"

namespace {

int32_t wrap32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

}  // namespace

int32_t clock_ms() {
  return wrap32(mono_ms());
}

bool wait_millisec_passed(int32_t now, int32_t end) {
  // The wrapping difference stays right across both wraps of the 32-bit clock, and also when a
  // sleep overran its end: a plain now > end would end a wait at once whose end has wrapped.
  return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(end)) > 0;
}

int32_t wait_millisec(int32_t ms) {
  if (ms < 0) ms = 0;
  // The first instant at which the millisecond clock reads past its value at entry plus ms.
  const int64_t past = (mono_ms() + ms + 1) * NS_PER_MS;
  port_sleep(Deadline::at_ns(past));
  return clock_ms();
}

void wait_millisec_250() {}

uint32_t timera() {
  return static_cast<uint32_t>(clock_ms()) / 3;
}

uint32_t past_time(uint32_t t0) {
  return timera() - t0;
}

uint8_t time1s256() {
  return static_cast<uint8_t>(wall_now().sec);
}
