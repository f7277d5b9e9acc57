// Remote serial output: ZigBee data frames for a remote module's serial port.
#pragma once

#include <cstdint>

#include "xbee/link/link.h"

uint8_t xbee_putch(char c);  // 1 when sent, else 0
uint8_t xbee_putch(XbeeLink& link, char c);
uint8_t xbee_putstr(const char* text);  // characters sent (at most 46), 0 when none or not sent
uint8_t xbee_putstr(XbeeLink& link, const char* text);
uint8_t xbee_disp_hex(uint8_t v);
uint8_t xbee_disp_hex(XbeeLink& link, uint8_t v);
uint8_t xbee_disp_1(unsigned v);
uint8_t xbee_disp_1(XbeeLink& link, unsigned v);
uint8_t xbee_disp_2(unsigned v);
uint8_t xbee_disp_2(XbeeLink& link, unsigned v);
uint8_t xbee_disp_3(unsigned v);
uint8_t xbee_disp_3(XbeeLink& link, unsigned v);
uint8_t xbee_disp_5(unsigned v);
uint8_t xbee_disp_5(XbeeLink& link, unsigned v);
uint8_t xbee_uart(const uint8_t* addr, const char* text);  // PACKET_ID after the send, or 0
uint8_t xbee_uart(XbeeLink& link, const uint8_t* addr, const char* text);
uint8_t xbee_bytes(const uint8_t* addr, const uint8_t* data, uint8_t n);  // PACKET_ID or 0
uint8_t xbee_bytes(XbeeLink& link, const uint8_t* addr, const uint8_t* data, uint8_t n);
