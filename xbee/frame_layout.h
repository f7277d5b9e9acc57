// The API frames of the module, named once: frame types, where the fields of each answer sit
// in a received frame buffer, and what a transmitted frame leaves for data in each form.
// Offsets count from the start byte: [0] 0x7E, [1..2] length, [3] frame type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xbee/types.h"

// Frame types, sent and received.
enum XbeeFrameType : uint8_t {
  XBEE_FRAME_AT = 0x08,                  // local AT command
  XBEE_FRAME_AT_QUEUED = 0x09,           // local AT command, applied later
  XBEE_FRAME_TX = 0x10,                  // transmit request
  XBEE_FRAME_EXPLICIT_TX = 0x11,         // explicit addressing command (ZCL)
  XBEE_FRAME_REMOTE_AT = 0x17,           // remote AT command
  XBEE_FRAME_AT_RESPONSE = 0x88,         // answer to a local AT command
  XBEE_FRAME_MODEM_STATUS = 0x8A,        // modem status report
  XBEE_FRAME_TX_STATUS = 0x8B,           // transmit status
  XBEE_FRAME_RECEIVE = 0x90,             // received data
  XBEE_FRAME_EXPLICIT_RECEIVE = 0x91,    // received data with endpoints, cluster and profile
  XBEE_FRAME_IO_SAMPLE = 0x92,           // I/O data sample
  XBEE_FRAME_SENSOR_READ = 0x94,         // sensor reading
  XBEE_FRAME_NODE_ID = 0x95,             // node identification (a device joined)
  XBEE_FRAME_REMOTE_AT_RESPONSE = 0x97,  // answer to a remote AT command
  XBEE_FRAME_EXTENDED_STATUS = 0x98,     // modem status with verbose detail (secure joining)
  XBEE_FRAME_OTA_STATUS = 0xA0,          // over-the-air firmware update status
  XBEE_FRAME_ROUTE_RECORD = 0xA1,        // route record indicator
  XBEE_FRAME_AUTHENTICATED = 0xA2,       // device authenticated indicator
  XBEE_FRAME_MANY_TO_ONE = 0xA3,         // many-to-one route request indicator
  XBEE_FRAME_REGISTER_STATUS = 0xA4,     // register joining device status
  XBEE_FRAME_JOIN_NOTIFICATION = 0xA5,   // join notification status
  XBEE_FRAME_BLE_UNLOCK = 0xAC,          // Bluetooth unlock response
  XBEE_FRAME_RELAY_OUTPUT = 0xAD,        // user data relay output
  XBEE_FRAME_SECURE_SESSION = 0xAE,      // secure session response
};

// The escaped API mode (AP=2): inside a frame these bytes go out as XBEE_ESCAPE and the byte
// XOR XBEE_ESCAPE_XOR, so a delimiter on the line always starts a frame.
inline constexpr uint8_t XBEE_ESCAPE = 0x7D;
inline constexpr uint8_t XBEE_ESCAPE_XOR = 0x20;
constexpr bool xbee_escaped_byte(uint8_t b) {
  return b == 0x7E || b == 0x7D || b == 0x11 || b == 0x13;
}

// Every frame.
inline constexpr uint8_t XBEE_START = 0x7E;  // the start delimiter
inline constexpr std::size_t XBEE_POS_START = 0;
inline constexpr std::size_t XBEE_POS_LENGTH = 1;  // two bytes, MSB first
inline constexpr std::size_t XBEE_POS_DATA = 3;    // what the length counts, the type first
inline constexpr std::size_t XBEE_POS_TYPE = XBEE_POS_DATA;
inline constexpr std::size_t XBEE_POS_FRAME_ID = 4;  // in the forms that carry one

// Local AT answer (0x88).
inline constexpr std::size_t XBEE_POS_AT_NAME = 5;  // two letters
inline constexpr std::size_t XBEE_POS_AT_STATUS = 7;
inline constexpr std::size_t XBEE_POS_AT_VALUE = 8;

// Modem status (0x8A).
inline constexpr std::size_t XBEE_POS_MODEM_STATUS = 4;

