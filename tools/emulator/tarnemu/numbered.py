"""Numbered frames for the soak: every gateway streams kind-1 packages whose records carry that
gateway's running frame number, so that a receiver can tell exactly which frames it lost.

Each record is a classic frame on channel 0 with id 0x321 and dlc 8; data bytes 0-3 hold the
frame number (big-endian, from 0 per gateway), bytes 4-7 the gateway's position in the stream.
Packages go out without waiting for the broker: paho keeps QoS 1 messages of an outage and sends
them once the broker is back. Every package is written, once its fate is known, to
DIR/numbered.log as "<time sent> <devid> <first frame> <frames> <acked|lost>", where "acked"
means the broker took it (PUBACK) and "lost" that the gateway never got it to the broker.
"""

import os
import threading
import time

from . import rawpkg
from .gateway import SimulatorError, mqtt

RECORD_ID = 0x321
SETTLE_S = 5.0


class NumberedStream:
    def __init__(self, gateway, folder):
        self.gateway = gateway
        self.path = os.path.join(folder, "numbered.log")
        self.thread = None
        self.stop_event = threading.Event()
        self.settings = {}
        self.pending = []  # (time sent, devid, first, count, paho message id)
        self.lock = threading.Lock()
        # Message ids the broker acknowledged. paho calls on_publish with its own lock held, so
        # this set has a lock of its own that is never held around a call into paho.
        self.acked_ids = set()
        self.acked_lock = threading.Lock()
        self.counts = {"packages": 0, "acked": 0, "lost": 0}
        self.next_frame = {}
        self.topics = {}

    def command(self, args):
        action = args.pop("action", "start")
        if action == "start":
            return self.start(**args)
        if action == "stop":
            return self.stop()
        if action == "status":
            return self.status()
        raise ValueError("numbered action is start, stop or status")

    def status(self):
        """Settings and counts, and "next": each gateway's next frame number (a frame numbered
        at or above it was made after this call)."""
        with self.lock:
            return dict(self.settings, pending=len(self.pending), next=dict(self.next_frame),
                        **self.counts)

    def start(self, interval_ms=50, frames=4, devices=None):
        self.stop()
        chosen = [d.get("devid") for _, d in self.gateway.store.all_devices()
                  if not devices or d.get("devid") in devices]
        if not chosen:
            raise SimulatorError("no device to stream for")
        self.settings = {"interval_ms": int(interval_ms), "frames": int(frames),
                         "devices": chosen, "log": self.path}
        for devid in chosen:
            device = self.gateway.find_device(devid)[1]
            self.topics[devid] = "/d2s/%s/%s/%s/raw" % (device.get("owner", ""),
                                                        device.get("devtype", ""), devid)
            self.next_frame.setdefault(devid, 0)
        self.stop_event.clear()
        self.log = open(self.path, "a", buffering=1)
        self.gateway.client.on_publish = self._on_publish
        self.thread = threading.Thread(target=self._run, name="numbered-stream", daemon=True)
        self.thread.start()
        return self.status()

    def stop(self):
        if self.thread is None:
            return self.status()
        self.stop_event.set()
        self.thread.join(10)
        self.thread = None
        # What is still waiting for the broker gets a last chance, then counts as lost.
        deadline = time.monotonic() + SETTLE_S
        while self._settle(final=time.monotonic() > deadline):
            time.sleep(0.05)
        self.log.close()
        return self.status()

    def _package(self, devid, position, first, count):
        records = [{"id": RECORD_ID, "channel": 0, "dlc": 8,
                    "data": (((first + i) & 0xFFFFFFFF).to_bytes(4, "big")
                             + position.to_bytes(4, "big")).hex()}
                   for i in range(count)]
        records, base = self.gateway._fill_times(rawpkg.KIND_CAN, records, None)
        body = rawpkg.encode_body(rawpkg.KIND_CAN, records, base)
        payload = rawpkg.build_package(self.gateway.next_serial(devid), rawpkg.KIND_CAN, body)
        return self.topics[devid], payload

    def _on_publish(self, client, userdata, mid):
        with self.acked_lock:
            self.acked_ids.add(mid)

    def _settle(self, final=False):
        """Writes the packages whose fate is known; True while some are still waiting."""
        with self.acked_lock:
            acked, self.acked_ids = self.acked_ids, set()
        with self.lock:
            waiting = []
            for entry in self.pending:
                sent, devid, first, count, mid = entry
                if mid in acked:
                    acked.discard(mid)
                    outcome = "acked"
                elif final:
                    outcome = "lost"
                else:
                    waiting.append(entry)
                    continue
                self.counts[outcome] += 1
                self.log.write("%.6f %s %d %d %s\n" % (sent, devid, first, count, outcome))
            self.pending = waiting
        if acked:  # acknowledged before their package was listed: look again next time
            with self.acked_lock:
                self.acked_ids |= acked
        return bool(waiting)

    def _run(self):
        settings = self.settings
        devices = settings["devices"]
        interval = settings["interval_ms"] / 1000.0
        due = time.monotonic()
        while not self.stop_event.is_set():
            for position, devid in enumerate(devices):
                count = settings["frames"]
                with self.lock:
                    first = self.next_frame[devid]
                    self.next_frame[devid] = first + count
                topic, payload = self._package(devid, position, first, count)
                sent = time.time()
                info = self.gateway.client.publish(topic, payload, qos=1)
                with self.lock:
                    self.counts["packages"] += 1
                    if info.rc == mqtt.MQTT_ERR_QUEUE_SIZE:
                        # paho keeps no second message under an id still queued (a long outage
                        # wraps the 16-bit ids): this package never goes out.
                        self.counts["lost"] += 1
                        self.log.write("%.6f %s %d %d lost\n" % (sent, devid, first, count))
                    else:
                        self.pending.append((sent, devid, first, count, info.mid))
            self._settle()
            due += interval
            delay = due - time.monotonic()
            if delay > 0:
                self.stop_event.wait(delay)
            else:
                due = time.monotonic()  # behind: start the next round now
