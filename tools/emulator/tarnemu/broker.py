"""A mosquitto broker under our own configuration, password file and access list.

Only named users connect (no anonymous access): each account's owner with the MQTT password that
the credential endpoint hands out, and the gateway simulator with a password of its own. The
password file holds PBKDF2-SHA512 hashes in mosquitto's own "$7$" form, computed here, so no
password is ever written to disk in clear or passed on a command line.

The broker listens twice on 127.0.0.1, with the same users and access list: plain MQTT on its
port, MQTT over TLS on its TLS port (the credential reply's "sslport"), with a certificate that
can be swapped for a spoiled one to show a client's refusals.
"""

import base64
import ctypes
import hashlib
import os
import pwd
import secrets
import signal
import socket
import subprocess
import time

PBKDF2_ROUNDS = 1000
SIMULATOR_USER = "gateway-sim"

_PR_SET_PDEATHSIG = 1


try:
    _prctl = ctypes.CDLL(None, use_errno=True).prctl
except (OSError, AttributeError):
    _prctl = None


def _die_with_parent():
    # The broker must not outlive the emulator, also when the emulator is killed outright. The
    # signal follows the thread that started the broker: start it from a long-lived thread.
    if _prctl is not None:
        _prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def password_line(user, password):
    salt = secrets.token_bytes(12)
    digest = hashlib.pbkdf2_hmac("sha512", password.encode("utf-8"), salt, PBKDF2_ROUNDS)
    return "%s:$7$%d$%s$%s\n" % (user, PBKDF2_ROUNDS, base64.b64encode(salt).decode(),
                                 base64.b64encode(digest).decode())


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_open(port, timeout=0.2):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout):
            return True
    except OSError:
        return False


class BrokerExited(RuntimeError):
    pass


class Broker:
    def __init__(self, folder, port, tls_port, tls_cert, tls_key):
        self.folder = folder
        # A port picked here may be taken by someone else before mosquitto binds it; then the
        # first start picks others.
        self.pick_port = not port
        self.pick_tls_port = not tls_port
        self.port = port or free_port()
        self.tls_port = tls_port or free_port()
        self.tls_cert = tls_cert
        self.tls_key = tls_key
        # The lowest TLS version the TLS listener accepts, as mosquitto names it ("tlsv1.3"), or
        # None for mosquitto's own (TLS 1.2 and 1.3).
        self.tls_version = None
        self.config = os.path.join(folder, "mosquitto.conf")
        self.passwords = os.path.join(folder, "mosquitto.passwd")
        self.acl = os.path.join(folder, "mosquitto.acl")
        self.log = os.path.join(folder, "mosquitto.log")
        self.simulator_password = secrets.token_urlsafe(24)
        self.process = None
        self.users = {}

    def write_files(self, users):
        """users: broker user name -> password (the simulator is added here)."""
        self.users = dict(users)
        self.users[SIMULATOR_USER] = self.simulator_password
        old_umask = os.umask(0o077)
        try:
            with open(self.passwords + ".new", "w") as handle:
                for user, password in sorted(self.users.items()):
                    handle.write(password_line(user, password))
            os.replace(self.passwords + ".new", self.passwords)
            with open(self.acl, "w") as handle:
                handle.write("# The gateway simulator speaks for every gateway.\n"
                             "user %s\ntopic write /d2s/#\ntopic read /s2d/#\n\n"
                             "# An account reads its gateways' topics and writes to them.\n"
                             "pattern read /d2s/%%u/#\npattern write /s2d/d/%%u/#\n"
                             % SIMULATOR_USER)
            run_as = pwd.getpwuid(os.getuid()).pw_name
            with open(self.config, "w") as handle:
                handle.write("per_listener_settings false\n"
                             "allow_anonymous false\n"
                             "password_file %s\n"
                             "acl_file %s\n"
                             "persistence false\n"
                             "user %s\n"
                             "log_dest file %s\n"
                             "log_type error\nlog_type warning\nlog_type notice\n"
                             "log_type information\n"
                             "connection_messages true\n"
                             "log_timestamp_format %%Y-%%m-%%dT%%H:%%M:%%S\n"
                             "listener %d 127.0.0.1\n"
                             "listener %d 127.0.0.1\n"
                             "certfile %s\n"
                             "keyfile %s\n"
                             % (self.passwords, self.acl, run_as, self.log, self.port,
                                self.tls_port, self.tls_cert, self.tls_key))
                if self.tls_version:
                    handle.write("tls_version %s\n" % self.tls_version)
        finally:
            os.umask(old_umask)

    def reload_users(self, users):
        """New passwords take effect at once: mosquitto rereads its files on SIGHUP and drops
        clients whose credentials no longer hold."""
        self.write_files(users)
        if self.running():
            self.process.send_signal(signal.SIGHUP)

    def use_tls_certificate(self, cert):
        """Serves TLS with another certificate (same key) from the next start on."""
        self.tls_cert = cert
        self.write_files({u: p for u, p in self.users.items() if u != SIMULATOR_USER})

    def use_tls_version(self, version):
        """Accepts only that TLS version and later ("tlsv1.3"; None: mosquitto's own) from the
        next start on."""
        self.tls_version = version
        self.write_files({u: p for u, p in self.users.items() if u != SIMULATOR_USER})

    def running(self):
        return self.process is not None and self.process.poll() is None

    @property
    def pid(self):
        return self.process.pid if self.running() else None

    def start(self, timeout=10.0):
        for attempt in range(3):
            try:
                return self._start(timeout)
            except BrokerExited:
                if not (self.pick_port or self.pick_tls_port) or attempt == 2:
                    raise
                if self.pick_port:
                    self.port = free_port()
                if self.pick_tls_port:
                    self.tls_port = free_port()
                self.write_files({u: p for u, p in self.users.items() if u != SIMULATOR_USER})

    def _start(self, timeout):
        if self.running():
            self.pick_port = False
            return
        out = open(os.path.join(self.folder, "mosquitto.out"), "ab")
        try:
            self.process = subprocess.Popen(["mosquitto", "-c", self.config], stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.STDOUT,
                                            preexec_fn=_die_with_parent, close_fds=True)
        finally:
            out.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise BrokerExited("mosquitto exited with %d; see %s" % (self.process.returncode,
                                                                         self.log))
            if port_open(self.port) and port_open(self.tls_port):
                # Someone else may hold a port: a mosquitto that failed to bind exits at once.
                time.sleep(0.1)
                if self.process.poll() is not None:
                    continue
                # From now on the ports stay, across restarts.
                self.pick_port = self.pick_tls_port = False
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("mosquitto did not listen on ports %d and %d within %.0f s"
                           % (self.port, self.tls_port, timeout))

    def kill(self):
        """Ends the broker at once (SIGKILL), as a crash would."""
        if self.running():
            self.process.kill()
            self.process.wait()
        self.process = None

    def freeze(self):
        """Stops the broker where it stands (SIGSTOP): its connections stay open, unanswered."""
        if self.running():
            self.process.send_signal(signal.SIGSTOP)

    def thaw(self):
        if self.running():
            self.process.send_signal(signal.SIGCONT)

    def stop(self, timeout=5.0):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.thaw()  # a frozen broker would never see the SIGTERM
            self.process.terminate()
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
