#include "serve_protocol.h"

#include <cstdio>
#include <cstring>

namespace tcloud {
namespace socketcand {
namespace {

const char kHexDigits[] = "0123456789ABCDEF";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<std::string> Tokens(const std::string& text) {
    std::vector<std::string> tokens;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && IsBlank(text[at])) ++at;
        const size_t start = at;
        while (at < text.size() && !IsBlank(text[at])) ++at;
        if (at > start) tokens.push_back(text.substr(start, at - start));
    }
    return tokens;
}

// 1 to max_digits hex digits.
bool ParseHex(const std::string& token, size_t max_digits, uint32_t* out) {
    if (token.empty() || token.size() > max_digits) return false;
    uint32_t value = 0;
    for (char c : token) {
        const int digit = HexDigit(c);
        if (digit < 0) return false;
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    *out = value;
    return true;
}

// 1 to 10 decimal digits, at most max.
bool ParseDecimal(const std::string& token, uint64_t max, uint64_t* out) {
    if (token.empty() || token.size() > 10) return false;
    uint64_t value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > max) return false;
    *out = value;
    return true;
}

bool ParseIdentifier(const std::string& token, uint32_t* key, std::string* error) {
    uint32_t value = 0;
    if (!ParseHex(token, 8, &value) || value > CAN_EFF_MASK) {
        *error = "bad identifier '" + Printable(token) + "' (hex, up to 7FF or 1FFFFFFF)";
        return false;
    }
    const bool extended = token.size() == 8 || value > CAN_SFF_MASK;
    *key = extended ? (value | CAN_EFF_FLAG) : value;
    return true;
}

// The CAN FD lengths; a payload between two of them pads up to the next.
uint8_t CanFdLength(size_t bytes) {
    static const uint8_t kLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    for (uint8_t length : kLengths) {
        if (length >= bytes) return length;
    }
    return TARN_CANFD_MAX_LEN;
}

// ID LENGTH BYTE... from tokens[first] on.
bool ReadFrame(const std::vector<std::string>& tokens, size_t first, TextFrame* frame,
               std::string* error) {
    if (tokens.size() < first + 2) {
        *error = "give the identifier, the length and the data bytes";
        return false;
    }
    uint32_t key = 0;
    if (!ParseIdentifier(tokens[first], &key, error)) return false;
    const size_t given = tokens.size() - first - 2;
    if (given > TARN_CANFD_MAX_LEN) {
        *error = "at most 64 data bytes";
        return false;
    }
    uint8_t data[TARN_CANFD_MAX_LEN] = {};
    for (size_t i = 0; i < given; ++i) {
        uint32_t byte = 0;
        if (!ParseHex(tokens[first + 2 + i], 2, &byte)) {
            *error = "bad data byte '" + Printable(tokens[first + 2 + i]) + "' (1 or 2 hex digits)";
            return false;
        }
        data[i] = static_cast<uint8_t>(byte);
    }
    const std::string& length_token = tokens[first + 1];
    uint64_t decimal = 0;
    uint32_t hex = 0;
    const bool decimal_matches = ParseDecimal(length_token, 64, &decimal) && decimal == given;
    const bool hex_matches = ParseHex(length_token, 2, &hex) && hex == given;
    if (!decimal_matches && !hex_matches) {
        *error = "the length '" + Printable(length_token) + "' does not match the " +
                 std::to_string(given) + " data bytes given";
        return false;
    }
    TextFrame result;
    if (given <= 8) {
        result.is_fd = false;
        result.can.frame.can_id = key;
        result.can.frame.can_dlc = static_cast<uint8_t>(given);
        memcpy(result.can.frame.data, data, given);
    } else {
        result.is_fd = true;
        result.canfd.frame.can_id = key;
        result.canfd.frame.len = CanFdLength(given);
        memcpy(result.canfd.frame.data, data, given);
    }
    *frame = result;
    return true;
}

// SECS USECS at tokens[first], tokens[first + 1].
bool ReadInterval(const std::vector<std::string>& tokens, size_t first, uint64_t* interval_us,
                  std::string* error) {
    uint64_t seconds = 0;
    uint64_t micros = 0;
    if (tokens.size() < first + 2 || !ParseDecimal(tokens[first], 1000000, &seconds) ||
        !ParseDecimal(tokens[first + 1], UINT32_MAX, &micros)) {
        *error = "bad interval: seconds and microseconds, decimal";
        return false;
    }
    *interval_us = seconds * 1000000 + micros;
    return true;
}

Command Bad(Command command, const std::string& error) {
    command.kind = Command::kBad;
    command.error = error;
    return command;
}

Command Refused(Command command, const std::string& error) {
    command.kind = Command::kRefused;
    command.error = error;
    return command;
}

char* PutHex(char* out, uint32_t value, int min_digits) {
    char digits[8];
    int count = 0;
    do {
        digits[count++] = kHexDigits[value & 0xF];
        value >>= 4;
    } while (value != 0 && count < 8);
    while (count < min_digits) digits[count++] = '0';
    while (count > 0) *out++ = digits[--count];
    return out;
}

char* PutDecimal(char* out, uint64_t value, int min_digits) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count < min_digits) digits[count++] = '0';
    while (count > 0) *out++ = digits[--count];
    return out;
}

