/*
 * Builds and reads the small JSON texts of the cloud session. BuildLoginBody assembles its body
 * through AppendJsonEscaped, ParseJsonText hands a received text to JsonCpp, and WipeText and
 * CopyTextField clear and store single texts. The helpers keep no state between calls: what they
 * produce goes into the strings, values and fields the caller passes in.
 */
#include "cloud/json_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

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

bool BuildLoginBody(const char* user_name, const char* password, std::string* body) {
    constexpr size_t kMaxLoginBody = 51200;
    body->assign("{\"username\":\"");
    AppendJsonEscaped(body, user_name);
    body->append("\",\"password\":\"");
    AppendJsonEscaped(body, password);
    body->append("\"}");
    if (body->size() > kMaxLoginBody) {
        WipeText(body);
        return false;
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
    std::fill(text->begin(), text->end(), '\0');
    text->clear();
}

void CopyTextField(char* field, size_t field_size, const std::string& text) {
    std::memset(field, 0, field_size);
    // The text ends at its first zero byte, even when the string goes on behind it.
    size_t length = std::strlen(text.c_str());
    std::memcpy(field, text.data(), length < field_size ? length : field_size);
}
