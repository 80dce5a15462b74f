#!/usr/bin/python3
"""The interface's parts that need no cloud: error frames, settings, channels."""

import os
import re
import sys
import tempfile
import unittest
from unittest import mock

import can

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tarncloud_can import library, records  # noqa: E402
from tarncloud_can import records as r  # noqa: E402
from tarncloud_can.bus import TarnCloudBus, parse_channel  # noqa: E402
from tarncloud_can.errors import error_frame  # noqa: E402
from tarncloud_can.settings import (Settings, SettingsError, parse_endpoint,  # noqa: E402
                                    update_config)


def info(code, capture=0, tx=5, rx=10):
    record = records.ChannelErrorInfo()
    record.error_code = code
    record.passive_error[:] = [capture, tx, rx]
    return record


class ErrorFrameTest(unittest.TestCase):
    def test_each_record_the_library_builds_gives_tclouds_frame(self):
        # (what, error code, capture byte) as the library builds them from the gateway's
        # bytes, and the frame's classes and data (tcloud dump logs the same frames).
        cases = [
            ("CRC error", 0x04, 0xC8, 0x288, "000000080000050A"),
            ("no ack", 0x04, 0xD9, 0x2A8, "000000190000050A"),
            ("form error", 0x04, 0x40, 0x288, "000002000000050A"),
            ("stuff error", 0x04, 0x80, 0x288, "000004000000050A"),
            ("at the overload flag: no kernel location", 0x04, 0xDC, 0x288, "000000000000050A"),
            ("bus error of no type", 0x10, 0, 0x288, "000000000000050A"),
            ("error warning", 0x02, 0, 0x284, "000C00000000050A"),
            ("error passive", 0x04, 0, 0x284, "003000000000050A"),
            ("bus off", 0x20, 0, 0x2C0, "000000000000050A"),
            ("overflow", 0x01, 0, 0x284, "000100000000050A"),
            ("no code", 0x00, 0, 0x280, "000000000000050A"),
            ("a code of the gateway's own", 0x9A, 0, 0x280, "00000000009A050A"),
        ]
        for what, code, capture, classes, data in cases:
            with self.subTest(what):
                self.assertEqual(error_frame(info(code, capture)), (classes, bytes.fromhex(data)))

    def test_the_counters_are_data_bytes_6_and_7(self):
        self.assertEqual(error_frame(info(0x20, 0, 255, 3))[1][6:], b"\xff\x03")


