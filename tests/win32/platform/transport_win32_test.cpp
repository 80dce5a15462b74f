// The plain socket transport of the IoT layer over Winsock (under Wine here), with a Winsock
// peer on loopback: connect and its failures, the start-up count, reads that end by the timer,
// by the tail wait or by the peer, writes and their timer.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <thread>

#include "iot/iot_network.h"
#include "iot/iot_timer.h"
#include "platform/platform_net.h"
#include "winsock_listener.h"

namespace {

// The fixture holds a Winsock start of its own, apart from those the transport makes. Listener and
// peer therefore keep working when the transport disconnects and gives back its start.
class Win32Transport : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(0x0202, &data), 0);
        listener_ = ListenOnLoopback(&port_);
        ASSERT_NE(listener_, INVALID_SOCKET);
        // Only prepares the record with host, port and time-out; no connection exists until a test
        // calls connect.
        ASSERT_EQ(iot_socket_network_init(&network_, "127.0.0.1", port_, 100), IOT_OK);
    }

    void TearDown() override {
        // The transport goes first, while Winsock is still running for the close of its socket.
        network_.ops.destroy(&network_);
        if (peer_ != INVALID_SOCKET) {
            closesocket(peer_);
        }
        if (listener_ != INVALID_SOCKET) {
            closesocket(listener_);
        }
        WSACleanup();
    }

    // Null parameters mean the host and port given at init. One thread is enough: the system
    // completes the connection in the listener's queue, and accept picks it up afterwards.
    void ConnectAndAccept() {
        ASSERT_EQ(network_.ops.connect(&network_, nullptr), IOT_OK);
        peer_ = accept(listener_, nullptr, nullptr);
        ASSERT_NE(peer_, INVALID_SOCKET);
    }

    iot_network network_{};
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET peer_ = INVALID_SOCKET;
    uint16_t port_ = 0;
};

TEST_F(Win32Transport, ConnectStartsTheSocketLibraryOnceAndCloseReleasesIt) {
    int balance = platform::NetStartupBalance();
    ConnectAndAccept();
    EXPECT_GE(network_.ops.get_socket(&network_), 0);
    EXPECT_EQ(platform::NetStartupBalance(), balance + 1);
    EXPECT_EQ(network_.ops.link_check(&network_), IOT_ST_LINK_UP);
    EXPECT_EQ(network_.ops.disconnect(&network_), IOT_OK);
    EXPECT_EQ(platform::NetStartupBalance(), balance);
    EXPECT_EQ(network_.ops.get_socket(&network_), -1);
    // The MQTT client reconnects on the same record.
    closesocket(peer_);
    // Cleared before ConnectAndAccept stores the new peer, so that the closed handle is not closed
    // again in TearDown.
    peer_ = INVALID_SOCKET;
    ConnectAndAccept();
    EXPECT_EQ(platform::NetStartupBalance(), balance + 1);
}

// Each failed connect must give back the start it made, or the balance would creep up with every
// retry.
TEST_F(Win32Transport, RefusedAndUnknownHostsFailWithoutLeavingAStart) {
    int balance = platform::NetStartupBalance();
    closesocket(listener_);
    listener_ = INVALID_SOCKET;
    DWORD start = GetTickCount();
    EXPECT_EQ(network_.ops.connect(&network_, nullptr), IOT_E_TCP_CONNECT);
    EXPECT_LT(GetTickCount() - start, 2900u) << "a refusal must not wait out the 3 s";
    EXPECT_EQ(platform::NetStartupBalance(), balance);

    // Parameters passed to connect take the place of those from init, so this attempt fails on the
    // name and not on the closed port.
    iot_connect_params unknown{"no-such-host.invalid", 80, 100, 0};
    EXPECT_EQ(network_.ops.connect(&network_, &unknown), IOT_E_TCP_CONNECT);
    EXPECT_EQ(platform::NetStartupBalance(), balance);
    EXPECT_EQ(network_.ops.get_socket(&network_), -1);
}

