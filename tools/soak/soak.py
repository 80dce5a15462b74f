#!/usr/bin/python3
"""The soak: the cloud emulator with its gateways streaming numbered frames, a host (soak_host)
that keeps receiving them through libTarnCloud.so, and a schedule of faults on the way.

  tools/soak/soak.py --build BUILD [--short] [--minutes M] [--gateways N] [--seed S]
                     [--report FILE] [--keep]

--short is the form CI runs: three faults in about a minute and a half (the broker killed and
restarted, frozen with SIGSTOP, stopped and started); it fails unless frames flow again after
each fault and no frame is lost outside the fault windows. Without it the long form runs for M
minutes (default 25): broker kills at random intervals, a stop longer than the MQTT keep-alive,
short and long freezes, and the credential endpoint failing while the broker rotates the
account's MQTT password.

For every fault it reports the seconds from the fault's end until the host received a frame
made after that end (the slowest gateway), the frames lost in the fault's window (the broker
took them, the host never got them), the export calls that held the host longer than a second,
and over the whole run the frames lost outside every window and the host's RSS, descriptors and
threads. A fault's window runs from one second before it starts until frames flow again.
"""

import argparse
import array
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EMULATOR = os.path.join(ROOT, "tools", "emulator", "tarn_emulator.py")
sys.path.insert(0, os.path.join(ROOT, "tools", "emulator"))

from tarnemu.control import Control  # noqa: E402

USER, PASSWORD = "demo", "demo-pass-2026"
FRAME_RECORD = struct.Struct("<HIQ")
WINDOW_LEAD_S = 1.0
STREAM = {"interval_ms": 50, "frames": 4}
KEEP_ALIVE_S = 60


class Fault:
    """One fault: what starts it, how long it holds, what ends it."""

    def __init__(self, name, hold_s, start, end, expected_slow=None, recover_limit_s=60):
        self.name, self.hold_s = name, hold_s
        self.start_actions, self.end_actions = start, end
        self.expected_slow = expected_slow
        self.recover_limit_s = recover_limit_s
        self.started = self.ended = None
        self.marks = {}        # devid -> first frame number made after the end
        self.recovered = {}    # devid -> time the host got such a frame


def kill(hold_s):
    return Fault("broker killed for %.1f s" % hold_s, hold_s, [("broker", "kill")],
                 [("broker", "start")])


def stop(hold_s):
    return Fault("broker stopped for %.0f s" % hold_s, hold_s, [("broker", "stop")],
                 [("broker", "start")], recover_limit_s=150)


def freeze(hold_s):
    return Fault("broker frozen (SIGSTOP) for %.0f s" % hold_s, hold_s, [("broker", "freeze")],
                 [("broker", "thaw")], recover_limit_s=150)


def token_rotation(hold_s):
    # Each refused reconnection backs off 1 to 128 s before the session asks for new
    # credentials: about 256 s without frames until that is mended (fault 4 of issue 15).
    return Fault("credential endpoint failing for %.0f s while the token rotates" % hold_s,
                 hold_s, [("cred", "fail"), ("rotate-token", None)], [("cred", "recover")],
                 expected_slow="the refused reconnections back off up to 128 s before fresh "
                               "credentials are asked for", recover_limit_s=420)


def short_schedule():
    return [kill(2.0), freeze(5.0), stop(3.0)]


def long_schedule(minutes, rng):
    special = [stop(KEEP_ALIVE_S + 30), freeze(8.0), freeze(KEEP_ALIVE_S + 40),
               token_rotation(30.0)]
    budget = minutes * 60 - sum(f.hold_s + 60 for f in special) - 420
    faults = []
    while budget > 0:
        fault = kill(round(rng.uniform(0.5, 8.0), 1))
        faults.append(fault)
        budget -= fault.hold_s + 30
    for fault in special:
        faults.insert(rng.randrange(len(faults) + 1), fault)
    return faults