class SettingsTest(unittest.TestCase):
    def setUp(self):
        patcher = mock.patch.dict(os.environ, {}, clear=False)
        patcher.start()
        self.addCleanup(patcher.stop)
        for name in ("TCLOUD_USER", "TCLOUD_PASSWORD_FILE", "TCLOUD_PASSWORD",
                     "TCLOUD_REST_SERVER", "TCLOUD_MQTT_SERVER", "TCLOUD_LIBRARY", "TCLOUD_CAFILE",
                     "TARNCLOUD_HOME", "TCLOUD_DEVICE_TYPE", "TCLOUD_CLIENT_ID"):
            os.environ.pop(name, None)
        self.folder = tempfile.mkdtemp(prefix="tarncloud-settings-")

    def test_arguments_come_before_the_environment(self):
        os.environ.update(TCLOUD_USER="env-user", TCLOUD_REST_SERVER="env.example:1",
                          TCLOUD_DEVICE_TYPE="7")
        settings = Settings({"user": "alice", "mqtt_server": "[::1]:9"})
        self.assertEqual(settings.user, "alice")
        self.assertEqual((settings.rest, settings.mqtt), (("env.example", 1), ("::1", 9)))
        self.assertEqual(settings.device_type, 7)
        only_rest = Settings({"user": "a", "rest_server": "cloud.example"})
        self.assertEqual(only_rest.mqtt, ("cloud.example", 8143), "the other server's host")
        del os.environ["TCLOUD_REST_SERVER"]
        self.assertEqual(Settings({"user": "a"}).describe_rest(),
                         "the built-in REST service localhost:443")

    def test_no_password_as_a_setting_and_none_empty(self):
        with self.assertRaisesRegex(SettingsError, "password_file=FILE"):
            Settings({"user": "alice", "password": "x"})
        empty = os.path.join(self.folder, "empty")
        open(empty, "w").close()
        with self.assertRaisesRegex(SettingsError, "is empty"):
            Settings({"user": "a", "password_file": empty}).password()
        os.environ["TCLOUD_PASSWORD"] = ""
        with self.assertRaisesRegex(SettingsError, "set but empty"):
            Settings({"user": "a"}).password()
        kept = os.path.join(self.folder, "kept")
        with open(kept, "w") as handle:
            handle.write("s3cret\r\nnot this\n")
        self.assertEqual(Settings({"user": "a", "password_file": kept}).password(), "s3cret")

    def test_addresses_as_tcloud_takes_them(self):
        self.assertEqual(parse_endpoint("[::1]", 443), ("::1", 443))
        self.assertEqual(parse_endpoint("[fe80::1%eth0]:7", 443), ("fe80::1%eth0", 7))
        self.assertEqual(parse_endpoint("cloud.example:8443", 443), ("cloud.example", 8443))
        for text, reason in (("https://h:443", "without a scheme"), ("::1", "in brackets"),
                             ("h/x", "without a path"), ("[::1", "closing bracket"),
                             ("[h]:1", "not an IPv6"), ("h:0", "1-65535"), (":1", "no host"),
                             ("h:x", "1-65535"), ("h$", "letters")):
            with self.subTest(text):
                with self.assertRaisesRegex(SettingsError, reason):
                    parse_endpoint(text, 443)
        with self.assertRaisesRegex(SettingsError, "no user name"):
            Settings({})
        with self.assertRaisesRegex(SettingsError, "device_type takes a number"):
            Settings({"user": "a", "device_type": "0"})

    def test_protocol_is_https_or_http_in_any_case(self):
        for given, taken in (("https", "https"), (" HTTP ", "http"), ("Https", "https")):
            with self.subTest(given):
                self.assertEqual(Settings({"user": "a", "protocol": given}).protocol, taken)
        for bad in ("tls", "htps", "ssl", "https://", " "):
            with self.subTest(bad):
                with self.assertRaisesRegex(SettingsError, "protocol is https or http"):
                    Settings({"user": "a", "protocol": bad})

    def test_the_files_folder_gets_the_ca_file_and_keeps_the_rest_of_config_ini(self):
        home = os.path.join(self.folder, "home")
        os.makedirs(home)
        ca = os.path.join(self.folder, "ca.pem")
        open(ca, "w").close()
        with open(os.path.join(home, "config.ini"), "w") as handle:
            handle.write("; mine\n[Other]\ncafile=keep\n[tarncloud]\nCAFILE = old\nlevel=3\n")
        Settings({"user": "a", "home": home, "cafile": ca, "protocol": "http"}).prepare_home()
        with open(os.path.join(home, "config.ini")) as handle:
            self.assertEqual(handle.read(), "; mine\n[Other]\ncafile=keep\n[tarncloud]\n"
                             "cafile=%s\nlevel=3\nprotocol=http\ndiagnostics=log\n" % ca)
        # As tcloud does: diagnostics=log only where the file has no such key of its own.
        update_config(os.path.join(home, "config.ini"), {"diagnostics": "none"})
        Settings({"user": "a", "home": home}).prepare_home()
        with open(os.path.join(home, "config.ini")) as handle:
            self.assertIn("diagnostics=none\n", handle.read())
        self.assertEqual(os.environ["TARNCLOUD_HOME"], home)
        fresh = os.path.join(self.folder, "fresh.ini")
        update_config(fresh, {"cafile": "/ca.pem"})
        with open(fresh) as handle:
            self.assertEqual(handle.read(), "[TarnCloud]\ncafile=/ca.pem\n")
        with self.assertRaisesRegex(SettingsError, "does not exist"):
            Settings({"user": "a", "home": home, "cafile": ca + ".missing"}).prepare_home()

    def test_a_client_id_of_its_own_goes_into_config_ini_and_account_takes_it_out(self):
        home = os.path.join(self.folder, "home")
        config = os.path.join(home, "config.ini")
        os.environ["TCLOUD_CLIENT_ID"] = " Unique"
        unique = Settings({"user": "a", "home": home})
        self.assertEqual((unique.client_id, unique.configuration()[3]), ("unique", "account"))
        unique.prepare_home()
        with open(config) as handle:
            self.assertEqual(handle.read(), "[TarnCloud]\nmqtt_client_id=unique\n"
                             "diagnostics=log\n")
        self.assertEqual(unique.configuration(), (home, "https", None, "unique"))
        own = Settings({"user": "a", "home": home, "client_id": "account"})
        self.assertNotEqual(own.key(), unique.key(), "two buses of a process share one id")
        own.prepare_home()
        with open(config) as handle:
            self.assertEqual(handle.read(), "[TarnCloud]\ndiagnostics=log\n")
        self.assertEqual(own.configuration()[3], "account")
        del os.environ["TCLOUD_CLIENT_ID"]
        self.assertIsNone(Settings({"user": "a"}).client_id, "left as config.ini says")
        for bad in ("random", "appuser:a:1", ""):
            with self.subTest(bad):
                os.environ["TCLOUD_CLIENT_ID"] = "x" + bad
                with self.assertRaisesRegex(SettingsError, r"client_id is unique \(a client id "
                                            r"of this process's own\) or account"):
                    Settings({"user": "a"})

    def test_config_ini_is_written_for_the_user_alone_and_never_through_a_link(self):
        path = os.path.join(self.folder, "config.ini")
        update_config(path, {"protocol": "https"})
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        update_config(path, {"cafile": "/ca.pem"})
        self.assertEqual(sorted(os.listdir(self.folder)), ["config.ini"])  # no temporary left
        victim = os.path.join(self.folder, "victim")
        with open(victim, "w") as handle:
            handle.write("[TarnCloud]\nprotocol=http\n")
        os.replace(path, path + ".old")
        os.symlink(victim, path)
        with self.assertRaisesRegex(SettingsError, "config.ini is a symbolic link: it is not read"):
            update_config(path, {"cafile": "/ca.pem"})
        os.unlink(path)
        with open(path, "wb") as handle:
            handle.write(b"[TarnCloud]\x00\n")
        with self.assertRaisesRegex(SettingsError, r"no text \(0x00 at offset 11\)"):
            update_config(path, {"cafile": "/ca.pem"})
        with open(victim) as handle:
            self.assertEqual(handle.read(), "[TarnCloud]\nprotocol=http\n")


