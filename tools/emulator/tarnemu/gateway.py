"""The gateway simulator: speaks for every gateway of every account through the broker.

It publishes device-to-server raw packages of any kind (compressed too) on
"/d2s/<owner>/<devtype>/<devid>/raw", and records and decodes every server-to-device package that
the library publishes on "/s2d/d/<owner>/<devtype>/<devid>/raw". A stream mode sends a steady flow
for a demo: CAN and CAN FD frames, now and then an error record, GPS fixes for gateways with GPS.
"""

import collections
import os
import random
import threading
import time

from . import rawpkg
from .broker import SIMULATOR_USER

try:
    import paho.mqtt.client as mqtt
except ImportError:  # a Python of its own (pyenv, venv) beside Debian's python3-paho-mqtt
    import sys
    sys.path.append("/usr/lib/python3/dist-packages")
    import paho.mqtt.client as mqtt

PUBLISH_TIMEOUT_S = 5.0
MAX_RECORDED = 20000
KIND1_OFFSET_LIMIT = 0x7FFFFFFF  # 100 us units; beyond this a new base time starts


def device_channels(device):
    info = device.get("CANInfo")
    if isinstance(info, dict) and info:
        return len(info)
    cfg = device.get("CfgInfo")
    if isinstance(cfg, dict) and isinstance(cfg.get("CAN"), list) and cfg["CAN"]:
        return len(cfg["CAN"])
    return 1


def uploading_channels(device):
    """The channels whose traffic the gateway uploads, as its device object configures them:
    "IsUpload" of the channel's "CANInfo" member, or the channel's value in "CfgInfo"/"IotEn".
    A device object without either configuration uploads every channel."""
    channels = range(device_channels(device))
    info = device.get("CANInfo")
    if isinstance(info, dict) and info:
        members = [info.get("CAN%d" % n) for n in channels]
        return [n for n, member in zip(channels, members)
                if isinstance(member, dict) and _truthy(member.get("IsUpload"))]
    cfg = device.get("CfgInfo")
    if isinstance(cfg, dict) and isinstance(cfg.get("IotEn"), dict):
        return [n for n in channels if _truthy(cfg["IotEn"].get("CAN%d" % n))]
    return list(channels)


def _truthy(value):
    """A configuration number as the library reads it: an integer, 0 when missing or not one."""
    try:
        return int(value) != 0
    except (TypeError, ValueError):
        return False


def device_has_gps(device):
    cfg = device.get("CfgInfo")
    if isinstance(cfg, dict) and isinstance(cfg.get("IotEn"), dict):
        return bool(cfg["IotEn"].get("GPS"))
    return bool(device.get("GpsEnable"))


class SimulatorError(Exception):
    pass


