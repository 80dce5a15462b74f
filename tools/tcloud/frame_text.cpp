/*
 * Converts between text and frame records. One direction parses cansend syntax into a transmit
 * record; the other prints received frames, GPS fixes and errors as lines of time, interface and
 * content. The two kinds of error record are first reduced to a GatewayError, from which
 * ErrorFrame builds one form of CAN error frame, so both print alike and DescribeErrorFrame can
 * put either into words. The functions keep no state between calls.
 */
#include "frame_text.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tcloud {
namespace {

// Gives -1 for anything but a hex digit, the terminating zero included, so the parsers need no
// separate end test before they read a digit.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The CAN FD lengths a frame can have on the bus; anything between pads up to the next one.
size_t CanFdPaddedLength(size_t length) {
    static const size_t kLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    // The table must stay in ascending order, since the first entry that is large enough is taken:
    // 9 gives 12, 33 gives 48.
    for (size_t candidate : kLengths) {
        if (candidate >= length) return candidate;
    }
    return TARN_CANFD_MAX_LEN;
}

// Reads hex byte pairs, optionally separated by '.', up to the end of text.
ParseResult ParseData(const char* text, size_t max_bytes, uint8_t* data, size_t* data_len) {
    size_t count = 0;
    const char* cursor = text;
    while (*cursor != '\0') {
        // Dots are skipped only between pairs. "11.22" is two bytes, but "1.1" is bad data because
        // the dot stands where the low digit belongs.
        if (*cursor == '.') {
            ++cursor;
            continue;
        }
        const int high = HexValue(cursor[0]);
        // The second character is read only after a valid first one, so an odd digit count meets
        // the terminating zero and the cursor never passes it.
        const int low = high < 0 ? -1 : HexValue(cursor[1]);
        if (high < 0 || low < 0) return ParseResult::kBadData;
        // Tested before the store, so data never receives more than max_bytes. The length is
        // handed out only on success.
        if (count == max_bytes) return ParseResult::kTooLong;
        data[count++] = static_cast<uint8_t>((high << 4) | low);
        cursor += 2;
    }
    *data_len = count;
    return ParseResult::kOk;
}

std::string HexBytes(const uint8_t* data, size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[data[i] >> 4]);
        text.push_back(kDigits[data[i] & 0xF]);
    }
    return text;
}

std::string FormatIdentifier(uint32_t can_id) {
    char text[16];
    // The error flag is tested first because an error frame must keep it in the text: class bits
    // 0x88 print as 20000088. In the other two forms the flag bits are masked off, and the width
    // alone, 8 or 3 digits, tells extended from standard.
    if (can_id & CAN_ERR_FLAG) {
        snprintf(text, sizeof text, "%08" PRIX32, can_id & (CAN_EFF_MASK | CAN_ERR_FLAG));
    } else if (can_id & CAN_EFF_FLAG) {
        snprintf(text, sizeof text, "%08" PRIX32, can_id & CAN_EFF_MASK);
    } else {
        snprintf(text, sizeof text, "%03" PRIX32, can_id & CAN_SFF_MASK);
    }
    return text;
}

// What the gateway reported, read back from either of the library's error records.
struct GatewayError {
    enum Kind { kNoCode, kBusError, kWarning, kPassive, kBusOff, kOverflow, kOtherCode };
    Kind kind = kNoCode;
    uint8_t violation = 0;  // kCanErrProt* of a bus error, 0 unspecified
    uint8_t location = 0;   // where the kernel defines one, else 0
    bool no_ack = false;
    uint8_t code = 0;  // kOtherCode
    uint8_t tx_counter = 0;
    uint8_t rx_counter = 0;
};

// The frame segments of an error capture byte that the kernel names as locations (the same
// numbers); the others (error and overload flags, for instance) have no location there.
bool IsKernelLocation(uint8_t segment) {
    // Values such as 0x11 or 0x13 to 0x17 give false, and the caller then reports location 0,
    // unspecified.
    return (segment >= 0x02 && segment <= 0x0F) || segment == 0x12 ||
           (segment >= 0x18 && segment <= 0x1B);
}

