#!/usr/bin/env python3
"""End-to-end scenarios of TarnCloud.dll under Wine.

The cloud emulator and its mosquitto run natively on loopback; tarn_e2e_host.exe (a Windows
host that loads TarnCloud.dll by name) runs under Wine from a folder of its own that holds the
DLL, config.ini (with the emulator's CA as "cafile") and, afterwards, cloud.log. The host reads
one command per line and answers each with one line of JSON (see e2e_host.cpp).

    tests/win32/e2e_wine.py --build build-win32
"""

import argparse
import json
import os
import queue
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EMULATOR_DIR = os.path.join(ROOT, "tools", "emulator")
EMULATOR = os.path.join(EMULATOR_DIR, "tarn_emulator.py")
sys.path.insert(0, EMULATOR_DIR)

from tarnemu.control import Control  # noqa: E402

USER, PASSWORD = "demo", "demo-pass-2026"
DEVICE_TYPE = 0x29
BUILD_DIR = None
# tarncloud.h: the connect cause reference and the parts of its value that these tests read.
CONNECT_CAUSE = 0x102
CAUSE_AT_REST, CAUSE_AT_BROKER = 0x100, 0x300
CAUSE_REFUSED, CAUSE_CERTIFICATE, CAUSE_LOGIN_REFUSED = 2, 7, 11


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def windows_path(path):
    # Wine maps the whole Unix tree to drive Z:.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Host:
    """One tarn_e2e_host.exe process under Wine, in its own folder."""

    def __init__(self, folder, config_lines):
        self.folder = folder
        for name in ("tarn_e2e_host.exe",):
            shutil.copy(os.path.join(BUILD_DIR, "tests", "win32", name), folder)
        shutil.copy(os.path.join(BUILD_DIR, "TarnCloud.dll"), folder)
        with open(os.path.join(folder, "config.ini"), "w") as handle:
            handle.write("[TarnCloud]\r\n" + "".join(line + "\r\n" for line in config_lines))
        self.errors = open(os.path.join(folder, "wine-stderr.txt"), "w")
        self.process = subprocess.Popen(["wine", os.path.join(folder, "tarn_e2e_host.exe")],
                                        cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.diagnostics = []  # the library's own standard-output lines
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\r\n"))
        self.lines.put(None)

    def call(self, *words, timeout=60):
        self.process.stdin.write(" ".join(str(word) for word in words) + "\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no answer to %r within %d s" % (words, timeout))
            if line is None:
                raise AssertionError("host ended while answering %r (exit %s)"
                                     % (words, self.process.poll()))
            if line.startswith('{"ok"'):
                return json.loads(line)
            self.diagnostics.append(line)

    def finish(self, timeout=30):
        """Sends quit and returns the exit code; the process must end by itself."""
        try:
            self.call("quit", timeout=timeout)
        except AssertionError:
            pass
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None
        finally:
            self._close()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._close()

    def _close(self):
        for stream in (self.process.stdin, self.process.stdout, self.errors):
            try:
                stream.close()
            except (OSError, ValueError):
                pass

    def log(self):
        path = os.path.join(self.folder, "cloud.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as handle:
            return handle.read()


class WineEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tarn-wine-e2e-")
        cls.emulator_dir = os.path.join(cls.work, "emulator")
        started = subprocess.run([sys.executable, EMULATOR, "start", "--dir", cls.emulator_dir,
                                  "--watch-pid", str(os.getpid())],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 timeout=60)
        if started.returncode != 0:
            raise RuntimeError("emulator start failed:\n%s%s" % (started.stdout, started.stderr))
        cls.state = json.loads(started.stdout)
        cls.ctl = Control(cls.emulator_dir)

    @classmethod
    def tearDownClass(cls):
        subprocess.run([sys.executable, EMULATOR, "stop", "--dir", cls.emulator_dir],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        if os.environ.get("TARN_KEEP_E2E") != "1":
            shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.ctl.call("reset")
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.kill()

    def start_host(self, cafile=True, mqtt_tls=False):
        folder = tempfile.mkdtemp(prefix="host-", dir=self.work)
        config = ["protocol=https"]
        if cafile:
            config.append("cafile=" + windows_path(self.state["ca"]))
        if mqtt_tls:
            config.append("mqtt_tls=1")
        host = Host(folder, config)
        self.hosts.append(host)
        loaded = host.call("load")
        self.assertTrue(loaded["ok"], loaded)
        self.assertEqual(loaded["exports"], 26)
        return host

    def connect(self, host):
        self.set_servers(host)
        result = host.call("connect", USER, PASSWORD, timeout=90)
        self.assertEqual(result["result"], 0, "\n".join(host.diagnostics) + host.log())
        self.assertEqual(host.call("connected")["result"], 1)
        devices = {entry["devid"]: entry for entry in host.call("userdata")["devices"]}
        self.assertIn("TG2C0001", devices)
        self.assertIn("TG4G0002", devices)
        return devices

    def set_servers(self, host):
        host.call("server", "127.0.0.1", self.state["rest_port"], "127.0.0.1",
                  self.state["cred_port"])

    def open_device(self, host, entry, channels=(0, 1)):
        handle = host.call("open", DEVICE_TYPE, entry["index"])["handle"]
        self.assertEqual(handle, (DEVICE_TYPE << 16) | ((entry["index"] & 0xFF) << 8))
        channel_handles = []
        for channel in channels:
            made = host.call("init", handle, channel)
            self.assertEqual(made["handle"], handle | channel)
            channel_handles.append(made["handle"])
        return handle, channel_handles

    def receive(self, host, command, handle, publish, want=1, seconds=10):
        """Publishes (again, for packages lost before a subscription settled) until it arrives."""
        deadline = time.monotonic() + seconds
        got = []
        while time.monotonic() < deadline and len(got) < want:
            publish()
            reply = host.call(command, handle, 50, 1000)
            got.extend(reply.get("records", reply.get("objects", [])))
        return got

    def mqtt_password(self):
        """The MQTT password the credential endpoint hands the demo account (as the library
        asks for it)."""
        context = ssl.create_default_context(cafile=self.state["ca"])
        body = json.dumps({"username": USER, "password": PASSWORD, "devices": [
            {"devtype": "can-common", "devid": "TG2C0001"}]}).encode()
        request = urllib.request.Request(
            "https://localhost:%d/v1/userLogin" % self.state["cred_port"], data=body,
            headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=context, timeout=10) as reply:
            return json.load(reply)["token"]

    # ---- scenarios -----------------------------------------------------------------------

    def test_connect_receive_every_kind_and_transmit(self):
        self.receive_every_kind_and_transmit(self.start_host())

    def test_over_tls_receive_every_kind_and_transmit(self):
        # To a broker that accepts TLS 1.3 alone (setUp's reset undoes it).
        self.assertEqual(self.ctl.broker("tls-version", "1.3")["tls_version"], "tlsv1.3")
        host = self.start_host(mqtt_tls=True)
        self.receive_every_kind_and_transmit(host)
        self.assertIn("mqtt over TLS to 127.0.0.1:%d" % self.state["mqtt_tls_port"], host.log())
        # No secret in the log or on the library's standard output.
        for secret in (PASSWORD, self.mqtt_password()):
            self.assertNotIn(secret, host.log())
            self.assertNotIn(secret, "\n".join(host.diagnostics))

    def test_over_tls_refused_broker_certificates_give_result_4(self):
        host = self.start_host(mqtt_tls=True)
        self.set_servers(host)
        for cert, reason in (("untrusted", "is not correctly signed by the trusted CA"),
                             ("wrong-name", "Common Name (CN) does not match")):
            self.ctl.broker("tls", cert)
            self.assertEqual(host.call("connect", USER, PASSWORD, timeout=90)["result"], 4)
            self.assertEqual(host.call("connected")["result"], 0)
            self.assertIn("failed, ret=-4 (IOT_E_TLS_CONNECT): certificate not verified: The "
                          "certificate " + reason, host.log())
            self.assertEqual(host.call("getref", 0, 0, 0, CONNECT_CAUSE)["value"],
                             CAUSE_AT_BROKER | CAUSE_CERTIFICATE)
        self.ctl.reset()
        self.assertEqual(host.call("connect", USER, PASSWORD, timeout=90)["result"], 0)
        self.assertEqual(host.finish(), 0)

    def receive_every_kind_and_transmit(self, host):
        devices = self.connect(host)
        common, channels = self.open_device(host, devices["TG2C0001"])
        gps_device, _ = self.open_device(host, devices["TG4G0002"], channels=(0,))

        # Kind 1: classic CAN records after a base time.
        got = self.receive(host, "receive", channels[0], lambda: self.ctl.publish(
            "TG2C0001", kind=1, records=[{"id": 0x123, "channel": 0, "dlc": 8,
                                          "data": "1122334455667788"}]))
        self.assertTrue(got, "kind 1 never arrived")
        self.assertEqual(got[0]["id"], 0x123)
        self.assertEqual(got[0]["data"], "1122334455667788")
        self.assertGreater(got[0]["ts"], 1600000000 * 1000000)

        # Kind 1 compressed (zlib body) on channel 1, extended identifier.
        got = self.receive(host, "receive", channels[1], lambda: self.ctl.publish(
            "TG2C0001", kind=1, compressed=True,
            records=[{"id": 0x1ABCDE, "ext": True, "channel": 1, "dlc": 2, "data": "beef"}]))
        self.assertTrue(got, "compressed kind 1 never arrived")
        self.assertEqual(got[0]["id"], 0x1ABCDE | 0x80000000)
        self.assertEqual(got[0]["data"], "beef")

        # Kind 17: read as kind 1.
        got = self.receive(host, "receive", channels[0], lambda: self.ctl.publish(
            "TG2C0001", kind=17, records=[{"id": 0x17, "channel": 0, "dlc": 1, "data": "11"}]))
        self.assertTrue(got, "kind 17 never arrived")
        self.assertEqual((got[0]["id"], got[0]["data"]), (0x17, "11"))

        # Kind 3: 24-byte CAN/CAN FD records, classic here.
        got = self.receive(host, "receive", channels[0], lambda: self.ctl.publish(
            "TG2C0001", kind=3, records=[{"id": 0x456, "channel": 0, "len": 3, "data": "a1b2c3",
                                          "timestamp": 1700000000123456}]))
        self.assertTrue(got, "kind 3 never arrived")
        self.assertEqual((got[0]["id"], got[0]["data"], got[0]["ts"]),
                         (0x456, "a1b2c3", 1700000000123456))

        # Kind 4: CAN FD records of 64 bytes with the bit-rate switch.
        payload = "".join("%02x" % i for i in range(64))
        got = self.receive(host, "receivefd", channels[1], lambda: self.ctl.publish(
            "TG2C0001", kind=4, records=[{"id": 0x789, "channel": 1, "fd": True, "brs": True,
                                          "len": 64, "data": payload}]))
        self.assertTrue(got, "kind 4 never arrived")
        self.assertEqual((got[0]["id"], got[0]["len"], got[0]["data"]), (0x789, 64, payload))
        self.assertEqual(got[0]["flags"] & 0x01, 0x01)

        # An error record (kind 1, type 3) lands in the channel's error queue.
        deadline = time.monotonic() + 10
        error = {"result": 0}
        while time.monotonic() < deadline and error["result"] == 0:
            self.ctl.publish("TG2C0001", kind=1, records=[{"type": 3, "channel": 0,
                                                           "data": "e104000500000000"}])
            time.sleep(0.3)
            error = host.call("errinfo", channels[0])
        self.assertEqual(error["result"], 1)
        self.assertEqual(error["error_code"], 0x04)  # d0 0xE1 with d1 bit 2

        # GPS: kind 2 (fields as sent, shifted by 8 hours) and kind 5.
        got = self.receive(host, "gps", gps_device, lambda: self.ctl.publish(
            "TG4G0002", kind=2, records=[{"value1": 1.5, "value2": -2.0, "value3": 3.0,
                                          "year": 2024, "month": 5, "day": 6, "hour": 7,
                                          "minute": 8, "second": 9}]))
        self.assertTrue(got, "kind 2 never arrived")
        self.assertEqual((got[0]["value1"], got[0]["year"], got[0]["hour"]), (1.5, 2024, 15))
        got = self.receive(host, "gps", gps_device, lambda: self.ctl.publish(
            "TG4G0002", kind=18, records=[{"value1": 4.0, "value2": 5.0, "value3": 6.0,
                                           "year": 2025, "month": 1, "day": 2, "hour": 3,
                                           "minute": 4, "second": 5}]))
        self.assertTrue(got, "kind 18 never arrived")
        self.assertEqual((got[0]["value1"], got[0]["year"], got[0]["hour"]), (4.0, 2025, 11))
        got = self.receive(host, "gps", gps_device, lambda: self.ctl.publish(
            "TG4G0002", kind=5, records=[{"time_us": 1700000000000000, "value1": 10.0,
                                          "value2": 20.0, "value3": 30.0}]))
        self.assertTrue(got, "kind 5 never arrived")

        # Merged reception: frames go to the device as data objects.
        self.assertEqual(host.call("setref", DEVICE_TYPE, devices["TG2C0001"]["index"], 0, 2,
                                   1)["result"], 1)
        got = self.receive(host, "receivedata", common, lambda: self.ctl.publish(
            "TG2C0001", kind=1, records=[{"id": 0x55, "channel": 0, "dlc": 1, "data": "01"}]))
        self.assertTrue(got, "no data object in merged reception")
        self.assertEqual((got[0]["type"], got[0]["id"]), (1, 0x55))
        host.call("setref", DEVICE_TYPE, devices["TG2C0001"]["index"], 0, 2, 0)

        # Transmit: the package reaches the gateway on its server-to-device topic.
        self.ctl.published(clear=True)
        self.assertEqual(host.call("transmit", channels[0], 0x321, "aabbcc")["result"], 1)
        self.assertEqual(host.call("transmitfd", channels[1], 0x654, 1, "00112233445566778899")
                         ["result"], 1)
        self.ctl.wait_published(2, timeout=10, devid="TG2C0001")
        packages = self.ctl.published(devid="TG2C0001")
        records = [record for package in packages for record in package.get("records", [])]
        self.assertTrue(all(package.get("crc_ok", True) for package in packages), packages)
        identifiers = {record.get("id") for record in records}
        self.assertIn(0x321, identifiers, packages)
        self.assertIn(0x654, identifiers, packages)

        self.assertEqual(host.call("disconnect")["result"], 0)
        self.assertEqual(host.call("connected")["result"], 0)
        self.assertEqual(host.finish(), 0)
        log = host.log()
        self.assertIn("================= Logging V1.0.11.30103 =================", log)

    def test_broker_restart_is_survived(self):
        self.broker_restart_is_survived(self.start_host())

    def test_over_tls_broker_restart_is_survived(self):
        self.broker_restart_is_survived(self.start_host(mqtt_tls=True))

    def broker_restart_is_survived(self, host):
        devices = self.connect(host)
        _, channels = self.open_device(host, devices["TG2C0001"], channels=(0,))
        publish = lambda: self.ctl.publish("TG2C0001", kind=1, records=[
            {"id": 0x42, "channel": 0, "dlc": 1, "data": "07"}])
        self.assertTrue(self.receive(host, "receive", channels[0], publish))
        self.ctl.broker("restart")
        # The client notices the loss, backs off, relogs in, reconnects and subscribes again.
        got = self.receive(host, "receive", channels[0], publish, seconds=60)
        self.assertTrue(got, "nothing received after the broker restart:\n"
                        + "\n".join(host.diagnostics[-20:]) + host.log()[-3000:])
        self.assertEqual(host.call("connected")["result"], 1)
        self.assertEqual(host.finish(), 0)

    def test_a_failed_connect_names_its_cause(self):
        host = self.start_host()
        closed = free_port()
        host.call("server", "127.0.0.1", closed, "127.0.0.1", self.state["cred_port"])
        self.assertEqual(host.call("connect", USER, PASSWORD, timeout=90)["result"], 2)
        self.assertEqual(host.call("getref", 0, 0, 0, CONNECT_CAUSE)["value"],
                         CAUSE_AT_REST | CAUSE_REFUSED)
        self.assertIn("[ERR] login to 127.0.0.1:%d failed, ret=-24 (IOT_E_HOST_CONNECT): "
                      "connection refused" % closed, host.log())
        self.set_servers(host)
        self.assertEqual(host.call("connect", USER, "wrong", timeout=90)["result"], 3)
        self.assertEqual(host.call("getref", 0, 0, 0, CONNECT_CAUSE)["value"],
                         CAUSE_AT_REST | CAUSE_LOGIN_REFUSED)
        self.assertEqual(host.finish(), 0)

    def test_without_cafile_the_certificate_store_decides(self):
        host = self.start_host(cafile=False)
        self.set_servers(host)
        # The emulator's throwaway CA is not among the store's roots: the server is not trusted,
        # and the chain that refused it was not empty (the store gave its certificates).
        self.assertEqual(host.call("connect", USER, PASSWORD, timeout=90)["result"], 2)
        self.assertEqual(host.call("connected")["result"], 0)
        report = "\n".join(host.diagnostics)
        self.assertIn("not correctly signed by the trusted CA", report)
        self.assertNotIn("no trusted CA certificates", report)
        self.assertEqual(host.finish(), 0)

    def test_unload_while_not_connected(self):
        host = self.start_host()
        self.assertEqual(host.call("userdata")["version"], "V1.0.11.30103")
        freed = host.call("free", timeout=30)
        self.assertTrue(freed["ok"])
        self.assertFalse(freed["still_loaded"], "an idle library must unload")
        # Loaded again, it starts afresh.
        self.assertEqual(host.call("load")["exports"], 26)
        self.assertEqual(host.call("connected")["result"], 0)
        self.assertEqual(host.finish(), 0)

    def test_unload_while_connected(self):
        host = self.start_host()
        devices = self.connect(host)
        self.open_device(host, devices["TG2C0001"], channels=(0,))
        # FreeLibrary must return (no wait for the service thread inside the loader lock) and
        # the code under the still running session must stay mapped.
        freed = host.call("free", timeout=30)
        self.assertTrue(freed["ok"])
        self.assertTrue(freed["still_loaded"], "the session's thread would run unmapped code")
        host.call("sleep", 1500)
        # The process then ends normally, with the session thread still alive.
        self.assertEqual(host.finish(), 0)

    def test_unload_after_disconnect(self):
        host = self.start_host()
        devices = self.connect(host)
        self.open_device(host, devices["TG2C0001"], channels=(0,))
        self.assertEqual(host.call("disconnect")["result"], 0)
        # The session's reference went with its thread: the library unloads for real.
        freed = host.call("free", timeout=30)
        self.assertTrue(freed["ok"])
        self.assertFalse(freed["still_loaded"])
        self.assertEqual(host.finish(), 0)

    def test_process_ends_while_connected(self):
        host = self.start_host()
        devices = self.connect(host)
        self.open_device(host, devices["TG2C0001"], channels=(0,))
        self.assertEqual(host.finish(), 0)
        self.assertIn("Logging V1.0.11.30103", host.log())


def main():
    global BUILD_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the Windows build folder")
    options, rest = parser.parse_known_args()
    BUILD_DIR = os.path.abspath(options.build)
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
