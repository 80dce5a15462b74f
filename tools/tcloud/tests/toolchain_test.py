#!/usr/bin/python3
"""tcloud in the CAN tool chain, against the cloud emulator: what tcloud dump writes is read by
python-can's CanutilsLogReader and by can-utils' log2asc (both read files: no CAN socket), frame
by frame as the gateways sent it, in normal and in merged reception; GPS fixes go to a file of
their own; and the session's state lines when the broker stops and starts again, and when a
broker refuses some of the device's subscriptions after a reconnection and grants them later.

    toolchain_test.py BUILD_DIR      (tcloud and libTarnCloud.so of that build)
"""

import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "tools", "emulator"))

import can  # noqa: E402  (Debian's python3-can)

import tcloud_folder  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(SOURCE, "build"))
LOG_LINE = re.compile(r"^\(\d+\.\d{6}\) d\d+c\d+ [0-9A-F]{3}(?:[0-9A-F]{5})?#"
                      r"(?:R\d?|#[0-9A-F][0-9A-F]*|[0-9A-F]*)$")
CAN_COMMON, WITH_GPS = "TG2C0001", "TG4G0002"

# The error events the gateways send below, as the gateway's bytes d0 d1 d2 d3 d4 and the
# SocketCAN error frame (identifier word, eight data bytes) that stands for each in the log.
ERROR_EVENTS = {
    "crc": ("e104000a05", "20000288", "000000080000" "0A05"),
    "no-ack": ("e102008000", "200002A8", "000000190000" "8000"),
    "passive": ("e300008203", "20000284", "003000000000" "8203"),
    "bus-off": ("e40000ff00", "200002C0", "000000000000" "FF00"),
    "warning": ("e200006001", "20000284", "000C00000000" "6001"),
}


class Frame:
    """What a gateway sent, as a log reader should give it back."""

    def __init__(self, channel, can_id=0, data=b"", ext=False, rtr=False, dlc=None, fd=False,
                 brs=False, esi=False, timestamp=None, error=None):
        self.channel, self.can_id, self.data = channel, can_id, bytes(data)
        self.ext, self.rtr, self.fd, self.brs, self.esi = ext, rtr, fd, brs, esi
        self.dlc = len(self.data) if dlc is None else dlc
        self.timestamp, self.error = timestamp, error

    def line_frame(self):
        """The id#data part of the log line."""
        if self.error:
            _, ident, data = ERROR_EVENTS[self.error]
            return "%s#%s" % (ident, data)
        ident = ("%08X" if self.ext else "%03X") % self.can_id
        if self.rtr:
            return ident + "#R" + (str(self.dlc) if self.dlc else "")
        if self.fd:
            return "%s##%X%s" % (ident, (1 if self.brs else 0) | (2 if self.esi else 0),
                                 self.data.hex().upper())
        return ident + "#" + self.data.hex().upper()

    def asc_fields(self, channel_number):
        """What log2asc writes for it: channel, then identifier and the rest, or ErrorFrame."""
        if self.error:
            return (channel_number, "ErrorFrame")
        ident = "%X%s" % (self.can_id, "x" if self.ext else "")
        data = " ".join("%02X" % b for b in self.data)
        if self.fd:
            return (channel_number, ident, self.brs, self.esi, self.dlc, data)
        return (channel_number, ident, "r" if self.rtr else "d", self.dlc,
                "" if self.rtr else data)