CanFrame ErrorFrame(const GatewayError& error) {
    CanFrame frame{};
    // These classes are set for every kind, since bytes 6 and 7 are filled below in all cases. The
    // switch only adds to them.
    frame.can_id = CAN_ERR_FLAG | kCanErrBusError | kCanErrCnt;
    frame.can_dlc = 8;
    switch (error.kind) {
        case GatewayError::kBusError:
            frame.can_id |= kCanErrProt | (error.no_ack ? kCanErrAck : 0);
            frame.data[2] = error.violation;
            frame.data[3] = error.location;
            break;
        case GatewayError::kWarning:
            frame.can_id |= kCanErrCrtl;
            // GatewayError does not say which side reached the level, so both the rx and tx bits
            // are set here and for kPassive.
            frame.data[1] = kCanErrCrtlRxWarning | kCanErrCrtlTxWarning;
            break;
        case GatewayError::kPassive:
            frame.can_id |= kCanErrCrtl;
            frame.data[1] = kCanErrCrtlRxPassive | kCanErrCrtlTxPassive;
            break;
        case GatewayError::kBusOff:
            frame.can_id |= kCanErrBusOff;
            break;
        case GatewayError::kOverflow:
            frame.can_id |= kCanErrCrtl;
            frame.data[1] = kCanErrCrtlRxOverflow;
            break;
        case GatewayError::kOtherCode:
            frame.data[5] = error.code;  // the controller-specific byte
            break;
        case GatewayError::kNoCode:
            break;
    }
    frame.data[6] = error.tx_counter;
    frame.data[7] = error.rx_counter;
    return frame;
}

// The empty string for an unlisted location tells ViolationText to print the number instead.
const char* LocationName(uint8_t location) {
    switch (location) {
        case 0x02:
            return "identifier bits 28-21";
        case 0x03:
            return "start of frame";
        case 0x04:
            return "substitute RTR bit";
        case 0x05:
            return "identifier extension bit";
        case 0x06:
            return "identifier bits 20-18";
        case 0x07:
            return "identifier bits 17-13";
        case 0x08:
            return "CRC sequence";
        case 0x09:
            return "reserved bit 0";
        case 0x0A:
            return "data field";
        case 0x0B:
            return "data length code";
        case 0x0C:
            return "RTR bit";
        case 0x0D:
            return "reserved bit 1";
        case 0x0E:
            return "identifier bits 4-0";
        case 0x0F:
            return "identifier bits 12-5";
        case 0x12:
            return "intermission";
        case 0x18:
            return "CRC delimiter";
        case 0x19:
            return "ACK slot";
        case 0x1A:
            return "end of frame";
        case 0x1B:
            return "ACK delimiter";
        default:
            return "";
    }
}

// "rx and tx error passive", "rx error warning": the state bits of one level.
void AddLevel(std::string* text, uint8_t bits, uint8_t rx_bit, uint8_t tx_bit, const char* name) {
    // With neither bit set nothing is added, not even a comma, so levels can be tried one after
    // another on the same text.
    if ((bits & (rx_bit | tx_bit)) == 0) return;
    if (!text->empty()) *text += ", ";
    if ((bits & rx_bit) != 0 && (bits & tx_bit) != 0) {
        *text += "rx and tx ";
    } else {
        *text += (bits & rx_bit) != 0 ? "rx " : "tx ";
    }
    *text += name;
}

std::string ControllerText(uint8_t bits) {
    std::string text;
    AddLevel(&text, bits, 0x01, 0x02, "buffer overflow");
    AddLevel(&text, bits, kCanErrCrtlRxWarning, kCanErrCrtlTxWarning, "error warning");
    AddLevel(&text, bits, kCanErrCrtlRxPassive, kCanErrCrtlTxPassive, "error passive");
    // This bit has no rx and tx pair, so it cannot go through AddLevel and handles its own comma.
    if ((bits & 0x40) != 0)
        text += text.empty() ? "back to error active" : ", back to error active";
    return text.empty() ? "unspecified problem" : text;
}

