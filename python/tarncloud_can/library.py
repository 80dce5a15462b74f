"""libTarnCloud.so loaded with ctypes, the exports it uses typed as tarncloud.h declares them."""

import ctypes
import os

from . import records as r

u32, i32, void_p = ctypes.c_uint32, ctypes.c_int32, ctypes.c_void_p
# Every export of include/tarncloud_exports.h, typed as tarncloud.h declares it (records this
# package does not read are plain pointers); tests/test_units.py holds it to that list.
_EXPORTS = {
    "TCAN_OpenDevice": (u32, [u32, u32, u32]),
    "TCAN_CloseDevice": (u32, [u32]),
    "TCAN_GetDeviceInf": (u32, [u32, void_p]),
    "TCAN_InitCAN": (u32, [u32, u32, void_p]),
    "TCAN_StartCAN": (u32, [u32]),
    "TCAN_ResetCAN": (u32, [u32]),
    "TCAN_ClearBuffer": (u32, [u32]),
    "TCAN_ReadChannelErrInfo": (u32, [u32, ctypes.POINTER(r.ChannelErrorInfo)]),
    "TCAN_ReadChannelStatus": (u32, [u32, void_p]),
    "TCAN_GetReceiveNum": (u32, [u32, u32]),
    "TCAN_Transmit": (u32, [u32, ctypes.POINTER(r.CanTransmitRecord), u32]),
    "TCAN_Receive": (u32, [u32, ctypes.POINTER(r.CanReceiveRecord), u32, i32]),
    "TCAN_TransmitFD": (u32, [u32, ctypes.POINTER(r.CanFdTransmitRecord), u32]),
    "TCAN_ReceiveFD": (u32, [u32, ctypes.POINTER(r.CanFdReceiveRecord), u32, i32]),
    "TCAN_TransmitData": (u32, [u32, void_p, u32]),
    "TCAN_ReceiveData": (u32, [u32, void_p, u32, i32]),
    "TCAN_GetReference": (u32, [u32, u32, u32, u32, ctypes.POINTER(u32)]),
    "TCAN_SetReference": (u32, [u32, u32, u32, u32, ctypes.POINTER(u32)]),
    "GetIProperty": (void_p, [void_p]),
    "ReleaseIProperty": (void_p, [void_p]),
    "TCLOUD_SetServerInfo": (None, [ctypes.c_char_p, u32, ctypes.c_char_p, u32]),
    "TCLOUD_ConnectServer": (i32, [ctypes.c_char_p, ctypes.c_char_p]),
    "TCLOUD_IsConnected": (u32, []),
    "TCLOUD_DisconnectServer": (u32, []),
    "TCLOUD_GetUserData": (ctypes.POINTER(r.UserData), [i32]),
    "TCLOUD_ReceiveGPS": (u32, [u32, void_p, u32, i32]),
}


def short_name(export):
    """The export's name without its TCAN_ or TCLOUD_ prefix, as Library's attributes have it."""
    for prefix in ("TCAN_", "TCLOUD_"):
        if export.startswith(prefix):
            return export[len(prefix):]
    return export


class LibraryError(Exception):
    pass


def candidates(explicit=None):
    """Where the library is looked for, in order: the given path, TCLOUD_LIBRARY, the one the
    installer recorded or copied beside this package, then the system's loader."""
    found = []
    if explicit:
        found.append(explicit)
    elif os.environ.get("TCLOUD_LIBRARY"):
        found.append(os.environ["TCLOUD_LIBRARY"])
    else:
        try:
            from ._installed import LIBRARY
            found.append(LIBRARY)
        except ImportError:
            pass
        beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libTarnCloud.so")
        if os.path.exists(beside):
            found.append(beside)
        found.append("libTarnCloud.so")
    return found


class Library:
    """The loaded library; every export as an attribute without its prefix (OpenDevice)."""

    def __init__(self, path):
        try:
            self.dll = ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL)
        except OSError as exc:
            raise LibraryError("cannot load %s: %s" % (path, exc)) from None
        self.path = path
        for name, (result, arguments) in _EXPORTS.items():
            try:
                function = getattr(self.dll, name)
            except AttributeError:
                raise LibraryError("%s does not export %s" % (path, name)) from None
            function.restype = result
            function.argtypes = arguments
            setattr(self, short_name(name), function)

    @classmethod
    def load(cls, explicit=None):
        tried = []
        for path in candidates(explicit):
            try:
                return cls(path)
            except LibraryError as exc:
                tried.append(str(exc))
        raise LibraryError("libTarnCloud.so not found; give library=PATH or set TCLOUD_LIBRARY"
                           " (tried: %s)" % "; ".join(tried))

    def session_state(self):
        """TARN_SESSION_*, or None for a library without the live view."""
        value = ctypes.c_uint32(0)
        if self.GetReference(0, 0, 0, r.TARN_REF_SESSION_STATE, ctypes.byref(value)) == 0:
            return None
        return value.value