char* PutText(char* out, const char* text) {
    while (*text != '\0') *out++ = *text++;
    return out;
}

char* PutIdentifier(char* out, uint32_t can_id) {
    if ((can_id & CAN_EFF_FLAG) != 0) return PutHex(out, can_id & CAN_EFF_MASK, 8);
    return PutHex(out, can_id & CAN_SFF_MASK, 3);
}

char* PutTime(char* out, uint64_t micros) {
    out = PutDecimal(out, micros / 1000000, 1);
    *out++ = '.';
    return PutDecimal(out, micros % 1000000, 6);
}

char* PutBytes(char* out, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        *out++ = kHexDigits[data[i] >> 4];
        *out++ = kHexDigits[data[i] & 0xF];
    }
    return out;
}

}  // namespace

void MessageReader::Feed(const char* data, size_t length, std::vector<ReadItem>* items) {
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        switch (state_) {
            case State::kBetween:
                if (c == '<') {
                    state_ = State::kInside;
                    message_.clear();
                    in_garbage_ = false;
                } else if (!IsBlank(c) && !in_garbage_) {
                    in_garbage_ = true;
                    items->push_back({ReadItem::kGarbage, ""});
                }
                break;
            case State::kInside:
                if (c == '>') {
                    items->push_back({ReadItem::kMessage, message_});
                    message_.clear();
                    state_ = State::kBetween;
                } else if (c == '<') {
                    items->push_back({ReadItem::kUnterminated, message_});
                    message_.clear();
                } else if (message_.size() + 2 >= kMaxMessageBytes) {
                    message_.clear();
                    state_ = State::kSkippingTooLong;
                } else {
                    message_.push_back(c);
                }
                break;
            case State::kSkippingTooLong:
                if (c == '>' || c == '<') {
                    items->push_back({ReadItem::kTooLong, ""});
                    state_ = c == '<' ? State::kInside : State::kBetween;
                }
                break;
        }
    }
}

std::string Printable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < 32; ++i) {
        const char c = text[i];
        out.push_back(c >= 0x20 && c < 0x7F && c != '<' && c != '>' ? c : '?');
    }
    return out;
}

std::string ErrorReply(const std::string& text) {
    std::string out = "< error ";
    for (size_t i = 0; i < text.size() && i < 200; ++i) {
        const char c = text[i];
        out.push_back(c >= 0x20 && c < 0x7F && c != '<' && c != '>' ? c : '?');
    }
    out += " >";
    return out;
}

Command ParseCommand(const std::string& text) {
    Command command;
    const std::vector<std::string> tokens = Tokens(text);
    if (tokens.empty()) return Bad(command, "empty message");
    const std::string& word = tokens[0];
    command.name = Printable(word);
    std::string error;

    if (word == "open") {
        if (tokens.size() != 2) return Bad(command, "open takes one bus name");
        if (tokens[1].size() > kMaxBusName) {
            return Bad(command, "no such bus '" + Printable(tokens[1]) + "'");
        }
        command.kind = Command::kOpen;
        command.bus = tokens[1];
        return command;
    }
    if (word == "rawmode" || word == "bcmmode" || word == "echo") {
        if (tokens.size() != 1) return Bad(command, word + " takes no arguments");
        command.kind = word == "rawmode"   ? Command::kRawMode
                       : word == "bcmmode" ? Command::kBcmMode
                                           : Command::kEcho;
        return command;
    }
    if (word == "send") {
        if (!ReadFrame(tokens, 1, &command.frame, &error)) return Bad(command, "send: " + error);
        command.kind = Command::kSend;
        command.can_key = CanKey(command.frame.is_fd ? command.frame.canfd.frame.can_id
                                                     : command.frame.can.frame.can_id);
        return command;
    }
    if (word == "sendrtr") {
        uint32_t key = 0;
        uint64_t dlc = 0;
        if (tokens.size() != 3) return Bad(command, "sendrtr takes an identifier and a length");
        if (!ParseIdentifier(tokens[1], &key, &error)) return Bad(command, "sendrtr: " + error);
        if (!ParseDecimal(tokens[2], 8, &dlc)) return Bad(command, "sendrtr: a length 0-8");
        command.kind = Command::kSend;
        command.frame.is_fd = false;
        command.frame.can.frame.can_id = key | CAN_RTR_FLAG;
        command.frame.can.frame.can_dlc = static_cast<uint8_t>(dlc);
        command.can_key = key;
        return command;
    }
    if (word == "add") {
        if (!ReadInterval(tokens, 1, &command.interval_us, &error) ||
            !ReadFrame(tokens, 3, &command.frame, &error)) {
            return Bad(command, "add: " + error);
        }
        command.kind = Command::kAdd;
        command.can_key = CanKey(command.frame.is_fd ? command.frame.canfd.frame.can_id
                                                     : command.frame.can.frame.can_id);
        return command;
    }
    if (word == "update") {
        if (!ReadFrame(tokens, 1, &command.frame, &error)) return Bad(command, "update: " + error);
        command.kind = Command::kUpdate;
        command.can_key = CanKey(command.frame.is_fd ? command.frame.canfd.frame.can_id
                                                     : command.frame.can.frame.can_id);
        return command;
    }
    if (word == "delete" || word == "unsubscribe") {
        if (tokens.size() != 2) return Bad(command, word + " takes one identifier");
        if (!ParseIdentifier(tokens[1], &command.can_key, &error)) {
            return Bad(command, word + ": " + error);
        }
        command.kind = word == "delete" ? Command::kDelete : Command::kUnsubscribe;
        return command;
    }
    if (word == "subscribe") {
        if (tokens.size() != 4 || !ReadInterval(tokens, 1, &command.interval_us, &error) ||
            !ParseIdentifier(tokens[3], &command.can_key, &error)) {
            return Bad(command, "subscribe: " + (error.empty() ? "give SECS USECS ID" : error));
        }
        command.kind = Command::kSubscribe;
        return command;
    }
    if (word == "filter" || word == "muxfilter") {
        return Refused(command,
                       word +
                           " is not served: content filters are not kept here; subscribe to "
                           "the identifier instead");
    }
    if (word == "controlmode" || word == "statistics") {
        return Refused(command, word + " is not served: no bus statistics here");
    }
    if (word == "isotpmode" || word == "isotpconf" || word == "sendpdu") {
        return Refused(command, word + " is not served: no ISO-TP here");
    }
    if (tokens.size() >= 2 && (tokens[1] == "B" || tokens[1] == "C")) {
        return Refused(command,
                       "bit timing and control mode are the gateway's own settings: not set here");
    }
    return Bad(command, "unknown command '" + command.name + "'");
}

