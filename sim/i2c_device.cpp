/*
 * Plays the device end of a two-wire bus as a state machine driven by changes of the clock and
 * data levels. Bits are taken in on rising clock edges, and falling edges move the state on and
 * change what the device puts on SDA. A start leads to an address byte, then to writes into or
 * reads from memory; a special start leads to a command and a measurement, whose wait is advanced
 * by sim_i2c_sample. All state lives in SimI2cDevice.
 */
#include "sim/i2c_device.h"

namespace {

// The device can only pull SDA low or let go of it, so a 1 bit is sent by releasing the line.
void present_bit(SimI2cDevice& d) {
  d.pull_sda = ((d.out >> d.bit) & 1) == 0;
}

uint8_t next_out(SimI2cDevice& d) {
  if (!d.sending_measurement) return d.memory[d.index % kSimI2cMemory];
  if (d.index == 0) return static_cast<uint8_t>(d.measurement >> 8);
  if (d.index == 1) return static_cast<uint8_t>(d.measurement);
  // Past the two result bytes, all ones leave the line released.
  return 0xFF;
}

void start_send(SimI2cDevice& d) {
  d.state = SimI2cBus::send;
  d.out = next_out(d);
  d.bit = 7;
  present_bit(d);
}

void begin_receive(SimI2cDevice& d, SimI2cBus state) {
  d.state = state;
  d.shift = 0;
  d.bits = 0;
}

void end_ack(SimI2cDevice& d) {
  // Released before the switch, because start_send may have to pull the line again for a 0 bit.
  d.pull_sda = false;
  switch (d.after_ack) {
    case SimI2cBus::data:
      begin_receive(d, SimI2cBus::data);
      break;
    case SimI2cBus::send:
      d.sending_measurement = false;
      // A read starts at memory index 0, wherever an earlier write stopped.
      d.index = 0;
      start_send(d);
      break;
    case SimI2cBus::measuring:
      d.state = SimI2cBus::measuring;
      d.waited = 0;
      break;
    default:
      d.state = SimI2cBus::idle;
  }
}

void acknowledge(SimI2cDevice& d, bool ack, SimI2cBus next) {
  d.pull_sda = ack;
  d.state = SimI2cBus::ack;
  d.after_ack = next;
}

void byte_received(SimI2cDevice& d) {
  const uint8_t b = d.shift;
  switch (d.state) {
    case SimI2cBus::address:
      // Bit 0 is the direction and is left out of the comparison: with address 0x40, byte 0x41
      // reads and 0x40 writes.
      if (d.no_ack || (b & 0xFE) != (d.address & 0xFE)) {
        d.state = SimI2cBus::idle;
      } else if (b & 1) {
        acknowledge(d, true, SimI2cBus::send);
      } else {
        d.index = 0;
        d.written.clear();
        acknowledge(d, true, SimI2cBus::data);
      }
      break;
    case SimI2cBus::data:
      d.memory[d.index % kSimI2cMemory] = b;
      if (d.written.size() < kSimI2cWrittenMax) d.written.push_back(b);
      ++d.index;
      // `index` has already moved on, so nack_byte counts from 1: with 2, the second byte is
      // refused, though it is stored.
      acknowledge(d, !d.no_ack && d.index != d.nack_byte, SimI2cBus::data);
      break;
    case SimI2cBus::command:
      // Commands carry the address bits 000 in front of five command bits.
      if (d.no_ack || b > 0x1F) {
        d.state = SimI2cBus::idle;
      } else {
        acknowledge(d, true, SimI2cBus::measuring);
      }
      break;
    default:
      break;
  }
}

void clock_edge(SimI2cDevice& d, bool rising, bool sda) {
  if (rising) {
    if (d.state == SimI2cBus::address || d.state == SimI2cBus::data ||
        d.state == SimI2cBus::command) {
      d.shift = static_cast<uint8_t>((d.shift << 1) | (sda ? 1 : 0));
      ++d.bits;
    } else if (d.state == SimI2cBus::master_ack) {
      d.master_acked = !sda;
    }
    return;
  }
  switch (d.state) {
    case SimI2cBus::address:
    case SimI2cBus::data:
    case SimI2cBus::command:
      // The clock also falls right after a start, with no bits in yet; only the fall after the
      // eighth bit ends a byte.
      if (d.bits == 8) byte_received(d);
      break;
    case SimI2cBus::ack:
      end_ack(d);
      break;
    case SimI2cBus::send:
      if (d.bit == 0) {
        d.pull_sda = false;
        // Stays false unless the master holds SDA low at the next rising edge; without that
        // acknowledgement sending ends.
        d.master_acked = false;
        d.state = SimI2cBus::master_ack;
      } else {
        --d.bit;
        present_bit(d);
      }
      break;
    case SimI2cBus::master_ack:
      if (d.master_acked) {
        ++d.index;
        start_send(d);
      } else {
        d.state = SimI2cBus::idle;
      }
      break;
    default:
      break;
  }
}

// SDA moved while SCL is high: a start or a stop condition.
void data_edge(SimI2cDevice& d, bool rising) {
  // A start is obeyed in every state, so a repeated start drops whatever was under way.
  if (!rising) {
    begin_receive(d, SimI2cBus::address);
    d.pull_sda = false;
    return;
  }
  // Start, one clock with SDA low, stop: the transmission start of sensors that take a
  // command byte instead of an address.
  if (d.state == SimI2cBus::address && d.bits == 1 && d.shift == 0) {
    begin_receive(d, SimI2cBus::command);
    return;
  }
  d.state = SimI2cBus::idle;
  d.pull_sda = false;
}

}  // namespace

bool sim_i2c_pulls_sda(const SimI2cDevice& d) {
  // hold_sda keeps the line low whatever the state machine does.
  return d.pull_sda || d.hold_sda;
}

// If both levels change in one call, it counts as a clock edge with the new SDA level, not as a
// start or stop.
void sim_i2c_lines(SimI2cDevice& d, bool scl0, bool sda0, bool scl1, bool sda1) {
  if (scl1 != scl0) {
    clock_edge(d, scl1, sda1);
  } else if (sda1 != sda0 && scl1) {
    data_edge(d, sda1);
  }
}

void sim_i2c_sample(SimI2cDevice& d) {
  if (d.state != SimI2cBus::measuring) return;
  // With ready_after 3, three calls wait and the fourth signals ready.
  if (d.waited < d.ready_after) {
    ++d.waited;
    return;
  }
  // Set before next_out, which otherwise would pick a byte from memory.
  d.sending_measurement = true;
  d.index = 0;
  d.state = SimI2cBus::send;
  d.out = next_out(d);
  d.bit = 7;
  d.pull_sda = true;  // the ready signal, also the result's top bit (always 0)
}
