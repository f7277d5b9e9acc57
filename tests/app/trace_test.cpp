/*
 * Checks the text traces of received frames by printing each to a captured stdout and comparing it
 * letter for letter, spelling included. The received options have one table of texts, which the
 * data trace and the trace of unknown frames both use; modem status has a table of its own.
 */
#include "app/trace.h"

#include <gtest/gtest.h>

#include <string>

#include "support/pty.h"

namespace {

const char kRule[] = "--------------------\n";

TEST(TraceTest, PowerReplyTrace) {
  RxResult rx{};
  rx.src_addr = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  rx.src_short = {0x1A, 0x2B};
  // Printed in order as the two endpoints, then the cluster and the profile, each of these from
  // two bytes with the high one first.
  rx.zcl_header = {0x14, 0x14, 0xFD, 0x0C, 0x01, 0x04};
  rx.status = 0x01;
  const uint8_t data[] = {0x18, 0x11, 0x01, 0x00, 0x40, 0x00, 0x39, 0x00, 0x00, 0xC8, 0x42};
  std::copy(std::begin(data), std::end(data), rx.payload.begin());
  CaptureFd out(1);
  // The payload array does not tell how much of it is filled, so the length is passed beside it.
  printUAR2(rx, sizeof data);
  EXPECT_EQ(out.finish(), std::string("\n") + kRule + "recieved UAR2 AO=1\n" + kRule +
                              "from   :00112233 44556677 1A2B\n"
                              "endpt  :14 to 14\n"
                              "Cluster:FD0C\n"
                              "Profile:0104\n"
                              "status :01 Packet Acknowledged\n"
                              "data   :18 11 01 00 40 00 39 00 00 C8 42 \n");
}

TEST(TraceTest, EmptyPayloadEndsTheDataLineAtOnce) {
  RxResult rx{};
  CaptureFd out(1);
  printUAR2(rx, 0);
  const std::string text = out.finish();
  // The data line ends straight after its label: no byte and no blank.
  EXPECT_NE(text.find("status :00 Recieved Unknown Packet\ndata   :\n"), std::string::npos) << text;
}

// Values are matched whole, not bit by bit: 0x41 and 0x42 have texts, but 0x40 alone and 0x63 fall
// to the unknown one.
TEST(TraceTest, ReceiveOptionTexts) {
  struct Case {
    uint8_t v;
    const char* text;
  } cases[] = {
      {0x01, "Packet Acknowledged"},
      {0x02, "Packet was a broadcast packet"},
      {0x20, "Packet encrypted with APS encryption"},
      {0x21, "Encrypted Acknowledged packet"},
      {0x22, "Encrypted broadcast packet"},
      {0x41, "Acknowledged from an end device"},
      {0x42, "Broadcast from an end device"},
      {0x60, "Encrypted from an end device"},
      {0x61, "Encrypted Ack from an end device"},
      {0x62, "Encrypted Broadcast from end device"},
      {0x00, "Recieved Unknown Packet"},
      {0x40, "Recieved Unknown Packet"},
      {0x63, "Recieved Unknown Packet"},
  };
  for (const Case& c : cases) {
    CaptureFd out(1);
    print_packet(c.v);
    EXPECT_EQ(out.finish(), std::string(c.text) + "\n") << int(c.v);
  }
}

// The known values have a gap: 4 and 5 are unknown although 6 is not.
TEST(TraceTest, ModemStatusTrace) {
  struct Case {
    uint8_t v;
    const char* line;
  } cases[] = {
      {0x00, "status :00 Hardware Reset\n"},
      {0x01, "status :01 Watchdog timer reset\n"},
      {0x02, "status :02 Joined network\n"},
      {0x03, "status :03 Disassociated\n"},
      {0x06, "status :06 Coordicator started\n"},
      {0x04, "status :04 Unknown\n"},
      {0x05, "status :05 Unknown\n"},
  };
  for (const Case& c : cases) {
    CaptureFd out(1);
    printMODE_MODM(c.v);
    EXPECT_EQ(out.finish(), std::string("\n") + kRule + "recieved MODEM Status\n" + kRule + c.line);
  }
}

TEST(TraceTest, UnknownFrameTrace) {
  CaptureFd out(1);
  // The first argument is shown as the mode. The second is the status and gets its text from the
  // receive options, not from the modem states.
  printUNKNOWN(0x2A, 0x41);
  EXPECT_EQ(out.finish(), std::string("\n") + kRule + "recieved UNKNOWN\n" + kRule +
                              "mode   :2A\n"
                              "status :41 Acknowledged from an end device\n");
}

}  // namespace