LineKind AppendFrame(const CanFrame& frame, uint64_t micros, std::string* out) {
    char line[96];
    char* at = line;
    LineKind kind = LineKind::kFrame;
    const size_t length = frame.can_dlc > 8 ? 8 : frame.can_dlc;
    if ((frame.can_id & CAN_ERR_FLAG) != 0) {
        kind = LineKind::kError;
        at = PutText(at, " < error ");
        at = PutHex(at, frame.can_id & CAN_EFF_MASK, 3);
        *at++ = ' ';
        at = PutTime(at, micros);
        *at++ = ' ';
        at = PutBytes(at, frame.data, length);
    } else if ((frame.can_id & CAN_RTR_FLAG) != 0) {
        kind = LineKind::kRemote;
        at = PutText(at, " < rtr ");
        at = PutIdentifier(at, frame.can_id);
        *at++ = ' ';
        at = PutTime(at, micros);
        *at++ = ' ';
        at = PutDecimal(at, length, 1);
    } else {
        at = PutText(at, " < frame ");
        at = PutIdentifier(at, frame.can_id);
        *at++ = ' ';
        at = PutTime(at, micros);
        *at++ = ' ';
        at = PutBytes(at, frame.data, length);
    }
    at = PutText(at, " >");
    out->append(line, static_cast<size_t>(at - line));
    return kind;
}

void AppendFdFrame(const CanFdFrame& frame, uint64_t micros, std::string* out) {
    char line[200];
    char* at = PutText(line, " < frame ");
    at = PutIdentifier(at, frame.can_id);
    *at++ = ' ';
    at = PutTime(at, micros);
    *at++ = ' ';
    at = PutBytes(at, frame.data, frame.len > TARN_CANFD_MAX_LEN ? TARN_CANFD_MAX_LEN : frame.len);
    at = PutText(at, " >");
    out->append(line, static_cast<size_t>(at - line));
}

CanFrame SessionLostFrame() {
    CanFrame frame{};
    frame.can_id = CAN_ERR_FLAG | kCanErrBusOff;
    frame.can_dlc = 8;
    return frame;
}

CanFrame SessionBackFrame() {
    CanFrame frame{};
    frame.can_id = CAN_ERR_FLAG | kCanErrRestarted | kCanErrCrtl;
    frame.can_dlc = 8;
    frame.data[1] = kCanErrCrtlActive;
    return frame;
}

CanFrame OverflowFrame() {
    CanFrame frame{};
    frame.can_id = CAN_ERR_FLAG | kCanErrCrtl;
    frame.can_dlc = 8;
    frame.data[1] = kCanErrCrtlRxOverflow;
    return frame;
}

uint32_t CanKey(uint32_t can_id) {
    return (can_id & CAN_EFF_FLAG) != 0 ? (can_id & (CAN_EFF_MASK | CAN_EFF_FLAG))
                                        : (can_id & CAN_SFF_MASK);
}

std::string IdentifierText(uint32_t can_key) {
    char text[16];
    char* end = PutIdentifier(text, can_key);
    return std::string(text, static_cast<size_t>(end - text));
}

}  // namespace socketcand
}  // namespace tcloud
