#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "iot/iot_network.h"
#include "iot/iot_tls.h"
#include "platform/platform_net.h"
#include "socket_peer.h"
#include "support/test_clock.h"
#include "tls_peer.h"

namespace {

using iot_test::TlsServer;

// Names under .invalid never resolve; one short try keeps that fast without a name server.
const bool g_fast_resolver = [] {
    return ::setenv("RES_OPTIONS", "timeout:1 attempts:1", 0) == 0;
}();

struct TlsRecord {
    iot_network network{};
    bool initialised = false;
    ~TlsRecord() {
        if (initialised) {
            network.ops.disconnect(&network);
            network.ops.destroy(&network);
        }
    }
    // ca_file: the trusted CAs' file; null: the system's.
    iot_status Connect(const char* host, uint16_t port, const std::string* ca_file = nullptr) {
        EXPECT_EQ(iot_tls_network_init(&network, host, port,
                                       ca_file != nullptr ? ca_file->c_str() : nullptr),
                  IOT_OK);
        initialised = true;
        return network.ops.connect(&network, nullptr);
    }
};

iot_timer TimerMs(uint32_t ms) {
    iot_timer timer;
    iot_timer_start_ms(&timer, ms);
    return timer;
}

class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        cert_dir_ = iot_test::MakeTempDir("certs");
        certs_ok_ = iot_test::MakeCertificates(cert_dir_);
    }
    static void TearDownTestSuite() { iot_test::RemoveTree(cert_dir_); }
    void SetUp() override {
        balance_before_ = platform::NetStartupBalance();
        if (!certs_ok_) {
            GTEST_FAIL() << "openssl could not make the test certificates";
        }
    }
    void TearDown() override {
        EXPECT_EQ(platform::NetStartupBalance(), balance_before_)
            << "every start of the socket library is released once";
    }
    static std::string Cert(const char* name) { return cert_dir_ + "/" + name; }

    const std::string ca_ =
        Cert("ca.crt");  // the throwaway CA that signed the servers' certificates
    static inline std::string cert_dir_;
    static inline bool certs_ok_ = false;
    int balance_before_ = 0;
};

TEST_F(TlsTest, UnresolvableHost) {
    TlsRecord record;
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(record.Connect("no-such-host.invalid", 443), IOT_E_UNKNOWN_HOST);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(record.network.connect_failure, IOT_CONNECT_FAILURE_NOT_RESOLVED);
    std::string report = testing::internal::GetCapturedStdout();
    // The plain record underneath reports it, once; the TLS record adds nothing to that.
    EXPECT_EQ(report.rfind("ERROR: socket_connect L#", 0), 0u) << report;
    EXPECT_NE(report.find(" gethostbyname failed: no-such-host.invalid\n"), std::string::npos)
        << report;
    EXPECT_EQ(report.find("iot_tls_connect"), std::string::npos) << report;
}

TEST_F(TlsTest, NoListener) {
    TlsRecord record;
    testing::internal::CaptureStdout();
    loopback::ClosedPort closed;
    EXPECT_EQ(record.Connect("127.0.0.1", closed.port()), IOT_E_HOST_CONNECT);
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(record.network.connect_failure, IOT_CONNECT_FAILURE_REFUSED);
    EXPECT_EQ(report.rfind("ERROR: socket_connect L#", 0), 0u) << report;
    EXPECT_EQ(record.network.ops.get_socket(&record.network), -1);
    EXPECT_EQ(platform::NetStartupBalance(), balance_before_);
}

