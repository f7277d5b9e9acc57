#include "sim/remote_module.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

constexpr std::size_t kMaxRemotes = 8;
constexpr std::size_t kDioCount = 16;
constexpr std::size_t kMemorySize = 16;
constexpr std::size_t kSerialMax = 1 << 20;  // far beyond any test; keeps a runaway sender bounded
constexpr std::size_t kWrittenMax = 255;
constexpr uint8_t kScl = 11;  // DIO11 (P1)
constexpr uint8_t kSda = 12;  // DIO12 (P2)

using Addr = std::array<uint8_t, 8>;
using Bytes = std::vector<uint8_t>;

// Where the device is in a transfer.  Bits are taken on SCL rising edges; the device changes
// SDA only after a falling edge, as a real bus slave does.
enum class Bus : uint8_t {
  Idle,       // waiting for a start condition
  Address,    // receiving the address byte
  Data,       // receiving write data
  Command,    // receiving a measurement command after the transmission start
  Ack,        // ninth clock of a received byte; the device may be pulling SDA low
  Send,       // shifting a byte out
  MasterAck,  // ninth clock of a sent byte: the master acknowledges or not
  Measuring,  // converting; SDA released until ready
};

struct I2cDevice {
  uint8_t address = 0x80;
  bool no_ack = false;
  uint8_t nack_byte = 0;
  bool hold_sda = false;
  uint8_t ready_after = 0;
  uint16_t measurement = 0x0686;
  std::array<uint8_t, kMemorySize> memory{};
  Bytes written;

  Bus state = Bus::Idle;
  Bus after_ack = Bus::Idle;
  bool pull_sda = false;
  bool master_acked = false;
  bool sending_measurement = false;
  uint8_t shift = 0;
  uint8_t bits = 0;
  uint8_t bit = 0;     // bit being sent, 7..0
  uint8_t out = 0;     // byte being sent
  uint8_t index = 0;   // bytes taken or sent in this transfer
  uint8_t waited = 0;  // forced samples seen while measuring
};

struct Remote {
  Addr addr{};
  uint16_t my = 0;
  std::array<uint8_t, kDioCount> pin{};  // function 0..5 by DIO number
  uint16_t inputs = 0xFFFF;
  std::array<uint16_t, 4> adc{0x0100, 0x0200, 0x0300, 0x0380};
  uint16_t supply = 0x0A3D;
  uint32_t dd = 0x00030000;
  uint16_t vr = 0x23A7;
  uint32_t dh = 0, dl = 0;
  uint16_t ic = 0, ir = 0, st = 0x1388, sp = 0x0020;
  uint8_t sm = 0, nj = 0xFF, nc = 0x0E;
  Bytes serial;
  std::string sink;
  I2cDevice i2c;
};

std::array<Remote, kMaxRemotes> remotes;
std::size_t remote_count = 0;

bool configurable(uint8_t dio) {
  return dio <= 7 || (dio >= 10 && dio <= 12);
}

Remote* find(const uint8_t* addr) {
  if (addr == nullptr) return nullptr;
  for (std::size_t i = 0; i < remote_count; ++i)
    if (std::equal(remotes[i].addr.begin(), remotes[i].addr.end(), addr)) return &remotes[i];
  return nullptr;
}

// ---- I2C bus ----

bool scl_level(const Remote& r) {
  return r.pin[kScl] != 4;
}
bool sda_level(const Remote& r) {
  return r.pin[kSda] != 4 && !r.i2c.pull_sda && !r.i2c.hold_sda;
}

void present_bit(I2cDevice& d) {
  d.pull_sda = ((d.out >> d.bit) & 1) == 0;
}

uint8_t next_out(I2cDevice& d) {
  if (!d.sending_measurement) return d.memory[d.index % kMemorySize];
  if (d.index == 0) return static_cast<uint8_t>(d.measurement >> 8);
  if (d.index == 1) return static_cast<uint8_t>(d.measurement);
  return 0xFF;
}

void start_send(I2cDevice& d) {
  d.state = Bus::Send;
  d.out = next_out(d);
  d.bit = 7;
  present_bit(d);
}

void begin_receive(I2cDevice& d, Bus state) {
  d.state = state;
  d.shift = 0;
  d.bits = 0;
}

