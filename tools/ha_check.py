#!/usr/bin/env python3
"""Checks captured MQTT messages as Home Assistant's MQTT integration would take them.

Usage: ha_check.py CAPTURE [--discovery-prefix D]

CAPTURE holds one message a line, in the order a subscriber to '#' received them:
TOPIC <tab> RETAIN (0/1) <tab> PAYLOAD in hexadecimal.

Every discovery configuration is checked against the integration's schema (required keys,
device, availability, origin, device classes with their units and state classes, entity
categories, unique ids, topic characters, via_device); an entity must be announced only once its
state topic holds a retained state, and every value template is rendered
with Jinja2 against every state an entity would receive: the retained one at the moment it is
announced, then each one after it until its configuration is replaced or removed. A template
that reads a missing key fails, as Home Assistant would warn. Exits 1 with one line per fault.
"""

import argparse
import datetime
import json
import re
import sys

import jinja2

ID = re.compile(r"^[A-Za-z0-9_-]+$")

COMMON = {
    "name", "unique_id", "object_id", "device", "origin", "availability", "availability_mode",
    "entity_category", "enabled_by_default", "icon", "json_attributes_topic",
    "json_attributes_template", "qos", "encoding",
}
COMPONENT_KEYS = {
    "sensor": {"state_topic", "value_template", "device_class", "unit_of_measurement",
               "state_class", "expire_after", "suggested_display_precision", "force_update"},
    "binary_sensor": {"state_topic", "value_template", "device_class", "payload_on",
                      "payload_off", "expire_after", "force_update"},
    "button": {"command_topic", "payload_press", "device_class", "retain"},
    "switch": {"command_topic", "state_topic", "value_template", "payload_on", "payload_off",
               "state_on", "state_off", "device_class", "optimistic", "retain"},
}
REQUIRED = {"sensor": "state_topic", "binary_sensor": "state_topic", "button": "command_topic",
            "switch": "command_topic"}
DEVICE_KEYS = {"identifiers", "connections", "name", "model", "model_id", "manufacturer",
               "sw_version", "hw_version", "serial_number", "suggested_area",
               "configuration_url", "via_device"}
ORIGIN_KEYS = {"name", "sw_version", "support_url"}
SENSOR_CLASSES = {  # device class: (units, state classes); None: no unit
    "power": ({"W", "kW", "MW", "GW", "TW", "mW", "BTU/h"}, {"measurement"}),
    "energy": ({"Wh", "kWh", "MWh", "GWh", "TWh", "mWh", "J", "kJ", "MJ", "GJ", "cal", "kcal",
                "Mcal", "Gcal"}, {"total", "total_increasing"}),
    "temperature": ({"\u00b0C", "\u00b0F", "K"}, {"measurement"}),
    "duration": ({"d", "h", "min", "s", "ms", "\u00b5s"},
                 {"measurement", "total", "total_increasing"}),
    "timestamp": (None, set()),
}
STATE_CLASSES = {"measurement", "total", "total_increasing"}
BINARY_CLASSES = {"connectivity", "problem", "running", "power", "plug", "update"}
BUTTON_CLASSES = {"identify", "restart", "update"}
SWITCH_CLASSES = {"outlet", "switch"}
CATEGORIES = {"diagnostic", "config"}


def read_capture(path):
    messages = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            topic, retain, payload = line.split("\t")
            messages.append((topic, retain == "1", bytes.fromhex(payload)))
    return messages


