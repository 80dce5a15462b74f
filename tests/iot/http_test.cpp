/*
 * Drives the HTTP client over real sockets and checks the request text it writes, the body pieces
 * it hands out and the status it returns. Exchange runs one request against a scripted server on
 * loopback, and its callbacks write into a Collected reached through user_data. They also raise
 * the shared counter g_callbacks, which the server's script can wait on, so that each piece of a
 * reply arrives in a read of its own. The formatter, the header search and the hex parser are also
 * called directly, without a connection. The last tests repeat the main reply forms over TLS, with
 * certificates made once for the suite.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "iot/iot_http.h"
#include "iot/iot_network.h"
#include "platform/platform.h"
#include "socket_peer.h"
#include "support/test_clock.h"
#include "tls_peer.h"

namespace {

using iot_test::AwaitBytes;
using iot_test::AwaitCount;
using iot_test::CloseConnection;
using iot_test::Pause;
using iot_test::ScriptedServer;
using iot_test::Send;
using iot_test::Step;

// One call of on_body. The offset is the number of body bytes handed over before this piece:
// "hello" cut after two bytes gives {"he", 0, 0} and {"llo", 2, 1}.
struct BodyCall {
    std::string data;
    uint32_t offset;
    int last;
    // All three fields take part, so comparing lists of calls checks how the body was cut and
    // where its end was marked, not just its bytes.
    bool operator==(const BodyCall& other) const {
        return data == other.data && offset == other.offset && last == other.last;
    }
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the calls of a failed
// comparison.
void PrintTo(const BodyCall& call, std::ostream* os) {
    *os << "{\"" << call.data << "\", " << call.offset << ", " << call.last << "}";
}

struct Collected {
    std::vector<BodyCall> calls;
    // Returned by CollectBody from each call: 0 lets the request go on, another value ends it and
    // becomes its result.
    int32_t abort_with = 0;
    int headers_seen = 0;
    bool terminated = true;  // every piece had a 0 behind it
};

// Callbacks so far (header and body), watched by the scripted server of a test.
std::atomic<int> g_callbacks{0};

// Copies the piece into the list, so the calls can be compared after the request has returned. The
// counter is atomic because the scripted server watches it while the client runs.
int32_t CollectBody(iot_http_request* request) {
    ++g_callbacks;
    Collected* collected = static_cast<Collected*>(request->user_data);
    collected->calls.push_back(BodyCall{std::string(request->body_data, request->body_len),
                                        request->body_offset, request->body_last});
    // Reads the byte just past the piece, so body_data must point at a readable 0 even for the
    // empty closing piece, where body_len is 0.
    if (request->body_data[request->body_len] != '\0') {
        collected->terminated = false;
    }
    return collected->abort_with;
}

// Raises the same counter as CollectBody, so a reply whose first piece brings the header and no
// body still moves the server's script on.
void CountHeaders(iot_http_request* request) {
    ++g_callbacks;
    ++static_cast<Collected*>(request->user_data)->headers_seen;
}

// A request to a scripted plain server on loopback.
struct Exchange {
    iot_http_request request{};
    Collected collected;
    int32_t result = 0;
    std::string sent;

    // Runs the whole exchange, so a test only looks at the members afterwards. A null body sends a
    // GET, any other a POST. The request keeps a pointer to this object's own collected, which is
    // why both live side by side here.
    explicit Exchange(std::vector<Step> script, const char* body = nullptr,
                      const char* content_type = nullptr, const char* cookie = "jwt=abc") {
        ScriptedServer server(std::move(script));
        request.scheme = "http";
        request.host = "127.0.0.1";
        request.port = server.port();
        request.path = "/v1/devices";
        request.cookie = cookie;
        request.user_data = &collected;
        request.on_body = CollectBody;
        request.on_headers = CountHeaders;
        // The length comes from strlen, so a body given to Exchange cannot hold a 0 byte.
        result =
            iot_http_send(&request, body, body != nullptr ? std::strlen(body) : 0, content_type);
        // The server is stopped before its record is taken, so that what it received is read after
        // its script has ended.
        server.Stop();
        sent = server.Received();
    }
};

// Ends with the blank line, so a test appends the body directly; the length of 5 fits "hello".
const char kLengthHeader[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
const char kChunkedHeader[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

// Compares every byte the server received, so the order of the header lines and their spacing are
// part of what is checked.
TEST(HttpRequestText, GetAndPostTemplatesOnTheWire) {
    Exchange get({AwaitBytes(), Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
    EXPECT_EQ(get.result, IOT_OK);
    EXPECT_EQ(get.sent, "GET /v1/devices HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(get.request.port) + "\r\nCookie: jwt=abc\r\n\r\n");

    // These 16 characters and the space that ends the body sent below make 17, the Content-Length
    // expected on the wire: the trailing space is counted and sent like any other byte.
    const char body[] = "{\"user\":\"alice\"}";
    ASSERT_EQ(std::strlen(body), 16u);
    Exchange post({AwaitBytes(), Pause(100), Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")},
                  "{\"user\":\"alice\"} ", "application/json", nullptr);
    EXPECT_EQ(post.result, IOT_OK);
    // The cookie is null here, and the Cookie line is still written, with an empty value.
    EXPECT_EQ(post.sent,
              "POST /v1/devices HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(post.request.port) +
                  "\r\nContent-Length: 17\r\nContent-Type: application/json\r\n"
                  "Cookie: \r\n\r\n{\"user\":\"alice\"} ");
}

// Calls the formatter alone: it returns the length of the text, or 0 when it refuses the request.
// Both names use port 443, yet only the first leaves the port out of its Host line, so the rule
// depends on the host and not on the port alone.
TEST(HttpRequestText, HostRuleAndRefusedFields) {
    iot_http_request request{};
    request.host = "iot.tarncloud.example";
    request.port = 443;
    request.path = "/a";
    request.cookie = "jwt=t";
    char text[256];
    ASSERT_GT(iot_http_format_request(&request, false, 0, nullptr, text, sizeof text), 0u);
    EXPECT_STREQ(text, "GET /a HTTP/1.1\r\nHost: iot.tarncloud.example\r\nCookie: jwt=t\r\n\r\n");
    request.host = "cloud.example";
    ASSERT_GT(iot_http_format_request(&request, false, 0, nullptr, text, sizeof text), 0u);
    EXPECT_STREQ(text, "GET /a HTTP/1.1\r\nHost: cloud.example:443\r\nCookie: jwt=t\r\n\r\n");
    // An IPv6 address in brackets, so that its colons are not read as the port's.
    request.host = "::1";
    ASSERT_GT(iot_http_format_request(&request, false, 0, nullptr, text, sizeof text), 0u);
    EXPECT_STREQ(text, "GET /a HTTP/1.1\r\nHost: [::1]:443\r\nCookie: jwt=t\r\n\r\n");
    // With the POST flag set, the formatter adds the length and type lines but not the body: the
    // text still ends at the blank line.
    ASSERT_GT(iot_http_format_request(&request, true, 2, "application/json", text, sizeof text),
              0u);
    EXPECT_STREQ(text,
                 "POST /a HTTP/1.1\r\nHost: [::1]:443\r\nContent-Length: 2\r\n"
                 "Content-Type: application/json\r\nCookie: jwt=t\r\n\r\n");

    // A token that carries a line break would add a header of its own: refused.
    request.cookie = "jwt=t\r\nX-Evil: 1";
    // The formatter's 0 reaches the caller of iot_http_send as IOT_E_FAIL.
    EXPECT_EQ(iot_http_format_request(&request, false, 0, nullptr, text, sizeof text), 0u);
    // The client reports failures on standard output; the capture keeps this expected one out of
    // the test log.
    testing::internal::CaptureStdout();
    EXPECT_EQ(iot_http_send(&request, nullptr, 0, nullptr), IOT_E_FAIL);
    testing::internal::GetCapturedStdout();

    // A request that does not fit its buffer is not sent cut short.
    std::string long_path(60000, 'p');
    // The cookie with the line break has to go first, or the request would be refused for that and
    // its size would not be what is tested.
    request.cookie = nullptr;
    request.path = long_path.c_str();
    testing::internal::CaptureStdout();
    EXPECT_EQ(iot_http_send(&request, nullptr, 0, nullptr), IOT_E_TX_BUFFER_SMALL);
    testing::internal::GetCapturedStdout();
}

// The header text tries the search with the wanted name inside another field's value, in lower
// case, and with no space after the colon.
TEST(HttpHeaders, FindHeaderAndParseHex) {
    const std::string header =
        "HTTP/1.1 200 OK\r\nX-Note: Content-Length: 9\r\ncontent-length: 42\r\n"
        "Set-Cookie: sid=abc; expires=Wed, 23 Dec 2026 10:00:00 GMT\r\nContent-Type:text/x\r\n";
    const char* start = header.data();
    const char* end = start + header.size();
    char out[64];
    ASSERT_TRUE(iot_http_find_header(start, end, "Content-Length", out, sizeof out));
    EXPECT_STREQ(out, "42") << "only a name at the start of a line counts";
    ASSERT_TRUE(iot_http_find_header(start, end, "Set-Cookie", out, sizeof out));
    // The value ends before the first colon of the time. The full value is 46 characters and would
    // fit the 64 bytes of out, so the size of the buffer is not what cuts it.
    EXPECT_STREQ(out, "sid=abc; expires=Wed, 23 Dec 2026 10");
    ASSERT_TRUE(iot_http_find_header(start, end, "Content-Type", out, sizeof out));
    EXPECT_STREQ(out, "text/x");
    // Four bytes hold three characters and the closing 0. A value cut to fit still counts as
    // found.
    ASSERT_TRUE(iot_http_find_header(start, end, "Set-Cookie", out, 4));
    EXPECT_STREQ(out, "sid");
    EXPECT_FALSE(iot_http_find_header(start, end, "Transfer-Encoding", out, sizeof out));

    uint32_t value = 0;
    // Parsing stops at the first character that is not a hex digit and returns how many it used:
    // "1aF" is 3 digits, worth 256 + 160 + 15 = 431.
    EXPECT_EQ(iot_http_parse_hex("1aF;ext", 7, &value), 3);
    EXPECT_EQ(value, 0x1AFu);
    EXPECT_EQ(iot_http_parse_hex("ffffffff", 8, &value), 8);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    // Eight f digits are the most a uint32_t holds; this value is one more and is reported as -1
    // instead of wrapping to 0.
    EXPECT_EQ(iot_http_parse_hex("100000000", 9, &value), -1);
    // No digit at all gives 0 and not -1, so a caller has to check for both. The case
    // SizeLineWithoutDigits shows the client refusing such a line.
    EXPECT_EQ(iot_http_parse_hex("zz", 2, &value), 0);
}

// One reply, cut as the server sends it, with the result and the exact on_body calls it must lead
// to.
struct ResponseCase {
    const char* name;
    std::vector<std::string> pieces;  // sent 100 ms apart, so each is a read of its own
    int32_t result;
    std::vector<BodyCall> calls;
};

// Shows a case by its name alone in the test output instead of its raw bytes.
void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class HttpResponse : public ::testing::TestWithParam<ResponseCase> {};

// Runs one row of the table below. The checks at the end hold for failed rows too: status 200 and
// one header callback, since in each row the header is complete before anything goes wrong in the
// body.
TEST_P(HttpResponse, BodyPiecesReachTheCallback) {
    const ResponseCase& c = GetParam();
    // Each piece goes out once the client has handled the one before (every first piece
    // holds the header end), so that it arrives in a read of its own.
    g_callbacks = 0;
    std::vector<Step> script = {AwaitBytes()};
    for (size_t index = 0; index < c.pieces.size(); ++index) {
        script.push_back(Send(c.pieces[index]));
        // The wait after the first piece is for one callback, which the header alone provides.
        // There is no wait after the last piece, because a reply refused in its framing may bring
        // no further callback.
        if (index + 1 < c.pieces.size()) {
            script.push_back(AwaitCount(&g_callbacks, static_cast<int>(index) + 1));
        }
    }
    // The close is what ends a body without a length, and what turns a body shorter than its
    // Content-Length into IOT_E_READ.
    script.push_back(CloseConnection());
    testing::internal::CaptureStdout();
    Exchange exchange(script);
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(exchange.result, c.result) << report;
    EXPECT_EQ(exchange.collected.calls, c.calls);
    EXPECT_TRUE(exchange.collected.terminated);
    EXPECT_EQ(exchange.request.status_code, 200);
    EXPECT_EQ(exchange.collected.headers_seen, 1);
}

// Sixteen bytes, 10 in hexadecimal: the chunk whose size line arrives as "1" in one read and "0"
// in the next.
const std::string k16 = "0123456789abcdef";

// With a Content-Length, the piece that fills it is marked last: "he" and "llo" make 2 + 3 = 5. A
// chunked body, or one ended by the close, gets an empty closing call at the total offset instead,
// as its end shows only after its data. Failed rows have no call marked last, though pieces handed
// over before the fault was met stay in the list: "abc" from a chunk that runs past its size of 3.
// The size line full of zeros is worth only 5 but is refused for its length, and 1FFFFFFFF because
// it needs 33 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpResponse,
    ::testing::Values(
        ResponseCase{
            "LengthInOneRead", {std::string(kLengthHeader) + "hello"}, IOT_OK, {{"hello", 0, 1}}},
        ResponseCase{"LengthInTwoReads",
                     {std::string(kLengthHeader) + "he", "llo"},
                     IOT_OK,
                     {{"he", 0, 0}, {"llo", 2, 1}}},
        ResponseCase{"HeaderAloneThenBody", {kLengthHeader, "hello"}, IOT_OK, {{"hello", 0, 1}}},
        ResponseCase{"BytesBeyondTheLengthAreNotBody",
                     {std::string(kLengthHeader) + "helloEXTRA"},
                     IOT_OK,
                     {{"hello", 0, 1}}},
        ResponseCase{"NoLengthEndsAtTheClose",
                     {"HTTP/1.1 200 OK\r\n\r\n{\"a\"", ": 1}"},
                     IOT_OK,
                     {{"{\"a\"", 0, 0}, {": 1}", 4, 0}, {"", 8, 1}}},
        ResponseCase{"ContentLengthZeroIsAnEmptyBody",
                     {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nEXTRA"},
                     IOT_OK,
                     {{"", 0, 1}}},
        ResponseCase{"LengthBeyondWhatArrives",
                     {std::string(kLengthHeader) + "hel"},
                     IOT_E_READ,
                     {{"hel", 0, 0}}},
        ResponseCase{"OneChunk",
                     {std::string(kChunkedHeader) + "5\r\nhello\r\n0\r\n\r\n"},
                     IOT_OK,
                     {{"hello", 0, 0}, {"", 5, 1}}},
        ResponseCase{"SizeLineSplitAcrossReads",
                     {std::string(kChunkedHeader) + "1", "0\r\n" + k16 + "\r\n0\r\n\r\n"},
                     IOT_OK,
                     {{k16, 0, 0}, {"", 16, 1}}},
        ResponseCase{"ChunkSplitAcrossReads",
                     {std::string(kChunkedHeader) + "a\r\nhello", "world\r\n0\r\n\r\n"},
                     IOT_OK,
                     {{"hello", 0, 0}, {"world", 5, 0}, {"", 10, 1}}},
        ResponseCase{"TerminatingChunkAlone",
                     {std::string(kChunkedHeader) + "3\r\nabc\r\n", "0\r\n\r\n"},
                     IOT_OK,
                     {{"abc", 0, 0}, {"", 3, 1}}},
        ResponseCase{"ChunkEndSplitBetweenCrAndLf",
                     {std::string(kChunkedHeader) + "3\r\nabc\r", "\n4;x=y\r\ndefg\r\n0\r\n\r\n"},
                     IOT_OK,
                     {{"abc", 0, 0}, {"defg", 3, 0}, {"", 7, 1}}},
        ResponseCase{"SizeLineLongerThanItsBuffer",
                     {std::string(kChunkedHeader) + "000000000000000005\r\nhello\r\n0\r\n\r\n"},
                     IOT_E_RX_LENGTH,
                     {}},
        ResponseCase{"ChunkSizeOverflows",
                     {std::string(kChunkedHeader) + "1FFFFFFFF\r\nhello\r\n0\r\n\r\n"},
                     IOT_E_RX_LENGTH,
                     {}},
        ResponseCase{"SizeLineWithoutDigits",
                     {std::string(kChunkedHeader) + "zz\r\nhello\r\n"},
                     IOT_E_RX_LENGTH,
                     {}},
        ResponseCase{"ChunkDataLongerThanItsSize",
                     {std::string(kChunkedHeader) + "3\r\nabcdef\r\n0\r\n\r\n"},
                     IOT_E_RX_LENGTH,
                     {{"abc", 0, 0}}}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) { return info.param.name; });

TEST(HttpExchange, HeaderFieldsAndTheirLimits) {
    // Longer than the request's content_type can hold. Content-Length follows it in the header, so
    // the check on that field also shows that a cut value does not disturb the ones after it.
    std::string long_type(100, 't');
    Exchange exchange({AwaitBytes(),
                       Send("HTTP/1.1 201 Created\r\nSet-Cookie: sid=abc; expires=Wed, 23 Dec 2026 "
                            "10:00:00 GMT\r\nContent-Type: " +
                            long_type + "\r\nContent-Length: 2\r\n\r\nok"),
                       CloseConnection()});
    EXPECT_EQ(exchange.result, IOT_OK);
    EXPECT_EQ(exchange.request.status_code, 201);
    EXPECT_STREQ(exchange.request.set_cookie, "sid=abc; expires=Wed, 23 Dec 2026 10");
    // Only the first 31 of the 100 characters are kept, and the request still succeeds.
    EXPECT_EQ(std::string(exchange.request.content_type), long_type.substr(0, 31));
    EXPECT_EQ(exchange.request.content_length, 2);
    // A field that the reply does not have is left as an empty string.
    EXPECT_STREQ(exchange.request.transfer_encoding, "");
}

// The server holds the connection open after one chunk and sends no last chunk, so neither a close
// nor the end of the body can be what stops the request.
TEST(HttpExchange, OnBodyValueAbortsTheRequest) {
    ScriptedServer server(
        {AwaitBytes(), Send(std::string(kChunkedHeader) + "3\r\nabc\r\n"), Pause(2000)});
    Collected collected;
    collected.abort_with = 7;
    iot_http_request request{};
    // The scheme is left null here, which gives a plain connection just as "http" does in
    // Exchange.
    request.host = "127.0.0.1";
    request.port = server.port();
    request.path = "/";
    request.user_data = &collected;
    request.on_body = CollectBody;
    EXPECT_EQ(iot_http_send(&request, nullptr, 0, nullptr), 7);
    EXPECT_EQ(collected.calls.size(), 1u);
}

// With on_body null, the client returns as soon as the header is complete. The five announced
// bytes are never sent, so waiting for them would not give IOT_OK.
TEST(HttpExchange, WithoutOnBodyTheHeaderEndsTheRequest) {
    ScriptedServer server({AwaitBytes(), Send(std::string(kLengthHeader)), Pause(2000)});
    iot_http_request request{};
    request.host = "127.0.0.1";
    request.port = server.port();
    request.path = "/";
    EXPECT_EQ(iot_http_send(&request, nullptr, 0, nullptr), IOT_OK);
    EXPECT_EQ(request.status_code, 200);
    EXPECT_EQ(request.content_length, 5);
}

TEST(HttpExchange, OversizedHeaderIsRejected) {
    std::string endless = "HTTP/1.1 200 OK\r\n";
    // Whole lines are added until the text passes 60000 bytes, beyond the 51200 the client takes,
    // and no blank line ever ends the header.
    while (endless.size() < 60000) {
        endless += "X-Filler: 0123456789012345678901234567890123456789\r\n";
    }
    testing::internal::CaptureStdout();
    Exchange exchange({AwaitBytes(), Send(endless), Pause(2000)});
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(exchange.result, IOT_E_RX_LENGTH);
    EXPECT_TRUE(exchange.collected.calls.empty());
    EXPECT_NE(report.find("response header larger than 51200 bytes"), std::string::npos) << report;
}

TEST(HttpExchange, HeaderThatNeverEndsRunsOutAfterFiveSeconds) {
    // The server keeps sending header lines; the library's clock runs 10 times faster, so the
    // 5-second header phase is over in half a second.
    std::vector<Step> script = {AwaitBytes(), Send("HTTP/1.1 200 OK\r\n")};
    for (int line = 0; line < 200; ++line) {
        script.push_back(Send("X-Line: more\r\n"));
        script.push_back(Pause(10));
    }
    // Made before the exchange, so that the client's whole wait is measured on the fast clock.
    TestClock fast(TestClock::kRunning, 10);
    testing::internal::CaptureStdout();
    Exchange exchange(script);
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(exchange.result, IOT_E_READ_TIMEOUT);
    EXPECT_TRUE(exchange.collected.calls.empty());
    // The status line did arrive, but neither the callback nor status_code shows it: both depend
    // on a complete header.
    EXPECT_EQ(exchange.collected.headers_seen, 0);
    EXPECT_EQ(exchange.request.status_code, 0);
    EXPECT_NE(report.find("no complete response header within 5 s"), std::string::npos) << report;
}

TEST(HttpExchange, TransportFailures) {
    iot_http_request request{};
    request.host = "127.0.0.1";
    // Stays in scope during the request, which needs a port that refuses connections.
    loopback::ClosedPort refusing;
    request.port = refusing.port();
    request.path = "/";
    testing::internal::CaptureStdout();
    EXPECT_EQ(iot_http_send(&request, nullptr, 0, nullptr), IOT_E_TCP_CONNECT);
    testing::internal::GetCapturedStdout();

    // The server takes the request and closes without a byte of reply, which is a read error and
    // not a timeout.
    Exchange closed({AwaitBytes(), CloseConnection()});
    EXPECT_EQ(closed.result, IOT_E_READ);
    EXPECT_EQ(closed.request.status_code, 0);
}

// ---- HTTPS against a real HTTP server over TLS, with the throwaway CA ---------------------------

class HttpsTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the fixture. The outcome is kept in certs_ok_ and
    // asserted in SetUp, so each test reports a failure here as its own.
    static void SetUpTestSuite() {
        cert_dir_ = iot_test::MakeTempDir("certs");
        certs_ok_ = iot_test::MakeCertificates(cert_dir_);
    }
    static void TearDownTestSuite() { iot_test::RemoveTree(cert_dir_); }
    void SetUp() override {
        ASSERT_TRUE(certs_ok_) << "openssl could not make the test certificates";
        // Every test gets a server of its own, on a port known only once it runs, so the request
        // is filled in afterwards.
        server_ = std::make_unique<iot_test::TlsServer>(cert_dir_ + "/server.crt",
                                                        cert_dir_ + "/server.key", "http");
        ASSERT_NE(server_->port(), 0);
        request_.scheme = "https";
        request_.ca_file = ca_file_.c_str();
        request_.host = "localhost";
        request_.port = server_->port();
        request_.cookie = "jwt=token";
        request_.user_data = &collected_;
        request_.on_body = CollectBody;
    }
    // Joins the pieces, since how many reads a reply takes over TLS is not fixed. Tests compare
    // this text and look at the last call separately.
    std::string Body() const {
        std::string joined;
        for (const BodyCall& call : collected_.calls) {
            joined += call.data;
        }
        return joined;
    }

    static inline std::string cert_dir_;
    static inline bool certs_ok_ = false;
    // Set when the fixture object is built, which is after SetUpTestSuite has filled cert_dir_.
    // request_ points into this string, so it has to live as long as the request.
    const std::string ca_file_ = cert_dir_ + "/ca.crt";
    std::unique_ptr<iot_test::TlsServer> server_;
    iot_http_request request_{};
    Collected collected_;
};

TEST_F(HttpsTest, ContentLengthReply) {
    request_.path = "/length";
    EXPECT_EQ(iot_http_send(&request_, nullptr, 0, nullptr), IOT_OK);
    EXPECT_EQ(request_.status_code, 200);
    EXPECT_STREQ(request_.content_type, "application/json");
    EXPECT_STREQ(request_.set_cookie, "sid=abc; expires=Wed, 23 Dec 2026 10");
    EXPECT_EQ(Body(), "{\"code\":0,\"msg\":\"hello over tls\"}");
    ASSERT_FALSE(collected_.calls.empty());
    // Only the last call is checked for the end mark, as the pieces before it may vary.
    EXPECT_EQ(collected_.calls.back().last, 1);
}

TEST_F(HttpsTest, ChunkedReply) {
    request_.path = "/chunked";
    EXPECT_EQ(iot_http_send(&request_, nullptr, 0, nullptr), IOT_OK);
    EXPECT_EQ(request_.status_code, 200);
    EXPECT_STREQ(request_.transfer_encoding, "chunked");
    EXPECT_EQ(Body(), "{\"devices\":[1,2,3]}");
    ASSERT_FALSE(collected_.calls.empty());
    // The JSON text is 19 bytes, so the empty closing call of a chunked body stands at offset 19.
    EXPECT_EQ(collected_.calls.back(), (BodyCall{"", 19, 1}));
}

TEST_F(HttpsTest, ReplyEndedByTheClose) {
    request_.path = "/close";
    EXPECT_EQ(iot_http_send(&request_, nullptr, 0, nullptr), IOT_OK);
    EXPECT_EQ(request_.status_code, 200);
    EXPECT_EQ(Body(), "{\"devices\":[1,2,3],\"ended\":\"by the close\"}");
    // The close can be seen only after the data, so it brings a call of its own: an empty one at
    // offset 42, the length of the text.
    ASSERT_GE(collected_.calls.size(), 2u) << "the body and the close";
    EXPECT_EQ(collected_.calls.back(), (BodyCall{"", 42, 1}));
}

TEST_F(HttpsTest, PostReply) {
    request_.path = "/echo";
    const char body[] = "{\"user\":\"alice\"}";
    // The size of the array less its closing 0 gives the 16 bytes of the text.
    EXPECT_EQ(iot_http_send(&request_, body, sizeof body - 1, "application/json"), IOT_OK);
    EXPECT_EQ(request_.status_code, 200);
    // The server answers with the type, cookie and body it was sent, so this one line checks all
    // three after their way through TLS.
    EXPECT_EQ(Body(), "type=application/json;cookie=jwt=token;body={\"user\":\"alice\"}");
}

}  // namespace
