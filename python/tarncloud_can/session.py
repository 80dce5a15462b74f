"""The process's one cloud session, shared by its buses.

The library keeps one session per process. The first bus connects it, every later bus with the
same settings shares it, and the last bus to shut down disconnects it. A device is opened once
and closed when no bus uses it any more; each channel belongs to one bus at a time (the library
has one receive queue per channel, so two buses reading it would each miss frames).
"""

import ctypes
import threading

from . import records as r
from .library import Library, LibraryError
from .settings import SettingsError

_CONNECT_RESULTS = {
    2: "nothing usable answered the login at {rest}: check that the service runs there; over "
       "https, a server certificate the library cannot verify ends here too (cafile=FILE names "
       "the CA that signed it). Details: {log}",
    3: "{rest} refused the login of '{user}': check the user name and the password",
    4: "logged in, but getting MQTT credentials from {mqtt}, or connecting to the broker it "
       "names, failed. Details: {log}",
    5: "logged in as '{user}', but the account has no devices",
}


class SessionError(Exception):
    pass


class Device:
    """An opened device and the channels that buses have claimed on it."""

    def __init__(self, session, entry, handle):
        self.session = session
        self.entry = entry
        self.index = entry.index
        self.handle = handle
        self.claimed = {}  # channel index -> channel handle

    def claim(self, channels):
        lib = self.session.lib
        taken = [channel for channel in channels if channel in self.claimed]
        if taken:
            raise SessionError("channel %s of device %d is already open on another bus of this "
                               "process" % (",".join(map(str, taken)), self.index))
        handles = {}
        for channel in channels:
            handle = lib.InitCAN(self.handle, channel, None)
            if handle == 0 or lib.StartCAN(handle) == 0:
                raise SessionError("cannot initialise channel %d of device %d"
                                   % (channel, self.index))
            handles[channel] = handle
        self.claimed.update(handles)
        return handles

    def release(self, channels):
        for channel in channels:
            self.claimed.pop(channel, None)


