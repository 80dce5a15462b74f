#include "cloud/mqtt_info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cloud/json_text.h"
#include "log/report.h"

// The credential reply is tokenised with jsmn (its implementation is in json_text.cpp).
#define JSMN_HEADER
#include <jsmn.h>

namespace {

// Each object, array, key and value takes one token. When 64 do not suffice, jsmn_parse returns a
// negative count and the reply is refused.
constexpr int kMaxTokens = 64;

// The client library's diagnostic form, wherever its reports go (standard output by default).
void ReportError(const iot_reporter* reporter, int line, const char* message) {
    iot_report_to(reporter, "ERROR: ", "mqtt_info_on_body", line, "%s", message);
}

// A token is a range in the text without a terminator, so the lengths are compared first: "port"
// matches neither "ports" nor a shorter key.
bool TokenIs(const char* text, const jsmntok_t& token, const char* name) {
    size_t name_len = std::strlen(name);
    return token.type == JSMN_STRING && static_cast<size_t>(token.end - token.start) == name_len &&
           std::memcmp(text + token.start, name, name_len) == 0;
}

// Copies at most field_size bytes; the field is not terminated when the value fills it.
void CopyValue(const char* text, const jsmntok_t& token, char* field, size_t field_size) {
    size_t length = static_cast<size_t>(token.end - token.start);
    std::memset(field, 0, field_size);
    std::memcpy(field, text + token.start, std::min(length, field_size));
}

// Stops at the first character that is no digit: 8883 and "8883" both give 8883, while null or -1
// gives 0. The value is capped after every digit, so the 64-bit product cannot overflow however
// long the number is.
int32_t LeadingDecimal(const char* text, const jsmntok_t& token) {
    int64_t value = 0;
    for (int i = token.start; i < token.end && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT32_MAX) {
            value = INT32_MAX;
        }
    }
    return static_cast<int32_t>(value);
}

}  // namespace

void MqttInfo::Reset() {
    WipeText(&username);
    WipeText(&password);
    device_count = 0;
    devids.clear();
    devtypes.clear();
    std::memset(host, 0, sizeof host);
    port = 0;
    sslport = 0;
    std::memset(clientip, 0, sizeof clientip);
    std::memset(uuid, 0, sizeof uuid);
    WipeText(&token);
    has_token = false;
    std::memset(owner, 0, sizeof owner);
}

bool BuildMqttInfoBody(const MqttInfo& info, std::string* body) {
    static const char kHead[] = "{\"username\": \"";
    static const char kPassword[] = "\", \"password\": \"";
    static const char kDevices[] = "\", \"devices\": [";
    static const char kFirstDevice[] = "{\"devtype\": \"";
    static const char kNextDevice[] = ",{\"devtype\": \"";
    static const char kDevid[] = "\", \"devid\": \"";
    static const char kDeviceEnd[] = "\"}";
    static const char kTail[] = "]}";
    WipeText(body);
    size_t count = std::min(info.devids.size(), info.devtypes.size());
    // Sized before it is filled: growing would leave copies of the password in freed memory.
    size_t length = sizeof kHead - 1 + JsonEscapedLength(info.username.c_str()) + sizeof kPassword -
                    1 + JsonEscapedLength(info.password.c_str()) + sizeof kDevices - 1 +
                    sizeof kTail - 1;
    for (size_t i = 0; i < count && length <= kMaxRequestBody; ++i) {
        length += (i == 0 ? sizeof kFirstDevice : sizeof kNextDevice) - 1 +
                  JsonEscapedLength(info.devtypes[i].c_str()) + sizeof kDevid - 1 +
                  JsonEscapedLength(info.devids[i].c_str()) + sizeof kDeviceEnd - 1;
    }
    if (length > kMaxRequestBody) {
        return false;
    }
    body->reserve(length);
    body->append(kHead);
    AppendJsonEscaped(body, info.username.c_str());
    body->append(kPassword);
    AppendJsonEscaped(body, info.password.c_str());
    body->append(kDevices);
    for (size_t i = 0; i < count; ++i) {
        body->append(i == 0 ? kFirstDevice : kNextDevice);
        AppendJsonEscaped(body, info.devtypes[i].c_str());
        body->append(kDevid);
        AppendJsonEscaped(body, info.devids[i].c_str());
        body->append(kDeviceEnd);
    }
    body->append(kTail);
    return true;
}

