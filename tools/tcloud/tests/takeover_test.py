#!/usr/bin/python3
"""Two tclouds of one account at once, against the cloud emulator, run from one folder as a user
runs them (one config.ini, one cloud.log): with the account's own MQTT client id the broker hands
the id to the newer connection each time, and within two take-overs one of them ends with exit
status 7 and says why while the other keeps receiving everything; with --unique-client-id (or
TCLOUD_CLIENT_ID=unique) both keep a session, and neither loses a frame or reconnects.

    takeover_test.py BUILD_DIR      (tcloud and libTarnCloud.so of that build)
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "tools", "emulator"))

import tcloud_folder  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(SOURCE, "build"))
CAN_COMMON = "TG2C0001"
# Two short sessions of one side end it: about two reconnection waits (1 s each) after the second
# program connects, whichever of them loses.
SETTLE_LIMIT_S = 15
TAKEN_OVER = (r"^tcloud (dump|send): session taken over by another program on account demo "
              r"\(it connected with the$")


def wait_until(done, timeout):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Tcloud:
    """One tcloud run, its standard output and standard error in files of its own."""

    def __init__(self, test, name, args, env):
        self.name = name
        self.out_path = os.path.join(test.work, name + ".out")
        self.err_path = os.path.join(test.work, name + ".err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen([os.path.join(test.work, "tcloud")] + list(args),
                                            env=env, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=err)
        test.addCleanup(self.end)

    def errors(self):
        with open(self.err_path) as handle:
            return handle.read()

    def lines(self):
        with open(self.out_path) as handle:
            return handle.read().splitlines()

    def running(self):
        return self.process.poll() is None

    def wait_error(self, pattern, timeout=30):
        if not wait_until(lambda: re.search(pattern, self.errors(), re.M) or not self.running(),
                          timeout) or not re.search(pattern, self.errors(), re.M):
            raise AssertionError("%s: no line matching %r; standard error:\n%s"
                                 % (self.name, pattern, self.errors()))

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        return self.process.wait(30)

    def end(self):
        if self.running():
            self.process.kill()
            self.process.wait()


class TakeOverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work, cls.emulator, cls.env = tcloud_folder.prepare("tcloud-takeover-", BUILD)
        cls.env.pop("TCLOUD_CLIENT_ID", None)
        subprocess.run([os.path.join(cls.work, "tcloud"), "config", "--cafile", cls.emulator.ca],
                       check=True, env=cls.env, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.emulator.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.runs = 0
        self.log_start = self.size(os.path.join(self.work, "cloud.log"))
        self.broker_log_start = self.size(self.emulator.state["mosquitto_log"])

    @staticmethod
    def size(path):
        return os.path.getsize(path) if os.path.exists(path) else 0

    @staticmethod
    def since(path, offset):
        with open(path, errors="replace") as handle:
            handle.seek(offset)
            return handle.read()

    def tcloud(self, *args, env=None):
        self.runs += 1
        return Tcloud(self, "%s-%d" % (self._testMethodName, self.runs), args, env or self.env)

    def dump(self, *extra, env=None):
        run = self.tcloud("dump", "0", "0", "--seconds", "60", *extra, env=env)
        run.wait_error(r"Ctrl-C stops$")
        return run

    def publish_numbered(self, first, count):
        """count frames on channel 0 of the can-common gateway, one package each, identifiers
        first, first + 1, ...; the log lines a dump of them prints."""
        now = int(time.time() * 1e6)
        for number in range(first, first + count):
            self.emulator.ctl("publish", devid=CAN_COMMON, kind=3, records=[
                {"channel": 0, "id": number, "len": 1, "data": "%02x" % (number & 0xFF),
                 "timestamp": now + number}])
        return ["d0c0 %03X#%02X" % (number, number & 0xFF)
                for number in range(first, first + count)]

    def assert_received(self, run, expected, timeout=10):
        def frames():
            return [line.split(" ", 1)[1] for line in run.lines()]

        wait_until(lambda: len(frames()) >= len(expected), timeout)
        self.assertEqual(frames(), expected, "%s:\n%s" % (run.name, run.errors()))

    def client_ids(self):
        """The client ids that connected to the broker since setUp, in order."""
        return re.findall(r"New client connected from \S+ as (appuser:\S+) ",
                          self.since(self.emulator.state["mosquitto_log"], self.broker_log_start))

    def library_log(self):
        return self.since(os.path.join(self.work, "cloud.log"), self.log_start)

    # --- the tests ----------------------------------------------------------------------------

    def test_two_dumps_with_the_accounts_client_id_settle_and_the_loser_says_why(self):
        first = self.dump()
        second = self.dump()
        self.assertTrue(wait_until(lambda: not first.running() or not second.running(),
                                   SETTLE_LIMIT_S), "neither session was taken over:\n%s\n%s"
                        % (first.errors(), second.errors()))
        loser, keeper = (first, second) if not first.running() else (second, first)
        self.assertEqual(loser.process.wait(), 7, loser.errors())
        self.assertRegex(loser.errors(), re.compile(TAKEN_OVER, re.M))
        self.assertIn("a client id of its own, --unique-client-id (for every run: tcloud config "
                      "--mqtt-client-id\n  unique), so that both keep a session, or stop the "
                      "other program. Details: %s/cloud.log\n" % self.work, loser.errors())
        self.assertIn("[ERR] mqtt session taken over by another program with client id "
                      "appuser:demo (account demo): set mqtt_client_id=unique in config.ini, or "
                      "stop the other program\n", self.library_log())
        self.assertEqual(set(self.client_ids()), {"appuser:demo"})

        # From now on nothing changes hands: every frame reaches the keeper.
        wait_until(lambda: keeper.errors().count("session lost") ==
                   keeper.errors().count("session back"), 5)
        taken = keeper.errors()
        sent = self.publish_numbered(0x100, 20)
        self.assert_received(keeper, sent)
        self.assertTrue(keeper.running())
        self.assertEqual(keeper.errors(), taken, "no session lost after the take-over")
        self.assertEqual(keeper.stop(), 0, keeper.errors())
        self.assertNotRegex(keeper.errors(), re.compile(TAKEN_OVER, re.M))

    def test_with_unique_client_ids_both_dumps_receive_every_frame_and_none_reconnects(self):
        first = self.dump("--unique-client-id")
        second = self.dump(env=dict(self.env, TCLOUD_CLIENT_ID="unique"))
        sent = self.publish_numbered(0x200, 20)
        for run in (first, second):
            self.assert_received(run, sent)
        # A send of a third program in between takes nothing from them either.
        send = self.tcloud("send", "0", "1", "123#01", "--unique-client-id")
        self.assertEqual(send.process.wait(30), 0, send.errors())
        sent += self.publish_numbered(0x220, 5)
        for run in (first, second):
            self.assert_received(run, sent)
            self.assertEqual(run.stop(), 0, run.errors())
            for trouble in ("session lost", "taken over"):
                self.assertNotIn(trouble, run.errors())
        ids = self.client_ids()
        self.assertEqual(len(ids), 3, ids)
        for client_id in ids:
            self.assertRegex(client_id, r"^appuser:demo:[0-9a-f]{8}$")
        self.assertEqual(len(set(ids)), 3, ids)
        log = self.library_log()
        for reconnection in ("mqtt connection lost", "mqtt reconnected", "taken over"):
            self.assertNotIn(reconnection, log)
        # Each run's own id went to the library alone: config.ini is as it was.
        with open(os.path.join(self.work, "config.ini")) as handle:
            self.assertNotIn("mqtt_client_id", handle.read())

    def test_a_send_whose_session_is_taken_over_ends_with_status_7(self):
        # The first of two new sessions loses: the send, which a dump follows at once.
        send = self.tcloud("send", "0", "1", "123#01", "--repeat", "100", "--gap", "100")
        wait_until(lambda: "appuser:demo" in self.client_ids(), 10)
        dump = self.dump()
        self.assertEqual(send.process.wait(SETTLE_LIMIT_S), 7,
                         send.errors() + "\ncloud.log:\n" + self.library_log())
        self.assertRegex(send.errors(), re.compile(TAKEN_OVER.replace("(dump|send)", "send"),
                                                   re.M))
        with open(send.out_path) as handle:
            self.assertRegex(handle.read(), r"^sent \d+ of 100 frames on d0c1( \(\d+ not sent "
                             r"while the session was lost\))? \(\d+ not sent: the session was "
                             r"taken over\)\n$")
        self.assertEqual(dump.stop(), 0, dump.errors())

    def test_a_broker_that_refuses_the_client_id_gives_result_4_and_says_so(self):
        # A broker with an access rule on client ids: mosquitto's prefix rule, matched by none.
        folder = tempfile.mkdtemp(dir=self.work)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        config = os.path.join(folder, "mosquitto.conf")
        with open(config, "w") as handle:
            handle.write("listener %d 127.0.0.1\nallow_anonymous true\n"
                         "clientid_prefixes nobody:\n" % port)
        broker = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c",
                                   config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (broker.terminate(), broker.wait()))
        def listening():
            with socket.socket() as client:
                return client.connect_ex(("127.0.0.1", port)) == 0

        self.assertTrue(wait_until(listening, 10))
        self.emulator.ctl("cred", action="broker", host="127.0.0.1", port=port, tls_port=port)
        self.addCleanup(lambda: self.emulator.ctl("cred", action="broker", host="own"))
        refused = ("connect failed (4): logged in, but the MQTT broker that the credential "
                   "endpoint named refused the MQTT session (CONNACK 5: not authorized).")
        hint = "this service may take only the account's own. Try without it."
        for args, hinted in ((["--unique-client-id"], True), ([], False)):
            with self.subTest(args):
                run = self.tcloud("devices", *args)
                self.assertEqual(run.process.wait(30), 4, run.errors())
                self.assertIn(refused, run.errors())
                self.assertEqual(hint in run.errors(), hinted, run.errors())
        self.assertRegex(self.library_log(), r"\[ERR\] connect to 127\.0\.0\.1:%d failed, "
                         r"ret=-41 \(IOT_E_CONNACK_NOT_AUTHORIZED\): refused by the broker "
                         r"\(CONNACK 5\): not authorized\n" % port)


if __name__ == "__main__":
    unittest.main()