// A listener whose backlog is full leaves the SYN unanswered: the connect gives up after its
// own wait instead of the system's minutes of retries.
TEST_F(TlsTest, HostThatNeverAnswersTheConnectFailsInTime) {
    loopback::Listener full(0);
    int filler = loopback::Connect(full.port());  // takes the one place in the backlog
    ASSERT_GE(filler, 0);

    TlsRecord record;
    ASSERT_EQ(iot_tls_network_init(&record.network, "127.0.0.1", full.port(), nullptr), IOT_OK);
    record.initialised = true;
    // Should the kernel answer after all, the handshake that nobody serves ends soon.
    iot_connect_params params{"127.0.0.1", full.port(), 500, 1};
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    std::future<iot_status> connect = std::async(std::launch::async, [&record, &params] {
        return record.network.ops.connect(&record.network, &params);
    });
    // A guard against hanging only, far above the connect's own wait.
    bool ended = connect.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) {
        // Let the system's next retry be refused so that the connect (and the test) ends.
        full.Close();
        ::close(filler);
        filler = -1;
    }
    iot_status status = connect.get();
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::string report = testing::internal::GetCapturedStdout();
    if (filler >= 0) {
        ::close(filler);
    }
    ASSERT_TRUE(ended) << "the connect was still waiting after 10 s";
    if (status == IOT_E_TLS_CONNECT) {
        GTEST_SKIP() << "this kernel answers connects beyond a full backlog";
    }
    EXPECT_EQ(status, IOT_E_HOST_CONNECT);
    EXPECT_EQ(record.network.connect_failure, IOT_CONNECT_FAILURE_TIMED_OUT);
    EXPECT_NE(report.find("connect time out\n"), std::string::npos) << report;
    char words[320];
    EXPECT_FALSE(iot_tls_failure_report(&record.network, words, sizeof words))
        << "the TCP connect's own time-out has no TLS words: " << words;
    EXPECT_GE(elapsed, std::chrono::milliseconds(2500)) << "the connect was answered at once";
    EXPECT_EQ(record.network.ops.get_socket(&record.network), -1);
}

TEST_F(TlsTest, WithoutACaFileTheSystemsAuthoritiesDoNotTrustTheTestCa) {
    TlsServer server(Cert("server.crt"), Cert("server.key"), "echo");
    ASSERT_NE(server.port(), 0);
    TlsRecord record;
    testing::internal::CaptureStdout();
    EXPECT_EQ(record.Connect("localhost", server.port()), IOT_E_TLS_CONNECT);
    testing::internal::GetCapturedStdout();
}

TEST_F(TlsTest, TrustedCaAndRightNameExchangeBytes) {
    TlsServer server(Cert("server.crt"), Cert("server.key"), "echo");
    ASSERT_NE(server.port(), 0);
    TlsRecord record;
    ASSERT_EQ(record.Connect("localhost", server.port(), &ca_), IOT_OK);
    EXPECT_GE(record.network.ops.get_socket(&record.network), 0);
    EXPECT_EQ(platform::NetStartupBalance(), balance_before_ + 1);

    iot_timer timer = TimerMs(5000);
    size_t count = 0;
    const std::string ping = "ping over tls";
    EXPECT_EQ(record.network.ops.write(&record.network,
                                       reinterpret_cast<const unsigned char*>(ping.data()),
                                       ping.size(), &timer, &count),
              IOT_OK);
    EXPECT_EQ(count, ping.size());
    unsigned char buffer[64] = {};
    EXPECT_EQ(record.network.ops.read(&record.network, buffer, 4, &timer, &count), IOT_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::memcmp(buffer, "ping", 4), 0);
    EXPECT_EQ(record.network.ops.read_some(&record.network, buffer, sizeof buffer, &count), IOT_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), " over tls");

    // A write whose timer has run out moves nothing.
    iot_timer expired{};
    EXPECT_EQ(record.network.ops.write(&record.network, buffer, 3, &expired, &count),
              IOT_E_WRITE_TIMEOUT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(record.network.ops.disconnect(&record.network), IOT_OK);
}

// The MQTT client connects, disconnects and connects again on one record, stacked on a plain
// record of its owner's: each disconnect ends the TCP connection and releases its start of the
// socket library, and the next connect makes a new one.
TEST_F(TlsTest, StackedOnAPlainRecordItConnectsAgainAfterEachDisconnect) {
    TlsServer server(Cert("server.crt"), Cert("server.key"), "echo");
    ASSERT_NE(server.port(), 0);
    iot_network tcp{};
    ASSERT_EQ(iot_socket_network_init(&tcp, "localhost", server.port(), 10), IOT_OK);
    TlsRecord record;
    ASSERT_EQ(iot_tls_network_init_on(&record.network, &tcp, ca_.c_str()), IOT_OK);
    record.initialised = true;
    EXPECT_EQ(tcp.context, nullptr) << "the TLS record owns the plain one";
    EXPECT_EQ(record.network.port, server.port());
    EXPECT_EQ(iot_tls_network_init_on(&record.network, &tcp, ca_.c_str()), IOT_E_NULL_ARG);

    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(record.network.ops.connect(&record.network, nullptr), IOT_OK) << round;
        EXPECT_EQ(platform::NetStartupBalance(), balance_before_ + 1);
        iot_timer timer = TimerMs(5000);
        size_t count = 0;
        unsigned char buffer[8] = {};
        ASSERT_EQ(record.network.ops.write(&record.network,
                                           reinterpret_cast<const unsigned char*>("again"), 5,
                                           &timer, &count),
                  IOT_OK);
        EXPECT_EQ(record.network.ops.read(&record.network, buffer, 5, &timer, &count), IOT_OK);
        EXPECT_EQ(std::memcmp(buffer, "again", 5), 0);
        EXPECT_EQ(record.network.ops.disconnect(&record.network), IOT_OK);
        EXPECT_EQ(record.network.ops.get_socket(&record.network), -1);
        EXPECT_EQ(platform::NetStartupBalance(), balance_before_);
    }
}