// Several type bits may be set together and are listed in table order. A stuff error at 0x0A reads
// "protocol violation (stuff error) at the data field"; with type and location both 0 only
// "protocol violation" is left.
std::string ViolationText(uint8_t type, uint8_t location) {
    static const struct {
        uint8_t bit;
        const char* name;
    } kTypes[] = {{kCanErrProtBit, "bit error"},       {kCanErrProtForm, "form error"},
                  {kCanErrProtStuff, "stuff error"},   {0x08, "dominant bit not sent"},
                  {0x10, "recessive bit not sent"},    {0x20, "bus overload"},
                  {0x40, "active error announcement"}, {0x80, "on transmission"}};
    std::string types;
    for (const auto& entry : kTypes) {
        if ((type & entry.bit) == 0) continue;
        if (!types.empty()) types += ", ";
        types += entry.name;
    }
    std::string text = "protocol violation";
    if (!types.empty()) text += " (" + types + ")";
    if (location != 0) {
        // Large enough for the longest LocationName text, 24 characters, after " at the ". A
        // longer name added there needs this checked, as snprintf would cut it.
        char where[48];
        const char* name = LocationName(location);
        if (*name != '\0') {
            snprintf(where, sizeof where, " at the %s", name);
        } else {
            snprintf(where, sizeof where, " at location 0x%02X", location);
        }
        text += where;
    }
    return text;
}

}  // namespace

// Reads the identifier up to '#', then chooses by what follows: a second '#' means CAN FD, 'R' a
// remote frame, anything else classic data. 123#DEADBEEF gives identifier 0x123 and 4 bytes. *out
// is written only on success, so a failed parse leaves it as it was.
ParseResult ParseFrame(const char* text, uint32_t transmit_type, TextFrame* out) {
    if (text == nullptr || *text == '\0') return ParseResult::kEmpty;

    size_t id_digits = 0;
    uint32_t id = 0;
    while (text[id_digits] != '\0' && text[id_digits] != '#') {
        const int digit = HexValue(text[id_digits]);
        // A ninth digit is refused before the shift, so the identifier cannot overflow 32 bits.
        if (digit < 0 || id_digits == 8) return ParseResult::kBadIdentifier;
        id = (id << 4) | static_cast<uint32_t>(digit);
        ++id_digits;
    }
    if (id_digits != 3 && id_digits != 8) {
        // The loop stops only at '#' or the end of the text. "12#" therefore has a bad identifier,
        // while "1234" is reported as lacking its separator.
        return text[id_digits] == '#' || id_digits == 0 ? ParseResult::kBadIdentifier
                                                        : ParseResult::kMissingSeparator;
    }
    if (id_digits == 3 && id > CAN_SFF_MASK) return ParseResult::kBadIdentifier;
    if (id_digits == 8 && id > CAN_EFF_MASK) return ParseResult::kBadIdentifier;
    if (text[id_digits] != '#') return ParseResult::kMissingSeparator;
    // The digit count, not the value, makes an identifier extended: 00000123 is extended, 123 is
    // standard.
    const uint32_t can_id = id_digits == 8 ? (id | CAN_EFF_FLAG) : id;
    const char* body = text + id_digits + 1;

    if (*body == '#') {
        // If the text ends after "##", HexValue gives -1 and the result is kBadFlags, so body + 2
        // is used only when a flags digit is there.
        const int flags = HexValue(body[1]);
        if (flags < 0 || flags > (CANFD_BRS | CANFD_ESI)) return ParseResult::kBadFlags;
        // The zero initialisation supplies the padding: with 9 data bytes len becomes 12 and the
        // last three bytes are already zero.
        CanFdTransmitRecord record{};
        size_t length = 0;
        const ParseResult data_result =
            ParseData(body + 2, TARN_CANFD_MAX_LEN, record.frame.data, &length);
        if (data_result != ParseResult::kOk) return data_result;
        record.frame.can_id = can_id;
        record.frame.len = static_cast<uint8_t>(CanFdPaddedLength(length));
        record.frame.flags = static_cast<uint8_t>(flags);
        record.transmit_type = transmit_type;
        out->is_fd = true;
        out->canfd = record;
        // The record of the other kind is cleared, so a TextFrame used twice keeps nothing from
        // the earlier parse.
        out->can = CanTransmitRecord{};
        return ParseResult::kOk;
    }

    CanTransmitRecord record{};
    // 'R' is no hex digit, so it cannot be mistaken for the start of data.
    if (*body == 'R' || *body == 'r') {
        uint8_t dlc = 0;
        if (body[1] != '\0') {
            // Exactly one digit may follow, so "R9" and "R12" are both refused. The length goes
            // into can_dlc alone, and the data bytes stay zero.
            if (body[1] < '0' || body[1] > '8' || body[2] != '\0') return ParseResult::kBadRemote;
            dlc = static_cast<uint8_t>(body[1] - '0');
        }
        record.frame.can_id = can_id | CAN_RTR_FLAG;
        record.frame.can_dlc = dlc;
    } else {
        size_t length = 0;
        // An empty body is valid: "123#" gives a frame of length 0.
        const ParseResult data_result = ParseData(body, 8, record.frame.data, &length);
        if (data_result != ParseResult::kOk) return data_result;
        record.frame.can_id = can_id;
        record.frame.can_dlc = static_cast<uint8_t>(length);
    }
    record.transmit_type = transmit_type;
    out->is_fd = false;
    out->can = record;
    out->canfd = CanFdTransmitRecord{};
    return ParseResult::kOk;
}