int ParseMqttInfoReply(const char* text, size_t length, MqttInfo* info,
                       const iot_reporter* reporter) {
    jsmn_parser parser;
    jsmntok_t tokens[kMaxTokens];
    jsmn_init(&parser);
    int count = jsmn_parse(&parser, text, length, tokens, kMaxTokens);
    if (count < 0) {
        iot_report_to(reporter, "ERROR: ", "mqtt_info_on_body", __LINE__,
                      "Failed to parse JSON: %d\n", count);
        return -1;
    }
    for (int i = 1; i + 1 < count; ++i) {
        const jsmntok_t& value = tokens[i + 1];
        if (TokenIs(text, tokens[i], "token")) {
            SetSecretText(&info->token, text + value.start,
                          static_cast<size_t>(value.end - value.start));
            info->has_token = true;
        } else if (TokenIs(text, tokens[i], "clientip")) {
            CopyValue(text, value, info->clientip, sizeof info->clientip);
        } else if (TokenIs(text, tokens[i], "host")) {
            size_t host_len = static_cast<size_t>(value.end - value.start);
            if (host_len >= sizeof info->host) {
                ReportError(reporter, __LINE__, "Broker host name too long! ");
                std::memset(info->host, 0, sizeof info->host);
                return -1;
            }
            CopyValue(text, value, info->host, sizeof info->host);
        } else if (TokenIs(text, tokens[i], "port")) {
            info->port = LeadingDecimal(text, value);
        } else if (TokenIs(text, tokens[i], "sslport")) {
            info->sslport = LeadingDecimal(text, value);
        } else if (TokenIs(text, tokens[i], "uuid")) {
            CopyValue(text, value, info->uuid, sizeof info->uuid);
        } else if (TokenIs(text, tokens[i], "owner")) {
            CopyValue(text, value, info->owner, sizeof info->owner);
        } else {
            continue;
        }
        ++i;  // the walk goes on behind the value
    }
    return 0;
}

MqttInfoReply::~MqttInfoReply() { WipeText(&text_); }

int MqttInfoReply::OnPiece(const char* data, size_t length, uint32_t offset, int32_t content_length,
                           bool last) {
    size_t room = kMaxReplyBytes;
    if (content_length > 0) {
        room = std::min(room, static_cast<size_t>(content_length));
    }
    if (offset == 0) {
        WipeText(&text_);
        parsed_ = false;
        aborted_ = false;
        if (content_length > 0) {
            text_.reserve(room);  // the reply holds the MQTT password: one buffer, no regrowth
        }
    }
    size_t stored = text_.size() < room ? room - text_.size() : 0;
    if (data != nullptr) {
        AppendSecretText(&text_, data, std::min(length, stored));
    }
    // Bytes behind the announced Content-Length are dropped; a reply that outgrows the limit
    // itself is refused.
    bool limited_by_cap =
        content_length <= 0 || static_cast<size_t>(content_length) > kMaxReplyBytes;
    if (length > stored && limited_by_cap) {
        ReportError(reporter_, __LINE__, "Reply too large! ");
        WipeText(&text_);
        aborted_ = true;
        return -1;
    }
    if (!last) {
        return 0;
    }
    int result = ParseMqttInfoReply(text_.data(), text_.size(), info_, reporter_);
    WipeText(&text_);
    parsed_ = result == 0;
    aborted_ = result != 0;
    return result;
}
