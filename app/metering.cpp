#include "app/metering.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "app/meter_check.h"
#include "app/sinks.h"
#include "app/tap_list.h"
#include "app/tap_log.h"
#include "app/timestamp.h"
#include "app/trace.h"
#include "xbee/port/deadline.h"

namespace {

constexpr int ZCL_HEADER_LEN = 7;  // bytes before the value in a Read Attributes Response

// The reply header of reading `r`: frame control, its sequence, Read Attributes Response, the
// attribute (little-endian), status success, the value's type.
bool startsWith(const RxResult& rx, const Reading& r) {
  const std::array<uint8_t, ZCL_HEADER_LEN> h = {0x18,
                                                 r.sequence,
                                                 0x01,
                                                 static_cast<uint8_t>(r.attribute & 0xFF),
                                                 static_cast<uint8_t>(r.attribute >> 8),
                                                 0x00,
                                                 r.zclType};
  return bytecmp(rx.payload.data(), h.data(), ZCL_HEADER_LEN) == 0;
}

uint8_t sendRequest(const uint8_t* ieee, const char* text) {
  // FF FE lets the command service take the tap's own address as the destination.
  static constexpr std::array<uint8_t, 2> FIND_SHORT = {0xFF, 0xFE};
  xbee_short_address(FIND_SHORT.data());
  return remote_at(ieee, text);
}

void traceFrame(const RxResult& rx, int rc) {
  printUAR2(rx, static_cast<uint8_t>(rc));
  std::printf("\n");
}

void heard(int32_t& flag) {
  if (flag < 0) flag = 0;
}

// Whether the summation `v` of tap `number` can be true (the first after a start is judged by
// the tap's log); a refused one is reported and leaves the basis as it was.
bool meterAccepts(Tap& tap, int number, double v, bool doubtful, int64_t nowMs) {
  MeterBasis& b = tap.meter;
  if (!b.looked) {
    const std::time_t now = appNow();
    meterFromLog(b, tapLogName(tap.ieee.data()).data(), now, nowMs);
  }
  const double was = b.wh;
  switch (meterJudge(b, v, nowMs, doubtful)) {
    case MeterVerdict::Take:
      return true;
    case MeterVerdict::Restart:
      printDate();
      std::printf("Meter of Tap %d started again: %.0f[Wh] after %.0f[Wh]\n", number, v, was);
      return true;
    case MeterVerdict::Falls:
      std::fprintf(stderr,
                   "ERROR:Summation Refused (Device=%d): %.0f[Wh] is below %.0f[Wh] taken last\n",
                   number, v, was);
      return false;
    case MeterVerdict::TooSteep:
      if (was < 0) {
        std::fprintf(stderr,
                     "ERROR:Summation Refused (Device=%d): %.0f[Wh] is more than %.0f[W] give in "
                     "a meter's life\n",
                     number, v, meter_power_max_w);
        return false;
      }
      std::fprintf(stderr,
                   "ERROR:Summation Refused (Device=%d): %.0f[Wh] rises from %.0f[Wh] faster than "
                   "%.0f[W] allow\n",
                   number, v, was, meter_power_max_w);
      return false;
  }
  return false;
}

// Energy closes a tap's round: once a round, logged with the tap's latest power and time.
void takeReading(TapTable& t, int h, const Reading& r, double v, bool doubtful) {
  Tap& tap = t.tap[static_cast<std::size_t>(h)];
  const int number = h + 1;
  if (r.id == ReadingId::Energy) {
    const int64_t nowMs = mono_ns() / NS_PER_MS;
    // Judged before the duplicate test, so that a refused reading does not close the round.
    if (!meterAccepts(tap, number, v, doubtful, nowMs)) return;
    if (tap.flag > 0) {
      std::fprintf(stderr, "ERROR:Duplication Packets Input (Device=%d)\n", number);
      return;
    }
    tap.flag = 1;
    meterTaken(tap.meter, v, nowMs);
  } else {
    heard(tap.flag);
  }
  // The page and the log keep these three; the others go to the console and the broker only.
  if (r.id == ReadingId::Power) tap.power = v;
  if (r.id == ReadingId::Energy) tap.powSum = v;
  if (r.id == ReadingId::Elapsed) tap.elapsed = static_cast<uint32_t>(v);
  tapAnswered(t, h, r.id);
  // The console, the log, then the broker and the web: the table is updated once, above.
  sinksReading(t, h, r.id, v);
}

}  // namespace

