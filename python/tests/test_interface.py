#!/usr/bin/python3
"""The python-can interface against the cloud emulator, through Debian's python3-can: installed
the way a user installs it (python/install.py, into a folder of this run) and found by python-can
through its entry point.

    TARN_BUILD_DIR=build /usr/bin/python3 -m unittest discover -s python/tests
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BUILD = os.path.abspath(os.environ.get("TARN_BUILD_DIR", os.path.join(SOURCE, "build")))
WORK = tempfile.mkdtemp(prefix="tarncloud-can-")
SITE = os.path.join(WORK, "site")
# Installed before python-can is imported: python-can reads its entry points at import.
subprocess.run([sys.executable, os.path.join(SOURCE, "python", "install.py"), "--target", SITE,
                "--library", os.path.join(BUILD, "libTarnCloud.so")], check=True,
               stdout=subprocess.DEVNULL)
sys.path.insert(0, SITE)
sys.path.insert(0, os.path.join(SOURCE, "tools", "emulator"))

import can  # noqa: E402

from tarnemu.testing import RunningEmulator  # noqa: E402

CAN_COMMON = "TG2C0001"


def setUpModule():
    global EMULATOR, SETTINGS
    EMULATOR = RunningEmulator.start(os.path.join(WORK, "emulator"))
    password = os.path.join(WORK, "password")
    with open(os.open(password, os.O_WRONLY | os.O_CREAT, 0o600), "w") as handle:
        handle.write(RunningEmulator.account()["password"] + "\n")
    SETTINGS = {"user": "demo", "password_file": password, "cafile": EMULATOR.ca,
                "rest_server": "127.0.0.1:%d" % EMULATOR.rest_port,
                "mqtt_server": "127.0.0.1:%d" % EMULATOR.cred_port,
                "home": os.path.join(WORK, "home")}


def tearDownModule():
    EMULATOR.stop()
    subprocess.run(["rm", "-rf", WORK])


def wait_until(done, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class InterfaceTest(unittest.TestCase):
    def setUp(self):
        EMULATOR.ctl("broker", action="start")
        self.since = max([p["seq"] for p in EMULATOR.ctl("published")] or [0])

    def bus(self, channel, **extra):
        bus = can.Bus(interface="tarncloud", channel=channel, **dict(SETTINGS, **extra))
        self.addCleanup(bus.shutdown)
        return bus

    def publish(self, kind, records, devid=CAN_COMMON):
        EMULATOR.ctl("publish", devid=devid, kind=kind, records=records)

    def received(self, bus, count, timeout=10.0):
        messages = []
        deadline = time.monotonic() + timeout
        while len(messages) < count and time.monotonic() < deadline:
            message = bus.recv(0.2)
            if message is not None:
                messages.append(message)
        return messages

    def gateway_got(self, count):
        """The records the gateway received since setUp, once there are count of them."""
        EMULATOR.ctl("wait-published", count=count, since=self.since, timeout=10)
        return [record for package in EMULATOR.ctl("published", since=self.since, hex=False)
                for record in package["records"]]

    # --- frames both ways -----------------------------------------------------------------

    def test_frames_round_trip_with_the_gateways_timestamps(self):
        bus = self.bus("0:1")
        self.assertTrue(bus.is_fd, "a can-common gateway carries CAN FD")
        self.assertEqual(bus.state, can.BusState.ACTIVE)
        now = int(time.time() * 1e6)
        self.publish(3, [
            {"channel": 1, "id": 0x123, "len": 2, "data": "0102", "timestamp": now},
            {"channel": 1, "id": 0x1ABCDEF0, "ext": True, "len": 0, "timestamp": now + 1},
            {"channel": 1, "id": 0x7DF, "rtr": True, "len": 3, "timestamp": now + 2},
            {"channel": 0, "id": 0x555, "len": 1, "data": "ff", "timestamp": now + 3}])
        self.publish(4, [{"channel": 1, "id": 0x18DAF110, "ext": True, "fd": True, "brs": True,
                          "esi": True, "len": 12, "data": "00" * 11 + "0c",
                          "timestamp": now + 4}])
        got = self.received(bus, 4)
        self.assertEqual([(m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.is_fd,
                           m.bitrate_switch, m.error_state_indicator, m.dlc, bytes(m.data),
                           m.channel) for m in got],
                         [(0x123, False, False, False, False, False, 2, b"\x01\x02", "d0c1"),
                          (0x1ABCDEF0, True, False, False, False, False, 0, b"", "d0c1"),
                          (0x7DF, False, True, False, False, False, 3, b"", "d0c1"),
                          (0x18DAF110, True, False, True, True, True, 12, bytes(11) + b"\x0c",
                           "d0c1")])
        self.assertEqual([round(m.timestamp * 1e6) for m in got],
                         [now, now + 1, now + 2, now + 4], "channel 0 is not this bus's")
        self.assertIsNone(bus.recv(0.1))

        bus.send(can.Message(arbitration_id=0x123, data=b"\xde\xad\xbe\xef",
                             is_extended_id=False))
        bus.send(can.Message(arbitration_id=0x12345678, data=b"", is_extended_id=True))
        bus.send(can.Message(arbitration_id=0x7DF, is_remote_frame=True, dlc=3,
                             is_extended_id=False))
        bus.send(can.Message(arbitration_id=0x1F334455, data=bytes(range(9)), is_fd=True,
                             bitrate_switch=True))
        with self.assertLogs("can.tarncloud", "WARNING") as warned:
            bus.send(can.Message(arbitration_id=0x321, data=b"\xaa", is_fd=True,
                                 error_state_indicator=True, is_extended_id=False))
        self.assertIn("error state indicator is not sent", warned.output[0])
        sent = self.gateway_got(5)
        self.assertEqual([(r["channel"], r["id"], r["ext"], r["rtr"], r["fd"], r["brs"], r["esi"],
                           r["len"], r["data"][:2 * r["len"]]) for r in sent],
                         [(1, 0x123, False, False, False, False, False, 4, "deadbeef"),
                          (1, 0x12345678, True, False, False, False, False, 0, ""),
                          (1, 0x7DF, False, True, False, False, False, 3, "000000"),
                          (1, 0x1F334455, True, False, True, True, False, 12,
                           "000102030405060708000000"),
                          (1, 0x321, False, False, True, False, False, 1, "aa")])

    def test_a_bus_of_the_whole_device_reads_every_channel_and_sends_where_told(self):
        bus = self.bus("0")
        with self.assertRaisesRegex(can.CanInitializationError, "already open on another bus"):
            can.Bus(interface="tarncloud", channel="0:1", **SETTINGS)
        with self.assertRaisesRegex(can.CanInitializationError,
                                    r"device 0 has 2 channels \(0-1\): there is no channel 7"):
            can.Bus(interface="tarncloud", channel="0:7", **SETTINGS)
        self.publish(3, [{"channel": 0, "id": 1, "len": 0}, {"channel": 1, "id": 2, "len": 0}])
        self.assertEqual(sorted((m.channel, m.arbitration_id) for m in self.received(bus, 2)),
                         [("d0c0", 1), ("d0c1", 2)])

        for channel in ("d0c1", "0:0", 1):
            bus.send(can.Message(arbitration_id=0x100, data=b"", is_extended_id=False,
                                 channel=channel))
        self.assertEqual([r["channel"] for r in self.gateway_got(3)], [1, 0, 1])
        for channel in (None, "d1c0", "can0"):
            with self.assertRaisesRegex(can.CanOperationError, "on the channel it names"):
                bus.send(can.Message(arbitration_id=0x100, channel=channel))

    def test_error_records_are_error_frames(self):
        bus = self.bus("0:0")
        self.publish(3, [{"channel": 0, "err": True, "len": 8, "data": data}
                         for data in ("e104000a05000000", "e300008203000000", "e40000ff00000000")])
        got = self.received(bus, 3)
        self.assertTrue(all(m.is_error_frame and m.channel == "d0c0" for m in got))
        self.assertEqual([(m.arbitration_id, bytes(m.data).hex()) for m in got],
                         [(0x288, "0000000800000a05"), (0x284, "0030000000008203"),
                          (0x2C0, "000000000000ff00")])
        with self.assertRaisesRegex(can.CanOperationError, "error frames"):
            bus.send(got[0])

    # --- python-can's own tools ---------------------------------------------------------------

    def test_a_notifier_with_a_logger_writes_a_log_that_a_reader_reads_back(self):
        bus = self.bus("0:1")
        path = os.path.join(WORK, "notified.log")
        logger = can.Logger(path)
        notifier = can.Notifier(bus, [logger], timeout=0.1)
        now = int(time.time() * 1e6)
        self.publish(3, [{"channel": 1, "id": 0x10 + i, "len": 1, "data": "%02x" % i,
                          "timestamp": now + i} for i in range(5)])
        self.publish(4, [{"channel": 1, "id": 0x20, "fd": True, "brs": True, "len": 16,
                          "data": "ab" * 16, "timestamp": now + 10}])
        self.publish(3, [{"channel": 1, "err": True, "len": 8, "data": "e2000060"}])
        wait_until(lambda: os.path.getsize(path) > 0 and
                   len(open(path).read().splitlines()) >= 7, 10)
        notifier.stop()
        logger.stop()
        read = list(can.CanutilsLogReader(path))
        self.assertEqual([(m.arbitration_id, bytes(m.data), m.is_fd, m.bitrate_switch,
                           round(m.timestamp * 1e6)) for m in read if not m.is_error_frame],
                         [(0x10 + i, bytes([i]), False, False, now + i) for i in range(5)]
                         + [(0x20, b"\xab" * 16, True, True, now + 10)])
        self.assertEqual(sum(1 for m in read if m.is_error_frame), 1)

    def command_line_settings(self):
        return ["--user=demo", "--password-file=" + SETTINGS["password_file"],
                "--rest-server=" + SETTINGS["rest_server"],
                "--mqtt-server=" + SETTINGS["mqtt_server"], "--cafile=" + SETTINGS["cafile"],
                "--home=" + SETTINGS["home"]]

    def run_can_tool(self, *args, **kwargs):
        return subprocess.Popen([sys.executable, "-m"] + list(args), env=dict(
            os.environ, PYTHONPATH=SITE, PYTHONUNBUFFERED="1"), stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, **kwargs)

    def test_can_player_replays_a_dump_log_onto_a_gateway(self):
        now = time.time()
        dump = os.path.join(WORK, "dump.log")
        with open(dump, "w") as handle:  # as tcloud dump writes it
            handle.write("(%.6f) d0c0 123#DEADBEEF\n" % now)
            handle.write("(%.6f) d0c0 20000288#0000000800000A05\n" % (now + 0.01))
            handle.write("(%.6f) d0c1 18DAF110##1021003\n" % (now + 0.02))
            handle.write("(%.6f) d0c0 7DF#R\n" % (now + 0.03))
        player = self.run_can_tool("can.player", "-i", "tarncloud", "-c", "0:1", dump,
                                   *self.command_line_settings())
        output = player.communicate(timeout=60)[0]
        self.assertEqual(player.returncode, 0, output)
        sent = self.gateway_got(3)
        self.assertEqual([(r["channel"], r["id"], r["fd"], r["len"]) for r in sent],
                         [(1, 0x123, False, 4), (1, 0x18DAF110, True, 3), (1, 0x7DF, False, 0)],
                         "the error frame stays in the log")

    def test_can_logger_logs_a_gateway_channel(self):
        logger = self.run_can_tool("can.logger", "-i", "tarncloud", "-c", "0:1",
                                   *self.command_line_settings())
        self.addCleanup(logger.stdout.close)
        self.addCleanup(lambda: logger.poll() is None and logger.kill())
        self.assertIn('Connected to TarnCloudBus: TarnCloud device 0 "Bench gateway"',
                      logger.stdout.readline())
        self.publish(3, [{"channel": 1, "id": 0x42, "len": 1, "data": "2a"}])
        for line in logger.stdout:
            if "ID: 0042" in line:
                self.assertRegex(line, r"DL:\s+1\s+2a\s+Channel: d0c1")
                break
        logger.send_signal(signal.SIGINT)
        self.assertEqual(logger.wait(30), 0)

    # --- the session ------------------------------------------------------------------------

    def test_the_session_lost_and_back_shows_in_state_and_send(self):
        bus = self.bus("0:1")
        frame = can.Message(arbitration_id=0x7, data=b"\x01", is_extended_id=False)
        EMULATOR.ctl("broker", action="stop")
        with self.assertLogs("can.tarncloud", "WARNING") as watched:
            self.assertTrue(wait_until(lambda: bus.state == can.BusState.ERROR))
            with self.assertRaisesRegex(can.CanOperationError, "the cloud session is lost"):
                bus.send(frame)
            EMULATOR.ctl("broker", action="start")
            self.assertTrue(wait_until(lambda: bus.state == can.BusState.ACTIVE, 30))
        self.assertIn("session lost", watched.output[0])
        self.assertRegex(watched.output[-1], r"session back after \d+\.\d s")
        bus.send(frame)
        self.assertEqual(len(self.gateway_got(1)), 1)

    def test_shutdown_closes_the_device_and_the_last_bus_the_session(self):
        from tarncloud_can.session import Session
        first, second = self.bus("0:0"), self.bus("1:1")
        lib = Session._current.lib
        first.shutdown()
        self.assertEqual(lib.session_state(), 1, "the other bus keeps the session")
        self.assertEqual(sorted(Session._current.devices), [1])
        second.shutdown()
        second.shutdown()  # twice is harmless
        self.assertIsNone(Session._current)
        self.assertEqual((lib.session_state(), lib.IsConnected()), (0, 0))
        with self.assertRaisesRegex(can.CanOperationError, "shut down"):
            second.send(can.Message(arbitration_id=1))

        bad = os.path.join(WORK, "wrong-password")
        with open(os.open(bad, os.O_WRONLY | os.O_CREAT, 0o600), "w") as handle:
            handle.write("wrong\n")
        with self.assertRaisesRegex(can.CanInitializationError, r"connect failed \(3\): REST "
                                    r"service 127\.0\.0\.1:\d+ refused the login of 'demo'"):
            can.Bus(interface="tarncloud", channel="0:0", **dict(SETTINGS, password_file=bad))
        self.assertIsNone(Session._current)

    # --- two programs of one account ------------------------------------------------------

    def tcloud_dump(self):
        """tcloud dump of channel 1 of the can-common gateway, from a folder of its own."""
        folder = os.path.join(WORK, "tcloud")
        if not os.path.isdir(folder):
            os.makedirs(folder)
            for name in ("tcloud", "libTarnCloud.so"):
                shutil.copy(os.path.join(BUILD, name), folder)
            subprocess.run([os.path.join(folder, "tcloud"), "config", "--cafile", EMULATOR.ca],
                           check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, TCLOUD_USER="demo", TCLOUD_PASSWORD_FILE=SETTINGS["password_file"],
                   TCLOUD_REST_SERVER=SETTINGS["rest_server"],
                   TCLOUD_MQTT_SERVER=SETTINGS["mqtt_server"])
        env.pop("TCLOUD_CLIENT_ID", None)
        path = os.path.join(WORK, "dump.out")
        with open(path, "w") as out:
            dump = subprocess.Popen([os.path.join(folder, "tcloud"), "dump", "0", "1",
                                     "--seconds", "60"], env=env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: dump.poll() is None and (dump.kill(), dump.wait()))

        def frames():
            with open(path) as handle:
                return [line.split(" ", 1)[1] for line in handle.read().splitlines()]

        return dump, frames

    def publish_numbered(self, count):
        self.publish(3, [{"channel": 1, "id": 0x300 + i, "len": 0} for i in range(count)])
        return ["d0c1 %03X#" % (0x300 + i) for i in range(count)]

    def test_a_session_taken_over_puts_the_bus_in_error_and_send_and_recv_raise_why(self):
        bus = self.bus("0:1")
        # The first of two new sessions loses: the bus, which the dump follows at once.
        dump, dumped = self.tcloud_dump()
        reason = r"^session taken over by another program on account demo \(it connected with "
        with self.assertLogs("can.tarncloud", "ERROR") as logged:
            raised = []

            def taken_over():
                try:
                    bus.recv(0.1)
                except can.CanOperationError as exc:
                    raised.append(str(exc))
                return raised

            self.assertTrue(wait_until(taken_over, 15), "the bus kept its session")
        self.assertRegex(raised[0], reason)
        self.assertIn("the library does not take the session back; %s/cloud.log says more): "
                      "give one of them a client id of its own (client_id='unique', in a new "
                      "process) so that both keep a session, or stop the other program"
                      % SETTINGS["home"], raised[0])
        self.assertIn(raised[0], logged.output[0])
        self.assertEqual(bus.state, can.BusState.ERROR)
        with self.assertRaisesRegex(can.CanOperationError, reason):
            bus.send(can.Message(arbitration_id=1, is_extended_id=False))
        with self.assertRaisesRegex(can.CanInitializationError, reason):
            can.Bus(interface="tarncloud", channel="1:0", **SETTINGS)

        # The dump keeps the session and receives everything; the bus never takes it back.
        sent = self.publish_numbered(5)
        wait_until(lambda: len(dumped()) >= 5, 10)
        self.assertEqual(dumped(), sent)
        self.assertIsNone(dump.poll())
        with self.assertRaisesRegex(can.CanOperationError, reason):
            bus.recv(0.2)

        dump.send_signal(signal.SIGINT)
        self.assertEqual(dump.wait(30), 0)
        bus.shutdown()
        self.assertEqual(self.bus("0:1").state, can.BusState.ACTIVE, "a new session afresh")

    def test_with_a_client_id_of_its_own_another_process_keeps_its_session_too(self):
        log = os.path.join(SETTINGS["home"], "cloud.log")
        log_start = os.path.getsize(log) if os.path.exists(log) else 0
        broker_log = EMULATOR.state["mosquitto_log"]
        broker_start = os.path.getsize(broker_log)
        bus = self.bus("0:1")
        home = os.path.join(WORK, "home-unique")
        settings = [option.replace(SETTINGS["home"], home)
                    for option in self.command_line_settings()]
        logger = self.run_can_tool("can.logger", "-i", "tarncloud", "-c", "0:1",
                                   "--client-id=unique", *settings)
        self.addCleanup(logger.stdout.close)
        self.addCleanup(lambda: logger.poll() is None and logger.kill())
        self.assertIn("Connected to TarnCloudBus", logger.stdout.readline())
        with self.assertNoLogs("can.tarncloud", "WARNING"):
            sent = self.publish_numbered(5)
            self.assertEqual(["d0c1 %03X#" % m.arbitration_id for m in self.received(bus, 5)],
                             sent)
            logged = []
            for line in logger.stdout:
                logged += re.findall(r"ID: (\w+)", line)
                if len(logged) == 5:
                    break
            self.assertEqual(logged, ["%04x" % (0x300 + i) for i in range(5)])
            self.assertEqual(bus.state, can.BusState.ACTIVE)
        logger.send_signal(signal.SIGINT)
        self.assertEqual(logger.wait(30), 0)
        with open(os.path.join(home, "config.ini")) as handle:
            self.assertIn("mqtt_client_id=unique\n", handle.read())
        with open(broker_log) as handle:
            handle.seek(broker_start)
            ids = re.findall(r"New client connected from \S+ as (appuser:\S+) ", handle.read())
        self.assertEqual(len(ids), 2, ids)
        self.assertRegex(ids[1], r"^appuser:demo:[0-9a-f]{8}$")
        for folder, start in ((SETTINGS["home"], log_start), (home, 0)):
            with open(os.path.join(folder, "cloud.log")) as handle:
                handle.seek(start)
                self.assertNotIn("mqtt connection lost", handle.read())

        # This process's library read its client id once: another is refused, and says why.
        bus.shutdown()
        with self.assertRaisesRegex(can.CanInitializationError, r"this bus asks for client_id "
                                    r"unique, but the library of this process already read its "
                                    r"configuration \(.*, client_id account\)"):
            can.Bus(interface="tarncloud", channel="0:1", client_id="unique", **SETTINGS)


    # --- one configuration per process ------------------------------------------------------

    def test_a_bus_that_asks_for_another_configuration_than_the_library_read_is_refused(self):
        self.bus("0:0").shutdown()  # the library has read config.ini by now
        other_ca = os.path.join(WORK, "other-ca.pem")
        with open(other_ca, "w") as handle:
            handle.write("not used\n")
        refused = [({"protocol": "http"}, "protocol http"),
                   ({"cafile": other_ca}, "cafile " + other_ca),
                   ({"home": os.path.join(WORK, "other-home")},
                    "home " + os.path.join(WORK, "other-home"))]
        for extra, asked in refused:
            with self.subTest(extra=extra):
                with self.assertRaisesRegex(can.CanInitializationError,
                                            "this bus asks for %s, but the library of this process "
                                            "already read its configuration .*one process has one "
                                            "configuration" % re.escape(asked)):
                    can.Bus(interface="tarncloud", channel="0:0", **dict(SETTINGS, **extra))
        with open(os.path.join(SETTINGS["home"], "config.ini")) as handle:
            self.assertNotIn("protocol=http", handle.read(), "a refused bus writes nothing")
        # The configuration it read, asked for again or not at all, is taken.
        self.bus("0:0", protocol="HTTPS").shutdown()

    def test_the_transport_diagnostics_stay_off_a_tools_standard_output(self):
        home = os.path.join(WORK, "tool-home")
        logger = self.run_can_tool("can.logger", "-i", "tarncloud", "-c", "0:1", "--user=demo",
                                   "--password-file=" + SETTINGS["password_file"],
                                   "--rest-server=127.0.0.1:1", "--home=" + home)
        output = logger.communicate(timeout=60)[0]
        self.assertNotEqual(logger.returncode, 0)
        self.assertIn("connect failed (2)", output)
        self.assertNotIn("ERROR: ", output, "a transport report reached standard output")
        with open(os.path.join(home, "config.ini")) as handle:
            self.assertIn("diagnostics=log", handle.read())
        with open(os.path.join(home, "cloud.log")) as handle:
            self.assertIn("[ERR] ERROR: socket_connect", handle.read())


if __name__ == "__main__":
    unittest.main()
