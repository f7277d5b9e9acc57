// Reads a remote XBee module's supply voltage, a digital input and its three analogue inputs
// over the local module, and prints them.
//
//   remote_sensor PORT ADDRESS
//     PORT     a device path (/dev/ttyUSB0) or a COM number (1 = /dev/ttyS0)
//     ADDRESS  the remote module's 64-bit address, 16 hexadecimal digits
//
// The local module must already run API firmware in API mode 1.  Pins that are not yet
// inputs of the kind read are switched over (digital input DIO4, analogue inputs AD1..AD3),
// which the remote keeps until it is reset.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xbee/xbee.h"

namespace {

bool parse_address(const char* text, uint8_t* out) {
  if (std::strlen(text) != 16) return false;
  for (int i = 0; i < 8; ++i) {
    char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
    char* end = nullptr;
    const long v = std::strtol(pair, &end, 16);
    if (end != pair + 2) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

bool open_port(const char* arg) {
  if (std::strchr(arg, '/') != nullptr) return sci_init_path(arg) != 0;
  const int com = std::atoi(arg);
  return com >= 1 && com <= 64 && sci_init(static_cast<uint8_t>(com)) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  XbeeAddress remote{};
  if (argc != 3 || !parse_address(argv[2], remote.data())) {
    std::fprintf(stderr,
                 "usage: %s PORT ADDRESS\n  PORT: device path or COM number\n"
                 "  ADDRESS: 16 hex digits, e.g. 0013A20011223344\n",
                 argc > 0 ? argv[0] : "remote_sensor");
    return 2;
  }
  if (!open_port(argv[1])) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  int failures = 0;

  const int mv = xbee_batt(remote.data());
  if (mv < 0) {
    std::printf("supply voltage: no answer\n");
    ++failures;
  } else {
    std::printf("supply voltage: %d mV\n", mv);
  }

  const int dio4 = xbee_gpi(remote.data(), 4);
  if (dio4 < 0) {
    std::printf("DIO4: no answer\n");
    ++failures;
  } else {
    std::printf("DIO4: %s\n", dio4 != 0 ? "high" : "low");
  }

  for (uint8_t port = 1; port <= 3; ++port) {
    const unsigned count = xbee_adc(remote.data(), port);
    if (count == 0xFFFF) {
      std::printf("AD%u: no answer\n", port);
      ++failures;
      continue;
    }
    // The type-0 conversion turns AD1's counts into millivolts: hand it this reading there.
    RxResult reading{};
    reading.analog[1] = static_cast<int32_t>(count);
    std::printf("AD%u: %u counts, %.0f mV\n", port, count, xbee_sensor_result(&reading, 0));
  }

  const int inputs = xbee_gpi(remote.data(), 255);
  if (inputs >= 0) std::printf("digital inputs DIO0..DIO7: 0x%02X\n", inputs);
  return failures == 0 ? 0 : 1;
}
