/*
 * Prints received frames as labelled text blocks under a shared ruled heading. A UAR2 record
 * passes through a length limit to the field printer, which ends its status line with the
 * receive-options text. Modem status has its own text table, while the unknown trace reuses the
 * receive-options one. Public functions return the result of their last print, not a total.
 */
#include "app/trace.h"

#include <cstdio>

namespace {

// Matches the whole byte, not single bits: 0x21 has its own text, but 0x03 gets the default
// although 0x01 and 0x02 are both listed.
const char* optionsText(uint8_t v) {
  switch (v) {
    case 0x01:
      return "Packet Acknowledged";
    case 0x02:
      return "Packet was a broadcast packet";
    case 0x20:
      return "Packet encrypted with APS encryption";
    case 0x21:
      return "Encrypted Acknowledged packet";
    case 0x22:
      return "Encrypted broadcast packet";
    case 0x41:
      return "Acknowledged from an end device";
    case 0x42:
      return "Broadcast from an end device";
    case 0x60:
      return "Encrypted from an end device";
    case 0x61:
      return "Encrypted Ack from an end device";
    case 0x62:
      return "Encrypted Broadcast from end device";
    default:
      return "Recieved Unknown Packet";
  }
}

const char* modemText(uint8_t v) {
  switch (v) {
    case 0x00:
      return "Hardware Reset";
    case 0x01:
      return "Watchdog timer reset";
    case 0x02:
      return "Joined network";
    case 0x03:
      return "Disassociated";
    case 0x06:
      return "Coordicator started";
    default:
      return "Unknown";
  }
}

int title(const char* what) {
  return std::printf("\n--------------------\nrecieved %s\n--------------------\n", what);
}

}  // namespace

int print_packet(uint8_t options) {
  return std::printf("%s\n", optionsText(options));
}

int printUartParm(const uint8_t* src, const uint8_t* src_short, const uint8_t* zcl_header,
                  uint8_t options, const uint8_t* payload, uint8_t n) {
  title("UAR2 AO=1");
  std::printf("from   :");
  for (int i = 0; i < 4; ++i) lcd_disp_hex(src[i]);
  lcd_putch(' ');
  for (int i = 4; i < 8; ++i) lcd_disp_hex(src[i]);
  lcd_putch(' ');
  lcd_disp_hex(src_short[0]);
  lcd_disp_hex(src_short[1]);
  lcd_putch('\n');
  std::printf("endpt  :%02X to %02X\n", zcl_header[0], zcl_header[1]);
  // High byte first: 0x01 and 0x04 give 1 * 256 + 4, printed as 0104.
  std::printf("Cluster:%04X\n", zcl_header[2] * 256 + zcl_header[3]);
  std::printf("Profile:%04X\n", zcl_header[4] * 256 + zcl_header[5]);
  // No line end here, as print_packet finishes the line.
  std::printf("status :%02X ", options);
  print_packet(options);
  std::printf("data   :");
  for (int i = 0; i < n; ++i) std::printf("%02X ", payload[i]);
  return std::printf("\n");
}

int printUAR2(const RxResult& rx, uint8_t n) {
  // Keeps the byte loop in printUartParm inside the payload. The cast loses nothing, since the
  // size is below n here and so under 255.
  if (n > rx.payload.size()) n = static_cast<uint8_t>(rx.payload.size());
  return printUartParm(rx.src_addr.data(), rx.src_short.data(), rx.zcl_header.data(), rx.status,
                       rx.payload.data(), n);
}

int printMODE_MODM(uint8_t status) {
  title("MODEM Status");
  std::printf("status :%02X ", status);
  return std::printf("%s\n", modemText(status));
}

int printUNKNOWN(uint8_t mode, uint8_t status) {
  title("UNKNOWN");
  std::printf("mode   :%02X\n", mode);
  std::printf("status :%02X ", status);
  return print_packet(status);
}
