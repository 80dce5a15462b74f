"""Connection settings of the interface: from the bus's arguments (python-can merges its
configuration file and its CAN_CONFIG environment variable into them), else from the same
environment variables as tcloud. A password is never an argument: it comes from a file.

    argument        environment            meaning
    user            TCLOUD_USER            account name (required)
    password_file   TCLOUD_PASSWORD_FILE   the file's first line is the password
                    TCLOUD_PASSWORD        the password, when there is no password file
    rest_server     TCLOUD_REST_SERVER     REST service HOST[:PORT] (443); [IPv6]:PORT
    mqtt_server     TCLOUD_MQTT_SERVER     MQTT-credential endpoint HOST[:PORT] (8143)
    library         TCLOUD_LIBRARY         libTarnCloud.so to load
    cafile          TCLOUD_CAFILE          PEM file of the CAs that TLS trusts
    protocol        -                      the REST scheme, https (default) or http
    client_id       TCLOUD_CLIENT_ID       the MQTT client id: unique (a random part of this
                                           process's own) or account (the account's own, the
                                           default)
    home            TARNCLOUD_HOME         folder of config.ini and cloud.log
                                           (default ~/.local/state/tarncloud)
    device_type     TCLOUD_DEVICE_TYPE     the device type number in the handles (1)
    transmit_type   -                      passed to the gateway with every frame (0)
"""

import errno
import os
import re
import stat
import tempfile

from . import records as r

_KEYS = ("user", "password_file", "rest_server", "mqtt_server", "library", "cafile", "protocol",
         "client_id", "home", "device_type", "transmit_type")
_ENVIRONMENT = {"user": "TCLOUD_USER", "password_file": "TCLOUD_PASSWORD_FILE",
                "rest_server": "TCLOUD_REST_SERVER", "mqtt_server": "TCLOUD_MQTT_SERVER",
                "library": "TCLOUD_LIBRARY", "cafile": "TCLOUD_CAFILE", "home": "TARNCLOUD_HOME",
                "device_type": "TCLOUD_DEVICE_TYPE", "client_id": "TCLOUD_CLIENT_ID"}
_HOST = re.compile(r"^[A-Za-z0-9._-]+$")
_IPV6 = re.compile(r"^[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*(%[A-Za-z0-9._-]+)?$")


_MAX_CONFIG_BYTES = 1 << 20


class SettingsError(ValueError):
    pass


def parse_endpoint(text, default_port):
    """(host, port) from "host", "host:port", "[ipv6]" or "[ipv6]:port"; SettingsError for a URL
    or a malformed address. parse_endpoint("[::1]:42483", 443) gives ("::1", 42483)."""
    if "://" in text:
        raise SettingsError("give HOST[:PORT] without a scheme (the protocol setting chooses "
                            "http): %r" % text)
    if re.search(r"[/@?#\s]", text):
        raise SettingsError("give HOST[:PORT] alone, without a path, user or blanks: %r" % text)
    port_text = None
    if text.startswith("["):
        close = text.find("]")
        if close < 0:
            raise SettingsError("an IPv6 address needs its closing bracket: %r" % text)
        host, rest = text[1:close], text[close + 1:]
        if not _IPV6.match(host):
            raise SettingsError("not an IPv6 address between the brackets: %r" % text)
        if rest:
            if not rest.startswith(":"):
                raise SettingsError("only :PORT may follow the brackets: %r" % text)
            port_text = rest[1:]
    else:
        if text.count(":") > 1:
            raise SettingsError("put an IPv6 address in brackets ([::1]:443): %r" % text)
        host, _, port_text = text.partition(":")
        port_text = port_text if ":" in text else None
        if host and not _HOST.match(host):
            raise SettingsError("a host name has letters, digits, '-' and '.' only: %r" % text)
    if not host:
        raise SettingsError("no host in %r" % text)
    port = default_port
    if port_text is not None:
        if not port_text.isdigit() or not 0 < int(port_text) < 65536:
            raise SettingsError("the port is a number 1-65535: %r" % text)
        port = int(port_text)
    return host, port


def _number(value, name, low, high):
    try:
        number = int(str(value), 0)
    except ValueError:
        number = None
    if number is None or not low <= number <= high:
        raise SettingsError("%s takes a number %d-%d, not %r" % (name, low, high, value))
    return number


