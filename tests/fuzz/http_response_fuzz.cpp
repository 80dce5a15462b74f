// The HTTP client's reading of a reply (header, then a body by Content-Length, chunks, no
// length, or none for the status), over the in-memory transport: the same reply once in one
// piece and once in pieces of varying sizes, then the peer's close or its silence.
//
// Input: a byte that picks the piece sizes, a byte of flags (bit 0: the peer stays silent
// instead of closing; bits 1-3: on_body aborts once the body holds that many times 16 bytes,
// 0 never), then the reply. Contracts beside the sanitizers: each piece is terminated and lies in
// order behind the ones before; a body never grows past its Content-Length, and a status without a
// body gets none; a request succeeds only after its last piece, and no piece follows that one; the
// pieces the transport cuts change nothing (result, status, header fields, the body unless
// aborted).
#include <cstring>
#include <string>

#include "../support/memory_network.h"
#include "fuzz_target.h"
#include "iot/iot_http.h"

namespace {

constexpr int32_t kAborted = 77;

struct Outcome {
    int32_t result = 0;
    int32_t status_code = 0;
    int32_t content_length = 0;
    std::string content_type;
    std::string transfer_encoding;
    std::string body;
    int pieces = 0;
    int last_pieces = 0;
    bool after_last = false;  // a piece came after the one marked last
    size_t abort_at = 0;      // on_body aborts once the body holds this many bytes; 0 never
    bool aborted_on_last = false;
};

int32_t OnBody(iot_http_request* request) {
    Outcome* outcome = static_cast<Outcome*>(request->user_data);
    FUZZ_CHECK(request->body_data != nullptr);
    FUZZ_CHECK(request->body_data[request->body_len] == '\0');
    FUZZ_CHECK(request->body_offset == outcome->body.size());
    FUZZ_CHECK(request->body_last <= 1);
    if (outcome->last_pieces > 0) {
        outcome->after_last = true;
    }
    outcome->body.append(request->body_data, request->body_len);
    outcome->last_pieces += request->body_last;
    ++outcome->pieces;
    if (outcome->abort_at > 0 && outcome->body.size() >= outcome->abort_at) {
        outcome->aborted_on_last = request->body_last != 0;
        return kAborted;
    }
    return 0;
}

Outcome Exchange(const fuzz::Bytes& reply, const std::vector<size_t>& sizes, bool silent,
                 size_t abort_at) {
    iot_memory::MemoryNetwork peer;
    peer.QueueInPieces(reply, sizes);
    if (!silent) {
        peer.QueueClose();
    }
    iot_network record{};
    peer.Init(&record);
    Outcome outcome;
    outcome.abort_at = abort_at;
    iot_http_request request{};
    request.host = "cloud.example";
    request.port = 8143;
    request.path = "/v1/userLogin";
    request.user_data = &outcome;
    request.on_body = OnBody;
    const char body[] = "{\"username\": \"demo\"}";
    outcome.result =
        iot_http_send_over(&record, &request, body, sizeof body - 1, "application/json");
    record.ops.destroy(&record);
    outcome.status_code = request.status_code;
    outcome.content_length = request.content_length;
    outcome.content_type = request.content_type;
    outcome.transfer_encoding = request.transfer_encoding;
    return outcome;
}

bool IsChunked(const std::string& transfer_encoding) {
    if (transfer_encoding.size() != 7) {
        return false;
    }
    for (size_t i = 0; i < 7; ++i) {
        if ((transfer_encoding[i] | 0x20) != "chunked"[i]) {
            return false;
        }
    }
    return true;
}

void CheckContracts(const Outcome& outcome) {
    FUZZ_CHECK(!outcome.after_last);
    FUZZ_CHECK(outcome.last_pieces <= 1);
    if (outcome.result == IOT_OK) {
        FUZZ_CHECK(outcome.last_pieces == 1);
    } else {
        FUZZ_CHECK(outcome.last_pieces == 0 || outcome.aborted_on_last);
    }
    int32_t code = outcome.status_code;
    bool bodiless = (code >= 100 && code < 200) || code == 204 || code == 304;
    if (bodiless) {
        FUZZ_CHECK(outcome.body.empty());
    } else if (!IsChunked(outcome.transfer_encoding) && outcome.content_length > 0) {
        FUZZ_CHECK(outcome.body.size() <= static_cast<size_t>(outcome.content_length));
        if (outcome.result == IOT_OK) {
            FUZZ_CHECK(outcome.body.size() == static_cast<size_t>(outcome.content_length));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    uint32_t step = input.Byte();
    uint8_t flags = input.Byte();
    bool silent = (flags & 1) != 0;
    size_t abort_at = ((flags >> 1) & 7) * 16u;
    fuzz::Bytes reply = input.Rest();

    std::vector<size_t> sizes;
    for (size_t covered = 0; covered < reply.size();) {
        // Pieces of 1 to 64 bytes, varying along the reply.
        step = step * 1103515245U + 12345U;
        sizes.push_back(1 + (step >> 16) % 64);
        covered += sizes.back();
    }
    Outcome whole = Exchange(reply, {}, silent, abort_at);
    Outcome cut = Exchange(reply, sizes, silent, abort_at);
    CheckContracts(whole);
    CheckContracts(cut);
    FUZZ_CHECK(cut.result == whole.result);
    FUZZ_CHECK(cut.status_code == whole.status_code);
    FUZZ_CHECK(cut.content_length == whole.content_length);
    FUZZ_CHECK(cut.content_type == whole.content_type);
    FUZZ_CHECK(cut.transfer_encoding == whole.transfer_encoding);
    if (whole.result != kAborted) {
        FUZZ_CHECK(cut.body == whole.body);
    }
    return 0;
}

namespace fuzz {

// Replies in the shapes the service and the proxies before it send: the credential reply with
// a Content-Length, chunked (a chunk extension, a split chunk), without a length, statuses
// without a body, and an explicit empty body with bytes behind it.
void WriteSeeds(SeedWriter& out) {
    const std::string credentials =
        R"({"result": true, "host": "127.0.0.1", "port": 1883, "token": "tk-6f1c", "owner": "demo"})";
    auto add = [&](const std::string& name, uint8_t flags, const std::string& reply) {
        Bytes input{23, flags};
        input.insert(input.end(), reply.begin(), reply.end());
        out.Add(name, input);
    };
    add("length", 0,
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(credentials.size()) + "\r\nSet-Cookie: sid=a; expires=10:00\r\n\r\n" +
            credentials);
    std::string chunked =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < credentials.size(); at += 17) {
        std::string piece = credentials.substr(at, 17);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, at == 0 ? "%zx;ext=1\r\n" : "%zX\r\n",
                      piece.size());
        chunked += size_line + piece + "\r\n";
    }
    add("chunked", 0, chunked + "0\r\n\r\n");
    add("until_close", 0,
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + credentials);
    add("until_close_silent", 1, "HTTP/1.0 200 OK\r\n\r\n" + credentials);
    add("length_zero", 0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + credentials);
    add("no_content", 1, "HTTP/1.1 204 No Content\r\n\r\n");
    add("not_modified", 1, "HTTP/1.1 304 Not Modified\r\nContent-Length: 12\r\n\r\n");
    add("continue", 0,
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    add("error_status", 0, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
    add("length_cut", 0, "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n" + credentials);
    add("chunked_aborted", 2 << 1, chunked);
}

}  // namespace fuzz