// A connect parameter cannot turn verification off: an untrusted server is refused all the same.
TEST_F(TlsTest, VerificationCannotBeSwitchedOff) {
    TlsServer server(Cert("server.crt"), Cert("server.key"), "echo");
    TlsRecord record;
    const std::string other = Cert("other_ca.crt");
    ASSERT_EQ(iot_tls_network_init(&record.network, "localhost", server.port(), other.c_str()),
              IOT_OK);
    record.initialised = true;
    iot_connect_params params{"localhost", server.port(), 10000, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(record.network.ops.connect(&record.network, &params), IOT_E_TLS_CONNECT);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(record.network.connect_failure, IOT_CONNECT_FAILURE_CERTIFICATE);
}

// The refusals of the TLS policy (untrusted, expired, wrong name, old versions, suites without
// forward secrecy, a plain server, a mute one) are the table of tls_policy.py, run on both back
// ends; here the reports and the reason as the owner reads them.

// A CA file that cannot be loaded is a local fault: the connect fails before it reaches the
// server, and says which file and why.
TEST_F(TlsTest, UnloadableCaFileFailsBeforeAnythingIsContacted) {
    loopback::Listener server;
    const std::string garbage = cert_dir_ + "/garbage.pem";
    iot_test::WriteFile(garbage, "not a certificate\n");
    for (const std::string& name : {std::string("/nonexistent/ca.pem"), garbage}) {
        TlsRecord record;
        testing::internal::CaptureStdout();
        EXPECT_EQ(record.Connect("localhost", server.port(), &name), IOT_E_TLS_CONNECT) << name;
        std::string report = testing::internal::GetCapturedStdout();
        EXPECT_NE(report.find("trusted CA certificates not loaded: CA file " + name + ": "),
                  std::string::npos)
            << report;
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
        EXPECT_EQ(record.network.connect_failure, IOT_CONNECT_FAILURE_CA_FILE);
        char failure[320];
        ASSERT_TRUE(iot_tls_failure_report(&record.network, failure, sizeof failure));
        EXPECT_EQ(std::string(failure).find("CA file " + name + ": "), 0u) << failure;
    }
    EXPECT_EQ(server.Accept(0), -1) << "the server was contacted";
}

// A peer that does not speak TLS (a plain HTTP port, say) fails the handshake, in the back
// end's words, on one report line.
TEST_F(TlsTest, PlainPeerFailsTheHandshake) {
    iot_test::ScriptedServer server({iot_test::AwaitBytes(1),
                                     iot_test::Send("HTTP/1.0 400 Bad Request\r\n\r\n"),
                                     iot_test::CloseConnection()});
    TlsRecord record;
    testing::internal::CaptureStdout();
    EXPECT_EQ(record.Connect("localhost", server.port(), &ca_), IOT_E_TLS_CONNECT);
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(record.network.connect_failure, IOT_CONNECT_FAILURE_HANDSHAKE);
    char failure[320];
    ASSERT_TRUE(iot_tls_failure_report(&record.network, failure, sizeof failure));
    EXPECT_NE(failure[0], '\0');
    EXPECT_EQ(report.rfind("ERROR: handshake_refused L#", 0), 0u) << report;
    EXPECT_NE(report.find("TLS handshake with localhost:" + std::to_string(server.port()) +
                          " failed: " + failure + "\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
}

// A server that takes the connection and never answers the handshake: the handshake's one
// deadline ends it, and the reason says it timed out (no word of a peer that speaks no TLS).
TEST_F(TlsTest, MuteServerTimesTheHandshakeOut) {
    TlsServer server(Cert("server.crt"), Cert("server.key"), "mute");
    TlsRecord record;
    ASSERT_EQ(iot_tls_network_init(&record.network, "localhost", server.port(), ca_.c_str()),
              IOT_OK);
    record.initialised = true;
    TestClock fast(TestClock::kRunning, 50);  // the 10 s deadline in 200 ms
    testing::internal::CaptureStdout();
    EXPECT_EQ(record.network.ops.connect(&record.network, nullptr), IOT_E_TLS_CONNECT);
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(record.network.connect_failure, IOT_CONNECT_FAILURE_TIMED_OUT);
    char failure[320];
    ASSERT_TRUE(iot_tls_failure_report(&record.network, failure, sizeof failure));
    EXPECT_STREQ(failure, "no answer to the TLS handshake within 10 s");
    EXPECT_NE(report.find("timed out: no answer to the TLS handshake within 10 s\n"),
              std::string::npos)
        << report;
}

// An owner that shuts down (a disconnect while a reconnection waits for a silent broker) sets
// the record's stop flag: a connect that waits, for the TCP connection (a listener whose backlog
// is full) or for the server's handshake (a server that takes the connection and says nothing),
// ends within a moment as timed out instead of waiting out 3 or 10 s.
TEST_F(TlsTest, TheOwnersStopEndsAConnectThatWaits) {
    TlsServer mute(Cert("server.crt"), Cert("server.key"), "mute");
    loopback::Listener full(0);
    int filler = loopback::Connect(full.port());  // takes the one place in the backlog
    ASSERT_GE(filler, 0);
    const struct {
        const char* name;
        uint16_t port;
    } cases[] = {{"TCP connect", full.port()}, {"TLS handshake", mute.port()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsRecord record;
        ASSERT_EQ(iot_tls_network_init(&record.network, "127.0.0.1", c.port, ca_.c_str()), IOT_OK);
        record.initialised = true;
        std::atomic<int32_t> stop{0};
        record.network.stop = &stop;
        testing::internal::CaptureStdout();
        auto start = std::chrono::steady_clock::now();
        std::future<iot_status> connect = std::async(std::launch::async, [&record] {
            return record.network.ops.connect(&record.network, nullptr);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = 1;
        bool ended = connect.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
        auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(ended) << "the connect was still waiting after 15 s";
        iot_status status = connect.get();
        testing::internal::GetCapturedStdout();
        EXPECT_NE(status, IOT_OK);
        EXPECT_EQ(record.network.connect_failure, IOT_CONNECT_FAILURE_TIMED_OUT);
        EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
    }
    ::close(filler);
}

TEST_F(TlsTest, SilentServerEndsReadsInTime) {
    TlsServer server(Cert("server.crt"), Cert("server.key"), "silent");
    TlsRecord record;
    ASSERT_EQ(record.Connect("localhost", server.port(), &ca_), IOT_OK);
    TestClock fast(TestClock::kRunning, 50);  // 3 s of library time in 60 ms
    unsigned char buffer[16];
    size_t count = 99;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(record.network.ops.read_some(&record.network, buffer, sizeof buffer, &count),
              IOT_E_READ_TIMEOUT);
    iot_timer timer = TimerMs(1000);
    EXPECT_EQ(record.network.ops.read(&record.network, buffer, 1, &timer, &count),
              IOT_E_READ_TIMEOUT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(record.network.closed_by_peer, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// As over plain TCP, a read cut short says how much came: a reader that has taken a packet's
// first bytes must know it, or it falls out of step with the stream.
TEST_F(TlsTest, PartialReadTimesOutWithTheCountSoFar) {
    TlsServer server(Cert("server.crt"), Cert("server.key"), "echo");
    TlsRecord record;
    ASSERT_EQ(record.Connect("localhost", server.port(), &ca_), IOT_OK);
    iot_timer timer = TimerMs(5000);
    size_t count = 0;
    ASSERT_EQ(
        record.network.ops.write(&record.network, reinterpret_cast<const unsigned char*>("abcd"), 4,
                                 &timer, &count),
        IOT_OK);
    TestClock fast(TestClock::kRunning, 50);
    unsigned char buffer[10] = {};
    count = 99;
    timer = TimerMs(2000);
    EXPECT_EQ(record.network.ops.read(&record.network, buffer, 10, &timer, &count),
              IOT_E_READ_TIMEOUT);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::memcmp(buffer, "abcd", 4), 0);
}

// The server's last handshake message and two records come in one TCP segment: the transport
// takes them from the socket in one receive, and must hand both records out although the
// socket has nothing more to tell, the second also to a read whose timer has run out.
TEST_F(TlsTest, RecordsAlreadyReceivedAreReadWithoutWaitingForTheSocket) {
    TlsServer server(Cert("server.crt"), Cert("server.key"), "records");
    TlsRecord record;
    ASSERT_EQ(record.Connect("localhost", server.port(), &ca_), IOT_OK);
    unsigned char buffer[8] = {};
    size_t count = 0;
    iot_timer timer = TimerMs(3000);
    ASSERT_EQ(record.network.ops.read(&record.network, buffer, 5, &timer, &count), IOT_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "first");
    iot_timer expired{};
    ASSERT_EQ(record.network.ops.read(&record.network, buffer, 6, &expired, &count), IOT_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "second");
}

// 200,000 bytes in records of 16 KiB, taken from the socket in receives that cut records
// anywhere and read out in pieces that line up with neither: every byte, in order.
TEST_F(TlsTest, LongStreamReadsBackWholeInPiecesOfAnySize) {
    TlsServer server(Cert("server.crt"), Cert("server.key"), "stream");
    TlsRecord record;
    ASSERT_EQ(record.Connect("localhost", server.port(), &ca_), IOT_OK);
    constexpr size_t kLength = 200000;  // the server's STREAM_LENGTH
    std::vector<unsigned char> got;
    unsigned char piece[7777];
    for (size_t step = 0; got.size() < kLength; ++step) {
        size_t want = std::min(sizeof piece - step % 3 * 1000, kLength - got.size());
        size_t count = 0;
        iot_timer timer = TimerMs(5000);
        iot_status status =
            step % 2 == 0 ? record.network.ops.read(&record.network, piece, want, &timer, &count)
                          : record.network.ops.read_some(&record.network, piece, want, &count);
        ASSERT_EQ(status, IOT_OK) << "after " << got.size() << " bytes";
        got.insert(got.end(), piece, piece + count);
    }
    for (size_t i = 0; i < kLength; ++i) {
        ASSERT_EQ(got[i], static_cast<unsigned char>((i * 7 + i / 251) % 256)) << "byte " << i;
    }
}

TEST_F(TlsTest, PeerThatClosesEndsReads) {
    TlsServer server(Cert("server.crt"), Cert("server.key"), "close");
    TlsRecord record;
    ASSERT_EQ(record.Connect("localhost", server.port(), &ca_), IOT_OK);
    unsigned char buffer[16];
    size_t count = 0;
    iot_timer timer = TimerMs(3000);
    EXPECT_EQ(record.network.ops.read(&record.network, buffer, 3, &timer, &count), IOT_OK);
    EXPECT_EQ(std::memcmp(buffer, "bye", 3), 0);
    EXPECT_EQ(record.network.ops.read_some(&record.network, buffer, sizeof buffer, &count),
              IOT_E_READ);
    EXPECT_EQ(record.network.ops.read(&record.network, buffer, 1, &timer, &count), IOT_E_READ);

    // Writing to the closed peer fails (it must not raise a broken-pipe signal).
    std::string chunk(16 * 1024, 'z');
    iot_status status = IOT_OK;
    testing::internal::CaptureStdout();
    for (int attempt = 0; attempt < 50 && status == IOT_OK; ++attempt) {
        timer = TimerMs(1000);
        status = record.network.ops.write(&record.network,
                                          reinterpret_cast<const unsigned char*>(chunk.data()),
                                          chunk.size(), &timer, &count);
        platform::SleepMillis(5);
    }
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, IOT_E_WRITE);
    EXPECT_NE(report.find("ERROR: iot_tls_write L#"), std::string::npos) << report;
    EXPECT_EQ(record.network.closed_by_peer, 1);
    EXPECT_EQ(record.network.ops.disconnect(&record.network), IOT_OK);
}

}  // namespace
