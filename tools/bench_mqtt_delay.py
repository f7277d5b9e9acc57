#!/usr/bin/env python3
"""State delay with many monitors on one broker: from an energy reading's line landing in its tap
log to the state message that carries it reaching a subscriber.

Starts a mosquitto broker of its own on 127.0.0.1 (a free port), N simulated modules with 8 taps
each and N monitors, each with its own topic prefix, then watches every tap log with inotify and
the broker with mosquitto_sub.  Prints the median, the 99th percentile and the worst delay.

  bench_mqtt_delay.py [monitors (default 25)] [seconds (default 150)]
  VANTOR_BUILD   where vantor_tap and xbee_sim are (default ./build)
"""
import ctypes
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("VANTOR_BUILD", os.path.join(ROOT, "build"))
TAPS = 8
IN_MODIFY = 0x00000002


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tap_address(monitor, tap):
    return "0013A2%02X%08X" % (monitor, 0x40B18D00 + tap)


class Inotify:
    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.dirs = {}

    def watch(self, path, key):
        wd = self.libc.inotify_add_watch(self.fd, path.encode(), IN_MODIFY)
        if wd < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch " + path)
        self.dirs[wd] = key

    def events(self):
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return
        at = 0
        while at + 16 <= len(data):
            wd, _mask, _cookie, length = struct.unpack_from("iIII", data, at)
            name = data[at + 16 : at + 16 + length].rstrip(b"\0").decode()
            at += 16 + length
            yield self.dirs.get(wd), name


def main():
    monitors = int(sys.argv[1]) if len(sys.argv) > 1 else 25
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 150
    mosq = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    for exe in (os.path.join(BUILD, "vantor_tap"), os.path.join(BUILD, "xbee_sim"), mosq):
        if not os.access(exe, os.X_OK):
            sys.exit("bench_mqtt_delay: %s is missing" % exe)
    scratch = tempfile.mkdtemp(prefix="bench_delay_")
    procs = []
    try:
        port = free_port()
        conf = os.path.join(scratch, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
            f.write("log_dest none\nuser %s\n" % os.environ.get("USER", "root"))
        procs.append(subprocess.Popen([mosq, "-c", conf], stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        sub = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "+/+", "-F", "%U %t %p"],
            stdout=subprocess.PIPE,
        )
        procs.append(sub)
        notify = Inotify()
        for m in range(monitors):
            work = os.path.join(scratch, "m%02d" % m)
            subprocess.run([os.path.join(ROOT, "site", "vantor_tap-setup"), work],
                           check=True, stdout=subprocess.DEVNULL)
            with open(os.path.join(work, "tap_list.txt"), "w") as f:
                for t in range(TAPS):
                    a = tap_address(m, t)
                    f.write("%s %s tap%d\n" % (a[:8], a[8:], t + 1))
            link = os.path.join(work, "xbee0")
            taps = []
            for t in range(TAPS):
                taps += ["--tap", "%s:tap%d:60" % (tap_address(m, t), t + 1)]
            procs.append(subprocess.Popen(
                [os.path.join(BUILD, "xbee_sim"), "--link", link] + taps,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            for _ in range(100):
                if os.path.islink(link):
                    break
                time.sleep(0.05)
            notify.watch(work, m)
            procs.append(subprocess.Popen(
                [os.path.join(BUILD, "vantor_tap"), "--yes", "--mqtt-prefix", "m%02d" % m,
                 "--mqtt", "mqtt://127.0.0.1:%d" % port, link],
                cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL))

        offsets = {}
        logged = {}  # (monitor, low address, energy) -> wall time of the line
        seen = {}    # the same key -> wall time at the subscriber
        buf = b""
        end = time.time() + seconds
        while time.time() < end:
            ready, _, _ = select.select([notify.fd, sub.stdout], [], [], 0.5)
            now = time.time()
            if notify.fd in ready:
                for m, name in notify.events():
                    if m is None or not (name.startswith("tap_") and name.endswith(".csv")):
                        continue
                    path = os.path.join(scratch, "m%02d" % m, name)
                    with open(path, "rb") as f:
                        f.seek(offsets.get(path, 0))
                        chunk = f.read()
                    whole = chunk[: chunk.rfind(b"\n") + 1]
                    offsets[path] = offsets.get(path, 0) + len(whole)
                    for line in whole.decode().splitlines():
                        fields = [x.strip() for x in line.split(",")]
                        logged.setdefault((m, name[4:12], int(fields[3])), now)
            if sub.stdout in ready:
                buf += os.read(sub.stdout.fileno(), 1 << 16)
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    stamp, topic, payload = line.decode(errors="replace").split(" ", 2)
                    prefix, addr = topic.split("/")
                    try:
                        state = json.loads(payload)
                    except ValueError:
                        continue
                    if "energy" not in state or not prefix.startswith("m"):
                        continue
                    key = (int(prefix[1:]), addr[8:], int(round(state["energy"])))
                    seen.setdefault(key, float(stamp))
        if os.environ.get("BENCH_DELAY_DUMP"):
            with open(os.environ["BENCH_DELAY_DUMP"], "w") as f:
                for k in sorted(logged, key=logged.get):
                    if k in seen:
                        f.write("%.3f %d %s %.3f\n" % (logged[k], k[0], k[1], (seen[k] - logged[k]) * 1000))
        delays = sorted((seen[k] - logged[k]) * 1000 for k in logged if k in seen)
        missing = sum(1 for k in logged if k not in seen)
        if not delays:
            sys.exit("bench_mqtt_delay: no reading reached the subscriber")
        pick = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))]
        print("state delay, %d monitors x %d taps on one broker, %d s: %d readings, "
              "tap-log line to subscriber: median %.2f ms, p99 %.2f ms, worst %.2f ms; "
              "%d logged but not seen"
              % (monitors, TAPS, seconds, len(delays), pick(0.5), pick(0.99), delays[-1], missing))
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
        for p in reversed(procs):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