class RefusingBroker:
    """A scripted MQTT broker, for what the emulator's mosquitto does not do: it accepts every
    CONNECT and grants every SUBSCRIBE of the first connection, ends that connection when told,
    and on the next refuses the filters of its first SUBSCRIBE that end in /error (SUBACK 0x80),
    granting everything after, as a cluster node does that cannot serve a topic at first."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.refused = []
        threading.Thread(target=self._accept, daemon=True).start()

    def close_first(self):
        self.connections[0].shutdown(socket.SHUT_RDWR)

    def stop(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)
            threading.Thread(target=self._serve, args=(connection, len(self.connections)),
                             daemon=True).start()

    @staticmethod
    def _read(connection, count):
        data = b""
        while len(data) < count:
            piece = connection.recv(count - len(data))
            if not piece:
                raise EOFError
            data += piece
        return data

    def _serve(self, connection, number):
        refuse_next = number == 2
        try:
            while True:
                kind = self._read(connection, 1)[0]
                length, shift = 0, 0
                while True:
                    byte = self._read(connection, 1)[0]
                    length |= (byte & 0x7F) << shift
                    shift += 7
                    if not byte & 0x80:
                        break
                body = self._read(connection, length)
                if kind >> 4 == 1:  # CONNECT
                    connection.sendall(b"\x20\x02\x00\x00")
                elif kind >> 4 == 8:  # SUBSCRIBE: packet id, then (filter, QoS) pairs
                    codes, at = b"", 2
                    while at < len(body):
                        size = struct.unpack(">H", body[at:at + 2])[0]
                        topic = body[at + 2:at + 2 + size].decode()
                        refused = refuse_next and topic.endswith("/error")
                        if refused:
                            self.refused.append(topic)
                        codes += b"\x80" if refused else bytes([body[at + 2 + size]])
                        at += 3 + size
                    refuse_next = False
                    connection.sendall(bytes([0x90, 2 + len(codes)]) + body[:2] + codes)
                elif kind >> 4 == 10:  # UNSUBSCRIBE
                    connection.sendall(b"\xb0\x02" + body[:2])
                elif kind >> 4 == 12:  # PINGREQ
                    connection.sendall(b"\xd0\x00")
                elif kind >> 4 == 3 and kind & 0x06:  # PUBLISH at QoS 1: PUBACK
                    size = struct.unpack(">H", body[:2])[0]
                    connection.sendall(b"\x40\x02" + body[2 + size:4 + size])
                elif kind >> 4 == 14:  # DISCONNECT
                    return
        except (EOFError, OSError):
            return
        finally:
            connection.close()


def error_data(event):
    raw = ERROR_EVENTS[event][0]
    return raw + "0" * (16 - len(raw))


class ToolchainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work, cls.emulator, cls.env = tcloud_folder.prepare("tcloud-toolchain-", BUILD)
        subprocess.run([cls.tcloud(), "config", "--cafile", cls.emulator.ca], check=True,
                       env=cls.env, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.emulator.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def tcloud(cls):
        return os.path.join(cls.work, "tcloud")

    def setUp(self):
        self.emulator.ctl("broker", action="start")  # a test that stopped it may have failed

    # --- running tcloud ---------------------------------------------------------------------

    def start(self, *args, stdout=None):
        """tcloud ARGS with its standard error read line by line into self.errors."""
        process = subprocess.Popen([self.tcloud()] + list(args), env=self.env,
                                   stdin=subprocess.DEVNULL, stdout=stdout or subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        self.errors = queue.Queue()
        self.error_lines = []

        def read():
            for line in process.stderr:
                self.errors.put(line.rstrip("\n"))
            self.errors.put(None)

        threading.Thread(target=read, daemon=True).start()

        def end():
            if process.poll() is None:
                process.kill()
                process.wait()
            for pipe in (process.stdout, process.stderr):
                if pipe is not None:
                    pipe.close()

        self.addCleanup(end)
        return process

    def wait_line(self, pattern, timeout=30):
        """The first standard error line (after those seen) that matches pattern."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.errors.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                self.fail("no line matching %r; standard error so far:\n%s"
                          % (pattern, "\n".join(self.error_lines)))
            if line is None:
                self.fail("tcloud ended before a line matching %r:\n%s"
                          % (pattern, "\n".join(self.error_lines)))
            self.error_lines.append(line)
            found = re.search(pattern, line)
            if found:
                return found

    def finish(self, process, timeout=60):
        status = process.wait(timeout)
        while True:  # the rest of standard error
            line = self.errors.get(timeout=10)
            if line is None:
                return status
            self.error_lines.append(line)

    def dump(self, args, publish, name):
        """tcloud dump ARGS into a file while publish() sends the packages; the file's lines."""
        path = os.path.join(self.work, name)
        with open(path, "w") as out:
            process = self.start("dump", *args, stdout=out)
            self.wait_line(r"Ctrl-C stops")
            publish()
            status = self.finish(process)
        self.assertEqual(status, 0, "\n".join(self.error_lines))
        with open(path) as handle:
            return path, handle.read().splitlines()

    # --- what the gateways send -------------------------------------------------------------

    def publish_can_common(self):
        """Kinds 3 and 4 on both channels of the can-common gateway, error records among them."""
        now = int(time.time() * 1e6)
        frames = [
            Frame(0, 0x123, b"\xde\xad\xbe\xef", timestamp=now),
            Frame(1, 0x1ABCDEF0, b"\x01", ext=True, timestamp=now + 1),
            Frame(0, 0x7DF, rtr=True, dlc=3, timestamp=now + 2),
            Frame(1, 0, error="crc"),
            Frame(0, 0x18DAF110, bytes(range(12)), ext=True, fd=True, brs=True,
                  timestamp=now + 3),
            Frame(1, 0x456, bytes(range(64)), fd=True, timestamp=now + 4),
            Frame(0, 0x321, b"\xaa", fd=True, brs=True, esi=True, timestamp=now + 5),
            Frame(0, 0, error="passive"),
            Frame(1, 0, error="no-ack"),
        ]
        kind3, kind4 = [], []
        for frame in frames:
            record = {"channel": frame.channel, "id": frame.can_id, "ext": frame.ext,
                      "rtr": frame.rtr, "timestamp": frame.timestamp or now}
            if frame.error:
                record.update(err=True, len=8, data=error_data(frame.error))
                kind3.append(record)
            elif frame.fd:
                record.update(fd=True, brs=frame.brs, esi=frame.esi, len=frame.dlc,
                              data=frame.data.hex())
                kind4.append(record)
            else:
                record.update(len=frame.dlc, data=frame.data.hex())
                kind3.append(record)
        self.emulator.ctl("publish", devid=CAN_COMMON, kind=3, records=kind3)
        self.emulator.ctl("publish", devid=CAN_COMMON, kind=4, records=kind4, compressed=True)
        return frames

    def publish_with_gps(self):
        """Kind 1 frames and error records, and a GPS fix of each format, from the GPS gateway."""
        base_ms = int(time.time() * 1000)
        frames = [
            Frame(0, 0x100, b"\x11\x22", timestamp=base_ms * 1000 + 100),
            Frame(1, 0x12345, b"", ext=True, timestamp=base_ms * 1000 + 200),
            Frame(0, 0x7FF, rtr=True, dlc=8, timestamp=base_ms * 1000 + 300),
            Frame(0, 0, error="warning"),
            Frame(1, 0, error="bus-off"),
        ]
        records = []
        for index, frame in enumerate(frames):
            record = {"channel": frame.channel, "time": index + 1}
            if frame.error:
                record.update(type=3, dlc=8, data=error_data(frame.error))
            else:
                record.update(id=frame.can_id, ext=frame.ext, rtr=frame.rtr, dlc=frame.dlc,
                              data=frame.data.hex())
            records.append(record)
        # The fixes first: the dump ends with the last frame, and has read them by then.
        self.emulator.ctl("publish", devid=WITH_GPS, kind=2, records=[
            {"value1": 8.5, "value2": 47.25, "value3": 12.5, "year": 2026, "month": 12,
             "day": 23, "hour": 8, "minute": 1, "second": 2}])
        self.emulator.ctl("publish", devid=WITH_GPS, kind=5, records=[
            {"time_us": base_ms * 1000, "value1": -8.5, "value2": 47.25, "value3": 3.5}])
        self.emulator.ctl("publish", devid=WITH_GPS, kind=1, records=records,
                          base_time_ms=base_ms)
        return frames

    # --- the readers ------------------------------------------------------------------------

    def check_lines(self, lines, frames, device):
        for line in lines:
            self.assertRegex(line, LOG_LINE)
        self.assertEqual(sorted(line.split(" ", 1)[1] for line in lines),
                         sorted("d%dc%d %s" % (device, f.channel, f.line_frame()) for f in frames))

    def check_python_can(self, path, frames, device):
        messages = list(can.CanutilsLogReader(path))
        self.assertEqual(len(messages), len(frames))
        errors = [m for m in messages if m.is_error_frame]
        self.assertEqual(len(errors), sum(1 for f in frames if f.error),
                         "every error record reads as an error frame, none as data")

        def key(message):
            return (message.channel, message.arbitration_id, message.is_extended_id,
                    message.is_remote_frame, message.is_fd, message.bitrate_switch,
                    message.error_state_indicator, message.dlc, bytes(message.data),
                    round(message.timestamp, 6))

        expected = [("d%dc%d" % (device, f.channel), f.can_id, f.ext, f.rtr, f.fd, f.brs, f.esi,
                     f.dlc, b"" if f.rtr else f.data, round(f.timestamp / 1e6, 6))
                    for f in frames if not f.error]
        self.assertEqual(sorted(key(m) for m in messages if not m.is_error_frame),
                         sorted(expected))

    def check_log2asc(self, path, frames, device):
        asc = path + ".asc"
        names = ["d%dc0" % device, "d%dc1" % device]
        converted = subprocess.run(["log2asc", "-I", path, "-O", asc] + names,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(converted.returncode, 0, converted.stdout)
        found = []
        with open(asc) as handle:
            for line in handle:
                fields = line.split()
                if len(fields) < 3 or not re.match(r"^\d+\.\d+$", fields[0]):
                    continue  # the header
                if fields[1] == "CANFD":  # time CANFD ch Rx id brs esi dlc-code len data...
                    length = int(fields[8])
                    found.append((int(fields[2]), fields[4], fields[5] == "1", fields[6] == "1",
                                  length, " ".join(fields[9:9 + length])))
                elif fields[2] == "ErrorFrame":
                    found.append((int(fields[1]), "ErrorFrame"))
                else:  # time ch id Rx d|r dlc data...
                    dlc = int(fields[5])
                    data = "" if fields[4] == "r" else " ".join(fields[6:6 + dlc])
                    found.append((int(fields[1]), fields[2], fields[4], dlc, data))
        self.assertEqual(sorted(found, key=repr),
                         sorted((f.asc_fields(f.channel + 1) for f in frames), key=repr))

    # --- the tests ----------------------------------------------------------------------------

    def test_a_dump_with_every_record_kind_reads_back_in_every_reader(self):
        sent = []
        path, lines = self.dump(["0", "--count", "9", "--seconds", "30"],
                                lambda: sent.extend(self.publish_can_common()), "d0.log")
        self.check_lines(lines, sent, 0)
        self.check_python_can(path, sent, 0)
        self.check_log2asc(path, sent, 0)
        self.assertRegex(self.error_lines[-1], r"^tcloud dump: 9 lines in [\d.]+ s \(3 CAN frames, "
                         r"3 CAN FD frames, 3 error frames\)$")

        # Merged reception gives the same lines (error frames read at another moment).
        sent_merged = []
        _, merged = self.dump(["0", "--merged", "--count", "9", "--seconds", "30"],
                              lambda: sent_merged.extend(self.publish_can_common()), "d0m.log")
        self.check_lines(merged, sent_merged, 0)

        gps = os.path.join(self.work, "gps.log")
        sent = []
        path, lines = self.dump(["1", "--count", "5", "--seconds", "30", "--gps", gps],
                                lambda: sent.extend(self.publish_with_gps()), "d1.log")
        self.check_lines(lines, sent, 1)
        self.check_python_can(path, sent, 1)
        self.check_log2asc(path, sent, 1)
        with open(gps) as handle:
            fixes = handle.read().splitlines()
        self.assertEqual(len(fixes), 2, fixes)
        self.assertRegex(fixes[0], r"^\(\d+\.\d{6}\) d1 GPS 8\.500000 47\.250000 12\.500000 "
                         r"2026-12-23 16:01:02$")  # kind 2: the gateway's time plus 8 hours
        self.assertRegex(fixes[1], r"^\(\d+\.\d{6}\) d1 GPS -8\.500000 47\.250000 3\.500000 "
                         r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertRegex(self.error_lines[-1], r"; 2 GPS fixes to .*gps\.log$")

    def test_the_session_lost_and_back_is_said_with_how_long_it_was_gone(self):
        process = self.start("dump", "0", "--seconds", "60")
        self.wait_line(r"Ctrl-C stops")
        self.emulator.ctl("broker", action="stop")
        self.wait_line(r"^tcloud dump: session lost: the connection to the cloud dropped")
        time.sleep(1)
        self.emulator.ctl("broker", action="start")
        back = self.wait_line(r"^tcloud dump: session back after (\d+\.\d) s$")
        self.assertGreaterEqual(float(back.group(1)), 1.0)
        process.send_signal(signal.SIGINT)
        self.assertEqual(self.finish(process), 0, "\n".join(self.error_lines))

    def test_a_dump_whose_session_stays_lost_ends_with_status_7(self):
        process = self.start("dump", "0", "--count", "5", "--lost-limit", "1.5")
        self.wait_line(r"Ctrl-C stops")
        self.emulator.ctl("broker", action="stop")
        self.wait_line(r"session lost")
        self.wait_line(r"^tcloud dump: gave up: the session has been lost for 1\.\d s "
                       r"\(--lost-limit\)$")
        self.assertEqual(self.finish(process), 7)

        self.emulator.ctl("broker", action="start")
        process = self.start("dump", "0", "--seconds", "3", "--lost-limit", "0")
        self.wait_line(r"Ctrl-C stops")
        self.emulator.ctl("broker", action="stop")
        self.wait_line(r"^tcloud dump: the session was lost [\d.]+ s before the end and was not "
                       r"back$")
        self.assertEqual(self.finish(process), 7)

    def test_send_says_when_the_session_goes_and_comes_back(self):
        process = self.start("send", "0", "1", "123#01", "--repeat", "40", "--gap", "200",
                             stdout=subprocess.PIPE)
        time.sleep(1.5)
        self.emulator.ctl("broker", action="stop")
        self.wait_line(r"^tcloud send: session lost")
        time.sleep(1)
        self.emulator.ctl("broker", action="start")
        self.wait_line(r"^tcloud send: session back after \d+\.\d s$")
        status = self.finish(process)
        result = process.stdout.read()
        self.assertEqual(status, 1, result)
        self.assertRegex(result, r"^sent \d+ of 40 frames on d0c1 \(\d+ not sent while the "
                         r"session was lost\)\n$")

    def test_subscriptions_the_broker_refuses_are_said_once_and_so_is_their_return(self):
        broker = RefusingBroker()
        self.addCleanup(broker.stop)
        self.emulator.ctl("cred", action="broker", host="127.0.0.1", port=broker.port,
                          tls_port=broker.port)
        self.addCleanup(lambda: self.emulator.ctl("cred", action="broker", host="own"))
        process = self.start("dump", "0", "--seconds", "60")
        self.wait_line(r"Ctrl-C stops")
        broker.close_first()
        self.wait_line(r"^tcloud dump: session lost")
        self.wait_line(r"^tcloud dump: session back after \d+\.\d s$")
        self.wait_line(r"^tcloud dump: the broker refused some of the device's subscriptions: "
                       r"their frames do not arrive$")
        self.assertEqual(broker.refused, ["/d2s/demo/can-common/TG2C0001/error"])
        self.wait_line(r"^tcloud dump: every subscription is back$")
        process.send_signal(signal.SIGINT)
        self.assertEqual(self.finish(process), 0, "\n".join(self.error_lines))
        said = "\n".join(self.error_lines)
        self.assertEqual(said.count("refused some"), 1, said)
        self.assertEqual(said.count("session lost"), 1, said)


if __name__ == "__main__":
    unittest.main()