// Remote AT answer (0x97).
inline constexpr std::size_t XBEE_POS_REMOTE_SOURCE = 5;  // 64-bit, then 16-bit at +8
inline constexpr std::size_t XBEE_POS_REMOTE_NAME = 15;
inline constexpr std::size_t XBEE_POS_REMOTE_STATUS = 17;
inline constexpr std::size_t XBEE_POS_REMOTE_VALUE = 18;

// Received frames without a frame id (0x90..0x95): the source comes first.
inline constexpr std::size_t XBEE_POS_RX_SOURCE = 4;  // 64-bit, then 16-bit at +8
inline constexpr std::size_t XBEE_POS_RX_OPTIONS = 14;

// Receive (0x90): the data follows the options.
inline constexpr std::size_t XBEE_POS_RX_DATA = 15;

// Explicit receive (0x91): endpoints, cluster and profile come between source and options.
inline constexpr std::size_t XBEE_POS_EXPLICIT_HEADER = 14;  // six bytes
inline constexpr std::size_t XBEE_POS_EXPLICIT_OPTIONS = 20;
inline constexpr std::size_t XBEE_POS_EXPLICIT_DATA = 21;

// I/O sample (0x92): the number of samples, then one sample.  An "IS" answer (0x97) carries
// the same two parts as its value.
inline constexpr std::size_t XBEE_POS_IO_COUNT = 15;
inline constexpr std::size_t XBEE_POS_IO_SAMPLE = 16;

// The fields of a sample, counted from its first byte.  The digital sample is left out when
// the digital mask is all zero, and each analogue sample whose mask bit is clear.
inline constexpr std::size_t XBEE_SAMPLE_DIGITAL_MASK = 0;  // two bytes, MSB first
inline constexpr std::size_t XBEE_SAMPLE_ANALOG_MASK = 2;
inline constexpr std::size_t XBEE_SAMPLE_DIGITAL = 3;  // two bytes
inline constexpr std::size_t XBEE_SAMPLE_ANALOG = 5;   // two bytes for each channel

// Sensor read (0x94): the 1-Wire sensor byte, four A/D values, then the temperature.
inline constexpr std::size_t XBEE_POS_SENSOR_AD = 16;  // four words, MSB first
inline constexpr std::size_t XBEE_POS_SENSOR_TEMPERATURE = 24;

// Node identification (0x95): what the joined node tells about itself follows the options.
inline constexpr std::size_t XBEE_POS_NODE_INFO = 15;
// Its device type, where a node identifier of one character puts it.
inline constexpr std::size_t XBEE_POS_NODE_ROLE = 29;

// Bytes a frame spends outside its data: the start byte, the two length bytes and the checksum.
inline constexpr std::size_t XBEE_FRAME_OVERHEAD = 4;

// Frame data bytes before the parameters or data, by form: type and id, then the form's fields.
inline constexpr std::size_t XBEE_FIELDS_AT = 2 + 2;                     // letters
inline constexpr std::size_t XBEE_FIELDS_REMOTE_AT = 2 + 8 + 2 + 1 + 2;  // address, options
inline constexpr std::size_t XBEE_FIELDS_TX = 2 + 8 + 2 + 2;             // radius, options
inline constexpr std::size_t XBEE_FIELDS_EXPLICIT_TX = 2 + 8 + 2;        // the rest is the caller's

// Route record (0xA1): the source, the options, then the count of the 16-bit addresses that
// follow.
inline constexpr std::size_t XBEE_POS_ROUTE_COUNT = 15;
inline constexpr std::size_t XBEE_ROUTE_FIXED = XBEE_POS_ROUTE_COUNT + 1 - XBEE_POS_DATA;

