"""python-can's Bus for TarnCloud gateways: can.Bus(interface="tarncloud", channel="0:1", ...).

channel "D:C" is channel C of device D (the device's index in the account's list, as tcloud
devices shows it); "D" is the whole device: every channel received, and each sent message goes
to the channel its own channel names ("d0c1", "0:1" or the channel number).

Received messages carry the gateway's timestamps (error records, which have none, the moment
they were read), channel "d<device>c<channel>" as tcloud dump writes it, and channel error
records as error frames (is_error_frame, arbitration_id the error classes of linux/can/error.h,
eight data bytes). The bus's state is ACTIVE while the cloud session is up and ERROR while it
is lost (the library reconnects by itself); send raises CanOperationError meanwhile. When another
program of the account took the session over (the same MQTT client id), the state stays ERROR,
and send and recv (once what came before is read) raise CanOperationError with that reason.
"""

import collections
import ctypes
import logging
import re
import time

import can
from can import BusState, CanInitializationError, CanOperationError, Message

from . import records as r
from .errors import error_frame
from .session import Session, SessionError
from .settings import Settings, SettingsError

log = logging.getLogger("can.tarncloud")

POLL_INTERVAL_S = 0.005
BATCH = 64
_FD_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)
_CHANNEL = re.compile(r"^(\d+)(?::(\d+))?$")
_MESSAGE_CHANNEL = re.compile(r"^(?:d(\d+)c(\d+)|(\d+):(\d+)|(\d+))$")


def parse_channel(channel):
    """(device index, channel index or None for the whole device) from "0:1", "0" or 0."""
    found = _CHANNEL.match(str(channel).strip())
    if not found:
        raise ValueError("channel is DEVICE:CHANNEL or DEVICE (such as 0:1 or 0), not %r"
                         % (channel,))
    device = int(found.group(1))
    part = found.group(2)
    if device > 255 or (part is not None and int(part) >= r.TARN_MAX_CHANNELS):
        raise ValueError("device 0-255, channel 0-15: %r" % (channel,))
    return device, None if part is None else int(part)