TEST_F(Win32Transport, ReadsExactlyWhatWasAskedAndWritesEverything) {
    ConnectAndAccept();
    ASSERT_EQ(send(peer_, "hello world", 11, 0), 11);
    unsigned char buffer[16] = {};
    size_t count = 0;
    iot_timer timer;
    iot_timer_start_ms(&timer, 2000);
    // Takes 5 of the 11 bytes and must leave the rest in place. read_some then returns the
    // remaining 6, although the buffer has room for 16.
    EXPECT_EQ(network_.ops.read(&network_, buffer, 5, &timer, &count), IOT_OK);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");
    EXPECT_EQ(network_.ops.read_some(&network_, buffer, sizeof buffer, &count), IOT_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), " world");

    const unsigned char message[] = "publish";
    iot_timer_start_ms(&timer, 2000);
    EXPECT_EQ(network_.ops.write(&network_, message, 7, &timer, &count), IOT_OK);
    EXPECT_EQ(count, 7u);
    char received[8] = {};
    EXPECT_EQ(recv(peer_, received, 7, MSG_WAITALL), 7);
    EXPECT_STREQ(received, "publish");

    iot_timer expired{};  // zero-filled: already run out
    // An expired timer must stop the write before anything is sent, and the count, still 7 from
    // the write before, must be set to 0.
    EXPECT_EQ(network_.ops.write(&network_, message, 7, &expired, &count), IOT_E_WRITE_TIMEOUT);
    EXPECT_EQ(count, 0u);
}

TEST_F(Win32Transport, NothingArrivingIsAReadTimeoutWithCountZero) {
    ConnectAndAccept();
    unsigned char buffer[1];
    // Any value but 0 would do: it shows that read itself resets the count.
    size_t count = 99;
    iot_timer timer;
    iot_timer_start_ms(&timer, 150);
    EXPECT_EQ(network_.ops.read(&network_, buffer, 1, &timer, &count), IOT_E_READ_TIMEOUT);
    EXPECT_EQ(count, 0u);
}

// Four of ten bytes arrive, so read goes on past the 200 ms timer into the tail wait. The time-out
// then still reports the 4 bytes already in the buffer.
TEST_F(Win32Transport, APartialReadGetsTheTailWaitThenTimesOutWithItsCount) {
    ConnectAndAccept();
    ASSERT_EQ(send(peer_, "abcd", 4, 0), 4);
    unsigned char buffer[10];
    size_t count = 0;
    iot_timer timer;
    iot_timer_start_ms(&timer, 200);
    DWORD start = GetTickCount();
    EXPECT_EQ(network_.ops.read(&network_, buffer, 10, &timer, &count), IOT_E_READ_TIMEOUT);
    DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(count, 4u);
    EXPECT_GE(elapsed, 2500u) << "the missing bytes get about 3 more seconds";
    EXPECT_LT(elapsed, 6000u);
}

TEST_F(Win32Transport, TheTailWaitCompletesARead) {
    ConnectAndAccept();
    ASSERT_EQ(send(peer_, "abcd", 4, 0), 4);
    // The rest is sent after 600 ms, when the 200 ms timer has run out but the tail wait of about
    // 3 s has not.
    std::thread late([this] {
        Sleep(600);
        send(peer_, "efghij", 6, 0);
    });
    unsigned char buffer[10];
    size_t count = 0;
    iot_timer timer;
    iot_timer_start_ms(&timer, 200);
    // EXPECT, not ASSERT: returning here would destroy a thread that has not been joined, which
    // ends the program. The join also makes sure that the thread is done with peer_ before
    // TearDown closes it.
    EXPECT_EQ(network_.ops.read(&network_, buffer, 10, &timer, &count), IOT_OK);
    late.join();
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "abcdefghij");
}

TEST_F(Win32Transport, APeerThatClosesEndsReads) {
    ConnectAndAccept();
    closesocket(peer_);
    peer_ = INVALID_SOCKET;
    unsigned char buffer[4];
    size_t count = 0;
    iot_timer timer;
    iot_timer_start_ms(&timer, 2000);
    // The timer still has most of its 2 s left, so the end must be reported as a read error and
    // not as a time-out. The second call shows that it stays that way.
    EXPECT_EQ(network_.ops.read(&network_, buffer, 4, &timer, &count), IOT_E_READ);
    EXPECT_EQ(network_.ops.read_some(&network_, buffer, sizeof buffer, &count), IOT_E_READ);
}

}  // namespace