class Soak:
    def __init__(self, options):
        self.options = options
        self.folder = tempfile.mkdtemp(prefix="tarn_soak_")
        self.emulator_dir = os.path.join(self.folder, "emu")
        self.host = None
        self.control = None
        self.devices = []
        self.received = []       # per device: array of first receive times by frame number
        self.duplicates = 0
        self.frames_read = 0
        self.frames_offset = 0
        self.begin = time.time()

    # --- processes ----------------------------------------------------------------------

    def start_emulator(self):
        accounts = os.path.join(ROOT, "tools", "emulator", "accounts.json")
        if self.options.gateways != 2:
            accounts = self.write_accounts(self.options.gateways)
        subprocess.run([sys.executable, EMULATOR, "start", "--dir", self.emulator_dir,
                        "--accounts", accounts, "--watch-pid", str(os.getpid())],
                       check=True, stdout=subprocess.DEVNULL)
        self.control = Control(self.emulator_dir)
        self.state = self.control.state

    def write_accounts(self, count):
        with open(os.path.join(ROOT, "tools", "emulator", "accounts.json")) as handle:
            data = json.load(handle)
        template = data["accounts"][0]["devices"][0]
        devices = []
        for index in range(count):
            device = dict(template, devid="TGSK%04d" % index, devname="Soak gateway %d" % index,
                          Serial="TGSK-2026-%04d" % index)
            devices.append(device)
        data["accounts"][0]["devices"] = devices
        path = os.path.join(self.folder, "accounts.json")
        with open(path, "w") as handle:
            json.dump(data, handle)
        return path

    def start_host(self):
        # The library reads config.ini beside its host: a folder of the host's own.
        host_dir = os.path.join(self.folder, "host")
        os.makedirs(host_dir)
        program = os.path.join(host_dir, "soak_host")
        shutil.copy(os.path.join(self.options.build, "tools", "soak", "soak_host"), program)
        with open(os.path.join(host_dir, "config.ini"), "w") as handle:
            handle.write("[TarnCloud]\nprotocol=https\ncafile=%s\n" % self.state["ca"])
        self.frames_path = os.path.join(host_dir, "frames.bin")
        self.events_path = os.path.join(host_dir, "events.txt")
        self.host = subprocess.Popen(
            [program, "--library", os.path.join(self.options.build, "libTarnCloud.so"),
             "--rest-port", str(self.state["rest_port"]),
             "--cred-port", str(self.state["cred_port"]), "--user", USER,
             "--password", PASSWORD, "--devices", str(self.options.gateways),
             "--frames", self.frames_path, "--events", self.events_path],
            stdout=open(os.path.join(host_dir, "stdout.txt"), "wb"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            events = self.events()
            if any(e[0] == "error" for e in events) or self.host.poll() is not None:
                raise RuntimeError("the host did not start: %s" % events)
            if any(e[0] == "ready" for e in events):
                return
            time.sleep(0.1)
        raise RuntimeError("the host did not connect within a minute")

    def stop_all(self):
        if self.host is not None and self.host.poll() is None:
            self.host.send_signal(signal.SIGTERM)
            try:
                self.host.wait(60)
            except subprocess.TimeoutExpired:
                self.host.kill()
                self.host.wait()
        if self.control is not None:
            subprocess.run([sys.executable, EMULATOR, "stop", "--dir", self.emulator_dir],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # --- what the host saw --------------------------------------------------------------

    def events(self):
        try:
            with open(self.events_path) as handle:
                return [line.split() for line in handle if line.strip()]
        except OSError:
            return []

    def read_frames(self):
        """Takes in the frames the host has written since the last call."""
        with open(self.frames_path, "rb") as handle:
            handle.seek(self.frames_offset)
            data = handle.read()
        whole = len(data) - len(data) % FRAME_RECORD.size
        self.frames_offset += whole
        for device, number, received_us in FRAME_RECORD.iter_unpack(data[:whole]):
            times = self.received[device]
            if number >= len(times):
                times.extend([0.0] * (number + 1 - len(times) + 4096))
            if times[number]:
                self.duplicates += 1
            else:
                times[number] = received_us / 1e6
                self.frames_read += 1

    def flowing_since(self, marks):
        """devid -> first receive time of a frame numbered at or above its mark, when seen."""
        self.read_frames()
        flowing = {}
        for position, devid in enumerate(self.devices):
            times = self.received[position]
            got = [t for t in times[marks[devid]:] if t]
            if got:
                flowing[devid] = min(got)
        return flowing

    # --- the run ------------------------------------------------------------------------

    def act(self, actions):
        for command, action in actions:
            if command == "broker":
                self.control.broker(action)
            elif command == "cred":
                self.control.call("cred", action=action, code="500")
            elif command == "rotate-token":
                self.control.call("rotate-token", username=USER)

    def next_marks(self):
        return dict(self.control.call("numbered", action="status")["next"])

    def run_fault(self, fault):
        fault.started = time.time()
        self.act(fault.start_actions)
        time.sleep(fault.hold_s)
        fault.ended = time.time()
        self.act(fault.end_actions)
        fault.marks = self.next_marks()
        deadline = time.monotonic() + fault.recover_limit_s
        while time.monotonic() < deadline:
            fault.recovered = self.flowing_since(fault.marks)
            if len(fault.recovered) == len(self.devices):
                break
            time.sleep(0.1)
        self.say("%-62s %s" % (fault.name, self.recovery_text(fault)))

    def recovery_text(self, fault):
        if len(fault.recovered) < len(self.devices):
            return "frames did not flow again within %d s" % fault.recover_limit_s
        return "frames again after %.1f s" % (max(fault.recovered.values()) - fault.ended)

    def say(self, text):
        print("soak %6.1f s  %s" % (time.time() - self.begin, text), flush=True)

    def run(self, faults):
        self.start_emulator()
        self.start_host()
        status = self.control.call("numbered", action="start", **STREAM)
        self.devices = status["devices"]
        self.received = [array.array("d") for _ in self.devices]
        steady = self.options.steady_s
        self.say("%d gateways streaming %d frames every %d ms; %d faults"
                 % (len(self.devices), STREAM["frames"], STREAM["interval_ms"], len(faults)))
        time.sleep(steady)
        for fault in faults:
            self.run_fault(fault)
            time.sleep(steady if self.options.short else self.rng_gap())
        self.control.call("numbered", action="stop")
        time.sleep(2.0)
        self.stop_all()
        self.read_frames()
        self.say("done")

    def rng_gap(self):
        return self.options.rng.uniform(10.0, 40.0)

    # --- the report ---------------------------------------------------------------------

    def analyse(self, faults):
        packages = []
        with open(os.path.join(self.emulator_dir, "numbered.log")) as handle:
            for line in handle:
                sent, devid, first, count, outcome = line.split()
                packages.append((float(sent), devid, int(first), int(count), outcome))
        position = {devid: index for index, devid in enumerate(self.devices)}
        windows = []
        for fault in faults:
            for devid in self.devices:
                end = fault.recovered.get(devid)
                if end is None:
                    end = fault.ended + fault.recover_limit_s
                windows.append((devid, fault.started - WINDOW_LEAD_S, end, fault))
        per_fault = {id(f): {"lost": 0, "not_sent": 0} for f in faults}
        totals = {"made": 0, "acked": 0, "received": self.frames_read, "lost_outside": 0,
                  "not_sent_outside": 0, "duplicates": self.duplicates}
        for sent, devid, first, count, outcome in packages:
            times = self.received[position[devid]]
            missing = sum(1 for n in range(first, first + count)
                          if n >= len(times) or not times[n])
            totals["made"] += count
            if outcome == "acked":
                totals["acked"] += count
            if not missing:
                continue
            key = "lost" if outcome == "acked" else "not_sent"
            fault = next((w[3] for w in windows if w[0] == devid and w[1] <= sent <= w[2]), None)
            if fault is None:
                totals[key + "_outside"] += missing
            else:
                per_fault[id(fault)][key] += missing

        events = self.events()
        blocked = [(e[1], float(e[2]), float(e[3])) for e in events if e[0] == "blocked"]
        samples = [tuple(float(v) for v in e[1:]) for e in events if e[0] == "sample"]
        report = {"gateways": len(self.devices), "stream": STREAM, "faults": [],
                  "seconds": round(time.time() - self.begin, 1)}
        for fault in faults:
            recovered = None
            if len(fault.recovered) == len(self.devices):
                recovered = round(max(fault.recovered.values()) - fault.ended, 2)
            window_end = max([w[2] for w in windows if w[3] is fault])
            calls = [b for b in blocked if fault.started - WINDOW_LEAD_S <= b[1] <= window_end]
            entry = {"fault": fault.name, "start_s": round(fault.started - self.begin, 1),
                     "hold_s": fault.hold_s, "flowing_again_s": recovered,
                     "fastest_gateway_s": round(min(fault.recovered.values()) - fault.ended, 2)
                     if fault.recovered else None,
                     "lost_in_window": per_fault[id(fault)]["lost"],
                     "not_sent_in_window": per_fault[id(fault)]["not_sent"],
                     "blocked_calls": len(calls),
                     "longest_block_s": max([c[2] for c in calls], default=0.0),
                     "blocked_exports": sorted({c[0] for c in calls})}
            if fault.expected_slow:
                entry["expected_slow"] = fault.expected_slow
            report["faults"].append(entry)
        in_windows = [b for b in blocked
                      if any(f.started - WINDOW_LEAD_S <= b[1] <= max(w[2] for w in windows
                                                                    if w[3] is f)
                             for f in faults)]
        report["frames"] = totals
        report["blocked_calls_outside"] = len(blocked) - len(in_windows)
        if samples:
            columns = list(zip(*samples))
            report["host"] = {
                "rss_kb": {"first": int(columns[1][0]), "max": int(max(columns[1])),
                           "last": int(columns[1][-1])},
                "descriptors": {"first": int(columns[2][0]), "min": int(min(columns[2])),
                                "max": int(max(columns[2])), "last": int(columns[2][-1])},
                "threads": {"first": int(columns[3][0]), "min": int(min(columns[3])),
                            "max": int(max(columns[3])), "last": int(columns[3][-1])}}
        report["host_errors"] = [" ".join(e[1:]) for e in events if e[0] == "error"]
        report["host_ended"] = any(e[0] == "end" for e in events)
        return report


def check(report):
    """What the short form insists on."""
    problems = []
    for fault in report["faults"]:
        if fault["flowing_again_s"] is None and "expected_slow" not in fault:
            problems.append("%s: frames did not flow again" % fault["fault"])
    if report["frames"]["lost_outside"]:
        problems.append("%d frames lost outside the fault windows"
                        % report["frames"]["lost_outside"])
    if report["frames"]["received"] == 0:
        problems.append("no frame received")
    if report["host_errors"] or not report["host_ended"]:
        problems.append("the host did not end cleanly: %s" % report["host_errors"])
    return problems


def print_report(report):
    print("\n%-62s %9s %6s %8s %7s %9s" % ("fault", "again (s)", "lost", "not sent", "blocked",
                                           "longest"))
    for fault in report["faults"]:
        again = fault["flowing_again_s"]
        print("%-62s %9s %6d %8d %7d %8.1fs%s" % (
            fault["fault"], "never" if again is None else "%.1f" % again,
            fault["lost_in_window"], fault["not_sent_in_window"], fault["blocked_calls"],
            fault["longest_block_s"], "  (expected slow: %s)" % fault["expected_slow"]
            if "expected_slow" in fault else ""))
    frames = report["frames"]
    print("\nframes: %d made, %d taken by the broker, %d received, %d duplicates; lost outside "
          "the fault windows: %d (not sent: %d)" % (
              frames["made"], frames["acked"], frames["received"], frames["duplicates"],
              frames["lost_outside"], frames["not_sent_outside"]))
    print("blocked calls outside the fault windows: %d" % report["blocked_calls_outside"])
    host = report.get("host")
    if host:
        print("host RSS %d -> %d kB (max %d); descriptors %d..%d; threads %d..%d" % (
            host["rss_kb"]["first"], host["rss_kb"]["last"], host["rss_kb"]["max"],
            host["descriptors"]["min"], host["descriptors"]["max"], host["threads"]["min"],
            host["threads"]["max"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="build folder with libTarnCloud.so and tools/soak/soak_host")
    parser.add_argument("--short", action="store_true", help="the CI form: three faults")
    parser.add_argument("--minutes", type=float, default=25.0, help="length of the long form")
    parser.add_argument("--gateways", type=int, default=2, help="streaming gateways")
    parser.add_argument("--seed", type=int, default=None, help="seed of the fault schedule")
    parser.add_argument("--steady", type=float, default=8.0, dest="steady_s",
                        help="seconds of undisturbed streaming around the short form's faults")
    parser.add_argument("--report", help="write the report as JSON to this file")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder")
    options = parser.parse_args()
    options.build = os.path.abspath(options.build)
    seed = options.seed if options.seed is not None else random.randrange(1 << 30)
    options.rng = random.Random(seed)
    faults = short_schedule() if options.short else long_schedule(options.minutes, options.rng)

    soak = Soak(options)
    print("soak: folder %s, schedule seed %d" % (soak.folder, seed), flush=True)
    try:
        soak.run(faults)
        report = soak.analyse(faults)
    finally:
        soak.stop_all()
    report["seed"] = seed
    print_report(report)
    if options.report:
        with open(options.report, "w") as handle:
            json.dump(report, handle, indent=2)
    problems = check(report)
    if options.keep or problems:
        print("soak: the run's folder is kept: %s" % soak.folder)
    else:
        shutil.rmtree(soak.folder, ignore_errors=True)
    for problem in problems:
        print("soak: FAILED: %s" % problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
