#!/usr/bin/python3
"""tcloud serve against the cloud emulator: python-can's own socketcand interface (Debian's
python3-can) receives in rawmode with the gateways' timestamps and sends to the simulated
gateway; several clients at once, each in its mode, eight of them without loss on a paced
stream; a client that stops reading costs the others nothing; a cyclic transmission of bcmmode
counted at the gateway; the session lost and back; and a scripted client for what python-can
never sends: unsupported commands, messages split, oversized, broken off, garbage.

    serve_test.py BUILD_DIR      (tcloud and libTarnCloud.so of that build)
"""

import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "tools", "emulator"))

import can  # noqa: E402  (Debian's python3-can)
import logging  # noqa: E402

# python-can 4.1's socketcand client warns of every read that ends inside a message.
logging.getLogger("can.interfaces.socketcand.socketcand").setLevel(logging.ERROR)

import tcloud_folder  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(SOURCE, "build"))
CAN_COMMON, WITH_GPS = "TG2C0001", "TG4G0002"
NUMBERED_ID = 0x321
MESSAGE = re.compile(rb"<([^<>]*)>")


class Scripted:
    """A client that writes exactly the bytes it is given and reads whole messages."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""
        self.closed = False

    def send(self, data):
        self.socket.sendall(data)

    def _fill(self, timeout):
        self.socket.settimeout(timeout)
        try:
            data = self.socket.recv(65536)
        except socket.timeout:
            return False
        if not data:
            self.closed = True
            return False
        self.buffer += data
        return True

    def next_message(self, timeout=10):
        """The next message's text between the brackets, stripped; None at its end."""
        deadline = time.monotonic() + timeout
        while True:
            found = MESSAGE.search(self.buffer)
            if found:
                self.buffer = self.buffer[found.end():]
                return found.group(1).decode("ascii").strip()
            if self.closed or time.monotonic() > deadline:
                return None
            self._fill(max(0.01, deadline - time.monotonic()))

    def expect(self, pattern, timeout=10, skip=r"^(frame|rtr|error [0-9A-F]{3,} )"):
        """The first message matching pattern; stream messages matching skip are passed over,
        anything else fails."""
        deadline = time.monotonic() + timeout
        while True:
            message = self.next_message(max(0.0, deadline - time.monotonic()))
            if message is None:
                raise AssertionError("no message matching %r (closed: %s)" % (pattern,
                                                                              self.closed))
            if re.search(pattern, message):
                return message
            if not re.search(skip, message):
                raise AssertionError("%r came before one matching %r" % (message, pattern))

    def quiet_for(self, seconds):
        """The messages that come within seconds."""
        messages = []
        deadline = time.monotonic() + seconds
        while True:
            message = self.next_message(max(0.0, deadline - time.monotonic()))
            if message is None:
                return messages
            messages.append(message)

    def close(self):
        self.socket.close()


