// The layer's state under its fixed names, for programs written against them: references into
// the default link (xbee_default_link) and the default serial port (xbee_default_port), with
// every public function of the layer (xbee/xbee.h).  The layer itself and the monitor work on
// the instances and never include this header.
#pragma once

#include <termios.h>

#include <array>
#include <cstdint>

#include "xbee/xbee.h"

inline uint8_t& PACKET_ID = xbee_default_link.packet_id;
inline std::array<uint8_t, 8>& ADR_DEST = xbee_default_link.dest;
inline std::array<uint8_t, 2>& SADR_DEST = xbee_default_link.dest_short;
inline std::array<uint8_t, 8>& ADR_FROM = xbee_default_link.from;
inline uint8_t& DEVICE_TYPE = xbee_default_link.device_type;
inline std::array<char, XBEE_ERR_LOG_SIZE>& ERR_LOG = xbee_default_link.err_log;
inline uint8_t& ERR_CODE = xbee_default_link.err_code;
inline std::array<XbeeRxBuf, XBEE_CACHE_ENTRIES>& CACHE_MEM = xbee_default_link.cache;
inline uint8_t& CACHE_COUNTER = xbee_default_link.cache_count;
inline XbeeCounters& xbee_counters = xbee_default_link.counters;
inline bool& xbee_link_down_flag = xbee_default_link.down;
inline int32_t& xbee_link_retry_ms = xbee_default_link.retry_ms;

inline int& xbeeComFd = xbee_default_port.fd;  // descriptor of the open device, negative when none
inline struct termios& oldtio = xbee_default_port.saved;  // the device's settings before the open
inline uint8_t& xbee_com_port = xbee_default_port.com_port;  // COM number last opened, 0 before any
// Device path given instead of a COM number; empty when none was given.
inline std::array<char, XBEE_PATH_MAX>& xbee_com_path = xbee_default_port.path;
