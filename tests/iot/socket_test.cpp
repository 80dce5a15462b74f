/*
 * Checks the names of the status codes, then drives a socket network record through its ops table
 * against loopback peers. The fixture holds one record per test: Connect initialises and connects
 * it, the test calls read, write and the other ops, and TearDown disconnects, destroys and
 * compares the balance of socket library starts with the one SetUp took. Most peers are a
 * ScriptedServer playing its steps while the client runs, so script order and timers together
 * decide what a read or write meets. Init has to come before the other ops, and initialised_
 * records that it did.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <string>

#include "iot/iot_network.h"
#include "iot/iot_socket.h"
#include "platform/platform_net.h"
#include "socket_peer.h"
#include "support/test_clock.h"

namespace {

using iot_test::AwaitBytes;
using iot_test::CloseConnection;
using iot_test::Pause;
using iot_test::ScriptedServer;
using iot_test::Send;

// The name that log lines carry beside a status's number: the member's own name for each
// member, so that a line can be read without the header ("ret=-24 (IOT_E_HOST_CONNECT)"), and
// "unknown" for every other value. The name tells the kind the number has: 0 success, a positive
// value an outcome that is no error, a negative value an error.
TEST(StatusTest, EachStatusNameNamesOneValueOfItsKind) {
    // The literal ties the number itself to its name. The sweep below checks only prefix, spelling
    // and uniqueness, so it would not notice two error codes that swapped values.
    EXPECT_STREQ(iot_status_name(-3), "IOT_E_TCP_CONNECT");
    EXPECT_STREQ(iot_status_name(IOT_OK), "IOT_OK");
    EXPECT_STREQ(iot_status_name(-42), "unknown");  // a body callback's own abort value
    std::map<std::string, int> value_of_name;
    // Values far outside the sweep, with both ends of int: INT_MIN has no positive counterpart, so
    // a lookup that negated its argument would overflow there.
    for (int value : {INT_MIN, -1000, INT_MAX, 1000}) {
        EXPECT_STREQ(iot_status_name(value), "unknown") << value;
    }
    // A status outside -100 to 100 is not looked at here, so the range has to grow with the codes.
    for (int value = -100; value <= 100; ++value) {
        const char* name = iot_status_name(value);
        ASSERT_NE(name, nullptr) << value;
        if (std::strcmp(name, "unknown") == 0) {
            continue;
        }
        const char* kind = value == 0 ? "IOT_OK" : value > 0 ? "IOT_ST_" : "IOT_E_";
        // With position 0, rfind can match only at the start, which makes this a prefix test: 0 on
        // a match, npos otherwise.
        EXPECT_EQ(std::string(name).rfind(kind, 0), 0u) << value << " is named " << name;
        EXPECT_EQ(std::strspn(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), std::strlen(name))
            << value << " is named " << name;
        // emplace leaves an existing entry alone and returns it, so on a duplicate name the
        // message can show both values.
        auto named = value_of_name.emplace(name, value);
        EXPECT_TRUE(named.second) << name << " names both " << named.first->second << " and "
                                  << value;
    }
    // The broker's refusals (CONNACK return codes 1 to 5) read as such in a line.
    for (int refusal = IOT_E_CONNACK_PROTOCOL; refusal >= IOT_E_CONNACK_NOT_AUTHORIZED; --refusal) {
        // The codes are negative and the loop counts down, so IOT_E_CONNACK_PROTOCOL must be the
        // highest of an unbroken run. In the opposite order the loop would make no pass and check
        // nothing.
        EXPECT_EQ(std::string(iot_status_name(refusal)).rfind("IOT_E_CONNACK_", 0), 0u) << refusal;
    }
    static_assert(sizeof(iot_status) == 4, "a signed 32-bit status");
    // The size alone does not show the sign: in an unsigned type -1 would become a large positive
    // value.
    EXPECT_LT(static_cast<iot_status>(-1), 0);
}

// A plain socket record with the library's clock running fast, so that every 3-second wait of
// the transport passes in a few tens of milliseconds.
class SocketTest : public ::testing::Test {
protected:
    // Taken as a baseline instead of assuming zero, so starts already held elsewhere in the
    // process do not count against the test.
    void SetUp() override { balance_before_ = platform::NetStartupBalance(); }
    void TearDown() override {
        if (initialised_) {
            // For a test that has already disconnected this is a second call. It must not release
            // a start again, or the balance checked below would drop under the baseline.
            network_.ops.disconnect(&network_);
            network_.ops.destroy(&network_);
        }
        EXPECT_EQ(platform::NetStartupBalance(), balance_before_)
            << "every start of the socket library is released once";
    }
    iot_status Connect(const char* host, uint16_t port, uint32_t timeout_ms = 20) {
        EXPECT_EQ(iot_socket_network_init(&network_, host, port, timeout_ms), IOT_OK);
        // Set before the connect is tried, so that TearDown also cleans up after a connect that
        // fails.
        initialised_ = true;
        // Null parameters make the connect use the host and port given to init;
        // ReconnectOnTheSameRecord passes its own instead.
        return network_.ops.connect(&network_, nullptr);
    }
    static iot_timer TimerMs(uint32_t ms) {
        iot_timer timer;
        iot_timer_start_ms(&timer, ms);
        return timer;
    }

    iot_network network_{};
    bool initialised_ = false;
    int balance_before_ = 0;
};

// After a refused non-blocking connect, select reports the socket both readable and writable, so
// readiness alone does not mean success. The test wants the error, no socket left in the record
// and the refusal as the reason.
TEST_F(SocketTest, RefusedConnectFailsEvenThoughBothSetsLookReady) {
    loopback::ClosedPort closed;
    uint16_t port = closed.port();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Connect("127.0.0.1", port), IOT_E_TCP_CONNECT);
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(network_.ops.get_socket(&network_), -1);
    EXPECT_EQ(network_.connect_failure, IOT_CONNECT_FAILURE_REFUSED);
    EXPECT_EQ(report.rfind("ERROR: socket_connect L#", 0), 0u) << report;
    // A loopback refusal can come straight from connect or only later through select, so either
    // wording is accepted.
    EXPECT_TRUE(report.find("other error when select : errno=") != std::string::npos ||
                report.find("connect error : errno=") != std::string::npos)
        << report;
    EXPECT_EQ(report.back(), '\n');
}

TEST_F(SocketTest, UnresolvableHostIsReported) {
    testing::internal::CaptureStdout();
    // The top-level name "invalid" is reserved and never resolves, so the test depends on no real
    // host.
    EXPECT_EQ(Connect("no-such-host.invalid", 80), IOT_E_TCP_CONNECT);
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(network_.connect_failure, IOT_CONNECT_FAILURE_NOT_RESOLVED);
    EXPECT_NE(report.find("ERROR: socket_connect L#"), std::string::npos) << report;
    EXPECT_NE(report.find(" gethostbyname failed: no-such-host.invalid\n\n"), std::string::npos)
        << report;
}

// The one slow test: a listener whose backlog is full leaves the SYN unanswered.
TEST_F(SocketTest, ConnectGivesUpAfterThreeSecondsWithoutAnswer) {
    loopback::Listener full(0);
    // The filler has to stay open until Connect has returned, or its place in the backlog could
    // become free.
    int filler = loopback::Connect(full.port());  // takes the one place in the backlog
    ASSERT_GE(filler, 0);

    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    iot_status status = Connect("127.0.0.1", full.port());
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::string report = testing::internal::GetCapturedStdout();
    ::close(filler);
    if (status == IOT_OK) {
        GTEST_SKIP() << "this kernel answers connects beyond a full backlog";
    }
    EXPECT_EQ(status, IOT_E_TCP_CONNECT);
    EXPECT_EQ(network_.connect_failure, IOT_CONNECT_FAILURE_TIMED_OUT);
    EXPECT_NE(report.find("connect time out\n"), std::string::npos) << report;
    // The 20 ms handed to init does not shorten the connect wait. The lower bound allows 100 ms of
    // slack under 3 s; the upper one would catch the wait being run twice, which takes 6 s.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(4500));
}

TEST_F(SocketTest, ConnectedSocketIsBlockingAndExchangesBytes) {
    // The byte counts are totals for the connection: 5 for "hello", then 11 once the 6 of "again!"
    // have followed. "world" is sent only after "hello" has arrived.
    ScriptedServer server({AwaitBytes(5), Send("world"), AwaitBytes(11)});
    ASSERT_EQ(Connect("127.0.0.1", server.port()), IOT_OK);
    EXPECT_EQ(network_.connect_failure, IOT_CONNECT_FAILURE_NONE);
    int handle = network_.ops.get_socket(&network_);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(fcntl(handle, F_GETFL, 0) & O_NONBLOCK, 0);
    // Small packets in flight together go out at once, not one per round trip.
    int no_delay = 0;
    socklen_t size = sizeof no_delay;
    ASSERT_EQ(getsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
    EXPECT_NE(no_delay, 0);
    EXPECT_EQ(platform::NetStartupBalance(), balance_before_ + 1);

    iot_timer timer = TimerMs(2000);
    // A value no call here would give, so the check shows that write sets the count itself.
    size_t count = 99;
    EXPECT_EQ(network_.ops.write(&network_, reinterpret_cast<const unsigned char*>("hello"), 5,
                                 &timer, &count),
              IOT_OK);
    EXPECT_EQ(count, 5u);
    unsigned char buffer[16] = {};
    EXPECT_EQ(network_.ops.read(&network_, buffer, 5, &timer, &count), IOT_OK);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::memcmp(buffer, "world", 5), 0);

    // Zero bytes: nothing moves, success.
    EXPECT_EQ(network_.ops.read(&network_, buffer, 0, &timer, &count), IOT_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(network_.ops.write(&network_, buffer, 0, &timer, &count), IOT_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(network_.ops.link_check(&network_), IOT_ST_LINK_UP);

    // The record connects again after a disconnect.
    EXPECT_EQ(network_.ops.write(&network_, reinterpret_cast<const unsigned char*>("again!"), 6,
                                 &timer, &count),
              IOT_OK);
    EXPECT_EQ(network_.ops.disconnect(&network_), IOT_OK);
    EXPECT_EQ(network_.ops.get_socket(&network_), -1);
    // The start is released by disconnect itself, not only by destroy.
    EXPECT_EQ(platform::NetStartupBalance(), balance_before_);
    server.Stop();
    EXPECT_EQ(server.Received(), "helloagain!");
}

TEST_F(SocketTest, ReconnectOnTheSameRecord) {
    // The "1" is never read, so the '2' read later proves that nothing of the first connection is
    // left over.
    ScriptedServer first({Send("1"), CloseConnection()});
    ASSERT_EQ(Connect("127.0.0.1", first.port()), IOT_OK);
    network_.ops.disconnect(&network_);
    ScriptedServer second({Send("2"), CloseConnection()});
    iot_connect_params params{"127.0.0.1", second.port(), 20, 0};
    ASSERT_EQ(network_.ops.connect(&network_, &params), IOT_OK);
    // Parameters given to connect are written into the record, replacing the port from init.
    EXPECT_EQ(network_.port, second.port());
    unsigned char byte = 0;
    size_t count = 0;
    iot_timer timer = TimerMs(2000);
    EXPECT_EQ(network_.ops.read(&network_, &byte, 1, &timer, &count), IOT_OK);
    EXPECT_EQ(byte, '2');

    // A connect on a record that still holds a socket lets go of that socket first.
    ScriptedServer third({Send("3"), CloseConnection()});
    params.port = third.port();
    ASSERT_EQ(network_.ops.connect(&network_, &params), IOT_OK);
    // There was no disconnect before the third connect; one start above the baseline, not two,
    // shows that the earlier one was released.
    EXPECT_EQ(platform::NetStartupBalance(), balance_before_ + 1);
}

TEST_F(SocketTest, ReadRestCollectsBytesThatComeAfterTheTimer) {
    ScriptedServer server({Send("abcd"), Pause(150), Send("efghij")});
    ASSERT_EQ(Connect("127.0.0.1", server.port()), IOT_OK);
    unsigned char buffer[10] = {};
    size_t count = 0;
    iot_timer timer = TimerMs(50);  // runs out before the second piece
    // Four bytes arrive at once, the 50 ms timer runs out, and the other six come at about 150 ms.
    // That is within the 3-second wait for the rest of a begun read, so the result is success with
    // 10.
    EXPECT_EQ(network_.ops.read(&network_, buffer, 10, &timer, &count), IOT_OK);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(std::memcmp(buffer, "abcdefghij", 10), 0);
}

TEST_F(SocketTest, PartialReadTimesOutWithTheCountSoFar) {
    // The long pause keeps the connection open but silent; a close would end the read with
    // IOT_E_READ instead of a timeout.
    ScriptedServer server({Send("abcd"), Pause(5000)});
    ASSERT_EQ(Connect("127.0.0.1", server.port()), IOT_OK);
    TestClock fast(TestClock::kRunning, 100);  // the 3-second tail wait lasts 30 ms
    unsigned char buffer[10] = {};
    size_t count = 0;
    iot_timer timer = TimerMs(1000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(network_.ops.read(&network_, buffer, 10, &timer, &count), IOT_E_READ_TIMEOUT);
    // steady_clock is not sped up by the test clock, so this bound measures real time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(count, 4u);

    count = 99;
    timer = TimerMs(1000);
    EXPECT_EQ(network_.ops.read(&network_, buffer, 1, &timer, &count), IOT_E_READ_TIMEOUT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(network_.ops.read_some(&network_, buffer, sizeof buffer, &count), IOT_E_READ_TIMEOUT);
    // Cuts the 5-second pause short, since its loop checks stopping() on each turn.
    server.Stop();
}

// A read whose timer ran out before it began takes what is there and waits for nothing: not for
// the socket (the transport's own wait is 5 s here), not for the rest (the 3-second tail).
TEST_F(SocketTest, AReadWhoseTimerRanOutTakesWhatIsThereWithoutWaiting) {
    ScriptedServer server({Send("abcd"), Pause(5000)});
    ASSERT_EQ(Connect("127.0.0.1", server.port(), 5000), IOT_OK);
    unsigned char buffer[10] = {};
    size_t count = 0;
    iot_timer timer = TimerMs(2000);
    // Reading one byte with a live timer makes sure "abcd" has arrived, so the remaining three
    // bytes are there for the reads that may not wait.
    ASSERT_EQ(network_.ops.read(&network_, buffer, 1, &timer, &count), IOT_OK);
    // A zeroed timer that was never started counts as run out.
    iot_timer ran_out{};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(network_.ops.read(&network_, buffer, 10, &ran_out, &count), IOT_E_READ_TIMEOUT);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::memcmp(buffer, "bcd", 3), 0);
    EXPECT_EQ(network_.ops.read(&network_, buffer, 1, &ran_out, &count), IOT_E_READ_TIMEOUT);
    EXPECT_EQ(count, 0u);
    // Below both the 3-second tail and the 5-second socket wait, so falling into either one fails
    // the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    server.Stop();
}

TEST_F(SocketTest, PeerThatClosesEndsReads) {
    ScriptedServer server({Send("xy"), CloseConnection()});
    ASSERT_EQ(Connect("127.0.0.1", server.port()), IOT_OK);
    unsigned char buffer[8] = {};
    size_t count = 0;
    // read_some returns with what is there, 2 bytes of a possible 8, and does not wait to fill the
    // buffer.
    EXPECT_EQ(network_.ops.read_some(&network_, buffer, sizeof buffer, &count), IOT_OK);
    EXPECT_EQ(count, 2u);
    count = 77;
    iot_timer timer = TimerMs(2000);
    // The close ends the read with IOT_E_READ although the timer still has time left, which keeps
    // it apart from a timeout.
    EXPECT_EQ(network_.ops.read(&network_, buffer, 4, &timer, &count), IOT_E_READ);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(network_.closed_by_peer, 1);
    EXPECT_EQ(network_.ops.read_some(&network_, buffer, sizeof buffer, &count), IOT_E_READ);
}

TEST_F(SocketTest, WriteStopsAtTheTimer) {
    ScriptedServer server({iot_test::Hold(5000)});
    ASSERT_EQ(Connect("127.0.0.1", server.port()), IOT_OK);
    // Hold never reads, so the data has to outgrow the send and receive buffers of the connection
    // for the write to stall.
    std::string big(16 * 1024 * 1024, 'x');
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(big.data());
    size_t count = 99;

    iot_timer expired{};
    // The socket has room for 10 bytes, yet a timer that has already run out stops the write
    // before anything is sent.
    EXPECT_EQ(network_.ops.write(&network_, bytes, 10, &expired, &count), IOT_E_WRITE_TIMEOUT);
    EXPECT_EQ(count, 0u);

    iot_timer timer = TimerMs(200);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(network_.ops.write(&network_, bytes, big.size(), &timer, &count),
              IOT_E_WRITE_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    // A count strictly between zero and the full size shows that a timed-out write reports the
    // part already sent.
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, big.size());
    server.Stop();
}

// The write is the first to meet the peer's orderly close (a broker that hands the session to
// another client closes so): the record tells a close, not a failure of the link.
TEST_F(SocketTest, WriteToAClosedPeerFailsWithoutASignalAndTellsTheClose) {
    ScriptedServer server({CloseConnection()});
    ASSERT_EQ(Connect("127.0.0.1", server.port()), IOT_OK);
    // Waits until the script has ended with its close, so that no write can come before it.
    server.Join();
    std::string chunk(64 * 1024, 'y');
    iot_status status = IOT_OK;
    size_t count = 0;
    testing::internal::CaptureStdout();
    // The first write after the close can still succeed, because the kernel accepts the bytes
    // before the peer's reset comes back; hence the repeats. An unhandled SIGPIPE would end the
    // whole test process here.
    for (int attempt = 0; attempt < 50 && status == IOT_OK; ++attempt) {
        iot_timer timer = TimerMs(1000);
        status = network_.ops.write(&network_, reinterpret_cast<const unsigned char*>(chunk.data()),
                                    chunk.size(), &timer, &count);
    }
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, IOT_E_WRITE);
    EXPECT_NE(report.find("ERROR: iot_socket_write L#"), std::string::npos) << report;
    EXPECT_NE(report.find("socket send failed with error: errno="), std::string::npos) << report;
    EXPECT_EQ(network_.closed_by_peer, 1);
}

TEST_F(SocketTest, OperationsOnANeverConnectedRecord) {
    ASSERT_EQ(iot_socket_network_init(&network_, "127.0.0.1", 1, 20), IOT_OK);
    initialised_ = true;
    EXPECT_EQ(network_.ops.get_socket(&network_), -1);
    unsigned char byte = 0;
    size_t count = 0;
    iot_timer timer = TimerMs(100);
    // Without a socket the read fails at once as an error, not as a timeout.
    EXPECT_EQ(network_.ops.read(&network_, &byte, 1, &timer, &count), IOT_E_READ);
    EXPECT_EQ(network_.ops.read_some(&network_, &byte, 1, &count), IOT_E_READ);
    EXPECT_EQ(network_.ops.write(&network_, &byte, 1, &timer, &count), IOT_E_WRITE);
    // The answer is "up" even with no socket held, so link_check does not tell whether the record
    // is connected.
    EXPECT_EQ(network_.ops.link_check(&network_), IOT_ST_LINK_UP);
    EXPECT_EQ(network_.ops.disconnect(&network_), IOT_OK);
    EXPECT_EQ(network_.ops.destroy(&network_), IOT_OK);
    EXPECT_EQ(network_.context, nullptr);
    // The record is already destroyed, so TearDown must not call its ops again.
    initialised_ = false;
}

}  // namespace