const char* ParseResultText(ParseResult result) {
    switch (result) {
        case ParseResult::kOk:
            return "ok";
        case ParseResult::kEmpty:
            return "empty frame";
        case ParseResult::kBadIdentifier:
            return "bad identifier (3 hex digits up to 7FF, or 8 hex digits up to 1FFFFFFF)";
        case ParseResult::kMissingSeparator:
            return "missing '#' after the identifier";
        case ParseResult::kBadFlags:
            return "bad CAN FD flags: one hex digit 0-3 after '##' (1 bit-rate switch, 2 error "
                   "state)";
        case ParseResult::kBadRemote:
            return "bad remote frame: 'R' takes one length digit 0-8";
        case ParseResult::kBadData:
            return "bad data: pairs of hex digits, optionally split by '.'";
        case ParseResult::kTooLong:
            return "too many data bytes (at most 8 for CAN, 64 for CAN FD)";
    }
    // Reached only by a value outside the listed results, as every case above returns.
    return "unknown parse result";
}

std::string FormatTimestamp(uint64_t micros) {
    char text[40];
    // The fraction is padded to six digits so that it reads as microseconds: 1000042 gives
    // (1.000042).
    snprintf(text, sizeof text, "(%" PRIu64 ".%06" PRIu64 ")", micros / 1000000, micros % 1000000);
    return text;
}

std::string InterfaceName(uint32_t device_index, int channel) {
    char text[32];
    // A negative channel stands for the device as a whole: device 2 gives "d2", and with channel 1
    // "d2c1".
    if (channel < 0) {
        snprintf(text, sizeof text, "d%" PRIu32, device_index);
    } else {
        snprintf(text, sizeof text, "d%" PRIu32 "c%d", device_index, channel);
    }
    return text;
}

std::string FormatCanFrame(const CanFrame& frame) {
    std::string text = FormatIdentifier(frame.can_id);
    text.push_back('#');
    // A length above 8 is cut to the size of the data array, which also keeps the single digit
    // after 'R' valid.
    const size_t length = frame.can_dlc > 8 ? 8 : frame.can_dlc;
    if (frame.can_id & CAN_RTR_FLAG) {
        text.push_back('R');
        if (length != 0) text.push_back(static_cast<char>('0' + length));
        return text;
    }
    text += HexBytes(frame.data, length);
    return text;
}

std::string FormatCanFdFrame(const CanFdFrame& frame) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text = FormatIdentifier(frame.can_id);
    text += "##";
    // Only the low four bits are shown, so the flags always take one digit, as the syntax
    // requires.
    text.push_back(kDigits[frame.flags & 0xF]);
    const size_t length = frame.len > TARN_CANFD_MAX_LEN ? TARN_CANFD_MAX_LEN : frame.len;
    text += HexBytes(frame.data, length);
    return text;
}

std::string FormatCanLine(const CanReceiveRecord& record, const std::string& interface_name) {
    return FormatTimestamp(record.timestamp) + " " + interface_name + " " +
           FormatCanFrame(record.frame);
}