// Whether `length` data bytes (the type among them) fit a frame of `type` as the module sends
// it: false for a type the module does not send and for a length its fields cannot have.  Every
// type the module sends out of its serial port is here, so that a frame of any of them is taken
// whole and what its data holds is never read as a frame of its own.
constexpr bool xbee_frame_fits(uint8_t type, std::size_t length) {
  constexpr std::size_t RF_MAX = 255;        // RF data of one receive frame, at most
  constexpr std::size_t SOURCE = 1 + 8 + 2;  // the type, a 64-bit and a 16-bit address
  std::size_t least = 0;
  std::size_t most = 0;
  switch (type) {
    case XBEE_FRAME_AT_RESPONSE:  // type, id, letters, status, value
      least = 5;
      most = XBEE_RX_LENGTH_MAX;
      break;
    case XBEE_FRAME_MODEM_STATUS:
      least = most = 2;
      break;
    case XBEE_FRAME_TX_STATUS:  // type, id, network address, retries, delivery, discovery
      least = most = 7;
      break;
    case XBEE_FRAME_RECEIVE:
      least = XBEE_POS_RX_DATA - XBEE_POS_DATA;
      most = least + RF_MAX;
      break;
    case XBEE_FRAME_EXPLICIT_RECEIVE:
      least = XBEE_POS_EXPLICIT_DATA - XBEE_POS_DATA;
      most = least + RF_MAX;
      break;
    case XBEE_FRAME_IO_SAMPLE:  // the count and masks, then a digital sample (2 bytes), four
                                // analogue ones and the supply (2 bytes each)
      least = XBEE_POS_IO_SAMPLE + XBEE_SAMPLE_DIGITAL - XBEE_POS_DATA;
      most = least + 12;
      break;
    case XBEE_FRAME_SENSOR_READ:
      least = most = XBEE_POS_SENSOR_TEMPERATURE + 2 - XBEE_POS_DATA;
      break;
    case XBEE_FRAME_NODE_ID:  // addresses, an identifier of up to 20 characters and its NUL,
                              // parent, role, event, profile, maker; device type and RSSI
      least = XBEE_POS_NODE_INFO - XBEE_POS_DATA + 2 + 8 + 1 + 2 + 1 + 1 + 2 + 2;
      most = least + 20 + 4 + 1;
      break;
    case XBEE_FRAME_REMOTE_AT_RESPONSE:
      least = XBEE_POS_REMOTE_VALUE - XBEE_POS_DATA;
      most = XBEE_RX_LENGTH_MAX;
      break;
    case XBEE_FRAME_EXTENDED_STATUS:  // status, then detail of its own length
    case XBEE_FRAME_BLE_UNLOCK:       // step, then the step's data
    case XBEE_FRAME_SECURE_SESSION:
      least = 2;
      most = XBEE_RX_LENGTH_MAX;
      break;
    case XBEE_FRAME_RELAY_OUTPUT:  // the source interface, then the data
      least = 2;
      most = least + RF_MAX;
      break;
    case XBEE_FRAME_OTA_STATUS:  // source, options, message type, block, target (64-bit)
      least = most = SOURCE + 1 + 1 + 1 + 8;
      break;
    case XBEE_FRAME_ROUTE_RECORD:  // source, options, count, two bytes per address
      least = XBEE_ROUTE_FIXED;
      most = XBEE_RX_LENGTH_MAX;
      if ((length - least) % 2 != 0) return false;
      break;
    case XBEE_FRAME_AUTHENTICATED:  // source, status
    case XBEE_FRAME_MANY_TO_ONE:    // source, a reserved byte
      least = most = SOURCE + 1;
      break;
    case XBEE_FRAME_REGISTER_STATUS:  // id, status
      least = most = 3;
      break;
    case XBEE_FRAME_JOIN_NOTIFICATION:  // parent, the new node's 16-bit and 64-bit, status
      least = most = 1 + 2 + 2 + 8 + 1;
      break;
    default:
      return false;
  }
  return length >= least && length <= most;
}

// A route record's address count must agree with its length.
constexpr bool xbee_route_record_agrees(std::size_t length, uint8_t count) {
  return length == XBEE_ROUTE_FIXED + 2 * std::size_t{count};
}

// What one transmit frame leaves for parameter or data bytes in a form.
constexpr uint8_t xbee_data_max(std::size_t fields) {
  return static_cast<uint8_t>(XBEE_TX_FRAME_MAX - XBEE_FRAME_OVERHEAD - fields);
}
