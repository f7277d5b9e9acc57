// A scripted module for the module-control tests: a coordinator on a pseudo-terminal whose
// remote peers answer every remote command, with per-test exceptions.  Header-only, so the
// shared support library needs nothing of the radio layer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness/names.h"
#include "harness/pty.h"
#include "support/link_globals.h"
#include "xbee/xbee.h"

inline const Bytes kTapAddress(kCoordinator.begin(), kCoordinator.end());
inline const Bytes kRemoteShort(kRemoteShortAddr.begin(), kRemoteShortAddr.end());

// The 64-bit destination carried by a 0x10, 0x11 or 0x17 frame.
inline Bytes frame_dest(const Bytes& f) {
  if (f.size() < 13) return {};
  return Bytes(f.begin() + 5, f.begin() + 13);
}

// The 16-bit destination carried by a 0x10, 0x11 or 0x17 frame.
inline Bytes frame_dest_short(const Bytes& f) {
  if (f.size() < 15) return {};
  return Bytes(f.begin() + 13, f.begin() + 15);
}

// The answer of the remote module that a 0x17 frame was sent to, from that module's address.
inline Bytes remote_answer(const Bytes& f, uint8_t status, const Bytes& value = {}) {
  return remote_at_response(frame_id(f), frame_dest(f), kRemoteShort, frame_command(f).c_str(),
                            status, value);
}

// The answer to `f` of the module that has it: local commands like a coordinator, remote ones OK
// with no value; nothing for the forms that want no answer.
inline std::vector<Reply> default_answers(const Bytes& f) {
  if (frame_type(f) == 0x17 && frame_id(f) != 0) return {{remote_answer(f, 0), 0}};
  Bytes a = coordinator_answer(f);
  if (a.empty()) return {};
  return {{a, 0}};
}

inline std::vector<Reply> reply(const Bytes& bytes, int delay_ms = 0) {
  return {{bytes, delay_ms}};
}
inline std::vector<Reply> silence() {
  return {};
}

// `script` decides the answer to a frame, or returns nullopt to leave it to default_answers.
using Script = std::function<std::optional<std::vector<Reply>>(const Bytes& frame)>;

inline FakeModule::Handler scripted(Script script = nullptr) {
  return [script](const Bytes& f) -> std::vector<Reply> {
    if (script) {
      if (auto r = script(f)) return *r;
    }
    return default_answers(f);
  };
}

// The link globals at their start values, a pty whose far end a FakeModule plays, and the
// port closed again at the end.
class LineTest : public LinkTest {
 protected:
  PtyPair pty;
  std::optional<FakeModule> module;

  void TearDown() override {
    module.reset();
    LinkTest::TearDown();
  }
  void play(Script script = nullptr) { module.emplace(pty, scripted(std::move(script))); }
  std::vector<Bytes> sent() { return module->received(); }
  // The command letters of every 0x08 / 0x17 frame sent, in order ("" for other types).
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const Bytes& f : sent()) out.push_back(frame_command(f));
    return out;
  }
};

// As LineTest with the port already open on the pty.
class ModuleTest : public LineTest {
 protected:
  void SetUp() override {
    LineTest::SetUp();
    ASSERT_EQ(sci_init_path(pty.slave_name.c_str()), 1);
  }
};
