// The read contract of iot_network.h, played on every variant with the same three peers: one
// that sends "abcd" and falls silent, one that sends "bye" and ends the stream, one that never
// sends. Plain TCP and TLS meet real loopback peers (a scripted TCP server, the Python TLS
// server); the in-memory transport plays them from its script.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "iot/iot_network.h"
#include "socket_peer.h"
#include "support/memory_network.h"
#include "support/test_clock.h"
#include "tls_peer.h"

namespace {

using iot_test::ScriptedServer;
using iot_test::TlsServer;

// What the peer does once connected: sends "abcd" and stays open, sends "bye" and ends the stream,
// or stays open without a byte. Each Connection subclass translates these into its own transport's
// terms, so a new value needs a case in all three constructors; each of them treats a value it
// does not name as kSilent.
enum class Peer { kFallsSilent, kCloses, kSilent };

iot_timer TimerMs(uint32_t ms) {
    iot_timer timer;
    iot_timer_start_ms(&timer, ms);
    return timer;
}

// A connected record of one variant with its peer. Peers that echo get "abcd" written first.
class Connection {
public:
    // Virtual because Make hands the derived objects out as unique_ptr<Connection>.
    virtual ~Connection() {
        if (ready_) {
            network.ops.disconnect(&network);
            network.ops.destroy(&network);
        }
    }
    iot_network network{};

protected:
    // Connects through the ops table, so the subclass must have initialised network first. With
    // write_abcd it also sends the four bytes that an echo server returns, which makes that server
    // look like one that sends "abcd" by itself. False means that the connect or the write failed.
    bool ConnectAndPrime(bool write_abcd) {
        // Set before the connect, so that a record whose connect fails is still disconnected and
        // destroyed.
        ready_ = true;
        if (network.ops.connect(&network, nullptr) != IOT_OK) {
            return false;
        }
        if (!write_abcd) {
            return true;
        }
        iot_timer timer = TimerMs(5000);
        size_t written = 0;
        return network.ops.write(&network, reinterpret_cast<const unsigned char*>("abcd"), 4,
                                 &timer, &written) == IOT_OK;
    }
    bool ready_ = false;
};

class MemoryConnection : public Connection {
public:
    explicit MemoryConnection(Peer peer) {
        // Without a QueueClose the script just runs dry after "abcd", which stands for silence;
        // kSilent queues nothing at all.
        if (peer == Peer::kFallsSilent) {
            memory_.Queue("abcd");
        } else if (peer == Peer::kCloses) {
            memory_.Queue("bye");
            memory_.QueueClose();
        }
        memory_.Init(&network);
        ok = ConnectAndPrime(false);
    }
    bool ok = false;

private:
    iot_memory::MemoryNetwork memory_;
};

class TcpConnection : public Connection {
public:
    explicit TcpConnection(Peer peer)
        : server_(peer == Peer::kFallsSilent
                      ? std::vector<iot_test::Step>{iot_test::Send("abcd"), iot_test::Pause(5000)}
                  : peer == Peer::kCloses ? std::vector<iot_test::Step>{iot_test::Send("bye"),
                                                                        iot_test::CloseConnection()}
                                          : std::vector<iot_test::Step>{iot_test::Pause(5000)}) {
        iot_socket_network_init(&network, "127.0.0.1", server_.port(), 20);
        ok = ConnectAndPrime(false);
    }
    // Runs before the base destructor, so the server is told to stop while the client's record has
    // not yet been disconnected.
    ~TcpConnection() override { server_.Stop(); }
    bool ok = false;

private:
    ScriptedServer server_;
};

class TlsConnection : public Connection {
public:
    // The TLS server has no mode that sends "abcd" unasked, so kFallsSilent uses "echo" and has
    // ConnectAndPrime write the bytes; the other two modes need no priming.
    TlsConnection(Peer peer, const std::string& dir)
        : ca_(dir + "/ca.crt"),
          server_(dir + "/server.crt", dir + "/server.key",
                  peer == Peer::kFallsSilent ? "echo"
                  : peer == Peer::kCloses    ? "close"
                                             : "silent") {
        iot_tls_network_init(&network, "localhost", server_.port(), ca_.c_str());
        ok = ConnectAndPrime(peer == Peer::kFallsSilent);
    }
    bool ok = false;

private:
    std::string ca_;
    TlsServer server_;
};

class TransportContractTest : public ::testing::TestWithParam<const char*> {
protected:
    // The certificates are made once for all variants. A failure is only remembered here and
    // checked in Make's TLS branch, so the memory and tcp variants can still pass without them.
    static void SetUpTestSuite() {
        cert_dir_ = iot_test::MakeTempDir("contract");
        certs_ok_ = iot_test::MakeCertificates(cert_dir_);
    }
    static void TearDownTestSuite() { iot_test::RemoveTree(cert_dir_); }

