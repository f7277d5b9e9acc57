/*
 * Builds frames byte by byte, hands them to the receive decoder and compares what comes out.
 * Results show up in three places: the return value, the RxResult record and the globals ADR_FROM,
 * ERR_LOG and ERR_CODE, which is why the tests that decode from memory first call
 * xbee_reset_globals. The DispatchPort tests instead go through xbee_rx_call, which hands out
 * cached frames before it reads new ones from the pseudo-terminal.
 */
#include "xbee/receive/dispatch.h"

#include <functional>
#include <string>

#include "support/link_port.h"

namespace {

// The same address as SENDER_ADDR, here as bytes to build frames from and there as the array to
// compare with; change both together.
const Bytes SENDER = {0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4, 0xA3, 0xC1};
const Bytes SENDER_SHORT = {0x56, 0x78};
const XbeeAddress SENDER_ADDR = {0x00, 0x13, 0xA2, 0x00, 0x40, 0xB4, 0xA3, 0xC1};
// What ADR_FROM holds after a reset, and so what it still shows when a frame gives no sender.
const XbeeAddress BROADCAST = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An addressed frame: type, sender, network address, then `rest`.
Bytes from_sender(uint8_t type, const Bytes& rest) {
  // Behind the start byte and two length bytes, the type is frame byte 3, the sender bytes 4 to
  // 11, the network address 12 and 13, and `rest` starts at 14.
  return api_frame(cat({{type}, SENDER, SENDER_SHORT, rest}));
}

Bytes receive_packet(const Bytes& data) {
  // The leading 0x01 is the options byte; it ends up in the status of the record and is not
  // counted as data.
  return from_sender(0x90, cat({{0x01}, data}));
}

// I/O sample: options 01, one sample set, the masks, then the samples.
Bytes io_sample(const Bytes& dmask, uint8_t amask, const Bytes& samples) {
  return from_sender(0x92, cat({{0x01, 0x01}, dmask, {amask}, samples}));
}

Bytes node_identification(uint8_t device_type) {
  // Options, short and long address of the sender, identifier " " and its NUL, parent,
  // device type at frame byte 29, source event, profile, manufacturer.
  const Bytes rest = cat({{0x02},
                          SENDER_SHORT,
                          SENDER,
                          {0x20, 0x00},
                          {0xFF, 0xFE},
                          {device_type},
                          {0x01},
                          {0xC1, 0x05},
                          {0x10, 0x1E}});
  // `rest` starts at frame byte 14, so the 15 bytes before the device type put it at 29.
  return from_sender(0x95, rest);
}

// Copies n bytes however many were delivered, so a test can ask for more and see that the tail is
// zero.
Bytes payload_of(const RxResult& r, std::size_t n) {
  return Bytes(r.payload.begin(), r.payload.begin() + static_cast<long>(n));
}

// `result` is the return value and `type` the frame type in the record, which need not be the type
// byte of the frame; `check` may be null when those two are enough.
struct Case {
  const char* name;
  Bytes frame;
  int result;
  uint8_t type;
  std::function<void(const RxResult&)> check;
};

TEST(Dispatch, DecodesEveryFrameType) {
  // More than the payload can hold, for the case that cuts it off.
  const Bytes eighty(80, 0x41);
  const Case cases[] = {
      {"AT command response", at_response(0x07, "VR", 0x00, {0x21, 0xA7}), 0, 0x88,
       [](const RxResult& r) {
         EXPECT_EQ(r.frame_id, 0x07);
         EXPECT_EQ(std::string(r.at_name.data(), 2), "VR");
         EXPECT_EQ(r.status, 0);
         // This answer carries no sender address, so the value from the reset stays.
         EXPECT_EQ(ADR_FROM, BROADCAST);
       }},
      {"AT response status 2", at_response(0x07, "XX", 0x02), 2, 0x88, nullptr},
      {"modem status", modem_status(0x06), 6, 0x8A,
       [](const RxResult& r) {
         EXPECT_EQ(r.status, 6);
         EXPECT_EQ(r.src_addr, XbeeAddress{});
       }},
      {"receive packet of 5", receive_packet({1, 2, 3, 4, 5}), 5, 0x90,
       [](const RxResult& r) {
         // Asks for one byte more than was sent to see the zero behind the data.
         EXPECT_EQ(payload_of(r, 6), (Bytes{1, 2, 3, 4, 5, 0}));
         EXPECT_EQ(r.status, 0x01);
         EXPECT_EQ(r.src_addr, SENDER_ADDR);
         EXPECT_EQ(r.src_short, (std::array<uint8_t, 2>{0x56, 0x78}));
         EXPECT_EQ(ADR_FROM, SENDER_ADDR);
       }},
      {"receive packet of 80", receive_packet(eighty), 63, 0x90,
       [](const RxResult& r) {
         // Of the 80 bytes 63 are kept and counted; the last place stays 0, so the data always
         // ends in a zero byte.
         EXPECT_EQ(payload_of(r, 63), Bytes(63, 0x41));
         EXPECT_EQ(r.payload[63], 0x00);
       }},
      {"receive packet with first byte 0", receive_packet({0x00, 0x05}), 0, 0x90,
       [](const RxResult& r) {
         // With a first byte of 0 the packet counts as empty: the 0x05 behind it is not delivered
         // either, but the sender is.
         EXPECT_EQ(payload_of(r, 64), Bytes(64, 0x00));
         EXPECT_EQ(r.src_addr, SENDER_ADDR);
       }},
      {"explicit receive",
       from_sender(0x91, {0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x01, 0xAB, 0xCD}), 2, 0x91,
       [](const RxResult& r) {
         // The nine bytes split into six for the header, 0x01 for the status and AB CD for the
         // payload, so the result is 2.
         EXPECT_EQ(r.zcl_header, (std::array<uint8_t, 6>{0x00, 0x00, 0x00, 0x13, 0x00, 0x00}));
         EXPECT_EQ(r.status, 0x01);
         EXPECT_EQ(payload_of(r, 3), (Bytes{0xAB, 0xCD, 0x00}));
       }},
      {"transmit status is rejected", api_frame({0x8B, 0x01, 0xFF, 0xFE, 0x00, 0x00, 0x00}), 0, 0,
       [](const RxResult& r) {
         // The refused type goes to ERR_CODE, while the record keeps its start values: frame type
         // 0 and status 0xFF.
         EXPECT_EQ(std::string(ERR_LOG.data()), "ERR:xbee_from");
         EXPECT_EQ(ERR_CODE, 0x8B);
         EXPECT_EQ(r.status, 0xFF);
       }},
      {"I/O sample without digital channels", io_sample({0x00, 0x00}, 0x01, {0x01, 0x23}), 255,
       0x92,
       [](const RxResult& r) {
         // An empty digital mask means no digital sample in the frame; both bytes then read 0xFF,
         // and the result is the low one, 255.
         EXPECT_EQ(r.dio, (std::array<uint8_t, 2>{0xFF, 0xFF}));
         EXPECT_EQ(r.analog, (std::array<int32_t, 4>{0x0123, 65535, 65535, 65535}));
         // The payload repeats the sample: two digital bytes, low one first, then four analog
         // values, high byte first, with FF FF for a channel that was not sampled.
         EXPECT_EQ(payload_of(r, 10),
                   (Bytes{0, 0, 0x01, 0x23, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
       }},
      {"I/O sample AD1 and AD3",
       io_sample({0x00, 0x04}, 0x0A, {0x00, 0x04, 0x01, 0x00, 0x02, 0x00}), 0x04, 0x92,
       [](const RxResult& r) {
         EXPECT_EQ(r.dio, (std::array<uint8_t, 2>{0x04, 0x00}));
         // Mask 0x0A has bits 1 and 3 set, so 0x0100 goes to AD1 and 0x0200 to AD3. The unsampled
         // AD2 reads 65535, but entry 0 reads 0, although its place in the payload holds FF FF.
         EXPECT_EQ(r.analog, (std::array<int32_t, 4>{0, 256, 65535, 512}));
         EXPECT_EQ(payload_of(r, 10),
                   (Bytes{0x04, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0xFF, 0xFF, 0x02, 0x00}));
       }},
      {"I/O sample with supply voltage",
       io_sample({0x00, 0x0C}, 0x81, {0x00, 0x08, 0x02, 0x00, 0x09, 0x00}), 0x08, 0x92,
       [](const RxResult& r) {
         EXPECT_EQ(r.dio, (std::array<uint8_t, 2>{0x08, 0x00}));
         EXPECT_EQ(payload_of(r, 4), (Bytes{0x08, 0x00, 0x02, 0x00}));
         // Mask 0x81 adds the supply voltage as the last sample. Entry 0 then holds that in
         // millivolts, 0x0900 = 2304 counts giving 2695, and the AD0 sample 0x0200 is found only
         // in the payload.
         EXPECT_EQ(r.analog[0], 2695);
       }},
      {"I/O sample DIO0 and AD1", io_sample({0x00, 0x01}, 0x02, {0x00, 0x01, 0x03, 0x00}), 1, 0x92,
       nullptr},
      {"sensor read",
       from_sender(0x94, {0x01, 0x03, 0x00, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x40, 0x01, 0x50}),
       0, 0x94,
       [](const RxResult& r) {
         // Entry 0 holds the fifth value, 0x0150, in place of the first, 0x0010, which is left
         // only in the payload.
         EXPECT_EQ(r.analog, (std::array<int32_t, 4>{0x0150, 0x0020, 0x0030, 0x0040}));
         EXPECT_EQ(payload_of(r, 12),
                   (Bytes{0x00, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x40, 0x01, 0x50, 0x00, 0x00}));
       }},
      {"node identification, coordinator", node_identification(0), 0x21, 0x95,
       [](const RxResult& r) {
         EXPECT_EQ(r.status, 0x02);
         EXPECT_EQ(r.payload[0], 0x56);
         // The payload starts behind the options at frame byte 15, so the device type at 29 is
         // entry 14.
         EXPECT_EQ(r.payload[14], 0x00);
       }},
      {"node identification, router", node_identification(1), 0x23, 0x95, nullptr},
      {"node identification, end device", node_identification(2), 0x29, 0x95, nullptr},
      {"node identification, other role", node_identification(7), 0x02, 0x95, nullptr},
      {"remote answer", remote_at_response(0x09, SENDER, SENDER_SHORT, "D1", 0x00), 0, 0x97,
       [](const RxResult& r) {
         EXPECT_EQ(r.frame_id, 0x09);
         EXPECT_EQ(std::string(r.at_name.data(), 2), "D1");
         EXPECT_EQ(r.src_addr, SENDER_ADDR);
         EXPECT_EQ(ADR_FROM, SENDER_ADDR);
       }},
      {"remote answer status 4", remote_at_response(0x09, SENDER, SENDER_SHORT, "%V", 0x04), 4,
       0x97, [](const RxResult& r) { EXPECT_EQ(r.analog[0], 0); }},
      {"supply voltage", remote_at_response(0x09, SENDER, SENDER_SHORT, "%V", 0x00, {0x0A, 0x3D}),
       0, 0xE1,
       [](const RxResult& r) {
         // A successful %V answer gets its own type 0xE1; with status 4 above it stays 0x97 and
         // the voltage 0. Here 0x0A3D = 2621 counts give 3066 mV, and the raw count is kept in
         // dio, low byte first.
         EXPECT_EQ(r.analog[0], 3066);
         EXPECT_EQ(r.dio, (std::array<uint8_t, 2>{0x3D, 0x0A}));
       }},
      {"forced I/O sample",
       remote_at_response(0x09, SENDER, SENDER_SHORT, "IS", 0x00,
                          {0x01, 0x00, 0x0E, 0x02, 0x00, 0x0A, 0x01, 0x00}),
       0x0A, 0x97,
       [](const RxResult& r) {
         // The answer carries a whole sample: one set, digital mask 000E, analog mask 02, digital
         // value 000A and AD1 = 0x0100. The result is the low digital byte, as for an I/O sample
         // frame.
         EXPECT_EQ(r.dio, (std::array<uint8_t, 2>{0x0A, 0x00}));
         EXPECT_EQ(r.analog, (std::array<int32_t, 4>{0, 256, 65535, 65535}));
       }},
  };
  for (const Case& c : cases) {
    // Without this, an address or error left by one row could satisfy the checks of the next.
    xbee_reset_globals();
    const XbeeRxBuf frame = stored_frame(c.frame);
    RxResult r{};
    EXPECT_EQ(xbee_rx_decode(frame.data(), &r), c.result) << c.name;
    EXPECT_EQ(r.frame_type, c.type) << c.name;
    if (c.check) {
      SCOPED_TRACE(c.name);
      c.check(r);
    }
  }
}

TEST(Dispatch, ShortFramesReadNothingBeyondTheirBytes) {
  // The buffer still holds a long frame from earlier; the short one must not pick it up.
  XbeeRxBuf buf = stored_frame(receive_packet(Bytes(40, 0x77)));
  const Bytes short_frames[] = {api_frame({0x90, 0x00, 0x13}), api_frame({0x91, 0x00}),
                                api_frame({0x90}), api_frame({0x92, 0x00, 0x13})};
  for (const Bytes& f : short_frames) {
    xbee_reset_globals();
    XbeeRxBuf dirty = buf;
    // Overwrites only the start: a frame with three content bytes takes 7 bytes in all, and from
    // byte 7 on the old sender and the 0x77 data are still there.
    std::copy(f.begin(), f.end(), dirty.begin());
    RxResult r{};
    // An I/O sample without its masks has no digital value, so it gives 255 like one with an empty
    // mask.
    EXPECT_EQ(xbee_rx_decode(dirty.data(), &r), f[3] == 0x92 ? 255 : 0) << int{f[3]};
    EXPECT_EQ(r.frame_type, f[3]);
    EXPECT_EQ(payload_of(r, 64), Bytes(64, 0x00));
    // Two of the eight address bytes did arrive in the first frame; an incomplete address is not
    // taken in part.
    EXPECT_EQ(r.src_addr, XbeeAddress{});
    EXPECT_EQ(ADR_FROM, BROADCAST);
    EXPECT_EQ(r.dio, (std::array<uint8_t, 2>{0xFF, 0xFF}));
  }
}

TEST(Dispatch, AcumHelpers) {
  const struct {
    uint8_t high, low;
    int mv;
  } volts[] = {{0, 100, 116}, {0x03, 0xE8, 1169}, {3, 255, 1196}, {0, 0, 0}, {0xFF, 0xFF, 76675}};
  // The results fit a factor just under 1.17 mV per count with the fraction cut off: 1000 counts
  // give 1169 and 100 give 116, not 117. Rounding instead would break these rows.
  for (const auto& v : volts)
    EXPECT_EQ(xbee_batt_acum(v.high, v.low), v.mv) << v.high * 256 + v.low;

  xbee_reset_globals();
  const XbeeRxBuf packet = stored_frame(receive_packet({0x42}));
  // Gives the data byte itself, where xbee_rx_decode would give the length, 1.
  EXPECT_EQ(xbee_uart_acum(packet.data()), 0x42);
  EXPECT_EQ(ADR_FROM, SENDER_ADDR);
  // On a frame of the wrong type this helper returns -1 and xbee_uart_acum returns 0; both log an
  // error with the type in ERR_CODE.
  EXPECT_EQ(xbee_gpi_acum(packet.data()), -1);
  EXPECT_EQ(std::string(ERR_LOG.data()), "ERR:xbee_gpi mode");
  EXPECT_EQ(ERR_CODE, 0x90);
  const XbeeRxBuf status = stored_frame(modem_status(0x02));
  EXPECT_EQ(xbee_uart_acum(status.data()), 0);
  EXPECT_EQ(std::string(ERR_LOG.data()), "ERR:xbee_uart mode");
  EXPECT_EQ(ERR_CODE, 0x8A);
}

using DispatchPort = LinkPortTest;

TEST_F(DispatchPort, CachedFramesComeFirstOldestFirst) {
  CACHE_MEM[0] = stored_frame(modem_status(0x01));
  CACHE_MEM[1] = stored_frame(modem_status(0x02));
  CACHE_COUNTER = 2;
  pty.write(modem_status(0x03));
  RxResult r{};
  EXPECT_EQ(xbee_rx_call(&r), 1);
  EXPECT_EQ(CACHE_COUNTER, 1);
  // The remaining frame has moved up to slot 0; byte 4, right behind the type, is its status.
  EXPECT_EQ(CACHE_MEM[0][4], 0x02);
  EXPECT_EQ(xbee_rx_call(&r), 2);
  EXPECT_EQ(CACHE_COUNTER, 0);
  EXPECT_EQ(xbee_rx_call(&r), 3);
  EXPECT_EQ(r.frame_type, 0x8A);
  // Idle line and a bad frame: nothing delivered, the record at its start values.
  r.status = 0x33;
  EXPECT_EQ(xbee_rx_call(&r), 0);
  EXPECT_EQ(r.frame_type, 0);
  // The stale 0x33 is gone: the record is reset even when no frame comes.
  EXPECT_EQ(r.status, 0xFF);
  pty.write(corrupt_checksum(receive_packet({1, 2})));
  EXPECT_EQ(xbee_rx_call(&r), 0);
  EXPECT_EQ(r.frame_type, 0);
}

// Whether a frame was found inside a damaged one goes with it through the cache to the record.
TEST_F(DispatchPort, ADoubtfulFrameStaysDoubtfulThroughTheCache) {
  // Six header bytes, options 0x01 and one data byte, 0x18, so each delivery of this frame returns
  // 1.
  const Bytes inner = from_sender(0x91, {0xE8, 0xE8, 0xFD, 0x0C, 0x01, 0x04, 0x01, 0x18});
  Bytes outer = {0x90};
  outer.insert(outer.end(), SENDER_ADDR.begin(), SENDER_ADDR.end());
  outer.insert(outer.end(), {0x12, 0x34, 0x01});
  outer.insert(outer.end(), inner.begin(), inner.end());
  // The wrong checksum spoils the outer frame, and the reader then finds the intact inner one
  // among its bytes.
  pty.write(corrupt_checksum(api_frame(outer)));
  XbeeRxBuf buf{};
  ASSERT_GT(xbee_at_rx(buf.data()), 0);
  ASSERT_TRUE(xbee_default_link.rx_doubtful);
  // The flag on the link describes the frame read last, so the cache has to store its value with
  // the frame at this moment; a later change must not reach frames already cached.
  ASSERT_EQ(xbee_cache_put(buf.data()), 1);
  ASSERT_EQ(xbee_cache_put(stored_frame(inner).data()), 1);  // the one read last: doubtful too
  xbee_default_link.rx_doubtful = false;
  ASSERT_EQ(xbee_cache_put(stored_frame(inner).data()), 1);
  RxResult r{};
  for (const bool doubtful : {true, true, false}) {
    EXPECT_EQ(xbee_rx_call(&r), 1);
    EXPECT_EQ(r.doubtful, doubtful);
  }
  // The damaged frame's checksum is still on the line: a noise byte, then a frame clear of it.
  pty.write(inner);
  // The leftover checksum byte uses up this call without a frame; the next call finds the whole
  // one, and it is not marked doubtful.
  EXPECT_EQ(xbee_rx_call(&r), 0);
  EXPECT_EQ(xbee_rx_call(&r), 1);
  EXPECT_FALSE(r.doubtful);
}

TEST_F(DispatchPort, ExplicitReceiveFromTheLine) {
  const Bytes rest = {0xE8, 0xE8, 0xFD, 0x0C, 0x01, 0x04, 0x01, 0x18, 0x01, 0x01};
  pty.write(from_sender(0x91, rest));
  RxResult r{};
  // Ten bytes follow the addresses: six of header, one of options and three of data, and only the
  // data counts in the result.
  EXPECT_EQ(xbee_rx_call(&r), 3);
  EXPECT_EQ(r.frame_type, 0x91);
  EXPECT_EQ(r.zcl_header, (std::array<uint8_t, 6>{0xE8, 0xE8, 0xFD, 0x0C, 0x01, 0x04}));
  EXPECT_EQ(payload_of(r, 4), (Bytes{0x18, 0x01, 0x01, 0x00}));
  EXPECT_EQ(ADR_FROM, SENDER_ADDR);
}

}  // namespace