void end_ack(I2cDevice& d) {
  d.pull_sda = false;
  switch (d.after_ack) {
    case Bus::Data:
      begin_receive(d, Bus::Data);
      break;
    case Bus::Send:
      d.sending_measurement = false;
      d.index = 0;
      start_send(d);
      break;
    case Bus::Measuring:
      d.state = Bus::Measuring;
      d.waited = 0;
      break;
    default:
      d.state = Bus::Idle;
  }
}

void acknowledge(I2cDevice& d, bool ack, Bus next) {
  d.pull_sda = ack;
  d.state = Bus::Ack;
  d.after_ack = next;
}

void byte_received(I2cDevice& d) {
  const uint8_t b = d.shift;
  switch (d.state) {
    case Bus::Address:
      if (d.no_ack || (b & 0xFE) != (d.address & 0xFE)) {
        d.state = Bus::Idle;
      } else if (b & 1) {
        acknowledge(d, true, Bus::Send);
      } else {
        d.index = 0;
        d.written.clear();
        acknowledge(d, true, Bus::Data);
      }
      break;
    case Bus::Data:
      d.memory[d.index % kMemorySize] = b;
      if (d.written.size() < kWrittenMax) d.written.push_back(b);
      ++d.index;
      acknowledge(d, !d.no_ack && d.index != d.nack_byte, Bus::Data);
      break;
    case Bus::Command:
      // Commands carry the address bits 000 in front of five command bits.
      if (d.no_ack || b > 0x1F) {
        d.state = Bus::Idle;
      } else {
        acknowledge(d, true, Bus::Measuring);
      }
      break;
    default:
      break;
  }
}

void clock_edge(I2cDevice& d, bool rising, bool sda) {
  if (rising) {
    if (d.state == Bus::Address || d.state == Bus::Data || d.state == Bus::Command) {
      d.shift = static_cast<uint8_t>((d.shift << 1) | (sda ? 1 : 0));
      ++d.bits;
    } else if (d.state == Bus::MasterAck) {
      d.master_acked = !sda;
    }
    return;
  }
  switch (d.state) {
    case Bus::Address:
    case Bus::Data:
    case Bus::Command:
      if (d.bits == 8) byte_received(d);
      break;
    case Bus::Ack:
      end_ack(d);
      break;
    case Bus::Send:
      if (d.bit == 0) {
        d.pull_sda = false;
        d.master_acked = false;
        d.state = Bus::MasterAck;
      } else {
        --d.bit;
        present_bit(d);
      }
      break;
    case Bus::MasterAck:
      if (d.master_acked) {
        ++d.index;
        start_send(d);
      } else {
        d.state = Bus::Idle;
      }
      break;
    default:
      break;
  }
}

// SDA moved while SCL is high: a start or a stop condition.
void data_edge(I2cDevice& d, bool rising) {
  if (!rising) {
    begin_receive(d, Bus::Address);
    d.pull_sda = false;
    return;
  }
  // Start, one clock with SDA low, stop: the transmission start of sensors that take a
  // command byte instead of an address.
  if (d.state == Bus::Address && d.bits == 1 && d.shift == 0) {
    begin_receive(d, Bus::Command);
    return;
  }
  d.state = Bus::Idle;
  d.pull_sda = false;
}

// A forced sample stands for the passing of time: the conversion finishes after `ready_after`.
void sample_tick(I2cDevice& d) {
  if (d.state != Bus::Measuring) return;
  if (d.waited < d.ready_after) {
    ++d.waited;
    return;
  }
  d.sending_measurement = true;
  d.index = 0;
  d.state = Bus::Send;
  d.out = next_out(d);
  d.bit = 7;
  d.pull_sda = true;  // the ready signal, also the result's top bit (always 0)
}

void set_pin(Remote& r, uint8_t dio, uint8_t function) {
  const bool scl0 = scl_level(r);
  const bool sda0 = sda_level(r);
  r.pin[dio] = function;
  const bool scl1 = scl_level(r);
  const bool sda1 = sda_level(r);
  if (scl1 != scl0) {
    clock_edge(r.i2c, scl1, sda1);
  } else if (sda1 != sda0 && scl1) {
    data_edge(r.i2c, sda1);
  }
}

// ---- Samples ----

bool digital_level(const Remote& r, uint8_t dio) {
  if (dio == kScl) return scl_level(r);
  if (dio == kSda) return sda_level(r);
  if (r.pin[dio] == 4) return false;
  if (r.pin[dio] == 5) return true;
  return ((r.inputs >> dio) & 1) != 0;
}

