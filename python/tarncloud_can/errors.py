"""Channel error records as SocketCAN error frames, the same frames tcloud dump logs.

The gateway reports an error event as error bytes; the library hands it to a host as a
ChannelErrorInfo (error code, capture byte, two counters). This reads the gateway's event back
and gives the error frame of linux/can/error.h that stands for it: the error classes (the
identifier bits beside CAN_ERR_FLAG) and the eight data bytes.

    event              classes beside BUSERROR | CNT   data[1] data[2] data[3]
    bus error, bit     PROT                            -       01      -
    bus error, form    PROT                            -       02      -
    bus error, stuff   PROT                            -       04      -
    bus error, CRC     PROT                            -       -       08 CRC sequence
    bus error, no ack  PROT | ACK                      -       -       19 ACK slot
    bus error, other   PROT                            -       -       -
    error warning      CRTL                            0C      -       -
    error passive      CRTL                            30      -       -
    bus off            BUSOFF                          -       -       -
    overflow (0x01)    CRTL                            01      -       -
    no code (0)        -
    any other code     -                               data[5] holds the code

Every frame carries the bus-error class (python-can's log reader takes no other frame for an
error frame) and the two counters in data[6] (transmit) and data[7] (receive).
"""

CAN_ERR_CRTL = 0x004
CAN_ERR_PROT = 0x008
CAN_ERR_ACK = 0x020
CAN_ERR_BUSOFF = 0x040
CAN_ERR_BUSERROR = 0x080
CAN_ERR_CNT = 0x200

_VIOLATIONS = (0x01, 0x02, 0x04, 0x00)  # capture bits 6-7: bit, form, stuff, other
_LOCATION_ACK = 0x19


def _is_kernel_location(segment):
    return 0x02 <= segment <= 0x0F or segment == 0x12 or 0x18 <= segment <= 0x1B


def error_frame(info):
    """(classes, data) of the error frame for a ChannelErrorInfo. Example: error code 0x04
    with capture byte 0xC8 and counters 5 and 10 (a CRC error) gives classes 0x288 and the data
    00 00 00 08 00 00 05 0A."""
    classes = CAN_ERR_BUSERROR | CAN_ERR_CNT
    data = bytearray(8)
    capture = info.passive_error[0]
    if capture:
        # Only a bus error fills the capture byte: bits 6-7 the type, bits 0-4 the segment.
        segment = capture & 0x1F
        classes |= CAN_ERR_PROT
        data[2] = _VIOLATIONS[capture >> 6]
        data[3] = segment if _is_kernel_location(segment) else 0
        if capture >> 6 == 3 and segment == _LOCATION_ACK:
            classes |= CAN_ERR_ACK
    else:
        code = info.error_code
        if code == 0x01:
            classes |= CAN_ERR_CRTL
            data[1] = 0x01
        elif code == 0x02:
            classes |= CAN_ERR_CRTL
            data[1] = 0x0C
        elif code == 0x04:
            classes |= CAN_ERR_CRTL
            data[1] = 0x30
        elif code == 0x10:
            classes |= CAN_ERR_PROT
        elif code == 0x20:
            classes |= CAN_ERR_BUSOFF
        elif code != 0:
            data[5] = code & 0xFF
    data[6] = info.passive_error[1]
    data[7] = info.passive_error[2]
    return classes, bytes(data)
