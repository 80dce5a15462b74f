#include "cloud/json_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/platform.h"

// The one source file with jsmn's implementation; the others include it with JSMN_HEADER.
#include <jsmn.h>

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The four hex digits at text (jsmn checked that they are there); -1 when not.
long Hex4(const char* text, const char* end) {
    if (end - text < 4) {
        return -1;
    }
    long value = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = HexDigit(text[i]);
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

void AppendUtf8(std::string* out, unsigned long code_point) {
    if (code_point < 0x80) {
        out->push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// Decodes the contents of a JSON string (between its quotes) into *out, which has room for
// them (decoding never lengthens a text); false on a lone surrogate.
bool DecodeJsonString(const char* text, const char* end, std::string* out) {
    while (text < end) {
        char c = *text++;
        if (c != '\\' || text == end) {
            out->push_back(c);
            continue;
        }
        char escape = *text++;
        switch (escape) {
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'u': {
                long unit = Hex4(text, end);
                if (unit < 0) {
                    return false;
                }
                text += 4;
                unsigned long code_point = static_cast<unsigned long>(unit);
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    long low = end - text >= 6 && text[0] == '\\' && text[1] == 'u'
                                   ? Hex4(text + 2, end)
                                   : -1;
                    if (low < 0xDC00 || low > 0xDFFF) {
                        return false;
                    }
                    text += 6;
                    code_point = 0x10000 + ((code_point - 0xD800) << 10) +
                                 (static_cast<unsigned long>(low) - 0xDC00);
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    return false;
                }
                AppendUtf8(out, code_point);
                break;
            }
            default:  // \" \\ \/ stand for themselves
                out->push_back(escape);
                break;
        }
    }
    return true;
}

}  // namespace

void AppendJsonEscaped(std::string* out, const char* text) {
    if (text == nullptr) {
        return;
    }
    for (const char* cursor = text; *cursor != '\0'; ++cursor) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not count as negative values below 0x20
        // and get escaped.
        unsigned char byte = static_cast<unsigned char>(*cursor);
        if (byte == '"' || byte == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(byte));
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out->append(escaped);
        } else {
            out->push_back(static_cast<char>(byte));
        }
    }
}

size_t JsonEscapedLength(const char* text) {
    size_t length = 0;
    for (const char* cursor = text; cursor != nullptr && *cursor != '\0'; ++cursor) {
        unsigned char byte = static_cast<unsigned char>(*cursor);
        length += byte == '"' || byte == '\\' ? 2 : byte < 0x20 ? 6 : 1;
    }
    return length;
}

bool BuildLoginBody(const char* user_name, const char* password, std::string* body) {
    constexpr size_t kMaxLoginBody = 51200;
    static const char kHead[] = "{\"username\":\"";
    static const char kMiddle[] = "\",\"password\":\"";
    static const char kTail[] = "\"}";
    WipeText(body);
    // Sized before it is filled: growing would leave copies of the password in freed memory.
    size_t length = sizeof kHead - 1 + JsonEscapedLength(user_name) + sizeof kMiddle - 1 +
                    JsonEscapedLength(password) + sizeof kTail - 1;
    if (length > kMaxLoginBody) {
        return false;
    }
    body->reserve(length);
    body->append(kHead);
    AppendJsonEscaped(body, user_name);
    body->append(kMiddle);
    AppendJsonEscaped(body, password);
    body->append(kTail);
    return true;
}

bool TakeStringMember(char* text, size_t length, const char* name, std::string* value) {
    WipeText(value);
    if (text == nullptr || name == nullptr) {
        return false;
    }
    jsmn_parser parser;
    jsmn_init(&parser);
    int count = jsmn_parse(&parser, text, length, nullptr, 0);
    if (count < 1) {
        return false;
    }
    std::vector<jsmntok_t> tokens(static_cast<size_t>(count));
    jsmn_init(&parser);
    count = jsmn_parse(&parser, text, length, tokens.data(), static_cast<unsigned>(count));
    if (count < 1 || tokens[0].type != JSMN_OBJECT) {
        return false;
    }
    // jsoncpp skips comments, jsmn does not know them: with a '/' outside every string the two
    // may not see the same members, and the text is left to jsoncpp as it is.
    size_t outside = 0;
    for (int i = 0; i <= count; ++i) {
        size_t until = i < count ? static_cast<size_t>(tokens[i].start) : length;
        if (i < count && tokens[i].type != JSMN_STRING) {
            continue;
        }
        if (std::memchr(text + outside, '/', until > outside ? until - outside : 0) != nullptr) {
            return false;
        }
        outside = i < count ? static_cast<size_t>(tokens[i].end) : length;
    }
    std::vector<const jsmntok_t*> members;  // the values of the root's members of that name
    std::string key_text;                   // a key as a reader decodes it
    // The root's members: a key, its value and the value's inner tokens (those that start
    // before the value ends), then the next key.
    for (int i = 1; i + 1 < count && tokens[i].start < tokens[0].end;) {
        const jsmntok_t& key = tokens[i];
        const jsmntok_t& member = tokens[i + 1];
        key_text.clear();
        if (key.type == JSMN_STRING &&
            !DecodeJsonString(text + key.start, text + key.end, &key_text)) {
            return false;
        }
        if (key.type == JSMN_STRING && key_text == name) {
            members.push_back(&member);
        }
        int next = i + 2;
        while (next < count && tokens[next].start < member.end) {
            ++next;
        }
        i = next;
    }
    if (members.empty()) {
        return false;
    }
    const jsmntok_t& last = *members.back();
    if (last.type != JSMN_STRING) {
        return false;
    }
    value->reserve(static_cast<size_t>(last.end - last.start));
    if (!DecodeJsonString(text + last.start, text + last.end, value)) {
        WipeText(value);
        return false;
    }
    for (const jsmntok_t* member : members) {
        if (member->type == JSMN_STRING) {
            std::memset(text + member->start, ' ',
                        static_cast<size_t>(member->end - member->start));
        }
    }
    return true;
}

bool ParseJsonText(const char* text, size_t length, Json::Value* root) {
    if (text == nullptr || root == nullptr) {
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text, text + length, root, &errors);
    } catch (const std::exception&) {
        // The reader reports nesting beyond its limit by throwing.
        return false;
    }
}

void WipeText(std::string* text) {
    // Growing to the capacity never reallocates; then every byte of the buffer is wiped.
    text->resize(text->capacity());
    platform::WipeMemory(&(*text)[0], text->size());
    text->clear();
}

void SetSecretText(std::string* text, const char* data, size_t length) {
    WipeText(text);
    text->reserve(length);
    text->assign(data, length);
}

void AppendSecretText(std::string* text, const char* data, size_t length) {
    if (length == 0) {
        return;
    }
    if (text->size() + length > text->capacity()) {
        std::string grown;
        grown.reserve(std::max(text->size() + length, 2 * text->capacity()));
        grown.assign(*text);
        WipeText(text);
        text->swap(grown);  // grown now holds the old, wiped buffer, and frees it
    }
    text->append(data, length);
}

void CopyTextField(char* field, size_t field_size, const std::string& text) {
    std::memset(field, 0, field_size);
    // The text ends at its first zero byte, even when the string goes on behind it.
    size_t length = std::strlen(text.c_str());
    std::memcpy(field, text.data(), length < field_size ? length : field_size);
}
