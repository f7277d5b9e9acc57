// Damage on the line, by probability: frames dropped, delayed, sent twice, with a bad checksum,
// with one bit flipped or cut short, stray bytes and oversized frames slipped in.  Damage comes
// back to back, as on a real line: the next frame follows at once.  Draws come from one seeded
// generator so that a run can be replayed with its seed.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sim/module.h"

struct SimFaults {
  double drop = 0;       // probability that a frame is not sent
  double delay = 0;      // ... that it is sent `delay_ms` late
  double duplicate = 0;  // ... that it is sent twice
  double corrupt = 0;    // ... that its checksum is wrong
  double stray = 0;      // ... that a few stray bytes go out before it
  double oversize = 0;   // ... that an oversized frame (longer than a receiver keeps) goes first
  double bitflip = 0;    // ... that one bit of it (delimiter, length and checksum included) flips
  double truncate = 0;   // ... that it is cut short
  double forge = 0;      // ... that a summation answer is followed by a forgery (sim_forgery)
  double forge_damaged = 0;  // ... by a forgery whose checksum is wrong, or a forged announcement
  double forge_other = 0;    // ... by the forged answer inside a frame of another of the
                             // module's types (sim_forgery_in)
  double cut_value = 0;      // ... that a summation answer is cut inside its value
  int delay_ms = 1500;
  bool all = false;  // also the module's own answers (AT responses, modem status), not only radio
};

// What goes on the wire for one frame: the bytes, a note for the frame log, whether the bytes
// are damaged, and the record to log once they are out (only for an intact copy); a damaged
// copy keeps the record it spoilt apart.
struct SimWire {
  int64_t at_ms = 0;
  SimBytes bytes;  // empty: dropped, only the note is logged
  std::string note;
  bool damaged = false;
  std::string record;
  std::string spoilt;
};

// A receive frame (0x90) from a node that is no tap, whose data is the whole wire form of the
// explicit receive `answer` (a tap's summation answer, frame data) with its reading replaced by
// 999999 Wh: the bytes any node can send to make a receiver that looks inside frames take a
// reading the tap never gave.  Frame data, type first.
SimBytes sim_forgery(std::span<const uint8_t> answer);
// The same forged answer carried by a frame of another type the module sends, each laid out as
// the module does, which a receiver that does not know the type would look inside: a route
// record (0xA1) with it as the addresses, an extended modem status (0x98) with it as detail, a
// user data relay output (0xAD) with it as data; `kind` picks one (0..2).  Frame data.
SimBytes sim_forgery_in(std::span<const uint8_t> answer, int kind);
// A receive frame from a stranger whose data is a whole explicit receive frame: a device
// announcement of 0013A200DEADBEEF.  Frame data.
SimBytes sim_forged_announcement();

// The simulator's own view of what a receiver makes of its output.  The receiver takes whole
// every candidate whose type is one the module sends, whose length fits that type and whose
// checksum holds; a candidate that fails loses its delimiter only and the search goes on behind
// it.  The window of a cut or flipped frame reaches into the bytes behind it and holds together
// about once in 256: no receiver can tell it from a frame, and every frame that starts inside
// it is gone.  Timing is left out: a receiver that gives up on a late byte only finds more.
struct SimWireView {
  struct Piece {
    uint64_t at = 0;  // offset in the stream
    std::size_t size = 0;
    std::string record;
    std::string spoilt;  // the record of a damaged frame's intact form
  };
  SimBytes bytes;             // sent and not yet judged
  bool escaped = false;       // API mode 2: escapes undone, and a delimiter cuts a frame
  uint64_t base = 0;          // stream offset of bytes[0]
  std::vector<Piece> pieces;  // what went out, from the oldest not wholly judged
};

// A window taken whole that is no frame the simulator sent, the record that the damaged frame
// it starts at spoilt (its reading may still be whole inside it), and the records of the intact
// frames that started inside it.
struct SimUnseen {
  SimBytes window;
  std::string spoilt;
  std::vector<std::string> swallowed;
};

// Whether `length` frame data bytes (the type among them) fit a frame of `type` as the module
// sends it; false for a type it does not send.
bool sim_module_frame_fits(uint8_t type, std::size_t length);
// Feeds one piece of output as it went out (a frame, whole or damaged, or stray bytes); appends
// every undetectable window it completes to `out`.
void sim_wire_feed(SimWireView& v, const SimWire& w, std::vector<SimUnseen>& out);

// True when any fault has a non-zero probability.
bool sim_faults_any(const SimFaults& f);
// The wire form of `o` under the faults `f`, in API mode 2 when `escaped`.
void sim_faults_apply(const SimFaults& f, std::mt19937_64& rng, const SimOut& o,
                      std::vector<SimWire>& wire, bool escaped = false);
