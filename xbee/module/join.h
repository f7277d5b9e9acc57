// Network join permit and network state queries.
#pragma once

#include <cstdint>

#include "xbee/link/link.h"

// Sets the join time: 0 closes, 1..9 open for a moment, 10..254 watch for a joining device,
// 255 opens without limit.  0 on failure or a watch without a find, 1 for 0..9, 0x95 for a find,
// -1 for 255.
int xbee_atnj(uint8_t seconds);
int xbee_atnj(XbeeLink& link, uint8_t seconds);

// Remote join time.  -1 when the remote command succeeded, else 0.
int xbee_ratnj(const uint8_t* address, uint8_t seconds);
int xbee_ratnj(XbeeLink& link, const uint8_t* address, uint8_t seconds);

// Children the local module still accepts, or -1.
int xbee_atnc();
int xbee_atnc(XbeeLink& link);

// Children a remote module still accepts, or -1.
int xbee_ratnc(const uint8_t* address);
int xbee_ratnc(XbeeLink& link, const uint8_t* address);

// The local association indication (0 when the network is up), or -1.
int xbee_atai();
int xbee_atai(XbeeLink& link);