class Settings:
    def __init__(self, values):
        if "password" in values:
            raise SettingsError("password is not taken as a setting: a command line or a "
                                "configuration file shows it to others. Put it in a file only "
                                "you can read (chmod 600) and give password_file=FILE, or set "
                                "TCLOUD_PASSWORD_FILE or TCLOUD_PASSWORD")
        given = {key: values[key] for key in _KEYS if values.get(key) not in (None, "")}
        for key, variable in _ENVIRONMENT.items():
            if key not in given and os.environ.get(variable):
                given[key] = os.environ[variable]
        self.user = given.get("user", "")
        if not self.user:
            raise SettingsError("no user name: give user=NAME or set TCLOUD_USER")
        self.password_file = os.path.expanduser(given.get("password_file", ""))
        self.rest = self.mqtt = None
        if "rest_server" in given:
            self.rest = parse_endpoint(str(given["rest_server"]), r.TARN_DEFAULT_REST_PORT)
        if "mqtt_server" in given:
            self.mqtt = parse_endpoint(str(given["mqtt_server"]), r.TARN_DEFAULT_CREDENTIAL_PORT)
        # The library takes both servers at once: one left out shares the other's host.
        if self.rest and not self.mqtt:
            self.mqtt = (self.rest[0], r.TARN_DEFAULT_CREDENTIAL_PORT)
        elif self.mqtt and not self.rest:
            self.rest = (self.mqtt[0], r.TARN_DEFAULT_REST_PORT)
        self.library = given.get("library")
        self.cafile = os.path.abspath(os.path.expanduser(given["cafile"])) \
            if "cafile" in given else None
        self.protocol = None
        if "protocol" in given:
            # The library takes https or http alone; anything else would fail every connect.
            self.protocol = str(given["protocol"]).strip().lower()
            if self.protocol not in ("https", "http"):
                raise SettingsError("protocol is https or http, not %r" % given["protocol"])
        self.client_id = None
        if "client_id" in given:
            self.client_id = str(given["client_id"]).strip().lower()
            if self.client_id not in ("unique", "account"):
                raise SettingsError("client_id is unique (a client id of this process's own) or "
                                    "account (the account's own), not %r" % given["client_id"])
        state = os.environ.get("XDG_STATE_HOME") or os.path.expanduser("~/.local/state")
        self.home = os.path.abspath(os.path.expanduser(
            given.get("home", os.path.join(state, "tarncloud"))))
        self.device_type = _number(given.get("device_type", 1), "device_type", 1, 0xFFFF)
        self.transmit_type = _number(given.get("transmit_type", 0), "transmit_type", 0,
                                     0xFFFFFFFF)

    def key(self):
        """What makes two buses' sessions the same one."""
        return (self.user, self.rest, self.mqtt, self.home, self.cafile, self.protocol,
                self.client_id)

    def describe_rest(self):
        if self.rest is None:
            return "the built-in REST service %s:%d" % (r.TARN_DEFAULT_SERVICE_HOST,
                                                         r.TARN_DEFAULT_REST_PORT)
        return "REST service " + _endpoint_text(self.rest)

    def describe_mqtt(self):
        if self.mqtt is None:
            return "the built-in MQTT-credential endpoint %s:%d" % (
                r.TARN_DEFAULT_SERVICE_HOST, r.TARN_DEFAULT_CREDENTIAL_PORT)
        return "MQTT-credential endpoint " + _endpoint_text(self.mqtt)

    def password(self):
        """The password: the password file's first line, else TCLOUD_PASSWORD."""
        if self.password_file:
            try:
                with open(self.password_file, encoding="utf-8") as handle:
                    password = handle.readline().rstrip("\r\n")
            except OSError as exc:
                raise SettingsError("cannot read the password file %s: %s"
                                    % (self.password_file, exc.strerror)) from None
            if not password:
                raise SettingsError("the password file %s is empty: its first line is the "
                                    "password" % self.password_file)
            return password
        if "TCLOUD_PASSWORD" in os.environ:
            if not os.environ["TCLOUD_PASSWORD"]:
                raise SettingsError("TCLOUD_PASSWORD is set but empty")
            return os.environ["TCLOUD_PASSWORD"]
        raise SettingsError("no password: give password_file=FILE, or set TCLOUD_PASSWORD_FILE "
                            "or TCLOUD_PASSWORD")

    def prepare_home(self):
        """Makes the files folder, writes the given cafile, protocol and client_id (as
        mqtt_client_id, none for the account's own) into its config.ini and
        names it to the library (TARNCLOUD_HOME), before the library is first called. As tcloud
        does, it sets diagnostics=log when the file has no such key: the library's transport
        diagnostics would otherwise reach the program's standard output (can.logger's)."""
        os.makedirs(self.home, mode=0o700, exist_ok=True)
        path = os.path.join(self.home, "config.ini")
        changes = {}
        if self.cafile is not None:
            if not os.path.isfile(self.cafile):
                raise SettingsError("the CA file %s does not exist" % self.cafile)
            changes["cafile"] = self.cafile
        if self.protocol is not None:
            changes["protocol"] = self.protocol
        if self.client_id is not None:
            changes["mqtt_client_id"] = "unique" if self.client_id == "unique" else None
        if config_value(read_config(path), "diagnostics") is None:
            changes["diagnostics"] = "log"
        if changes:
            update_config(path, changes)
        os.environ["TARNCLOUD_HOME"] = self.home

    def configuration(self):
        """(home, protocol, cafile, client_id) as the library reads them from the home's
        config.ini now: protocol https unless the file says otherwise, cafile None for the
        system's CAs, client_id unique or account."""
        lines = read_config(os.path.join(self.home, "config.ini"))
        protocol = (config_value(lines, "protocol") or "https").strip().lower()
        cafile = config_value(lines, "cafile") or None
        if cafile is not None and not os.path.isabs(cafile):
            cafile = os.path.join(self.home, cafile)
        unique = (config_value(lines, "mqtt_client_id") or "").lower() == "unique"
        return self.home, protocol, cafile, "unique" if unique else "account"


