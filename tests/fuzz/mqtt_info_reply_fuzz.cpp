// The MQTT-credential reply: the jsmn walk that takes the broker's host and port and the MQTT
// password, and the gathering of the reply from the HTTP client's pieces.
//
// Input: a byte that picks the piece sizes, a byte that picks how the length is announced
// (chunked; a Content-Length equal to the text; about half of it, so the rest must be dropped),
// then the reply text. The reply gathered in pieces must read exactly as the text (up to the
// announced length) read in one go.
#include <cstring>

#include "cloud/mqtt_info.h"
#include "fuzz_target.h"
#include "log_text_check.h"

namespace {

void CheckFields(const MqttInfo& info) {
    FUZZ_CHECK(strnlen(info.host, sizeof info.host) < sizeof info.host);  // always terminated
    FUZZ_CHECK(info.has_token || info.token.empty());
}

bool SameReply(const MqttInfo& a, const MqttInfo& b) {
    return std::memcmp(a.host, b.host, sizeof a.host) == 0 && a.port == b.port &&
           a.sslport == b.sslport && std::memcmp(a.clientip, b.clientip, sizeof a.clientip) == 0 &&
           std::memcmp(a.uuid, b.uuid, sizeof a.uuid) == 0 && a.token == b.token &&
           a.has_token == b.has_token && std::memcmp(a.owner, b.owner, sizeof a.owner) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    uint8_t piece_seed = input.Byte();
    uint8_t length_mode = input.Byte() % 3;
    fuzz::Bytes text = input.Rest();
    if (text.size() > MqttInfoReply::kMaxReplyBytes) {
        return 0;
    }
    int32_t content_length = -1;
    size_t kept = text.size();
    if (length_mode == 1) {
        content_length = static_cast<int32_t>(text.size());
    } else if (length_mode == 2 && !text.empty()) {
        // A reply with a body announces at least one byte.
        kept = (text.size() + 1) / 2;
        content_length = static_cast<int32_t>(kept);
    }

    MqttInfo whole;
    int whole_result = ParseMqttInfoReply(reinterpret_cast<const char*>(text.data()), kept, &whole);
    CheckFields(whole);
    // What of the reply reaches cloud.log (the broker's host, the owner) stays within its line.
    fuzz::CheckLogText(std::string(reinterpret_cast<const char*>(text.data()), kept));
    fuzz::CheckLogText(std::string(whole.host, strnlen(whole.host, sizeof whole.host)));
    fuzz::CheckLogText(std::string(whole.owner, strnlen(whole.owner, sizeof whole.owner)));

    MqttInfo gathered;
    MqttInfoReply reply(&gathered);
    uint32_t offset = 0;
    int result = 0;
    uint32_t step = piece_seed;
    do {
        // Piece sizes from 1 to 64 bytes, varying along the reply.
        step = step * 1103515245U + 12345U;
        size_t piece = std::min<size_t>(text.size() - offset, 1 + (step >> 16) % 64);
        bool last = offset + piece == text.size();
        fuzz::Bytes bytes(text.begin() + offset, text.begin() + offset + piece);
        result = reply.OnPiece(reinterpret_cast<const char*>(bytes.data()), bytes.size(), offset,
                               content_length, last);
        offset += static_cast<uint32_t>(piece);
    } while (result == 0 && offset < text.size());
    CheckFields(gathered);
    FUZZ_CHECK(result == whole_result);
    FUZZ_CHECK(reply.parsed() == (whole_result == 0));
    if (whole_result == 0) {
        FUZZ_CHECK(SameReply(whole, gathered));
    }
    return 0;
}

namespace fuzz {

// Credential replies in the shapes the service sends: the port as a number or a string, extra
// and nested members, and the fields in another order.
void WriteSeeds(SeedWriter& out) {
    const char* replies[][2] = {
        {"plain",
         R"({"result": true, "host": "127.0.0.1", "port": 1883, "sslport": 8883,
             "clientip": "127.0.0.1", "uuid": "3f2b8c1e-6a1d-4c55-9b61-0f1e2d3c4b5a",
             "token": "tk-6f1c0d2e9a", "owner": "demo"})"},
        {"port_string",
         R"({"result":true,"host":"localhost","port":"1883","token":"t","owner":"o"})"},
        {"nested",
         R"({"data":{"broker":{"host":"mq.example","port":11883}},"token":"x","list":[1,"a",{}]})"},
        {"no_token", R"({"result": false, "message": "credential service unavailable"})"},
        {"escaped", R"({"host":"h\"q","token":"a\\b\u0041","owner":"\u00e9"})"},
    };
    for (const auto& reply : replies) {
        for (uint8_t length_mode = 0; length_mode < 2; ++length_mode) {
            Bytes input{7, length_mode};
            input.insert(input.end(), reply[1], reply[1] + std::strlen(reply[1]));
            out.Add(std::string(reply[0]) + (length_mode ? "_length" : "_chunked"), input);
        }
    }
}

}  // namespace fuzz