    // Any parameter other than "memory" and "tcp" gets the TLS variant. The ok flag belongs to
    // each subclass, not to Connection, so it is checked before the pointer is converted to the
    // base type.
    std::unique_ptr<Connection> Make(Peer peer) {
        std::string variant = GetParam();
        if (variant == "memory") {
            auto made = std::make_unique<MemoryConnection>(peer);
            EXPECT_TRUE(made->ok);
            return made;
        }
        if (variant == "tcp") {
            auto made = std::make_unique<TcpConnection>(peer);
            EXPECT_TRUE(made->ok);
            return made;
        }
        EXPECT_TRUE(certs_ok_);
        auto made = std::make_unique<TlsConnection>(peer, cert_dir_);
        EXPECT_TRUE(made->ok);
        return made;
    }

    static inline std::string cert_dir_;
    static inline bool certs_ok_ = false;
};

TEST_P(TransportContractTest, TheCountIsWhatCameOnSuccessTimeOutAndClose) {
    TestClock fast(TestClock::kRunning, 50);  // the 3-second waits pass in tens of milliseconds
    unsigned char buffer[16] = {};
    // 99 is a count that no read here can return, so a later 0, 2 or 3 proves that the call itself
    // set it, also when it failed.
    size_t count = 99;

    {
        // Each peer has its own scope, so its connection is torn down before the next one is made.
        auto connection = Make(Peer::kFallsSilent);
        iot_network& network = connection->network;
        // Ties the parameter strings to the names the transports give themselves, and shows that
        // Make built the variant asked for.
        EXPECT_STREQ(network.name, GetParam());
        iot_timer timer = TimerMs(100000);
        EXPECT_EQ(network.ops.read(&network, buffer, 2, &timer, &count), IOT_OK);
        EXPECT_EQ(count, 2u);
        // Asking for 10 bytes when only "cd" is left forces the time-out: 500 ms of library time,
        // about 10 ms of real time at 50 times the speed.
        timer = TimerMs(500);
        EXPECT_EQ(network.ops.read(&network, buffer, 10, &timer, &count), IOT_E_READ_TIMEOUT);
        EXPECT_EQ(count, 2u) << "the rest of abcd, then silence";
        EXPECT_EQ(std::memcmp(buffer, "cd", 2), 0);
        count = 99;
        EXPECT_EQ(network.ops.read_some(&network, buffer, sizeof buffer, &count),
                  IOT_E_READ_TIMEOUT);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(network.closed_by_peer, 0);
    }
    {
        auto connection = Make(Peer::kCloses);
        iot_network& network = connection->network;
        iot_timer timer = TimerMs(100000);  // the close ends the read, not the timer
        count = 99;
        EXPECT_EQ(network.ops.read(&network, buffer, 10, &timer, &count), IOT_E_READ);
        EXPECT_EQ(count, 3u) << "what came before the end";
        EXPECT_EQ(std::memcmp(buffer, "bye", 3), 0);
        EXPECT_EQ(network.closed_by_peer, 1);
        // A second read after the end must report the end again, with no bytes, rather than a
        // time-out or the earlier count of 3.
        count = 99;
        EXPECT_EQ(network.ops.read_some(&network, buffer, sizeof buffer, &count), IOT_E_READ);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(network.closed_by_peer, 1);
    }
    {
        auto connection = Make(Peer::kSilent);
        iot_network& network = connection->network;
        iot_timer timer = TimerMs(300);
        count = 99;
        EXPECT_EQ(network.ops.read(&network, buffer, 1, &timer, &count), IOT_E_READ_TIMEOUT);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(network.closed_by_peer, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryVariant, TransportContractTest,
                         ::testing::Values("memory", "tcp", "tls"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // The parameter becomes the test name's suffix, where GoogleTest
                             // accepts only letters, digits and underscores, and no duplicates.
                             return std::string(info.param);
                         });

}  // namespace
