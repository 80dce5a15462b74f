"""Raw packages as a gateway sees them.

A package is a 16-byte core header (serial, reserved, kind, flags, aux1, aux2, data_len; big-endian),
the body and a CRC-16/MODBUS over core header and body, stored high byte first. Packages that a
gateway sends carry four opaque bytes ahead of the core; packages that the server sends do not.

Records are described as plain dicts (the same shape the control interface takes and returns), so
that tests written in any language can name exactly the bytes they want on the wire.
"""

import struct
import time
import zlib

KIND_CAN = 1
KIND_GPS = 2
KIND_CAN_ABS = 3
KIND_CANFD = 4
KIND_GPS_FMT2 = 5
KIND_CAN_ALT = 17
KIND_GPS_ALT = 18

FLAG_COMPRESSED = 0x01

# RawCanRecord flag bits
CAN_RTR = 0x0020
CAN_EXT = 0x0040
CAN_ERR = 0x0080
# RawCanFdRecord flag bits
FD_DISCARD = 0x0004
FD_FD = 0x0010
FD_RTR = 0x0020
FD_EXT = 0x0040
FD_ERR = 0x0080
FD_BRS = 0x0100
FD_ESI = 0x0200

CAN_RECORD_SIZE = 20
CANFD_CLASSIC_SIZE = 24
CANFD_FD_SIZE = 80
GPS_RECORD_SIZE = 24
GPS_FMT2_SIZE = 32

_CORE = struct.Struct(">BBBBIII")


def _make_crc_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


_CRC_TABLE = _make_crc_table()


def crc16_modbus(data):
    """CRC-16/MODBUS; crc16_modbus(b"123456789") == 0x4B37. An empty input gives 0, like the
    gateway firmware (not the 0xFFFF that the bare algorithm would give)."""
    if not data:
        return 0
    crc = 0xFFFF
    for byte in data:
        crc = (crc >> 8) ^ _CRC_TABLE[(crc ^ byte) & 0xFF]
    return crc


def package_crc(core_and_body):
    # The CRC byte count is a 16-bit number on both ends: beyond 65,535 bytes it wraps.
    return crc16_modbus(core_and_body[: len(core_and_body) & 0xFFFF])


def _hex_bytes(value, size):
    """Data bytes from a hex text (blanks allowed) or a list of ints, zero-padded to size."""
    if value is None:
        raw = b""
    elif isinstance(value, (bytes, bytearray)):
        raw = bytes(value)
    elif isinstance(value, str):
        raw = bytes.fromhex(value.replace(" ", "").replace(":", ""))
    else:
        raw = bytes(int(v) & 0xFF for v in value)
    if len(raw) > size:
        raise ValueError("at most %d data bytes fit this record, got %d" % (size, len(raw)))
    return raw + bytes(size - len(raw))


def _flag_bits(rec, table):
    flags = int(rec.get("flags", 0))
    for name, mask in table:
        if rec.get(name):
            flags |= mask
    return flags & 0xFFFF


_CAN_FLAG_NAMES = (("rtr", CAN_RTR), ("ext", CAN_EXT), ("err", CAN_ERR))
_FD_FLAG_NAMES = (("fd", FD_FD), ("rtr", FD_RTR), ("ext", FD_EXT), ("err", FD_ERR),
                  ("brs", FD_BRS), ("esi", FD_ESI), ("discard", FD_DISCARD))


def encode_can_record(rec):
    """RawCanRecord, 20 bytes. rec: time (100 us units from the base time), id, type (record type
    in bits 29-31: 0 frame, 3 error), flags or rtr/ext/err, channel, dlc, data."""
    data = _hex_bytes(rec.get("data"), 8)
    ident = (int(rec.get("id", 0)) & 0x1FFFFFFF) | ((int(rec.get("type", 0)) & 0x7) << 29)
    dlc = int(rec.get("dlc", len(_strip(rec.get("data")))))
    return struct.pack(">IIHBB", int(rec.get("time", 0)) & 0xFFFFFFFF, ident,
                       _flag_bits(rec, _CAN_FLAG_NAMES), int(rec.get("channel", 0)) & 0xFF,
                       dlc & 0xFF) + data