class GatewaySimulator:
    def __init__(self, store, broker_port, password):
        self.store = store
        self.broker_port = broker_port
        self.base_time_ms = int(time.time() * 1000)
        self.serials = {}
        self.serial_lock = threading.Lock()
        self.recorded = collections.deque(maxlen=MAX_RECORDED)
        self.record_seq = 0
        self.changed = threading.Condition()
        self.connected = threading.Event()
        self.counter = 0
        self.stream_thread = None
        self.stream_stop = threading.Event()
        self.stream_settings = {}
        self.client = mqtt.Client(client_id="tarn-gateway-sim-%d" % os.getpid(),
                                  clean_session=True, protocol=mqtt.MQTTv311)
        self.client.username_pw_set(SIMULATOR_USER, password)
        self.client.reconnect_delay_set(min_delay=1, max_delay=2)
        self.client.on_connect = self._on_connect
        self.client.on_disconnect = self._on_disconnect
        self.client.on_message = self._on_message

    # --- connection -------------------------------------------------------------------------

    def start(self, timeout=10.0):
        self.client.connect_async("127.0.0.1", self.broker_port, keepalive=30)
        self.client.loop_start()
        if not self.connected.wait(timeout):
            raise SimulatorError("the gateway simulator could not connect to the broker")

    def wait_connected(self, timeout):
        return self.connected.wait(timeout)

    def stop(self):
        self.stop_stream()
        self.client.disconnect()
        self.client.loop_stop()

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.subscribe("/s2d/#", qos=1)
            self.connected.set()

    def _on_disconnect(self, client, userdata, rc):
        self.connected.clear()

    # --- recording what the library sends ---------------------------------------------------

    def _on_message(self, client, userdata, message):
        entry = {"time": time.time(), "topic": message.topic, "qos": message.qos,
                 "retain": bool(message.retain)}
        parts = message.topic.split("/")
        if len(parts) == 7 and parts[:3] == ["", "s2d", "d"] and parts[6] == "raw":
            entry.update({"owner": parts[3], "devtype": parts[4], "devid": parts[5]})
            entry.update(rawpkg.decode_server_package(message.payload))
        else:
            entry.update({"length": len(message.payload), "hex": message.payload.hex()})
        with self.changed:
            self.record_seq += 1
            entry["seq"] = self.record_seq
            self.recorded.append(entry)
            self.changed.notify_all()

    def published(self, since=0, devid=None, clear=False, with_hex=True):
        with self.changed:
            items = [e for e in self.recorded if e["seq"] > since
                     and (devid is None or e.get("devid") == devid)]
            if clear:
                self.recorded.clear()
        if not with_hex:
            items = [{k: v for k, v in e.items() if k != "hex"} for e in items]
        return items

    def wait_published(self, count, timeout, since=0, devid=None):
        deadline = time.monotonic() + min(float(timeout), 60.0)
        with self.changed:
            while True:
                have = sum(1 for e in self.recorded if e["seq"] > since
                           and (devid is None or e.get("devid") == devid))
                left = deadline - time.monotonic()
                if have >= count or left <= 0:
                    return have
                self.changed.wait(left)

    # --- publishing as a gateway ------------------------------------------------------------

    def find_device(self, devid):
        for account, device in self.store.all_devices():
            if device.get("devid") == devid:
                return account, device
        raise SimulatorError("no device %r in the accounts file" % devid)

    def next_serial(self, devid):
        with self.serial_lock:
            serial = self.serials.get(devid)
            if serial is None:
                serial = random.randrange(256)
            self.serials[devid] = (serial + 1) & 0xFF
            return serial

    def _kind1_now(self):
        offset = (int(time.time() * 1000) - self.base_time_ms) * 10
        if offset > KIND1_OFFSET_LIMIT:
            self.base_time_ms = int(time.time() * 1000)
            offset = 0
        return self.base_time_ms, offset

    def sample_records(self, kind, count, device, channels=None):
        """count plausible records of a kind, with changing data so that a viewer sees motion,
        spread over the given channel numbers (default: every channel of the device)."""
        if not channels:
            channels = list(range(device_channels(device)))
        now = time.time()
        records = []
        for index in range(count):
            self.counter = (self.counter + 1) & 0xFFFFFFFF
            tick = self.counter.to_bytes(4, "big")
            if kind in (rawpkg.KIND_CAN, rawpkg.KIND_CAN_ALT):
                records.append({"id": 0x100 + index % 0x100, "channel": channels[index % len(channels)],
                                "dlc": 8, "data": (tick + bytes([index & 0xFF, 0, 0, 0x55])).hex()})
            elif kind == rawpkg.KIND_CAN_ABS:
                records.append({"id": 0x200 + index % 0x100, "channel": channels[index % len(channels)],
                                "len": 8, "data": (tick + bytes([index & 0xFF, 1, 2, 3])).hex()})
            elif kind == rawpkg.KIND_CANFD:
                records.append({"id": 0x18DAF100 + index % 0x100, "ext": True, "fd": True,
                                "brs": True, "channel": channels[index % len(channels)], "len": 64,
                                "data": (tick * 16).hex()})
            elif kind in (rawpkg.KIND_GPS, rawpkg.KIND_GPS_ALT):
                stamp = time.gmtime(now)
                records.append({"value1": 8.5417 + 0.0001 * (self.counter % 100),
                                "value2": 47.3769, "value3": 12.5, "year": stamp.tm_year,
                                "month": stamp.tm_mon, "day": stamp.tm_mday,
                                "hour": stamp.tm_hour, "minute": stamp.tm_min,
                                "second": stamp.tm_sec})
            elif kind == rawpkg.KIND_GPS_FMT2:
                records.append({"time_us": int(now * 1000000),
                                "value1": 8.5417 + 0.0001 * (self.counter % 100),
                                "value2": -47.3769, "value3": 12.5})
            else:
                records.append(tick.hex())
        return records

    def _fill_times(self, kind, records, base_time_ms):
        """Records may leave their time out: the simulator stamps them as a gateway would."""
        filled = []
        if kind in (rawpkg.KIND_CAN, rawpkg.KIND_CAN_ALT):
            base, offset = self._kind1_now()
            if base_time_ms is not None:
                base = int(base_time_ms)
            for index, record in enumerate(records):
                record = dict(record)
                record.setdefault("time", offset + index)
                filled.append(record)
            return filled, base
        if kind in (rawpkg.KIND_CAN_ABS, rawpkg.KIND_CANFD):
            now_us = int(time.time() * 1000000)
            for index, record in enumerate(records):
                record = dict(record)
                record.setdefault("timestamp", now_us + index)
                filled.append(record)
            return filled, None
        return list(records), None

    def publish(self, devid=None, kind=1, records=None, count=1, compressed=False, serial=None,
                base_time_ms=None, prefix_hex=None, bad_crc=False, suffix="raw", topic=None,
                payload_hex=None, aux1=1, aux2=0, reserved=0, channels=None):
        """Publishes one package as the gateway devid. Returns what went out. Sample records
        (no records given) go to the listed channels, else to every channel of the device."""
        if topic is None:
            if devid is None:
                raise SimulatorError("name a device (devid) or a topic")
            account, device = self.find_device(devid)
            topic = "/d2s/%s/%s/%s/%s" % (device.get("owner", ""), device.get("devtype", ""),
                                          devid, suffix)
        else:
            device = {}
            if devid is not None:
                device = self.find_device(devid)[1]
        key = devid or topic
        if payload_hex is not None:
            payload = bytes.fromhex(payload_hex)
            serial = None
        else:
            kind = int(kind)
            if records is None:
                records = self.sample_records(kind, int(count), device, channels)
            records, base = self._fill_times(kind, records, base_time_ms)
            body = rawpkg.encode_body(kind, records, base)
            if serial is None:
                serial = self.next_serial(key)
            else:
                with self.serial_lock:  # the gateway's own count goes on from a chosen serial
                    self.serials[key] = (int(serial) + 1) & 0xFF
            prefix = bytes.fromhex(prefix_hex) if prefix_hex else b"TGW1"
            payload = rawpkg.build_package(int(serial), kind, body, compressed=bool(compressed),
                                           prefix=prefix, aux1=int(aux1), aux2=int(aux2),
                                           bad_crc=bool(bad_crc), reserved=int(reserved))
        if not self.connected.is_set():
            raise SimulatorError("the gateway simulator is not connected to the broker")
        try:
            info = self.client.publish(topic, payload, qos=1)
            info.wait_for_publish(PUBLISH_TIMEOUT_S)
        except (RuntimeError, ValueError) as exc:  # paho: not connected, or its queue is full
            raise SimulatorError("the package did not go out: %s" % exc)
        if not info.is_published():
            raise SimulatorError("the broker did not acknowledge the package in time")
        result = {"topic": topic, "length": len(payload), "hex": payload.hex()}
        if serial is not None:
            result.update({"serial": int(serial) & 0xFF, "kind": kind, "compressed": bool(compressed),
                           "records": len(records), "crc": int.from_bytes(payload[-2:], "big")})
        return result

    # --- stream mode ------------------------------------------------------------------------

    def start_stream(self, interval_ms=200, devices=None, error_every=25, gps_every=5,
                     compress_every=10, frames=2):
        self.stop_stream()
        chosen = [d for _, d in self.store.all_devices()
                  if not devices or d.get("devid") in devices]
        if not chosen:
            raise SimulatorError("no device to stream for")
        self.stream_settings = {"interval_ms": int(interval_ms),
                                "devices": [d.get("devid") for d in chosen],
                                "error_every": int(error_every), "gps_every": int(gps_every),
                                "compress_every": int(compress_every), "frames": int(frames),
                                "sent": 0, "errors": 0}
        self.stream_stop.clear()
        self.stream_thread = threading.Thread(target=self._stream,
                                              args=(self.stream_settings["devices"],),
                                              name="gateway-stream", daemon=True)
        self.stream_thread.start()
        return dict(self.stream_settings)

    def stop_stream(self):
        if self.stream_thread is not None:
            self.stream_stop.set()
            self.stream_thread.join(5)
            self.stream_thread = None
        return dict(self.stream_settings)

    def _stream_one(self, devid, tick, settings):
        # Read afresh each time, so that a changed configuration (ctl device) takes effect as it
        # would on a gateway; frames and errors only on the channels that upload.
        _, device = self.find_device(devid)
        uploading = uploading_channels(device)
        every = lambda n: n > 0 and tick % n == n - 1
        compressed = every(settings["compress_every"])
        common = device.get("devtype") == "can-common"
        if uploading and every(settings["error_every"]):
            # A bus error: error passive on the first uploading channel (d0 0xE1 with a form
            # error in d1).
            error = "e1040005" + "0a00"
            if common:
                self.publish(devid, kind=rawpkg.KIND_CAN_ABS, compressed=compressed,
                             records=[{"id": 0, "err": True, "channel": uploading[0], "len": 8,
                                       "data": error + "0000"}])
            else:
                self.publish(devid, kind=rawpkg.KIND_CAN, compressed=compressed,
                             records=[{"id": 0, "type": 3, "channel": uploading[0], "dlc": 8,
                                       "data": error + "0000"}])
            return True
        if not common and device_has_gps(device) and every(settings["gps_every"]):
            kind = rawpkg.KIND_GPS_FMT2 if (tick // settings["gps_every"]) % 2 else rawpkg.KIND_GPS
            self.publish(devid, kind=kind, count=1, compressed=compressed)
            return True
        if not uploading:
            return False
        if common:
            kind = rawpkg.KIND_CANFD if tick % 2 else rawpkg.KIND_CAN_ABS
        else:
            kind = rawpkg.KIND_CAN
        self.publish(devid, kind=kind, count=settings["frames"], compressed=compressed,
                     channels=uploading)
        return True

    def _stream(self, devices):
        tick = 0
        settings = self.stream_settings
        while not self.stream_stop.wait(settings["interval_ms"] / 1000.0):
            for devid in devices:
                try:
                    if self._stream_one(devid, tick, settings):
                        settings["sent"] += 1
                except SimulatorError:
                    settings["errors"] += 1  # the broker is away; keep streaming once it is back
            tick += 1
