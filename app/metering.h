// ZCL metering requests to the taps and the handling of every explicit receive frame.
#pragma once

#include <cstdint>

#include "app/radio.h"
#include "app/taps.h"

// Read Attributes requests on cluster 0xFD0C to the tap at `ieee` (8 bytes), sent without waiting:
// power 0x4000, energy 0x4001, elapsed time 0x4002, temperature 0x4003.  0 sent, 0xFF not.
uint8_t sendReadPower(const uint8_t* ieee);
// The request of reading `id` (its row of READINGS) to the tap at `ieee`; as the four above.
uint8_t sendReading(ReadingId id, const uint8_t* ieee);
uint8_t sendReadPowerSummation(const uint8_t* ieee);
uint8_t sendReadSummationTime(const uint8_t* ieee);
uint8_t sendReadPowerTemprature(const uint8_t* ieee);

// Handles one frame of type 0x91 (`rc` is the receive call's result, the payload length):
// pairing, address responses, the four readings into `t`, everything else traced.
void dispatchExplicitRx(const RxResult& rx, int rc, TapTable& t);

// 0 when the 6-byte ZCL header has these endpoints, cluster and profile, else -1.
int checkZclCmp(const uint8_t* zcl, int src_ep, int dst_ep, int cluster, int profile);

int getZclEndpointSource(const uint8_t* zcl);       // byte 0
int getZclEndpointDestination(const uint8_t* zcl);  // byte 1
int getZclCluster(const uint8_t* zcl);              // bytes 2..3, MSB first
int getZclProfile(const uint8_t* zcl);              // bytes 4..5, MSB first

// Little-endian unsigned integer of `n` bytes (0 for n <= 0), in floating point.
double zbByteUint(const uint8_t* b, int n);

// Little-endian unsigned integer of `n` bytes kept in 32 bits (0 for n <= 0).
uint32_t zbByteUL(const uint8_t* b, int n);

// Magnitude of the little-endian single-precision value at b[0..3] (the sign is not applied).
double zbByteFloat(const uint8_t* b);
