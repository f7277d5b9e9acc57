#include "app/metering.h"

#include <array>
#include <cstdio>

#include "app/mqtt.h"
#include "app/tap_list.h"
#include "app/tap_log.h"
#include "app/timestamp.h"
#include "app/trace.h"

namespace {

constexpr int ZCL_HEADER_LEN = 7;  // bytes before the value in a Read Attributes Response
using ReplyHeader = std::array<uint8_t, ZCL_HEADER_LEN>;
constexpr ReplyHeader POWER_REPLY = {0x18, 0x11, 0x01, 0x00, 0x40, 0x00, 0x39};
constexpr ReplyHeader SUMMATION_REPLY = {0x18, 0x22, 0x01, 0x01, 0x40, 0x00, 0x25};
constexpr ReplyHeader TIME_REPLY = {0x18, 0x33, 0x01, 0x02, 0x40, 0x00, 0x23};
constexpr ReplyHeader TEMPERATURE_REPLY = {0x18, 0x44, 0x01, 0x03, 0x40, 0x00, 0x39};

uint8_t sendRequest(const uint8_t* ieee, const char* text) {
  // FF FE lets the command service take the tap's own address as the destination.
  static constexpr std::array<uint8_t, 2> FIND_SHORT = {0xFF, 0xFE};
  xbee_short_address(FIND_SHORT.data());
  return remote_at(ieee, text);
}

bool startsWith(const RxResult& rx, const ReplyHeader& h) {
  return bytecmp(rx.payload.data(), h.data(), ZCL_HEADER_LEN) == 0;
}

void traceFrame(const RxResult& rx, int rc) {
  printUAR2(rx, static_cast<uint8_t>(rc));
  std::printf("\n");
}

void heard(int32_t& flag) {
  if (flag < 0) flag = 0;
}

}  // namespace

uint8_t sendReadPower(const uint8_t* ieee) {
  return sendRequest(ieee, "ZC1414FD0C010400000011000040");
}
uint8_t sendReadPowerSummation(const uint8_t* ieee) {
  return sendRequest(ieee, "ZC1414FD0C010400000022000140");
}
uint8_t sendReadSummationTime(const uint8_t* ieee) {
  return sendRequest(ieee, "ZC1414FD0C010400000033000240");
}
uint8_t sendReadPowerTemprature(const uint8_t* ieee) {
  return sendRequest(ieee, "ZC1414FD0C010400000044000340");
}

void dispatchExplicitRx(const RxResult& rx, int rc, TapTable& t) {
  const uint8_t* src = rx.src_addr.data();
  const uint8_t* zcl = rx.zcl_header.data();
  const int h = indexZdoDevice(src, t.ieee, t.count);

  if (checkZclCmp(zcl, 0x00, 0x00, 0x0013, 0x0000) == 0 &&
      bytecmp(src, XBEE_ALL_ONES.data(), TAP_ADDR_SIZE) != 0) {
    const int slot = paringZdoDevice(src, t.ieee, t.count);
    if (slot == t.count) {
      pairedName(t.name.data() + slot * TAP_NAME_SIZE, slot + 1);
      ++t.count;
      mqttPaired(t, slot);
    }
    if (slot >= 0) t.flag[slot] = 0;
    return;
  }
  if (checkZclCmp(zcl, 0x00, 0x00, 0x8000, 0x0000) == 0) {
    if (h >= 0) {
      t.flag[h] = 0;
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
  const int number = h + 1;
  // A reply cut short after its header would decode bytes it never carried (the record's
  // zeros) as a reading, and a 0 Wh line in the log; it counts as a reply of no known format.
  const auto carries = [rc](int value_len) { return rc >= ZCL_HEADER_LEN + value_len; };
  if (startsWith(rx, POWER_REPLY) && carries(4)) {
    t.power[h] = zbByteFloat(value);
    heard(t.flag[h]);
    printDate();
    std::printf("Recieved from Tap %d Pow=%.0f[W]\n", number, t.power[h]);
    mqttReading(t, h, MqttValue::Power, t.power[h]);
  } else if (startsWith(rx, SUMMATION_REPLY) && carries(6)) {
    if (t.flag[h] > 0) {
      std::fprintf(stderr, "ERROR:Duplication Packets Input (Device=%d)\n", number);
      return;
    }
    t.flag[h] = 1;
    t.powSum[h] = zbByteUint(value, 6);
    printDate();
    std::printf("Recieved from Tap %d PowSum=%.0f[Wh]\n", number, t.powSum[h]);
    saveTapData(src, t.powSum[h], t.power[h], t.elapsed[h]);
    mqttReading(t, h, MqttValue::Energy, t.powSum[h]);
  } else if (startsWith(rx, TIME_REPLY) && carries(4)) {
    heard(t.flag[h]);
    printDate();
    t.elapsed[h] = zbByteUL(value, 4);
    std::printf("Recieved from Tap %d Time=%lu[sec]\n", number,
                static_cast<unsigned long>(t.elapsed[h]));
    mqttReading(t, h, MqttValue::Elapsed, t.elapsed[h]);
  } else if (startsWith(rx, TEMPERATURE_REPLY) && carries(4)) {
    heard(t.flag[h]);
    printDate();
    const double temperature = zbByteFloat(value);
    std::printf("Recieved from Tap %d Temp=%.0f\n", number, temperature);
    mqttReading(t, h, MqttValue::Temperature, temperature);
  } else {
    std::fprintf(stderr, "ERROR:Recieved Unknown Format (Device=%d)\n", number);
    traceFrame(rx, rc);
  }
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
  double mantissa = 1.0 + (b[0] + 256.0 * b[1] + 65536.0 * (b[2] & 0x7F)) / 8388608.0;
  int exponent = 2 * (b[3] & 0x7F) + (b[2] >> 7) - 127;
  for (; exponent > 0; --exponent) mantissa *= 2.0;
  for (; exponent < 0; ++exponent) mantissa /= 2.0;
  return mantissa;
}
