#!/usr/bin/python3
"""Self-test of the cloud emulator: start it, speak to it as the library would, stop it.

Uses only the standard library and paho, and checks the wire formats against its own small
decoders (not the emulator's), so that a mistake on one side shows up.
"""

import http.client
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATOR = os.path.join(HERE, "tarn_emulator.py")
sys.path.insert(0, HERE)

from tarnemu import rawpkg  # noqa: E402
from tarnemu.accounts import AccountError, AccountStore  # noqa: E402
from tarnemu.control import Control, ControlError  # noqa: E402
from tarnemu.gateway import mqtt, uploading_channels  # noqa: E402  (paho, wherever it lives)

USER, PASSWORD = "demo", "demo-pass-2026"
CAN_COMMON, OTHER = ("can-common", "TG2C0001"), ("can-gps", "TG4G0002")


def crc16_modbus_bitwise(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc if data else 0


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def run_cli(*args):
    return subprocess.run([sys.executable, EMULATOR] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)


class EmulatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tarn-emu-test-")
        started = run_cli("start", "--dir", cls.folder, "--watch-pid", str(os.getpid()))
        if started.returncode != 0:
            raise RuntimeError("start failed:\n%s%s" % (started.stdout, started.stderr))
        cls.state = json.loads(started.stdout)
        cls.ctl = Control(cls.folder)
        cls.tls = ssl.create_default_context(cafile=cls.state["ca"])

    @classmethod
    def tearDownClass(cls):
        pids = [cls.state["pid"], Control(cls.folder).state["mosquitto_pid"]]
        stopped = run_cli("stop", "--dir", cls.folder)
        try:
            assert stopped.returncode == 0, stopped.stderr
            for pid in pids:
                assert not alive(pid), "process %d left behind" % pid
            for port in ("rest_port", "cred_port", "mqtt_port", "mqtt_tls_port", "control_port"):
                with socket.socket() as probe:
                    assert probe.connect_ex(("127.0.0.1", cls.state[port])) != 0, port
        finally:
            shutil.rmtree(cls.folder, ignore_errors=True)

    def tearDown(self):
        self.ctl.reset()

    # --- helpers ----------------------------------------------------------------------------

    def https(self, port_key, method, path, body=None, cookie="", host="localhost"):
        conn = http.client.HTTPSConnection(host, self.state[port_key], context=self.tls, timeout=10)
        try:
            headers = {"Cookie": cookie}
            if body is not None:
                headers["Content-Type"] = "application/json"
                body = json.dumps(body)
            conn.request(method, path, body, headers)
            reply = conn.getresponse()
            return reply.status, dict(reply.getheaders()), reply.read()
        finally:
            conn.close()

    def login(self):
        status, headers, body = self.https("rest_port", "POST", "/v1/auth/login",
                                           {"username": USER, "password": PASSWORD})
        self.assertEqual(status, 200)
        reply = json.loads(body)
        self.assertIs(reply["result"], True)
        self.assertIn("jwt=" + reply["jwt"], headers["Set-Cookie"])
        return reply

    def credentials(self, devices=(CAN_COMMON, OTHER)):
        request = {"username": USER, "password": PASSWORD,
                   "devices": [{"devtype": t, "devid": i} for t, i in devices]}
        status, _, body = self.https("cred_port", "POST", "/v1/userLogin", request,
                                     host="127.0.0.1")
        return status, body

    def mqtt_client(self, user, password, client_id="appuser:demo", tls_host=None):
        """Connects to the plain port, or with tls_host to the TLS port, verifying that name."""
        client = mqtt.Client(client_id=client_id, clean_session=True, protocol=mqtt.MQTTv311)
        client.username_pw_set(user, password)
        if tls_host is not None:
            client.tls_set_context(ssl.create_default_context(cafile=self.state["ca"]))
        result = {}
        connected = threading.Event()

        def on_connect(c, userdata, flags, rc):
            result["rc"] = rc
            connected.set()

        client.on_connect = on_connect
        if tls_host is None:
            client.connect("127.0.0.1", self.state["mqtt_port"], keepalive=30)
        else:
            client.connect(tls_host, self.state["mqtt_tls_port"], keepalive=30)
        client.loop_start()
        connected.wait(5)
        return client, result.get("rc")

    def subscribed_owner_client(self, topic, on_message):
        """An owner's client that hands every message on topic to on_message."""
        client = self.owner_client()
        client.on_message = on_message
        subscribed = threading.Event()
        client.on_subscribe = lambda *args: subscribed.set()
        client.subscribe(topic, qos=1)
        self.assertTrue(subscribed.wait(5))
        return client

    def owner_client(self):
        status, body = self.credentials()
        self.assertEqual(status, 200)
        reply = json.loads(body)
        client, rc = self.mqtt_client(reply["owner"], reply["token"])
        self.addCleanup(client.loop_stop)
        self.addCleanup(client.disconnect)
        self.assertEqual(rc, 0)
        return client

    # --- REST -------------------------------------------------------------------------------

    def test_login_device_list_and_logout(self):
        reply = self.login()
        self.assertEqual(reply["data"], {"username": "demo", "owner": "demo",
                                         "mobile": "+10000000000"})
        cookie = "jwt=" + reply["jwt"]
        status, _, body = self.https("rest_port", "GET", "/v1/devices", cookie=cookie,
                                     host="127.0.0.1")
        self.assertEqual(status, 200)
        devices = json.loads(body)["data"]
        self.assertEqual([(d["devtype"], d["devid"]) for d in devices], [CAN_COMMON, OTHER])
        common, other = devices
        self.assertEqual(sorted(common["CANInfo"]), ["CAN0", "CAN1"])
        for channel in common["CANInfo"].values():
            self.assertEqual((channel["IsUpload"], channel["IsDowload"]), (1, 1))
        self.assertEqual(len(other["CfgInfo"]["CAN"]), 2)
        self.assertEqual(other["CfgInfo"]["IotEn"]["GPS"], 1)
        self.assertEqual(self.https("rest_port", "GET", "/v1/auth/logout", cookie=cookie)[0], 200)
        status, _, body = self.https("rest_port", "GET", "/v1/devices", cookie=cookie)
        self.assertEqual(status, 401)
        self.assertNotIn("data", json.loads(body))

    def test_refusals(self):
        status, _, body = self.https("rest_port", "POST", "/v1/auth/login",
                                     {"username": USER, "password": "wrong"})
        self.assertEqual((status, json.loads(body)["result"]), (401, False))
        self.assertEqual(self.https("rest_port", "GET", "/v1/devices", cookie="jwt=forged")[0], 401)
        self.ctl.set_mode("login", "refused")
        status, _, body = self.https("rest_port", "POST", "/v1/auth/login",
                                     {"username": USER, "password": PASSWORD})
        self.assertIs(json.loads(body)["result"], False)
        with self.assertRaises(ControlError):
            self.ctl.set_mode("login", "no-such-mode")

    def test_failure_modes_and_reply_shapes(self):
        self.ctl.set_mode("login", "not-json")
        _, headers, body = self.https("rest_port", "POST", "/v1/auth/login",
                                      {"username": USER, "password": PASSWORD})
        self.assertRaises(ValueError, json.loads, body)
        self.ctl.reset()
        cookie = "jwt=" + self.login()["jwt"]
        self.ctl.set_mode("devices", "empty")
        self.assertEqual(json.loads(self.https("rest_port", "GET", "/v1/devices",
                                               cookie=cookie)[2])["data"], [])
        self.ctl.set_mode("devices", "ok")
        self.ctl.transfer(chunked=True, chunk_size=16, pieces=3, piece_delay_ms=20)
        _, headers, body = self.https("rest_port", "GET", "/v1/devices", cookie=cookie)
        self.assertEqual(headers.get("Transfer-Encoding"), "chunked")
        self.assertNotIn("Content-Length", headers)
        self.assertEqual(len(json.loads(body)["data"]), 2)
        self.ctl.call("cred", action="fail", code=404)
        self.assertEqual(self.credentials()[0], 404)
        self.ctl.call("cred", action="recover")
        self.assertEqual(self.credentials()[0], 200)

    def test_reply_in_pieces_arrives_in_separate_reads(self):
        self.ctl.transfer(pieces=2, piece_delay_ms=300)
        raw = socket.create_connection(("127.0.0.1", self.state["cred_port"]), timeout=10)
        conn = self.tls.wrap_socket(raw, server_hostname="localhost")
        try:
            body = json.dumps({"username": USER, "password": PASSWORD, "devices": []}).encode()
            conn.sendall(b"POST /v1/userLogin HTTP/1.1\r\nHost: localhost:%d\r\n"
                         b"Content-Length: %d\r\nContent-Type: application/json\r\nCookie: \r\n\r\n"
                         % (self.state["cred_port"], len(body)) + body)
            first = conn.recv(65536)
            head, _, part = first.partition(b"\r\n\r\n")
            length = int([line.split(b": ")[1] for line in head.split(b"\r\n")
                          if line.startswith(b"Content-Length")][0])
            self.assertLess(len(part), length)
            rest = b""
            while len(part) + len(rest) < length:
                piece = conn.recv(65536)
                self.assertTrue(piece)
                rest += piece
            reply = json.loads(part + rest)
            self.assertEqual(reply["port"], self.state["mqtt_port"])
        finally:
            conn.close()

    # --- MQTT -------------------------------------------------------------------------------

    def test_broker_takes_only_the_owner_with_the_handed_out_token(self):
        status, body = self.credentials()
        self.assertEqual(status, 200)
        reply = json.loads(body)
        self.assertEqual((reply["host"], reply["port"], reply["owner"]),
                         ("127.0.0.1", self.state["mqtt_port"], "demo"))
        for user, password in (("demo", "not-the-token"), ("someone", reply["token"]),
                               ("demo", "")):
            client, rc = self.mqtt_client(user, password)
            client.loop_stop()
            client.disconnect()
            self.assertEqual(rc, 5, (user, password))
        self.assertEqual(self.credentials([("can-common", "NOT-MINE")])[0], 400)
        self.owner_client()

    def test_gateway_packages_of_every_kind_reach_the_owner(self):
        received = []
        got = threading.Condition()

        def on_message(c, userdata, message):
            with got:
                received.append((message.topic, message.payload))
                got.notify_all()

        self.subscribed_owner_client("/d2s/demo/#", on_message)
        sizes = {1: 20, 17: 20, 2: 24, 18: 24, 3: 24, 4: 80, 5: 32}
        sent = []
        for index, kind in enumerate(sorted(sizes)):
            devtype, devid = CAN_COMMON if kind in (3, 4) else OTHER
            sent.append(self.ctl.publish(devid, kind=kind, count=3, compressed=bool(index % 2)))
        with got:
            got.wait_for(lambda: len(received) >= len(sent), timeout=10)
        self.assertEqual(len(received), len(sent))
        for (topic, payload), out in zip(received, sent):
            self.assertEqual(topic, out["topic"])
            serial, _, kind, flags, aux1, aux2, data_len = struct.unpack(">BBBBIII", payload[4:20])
            self.assertEqual((serial, kind, aux1, aux2), (out["serial"], out["kind"], 1, 0))
            self.assertEqual(len(payload), data_len + 22)
            crc = struct.unpack(">H", payload[-2:])[0]
            self.assertEqual(crc, crc16_modbus_bitwise(payload[4:-2]))
            body = payload[20:-2]
            if flags & 1:
                body = zlib.decompress(body)
            if kind in (1, 17):
                base_ms = struct.unpack(">Q", body[:8])[0]
                self.assertLess(abs(base_ms / 1000 - time.time()), 3600)
                body = body[8:]
            self.assertEqual(len(body), 3 * sizes[kind])
        self.assertEqual(crc16_modbus_bitwise(b"123456789"), 0x4B37)

    def test_stream_leaves_out_channels_that_do_not_upload(self):
        # Each gateway uploads one of its two channels: can-common by "IsUpload" of its CANInfo
        # member, the other by its value in CfgInfo/IotEn. Frames and error records come only
        # from the uploading channel.
        configs = {
            CAN_COMMON[1]: ("CANInfo", {"CAN0": {"Enable": 1, "Type": 1, "IsUpload": 0,
                                                 "IsDowload": 1},
                                        "CAN1": {"Enable": 1, "Type": 1, "IsUpload": 1,
                                                 "IsDowload": 1}}, 1),
            OTHER[1]: ("CfgInfo", {"CAN": [{"Baud": 500000}, {"Baud": 250000}],
                                   "IotEn": {"CAN0": 1, "CAN1": 0, "GPS": 1}}, 0),
        }
        with open(os.path.join(HERE, "accounts.json")) as handle:
            original = {d["devid"]: d for d in json.load(handle)["accounts"][0]["devices"]}
        for devid, (key, value, _) in configs.items():
            self.addCleanup(self.ctl.call, "device", devid=devid, key=key,
                            value=original[devid][key])
            self.ctl.call("device", devid=devid, key=key, value=value)

        channels = {devid: set() for devid in configs}
        packages = {devid: 0 for devid in configs}
        got = threading.Condition()

        def on_message(c, userdata, message):
            devid = message.topic.split("/")[4]
            payload = message.payload
            kind, flags = payload[6], payload[7]
            body = payload[20:-2]
            if flags & 1:
                body = zlib.decompress(body)
            layouts = {1: (8, 20, 10), 3: (0, 24, 14), 4: (0, 80, 14)}  # start, size, channel
            with got:
                if kind in layouts:
                    start, size, at = layouts[kind]
                    channels[devid].update(body[i + at] for i in range(start, len(body), size))
                    packages[devid] += 1
                got.notify_all()

        self.subscribed_owner_client("/d2s/demo/+/+/raw", on_message)
        self.ctl.call("stream", action="start", interval_ms=10, frames=4, error_every=3,
                      gps_every=0, compress_every=4)
        self.addCleanup(self.ctl.call, "stream", action="stop")
        with got:
            got.wait_for(lambda: min(packages.values()) >= 12, timeout=10)
        self.ctl.call("stream", action="stop")
        for devid, (_, _, uploading) in configs.items():
            self.assertGreaterEqual(packages[devid], 12, devid)
            self.assertEqual(channels[devid], {uploading}, devid)

    def test_server_to_device_packages_are_decoded(self):
        client = self.owner_client()
        since = self.ctl.call("published", since=0)
        since = since[-1]["seq"] if since else 0
        record = struct.pack(">QIHBB", 1_700_000_000_000_000, 0x123, 0x0110, 1, 12) + \
            bytes(range(1, 13)) + bytes(52)
        core = struct.pack(">BBBBIII", 77, 0, 4, 0, 1, 0, len(record)) + record
        package = core + struct.pack(">H", crc16_modbus_bitwise(core))
        client.publish("/s2d/d/demo/can-common/TG2C0001/raw", package, qos=1).wait_for_publish(5)
        self.assertEqual(self.ctl.wait_published(1, since=since)["count"], 1)
        got = self.ctl.published(since=since)[0]
        self.assertEqual((got["devid"], got["serial"], got["kind"], got["crc_ok"]),
                         ("TG2C0001", 77, 4, True))
        decoded = got["records"][0]
        self.assertEqual((decoded["id"], decoded["len"], decoded["fd"], decoded["brs"],
                          decoded["channel"], decoded["pad_zero"]), (0x123, 12, True, True, 1, True))
        self.assertEqual(decoded["data"], bytes(range(1, 13)).hex())

    def test_broker_over_tls_with_its_spoiled_certificates(self):
        status, body = self.credentials()
        reply = json.loads(body)
        self.assertEqual(reply["sslport"], self.state["mqtt_tls_port"])
        client, rc = self.mqtt_client(reply["owner"], reply["token"], tls_host="localhost")
        client.loop_stop()
        client.disconnect()
        self.assertEqual(rc, 0)
        for cert, host in (("wrong-name", "localhost"), ("untrusted", "127.0.0.1")):
            result = self.ctl.broker("tls", cert)
            self.assertEqual((result["tls_cert"], result["tls_port"]),
                             ("broker-%s.pem" % cert, self.state["mqtt_tls_port"]))
            with self.assertRaises(ssl.SSLCertVerificationError, msg=cert):
                self.mqtt_client(reply["owner"], reply["token"], tls_host=host)
        self.ctl.reset()
        self.assertEqual(self.ctl.call("status")["broker_tls_cert"], "server.pem")
        self.ctl.set_mode("cred", "no-sslport")
        self.assertEqual(json.loads(self.credentials()[1])["sslport"], 0)

    def test_broker_tls_listener_made_tls13_only(self):
        def handshake(maximum):
            context = ssl.create_default_context(cafile=self.state["ca"])
            if maximum is not None:
                context.maximum_version = maximum
            with socket.create_connection(("127.0.0.1", self.state["mqtt_tls_port"]), 5) as raw:
                with context.wrap_socket(raw, server_hostname="localhost") as tls:
                    return tls.version()

        result = self.ctl.broker("tls-version", "1.3")
        self.assertEqual((result["tls_version"], result["tls_port"]),
                         ("tlsv1.3", self.state["mqtt_tls_port"]))
        self.assertEqual(handshake(None), "TLSv1.3")
        with self.assertRaises(ssl.SSLError):
            handshake(ssl.TLSVersion.TLSv1_2)
        self.ctl.reset()
        self.assertEqual(self.ctl.call("status")["broker_tls_version"], "any")
        self.assertEqual(handshake(ssl.TLSVersion.TLSv1_2), "TLSv1.2")

    def test_numbered_frames_through_the_documented_command_words(self):
        def ctl(*words):
            done = run_cli("ctl", "--dir", self.folder, *words)
            self.assertEqual(done.returncode, 0, done.stderr)
            return json.loads(done.stdout)

        started = ctl("numbered", "start", "interval_ms=20", "frames=2", "devices=[\"%s\"]"
                      % OTHER[1])
        self.addCleanup(ctl, "numbered", "stop")
        self.assertEqual(started["devices"], [OTHER[1]])
        deadline = time.monotonic() + 10
        while ctl("numbered", "status")["next"].get(OTHER[1], 0) < 4:
            self.assertLess(time.monotonic(), deadline, "no numbered frames")
            time.sleep(0.05)
        ctl("numbered", "stop")
        stopped = ctl("numbered", "action=status")["next"][OTHER[1]]  # the key form still works
        time.sleep(0.1)
        self.assertEqual(ctl("numbered", "status")["next"][OTHER[1]], stopped)

    def test_broker_restart_keeps_its_port(self):
        before = self.ctl.call("status")
        result = self.ctl.broker("restart")
        self.assertTrue(result["running"] and result["simulator_connected"])
        self.assertEqual(result["port"], self.state["mqtt_port"])
        self.assertNotEqual(result["pid"], before["mosquitto_pid"])
        self.assertEqual(Control(self.folder).state["mosquitto_pid"], result["pid"])
        # Reported connected means connected to the new broker: a package goes out at once.
        self.assertEqual(self.ctl.publish(OTHER[1], kind=1)["kind"], 1)
        self.owner_client()


class ControlWordsTest(unittest.TestCase):
    """Every command form of the README's control table is taken as it is written there."""

    def documented_forms(self):
        with open(os.path.join(HERE, "README.md"), encoding="utf-8") as handle:
            text = handle.read()
        table = text[text.index("| command | arguments | effect |"):]
        forms = []
        for row in table.splitlines()[2:]:
            if not row.startswith("|"):
                break
            cell = row.split(" | ")[0].lstrip("| ")
            forms += [form.replace("\\|", "|") for form in re.findall(r"`([^`]+)`", cell)]
        return forms

    def test_every_documented_form_parses(self):
        import tarn_emulator
        forms = self.documented_forms()
        self.assertIn("numbered start|stop|status", forms)
        for form in forms:
            command, *words = form.split()
            # Each alternative of a word in turn; [X] optional, written; CAPITALS a value.
            alternatives = [word.strip("[]").split("|") for word in words]
            for choice in range(max([len(a) for a in alternatives] + [1])):
                chosen = [a[min(choice, len(a) - 1)] for a in alternatives]
                chosen = ["7" if w.isupper() else w for w in chosen]
                with self.subTest(form=form, words=chosen):
                    args = tarn_emulator.ctl_arguments(command, chosen)
                    self.assertEqual(len(args), len(chosen))
                    if command in ("numbered", "stream", "broker", "cred") and chosen:
                        self.assertEqual(args["action"], chosen[0])
        with self.assertRaises(ValueError):
            tarn_emulator.ctl_arguments("status", ["start"])


class PackageCodecTest(unittest.TestCase):
    """The emulator's own codec against the independent checks of this file."""

    def test_device_package_layout_and_crc(self):
        body = rawpkg.encode_body(1, [{"time": 12345, "id": 0x123, "ext": True, "channel": 1,
                                       "data": "0102030405060708"}], base_time_ms=1577836800000)
        package = rawpkg.build_package(200, 1, body, prefix=b"\xde\xad\xbe\xef")
        self.assertEqual(package[:4], b"\xde\xad\xbe\xef")
        self.assertEqual(package[4:20], struct.pack(">BBBBIII", 200, 0, 1, 0, 1, 0, 28))
        self.assertEqual(package[20:28], struct.pack(">Q", 1577836800000))
        self.assertEqual(package[28:48], struct.pack(">IIHBB", 12345, 0x123, 0x40, 1, 8)
                         + bytes(range(1, 9)))
        self.assertEqual(struct.unpack(">H", package[-2:])[0], crc16_modbus_bitwise(package[4:-2]))
        bad = rawpkg.build_package(200, 1, body, bad_crc=True)
        self.assertNotEqual(bad[-2:], package[-2:])
        self.assertEqual(rawpkg.crc16_modbus(b""), 0)

    def test_server_package_decoding_refuses_bad_input(self):
        core = struct.pack(">BBBBIII", 5, 0, 3, 0, 1, 0, 24) + struct.pack(
            ">QIHBB", 7, 0x321, 0x0003, 0, 2) + b"\xaa\xbb" + bytes(6)
        good = core + struct.pack(">H", crc16_modbus_bitwise(core))
        cases = [(good, True, True), (good[:-1], False, False),
                 (good[:-2] + bytes(2), True, False), (b"\x00" * 5, False, False),
                 (good + b"\x00", False, False)]
        for payload, length_ok, crc_ok in cases:
            decoded = rawpkg.decode_server_package(payload)
            self.assertEqual((decoded["length_ok"], decoded["crc_ok"]), (length_ok, crc_ok))
        record = rawpkg.decode_server_package(good)["records"][0]
        self.assertEqual((record["id"], record["tx_type"], record["len"], record["data"],
                          record["fd"]), (0x321, 3, 2, "aabb", False))

    def test_uploading_channels_follow_the_device_object(self):
        common = lambda *flags: {"CANInfo": {"CAN%d" % n: {"IsUpload": f}
                                             for n, f in enumerate(flags)}}
        other = lambda count, iot: {"CfgInfo": {"CAN": [{}] * count, "IotEn": iot}}
        cases = [
            (common(1, 0, 1), [0, 2]),
            (common(0, 0), []),
            (common("1", None), [0]),  # numbers as the library reads them; null is 0
            ({"CANInfo": {"CAN0": {"IsUpload": 1}, "CAN1": "not an object"}}, [0]),
            (other(3, {"CAN0": 0, "CAN1": 1, "CAN2": 1}), [1, 2]),
            (other(2, {"GPS": 1}), []),
            ({"CfgInfo": {"CAN": [{}, {}]}}, [0, 1]),  # nothing configured: every channel
            ({}, [0]),
        ]
        for device, expected in cases:
            self.assertEqual(uploading_channels(device), expected, device)

    def test_sub_users_share_the_owner_broker_user(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as handle:
            json.dump({"accounts": [{"username": "boss", "password": "a"},
                                    {"username": "clerk", "password": "b", "owner": "boss"}]},
                      handle)
        self.addCleanup(os.remove, handle.name)
        store = AccountStore(handle.name)
        clerk = store.check_password("clerk@boss", "b")
        self.assertIsNotNone(clerk)
        self.assertIsNone(store.check_password("clerk", "a"))
        self.assertEqual(list(store.broker_users()), ["boss"])
        with open(handle.name, "w") as rewrite:
            json.dump({"accounts": [{"username": "x", "password": "a", "owner": "o:wner"}]},
                      rewrite)
        self.assertRaises(AccountError, AccountStore, handle.name)


if __name__ == "__main__":
    unittest.main()
