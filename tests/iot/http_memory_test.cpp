// The HTTP client over the in-memory transport (iot_http_send_over): the request bytes as
// written, and replies cut at every point (status line, header names, chunk-size lines) read
// as when they come whole. No socket, so these also run under Wine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iot/iot_http.h"
#include "support/memory_network.h"
#include "support/test_clock.h"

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

// One POST over a peer that answers with reply cut into pieces of the given sizes, then
// closes the connection (or, with closes false, stays silent).
Outcome Post(const std::string& reply, const std::vector<size_t>& pieces, bool closes = true) {
    MemoryNetwork peer;
    peer.QueueInPieces(Bytes(reply.begin(), reply.end()), pieces);
    if (closes) {
        peer.QueueClose();
    }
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

// Where a body ends: at its Content-Length (0 included), at the last chunk, at the header for a
// status without a body, and otherwise at the peer's close; a body that stops short of its end
// (a stall, or a close before its length or its last chunk) fails the request.
TEST(HttpOverMemory, EachBodyEndsWhereItsFramingSays) {
    struct Case {
        const char* name;
        std::string reply;
        bool closes;
        int32_t result;
        std::string body;  // for a successful request
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const Case cases[] = {
        {"no length: until the close", ok + "\r\n{\"n\": 12, \"list\": [1, 2, 3]}", true, IOT_OK,
         "{\"n\": 12, \"list\": [1, 2, 3]}"},
        {"no length, header alone: until the close", ok + "\r\n", true, IOT_OK, ""},
        {"no length, stalls before a close", ok + "\r\n{\"n\": 12", false, IOT_E_READ_TIMEOUT, ""},
        {"Content-Length 0 is an empty body", ok + "Content-Length: 0\r\n\r\n{\"x\": 1}", false,
         IOT_OK, ""},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, IOT_OK, ""},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false, IOT_OK,
         ""},
        {"1xx has no body", "HTTP/1.1 100 Continue\r\n\r\n", false, IOT_OK, ""},
        {"Content-Length, closed early", ok + "Content-Length: 20\r\n\r\n{\"n\": 12", true,
         IOT_E_READ, ""},
        {"chunked, closed before the last chunk",
         ok + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"ok\"\r\n", true, IOT_E_READ, ""},
    };
    for (const Case& c : cases) {
        for (size_t size : {0, 1, 3, 7}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(size));
            Outcome outcome =
                Post(c.reply, size == 0 ? std::vector<size_t>{} : std::vector{size}, c.closes);
            EXPECT_EQ(outcome.result, c.result);
            EXPECT_TRUE(outcome.received.last_was_final);
            if (c.result == IOT_OK) {
                EXPECT_EQ(outcome.received.body, c.body);
                EXPECT_EQ(outcome.received.last_flags, 1);
            } else {
                EXPECT_EQ(outcome.received.last_flags, 0) << "no piece is marked last";
            }
        }
    }
}

// A peer that trickles its reply, a byte every second (each read in time for the 3 s rule), is
// cut off at the exchange's bound, and so is one whose owner asks it to stop: neither holds
// its caller past that.
TEST(HttpOverMemory, ATrickledReplyEndsAtTheExchangesBound) {
    for (bool stop_at_body : {false, true}) {
        SCOPED_TRACE(stop_at_body);
        TestClock clock;
        std::atomic<int32_t> stop{0};
        MemoryNetwork peer;
        peer.Queue("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
        std::string body(100, 'x');
        peer.QueueInPieces(Bytes(body.begin(), body.end()), {1});
        int reads = 0;
        peer.on_read = [&](MemoryNetwork&) {
            ++reads;
            TestClock::Advance(1000);
            if (stop_at_body && reads == 6) {
                stop = 1;
            }
        };
        iot_network record{};
        peer.Init(&record);
        Received received;
        iot_http_request request{};
        request.host = "cloud.example";
        request.port = 443;
        request.path = "/v1/auth/logout";
        request.user_data = &received;
        request.on_body = Collect;
        request.timeout_ms = stop_at_body ? 0 : 20000;
        request.stop = &stop;
        EXPECT_EQ(iot_http_send_over(&record, &request, nullptr, 0, nullptr), IOT_E_WAIT_TIMEOUT);
        record.ops.destroy(&record);
        EXPECT_EQ(received.last_flags, 0) << "the body never came whole";
        // The header comes in one read, then a body byte per read: 20 reads fill this bound of
        // 20 s; the stop is seen before the read that would follow the one that set it.
        EXPECT_EQ(reads, stop_at_body ? 6 : 20);
    }
}

}  // namespace
