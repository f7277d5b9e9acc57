// Module settings and diagnostics.
#pragma once

#include <cstdint>

#include "xbee/link/link.h"

// Local destination address ("ATDH", "ATDL").  1 when both succeeded, else 0.
uint8_t xbee_atd(const uint8_t* address);
uint8_t xbee_atd(XbeeLink& link, const uint8_t* address);

// Remote's destination set to `address`; returns the remote's device type byte, or -1.
int xbee_ratd(const uint8_t* remote, const uint8_t* address);
int xbee_ratd(XbeeLink& link, const uint8_t* remote, const uint8_t* address);

// As xbee_ratd with the local module's own address.
int xbee_ratd_myaddress(const uint8_t* remote);
int xbee_ratd_myaddress(XbeeLink& link, const uint8_t* remote);

// Firmware role (0x21, 0x23, 0x29) stored in DEVICE_TYPE, or -1.
int xbee_atvr();
int xbee_atvr(XbeeLink& link);

// Commissioning button pressed 1, 2 or 4 times.  0 on success, else -1.
int xbee_atcb(uint8_t presses);
int xbee_atcb(XbeeLink& link, uint8_t presses);

// Operating PAN ids: the 64-bit one into `pan` (8 bytes), the 16-bit one as result, or -1.
int xbee_atop(uint8_t* pan);
int xbee_atop(XbeeLink& link, uint8_t* pan);

// Link encryption on with `key` (at most 16 characters; never printed or logged).
// 1 already on, 0 turned on, -1 failure.
int xbee_atee_on(const char* key);
int xbee_atee_on(XbeeLink& link, const char* key);

// Link encryption off.  1 already off, 0 turned off, -1 failure.
int xbee_atee_off();
int xbee_atee_off(XbeeLink& link);

// Reachability of a remote module: its device type byte, or -1.
int xbee_ping(const uint8_t* remote);
int xbee_ping(XbeeLink& link, const uint8_t* remote);

// Sleep and sampling settings of a remote end device.  Bit set of the steps that failed.
uint8_t xbee_end_device(const uint8_t* remote, uint8_t sleep, uint8_t sample, uint8_t pin_wake);
uint8_t xbee_end_device(XbeeLink& link, const uint8_t* remote, uint8_t sleep, uint8_t sample,
                        uint8_t pin_wake);
