// Console traces of frames that are not turned into readings.
#pragma once

#include <cstdint>

#include "xbee/xbee.h"

// Prints the text of a receive-options byte as a line.
int print_packet(uint8_t options);

// The "recieved UAR2 AO=1" trace: source (8 bytes), network address (2), ZCL header (6), receive
// options and the first `n` payload bytes.
int printUartParm(const uint8_t* src, const uint8_t* src_short, const uint8_t* zcl_header,
                  uint8_t options, const uint8_t* payload, uint8_t n);

// printUartParm of the record's fields; `n` is cut to the payload's size.
int printUAR2(const RxResult& rx, uint8_t n);

// The "recieved MODEM Status" trace with the status text.
int printMODE_MODM(uint8_t status);

// The "recieved UNKNOWN" trace: the receive call's result (low 8 bits) and the status byte.
int printUNKNOWN(uint8_t mode, uint8_t status);