class ExportTableTest(unittest.TestCase):
    def test_the_table_is_the_list_of_tarncloud_exports_h(self):
        with open(os.path.join(SOURCE, "include", "tarncloud_exports.h")) as handle:
            entries = re.findall(r"^\s*X\(([A-Z_]*), *([A-Za-z]+), *([0-9]+)\)", handle.read(),
                                 re.M)
        self.assertEqual(len(entries), 26)
        self.assertEqual(set(library._EXPORTS), {prefix + name for prefix, name, _ in entries})
        for prefix, name, stack_bytes in entries:
            with self.subTest(prefix + name):
                self.assertEqual(library.short_name(prefix + name), name)
                # Each argument, a 32-bit number or a pointer, takes four bytes of the 32-bit
                # stack: the table has as many as the prototype.
                arguments = library._EXPORTS[prefix + name][1]
                self.assertEqual(4 * len(arguments), int(stack_bytes))


class FrameRecordTest(unittest.TestCase):
    """What send() packs, checked before the library sees it."""

    def bus(self):
        bus = TarnCloudBus.__new__(TarnCloudBus)  # the records need no session
        bus._transmit_type = 0
        bus._esi_warned = False
        bus.channel_info = "test bus"
        return bus

    def test_identifiers_and_lengths_outside_their_range_are_refused(self):
        bus = self.bus()
        refused = [
            (bus._can_record, can.Message(arbitration_id=-1, is_extended_id=True), "negative"),
            (bus._can_record, can.Message(arbitration_id=-5, is_extended_id=False), "negative"),
            (bus._can_record, can.Message(arbitration_id=0x800, is_extended_id=False), "above 7FF"),
            (bus._can_record, can.Message(arbitration_id=0x20000000), "above 1FFFFFFF"),
            (bus._can_record, can.Message(arbitration_id=1, is_extended_id=False,
                                          is_remote_frame=True, dlc=-1), "length is 0-8"),
            (bus._can_record, can.Message(arbitration_id=1, is_extended_id=False,
                                          is_remote_frame=True, dlc=9), "length is 0-8"),
            (bus._can_record, can.Message(arbitration_id=1, data=bytes(9)), "at most 8"),
            (bus._fd_record, can.Message(arbitration_id=1, is_fd=True, data=bytes(65)),
             "at most 64"),
            (bus._fd_record, can.Message(arbitration_id=-1, is_fd=True), "negative"),
        ]
        for make, message, reason in refused:
            with self.subTest(message=str(message)):
                with self.assertRaisesRegex(ValueError, reason):
                    make(message)
        remote = bus._can_record(can.Message(arbitration_id=0x7FF, is_extended_id=False,
                                             is_remote_frame=True, dlc=8))
        self.assertEqual((remote.frame.can_id, remote.frame.can_dlc), (0x7FF | r.CAN_RTR_FLAG, 8))
        extended = bus._can_record(can.Message(arbitration_id=0x1FFFFFFF, data=b"\x01"))
        self.assertEqual(extended.frame.can_id, 0x1FFFFFFF | r.CAN_EFF_FLAG)


class ShutdownRaceTest(unittest.TestCase):
    """shutdown() on another thread may clear the bus's session in the middle of recv() or
    send(): the call then ends with CanOperationError, never an AttributeError."""

    def test_a_shutdown_in_the_middle_of_a_call_is_a_can_operation_error(self):
        bus = TarnCloudBus.__new__(TarnCloudBus)
        bus._pending, bus._handles, bus._names, bus._lost_since = [], {}, {}, None
        bus._missing, bus._taken_over = False, None
        bus._single, bus.channel_info = 0, "test bus"

        class ShutDownWhileAsked:
            """A session whose state is asked just as shutdown() lets it go."""
            lib = None

            def state(self):
                bus._session = bus._device = None
                return r.TARN_SESSION_UP

        bus._session, bus._device = ShutDownWhileAsked(), object()
        with self.assertRaisesRegex(can.CanOperationError, "shut down"):
            bus._recv_internal(0.05)
        with self.assertRaisesRegex(can.CanOperationError, "shut down"):
            bus.send(can.Message(arbitration_id=1))


class ChannelTest(unittest.TestCase):
    def test_device_and_channel(self):
        self.assertEqual(parse_channel("0:1"), (0, 1))
        self.assertEqual(parse_channel("3"), (3, None))
        self.assertEqual(parse_channel(2), (2, None))
        for bad in ("can0", "0:16", "256", "0:", ":1", "0:1:2"):
            with self.subTest(bad):
                with self.assertRaises(ValueError):
                    parse_channel(bad)


if __name__ == "__main__":
    unittest.main()