uint8_t sendReading(ReadingId id, const uint8_t* ieee) {
  return sendRequest(ieee, reading(id).request);
}

uint8_t sendReadPower(const uint8_t* ieee) {
  return sendReading(ReadingId::Power, ieee);
}
uint8_t sendReadPowerSummation(const uint8_t* ieee) {
  return sendReading(ReadingId::Energy, ieee);
}
uint8_t sendReadSummationTime(const uint8_t* ieee) {
  return sendReading(ReadingId::Elapsed, ieee);
}
uint8_t sendReadPowerTemprature(const uint8_t* ieee) {
  return sendReading(ReadingId::Temperature, ieee);
}

void dispatchExplicitRx(const RxResult& rx, int rc, TapTable& t) {
  const uint8_t* src = rx.src_addr.data();
  const uint8_t* zcl = rx.zcl_header.data();
  const int h = indexZdoDevice(src, t);

  if (checkZclCmp(zcl, 0x00, 0x00, 0x0013, 0x0000) == 0 &&
      bytecmp(src, XBEE_ALL_ONES.data(), TAP_ADDR_SIZE) != 0) {
    // Any node can send the bytes of an announcement as its data: one found inside a damaged
    // frame would add a tap to the list for good.
    if (rx.doubtful) {
      std::fprintf(stderr,
                   "ERROR:Announcement inside a damaged frame not paired "
                   "(%02X%02X%02X%02X %02X%02X%02X%02X)\n",
                   src[0], src[1], src[2], src[3], src[4], src[5], src[6], src[7]);
      return;
    }
    std::array<char, TAP_NAME_SIZE> name{};
    freePairedName(t, name.data());
    // A new tap is in the table at once; it is reported, here or once its line is on the disk
    // (pairingSynced), only then.
    bool reported = true;
    const int count = t.count;
    const int slot = paringZdoDeviceLater(src, t, name.data(), reported);
    if (slot == count && reported) sinksPaired(t, slot);
    if (slot >= 0) t.tap[static_cast<std::size_t>(slot)].flag = 0;
    return;
  }
  if (checkZclCmp(zcl, 0x00, 0x00, 0x8000, 0x0000) == 0) {
    if (h >= 0) {
      t.tap[static_cast<std::size_t>(h)].flag = 0;
    } else {
      std::fprintf(stderr, "ERROR:Data from Unregistered Device\n");
    }
    return;
  }
  if (h < 0 || checkZclCmp(zcl, 0x14, 0x14, 0xFD0C, 0x0104) != 0) {
    traceFrame(rx, rc);
    return;
  }

  const uint8_t* value = rx.payload.data() + ZCL_HEADER_LEN;
  // A reply cut short after its header would decode bytes it never carried (the record's
  // zeros) as a reading, and a 0 Wh line in the log; it counts as a reply of no known format.
  for (const Reading& r : READINGS) {
    if (!startsWith(rx, r) || rc < ZCL_HEADER_LEN + r.valueLen) continue;
    takeReading(t, h, r, r.decode(value), rx.doubtful);
    return;
  }
  std::fprintf(stderr, "ERROR:Recieved Unknown Format (Device=%d)\n", h + 1);
  traceFrame(rx, rc);
}

int checkZclCmp(const uint8_t* zcl, int src_ep, int dst_ep, int cluster, int profile) {
  if (getZclEndpointSource(zcl) != src_ep) return -1;
  if (getZclEndpointDestination(zcl) != dst_ep) return -1;
  if (getZclCluster(zcl) != cluster) return -1;
  if (getZclProfile(zcl) != profile) return -1;
  return 0;
}

int getZclEndpointSource(const uint8_t* zcl) {
  return zcl[0];
}
int getZclEndpointDestination(const uint8_t* zcl) {
  return zcl[1];
}
int getZclCluster(const uint8_t* zcl) {
  return zcl[2] * 256 + zcl[3];
}
int getZclProfile(const uint8_t* zcl) {
  return zcl[4] * 256 + zcl[5];
}

double zbByteUint(const uint8_t* b, int n) {
  double v = 0.0;
  for (int i = n - 1; i >= 0; --i) v = v * 256.0 + b[i];
  return v;
}

uint32_t zbByteUL(const uint8_t* b, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) + b[i];
  return v;
}

double zbByteFloat(const uint8_t* b) {
  return decodeFloat(b);
}