class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work, cls.emulator, cls.env = tcloud_folder.prepare("tcloud-serve-", BUILD)
        tcloud = os.path.join(cls.work, "tcloud")
        # A client id of its own: the take-over test runs programs of the same account.
        with open(os.path.join(cls.work, "config.ini"), "w") as handle:
            handle.write("[TarnCloud]\ncafile=%s\nmqtt_client_id=unique\n" % cls.emulator.ca)
        # One server for every test, as its users share one.
        cls.server = subprocess.Popen(
            [tcloud, "serve", "--listen", "127.0.0.1:0", "--client-queue", "64", "--beacon"],
            env=cls.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True)
        cls.lines = queue.Queue()
        cls.seen = []

        def read():
            for line in cls.server.stderr:
                cls.lines.put(line.rstrip("\n"))
            cls.lines.put(None)

        threading.Thread(target=read, daemon=True).start()
        ready = cls.wait_line(r"^tcloud serve: listening on 127\.0\.0\.1:(\d+) \(socketcand\)"
                              r"( with the beacon)?; 4 buses: d0c0 d0c1 d1c0 d1c1; Ctrl-C stops$")
        cls.port = int(ready.group(1))
        cls.beacon = bool(ready.group(2))

    @classmethod
    def tearDownClass(cls):
        if cls.server.poll() is None:
            cls.server.send_signal(signal.SIGINT)
            try:
                cls.server.wait(30)
            except subprocess.TimeoutExpired:
                cls.server.kill()
                cls.server.wait()
        cls.server.stderr.close()
        cls.emulator.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def wait_line(cls, pattern, timeout=30):
        """The first line of the server's standard error (after those seen) matching pattern."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = cls.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no server line matching %r; so far:\n%s"
                                     % (pattern, "\n".join(cls.seen)))
            if line is None:
                raise AssertionError("the server ended before a line matching %r:\n%s"
                                     % (pattern, "\n".join(cls.seen)))
            cls.seen.append(line)
            found = re.search(pattern, line)
            if found:
                return found

    def setUp(self):
        self.emulator.ctl("broker", action="start")  # a test that stopped it may have failed
        self.assertIsNone(self.server.poll(), "the server ended")

    # --- clients ------------------------------------------------------------------------------

    def bus(self, channel):
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port=self.port, channel=channel)
        self.addCleanup(bus.shutdown)
        return bus

    def scripted(self, bus=None, mode=None):
        client = Scripted(self.port)
        self.addCleanup(client.close)
        self.assertEqual(client.next_message(), "hi")
        if bus is not None:
            client.send(b"< open %s >" % bus.encode())
            self.assertEqual(client.next_message(), "ok")
        if mode is not None:
            client.send(b"< %s >" % mode.encode())
            self.assertEqual(client.next_message(), "ok")
        return client

    def receive(self, bus, count, timeout=15):
        messages = []
        deadline = time.monotonic() + timeout
        while len(messages) < count and time.monotonic() < deadline:
            message = bus.recv(0.5)
            if message is not None:
                messages.append(message)
        return messages

    def published_since(self, seq, devid=CAN_COMMON):
        return [entry for entry in self.emulator.ctl("published", since=seq, devid=devid)]

    def last_seq(self):
        entries = self.emulator.ctl("published")
        return entries[-1]["seq"] if entries else 0

    # --- the tests ----------------------------------------------------------------------------

    def test_python_can_receives_in_rawmode_with_timestamps_and_sends(self):
        bus = self.bus("d0c1")
        now = int(time.time() * 1e6)
        self.emulator.ctl("publish", devid=CAN_COMMON, kind=3, records=[
            {"channel": 1, "id": 0x123, "len": 4, "data": "deadbeef", "timestamp": now},
            {"channel": 0, "id": 0x124, "len": 1, "data": "01", "timestamp": now + 1},
            {"channel": 1, "id": 0x1ABCDEF0, "ext": True, "len": 2, "data": "0102",
             "timestamp": now + 2}])
        self.emulator.ctl("publish", devid=CAN_COMMON, kind=4, records=[
            {"channel": 1, "id": 0x456, "fd": True, "brs": True, "len": 12,
             "data": bytes(range(12)).hex(), "timestamp": now + 3}])
        got = self.receive(bus, 3)
        self.assertEqual([(m.arbitration_id, bytes(m.data), round(m.timestamp, 6)) for m in got],
                         [(0x123, b"\xde\xad\xbe\xef", round(now / 1e6, 6)),
                          (0x1ABCDEF0, b"\x01\x02", round((now + 2) / 1e6, 6)),
                          (0x456, bytes(range(12)), round((now + 3) / 1e6, 6))])

        seq = self.last_seq()
        bus.send(can.Message(arbitration_id=0x321, data=b"\x11\x22", is_extended_id=False))
        bus.send(can.Message(arbitration_id=0x18DAF110, data=bytes(range(12)), is_fd=True))
        self.emulator.ctl("wait-published", count=2, timeout=15, since=seq, devid=CAN_COMMON)
        records = [entry["records"][0] for entry in self.published_since(seq)]
        self.assertEqual([(r["channel"], r["id"], r["ext"], r["fd"], r["len"], r["data"])
                          for r in records],
                         [(1, 0x321, False, False, 2, "1122"),
                          (1, 0x18DAF110, True, True, 12, bytes(range(12)).hex())])

    def test_two_clients_at_once_each_in_its_own_mode(self):
        raw = self.bus("d0c1")
        other_bus = self.bus("d0c0")
        bcm = self.scripted("d0c1")
        bcm.send(b"< subscribe 0 0 456 >< echo >")
        self.assertEqual(bcm.next_message(), "echo")
        now = int(time.time() * 1e6)
        self.emulator.ctl("publish", devid=CAN_COMMON, kind=3, records=[
            {"channel": 1, "id": 0x123, "len": 1, "data": "01", "timestamp": now},
            {"channel": 1, "id": 0x456, "len": 1, "data": "02", "timestamp": now + 1},
            {"channel": 0, "id": 0x789, "len": 1, "data": "03", "timestamp": now + 2},
            {"channel": 1, "id": 0x456, "len": 1, "data": "04", "timestamp": now + 3}])
        self.assertEqual([m.arbitration_id for m in self.receive(raw, 3)], [0x123, 0x456, 0x456])
        self.assertEqual([m.arbitration_id for m in self.receive(other_bus, 1)], [0x789])
        # bcmmode: only the subscribed identifier, with its time.
        self.assertEqual(bcm.quiet_for(1.0), ["frame 456 %d.%06d 02" % divmod(now + 1, 1000000),
                                              "frame 456 %d.%06d 04" % divmod(now + 3, 1000000)])

    def test_eight_clients_at_once_without_loss_on_the_paced_stream(self):
        buses = [self.bus("d0c0" if index % 2 == 0 else "d1c0") for index in range(8)]
        numbers = [[] for _ in buses]
        stop = threading.Event()

        def read(index):
            while not stop.is_set():
                message = buses[index].recv(0.2)
                if message is not None and message.arbitration_id == NUMBERED_ID:
                    numbers[index].append(int.from_bytes(message.data[:4], "big"))

        readers = [threading.Thread(target=read, args=(index,)) for index in range(8)]
        for reader in readers:
            reader.start()
        self.emulator.ctl("numbered", action="start", interval_ms=20, frames=25)
        time.sleep(3)
        last = self.emulator.ctl("numbered", action="stop")["next"]
        deadline = time.monotonic() + 20
        ends = {0: last[CAN_COMMON] - 1, 1: last[WITH_GPS] - 1}
        while time.monotonic() < deadline and not all(
                numbers[i] and numbers[i][-1] >= ends[i % 2] for i in range(8)):
            time.sleep(0.1)
        stop.set()
        for reader in readers:
            reader.join()
        for index, got in enumerate(numbers):
            self.assertGreater(len(got), 1000, "client %d" % index)
            self.assertEqual(got, list(range(got[0], ends[index % 2] + 1)),
                             "client %d lost or reordered frames" % index)

    def test_a_client_that_stops_reading_costs_the_others_nothing(self):
        stalled = self.scripted("d0c0", "rawmode")
        reader = self.bus("d0c0")
        numbers = []
        stop = threading.Event()

        def read():
            while not stop.is_set():
                message = reader.recv(0.2)
                if message is not None and message.arbitration_id == NUMBERED_ID:
                    numbers.append(int.from_bytes(message.data[:4], "big"))

        thread = threading.Thread(target=read)
        thread.start()
        self.emulator.ctl("numbered", action="start", interval_ms=10, frames=100,
                          devices=[CAN_COMMON])
        try:
            self.wait_line(r"^tcloud serve: 127\.0\.0\.1:%d \(d0c0\) does not read its messages "
                           r"in time: \d+ dropped so far$" % stalled.socket.getsockname()[1])
            time.sleep(0.5)  # dropping goes on
        finally:
            last = self.emulator.ctl("numbered", action="stop")["next"][CAN_COMMON] - 1
            deadline = time.monotonic() + 20
            while (not numbers or numbers[-1] < last) and time.monotonic() < deadline:
                time.sleep(0.1)
            stop.set()
            thread.join()
        # The reader on the same bus kept up meanwhile.
        self.assertEqual(numbers, list(range(numbers[0], last + 1)))

        # The stalled client, reading again, finds where its messages went, and what is newest.
        messages = stalled.quiet_for(2.0)
        self.assertTrue(any(re.match(r"^error 004 \d+\.\d{6} 0001000000000000$", m)
                            for m in messages), messages[:5])
        stalled_numbers = [int(m.split()[3][:8], 16) for m in messages
                           if m.startswith("frame 321 ")]
        self.assertEqual(stalled_numbers[-1], last)
        self.assertLess(len(stalled_numbers), last - stalled_numbers[0] + 1, "nothing dropped?")

    def test_a_cyclic_bcm_transmission_is_counted_at_the_gateway(self):
        client = self.scripted("d0c1")
        seq = self.last_seq()
        client.send(b"< add 0 100000 5A5 2 11 22 >")
        time.sleep(1.0)
        client.send(b"< update 5A5 2 33 44 >")
        time.sleep(0.5)
        client.send(b"< delete 5A5 >< echo >")
        self.assertEqual(client.next_message(), "echo")
        time.sleep(0.5)
        sent = [(entry["records"][0]["id"], entry["records"][0]["data"])
                for entry in self.published_since(seq)]
        # Every 100 ms for 1.5 s, the first at once; none after the delete.
        self.assertTrue(13 <= len(sent) <= 17, sent)
        self.assertEqual(set(sent[:8]), {(0x5A5, "1122")})
        self.assertEqual(set(sent[-3:]), {(0x5A5, "3344")})
        time.sleep(0.3)
        self.assertEqual(len(self.published_since(seq)), len(sent))
        client.send(b"< delete 5A5 >")
        self.assertEqual(client.next_message(), "error delete: no cyclic transmission of 5A5")

    def test_what_is_not_served_gets_an_error_and_the_connection_stays(self):
        client = self.scripted()
        cases = [
            (b"< send 123 1 11 >", r"^error open a bus first"),
            (b"< open d0c1 >", r"^ok$"),
            (b"< filter 0 0 123 1 FF >", r"^error filter is not served"),
            (b"< muxfilter 0 0 123 2 FF 00 00 00 00 00 00 00 33 FF FF FF FF FF FF FF >",
             r"^error muxfilter is not served"),
            (b"< controlmode >", r"^error controlmode is not served"),
            (b"< isotpmode >", r"^error isotpmode is not served"),
            (b"< d0c1 B 500000 0 0 0 0 0 0 0 >", r"^error bit timing and control mode"),
            (b"< frobnicate >", r"^error unknown command 'frobnicate'$"),
            (b"< add 0 10 123 0 >", r"^error add: an interval of at least 1 ms"),
            (b"< send 123 3 1 2 >", r"^error send: the length '3' does not match"),
            (b"< open d0c0 >", r"^error d0c1 is open already$"),
            (b"< rawmode >", r"^ok$"),
            (b"< subscribe 0 0 123 >", r"^error subscribe is a bcmmode command"),
            (b"< bcmmode >", r"^ok$"),
        ]
        for command, reply in cases:
            client.send(command)
            self.assertRegex(client.expect(r".", skip=r"^$"), reply, command)
        client.send(b"< echo >")
        self.assertEqual(client.next_message(), "echo")

    def test_bytes_split_oversized_broken_off_or_garbage_are_read_safely(self):
        client = self.scripted()
        # One command in pieces, some of one byte.
        for piece in (b"<", b" op", b"en d", b"0c1", b" ", b">"):
            client.send(piece)
            time.sleep(0.02)
        self.assertEqual(client.next_message(), "ok")
        steps = [
            (b"< " + b"9" * 600 + b" >", r"^error message too long: at most 512 bytes"),
            (b"<" + b"x" * 70000, None),  # no end yet: nothing is kept, nothing answered
            (b"x" * 70000 + b">", r"^error message too long"),
            (b"hello there", r"^error bytes outside a message"),
            (b"< send 123 1 11 < echo >", r"^error a message broken off"),
            (b"", r"^echo$"),
            (b"< \x00\xff\x7f >", r"^error unknown command '\?\?\?'$"),
            (b"<>", r"^error empty message$"),
        ]
        for data, reply in steps:
            if data:
                client.send(data)
            if reply is None:
                self.assertEqual(client.quiet_for(0.3), [])
            else:
                self.assertRegex(client.expect(r".", skip=r"^$"), reply, data[:30])
        # Many commands in one write, answered in order.
        client.send(b"< echo >" * 200)
        for _ in range(200):
            self.assertEqual(client.next_message(), "echo")
        # A bus that does not exist ends the connection, after its error.
        client.send(b"< bcmmode >< rawmode >")
        self.assertEqual(client.quiet_for(0.2), ["ok", "ok"])
        other = self.scripted()
        other.send(b"< open d9c9 >< echo >")
        self.assertEqual(other.next_message(), "error no such bus 'd9c9'")
        self.assertIsNone(other.next_message(timeout=5))
        self.assertTrue(other.closed)

    def test_the_session_lost_and_back_reaches_every_client(self):
        raw = self.scripted("d0c1", "rawmode")
        bcm = self.scripted("d0c0")
        self.emulator.ctl("broker", action="stop")
        for client in (raw, bcm):
            client.expect(r"^error 040 \d+\.\d{6} 0000000000000000$", timeout=20)
        raw.send(b"< send 123 1 11 >")
        self.assertEqual(raw.expect(r"^error s"), "error session lost")
        bcm.send(b"< send 123 1 11 >")
        self.assertEqual(bcm.next_message(), "error session lost")
        # A client that opens a bus meanwhile is told too.
        late = self.scripted("d1c0", "rawmode")
        late.expect(r"^error 040 ", timeout=5)
        self.emulator.ctl("broker", action="start")
        for client in (raw, bcm, late):
            client.expect(r"^error 104 \d+\.\d{6} 0040000000000000$", timeout=30)
        seq = self.last_seq()
        raw.send(b"< send 123 1 11 >")
        self.emulator.ctl("wait-published", count=1, timeout=15, since=seq, devid=CAN_COMMON)
        self.wait_line(r"^tcloud serve: session back after \d+\.\d s$")

    def test_a_session_taken_over_stops_the_server_after_telling_its_clients(self):
        # A second folder whose programs share the account's plain client id.
        other = os.path.join(self.work, "taken")
        os.makedirs(other, exist_ok=True)
        for name in ("tcloud", "libTarnCloud.so"):
            shutil.copy(os.path.join(BUILD, name), other)
        with open(os.path.join(other, "config.ini"), "w") as handle:
            handle.write("[TarnCloud]\ncafile=%s\n" % self.emulator.ca)
        tcloud = os.path.join(other, "tcloud")
        server = subprocess.Popen([tcloud, "serve", "--listen", "127.0.0.1:0"], env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (server.poll() is None and server.kill(), server.wait(),
                                 server.stderr.close()))
        ready = server.stderr.readline()
        port = re.search(r"listening on 127\.0\.0\.1:(\d+) ", ready)
        self.assertIsNotNone(port, ready)
        client = Scripted(int(port.group(1)))
        self.addCleanup(client.close)
        client.send(b"< open d0c0 >< rawmode >")
        self.assertEqual(client.quiet_for(0.5), ["hi", "ok", "ok"])
        # Another program of the account with the same client id: the broker hands the id to
        # whichever connected last, each in turn, and the library gives up the session.
        rival = subprocess.Popen([tcloud, "dump", "0", "--seconds", "30", "--lost-limit", "0"],
                                 env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (rival.poll() is None and rival.kill(), rival.wait()))
        self.assertEqual(server.wait(60), 7)
        rest = server.stderr.read()
        self.assertIn("tcloud serve: another connection of the same account took the session "
                      "over", rest)
        # Lost and back, perhaps, while the two took turns; at the end bus off, and the close.
        messages = client.quiet_for(10)
        self.assertTrue(client.closed)
        self.assertRegex(messages[-1], r"^error 040 \d+\.\d{6} 0000000000000000$")

    def test_the_beacon_names_the_server_and_its_buses(self):
        if not self.beacon:
            self.skipTest("the server sent no beacon here")
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        try:
            listener.bind(("0.0.0.0", 42000))
        except OSError as error:
            self.skipTest("port 42000 is taken: %s" % error)
        deadline = time.monotonic() + 10
        url = "<URL>can://127.0.0.1:%d</URL>" % self.port
        while time.monotonic() < deadline:
            listener.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                data, _ = listener.recvfrom(65536)
            except socket.timeout:
                break
            text = data.decode("utf-8", "replace")
            if url in text:  # other servers on this machine may beacon too
                self.assertRegex(text, r'^<CANBeacon name="[^"]*" type="adapter" '
                                 r'description="[^"]*">')
                self.assertIn('<Bus name="d0c0"/><Bus name="d0c1"/><Bus name="d1c0"/>'
                              '<Bus name="d1c1"/></CANBeacon>', text)
                return
        self.fail("no beacon with %s" % url)


if __name__ == "__main__":
    unittest.main()
