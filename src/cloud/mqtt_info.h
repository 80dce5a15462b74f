// The MQTT-credential exchange: what the session sends to "/v1/userLogin" (the account and its
// devices) and what it keeps from the reply (the broker's host and port, the MQTT password).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log/report.h"

struct MqttInfo {
    // Request: the account and its devices, in entry order.
    std::string username;
    std::string password;
    int32_t device_count = 0;
    std::vector<std::string> devids;
    std::vector<std::string> devtypes;

    // Reply. The broker host is never cut: a cut name would be another host, which would then
    // receive the MQTT password. A host that does not fit fails the whole reply.
    char host[256] = {};
    int32_t port = 0;
    int32_t sslport = 0;
    char clientip[32] = {};
    char uuid[40] = {};
    std::string token;  // the MQTT password; empty when the reply had none
    bool has_token = false;
    char owner[32] = {};

    MqttInfo() = default;
    MqttInfo(const MqttInfo&) = default;
    MqttInfo& operator=(const MqttInfo&) = default;
    // The passwords go with the record.
    ~MqttInfo() { Reset(); }

    // Forgets request and reply alike (the password texts are wiped first).
    void Reset();
};

// Most characters a credential request body may hold.
constexpr size_t kMaxRequestBody = 51200;

// Builds the credential request body into *body:
// {"username": "u", "password": "p", "devices": [{"devtype": "t", "devid": "i"},{...}]}
// with every text escaped as JSON string contents. False (body left empty) when the body would
// be longer than kMaxRequestBody: a cut body would be refused anyway and must not be sent.
bool BuildMqttInfoBody(const MqttInfo& info, std::string* body);

// Reads the reply fields "token", "clientip", "host", "port", "sslport", "uuid" and "owner"
// from a credential reply of length bytes (not necessarily terminated) at any nesting depth.
// "port" and "sslport" take the leading decimal digits of their value, whether it is a JSON
// number or a string. Returns 0, or -1 when the text does not tokenise in 64 tokens or the
// host does not fit (diagnostics to reporter, in the client library's form; null: standard
// output).
int ParseMqttInfoReply(const char* text, size_t length, MqttInfo* info,
                       const iot_reporter* reporter = nullptr);

// Gathers the pieces of one credential reply and parses it once, when the piece marked last
// arrives (a Content-Length reply and a chunked one alike). Pieces beyond the announced
// Content-Length and replies beyond kMaxReplyBytes are never stored.
class MqttInfoReply {
public:
    static constexpr size_t kMaxReplyBytes = 65536;

    // Its diagnostics go to reporter (the session's; null: standard output).
    explicit MqttInfoReply(MqttInfo* info, const iot_reporter* reporter = nullptr)
        : info_(info), reporter_(reporter) {}
    // A reply broken off midway still holds what arrived of it: wiped.
    ~MqttInfoReply();
    MqttInfoReply(const MqttInfoReply&) = delete;
    MqttInfoReply& operator=(const MqttInfoReply&) = delete;

    // One body piece as the HTTP client hands it over. 0 to go on, -1 to abort the request.
    int OnPiece(const char* data, size_t length, uint32_t offset, int32_t content_length,
                bool last);
    bool parsed() const { return parsed_; }
    // The last piece was refused: too large, or not a credential reply.
    bool aborted() const { return aborted_; }

private:
    MqttInfo* info_;
    const iot_reporter* reporter_;
    std::string text_;
    bool parsed_ = false;
    bool aborted_ = false;
};