class Checker:
    def __init__(self, messages, prefix):
        self.messages = messages
        self.prefix = prefix
        self.faults = []
        self.configs = []  # (index, topic, component, payload dict)
        self.renders = 0

    def fault(self, where, text):
        self.faults.append(f"{where}: {text}")

    def discovery_topic(self, topic):
        """(component, node_id, object_id) of a discovery topic, or None for any other."""
        if not topic.startswith(self.prefix + "/"):
            return None
        parts = topic[len(self.prefix) + 1:].split("/")
        if parts[-1] != "config" or len(parts) not in (3, 4):
            return None
        return parts[0], (parts[1] if len(parts) == 4 else None), parts[-2]

    def check_schema(self):
        ids = {}
        devices = set()
        vias = []
        for i, (topic, retain, raw) in enumerate(self.messages):
            parsed = self.discovery_topic(topic)
            if parsed is None:
                continue
            component, node, obj = parsed
            if not raw:
                continue  # a removal
            where = topic
            if not retain:
                self.fault(where, "discovery not retained")
            for part in (node, obj):
                if part is not None and not ID.match(part):
                    self.fault(where, f"node_id/object_id {part!r} has characters beyond [A-Za-z0-9_-]")
            if component not in COMPONENT_KEYS:
                self.fault(where, f"component {component!r} is not one of ours")
                continue
            try:
                c = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as e:
                self.fault(where, f"payload is not JSON: {e}")
                continue
            if not isinstance(c, dict):
                self.fault(where, "payload is not a JSON object")
                continue
            self.configs.append((i, topic, component, c))
            for k in c:
                if k not in COMMON and k not in COMPONENT_KEYS[component]:
                    self.fault(where, f"key {k!r} is not known to {component}")
            if not isinstance(c.get(REQUIRED[component]), str):
                self.fault(where, f"{REQUIRED[component]} missing")
            uid = c.get("unique_id")
            if not isinstance(uid, str):
                self.fault(where, "unique_id missing")
            elif ids.setdefault(uid, topic) != topic:
                self.fault(where, f"unique_id {uid} also used by {ids[uid]}")
            self.check_device(where, c, devices, vias)
            self.check_availability(where, c)
            origin = c.get("origin")
            if not isinstance(origin, dict) or not isinstance(origin.get("name"), str):
                self.fault(where, "origin with a name missing")
            elif set(origin) - ORIGIN_KEYS:
                self.fault(where, f"origin keys {sorted(set(origin) - ORIGIN_KEYS)} unknown")
            cat = c.get("entity_category")
            if cat is not None and cat not in CATEGORIES:
                self.fault(where, f"entity_category {cat!r}")
            self.check_classes(where, component, c)
        for where, via in vias:
            if via not in devices:
                self.fault(where, f"via_device {via} is announced by no payload")

    def check_device(self, where, c, devices, vias):
        dev = c.get("device")
        if not isinstance(dev, dict):
            self.fault(where, "device missing")
            return
        if set(dev) - DEVICE_KEYS:
            self.fault(where, f"device keys {sorted(set(dev) - DEVICE_KEYS)} unknown")
        idents = dev.get("identifiers")
        if not (isinstance(idents, list) and idents and all(isinstance(x, str) for x in idents)):
            if not dev.get("connections"):
                self.fault(where, "device without identifiers or connections")
            idents = []
        devices.update(idents)
        if "via_device" in dev:
            vias.append((where, dev["via_device"]))

    def check_availability(self, where, c):
        if "availability_topic" in c:
            self.fault(where, "availability_topic beside the list form")
        avail = c.get("availability")
        if avail is not None:
            if not isinstance(avail, list) or not avail:
                self.fault(where, "availability is not a list")
            else:
                for a in avail:
                    if not isinstance(a, dict) or not isinstance(a.get("topic"), str):
                        self.fault(where, "availability entry without a topic")
                    elif set(a) - {"topic", "payload_available", "payload_not_available",
                                   "value_template"}:
                        self.fault(where, f"availability keys {sorted(a)} unknown")
        mode = c.get("availability_mode")
        if mode is not None and mode not in ("all", "any", "latest"):
            self.fault(where, f"availability_mode {mode!r}")

    def check_classes(self, where, component, c):
        dc = c.get("device_class")
        unit = c.get("unit_of_measurement")
        sc = c.get("state_class")
        if sc is not None and sc not in STATE_CLASSES:
            self.fault(where, f"state_class {sc!r}")
        if component == "sensor" and dc is not None:
            if dc not in SENSOR_CLASSES:
                self.fault(where, f"sensor device_class {dc!r} not checked here")
                return
            units, classes = SENSOR_CLASSES[dc]
            if units is None:
                if unit is not None or sc is not None:
                    self.fault(where, f"{dc} takes no unit and no state class")
            else:
                if unit not in units:
                    self.fault(where, f"unit {unit!r} is not one of {dc}'s")
                if sc is not None and sc not in classes:
                    self.fault(where, f"state_class {sc!r} is not one of {dc}'s")
        if component == "binary_sensor" and dc is not None and dc not in BINARY_CLASSES:
            self.fault(where, f"binary_sensor device_class {dc!r}")
        if component == "button" and dc is not None and dc not in BUTTON_CLASSES:
            self.fault(where, f"button device_class {dc!r}")
        if component == "switch" and dc is not None and dc not in SWITCH_CLASSES:
            self.fault(where, f"switch device_class {dc!r}")

    def states_for(self, topic, start, end):
        """What an entity announced at index `start` receives on `topic`: the retained state
        then (the last before it), and every later one before `end`."""
        before = None
        after = []
        for i, (t, retain, raw) in enumerate(self.messages):
            if t != topic or i >= end:
                continue
            if i < start:
                before = raw if raw else None  # an empty retained message clears the topic
            elif raw:
                after.append(raw)
        return ([before] if before is not None else []) + after

    def retained_before(self, topic, start):
        held = False
        for t, retain, raw in self.messages[:start]:
            if t == topic:
                held = retain and bool(raw)
        return held

    def render(self, where, template, raw):
        env = jinja2.Environment(undefined=jinja2.StrictUndefined)
        text = raw.decode("utf-8")
        ctx = {"value": text}
        try:
            ctx["value_json"] = json.loads(text)
        except ValueError:
            pass  # a template reading value_json of this payload fails as undefined
        self.renders += 1
        try:
            return env.from_string(template).render(**ctx)
        except jinja2.exceptions.UndefinedError as e:
            self.fault(where, f"template {template!r} on {text!r}: {e}")
        except jinja2.exceptions.TemplateError as e:
            self.fault(where, f"template {template!r}: {e}")
        return None

    def check_value(self, where, component, c, value):
        dc = c.get("device_class")
        if component == "binary_sensor":
            if value not in (c.get("payload_on", "ON"), c.get("payload_off", "OFF")):
                self.fault(where, f"binary state {value!r} is neither on nor off")
        elif component == "switch":
            on = c.get("state_on", c.get("payload_on", "ON"))
            off = c.get("state_off", c.get("payload_off", "OFF"))
            if value not in (on, off):
                self.fault(where, f"switch state {value!r} is neither {on!r} nor {off!r}")
        elif component == "sensor" and value == "":
            pass  # an empty result leaves a sensor as it was
        elif component == "sensor" and dc == "timestamp":
            try:
                t = datetime.datetime.fromisoformat(value)
                if t.tzinfo is None:
                    self.fault(where, f"timestamp {value!r} without a time zone")
            except ValueError:
                self.fault(where, f"timestamp {value!r} is no ISO 8601 date-time")
        elif component == "sensor" and (dc is not None or "unit_of_measurement" in c):
            try:
                float(value)
            except ValueError:
                self.fault(where, f"state {value!r} is no number")

    def check_renders(self):
        for n, (i, topic, component, c) in enumerate(self.configs):
            # The entity stands until its topic gets a configuration again or a removal.
            end = len(self.messages)
            for j in range(i + 1, len(self.messages)):
                if self.messages[j][0] == topic:
                    end = j
                    break
            state = c.get("state_topic")
            if isinstance(state, str):
                states = self.states_for(state, i, end)
                if not self.retained_before(state, i):
                    self.fault(topic, f"announced before {state} holds a state")
                for raw in states:
                    if "value_template" in c:
                        value = self.render(topic, c["value_template"], raw)
                    else:
                        value = raw.decode("utf-8")
                    if value is not None:
                        self.check_value(f"{topic} on {state}", component, c, value)
            attrs = c.get("json_attributes_topic")
            if isinstance(attrs, str) and "json_attributes_template" in c:
                for raw in self.states_for(attrs, i, end):
                    rendered = self.render(topic, c["json_attributes_template"], raw)
                    if rendered is None:
                        continue
                    try:
                        if not isinstance(json.loads(rendered), dict):
                            raise ValueError("not an object")
                    except ValueError:
                        self.fault(topic, f"attributes {rendered!r} are no JSON object")
            for a in c.get("availability") or []:
                if not isinstance(a, dict) or "value_template" not in a:
                    continue
                for raw in self.states_for(a.get("topic"), i, end):
                    self.render(topic, a["value_template"], raw)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("capture")
    ap.add_argument("--discovery-prefix", default="homeassistant")
    args = ap.parse_args()
    checker = Checker(read_capture(args.capture), args.discovery_prefix)
    checker.check_schema()
    checker.check_renders()
    for f in checker.faults:
        print(f, file=sys.stderr)
    print(f"{len(checker.configs)} configurations, {checker.renders} renders, "
          f"{len(checker.faults)} faults")
    return 1 if checker.faults else 0


if __name__ == "__main__":
    sys.exit(main())
