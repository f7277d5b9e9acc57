// Local and remote AT command service and the destination state.
#pragma once

#include <cstdint>

#include "xbee/link/link.h"

// ADR_DEST = addr, SADR_DEST = FF FE.
void xbee_address(const uint8_t* addr);
void xbee_address(XbeeLink& link, const uint8_t* addr);

// SADR_DEST = addr (2 bytes); ADR_DEST unchanged.
void xbee_short_address(const uint8_t* addr);
void xbee_short_address(XbeeLink& link, const uint8_t* addr);

// Copies ADR_FROM into `out` (8 bytes).
void xbee_from(uint8_t* out);
void xbee_from(XbeeLink& link, uint8_t* out);

// Converts pairs of hex digits (0-9, A-F) of `text` from index `start` into `buf` (128 bytes).
// Returns the number of bytes written.
uint8_t text2hex4data(uint8_t* buf, const char* text, uint8_t start);

// Runs a command text ("AT..", "RAT..", "TX..", "ZC..") for `addr` (all ones = local module).
// 0x00 on success, 0xFF on failure.
uint8_t xbee_rat(const uint8_t* addr, const char* text);
uint8_t xbee_rat(XbeeLink& link, const uint8_t* addr, const char* text);

// Sends a remote AT command without awaiting an answer.  The frame id drawn, or 0.
uint8_t xbee_rat_force(const uint8_t* addr, const char* text);
uint8_t xbee_rat_force(XbeeLink& link, const uint8_t* addr, const char* text);

// xbee_rat with the all-ones address.
uint8_t xbee_at(const char* text);
uint8_t xbee_at(XbeeLink& link, const char* text);

// Sends the query `text` ("AT.." for the local module, "RAT.." for the destination) without
// parameters.  The first byte of the answer's value, or -1 when it was not answered with
// status 0.
int xbee_query_byte(const char* text);
int xbee_query_byte(XbeeLink& link, const char* text);

// Sends `text` with one parameter byte, or with two (MSB first).  1 when answered with status 0.
uint8_t xbee_send_u8(const char* text, uint8_t value);
uint8_t xbee_send_u8(XbeeLink& link, const char* text, uint8_t value);
uint8_t xbee_send_u16(const char* text, unsigned value);
uint8_t xbee_send_u16(XbeeLink& link, const char* text, unsigned value);
