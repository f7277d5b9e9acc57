// The monitor's glue to the radio module: bringing it up with the monitor's settings and back to
// its own, the AT commands the readings go out with, and the serial device while the link is
// down (its node, a hang-up, the port closed for a new start).
#pragma once

#include <cstdint>

#include "xbee/xbee.h"

// Brings the module up on COM `port` (0 = search, or the link's device path) with the monitor's
// settings.  The count of frames cached by the closing wait; 0 at once when the module could not
// be brought up (xbee_start_failure tells why).
uint32_t initXBeePort(uint8_t port);

// API options 0, stack profile 0, stored.  The count of frames cached by the closing wait.
uint32_t xbeeMode();

// xbee_at(text), unchanged: 0x00 success, 0xFF failure.
uint8_t local_at(const char* text);

// xbee_rat(addr, text), unchanged: 0x00 success, 0xFF failure.
uint8_t remote_at(const uint8_t* addr, const char* text);

// The serial device's node is there (a pulled USB adapter, or a simulator's link, is missing).
bool devicePresent();

// A hung-up line never comes back by itself: the link goes down, so the loop reopens the port.
void lineHungUp();

// While the link is down, one step of bringing it back: at once when the device node has just
// come back (`deviceGone`, the last look's finding, is updated), else at the link's pace.  True
// when the port is open again and the module behind it is to be checked.
bool linkStepBack(bool& deviceGone);

// The module behind a port that is back lost its settings: the port is closed, for the module to
// be set up again as at start.
void portCloseForSetup();

// The module did not come up again: the port closed and the link down, tried again at the link's
// pace.
void portRetryLater();
