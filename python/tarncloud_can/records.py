"""The records of include/tarncloud.h that the interface exchanges with the library, byte for
byte: packed, little-endian, with the sizes the header pins."""

import ctypes

CAN_EFF_FLAG = 0x80000000
CAN_RTR_FLAG = 0x40000000
CAN_ERR_FLAG = 0x20000000
CAN_EFF_MASK = 0x1FFFFFFF
CANFD_BRS = 0x01
CANFD_ESI = 0x02

TARN_REF_TRANSMIT_INHIBIT = 1
TARN_REF_SESSION_STATE = 0x100
TARN_SESSION_NONE, TARN_SESSION_UP, TARN_SESSION_LOST = 0, 1, 2
TARN_SESSION_TAKEN_OVER, TARN_SESSION_SUBSCRIPTIONS_MISSING = 3, 4

TARN_CONNECT_OK = 0
TARN_MAX_DEVICES = 100
TARN_MAX_CHANNELS = 16
TARN_DEFAULT_SERVICE_HOST = "localhost"
TARN_DEFAULT_REST_PORT = 443
TARN_DEFAULT_CREDENTIAL_PORT = 8143


class _Packed(ctypes.LittleEndianStructure):
    _pack_ = 1


class CanFrame(_Packed):
    _fields_ = [("can_id", ctypes.c_uint32), ("can_dlc", ctypes.c_uint8),
                ("pad", ctypes.c_uint8), ("res0", ctypes.c_uint8), ("res1", ctypes.c_uint8),
                ("data", ctypes.c_uint8 * 8)]


class CanFdFrame(_Packed):
    _fields_ = [("can_id", ctypes.c_uint32), ("len", ctypes.c_uint8), ("flags", ctypes.c_uint8),
                ("res0", ctypes.c_uint8), ("res1", ctypes.c_uint8),
                ("data", ctypes.c_uint8 * 64)]


class CanReceiveRecord(_Packed):
    _fields_ = [("frame", CanFrame), ("timestamp", ctypes.c_uint64)]


class CanFdReceiveRecord(_Packed):
    _fields_ = [("frame", CanFdFrame), ("timestamp", ctypes.c_uint64)]


class CanTransmitRecord(_Packed):
    _fields_ = [("frame", CanFrame), ("transmit_type", ctypes.c_uint32)]


class CanFdTransmitRecord(_Packed):
    _fields_ = [("frame", CanFdFrame), ("transmit_type", ctypes.c_uint32)]


class ChannelErrorInfo(_Packed):
    _fields_ = [("error_code", ctypes.c_uint32), ("passive_error", ctypes.c_uint8 * 3),
                ("arbitration_lost", ctypes.c_uint8)]


class ChannelConfig(_Packed):
    _fields_ = [("Enable", ctypes.c_uint8), ("Type", ctypes.c_uint8),
                ("IsUpload", ctypes.c_uint8), ("IsDowload", ctypes.c_uint8)]


class DeviceEntry(_Packed):
    _fields_ = [("index", ctypes.c_uint32), ("devtype", ctypes.c_char * 64),
                ("devid", ctypes.c_char * 64), ("devname", ctypes.c_char * 64),
                ("owner", ctypes.c_char * 64), ("model", ctypes.c_char * 64),
                ("FwVer", ctypes.c_char * 16), ("HwVer", ctypes.c_char * 16),
                ("Serial", ctypes.c_char * 64), ("status", ctypes.c_int32),
                ("GpsEnable", ctypes.c_uint8), ("can_count", ctypes.c_uint8),
                ("channels", ChannelConfig * 16), ("reserved", ctypes.c_uint8 * 2)]


class UserData(_Packed):
    _fields_ = [("name", ctypes.c_char * 64), ("mobile", ctypes.c_char * 64),
                ("version", ctypes.c_char * 16), ("device_count", ctypes.c_uint32),
                ("devices", DeviceEntry * TARN_MAX_DEVICES)]


# The header's own layout checks.
for _record, _size in ((CanFrame, 16), (CanFdFrame, 72), (CanReceiveRecord, 24),
                       (CanFdReceiveRecord, 80), (CanTransmitRecord, 20), (CanFdTransmitRecord, 76),
                       (ChannelErrorInfo, 8), (ChannelConfig, 4), (DeviceEntry, 492),
                       (UserData, 49348)):
    assert ctypes.sizeof(_record) == _size, "%s is %d bytes" % (_record.__name__, _size)
assert DeviceEntry.channels.offset == 426 and UserData.devices.offset == 148


def field_text(field):
    """A fixed-width text field that may fill its width without a terminating zero. ctypes'
    c_char arrays stop at the first zero and never read past the width."""
    return field.decode("utf-8", "replace")
