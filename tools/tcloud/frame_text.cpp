#include "frame_text.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace tcloud {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The CAN FD lengths a frame can have on the bus; anything between pads up to the next one.
size_t CanFdPaddedLength(size_t length) {
    static const size_t kLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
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
        if (*cursor == '.') {
            ++cursor;
            continue;
        }
        const int high = HexValue(cursor[0]);
        const int low = high < 0 ? -1 : HexValue(cursor[1]);
        if (high < 0 || low < 0) return ParseResult::kBadData;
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
    if (can_id & CAN_ERR_FLAG) {
        snprintf(text, sizeof text, "%08" PRIX32, can_id & (CAN_EFF_MASK | CAN_ERR_FLAG));
    } else if (can_id & CAN_EFF_FLAG) {
        snprintf(text, sizeof text, "%08" PRIX32, can_id & CAN_EFF_MASK);
    } else {
        snprintf(text, sizeof text, "%03" PRIX32, can_id & CAN_SFF_MASK);
    }
    return text;
}

const char* ErrorClassName(uint8_t capture) {
    switch (capture >> 6) {
        case 0:
            return "bit error";
        case 1:
            return "form error";
        case 2:
            return "stuff error";
        default:
            return "other error";
    }
}

// The frame segment of an error capture byte (bits 0-4), as CAN controllers number them.
const char* SegmentName(uint8_t segment) {
    switch (segment) {
        case 0x02:
            return "ID.28-21";
        case 0x03:
            return "start of frame";
        case 0x04:
            return "SRTR bit";
        case 0x05:
            return "IDE bit";
        case 0x06:
            return "ID.20-18";
        case 0x07:
            return "ID.17-13";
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
            return "ID.4-0";
        case 0x0F:
            return "ID.12-5";
        case 0x11:
            return "active error flag";
        case 0x12:
            return "intermission";
        case 0x13:
            return "tolerate dominant bits";
        case 0x16:
            return "passive error flag";
        case 0x17:
            return "error delimiter";
        case 0x18:
            return "CRC delimiter";
        case 0x19:
            return "acknowledge slot";
        case 0x1A:
            return "end of frame";
        case 0x1B:
            return "acknowledge delimiter";
        case 0x1C:
            return "overload flag";
        default:
            return "";
    }
}

// "0xC8 (other error at CRC sequence)", or just "0x00" for an empty capture byte.
std::string CaptureText(uint8_t capture) {
    char text[96];
    if (capture == 0) {
        snprintf(text, sizeof text, "0x00");
        return text;
    }
    const char* segment = SegmentName(capture & 0x1F);
    if (*segment != '\0') {
        snprintf(text, sizeof text, "0x%02X (%s at %s)", capture, ErrorClassName(capture), segment);
    } else if ((capture & 0x1F) != 0) {
        snprintf(text, sizeof text, "0x%02X (%s at segment 0x%02X)", capture,
                 ErrorClassName(capture), capture & 0x1Fu);
    } else {
        snprintf(text, sizeof text, "0x%02X (%s)", capture, ErrorClassName(capture));
    }
    return text;
}

const char* NodeStateName(uint8_t node_state) {
    switch (node_state) {
        case 2:
            return "error warning";
        case 3:
            return "error passive";
        case 4:
            return "bus off";
        default:
            return "";
    }
}

const char* BusErrorName(uint8_t subtype) {
    switch (subtype) {
        case 1:
            return "bit error";
        case 2:
            return "acknowledge error";
        case 3:
            return "CRC error";
        case 4:
            return "form error";
        case 5:
            return "stuff error";
        case 6:
            return "other error";
        default:
            return "";
    }
}

}  // namespace

