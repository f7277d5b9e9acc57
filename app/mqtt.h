// Publishing the taps' readings to an MQTT broker (with Home Assistant discovery), and the
// broker's requests: permit-join, renaming and removing a tap.  Without --mqtt every function here
// does nothing.
//
// The main loop never talks to the broker: its hooks copy the latest values into a fixed slot
// per tap under a mutex and write one byte to a pipe; a thread of this module owns the
// connection and publishes from those slots.
#pragma once

#include <cstdint>

#include "app/mqtt_options.h"
#include "app/mqtt_text.h"
#include "app/sinks.h"
#include "app/taps.h"

// True when --mqtt was given.
bool mqttEnabled();

// Starts publishing for the taps of `t` behind the coordinator `coordinator` (8 bytes).  Returns
// the read end of a pipe that becomes readable when the broker asks for something (see mqttPass),
// or -1 when there is none (no --mqtt, or commands off).  Never waits for the broker.
int mqttStart(const TapTable& t, const uint8_t* coordinator);

// Publishes "offline" on the bridge state and disconnects; waits at most about 2 s.
void mqttStop();

// A reading as the broker takes it: the rows of READINGS.
using MqttValue = ReadingId;

// An accepted reply of tap `slot`: `kind` with `value`, the tap's other values as in `t`.
void mqttReading(const TapTable& t, int slot, MqttValue kind, double value);

// Tap `slot` was newly paired: its discovery goes out.
void mqttPaired(const TapTable& t, int slot);

// At the minute tick, before the flags age: a tap whose flag is not 1 missed this energy round;
// after three in a row its availability becomes "offline".
void mqttEnergyRound(const TapTable& t);

// The link to the radio module went down (false) or came back (true): P/bridge/radio.
void mqttRadio(bool up);

// Joining opened or closed: P/bridge/info's permit_join.
void mqttJoining(bool open);

// Reading `id` is asked for by a poll option: its entities are announced from the start (before
// mqttStart).
void mqttPolled(ReadingId id);

// Tap `slot` was renamed: its discovery (the device's name) and its state go out again.
void mqttRenamed(const TapTable& t, int slot);

// The tap in `slot`, address `gone` (8 bytes), was removed and the taps after it moved up one:
// its retained discovery, state and availability are cleared with empty retained messages.
void mqttRemoved(int slot, const uint8_t* gone);

// The oldest rename or remove request from the broker into `req` (for the main loop); false
// when none waits.
bool mqttTapRequest(TapRequest& req);

// The answer to a request taken with mqttTapRequest: null for done, else why not.  It goes out on
// P/bridge/response/device/rename or .../remove.
void mqttTapAnswer(const TapRequest& req, const char* error);

inline constexpr int MQTT_JOIN_NONE = SINK_JOIN_NONE;
static_assert(MQTT_JOIN_OPEN == SINK_JOIN_OPEN);

// MQTT as one of the monitor's sinks: readings, pairings, minute rounds and the stop go to the
// functions here; `wakeFd` (what mqttStart returned) is waited on by the loop.
EventSink mqttSink(int wakeFd);

// The main loop's share, once a pass: prints the lines the connection left for the console and
// returns what the broker asked of joining: MQTT_JOIN_NONE for nothing, 255 open as the J key
// does, 1..254 open for that many seconds, 0 close.  The caller acts, then answers with
// mqttJoinAnswer.
int mqttPass();

// The answer to the last permit_join request: null for done, else why not.
void mqttJoinAnswer(const char* error);