void io_sample(Remote& r, Bytes& out) {
  sample_tick(r.i2c);
  uint16_t dmask = 0;
  uint16_t levels = 0;
  uint8_t amask = 0;
  for (uint8_t dio = 0; dio < kDioCount; ++dio) {
    if (!configurable(dio)) continue;
    const uint8_t f = r.pin[dio];
    if (f >= 3 && f <= 5) {
      dmask |= static_cast<uint16_t>(1u << dio);
      if (digital_level(r, dio)) levels |= static_cast<uint16_t>(1u << dio);
    }
    if (f == 2 && dio <= 3) amask |= static_cast<uint8_t>(1u << dio);
  }
  out.push_back(0x01);
  out.push_back(static_cast<uint8_t>(dmask >> 8));
  out.push_back(static_cast<uint8_t>(dmask));
  out.push_back(amask);
  if (dmask != 0) {
    out.push_back(static_cast<uint8_t>(levels >> 8));
    out.push_back(static_cast<uint8_t>(levels));
  }
  for (uint8_t ch = 0; ch < 4; ++ch) {
    if ((amask >> ch) & 1) {
      out.push_back(static_cast<uint8_t>(r.adc[ch] >> 8));
      out.push_back(static_cast<uint8_t>(r.adc[ch]));
    }
  }
}

// ---- Remote AT commands ----

constexpr uint8_t kOk = 0;
constexpr uint8_t kBadCommand = 2;
constexpr uint8_t kBadParam = 3;

void put(Bytes& out, uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A stored number: a query answers its `width` bytes, a parameter of at most `width` bytes
// (big-endian) replaces it when it is not above `max`.
template <typename T>
uint8_t number(T& value, int width, uint32_t max, const uint8_t* p, std::size_t n, Bytes& out) {
  if (n == 0) {
    put(out, value, width);
    return kOk;
  }
  if (n > static_cast<std::size_t>(width)) return kBadParam;
  uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  if (v > max) return kBadParam;
  value = static_cast<T>(v);
  return kOk;
}

uint32_t half(const Addr& a, std::size_t at) {
  return uint32_t{a[at]} << 24 | uint32_t{a[at + 1]} << 16 | uint32_t{a[at + 2]} << 8 | a[at + 3];
}

uint8_t read_only(uint32_t value, int width, std::size_t n, Bytes& out) {
  if (n != 0) return kBadParam;
  put(out, value, width);
  return kOk;
}

uint8_t at_command(Remote& r, char c0, char c1, const uint8_t* p, std::size_t n, Bytes& out) {
  const auto is = [&](const char* name) { return c0 == name[0] && c1 == name[1]; };
  if ((c0 == 'D' && c1 >= '0' && c1 <= '7') || (c0 == 'P' && c1 >= '0' && c1 <= '2')) {
    const uint8_t dio = static_cast<uint8_t>(c1 - '0' + (c0 == 'P' ? 10 : 0));
    uint8_t f = r.pin[dio];
    const uint8_t status = number(f, 1, 5, p, n, out);
    if (status == kOk && n != 0) set_pin(r, dio, f);
    return status;
  }
  if (is("IS")) {
    if (n != 0) return kBadParam;
    io_sample(r, out);
    return kOk;
  }
  if (is("%V")) return read_only(r.supply, 2, n, out);
  if (is("DD")) return number(r.dd, 4, 0xFFFFFFFF, p, n, out);
  if (is("DH")) return number(r.dh, 4, 0xFFFFFFFF, p, n, out);
  if (is("DL")) return number(r.dl, 4, 0xFFFFFFFF, p, n, out);
  if (is("VR")) return read_only(r.vr, 2, n, out);
  if (is("MY")) return read_only(r.my, 2, n, out);
  if (is("SH")) return read_only(half(r.addr, 0), 4, n, out);
  if (is("SL")) return read_only(half(r.addr, 4), 4, n, out);
  if (is("AI")) return read_only(0, 1, n, out);
  if (is("NC")) return read_only(r.nc, 1, n, out);
  if (is("IC")) return number(r.ic, 2, 0xFFFF, p, n, out);
  if (is("IR")) return number(r.ir, 2, 0xFFFF, p, n, out);
  if (is("ST")) return number(r.st, 2, 0xFFFF, p, n, out);
  if (is("SP")) return number(r.sp, 2, 0xFFFF, p, n, out);
  if (is("SM")) return number(r.sm, 1, 5, p, n, out);
  if (is("NJ")) return number(r.nj, 1, 0xFF, p, n, out);
  if (is("AC") || is("WR")) return n == 0 ? kOk : kBadParam;
  return kBadCommand;
}

void remote_at(Remote& r, const uint8_t* data, std::size_t len, std::vector<Bytes>& replies) {
  // 17 id addr64(8) addr16(2) options cmd(2) param...
  constexpr std::size_t kParam = 15;
  if (len < kParam) return;
  const uint8_t id = data[1];
  Bytes value;
  const uint8_t status = at_command(r, static_cast<char>(data[13]), static_cast<char>(data[14]),
                                    data + kParam, len - kParam, value);
  if (id == 0) return;
  Bytes reply{0x97, id};
  reply.insert(reply.end(), r.addr.begin(), r.addr.end());
  put(reply, r.my, 2);
  reply.push_back(data[13]);
  reply.push_back(data[14]);
  reply.push_back(status);
  if (status == kOk) reply.insert(reply.end(), value.begin(), value.end());
  replies.push_back(std::move(reply));
}

void append_sink(const std::string& path, const uint8_t* data, std::size_t n) {
  if (path.empty() || n == 0) return;
  if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(data, 1, n, f);
    std::fclose(f);
  }
}