def encode_canfd_record(rec, size):
    """RawCanFdRecord, 24 (kind 3) or 80 (kind 4) bytes. rec: timestamp (us since 1970), id,
    flags or fd/brs/esi/rtr/ext/err/discard, channel, len, data."""
    data = _hex_bytes(rec.get("data"), size - 16)
    length = int(rec.get("len", len(_strip(rec.get("data")))))
    return struct.pack(">QIHBB", int(rec.get("timestamp", 0)) & 0xFFFFFFFFFFFFFFFF,
                       int(rec.get("id", 0)) & 0x1FFFFFFF, _flag_bits(rec, _FD_FLAG_NAMES),
                       int(rec.get("channel", 0)) & 0xFF, length & 0xFF) + data


def encode_gps_record(rec):
    """GPS record of kinds 2 and 18, 24 bytes: three floats, then year .. second (u16 each)."""
    return struct.pack(">fffHHHHHH", float(rec.get("value1", 0.0)), float(rec.get("value2", 0.0)),
                       float(rec.get("value3", 0.0)), int(rec.get("year", 0)),
                       int(rec.get("month", 0)), int(rec.get("day", 0)), int(rec.get("hour", 0)),
                       int(rec.get("minute", 0)), int(rec.get("second", 0)))


def _fixed_word(value):
    """Sign in bit 30, magnitude in millionths in bits 0-27."""
    millionths = int(round(abs(float(value)) * 1000000)) & 0x0FFFFFFF
    return millionths | (0x40000000 if float(value) < 0 else 0)


def encode_gps_fmt2_record(rec):
    """GPS format-2 record, 32 bytes. rec: time_us (omit or valid=false for an invalid time),
    value1, value2 (degrees), value3 (e.g. speed; stored in tenths), word5, word6; or the raw
    words v1_word/v2_word/v3_word to send exact bit patterns."""
    time_word = int(rec.get("time_us", 0)) & 0x00FFFFFFFFFFFFFF
    if rec.get("valid", "time_us" in rec):
        time_word |= 1 << 63
    v2 = int(rec["v2_word"]) if "v2_word" in rec else _fixed_word(rec.get("value2", 0.0))
    v1 = int(rec["v1_word"]) if "v1_word" in rec else _fixed_word(rec.get("value1", 0.0))
    v3 = int(rec["v3_word"]) if "v3_word" in rec else int(round(float(rec.get("value3", 0.0)) * 10)) & 0xFFFF
    return struct.pack(">QIIIII", time_word, v2 & 0xFFFFFFFF, v1 & 0xFFFFFFFF, v3 & 0xFFFFFFFF,
                       int(rec.get("word5", 0)) & 0xFFFFFFFF,
                       int(rec.get("word6", 0)) & 0xFFFFFFFF) + bytes(4)


def _strip(value):
    if value is None:
        return b""
    if isinstance(value, str):
        return bytes.fromhex(value.replace(" ", "").replace(":", ""))
    return bytes(value)


def encode_body(kind, records, base_time_ms=None):
    """The uncompressed body of a package of this kind. Kinds 1 and 17 start with the 8-byte base
    time in milliseconds. Unknown kinds take records as hex texts, sent as they are."""
    if kind in (KIND_CAN, KIND_CAN_ALT):
        if base_time_ms is None:
            base_time_ms = int(time.time() * 1000)
        return struct.pack(">Q", base_time_ms) + b"".join(encode_can_record(r) for r in records)
    if kind == KIND_CAN_ABS:
        return b"".join(encode_canfd_record(r, CANFD_CLASSIC_SIZE) for r in records)
    if kind == KIND_CANFD:
        return b"".join(encode_canfd_record(r, CANFD_FD_SIZE) for r in records)
    if kind in (KIND_GPS, KIND_GPS_ALT):
        return b"".join(encode_gps_record(r) for r in records)
    if kind == KIND_GPS_FMT2:
        return b"".join(encode_gps_fmt2_record(r) for r in records)
    return b"".join(_strip(r) for r in records)