std::string FormatCanFdLine(const CanFdReceiveRecord& record, const std::string& interface_name) {
    return FormatTimestamp(record.timestamp) + " " + interface_name + " " +
           FormatCanFdFrame(record.frame);
}

std::string FormatGpsLine(const GpsRecord& fix, uint64_t read_micros,
                          const std::string& interface_name) {
    char when[48];
    // Only when all six fields are zero does the fix count as having no time; a midnight fix with
    // a real date is still printed. The line starts with read_micros in either case.
    if (fix.year == 0 && fix.month == 0 && fix.day == 0 && fix.hour == 0 && fix.minute == 0 &&
        fix.second == 0) {
        snprintf(when, sizeof when, "no time");
    } else {
        snprintf(when, sizeof when, "%04u-%02u-%02u %02u:%02u:%02u", fix.year, fix.month, fix.day,
                 fix.hour, fix.minute, fix.second);
    }
    char text[200];
    snprintf(text, sizeof text, "%s %s GPS %.6f %.6f %.6f %s", FormatTimestamp(read_micros).c_str(),
             interface_name.c_str(), static_cast<double>(fix.value1),
             static_cast<double>(fix.value2), static_cast<double>(fix.value3), when);
    return text;
}

CanFrame ErrorFrameFromRecord(const ChannelErrorInfo& info) {
    GatewayError error;
    // A nonzero capture byte decides alone, and error_code is then not looked at.
    const uint8_t capture = info.passive_error[0];
    if (capture != 0) {
        // Only a bus error fills the capture byte: bits 6-7 the type, bits 0-4 the segment.
        static const uint8_t kViolations[] = {kCanErrProtBit, kCanErrProtForm, kCanErrProtStuff, 0};
        const uint8_t segment = capture & 0x1F;
        error.kind = GatewayError::kBusError;
        // The two type bits give 0 to 3, which fits the table of four. Capture 0x8A has type 2 and
        // segment 0x0A: a stuff error in the data field.
        error.violation = kViolations[capture >> 6];
        error.location = IsKernelLocation(segment) ? segment : 0;
        // The last type has no violation bit of its own. Combined with the ACK slot it means that
        // no node acknowledged the frame: capture 0xD9 is type 3, segment 0x19.
        error.no_ack = (capture >> 6) == 3 && segment == kCanErrLocAck;
    } else {
        // The codes are compared as whole values. 0x06 matches no case and is passed on as
        // kOtherCode with code 6.
        switch (info.error_code) {
            case 0x00:
                error.kind = GatewayError::kNoCode;
                break;
            case 0x01:
                error.kind = GatewayError::kOverflow;
                break;
            case 0x02:
                error.kind = GatewayError::kWarning;
                break;
            case 0x04:
                error.kind = GatewayError::kPassive;
                break;
            case 0x10:
                // Without a capture byte, violation and location stay 0, so the frame reports a
                // protocol violation with no detail.
                error.kind = GatewayError::kBusError;
                break;
            case 0x20:
                error.kind = GatewayError::kBusOff;
                break;
            default:
                error.kind = GatewayError::kOtherCode;
                error.code = static_cast<uint8_t>(info.error_code);
                break;
        }
    }
    error.tx_counter = info.passive_error[1];
    error.rx_counter = info.passive_error[2];
    return ErrorFrame(error);
}

// error_type chooses which field is read: 1 uses error_subtype, 0 uses node_state, and any other
// value is passed on as a controller code. Unlisted subtypes stay an unspecified bus error, and
// unlisted states stay kNoCode, which still carries the counters.
CanFrame ErrorFrameFromObject(const DataObjectErrorPart& part) {
    GatewayError error;
    if (part.error_type == 1) {
        error.kind = GatewayError::kBusError;
        switch (part.error_subtype) {
            case 1:
                error.violation = kCanErrProtBit;
                break;
            case 2:
                // A missing acknowledgement has no violation bit, so it is expressed by the
                // location and the separate acknowledgement class.
                error.location = kCanErrLocAck;
                error.no_ack = true;
                break;
            case 3:
                error.location = kCanErrLocCrcSequence;
                break;
            case 4:
                error.violation = kCanErrProtForm;
                break;
            case 5:
                error.violation = kCanErrProtStuff;
                break;
            default:
                break;
        }
    } else if (part.error_type == 0) {
        switch (part.node_state) {
            case 2:
                error.kind = GatewayError::kWarning;
                break;
            case 3:
                error.kind = GatewayError::kPassive;
                break;
            case 4:
                error.kind = GatewayError::kBusOff;
                break;
            default:
                break;
        }
    } else {
        error.kind = GatewayError::kOtherCode;
        error.code = part.error_type;
    }
    error.tx_counter = part.counter1;
    error.rx_counter = part.counter2;
    return ErrorFrame(error);
}

