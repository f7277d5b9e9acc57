// Command transactions, the error record and the frame cache.
#pragma once

#include <cstdint>

#include "xbee/link/link.h"

// Sends `text` with the `n` parameter bytes held in `buf` (at least 128 bytes) and polls up to 10
// times for the answer of the expected type with this frame id.  1 when it came with status 0;
// `buf` then holds the answer frame.  Other frames go to the cache.  On failure: 1000 ms pause
// (none while the link is down), ERR_CODE / ERR_LOG set, 0.
uint8_t xbee_tx_rx(const char* text, uint8_t* buf, uint8_t n);
uint8_t xbee_tx_rx(XbeeLink& link, const char* text, uint8_t* buf, uint8_t n);

// What a failed transaction records, without its pause: ERR_CODE `code` and the ERR_LOG text
// for it and `text`'s command letters.  For callers that run the exchange in steps of their own.
void xbee_record_failure(XbeeLink& link, const char* text, uint8_t code);

// Reporter: levels 0..2 silent, 3 and up one line on standard error, 4 and up then 500 ms pause.
// The link's form stamps the line with the link's seconds and clock and pauses on its clock.
void xbee_log(uint8_t level, const char* text, uint32_t value);
void xbee_log(XbeeLink& link, uint8_t level, const char* text, uint32_t value);

// Puts a received frame (128-byte buffer) into the frame cache for the dispatcher.  A frame the
// dispatcher would drop anyway (transmit status, types it does not decode) takes no place; a
// full cache drops it.  It keeps whether the frame read last was doubtful.  1 when it was cached.
uint8_t xbee_cache_put(const uint8_t* buf);
uint8_t xbee_cache_put(XbeeLink& link, const uint8_t* buf);

// Takes the oldest cached frame into `buf` (128 bytes): 1 when there was one, else 0.
// `doubtful`, when given, tells whether it was found inside a frame that failed.
uint8_t xbee_cache_take(XbeeLink& link, uint8_t* buf, bool* doubtful = nullptr);

// One line on standard error with what the link dropped since the start (the link's counters):
// "link dropped: N bad checksum, N bad length or type, N cut short, N noise bytes, N for a full
// cache".
void xbee_print_counters();
void xbee_print_counters(const XbeeLink& link);

// Empties the frame cache.
void xbee_clear_cache();
void xbee_clear_cache(XbeeLink& link);
