// The general layer against a module that answers: its start-up replies, the join watch, the
// delay that fills the frame cache, and the answers of remote modules to the remote I/O services.
// The line brings the fuzz input's front; the module's answers and the calls made are decided by
// bytes from its back (fake_serial.h).
//
// Byte 0 picks the path:
//   0: start-up as the monitor runs it (xbee_init, joining closed, the three settings, the
//      settling delay, the association query);
//   1: the join permit and the network queries, on a seconds counter that starts anywhere;
//   2: xbee_delay with a part-filled cache, then the cache drained through the dispatcher;
//   3: a series of remote I/O and settings calls, then whatever they cached drained.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fake_serial.h"
#include "xbee/compat.h"

namespace {

constexpr XbeeAddress REMOTE = {0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4, 0xA3, 0xC1};

uint8_t take(uint8_t otherwise = 0) {
  const int c = fake_serial_take();
  return c < 0 ? otherwise : static_cast<uint8_t>(c);
}

void check_cache() {
  if (CACHE_COUNTER > XBEE_CACHE_ENTRIES) __builtin_trap();
}

// Every frame left in the cache goes out through the dispatcher, oldest first.
void drain() {
  for (std::size_t i = 0; i < XBEE_CACHE_ENTRIES + 1 && CACHE_COUNTER > 0; ++i) {
    const uint8_t before = CACHE_COUNTER;
    RxResult rx{};
    const int rc = xbee_rx_call(&rx);
    if (rc < 0 || rc > 255 || rx.payload.back() != 0) __builtin_trap();
    if (CACHE_COUNTER != before - 1) __builtin_trap();
  }
  if (CACHE_COUNTER != 0) __builtin_trap();
}

void start_up() {
  const uint8_t port = take(1) % 12;
  const uint8_t result = xbee_init(port);
  // A start that fails says why; one that succeeds leaves no failure behind.
  if ((result == 0) != (xbee_start_failure() != XbeeStartFailure::None)) __builtin_trap();
  if (result == 0) return;
  if (DEVICE_TYPE != XBEE_ROLE_COORDINATOR && DEVICE_TYPE != XBEE_ROLE_ROUTER &&
      DEVICE_TYPE != XBEE_ROLE_END_DEVICE)
    __builtin_trap();
  xbee_atnj(0);
  xbee_at("ATAO01");
  xbee_at("ATZS02");
  xbee_at("ATWR");
  check_cache();
  const uint8_t before = CACHE_COUNTER;
  const uint32_t kept = xbee_delay(3000);
  if (kept != static_cast<uint32_t>(CACHE_COUNTER - before)) __builtin_trap();
  const int ai = xbee_atai();
  if (ai < -1 || ai > 255) __builtin_trap();
  drain();
}

void join() {
  // The counter may start near its wrap (a watch begun at 250 ends at 5).
  fake_serial_advance(take() * 1000u + take() * 4u);
  const uint8_t seconds = take(30);
  const XbeeAddress dest_before = ADR_DEST;
  const uint32_t start = fake_serial_now();
  const int r = xbee_atnj(seconds);
  const uint32_t spent = fake_serial_now() - start;
  if (r != 0 && r != 1 && r != 0x95 && r != -1) __builtin_trap();
  if (r == 1 && seconds > 9) __builtin_trap();
  if (r == -1 && seconds != 255) __builtin_trap();
  if (r == 0x95 && (seconds < 10 || seconds == 255)) __builtin_trap();
  if (r == 0x95 && ADR_DEST != ADR_FROM) __builtin_trap();
  if (r == 0 && seconds >= 10 && seconds != 255 && ADR_DEST != dest_before) __builtin_trap();
  // A watch ends by its time: at most its seconds and one more, plus the transactions around it
  // (each at most about 2.6 s) and the reads of the frames it drops.
  if (seconds >= 10 && seconds != 255 && spent > (seconds + 2u) * 1000u + 8000u + 2u * 4096u)
    __builtin_trap();
  check_cache();
  const int nc = xbee_atnc();
  if (nc < -1 || nc > 255) __builtin_trap();
  const int rnc = xbee_ratnc(REMOTE.data());
  if (rnc < -1 || rnc > 255) __builtin_trap();
  const int rnj = xbee_ratnj(REMOTE.data(), take());
  if (rnj != 0 && rnj != -1) __builtin_trap();
  const int ai = xbee_atai();
  if (ai < -1 || ai > 255) __builtin_trap();
  check_cache();
  drain();
}

void delay() {
  const uint8_t prefill = take() % (XBEE_CACHE_ENTRIES + 1);
  for (uint8_t i = 0; i < prefill; ++i) {
    CACHE_MEM[i].fill(0);
    CACHE_MEM[i][0] = 0x7E;
  }
  CACHE_COUNTER = prefill;
  const uint32_t ms = take() * 40u + take();
  const uint32_t start = fake_serial_now();
  const uint32_t kept = xbee_delay(ms);
  const uint32_t spent = fake_serial_now() - start;
  if (kept > XBEE_CACHE_ENTRIES - prefill) __builtin_trap();
  if (CACHE_COUNTER != prefill + kept) __builtin_trap();
  if (ms == 0 && (kept != 0 || spent != 0)) __builtin_trap();
  if (spent < ms) __builtin_trap();
  // The reads' own time aside, the delay is as long as asked.
  if (spent > ms + (ms / 100 + 1) * 1000u + fake_serial_left() + 4096u) __builtin_trap();
  drain();
}

void remote_io() {
  for (int step = 0; step < 8; ++step) {
    const int op = fake_serial_take();
    if (op < 0) break;
    const uint8_t a = take();
    const uint8_t b = take();
    switch (op % 16) {
      case 0: {
        const int mv = xbee_batt(REMOTE.data());
        if (mv < -1 || mv > 76676) __builtin_trap();
        break;
      }
      case 1: {
        const int d = xbee_gpio_config(REMOTE.data(), a, b);
        if (d < -1 || d > 255) __builtin_trap();
        break;
      }
      case 2: {
        const int d = xbee_gpio_init(REMOTE.data());
        if (d < -1 || d > 255) __builtin_trap();
        break;
      }
      case 3: {
        const int v = xbee_gpi(REMOTE.data(), a);
        if (v < -1 || v > 255) __builtin_trap();
        if (a != 255 && v > 1) __builtin_trap();
        break;
      }
      case 4: {
        const unsigned v = xbee_adc(REMOTE.data(), a);
        if (v > 0xFFFF) __builtin_trap();
        break;
      }
      case 5: {
        const uint8_t left = xbee_i2c_init(REMOTE.data());
        if (left > 3) __builtin_trap();
        break;
      }
      case 6: {
        std::array<uint8_t, 8> data{};
        for (auto& d : data) d = take();
        const uint8_t n = xbee_i2c_write(REMOTE.data(), a, data.data(), b % 9);
        if (n != 0 && n != b % 9) __builtin_trap();
        break;
      }
      case 7: {
        // Room for the asked count and a guard: the read must stay within what it was asked for.
        std::array<uint8_t, 12> buf{};
        buf.fill(0xA5);
        const uint8_t count = b % 9;
        const uint8_t n = xbee_i2c_read(REMOTE.data(), a, buf.data(), count);
        const uint8_t most = count == 0 ? 2 : count;
        if (n > most) __builtin_trap();
        for (std::size_t i = most; i < buf.size(); ++i)
          if (buf[i] != 0xA5) __builtin_trap();
        break;
      }
      case 8:
        xbee_force(REMOTE.data());
        xbee_batt_force(REMOTE.data());
        xbee_gpo(REMOTE.data(), a, b);
        break;
      case 9: {
        const int d = xbee_ratd_myaddress(REMOTE.data());
        if (d < -1 || d > 255) __builtin_trap();
        break;
      }
      case 10: {
        const int d = xbee_ping(REMOTE.data());
        if (d < -1 || d > 255) __builtin_trap();
        break;
      }
      case 11:
        xbee_end_device(REMOTE.data(), a, b, take());
        break;
      case 12: {
        std::array<uint8_t, 8> pan{};
        const int p = xbee_atop(pan.data());
        if (p < -1 || p > 0xFFFF) __builtin_trap();
        break;
      }
      case 13: {
        const int r = xbee_atvr();
        if (r != -1 && r != XBEE_ROLE_COORDINATOR && r != XBEE_ROLE_ROUTER &&
            r != XBEE_ROLE_END_DEVICE)
          __builtin_trap();
        break;
      }
      case 14: {
        const int r = xbee_atcb(a % 5);
        if (r != 0 && r != -1) __builtin_trap();
        break;
      }
      default: {
        std::array<char, 8> text{};
        for (std::size_t i = 0; i + 1 < text.size(); ++i) text[i] = static_cast<char>(take());
        xbee_uart(REMOTE.data(), text.data());
        break;
      }
    }
    check_cache();
  }
  drain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  xbee_reset_globals();
  fake_serial_feed(data + 1, size - 1);
  fake_serial_answer(true);
  switch (data[0] % 4) {
    case 0:
      start_up();
      break;
    case 1:
      join();
      break;
    case 2:
      delay();
      break;
    default:
      remote_io();
      break;
  }
  return 0;
}