class TarnCloudBus(can.BusABC):
    def __init__(self, channel, can_filters=None, fd=None, **kwargs):
        try:
            settings = Settings(kwargs)
            self._device_index, part = parse_channel(channel)
        except (SettingsError, ValueError) as exc:
            raise CanInitializationError(str(exc)) from None
        self._transmit_type = settings.transmit_type
        self._session = None
        self._device = None
        self._handles = {}
        try:
            self._session = Session.acquire(settings)
            self._device, self._handles = self._session.open(
                self._device_index, None if part is None else [part])
        except (SessionError, SettingsError, OSError) as exc:
            self._release()
            raise CanInitializationError(str(exc)) from None
        entry = self._device.entry
        self._single = part
        self._names = {c: "d%dc%d" % (self._device_index, c) for c in self._handles}
        devtype = r.field_text(entry.devtype)
        self._fd = devtype == "can-common" if fd is None else bool(fd)
        self._pending = collections.deque()
        self._lost_since = None
        self._missing = False  # some of the device's subscriptions refused by the broker
        self._taken_over = None  # the reason, once another program took the session over
        self._esi_warned = False
        self._receive = (r.CanReceiveRecord * BATCH)()
        self._receive_fd = (r.CanFdReceiveRecord * BATCH)()
        self.channel_info = 'TarnCloud device %d "%s" (%s), %s' % (
            self._device_index, r.field_text(entry.devname), devtype,
            "channel %d" % part if part is not None else
            "channels " + ",".join(map(str, sorted(self._handles))))
        for c in self._handles:
            if entry.channels[c].IsUpload == 0:
                log.warning("%s: channel %d does not upload its traffic", self.channel_info, c)
        super().__init__(channel=channel, can_filters=can_filters, **kwargs)

    # --- what python-can asks of a bus --------------------------------------------------------

    @property
    def is_fd(self):
        """True when the bus carries CAN FD frames: a can-common gateway, or fd=True."""
        return self._fd

    @property
    def state(self):
        self._watch(self._session)
        return BusState.ACTIVE if self._lost_since is None else BusState.ERROR

    @state.setter
    def state(self, new_state):
        if new_state != BusState.ACTIVE:
            raise NotImplementedError("a TarnCloud bus is always active: the gateway's "
                                      "controller takes part in the bus")

    def _recv_internal(self, timeout):
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            if not self._pending:
                self._poll()
            if self._pending:
                return self._pending.popleft(), False
            if self._taken_over:
                raise CanOperationError(self._taken_over)
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return None, False
            time.sleep(POLL_INTERVAL_S if left is None else min(POLL_INTERVAL_S, left))

    def send(self, msg, timeout=None):
        session, device = self._live()
        if msg.is_error_frame:
            raise CanOperationError("error frames are the gateway's to report; none is sent")
        channel = self._send_channel(msg)
        self._watch(session)
        if self._taken_over:
            raise CanOperationError(self._taken_over + "; the frame was not sent")
        if self._lost_since is not None:
            raise CanOperationError(
                "the cloud session is lost (for %.1f s; the library reconnects by itself): the "
                "frame was not sent" % (time.monotonic() - self._lost_since))
        lib = session.lib
        handle = self._handles[channel]
        if msg.is_fd:
            if not self._fd:
                raise CanOperationError("%s carries no CAN FD frames (fd=True to send them)"
                                        % self.channel_info)
            record = self._fd_record(msg)
            sent = lib.TransmitFD(handle, ctypes.byref(record), 1)
        else:
            record = self._can_record(msg)
            sent = lib.Transmit(handle, ctypes.byref(record), 1)
        if sent != 1:
            raise CanOperationError(self._why_not_sent(channel, session, device))

    def shutdown(self):
        super().shutdown()
        self._release()

    def _release(self):
        """Gives the channels back, closes the device when no bus uses it and, with the last
        bus of the process, the session. Safe to repeat."""
        session, self._session = self._session, None
        if session is None:
            return
        if self._device is not None:
            session.close(self._device, list(self._handles))
            self._device = None
        session.release()

    # --- receiving ----------------------------------------------------------------------------

    def _live(self):
        """The session and the device, taken once for the call: shutdown() may clear them from
        another thread meanwhile (the library refuses the closed handles then)."""
        session, device = self._session, self._device
        if session is None or device is None:
            raise CanOperationError("the bus is shut down")
        return session, device

    def _watch(self, session):
        """Follows the session's live state; a change is logged once."""
        if session is None or self._taken_over:
            return
        state = session.state()
        if state == r.TARN_SESSION_TAKEN_OVER:
            self._taken_over = session.taken_over_text()
            if self._lost_since is None:
                self._lost_since = time.monotonic()
            log.error("%s: %s", self.channel_info, self._taken_over)
            return
        up = state in (r.TARN_SESSION_UP, r.TARN_SESSION_SUBSCRIPTIONS_MISSING)
        if not up and self._lost_since is None:
            self._lost_since = time.monotonic()
            self._missing = False  # a reconnection asks for every subscription again
            log.warning("%s: session lost: the connection to the cloud dropped; the library "
                        "reconnects by itself", self.channel_info)
        elif up and self._lost_since is not None:
            log.warning("%s: session back after %.1f s", self.channel_info,
                        time.monotonic() - self._lost_since)
            self._lost_since = None
        if state == r.TARN_SESSION_SUBSCRIPTIONS_MISSING and not self._missing:
            self._missing = True
            log.warning("%s: the broker refused some of the devices' subscriptions: their frames "
                        "do not arrive until the library has them again (it asks by itself; "
                        "cloud.log names each)", self.channel_info)
        elif state == r.TARN_SESSION_UP and self._missing:
            self._missing = False
            log.warning("%s: every subscription is back", self.channel_info)

    def _poll(self):
        session, _ = self._live()
        self._watch(session)
        lib = session.lib
        batch = []
        now = time.time()
        for channel, handle in self._handles.items():
            name = self._names[channel]
            got = lib.Receive(handle, self._receive, BATCH, 0)
            batch += [self._message(rec.frame, rec.timestamp, name)
                      for rec in self._receive[:min(got, BATCH)]]
            got = lib.ReceiveFD(handle, self._receive_fd, BATCH, 0)
            batch += [self._fd_message(rec.frame, rec.timestamp, name)
                      for rec in self._receive_fd[:min(got, BATCH)]]
            info = r.ChannelErrorInfo()
            for _ in range(BATCH):
                if lib.ReadChannelErrInfo(handle, ctypes.byref(info)) == 0:
                    break
                classes, data = error_frame(info)
                batch.append(Message(timestamp=now, arbitration_id=classes, is_extended_id=False,
                                     is_error_frame=True, dlc=8, data=data, channel=name))
        # Each queue is in time order; interleave them as the bus carried them.
        batch.sort(key=lambda message: message.timestamp)
        self._pending.extend(batch)

    @staticmethod
    def _message(frame, timestamp, name):
        can_id = frame.can_id
        remote = bool(can_id & r.CAN_RTR_FLAG)
        length = min(frame.can_dlc, 8)
        return Message(timestamp=timestamp / 1e6, arbitration_id=can_id & r.CAN_EFF_MASK,
                       is_extended_id=bool(can_id & r.CAN_EFF_FLAG), is_remote_frame=remote,
                       is_error_frame=bool(can_id & r.CAN_ERR_FLAG), dlc=length,
                       data=None if remote else bytes(frame.data[:length]), channel=name)

    @staticmethod
    def _fd_message(frame, timestamp, name):
        can_id = frame.can_id
        length = min(frame.len, 64)
        return Message(timestamp=timestamp / 1e6, arbitration_id=can_id & r.CAN_EFF_MASK,
                       is_extended_id=bool(can_id & r.CAN_EFF_FLAG), is_fd=True,
                       bitrate_switch=bool(frame.flags & r.CANFD_BRS),
                       error_state_indicator=bool(frame.flags & r.CANFD_ESI), dlc=length,
                       data=bytes(frame.data[:length]), channel=name)

    # --- sending ------------------------------------------------------------------------------

    def _send_channel(self, msg):
        if self._single is not None:
            return self._single
        found = _MESSAGE_CHANNEL.match(str(msg.channel)) if msg.channel is not None else None
        if found:
            numbers = [int(g) for g in found.groups() if g is not None]
            device, channel = (self._device_index, numbers[0]) if len(numbers) == 1 else numbers
            if device == self._device_index and channel in self._handles:
                return channel
        raise CanOperationError("a bus of the whole device %d sends a message on the channel "
                                "it names (d%dcN, %d:N or N), not %r"
                                % (self._device_index, self._device_index, self._device_index,
                                   msg.channel))

    @staticmethod
    def _identifier(msg):
        # A negative number would reach the record's 32 bits as the error, remote and extended
        # flags.
        if msg.arbitration_id < 0:
            raise ValueError("negative identifier: %d" % msg.arbitration_id)
        if msg.is_extended_id:
            if msg.arbitration_id > r.CAN_EFF_MASK:
                raise ValueError("extended identifier above 1FFFFFFF: %X" % msg.arbitration_id)
            return msg.arbitration_id | r.CAN_EFF_FLAG
        if msg.arbitration_id > 0x7FF:
            raise ValueError("standard identifier above 7FF: %X" % msg.arbitration_id)
        return msg.arbitration_id

    def _can_record(self, msg):
        record = r.CanTransmitRecord()
        record.frame.can_id = self._identifier(msg)
        record.transmit_type = self._transmit_type
        if msg.is_remote_frame:
            if not 0 <= msg.dlc <= 8:
                raise ValueError("a remote frame's length is 0-8, not %d" % msg.dlc)
            record.frame.can_id |= r.CAN_RTR_FLAG
            record.frame.can_dlc = msg.dlc
            return record
        data = bytes(msg.data)
        if len(data) > 8:
            raise ValueError("a CAN frame carries at most 8 data bytes, not %d" % len(data))
        record.frame.can_dlc = len(data)
        record.frame.data[:len(data)] = data
        return record

    def _fd_record(self, msg):
        if msg.is_remote_frame:
            raise ValueError("CAN FD has no remote frames")
        data = bytes(msg.data)
        if len(data) > 64:
            raise ValueError("a CAN FD frame carries at most 64 data bytes, not %d" % len(data))
        record = r.CanFdTransmitRecord()
        record.frame.can_id = self._identifier(msg)
        # A length between the CAN FD lengths pads with zeros, as on the bus.
        record.frame.len = next(n for n in _FD_LENGTHS if n >= len(data))
        record.frame.data[:len(data)] = data
        record.frame.flags = r.CANFD_BRS if msg.bitrate_switch else 0
        if msg.error_state_indicator and not self._esi_warned:
            self._esi_warned = True
            log.warning("%s: the error state indicator is not sent (the gateway's controller "
                        "sets it); frames go without it", self.channel_info)
        record.transmit_type = self._transmit_type
        return record

    def _why_not_sent(self, channel, session, device):
        entry = device.entry
        if entry.channels[channel].IsDowload == 0:
            return ("channel %d of device %d does not accept frames from the cloud (no download "
                    "flag in the device list)" % (channel, self._device_index))
        if session.transmit_inhibited(device):
            return "another host set the device's transmit inhibit (reference type 1)"
        return "the library did not publish the frame (see %s/cloud.log)" % (
            session.settings.home)