std::string DescribeErrorFrame(const CanFrame& frame) {
    // Masks off the flag bits above the identifier, leaving the class bits. The parts are then
    // collected in a fixed order and joined at the end.
    const uint32_t classes = frame.can_id & CAN_EFF_MASK;
    std::vector<std::string> parts;
    char text[64];
    if ((classes & kCanErrBusError) != 0) parts.push_back("bus error");
    if ((classes & 0x001) != 0) parts.push_back("transmit timeout");
    if ((classes & kCanErrLostArb) != 0) {
        // Zero means the bit position is not known, so no number is printed.
        if (frame.data[0] != 0) {
            snprintf(text, sizeof text, "arbitration lost at bit %u", frame.data[0]);
            parts.push_back(text);
        } else {
            parts.push_back("arbitration lost");
        }
    }
    if ((classes & kCanErrCrtl) != 0)
        parts.push_back("controller: " + ControllerText(frame.data[1]));
    if ((classes & kCanErrProt) != 0) parts.push_back(ViolationText(frame.data[2], frame.data[3]));
    if ((classes & 0x010) != 0) {
        snprintf(text, sizeof text, "transceiver problem 0x%02X", frame.data[4]);
        parts.push_back(text);
    }
    if ((classes & kCanErrAck) != 0) parts.push_back("no acknowledgement");
    if ((classes & kCanErrBusOff) != 0) parts.push_back("bus off");
    if ((classes & 0x100) != 0) parts.push_back("controller restarted");
    // Tested by value and not by a class bit, because ErrorFrame stores an unlisted code here
    // without adding a class for it.
    if (frame.data[5] != 0) {
        snprintf(text, sizeof text, "controller code 0x%02X", frame.data[5]);
        parts.push_back(text);
    }
    if ((classes & kCanErrCnt) != 0) {
        // Byte 6 is tx and byte 7 is rx, the order in which ErrorFrame fills them.
        snprintf(text, sizeof text, "error counters tx %u rx %u", frame.data[6], frame.data[7]);
        parts.push_back(text);
    }
    if (parts.empty()) return "error frame without a class";
    std::string joined;
    for (const std::string& part : parts) {
        if (!joined.empty()) joined += ", ";
        joined += part;
    }
    return joined;
}

// Gives an empty string for a data type other than frame or error, so a caller has to test for
// that before printing a line.
std::string FormatDataObjectLine(const DataObject& object, uint32_t device_index,
                                 uint64_t read_micros) {
    const std::string interface_name = InterfaceName(device_index, object.channel);
    if (object.data_type == TARN_DATA_TYPE_FRAME) {
        const DataObjectFramePart& part = object.u.frame;
        if ((part.flags & TARN_DATA_KIND_MASK) == TARN_DATA_KIND_CANFD) {
            return FormatTimestamp(part.timestamp) + " " + interface_name + " " +
                   FormatCanFdFrame(part.frame);
        }
        CanFrame frame;
        // The part holds a CAN FD frame, and a classic frame lies in its leading bytes. Copying
        // them out avoids reading one type through a pointer to the other.
        memcpy(&frame, &part.frame, sizeof frame);
        return FormatTimestamp(part.timestamp) + " " + interface_name + " " + FormatCanFrame(frame);
    }
    if (object.data_type == TARN_DATA_TYPE_ERROR) {
        const DataObjectErrorPart& part = object.u.error;
        // An error without a time of its own gets the time at which it was read.
        return FormatTimestamp(part.timestamp != 0 ? part.timestamp : read_micros) + " " +
               interface_name + " " + FormatCanFrame(ErrorFrameFromObject(part));
    }
    return "";
}

}  // namespace tcloud