class Session:
    _lock = threading.Lock()
    _current = None
    # (home, protocol, cafile, client_id) as the loaded library read them: it reads config.ini
    # once per process, at its first call, so no later bus can change them.
    _library_read = None

    def __init__(self, settings):
        self.settings = settings
        self.lib = None
        self.buses = 0
        self.devices = {}

    @classmethod
    def acquire(cls, settings):
        """The running session for these settings, connected by the first caller."""
        with cls._lock:
            session = cls._current
            if session is not None and session.settings.key() != settings.key():
                raise SessionError("this process already has a cloud session as '%s' with other "
                                   "settings; shut its buses down first" % session.settings.user)
            cls._check_configuration(settings)
            if session is not None and session.state() == r.TARN_SESSION_TAKEN_OVER:
                raise SessionError(session.taken_over_text() + "; shut this process's buses "
                                   "down first (the next bus connects afresh)")
            if session is None:
                session = cls(settings)
                session._connect()
                cls._current = session
            session.buses += 1
            return session

    @classmethod
    def _check_configuration(cls, settings):
        """Refuses a bus that asks for a configuration the loaded library did not read."""
        if cls._library_read is None:
            return
        home, protocol, cafile, client_id = cls._library_read
        wanted = []
        if settings.home != home:
            wanted.append("home %s" % settings.home)
        if settings.protocol is not None and settings.protocol != protocol:
            wanted.append("protocol %s" % settings.protocol)
        if settings.cafile is not None and settings.cafile != cafile:
            wanted.append("cafile %s" % settings.cafile)
        if settings.client_id is not None and settings.client_id != client_id:
            wanted.append("client_id %s" % settings.client_id)
        if wanted:
            raise SessionError(
                "this bus asks for %s, but the library of this process already read its "
                "configuration (home %s, protocol %s, cafile %s, client_id %s) and reads it only "
                "once per process: one process has one configuration. Use those settings, or "
                "another process" % (", ".join(wanted), home, protocol,
                                     cafile or "the system's CAs", client_id))

    def _connect(self):
        settings = self.settings
        password = settings.password()  # before anything connects
        settings.prepare_home()
        read = settings.configuration()
        try:
            self.lib = Library.load(settings.library)
        except LibraryError as exc:
            raise SessionError(str(exc)) from None
        # Its first call reads config.ini as it is now, once for the process.
        if Session._library_read is None:
            Session._library_read = read
        if settings.rest is not None:
            self.lib.SetServerInfo(settings.rest[0].encode(), settings.rest[1],
                                   settings.mqtt[0].encode(), settings.mqtt[1])
        result = self.lib.ConnectServer(settings.user.encode(), password.encode())
        if result != r.TARN_CONNECT_OK:
            text = _CONNECT_RESULTS.get(result, "connect result {result}. Details: {log}")
            raise SessionError("connect failed (%d): %s" % (result, text.format(
                rest=settings.describe_rest(), mqtt=settings.describe_mqtt(), user=settings.user,
                result=result, log=settings.home + "/cloud.log")))

    def state(self):
        """TARN_SESSION_*; a library without the live view counts as up while connected."""
        state = self.lib.session_state()
        if state is None:
            return r.TARN_SESSION_UP if self.lib.IsConnected() else r.TARN_SESSION_NONE
        return state

    def taken_over_text(self):
        """Why a session taken over stopped, and what to do."""
        return ("session taken over by another program on account %s (it connected with the same "
                "MQTT client id, and the library does not take the session back; %s/cloud.log "
                "says more): give one of them a client id of its own (client_id='unique', in a "
                "new process) so that both keep a session, or stop the other program"
                % (self.settings.user, self.settings.home))

    def device_entries(self):
        user = self.lib.GetUserData(0).contents
        return [user.devices[i] for i in range(min(user.device_count, r.TARN_MAX_DEVICES))]

    def open(self, index, channels):
        """(Device, {channel: handle}) with the channels claimed; channels None: all of them."""
        with self._lock:
            device = self.devices.get(index)
            if device is None:
                entry = next((e for e in self.device_entries() if e.index == index), None)
                if entry is None:
                    raise SessionError("the account has no device %d (it has %s)" % (
                        index, ", ".join(str(e.index) for e in self.device_entries()) or "none"))
                entry = r.DeviceEntry.from_buffer_copy(entry)  # the list may be refreshed
                handle = self.lib.OpenDevice(self.settings.device_type, index, 0)
                if handle == 0:
                    raise SessionError("cannot open device %d (see %s/cloud.log)"
                                       % (index, self.settings.home))
                device = Device(self, entry, handle)
                self.devices[index] = device
            count = min(device.entry.can_count, r.TARN_MAX_CHANNELS)
            if channels is None:
                channels = list(range(count)) or [0]
            for channel in channels:
                if count and channel >= count:
                    self._close_unused(device)
                    raise SessionError("device %d has %d channel%s (0%s): there is no channel %d"
                                       % (index, count, "" if count == 1 else "s",
                                          "" if count == 1 else "-%d" % (count - 1), channel))
            try:
                return device, device.claim(channels)
            except SessionError:
                self._close_unused(device)
                raise

    def close(self, device, channels):
        with self._lock:
            device.release(channels)
            self._close_unused(device)

    def _close_unused(self, device):
        if not device.claimed and self.devices.get(device.index) is device:
            self.lib.CloseDevice(device.handle)
            del self.devices[device.index]

    def release(self):
        """One bus fewer; the last one disconnects the session."""
        with self._lock:
            self.buses -= 1
            if self.buses > 0:
                return
            for device in list(self.devices.values()):
                self.lib.CloseDevice(device.handle)
            self.devices.clear()
            self.lib.DisconnectServer()
            if Session._current is self:
                Session._current = None

    def transmit_inhibited(self, device):
        value = ctypes.c_uint32(0)
        found = self.lib.GetReference(self.settings.device_type, device.index, 0,
                                      r.TARN_REF_TRANSMIT_INHIBIT, ctypes.byref(value))
        return found != 0 and value.value != 0


__all__ = ["Session", "SessionError", "SettingsError"]