void transmit(Remote& r, const uint8_t* data, std::size_t len, std::vector<Bytes>& replies) {
  // 10 id addr64(8) addr16(2) radius options data...
  constexpr std::size_t kData = 14;
  if (len < kData) return;
  const std::size_t n = len - kData;
  const std::size_t room = kSerialMax - std::min(kSerialMax, r.serial.size());
  r.serial.insert(r.serial.end(), data + kData, data + kData + std::min(n, room));
  append_sink(r.sink, data + kData, n);
  if (data[1] != 0) {
    Bytes status{0x8B, data[1]};
    put(status, r.my, 2);
    status.insert(status.end(), {0x00, 0x00, 0x00});  // no retries, delivered, no discovery
    replies.push_back(std::move(status));
  }
}

// ---- Options ----

bool parse_hex(std::string_view s, uint32_t max, uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    const int d = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : (std::isxdigit(static_cast<unsigned char>(c))
                             ? std::toupper(static_cast<unsigned char>(c)) - 'A' + 10
                             : -1);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  if (v > max) return false;
  out = v;
  return true;
}

bool parse_dec(std::string_view s, uint32_t max, uint32_t& out) {
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

bool key_is(std::string_view key, std::string_view name) {
  return key.size() == name.size() &&
         std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

bool apply_option(Remote& r, std::string_view key, std::string_view val, bool has_val) {
  uint32_t v = 0;
  if (!has_val) {
    if (key_is(key, "nack"))
      r.i2c.no_ack = true;
    else if (key_is(key, "sdalow"))
      r.i2c.hold_sda = true;
    else
      return false;
    return true;
  }
  if (key.size() == 2 && (key[0] == 'D' || key[0] == 'd') && key[1] >= '0' && key[1] <= '7') {
    if (!parse_dec(val, 5, v)) return false;
    r.pin[static_cast<std::size_t>(key[1] - '0')] = static_cast<uint8_t>(v);
    return true;
  }
  if (key.size() == 2 && (key[0] == 'P' || key[0] == 'p') && key[1] >= '0' && key[1] <= '2') {
    if (!parse_dec(val, 5, v)) return false;
    r.pin[static_cast<std::size_t>(key[1] - '0' + 10)] = static_cast<uint8_t>(v);
    return true;
  }
  if (key.size() == 3 && key_is(key.substr(0, 2), "ad") && key[2] >= '0' && key[2] <= '3') {
    if (!parse_hex(val, 0xFFFF, v)) return false;
    r.adc[static_cast<std::size_t>(key[2] - '0')] = static_cast<uint16_t>(v);
    return true;
  }
  if (key_is(key, "sink")) {
    r.sink = std::string(val);
    return true;
  }
  if (key_is(key, "mem")) {
    if (val.size() % 2 != 0 || val.size() > 2 * kMemorySize) return false;
    for (std::size_t i = 0; i < val.size() / 2; ++i) {
      if (!parse_hex(val.substr(2 * i, 2), 0xFF, v)) return false;
      r.i2c.memory[i] = static_cast<uint8_t>(v);
    }
    return true;
  }
  const auto hex = [&](const char* name, uint32_t max, auto& field) {
    if (!key_is(key, name) || !parse_hex(val, max, v)) return false;
    field = static_cast<std::remove_reference_t<decltype(field)>>(v);
    return true;
  };
  uint8_t dd = 0;
  if (hex("dd", 0xFF, dd)) {
    r.dd = 0x00030000u | dd;
    return true;
  }
  if (hex("vr", 0xFFFF, r.vr) || hex("my", 0xFFFF, r.my) || hex("batt", 0xFFFF, r.supply) ||
      hex("in", 0xFFFF, r.inputs) || hex("i2c", 0xFF, r.i2c.address) ||
      hex("meas", 0x3FFF, r.i2c.measurement))
    return true;
  if (key_is(key, "ready")) {
    if (!parse_dec(val, 255, v)) return false;
    r.i2c.ready_after = static_cast<uint8_t>(v);
    return true;
  }
  if (key_is(key, "nackbyte")) {
    if (!parse_dec(val, 255, v)) return false;
    r.i2c.nack_byte = static_cast<uint8_t>(v);
    return true;
  }
  return false;
}

bool parse_options(Remote& r, std::string_view text) {
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    const bool has_val = eq != std::string_view::npos;
    if (!apply_option(r, item.substr(0, eq), has_val ? item.substr(eq + 1) : std::string_view{},
                      has_val))
      return false;
  }
  return true;
}

}  // namespace