def build_package(serial, kind, body, compressed=False, prefix=b"TGW1", aux1=1, aux2=0,
                  bad_crc=False, reserved=0, extra_flags=0):
    """A device-to-server package: prefix, core header, body (zlib stream when compressed), CRC.
    bad_crc flips the CRC so that a receiver must refuse the package."""
    if len(prefix) != 4:
        raise ValueError("the prefix is 4 bytes")
    stored = zlib.compress(body) if compressed else body
    flags = (FLAG_COMPRESSED if compressed else 0) | (extra_flags & 0xFE)
    core = _CORE.pack(serial & 0xFF, reserved & 0xFF, kind & 0xFF, flags, aux1 & 0xFFFFFFFF,
                      aux2 & 0xFFFFFFFF, len(stored)) + stored
    crc = package_crc(core)
    if bad_crc:
        crc ^= 0x5A5A
    return bytes(prefix) + core + struct.pack(">H", crc)


def _decode_can_record(raw):
    time_field, ident, flags, channel, dlc = struct.unpack(">IIHBB", raw[:12])
    return {"time": time_field, "id": ident & 0x1FFFFFFF, "type": ident >> 29, "flags": flags,
            "tx_type": flags & 0xF, "rtr": bool(flags & CAN_RTR), "ext": bool(flags & CAN_EXT),
            "err": bool(flags & CAN_ERR), "channel": channel, "dlc": dlc,
            "data": raw[12:20].hex()}


def _decode_canfd_record(raw):
    timestamp, ident, flags, channel, length = struct.unpack(">QIHBB", raw[:16])
    data = raw[16:]
    used = min(length, len(data))
    return {"timestamp": timestamp, "id": ident & 0x1FFFFFFF, "id_top_bits": ident >> 29,
            "flags": flags, "tx_type": flags & 0x3, "fd": bool(flags & FD_FD),
            "brs": bool(flags & FD_BRS), "esi": bool(flags & FD_ESI), "rtr": bool(flags & FD_RTR),
            "ext": bool(flags & FD_EXT), "err": bool(flags & FD_ERR), "channel": channel,
            "len": length, "data": data[:used].hex(), "pad_zero": not any(data[used:])}


def decode_server_package(payload):
    """Decodes a server-to-device package (no prefix). Returns a dict with the header fields,
    crc_ok, length_ok and the decoded records of kinds 1, 3 and 4; never raises on bad input."""
    result = {"length": len(payload), "hex": bytes(payload).hex(), "length_ok": False,
              "crc_ok": False, "records": []}
    if len(payload) < 18:
        result["error"] = "shorter than header and CRC"
        return result
    serial, reserved, kind, flags, aux1, aux2, data_len = _CORE.unpack(payload[:16])
    result.update({"serial": serial, "reserved": reserved, "kind": kind, "flags": flags,
                   "aux1": aux1, "aux2": aux2, "data_len": data_len})
    if data_len != len(payload) - 18:
        result["error"] = "data_len %d does not match package length %d" % (data_len, len(payload))
        return result
    result["length_ok"] = True
    stored_crc = struct.unpack(">H", payload[16 + data_len:18 + data_len])[0]
    result["crc"] = stored_crc
    result["crc_ok"] = stored_crc == package_crc(payload[:16 + data_len])
    body = payload[16:16 + data_len]
    if flags & FLAG_COMPRESSED:
        try:
            body = zlib.decompress(body)
        except zlib.error as exc:
            result["error"] = "body does not inflate: %s" % exc
            return result
    size = {KIND_CAN: CAN_RECORD_SIZE, KIND_CAN_ABS: CANFD_CLASSIC_SIZE,
            KIND_CANFD: CANFD_FD_SIZE}.get(kind)
    if size is None:
        result["error"] = "kind %d is not one a server sends" % kind
        return result
    result["trailing"] = len(body) % size
    for offset in range(0, len(body) - size + 1, size):
        raw = body[offset:offset + size]
        result["records"].append(_decode_can_record(raw) if kind == KIND_CAN
                                 else _decode_canfd_record(raw))
    return result
