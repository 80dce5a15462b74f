// The contract of a log line's text, checked on what a fuzz target's input brings into the
// log (a reply's body, the names and fields read from it): whatever the bytes, the message is
// one line of printable UTF-8 (no control byte, no C1 control, no line or paragraph separator),
// at most 199 bytes, and it reads back as the text itself, up to where it was cut.
#pragma once

#include <cstring>
#include <string>

#include "fuzz_target.h"
#include "log/logger.h"

namespace fuzz {

// The length of the printable UTF-8 character at text (0: none), checked apart from the
// logger's own reading.
inline size_t PrintableCharacter(const unsigned char* text, size_t length) {
    if (text[0] < 0x80) {
        return text[0] >= 0x20 && text[0] != 0x7F ? 1 : 0;
    }
    size_t count = text[0] >= 0xF0 ? 4 : text[0] >= 0xE0 ? 3 : text[0] >= 0xC0 ? 2 : 0;
    if (count == 0 || count > length || text[0] > 0xF4) {
        return 0;
    }
    unsigned long value = text[0] & (0xFF >> (count + 1));
    for (size_t i = 1; i < count; ++i) {
        if ((text[i] & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (text[i] & 0x3F);
    }
    const unsigned long lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < lowest[count] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ||
        (value >= 0x80 && value <= 0x9F) || value == 0x2028 || value == 0x2029) {
        return 0;
    }
    return count;
}

inline void CheckLogText(const std::string& text) {
    char out[Logger::kMessageBuffer];
    const size_t length = Logger::FormatMessage(out, "%s", text.c_str());
    FUZZ_CHECK(length <= 199 && std::strlen(out) == length);
    const auto* bytes = reinterpret_cast<const unsigned char*>(out);
    for (size_t at = 0; at < length;) {
        const size_t character = PrintableCharacter(bytes + at, length - at);
        FUZZ_CHECK(character > 0);
        at += character;
    }
    // Read back (\xNN to its byte), it is the text's beginning: all of it unless it was cut.
    const std::string shown = text.substr(0, text.find('\0'));
    if (shown.find('\\') != std::string::npos) {
        return;  // a backslash of its own could read as an escape
    }
    auto read_back = [](const std::string& message) {
        std::string bytes;
        for (size_t at = 0; at < message.size(); ++at) {
            if (message[at] == '\\' && at + 3 < message.size() && message[at + 1] == 'x') {
                bytes += static_cast<char>(std::stoi(message.substr(at + 2, 2), nullptr, 16));
                at += 3;
            } else {
                bytes += message[at];
            }
        }
        return bytes;
    };
    const std::string message(out, length);
    if (read_back(message) == shown) {
        return;
    }
    // Cut: "..." behind the beginning of the text, for a text of 196 bytes or more (the whole
    // of one of just 196), or where the escapes would pass 196 bytes (then less than one escaped
    // character, at most 12 bytes, is missing from them).
    FUZZ_CHECK(message.size() >= 3 && message.compare(message.size() - 3, 3, "...") == 0);
    const std::string kept = read_back(message.substr(0, message.size() - 3));
    FUZZ_CHECK(shown.size() >= 196 || message.size() - 3 > 196 - 12);
    FUZZ_CHECK(kept.size() <= shown.size() && shown.compare(0, kept.size(), kept) == 0);
}

}  // namespace fuzz
