// Received-frame dispatcher.
#pragma once

#include <cstdint>

#include "xbee/link/link.h"
#include "xbee/types.h"

// Each function without a link argument works on the default link (xbee_default_link): its
// cache, ADR_FROM and error record.

// Delivers the oldest cached frame, or reads one from the port, into `result`.  Returns a value
// by frame type (command status, modem status, payload length, ...); 0 when nothing was
// delivered, `frame_type` then being 0.
int xbee_rx_call(RxResult* result);
int xbee_rx_call(XbeeLink& link, RxResult* result);

// Frame type when it is one of 0x88 0x8A 0x90 0x91 0x92 0x94 0x95 0x97 (recording the source of
// the addressed ones in ADR_FROM), else 0 with "ERR:xbee_from" and the type in the error record.
uint8_t xbee_from_acum(const uint8_t* frame);
uint8_t xbee_from_acum(XbeeLink& link, const uint8_t* frame);

// Digital input summary of an I/O sample frame (0x92), or -1.
int xbee_gpi_acum(const uint8_t* frame);
int xbee_gpi_acum(XbeeLink& link, const uint8_t* frame);

// First data byte of a receive frame (0x90, 0x91), else 0 with "ERR:xbee_uart mode".
uint8_t xbee_uart_acum(const uint8_t* frame);
uint8_t xbee_uart_acum(XbeeLink& link, const uint8_t* frame);

// Supply voltage in millivolts from a raw reading: (high*256+low) * 1.17f, truncated.
int xbee_batt_acum(uint8_t high, uint8_t low);

// xbee_rx_call on a frame already in hand, without I/O: resets `result`, checks the frame
// (128-byte receive buffer) with xbee_from_acum and decodes it.  Same result as xbee_rx_call.
// Only bytes the frame carried (up to its length, at most 124) are read; fields beyond keep
// their start values.
int xbee_rx_decode(const uint8_t* frame, RxResult* result);
int xbee_rx_decode(XbeeLink& link, const uint8_t* frame, RxResult* result);

// Sets every field of `result` to its start value.
void xbee_rx_reset(RxResult* result);
