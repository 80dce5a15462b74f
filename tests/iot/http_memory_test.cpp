// The HTTP client over the in-memory transport (iot_http_send_over): the request bytes as
// written, and replies cut at every point (status line, header names, chunk-size lines) read
// as when they come whole. No socket, so these also run under Wine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iot/iot_http.h"
#include "support/memory_network.h"

namespace {

using iot_memory::Bytes;
using iot_memory::MemoryNetwork;

struct Received {
    std::string body;
    int pieces = 0;
    int last_flags = 0;          // pieces with body_last set
    bool last_was_final = true;  // no piece came after the one marked last
};

int32_t Collect(iot_http_request* request) {
    Received* received = static_cast<Received*>(request->user_data);
    if (received->last_flags > 0) {
        received->last_was_final = false;
    }
    received->body.append(request->body_data, request->body_len);
    ++received->pieces;
    received->last_flags += request->body_last;
    return 0;
}

struct Outcome {
    int32_t result;
    int32_t status_code;
    std::string content_type;
    Received received;
    std::string sent;
    int disconnects;
};

// One POST over a peer that answers with reply cut into pieces of the given sizes.
Outcome Post(const std::string& reply, const std::vector<size_t>& pieces) {
    MemoryNetwork peer;
    peer.QueueInPieces(Bytes(reply.begin(), reply.end()), pieces);
    iot_network record{};
    peer.Init(&record);
    Outcome outcome{};
    iot_http_request request{};
    request.host = "cloud.example";
    request.port = 8143;
    request.path = "/v1/userLogin";
    request.user_data = &outcome.received;
    request.on_body = Collect;
    const char body[] = "{\"a\": 1}";
    outcome.result =
        iot_http_send_over(&record, &request, body, std::strlen(body), "application/json");
    record.ops.destroy(&record);
    outcome.status_code = request.status_code;
    outcome.content_type = request.content_type;
    outcome.sent = peer.WrittenText();
    outcome.disconnects = peer.disconnects();
    return outcome;
}

const char kChunked[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\n{\"ok\"\r\n10\r\n: true, \"n\": 12}\r\n0\r\n\r\n";
const char kLength[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 11\r\n\r\n{\"ok\": no}!";

TEST(HttpOverMemory, RequestBytesAsWrittenAndTheTransportLeftDisconnected) {
    Outcome outcome = Post(kLength, {});
    EXPECT_EQ(outcome.result, IOT_OK);
    EXPECT_EQ(outcome.sent,
              "POST /v1/userLogin HTTP/1.1\r\nHost: cloud.example:8143\r\nContent-Length: 8\r\n"
              "Content-Type: application/json\r\nCookie: \r\n\r\n{\"a\": 1}");
    EXPECT_EQ(outcome.disconnects, 1);
}

TEST(HttpOverMemory, RepliesCutAnywhereReadAsWhole) {
    for (const char* reply : {kChunked, kLength}) {
        Outcome whole = Post(reply, {});
        ASSERT_EQ(whole.result, IOT_OK) << reply;
        ASSERT_EQ(whole.received.last_flags, 1) << reply;
        for (size_t size : {1, 2, 3, 5, 7, 16}) {
            Outcome cut = Post(reply, {size});
            SCOPED_TRACE(std::string(reply) + " in pieces of " + std::to_string(size));
            EXPECT_EQ(cut.result, IOT_OK);
            EXPECT_EQ(cut.status_code, whole.status_code);
            EXPECT_EQ(cut.content_type, whole.content_type);
            EXPECT_EQ(cut.received.body, whole.received.body);
            EXPECT_EQ(cut.received.last_flags, 1);
            EXPECT_TRUE(cut.received.last_was_final);
        }
    }
    EXPECT_EQ(Post(kChunked, {}).received.body, "{\"ok\": true, \"n\": 12}");
    EXPECT_EQ(Post(kLength, {}).status_code, 404);
}

}  // namespace