def _endpoint_text(endpoint):
    host, port = endpoint
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


def read_config(path):
    """The lines of an INI file, read as the library reads config.ini: never through a link, and
    only a plain file of this user's (or root's) with one name; [] when there is none.
    SettingsError says why a file that is there is not read."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return []
    except OSError as exc:
        why = "is a symbolic link" if exc.errno == errno.ELOOP else exc.strerror
        raise SettingsError("%s %s: it is not read" % (path, why)) from None
    with os.fdopen(descriptor, "rb") as handle:
        info = os.fstat(handle.fileno())
        why = None
        if not stat.S_ISREG(info.st_mode):
            why = "is not a plain file"
        elif info.st_nlink != 1:
            why = "has other names too (a hard link)"
        elif info.st_uid not in (os.geteuid(), 0):
            why = "belongs to another user"
        if why:
            raise SettingsError("%s %s: it is not read" % (path, why))
        data = handle.read(_MAX_CONFIG_BYTES + 1)
    # The library's own rules for a settings file, in its words.
    why = None
    if len(data) > _MAX_CONFIG_BYTES:
        why = "is larger than %d bytes" % _MAX_CONFIG_BYTES
    elif data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        why = "is UTF-16 text, which is read here as UTF-8 only"
    else:
        found = re.search(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]", data)
        if found:
            why = "holds a byte that is no text (0x%02X at offset %d)" % (data[found.start()],
                                                                         found.start())
    if why:
        raise SettingsError("%s %s: it is not read" % (path, why))
    return data.decode("utf-8-sig", errors="surrogateescape").splitlines()


def write_config(path, text):
    """Writes an INI file through a new file of a unique name in its folder (for the user alone),
    renamed over it: whatever had the name, a link too, is replaced, never written through."""
    descriptor, temporary = tempfile.mkstemp(prefix=".config.ini.", dir=os.path.dirname(path))
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8", errors="surrogateescape") as handle:
            handle.write(text)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def config_value(lines, key):
    """The value of key in section [TarnCloud] of an INI file's lines, or None."""
    section = None
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            section = stripped[1:-1].strip().lower()
        elif section == "tarncloud" and "=" in stripped:
            name, _, value = stripped.partition("=")
            if name.strip().lower() == key:
                return value.strip()
    return None


def update_config(path, changes):
    """Sets keys of section [TarnCloud] in an INI file (a value None removes the key), keeping
    every other line as it is."""
    lines = read_config(path)
    pending = dict(changes)
    section = None
    out = []
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            if section == "tarncloud":
                out += ["%s=%s" % item for item in pending.items() if item[1] is not None]
                pending = {}
            section = stripped[1:-1].strip().lower()
        elif section == "tarncloud" and "=" in stripped:
            key = stripped.split("=", 1)[0].strip().lower()
            if key in pending:
                value = pending.pop(key)
                if value is None:
                    continue
                line = "%s=%s" % (key, value)
        out.append(line)
    pending = {key: value for key, value in pending.items() if value is not None}
    if pending:
        if section != "tarncloud":
            out.append("[TarnCloud]")
        out += ["%s=%s" % item for item in pending.items()]
    if out == lines:
        return
    write_config(path, "\n".join(out) + "\n")
