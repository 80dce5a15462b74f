"""Accounts, their devices, REST sessions and MQTT passwords.

An accounts file is JSON: {"accounts": [{"username", "password", "owner", "mobile",
"devices": [device objects]}]}. Device objects are served by "/v1/devices" exactly as written, so
a test can put any member (or any wrong type) in front of the library.
"""

import base64
import copy
import hashlib
import hmac
import json
import secrets
import threading
import time

from .broker import SIMULATOR_USER

MAX_SESSIONS_PER_ACCOUNT = 64


class AccountError(Exception):
    pass


class Account:
    def __init__(self, record):
        if not isinstance(record, dict):
            raise AccountError("an account is a JSON object")
        self.username = str(record.get("username", ""))
        self.password = str(record.get("password", ""))
        if not self.username:
            raise AccountError("an account needs a username")
        self.owner = str(record.get("owner", ""))
        self.mobile = str(record.get("mobile", ""))
        self.devices = list(record.get("devices", []))
        for device in self.devices:
            if not isinstance(device, dict):
                raise AccountError("account %s: a device is a JSON object" % self.username)
        # The broker user: the owner account, or the user itself when it owns its devices.
        self.mqtt_user = self.owner or self.username
        if any(c in self.mqtt_user for c in ":# +\n\r\t/"):
            raise AccountError("account %s: %r cannot be a broker user name or a topic level"
                               % (self.username, self.mqtt_user))
        # MQTT password handed out by the credential endpoint; new at every emulator start.
        self.mqtt_token = secrets.token_urlsafe(24)

    @property
    def display_name(self):
        if self.owner and self.owner != self.username:
            return "%s@%s" % (self.username, self.owner)
        return self.username


class AccountStore:
    """Thread-safe view of the accounts and their live REST sessions."""

    def __init__(self, path):
        with open(path) as handle:
            document = json.load(handle)
        records = document.get("accounts") if isinstance(document, dict) else None
        if not isinstance(records, list) or not records:
            raise AccountError("%s: expected {\"accounts\": [...]} with one account or more" % path)
        self.path = path
        self.accounts = [Account(r) for r in records]
        names = [a.username for a in self.accounts]
        if len(set(names)) != len(names):
            raise AccountError("%s: user names must be unique" % path)
        # Sub-users of one owner share the owner's broker user, and so its MQTT password.
        shared = {}
        for account in self.accounts:
            account.mqtt_token = shared.setdefault(account.mqtt_user, account.mqtt_token)
        if SIMULATOR_USER in shared:
            raise AccountError("%s: %r is the gateway simulator's broker user" % (path, SIMULATOR_USER))
        self.lock = threading.Lock()
        self.sessions = {}  # token -> Account
        self.signing_key = secrets.token_bytes(32)

    def find(self, name):
        """The account for a user name, also in its "user@owner" form."""
        for account in self.accounts:
            if name in (account.username, account.display_name):
                return account
        return None

    def check_password(self, name, password):
        account = self.find(name)
        if account is None:
            # Compare anyway, so that unknown names take as long as wrong passwords.
            hmac.compare_digest(password.encode(), b"-")
            return None
        if hmac.compare_digest(password.encode(), account.password.encode()):
            return account
        return None

    def _session_token(self, account):
        """A signed token of the JWT form (HS256), as long as the service's own tokens are; the
        store still looks it up exactly, so a forged or stale one never passes."""
        def b64(raw):
            return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()
        now = int(time.time())
        header = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        claims = b64(json.dumps({"sub": account.username, "owner": account.mqtt_user,
                                 "iat": now, "exp": now + 86400,
                                 "jti": secrets.token_hex(8)}).encode())
        signature = hmac.new(self.signing_key, ("%s.%s" % (header, claims)).encode(),
                             hashlib.sha256).digest()
        return "%s.%s.%s" % (header, claims, b64(signature))

    def open_session(self, account):
        token = self._session_token(account)
        with self.lock:
            mine = [t for t, a in self.sessions.items() if a is account]
            for stale in mine[: max(0, len(mine) - MAX_SESSIONS_PER_ACCOUNT + 1)]:
                del self.sessions[stale]
            self.sessions[token] = account
        return token

    def session(self, token):
        with self.lock:
            return self.sessions.get(token)

    def close_session(self, token):
        with self.lock:
            return self.sessions.pop(token, None)

    def devices_of(self, account):
        with self.lock:
            return copy.deepcopy(account.devices)

    def set_device_member(self, devid, key, value):
        """Changes one member of a device object (e.g. "status"), for every account that lists
        the device. Returns the number of devices changed."""
        changed = 0
        with self.lock:
            for account in self.accounts:
                for device in account.devices:
                    if device.get("devid") == devid:
                        device[key] = value
                        changed += 1
        return changed

    def all_devices(self):
        with self.lock:
            return [(a, copy.deepcopy(d)) for a in self.accounts for d in a.devices]

    def rotate_mqtt_token(self, account):
        with self.lock:
            token = secrets.token_urlsafe(24)
            for other in self.accounts:
                if other.mqtt_user == account.mqtt_user:
                    other.mqtt_token = token
            return token

    def broker_users(self):
        """Broker user name -> MQTT password, one per owner."""
        with self.lock:
            return {a.mqtt_user: a.mqtt_token for a in self.accounts}
