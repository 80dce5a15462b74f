// The delay proxy between a client and a target on loopback: the delay each way, order and
// bytes kept through a small hold limit, back-pressure, and each way of breaking the path.
#include "delay_proxy.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using delayproxy::DelayProxy;

int64_t MillisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What one recv gives within timeout_ms: the count, 0 for an orderly end, -errno for an error,
// or -ETIMEDOUT when nothing came.
int RecvOnce(int fd, unsigned char* buffer, size_t size, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) {
        return -ETIMEDOUT;
    }
    ssize_t got = ::recv(fd, buffer, size, 0);
    return got < 0 ? -errno : static_cast<int>(got);
}

// A proxy in front of a listener of the test's, and one connection through it: client is the
// test's end at the proxy, server the end the target accepted.
class ProxyTest : public ::testing::Test {
protected:
    void Open(uint32_t rtt_ms, size_t hold_limit = 1 << 20) {
        DelayProxy::Options options;
        options.target_port = target_.port();
        options.rtt_ms = rtt_ms;
        options.hold_limit = hold_limit;
        proxy_ = std::make_unique<DelayProxy>(options);
        ASSERT_TRUE(proxy_->Start()) << proxy_->error();
        Connect(&client_, &server_);
    }
    void Connect(int* client, int* server) {
        *client = loopback::Connect(proxy_->port());
        ASSERT_GE(*client, 0);
        *server = target_.Accept(3000);
        ASSERT_GE(*server, 0);
    }
    void TearDown() override {
        proxy_.reset();
        for (int fd : {client_, server_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    loopback::Listener target_;
    std::unique_ptr<DelayProxy> proxy_;
    int client_ = -1;
    int server_ = -1;
};

TEST_F(ProxyTest, EachDirectionTakesHalfTheRoundTrip) {
    Open(80);
    unsigned char byte = 'a';
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(loopback::SendAll(client_, &byte, 1));
    ASSERT_TRUE(loopback::RecvExactly(server_, &byte, 1, 3000));
    const int64_t there_ms = MillisSince(start);
    ASSERT_TRUE(loopback::SendAll(server_, &byte, 1));
    ASSERT_TRUE(loopback::RecvExactly(client_, &byte, 1, 3000));
    const int64_t back_ms = MillisSince(start);
    EXPECT_GE(there_ms, 40);
    EXPECT_GE(back_ms, 80);
    EXPECT_LT(back_ms, 80 + 1000);  // held once each way, not again and again

    // A new round trip holds what is read from then on.
    proxy_->SetRtt(0);
    EXPECT_EQ(proxy_->rtt_ms(), 0u);
    start = Clock::now();
    ASSERT_TRUE(loopback::SendAll(client_, &byte, 1));
    ASSERT_TRUE(loopback::RecvExactly(server_, &byte, 1, 3000));
    EXPECT_LT(MillisSince(start), 40);
}

TEST_F(ProxyTest, AChunkNeverOvertakesTheOneBeforeItWhenTheRoundTripShrinks) {
    Open(300);
    ASSERT_TRUE(loopback::SendAll(client_, "first", 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // read as a chunk of its own
    proxy_->SetRtt(0);
    ASSERT_TRUE(loopback::SendAll(client_, "second", 6));
    unsigned char got[11];
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(loopback::RecvExactly(server_, got, sizeof got, 3000));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), sizeof got), "firstsecond");
    EXPECT_GE(MillisSince(start), 100);  // "second" waited behind "first"
}

// Megabytes both ways through a hold limit far smaller than the stream, with a round trip: every
// byte arrives in order, and no direction ever held more than its limit.
TEST_F(ProxyTest, KeepsEveryByteInOrderWithinItsHoldLimit) {
    constexpr size_t kHold = 16 * 1024;
    constexpr size_t kTotal = 4 * 1024 * 1024;
    Open(4, kHold);
    std::vector<unsigned char> sent(kTotal);
    for (size_t index = 0; index < kTotal; ++index) {
        sent[index] = static_cast<unsigned char>(index * 7 + index / 251);
    }
    // The target echoes everything back; the test's thread writes and reads the echo.
    std::thread echo([this] {
        std::vector<unsigned char> piece(65536);
        size_t echoed = 0;
        while (echoed < kTotal) {
            int got = RecvOnce(server_, piece.data(), piece.size(), 5000);
            if (got <= 0 || !loopback::SendAll(server_, piece.data(), static_cast<size_t>(got))) {
                return;
            }
            echoed += static_cast<size_t>(got);
        }
    });
    std::thread writer([this, &sent] { loopback::SendAll(client_, sent.data(), sent.size()); });
    std::vector<unsigned char> back(kTotal);
    EXPECT_TRUE(loopback::RecvExactly(client_, back.data(), back.size(), 60000));
    writer.join();
    echo.join();
    EXPECT_TRUE(back == sent);
    // The proxy counts a write once it returned, which may be after the client read it.
    EXPECT_TRUE(loopback::WaitFor([this] { return proxy_->Stats().bytes_down == kTotal; }));
    EXPECT_EQ(proxy_->Stats().bytes_up, kTotal);
    EXPECT_LE(proxy_->Stats().most_held, kHold);
}

// A target that reads nothing: the client's writes come to a stop once the proxy holds its limit
// and the systems' buffers are full, instead of the proxy taking in all it is given.
TEST_F(ProxyTest, StopsReadingWhenItHoldsItsLimit) {
    constexpr size_t kHold = 64 * 1024;
    Open(0, kHold);
    ASSERT_EQ(::fcntl(client_, F_SETFL, ::fcntl(client_, F_GETFL) | O_NONBLOCK), 0);
    std::vector<unsigned char> piece(65536, 'x');
    size_t written = 0;
    constexpr size_t kOffered = 256u * 1024 * 1024;
    Clock::time_point last_progress = Clock::now();
    while (written < kOffered && MillisSince(last_progress) < 500) {
        ssize_t count = ::send(client_, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (count > 0) {
            written += static_cast<size_t>(count);
            last_progress = Clock::now();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_LT(written, kOffered);
    EXPECT_LE(proxy_->Stats().most_held, kHold);
    EXPECT_EQ(proxy_->Stats().most_held, kHold);  // it did fill up to the limit
}

TEST_F(ProxyTest, ResetAllResetsBothPeersAndLetsNewConnectionsThrough) {
    Open(10);
    EXPECT_EQ(proxy_->ResetAll(), 1u);
    unsigned char buffer[16];
    EXPECT_EQ(RecvOnce(client_, buffer, sizeof buffer, 3000), -ECONNRESET);
    EXPECT_EQ(RecvOnce(server_, buffer, sizeof buffer, 3000), -ECONNRESET);
    EXPECT_EQ(proxy_->Stats().resets, 1u);

    int client = -1, server = -1;
    Connect(&client, &server);
    ASSERT_TRUE(loopback::SendAll(client, "again", 5));
    EXPECT_TRUE(loopback::RecvExactly(server, buffer, 5, 3000));
    ::close(client);
    ::close(server);
}

TEST_F(ProxyTest, CloseAllEndsBothSidesInOrder) {
    Open(10);
    EXPECT_EQ(proxy_->CloseAll(), 1u);
    unsigned char buffer[16];
    EXPECT_EQ(RecvOnce(client_, buffer, sizeof buffer, 3000), 0);
    EXPECT_EQ(RecvOnce(server_, buffer, sizeof buffer, 3000), 0);
    EXPECT_EQ(proxy_->Stats().resets, 0u);
}

// A peer's own end and its own reset travel like data: behind what it sent before.
TEST_F(ProxyTest, APeersEndAndResetReachTheOtherPeerAfterItsData) {
    Open(40);
    ASSERT_TRUE(loopback::SendAll(client_, "bye", 3));
    ::shutdown(client_, SHUT_WR);
    unsigned char buffer[16];
    ASSERT_TRUE(loopback::RecvExactly(server_, buffer, 3, 3000));
    EXPECT_EQ(RecvOnce(server_, buffer, sizeof buffer, 3000), 0);
    // Half closed: the other direction still carries data.
    ASSERT_TRUE(loopback::SendAll(server_, "late", 4));
    EXPECT_TRUE(loopback::RecvExactly(client_, buffer, 4, 3000));

    int client = -1, server = -1;
    Connect(&client, &server);
    linger abort_close{1, 0};
    ::setsockopt(server, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    ::close(server);
    EXPECT_EQ(RecvOnce(client, buffer, sizeof buffer, 3000), -ECONNRESET);
    ::close(client);
}

TEST_F(ProxyTest, ABlackHoleHoldsEverythingWithoutClosing) {
    Open(0);
    proxy_->BlackHole(400);
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(loopback::SendAll(client_, "held", 4));
    ASSERT_TRUE(loopback::SendAll(server_, "back", 4));
    unsigned char buffer[4];
    EXPECT_EQ(RecvOnce(server_, buffer, sizeof buffer, 200), -ETIMEDOUT);
    // A connection made in the hole is not served either, until it ends.
    int late = loopback::Connect(proxy_->port());
    ASSERT_GE(late, 0);
    EXPECT_LT(target_.Accept(50), 0);
    ASSERT_TRUE(loopback::RecvExactly(server_, buffer, 4, 3000));
    EXPECT_GE(MillisSince(start), 350);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "held");
    ASSERT_TRUE(loopback::RecvExactly(client_, buffer, 4, 3000));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "back");
    int late_server = target_.Accept(3000);
    EXPECT_GE(late_server, 0);
    ::close(late);
    ::close(late_server);

    // A client that gave up in the hole never reaches the target: its CONNECT, say, is not
    // delivered after the hole, as no SYN of it ever came through.
    proxy_->BlackHole(300);
    int gave_up = loopback::Connect(proxy_->port());
    ASSERT_GE(gave_up, 0);
    ASSERT_TRUE(loopback::SendAll(gave_up, "stale", 5));
    ::close(gave_up);
    EXPECT_TRUE(loopback::WaitFor([this] { return proxy_->Stats().abandoned == 1; }));
    EXPECT_LT(target_.Accept(100), 0);
}

TEST_F(ProxyTest, ARefusalTurnsNewConnectionsAwayAndKeepsTheOpenOnes) {
    Open(0);
    proxy_->Refuse(60000);
    EXPECT_LT(loopback::Connect(proxy_->port()), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    ASSERT_TRUE(loopback::SendAll(client_, "open", 4));
    unsigned char buffer[4];
    EXPECT_TRUE(loopback::RecvExactly(server_, buffer, 4, 3000));

    proxy_->Refuse(0);  // ends it
    int client = -1, server = -1;
    Connect(&client, &server);
    ::close(client);
    ::close(server);

    // A timed refusal ends by itself.
    proxy_->Refuse(100);
    EXPECT_LT(loopback::Connect(proxy_->port()), 0);
    EXPECT_TRUE(loopback::WaitFor([this] { return loopback::Accepts(proxy_->port()); }, 3000));
}

TEST(DelayProxy, AClientOfATargetThatRefusesIsReset) {
    DelayProxy::Options options;
    options.target_port = loopback::FreePort();
    DelayProxy proxy(options);
    ASSERT_TRUE(proxy.Start());
    int client = loopback::Connect(proxy.port());
    ASSERT_GE(client, 0);
    unsigned char buffer[4];
    int got = RecvOnce(client, buffer, sizeof buffer, 3000);
    EXPECT_TRUE(got == -ECONNRESET || got == 0) << got;
    EXPECT_TRUE(loopback::WaitFor([&proxy] { return proxy.Stats().failed == 1; }));
    EXPECT_EQ(proxy.Stats().open, 0u);
    ::close(client);
}

TEST(DelayProxy, CommandLines) {
    loopback::Listener target;
    DelayProxy::Options options;
    options.target_port = target.port();
    DelayProxy proxy(options);
    ASSERT_TRUE(proxy.Start());
    struct Case {
        const char* line;
        const char* answer;  // the answer's start
    };
    const Case cases[] = {
        {"rtt 120", "ok rtt 120 ms"},
        {"blackhole 0.25", "ok blackhole 250 ms"},
        {"blackhole 0", "ok blackhole 0 ms"},
        {"refuse 0", "ok refuse 0 ms"},
        {"reset", "ok reset 0 connections"},
        {"close", "ok closed 0 connections"},
        {"stats",
         "ok accepted 0 open 0 failed 0 resets 0 abandoned 0 up 0 down 0 most_held 0 rtt 120"},
        {"", "error: empty command"},
        {"rtt", "error: rtt takes one number"},
        {"rtt -5", "error: rtt takes milliseconds"},
        {"rtt 10ms", "error: rtt takes milliseconds"},
        {"blackhole x", "error: blackhole takes seconds"},
        {"refuse -1", "error: refuse takes seconds"},
        {"reset now", "error: reset takes nothing"},
        {"jump", "error: unknown command jump"},
    };
    bool quit = false;
    for (const Case& each : cases) {
        std::string answer = delayproxy::ApplyCommand(&proxy, each.line, &quit);
        EXPECT_EQ(answer.rfind(each.answer, 0), 0u) << each.line << " -> " << answer;
    }
    EXPECT_FALSE(quit);
    EXPECT_EQ(delayproxy::ApplyCommand(&proxy, "quit", &quit), "ok bye");
    EXPECT_TRUE(quit);
}

// The standalone program with its standard input and output on pipes of the test's.
class Program {
public:
    explicit Program(std::vector<std::string> arguments) {
        int to_program[2], from_program[2];
        if (::pipe2(to_program, O_CLOEXEC) != 0 || ::pipe2(from_program, O_CLOEXEC) != 0) {
            return;
        }
        arguments.insert(arguments.begin(), DELAYPROXY_PROGRAM);
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_program[0], 0);
            ::dup2(from_program[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(to_program[0]);
        ::close(from_program[1]);
        input_ = to_program[1];
        output_ = from_program[0];
    }
    ~Program() {
        CloseInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }
    bool Say(const std::string& line) {
        std::string text = line + "\n";
        return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    std::string Line() { return ReadLine(output_); }
    void CloseInput() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
    }
    // The exit status once it ended within timeout_ms, else -1.
    int Exit(int timeout_ms) {
        int status = 0;
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // One line from fd (without its end), empty when none came within 5 s.
    static std::string ReadLine(int fd) {
        std::string line;
        char byte = 0;
        pollfd entry{fd, POLLIN, 0};
        while (::poll(&entry, 1, 5000) > 0 && ::read(fd, &byte, 1) == 1 && byte != '\n') {
            line.push_back(byte);
        }
        return line;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

TEST(DelayProxyProgram, TakesCommandsFromStandardInputAndItsControlPort) {
    loopback::Listener target;
    const uint16_t control = loopback::FreePort();
    Program program({"--target", "127.0.0.1:" + std::to_string(target.port()), "--rtt", "30",
                     "--control", std::to_string(control)});
    std::string first = program.Line();
    ASSERT_EQ(first.rfind("listening ", 0), 0u) << first;
    const uint16_t port = static_cast<uint16_t>(std::stoi(first.substr(10)));
    int client = loopback::Connect(port);
    ASSERT_GE(client, 0);
    int server = target.Accept(3000);
    ASSERT_GE(server, 0);

    ASSERT_TRUE(program.Say("stats"));
    EXPECT_EQ(program.Line().rfind("ok accepted 1 open 1 failed 0", 0), 0u);
    // Standard input's end leaves the control port in charge.
    program.CloseInput();
    int controller = loopback::Connect(control);
    ASSERT_GE(controller, 0);
    ASSERT_TRUE(loopback::SendAll(controller, "reset\nquit\n", 11));
    EXPECT_EQ(Program::ReadLine(controller), "ok reset 1 connections");
    EXPECT_EQ(Program::ReadLine(controller), "ok bye");
    unsigned char buffer[4];
    EXPECT_EQ(RecvOnce(client, buffer, sizeof buffer, 3000), -ECONNRESET);
    EXPECT_EQ(program.Exit(5000), 0);
    for (int fd : {client, server, controller}) {
        ::close(fd);
    }
}

TEST(DelayProxyProgram, EndsWithStandardInputAndRefusesBadOptions) {
    loopback::Listener target;
    Program program({"--target", "127.0.0.1:" + std::to_string(target.port())});
    EXPECT_EQ(program.Line().rfind("listening ", 0), 0u);
    ASSERT_TRUE(program.Say("rtt 7"));
    EXPECT_EQ(program.Line(), "ok rtt 7 ms");
    program.CloseInput();
    EXPECT_EQ(program.Exit(5000), 0);

    for (std::vector<std::string> bad :
         std::vector<std::vector<std::string>>{{},
                                               {"--target", "127.0.0.1"},
                                               {"--target", "127.0.0.1:1", "--rtt", "x"},
                                               {"--target", "127.0.0.1:1", "--jitter", "5"}}) {
        Program refused(bad);
        EXPECT_EQ(refused.Exit(5000), 2);
    }
}

}  // namespace