ParseResult ParseFrame(const char* text, uint32_t transmit_type, TextFrame* out) {
    if (text == nullptr || *text == '\0') return ParseResult::kEmpty;

    size_t id_digits = 0;
    uint32_t id = 0;
    while (text[id_digits] != '\0' && text[id_digits] != '#') {
        const int digit = HexValue(text[id_digits]);
        if (digit < 0 || id_digits == 8) return ParseResult::kBadIdentifier;
        id = (id << 4) | static_cast<uint32_t>(digit);
        ++id_digits;
    }
    if (id_digits != 3 && id_digits != 8) {
        return text[id_digits] == '#' || id_digits == 0 ? ParseResult::kBadIdentifier
                                                        : ParseResult::kMissingSeparator;
    }
    if (id_digits == 3 && id > CAN_SFF_MASK) return ParseResult::kBadIdentifier;
    if (id_digits == 8 && id > CAN_EFF_MASK) return ParseResult::kBadIdentifier;
    if (text[id_digits] != '#') return ParseResult::kMissingSeparator;
    const uint32_t can_id = id_digits == 8 ? (id | CAN_EFF_FLAG) : id;
    const char* body = text + id_digits + 1;

    if (*body == '#') {
        const int flags = HexValue(body[1]);
        if (flags < 0 || flags > (CANFD_BRS | CANFD_ESI)) return ParseResult::kBadFlags;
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
        out->can = CanTransmitRecord{};
        return ParseResult::kOk;
    }

    CanTransmitRecord record{};
    if (*body == 'R' || *body == 'r') {
        uint8_t dlc = 0;
        if (body[1] != '\0') {
            if (body[1] < '0' || body[1] > '8' || body[2] != '\0') return ParseResult::kBadRemote;
            dlc = static_cast<uint8_t>(body[1] - '0');
        }
        record.frame.can_id = can_id | CAN_RTR_FLAG;
        record.frame.can_dlc = dlc;
    } else {
        size_t length = 0;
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
    return "unknown parse result";
}

std::string FormatTimestamp(uint64_t micros) {
    char text[40];
    snprintf(text, sizeof text, "(%" PRIu64 ".%06" PRIu64 ")", micros / 1000000, micros % 1000000);
    return text;
}

std::string InterfaceName(uint32_t device_index, int channel) {
    char text[32];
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

const char* ErrorCodeName(uint32_t error_code) {
    switch (error_code) {
        case 0x01:
            return "overflow";
        case 0x02:
            return "error warning";
        case 0x04:
            return "error passive";
        case 0x08:
            return "arbitration lost";
        case 0x10:
            return "bus error";
        case 0x20:
            return "bus off";
        default:
            return "";
    }
}

std::string FormatErrorLine(const ChannelErrorInfo& info, uint64_t read_micros,
                            const std::string& interface_name) {
    const char* name = ErrorCodeName(info.error_code);
    char text[200];
    snprintf(text, sizeof text, "%s %s ERROR %s%s(code 0x%02" PRIX32 ") capture %s counters %u %u",
             FormatTimestamp(read_micros).c_str(), interface_name.c_str(), name,
             *name != '\0' ? " " : "", info.error_code, CaptureText(info.passive_error[0]).c_str(),
             info.passive_error[1], info.passive_error[2]);
    return text;
}

std::string FormatGpsLine(const GpsRecord& fix, uint64_t read_micros,
                          const std::string& interface_name) {
    char when[48];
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
        memcpy(&frame, &part.frame, sizeof frame);
        return FormatTimestamp(part.timestamp) + " " + interface_name + " " + FormatCanFrame(frame);
    }
    char text[200];
    if (object.data_type == TARN_DATA_TYPE_ERROR) {
        const DataObjectErrorPart& part = object.u.error;
        const char* name = part.error_type == 1 ? BusErrorName(part.error_subtype)
                                                : NodeStateName(part.node_state);
        snprintf(text, sizeof text,
                 "%s %s ERROR %s%stype %u subtype %u node-state %u counters %u %u",
                 FormatTimestamp(part.timestamp != 0 ? part.timestamp : read_micros).c_str(),
                 interface_name.c_str(), name, *name != '\0' ? " " : "", part.error_type,
                 part.error_subtype, part.node_state, part.counter1, part.counter2);
        return text;
    }
    snprintf(text, sizeof text, "%s %s unknown data object type %u",
             FormatTimestamp(read_micros).c_str(), interface_name.c_str(), object.data_type);
    return text;
}

}  // namespace tcloud