bool sim_remote_add(const uint8_t* addr, const char* options) {
  if (addr == nullptr || find(addr) != nullptr || remote_count >= kMaxRemotes) return false;
  Remote r;
  std::copy(addr, addr + r.addr.size(), r.addr.begin());
  r.my = static_cast<uint16_t>(0x1000 + remote_count + 1);
  r.pin[0] = r.pin[5] = r.pin[7] = r.pin[10] = 1;  // the module's factory functions
  if (!parse_options(r, options != nullptr ? options : "")) return false;
  remotes[remote_count++] = std::move(r);
  return true;
}

bool sim_remote_known(const uint8_t* addr) {
  return find(addr) != nullptr;
}

void sim_remote_handle(const uint8_t* data, std::size_t len, std::vector<Bytes>& replies) {
  if (data == nullptr || len < 10) return;
  Remote* r = find(data + 2);
  if (r == nullptr) return;
  if (data[0] == 0x17) remote_at(*r, data, len, replies);
  if (data[0] == 0x10) transmit(*r, data, len, replies);
}

std::vector<uint8_t> sim_remote_serial(const uint8_t* addr) {
  const Remote* r = find(addr);
  return r != nullptr ? r->serial : Bytes{};
}

std::vector<uint8_t> sim_remote_i2c_written(const uint8_t* addr) {
  const Remote* r = find(addr);
  return r != nullptr ? r->i2c.written : Bytes{};
}

const char* sim_remote_options_help() {
  return "  OPTIONS: comma-separated; numbers in hex unless marked decimal\n"
         "    dd=XX          device type low byte, DD answers 00 03 00 XX (default 00)\n"
         "    vr=XXXX        firmware version (default 23A7)\n"
         "    my=XXXX        16-bit network address (default 1000 + slot 1..8)\n"
         "    batt=XXXX      raw supply voltage reading for %V (default 0A3D, 3066 mV)\n"
         "    in=XXXX        levels of DIO0..DIO15 read by digital inputs (default FFFF)\n"
         "    ad0..ad3=XXXX  analogue readings (default 0100 0200 0300 0380)\n"
         "    D0..D7=N P0..P2=N  initial pin functions 0..5 (default D0 D5 D7 P0 1, rest 0)\n"
         "    sink=PATH      append received serial data to PATH (no commas in PATH)\n"
         "    I2C device on DIO11 (SCL) and DIO12 (SDA), pulled up:\n"
         "    i2c=XX         its 8-bit address byte (default 80)\n"
         "    mem=HEX..      its 16-byte memory: reads start at 0, writes overwrite from 0\n"
         "    meas=XXXX      measurement result, 14 bits (default 0686)\n"
         "    ready=N        forced samples (decimal) still busy after a measurement command\n"
         "    nack           acknowledge nothing\n"
         "    nackbyte=N     leave data byte N (decimal, from 1) of each write unacknowledged\n"
         "    sdalow         hold SDA low\n";
}

void sim_remote_clear() {
  for (std::size_t i = 0; i < remote_count; ++i) remotes[i] = Remote{};
  remote_count = 0;
}
