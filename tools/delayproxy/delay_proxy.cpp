#include "delay_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace delayproxy {
namespace {

constexpr size_t kReadPiece = 64 * 1024;
// After CloseAll a peer has this long to answer the proxy's FIN before its socket is closed.
constexpr uint64_t kCloseGraceUs = 2000000;
// A port that cannot be bound again at the end of a refusal is tried again this often.
constexpr uint64_t kRelistenRetryUs = 10000;

uint64_t NowUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000ULL +
           static_cast<uint64_t>(now.tv_nsec) / 1000;
}

void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closes with a zero linger time: the system sends a reset instead of a FIN.
void CloseWithReset(int fd) {
    if (fd < 0) {
        return;
    }
    linger abort_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    ::close(fd);
}

// A non-blocking socket listening on 127.0.0.1:port, or -1 with *error.
int ListenOn(uint16_t port, std::string* error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // The port is bound again after a refusal while connections accepted on it are still open.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 128) != 0) {
        *error = "listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The proxy's thread and everything it owns. Only the thread touches the connections; the
// owner's calls reach it as commands (Call) that run between two polls.
class DelayProxy::Loop {
public:
    Loop(const Options& options, const sockaddr_storage& target, socklen_t target_len,
         int listen_fd, uint16_t port, int wake_read, int wake_write)
        : hold_limit_(std::max<size_t>(options.hold_limit, 1)),
          target_(target),
          target_len_(target_len),
          listen_fd_(listen_fd),
          port_(port),
          wake_read_(wake_read),
          wake_write_(wake_write),
          rtt_ms_(options.rtt_ms) {
        thread_ = std::thread([this] { Run(); });
    }

    ~Loop() {
        Call([this] {
            for (Connection& connection : connections_) {
                Close(&connection);
            }
            stop_ = true;
        });
        thread_.join();
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
        }
        ::close(wake_read_);
        ::close(wake_write_);
    }

    void SetRtt(uint32_t rtt_ms) { rtt_ms_ = rtt_ms; }
    uint32_t rtt_ms() const { return rtt_ms_.load(); }

    size_t ResetAll() {
        size_t ended = 0;
        Call([this, &ended] {
            for (Connection& connection : connections_) {
                if (!connection.dead) {
                    Reset(&connection);
                    ++ended;
                }
            }
        });
        return ended;
    }

    size_t CloseAll() {
        size_t ended = 0;
        Call([this, &ended] {
            for (Connection& connection : connections_) {
                if (!connection.dead && !connection.closing) {
                    BeginClose(&connection);
                    ++ended;
                }
            }
        });
        return ended;
    }

    void BlackHole(uint32_t ms) {
        Call([this, ms] {
            if (ms == 0) {
                EndHole();
            } else {
                hole_until_us_ = NowUs() + ms * 1000ULL;
            }
        });
    }

    void Refuse(uint32_t ms) {
        Call([this, ms] {
            if (listen_fd_ >= 0) {
                ::close(listen_fd_);
                listen_fd_ = -1;
            }
            // The end of the refusal binds the port again (at once for 0).
            refuse_until_us_ = NowUs() + ms * 1000ULL;
            Relisten(NowUs());
        });
    }

    ProxyStats Stats() const {
        ProxyStats stats;
        stats.accepted = accepted_;
        stats.open = open_;
        stats.failed = failed_;
        stats.resets = resets_;
        stats.abandoned = abandoned_;
        stats.bytes_up = bytes_up_;
        stats.bytes_down = bytes_down_;
        stats.most_held = most_held_;
        return stats;
    }

private:
    struct Chunk {
        enum Kind { kData, kEnd, kReset };
        Kind kind;
        uint64_t due_us;
        std::vector<uint8_t> bytes;
        size_t written = 0;
    };

    // One direction of a connection: what was read from its source, waiting to be written on.
    struct Direction {
        std::deque<Chunk> chunks;
        size_t held = 0;  // data bytes read and not yet written
        uint64_t last_due_us = 0;
        bool source_ended = false;   // an end or a reset was read: nothing more to read
        bool end_delivered = false;  // the destination got its FIN
        bool blocked = false;        // the destination's buffer is full: wait until writable
    };

    struct Connection {
        int client = -1;
        int target = -1;
        bool connecting = true;  // until the target's connect completes
        Direction up;            // client to target
        Direction down;          // target to client
        bool closing = false;    // CloseAll: FINs sent, reads discarded until the peers close
        bool client_closed = false;
        bool target_closed = false;
        uint64_t close_deadline_us = 0;
        bool dead = false;          // both sockets closed; removed after this pass
        bool held_by_hole = false;  // accepted in a black hole: the target not yet connected
    };

    // Runs command on the thread and returns once it ran (at once when the thread has ended).
    void Call(std::function<void()> command) {
        std::unique_lock<std::mutex> guard(command_lock_);
        if (finished_) {
            return;
        }
        const uint64_t ticket = ++posted_;
        commands_.push_back(std::move(command));
        char wake = 1;
        ssize_t ignored = ::write(wake_write_, &wake, 1);
        (void)ignored;
        command_done_.wait(guard, [this, ticket] { return done_ >= ticket || finished_; });
    }

    void RunCommands() {
        std::vector<std::function<void()>> commands;
        {
            std::lock_guard<std::mutex> guard(command_lock_);
            commands.swap(commands_);
        }
        for (std::function<void()>& command : commands) {
            command();
        }
        if (!commands.empty()) {
            std::lock_guard<std::mutex> guard(command_lock_);
            done_ += commands.size();
        }
        command_done_.notify_all();
    }

    void Run() {
        std::vector<pollfd> polled;
        // For each polled entry after the wake pipe and the listener: its connection and side.
        std::vector<std::pair<Connection*, bool>> owners;  // second: true for the client
        while (!stop_) {
            RunCommands();
            if (stop_) {
                break;
            }
            uint64_t now = NowUs();
            if (hole_until_us_ != 0 && now >= hole_until_us_) {
                EndHole();
            }
            if (listen_fd_ < 0 && now >= refuse_until_us_) {
                Relisten(now);
            }
            const bool hole = hole_until_us_ != 0;
            for (Connection& connection : connections_) {
                if (!hole) {
                    Flush(&connection, now);
                }
                if (connection.closing && !connection.dead && now >= connection.close_deadline_us) {
                    Close(&connection);
                }
            }
            Sweep();

            polled.clear();
            owners.clear();
            polled.push_back({wake_read_, POLLIN, 0});
            polled.push_back({listen_fd_, POLLIN, 0});
            uint64_t wake_at = UINT64_MAX;
            if (hole) {
                wake_at = hole_until_us_;
            }
            if (listen_fd_ < 0) {
                wake_at = std::min(wake_at, refuse_until_us_);
            }
            for (Connection& connection : connections_) {
                short client_events = 0, target_events = 0;
                if (connection.closing) {
                    client_events = connection.client_closed ? 0 : POLLIN;
                    target_events = connection.target_closed ? 0 : POLLIN;
                    wake_at = std::min(wake_at, connection.close_deadline_us);
                } else if (!hole) {
                    if (MayRead(connection.up)) {
                        client_events |= POLLIN;
                    }
                    if (connection.connecting) {
                        target_events |= POLLOUT;
                    } else {
                        if (MayRead(connection.down)) {
                            target_events |= POLLIN;
                        }
                        WaitFor(connection.up, &target_events, &wake_at);
                        WaitFor(connection.down, &client_events, &wake_at);
                    }
                }
                if (client_events != 0) {
                    polled.push_back({connection.client, client_events, 0});
                    owners.emplace_back(&connection, true);
                }
                if (target_events != 0) {
                    polled.push_back({connection.target, target_events, 0});
                    owners.emplace_back(&connection, false);
                }
            }

            timespec timeout{};
            timespec* timeout_at = nullptr;
            if (wake_at != UINT64_MAX) {
                now = NowUs();
                uint64_t wait_us = wake_at > now ? wake_at - now : 0;
                timeout.tv_sec = static_cast<time_t>(wait_us / 1000000);
                timeout.tv_nsec = static_cast<long>(wait_us % 1000000) * 1000;
                timeout_at = &timeout;
            }
            int ready = ::ppoll(polled.data(), polled.size(), timeout_at, nullptr);
            if (ready <= 0) {
                continue;
            }
            if (polled[0].revents != 0) {
                char drained[64];
                while (::read(wake_read_, drained, sizeof drained) > 0) {
                }
            }
            if (polled[1].revents != 0) {
                AcceptAll(hole);
            }
            now = NowUs();
            for (size_t index = 2; index < polled.size(); ++index) {
                if (polled[index].revents == 0) {
                    continue;
                }
                Connection* connection = owners[index - 2].first;
                if (connection->dead) {
                    continue;
                }
                const bool client_side = owners[index - 2].second;
                const short events = polled[index].revents;
                if (connection->closing) {
                    Discard(connection, client_side);
                } else if (!client_side && connection->connecting) {
                    Connected(connection);
                } else {
                    Direction& from = client_side ? connection->up : connection->down;
                    Direction& to = client_side ? connection->down : connection->up;
                    if ((events & POLLOUT) != 0) {
                        to.blocked = false;  // Flush writes it on the next pass
                    }
                    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && MayRead(from)) {
                        Read(connection, client_side, now);
                    }
                }
            }
        }
        // Nothing runs any more: every later Call returns at once.
        std::lock_guard<std::mutex> guard(command_lock_);
        finished_ = true;
        command_done_.notify_all();
        connections_.clear();
    }

    bool MayRead(const Direction& direction) const {
        return !direction.source_ended && direction.held < hold_limit_;
    }

    // Asks for writability when the destination is full, else wakes when the head chunk is due.
    static void WaitFor(const Direction& direction, short* destination_events, uint64_t* wake_at) {
        if (direction.chunks.empty()) {
            return;
        }
        if (direction.blocked) {
            *destination_events |= POLLOUT;
        } else {
            *wake_at = std::min(*wake_at, direction.chunks.front().due_us);
        }
    }

    // A connection accepted in a black hole waits for its end before the target hears of it
    // (its SYN would be lost and sent again).
    void AcceptAll(bool hole) {
        for (;;) {
            int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            NoDelay(client);
            connections_.emplace_back();
            Connection& connection = connections_.back();
            connection.client = client;
            // Counted before the target sees a connect, so that a target that accepted it finds
            // it open in the figures.
            ++accepted_;
            ++open_;
            connection.held_by_hole = hole;
            if (!hole) {
                ConnectTarget(&connection);
            }
        }
    }

    void ConnectTarget(Connection* connection) {
        connection->target =
            ::socket(target_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int status = connection->target < 0
                         ? -1
                         : ::connect(connection->target,
                                     reinterpret_cast<const sockaddr*>(&target_), target_len_);
        if (connection->target < 0 || (status != 0 && errno != EINPROGRESS)) {
            // The target refused: the client sees its connection reset.
            Reset(connection, false);
            ++failed_;
            return;
        }
        connection->connecting = status != 0;
        if (!connection->connecting) {
            NoDelay(connection->target);
        }
    }

    // What was held goes on. A connection accepted in the hole reaches the target now, unless
    // its client gave up meanwhile (its end is already there): a connect whose SYNs were all
    // lost never reached the server.
    void EndHole() {
        hole_until_us_ = 0;
        const uint64_t now = NowUs();
        for (Connection& connection : connections_) {
            if (connection.dead || !connection.held_by_hole) {
                continue;
            }
            connection.held_by_hole = false;
            while (MayRead(connection.up)) {
                const size_t chunks = connection.up.chunks.size();
                Read(&connection, true, now);
                if (connection.up.chunks.size() == chunks) {
                    break;  // nothing more to read now
                }
            }
            if (connection.up.source_ended) {
                Close(&connection);
                ++abandoned_;
            } else {
                ConnectTarget(&connection);
            }
        }
    }

    void Connected(Connection* connection) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(connection->target, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0) {
            Reset(connection, false);
            ++failed_;  // after: a reader that sees it sees the connection gone
            return;
        }
        connection->connecting = false;
        NoDelay(connection->target);
    }

    // One read from the client (up) or the target (down), queued for half the round trip.
    void Read(Connection* connection, bool client_side, uint64_t now) {
        Direction& direction = client_side ? connection->up : connection->down;
        const int source = client_side ? connection->client : connection->target;
        const size_t room = std::min(kReadPiece, hold_limit_ - direction.held);
        uint8_t piece[kReadPiece];
        ssize_t got = ::recv(source, piece, room, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        Chunk chunk;
        chunk.kind = got > 0 ? Chunk::kData : got == 0 ? Chunk::kEnd : Chunk::kReset;
        // Never before the chunk ahead of it, also when the round trip was just shortened.
        chunk.due_us = std::max<uint64_t>(now + rtt_ms_.load() * 500ULL, direction.last_due_us);
        direction.last_due_us = chunk.due_us;
        if (got > 0) {
            chunk.bytes.assign(piece, piece + got);
            direction.held += static_cast<size_t>(got);
            if (direction.held > most_held_) {
                most_held_ = direction.held;
            }
        } else {
            direction.source_ended = true;
        }
        direction.chunks.push_back(std::move(chunk));
    }

    // Writes what is due in both directions, as far as the destinations take it.
    void Flush(Connection* connection, uint64_t now) {
        if (connection->dead || connection->closing || connection->connecting) {
            return;
        }
        if (!FlushDirection(connection, &connection->up, connection->target, &bytes_up_, now) ||
            !FlushDirection(connection, &connection->down, connection->client, &bytes_down_, now)) {
            return;
        }
        if (connection->up.end_delivered && connection->down.end_delivered) {
            // Both peers ended their side and each got the other's FIN.
            ::close(connection->client);
            ::close(connection->target);
            Bury(connection);
        }
    }

    // False when the connection ended (a reset).
    bool FlushDirection(Connection* connection, Direction* direction, int destination,
                        std::atomic<uint64_t>* counter, uint64_t now) {
        while (!direction->chunks.empty() && !direction->blocked) {
            Chunk& chunk = direction->chunks.front();
            if (chunk.due_us > now) {
                return true;
            }
            if (chunk.kind == Chunk::kReset) {
                Reset(connection);
                return false;
            }
            if (chunk.kind == Chunk::kEnd) {
                ::shutdown(destination, SHUT_WR);
                direction->end_delivered = true;
                direction->chunks.pop_front();
                continue;
            }
            ssize_t written = ::send(destination, chunk.bytes.data() + chunk.written,
                                     chunk.bytes.size() - chunk.written, MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                direction->blocked = true;
                return true;
            }
            if (written < 0) {
                // The destination is gone: the other peer learns it as a reset.
                Reset(connection);
                return false;
            }
            chunk.written += static_cast<size_t>(written);
            direction->held -= static_cast<size_t>(written);
            *counter += static_cast<uint64_t>(written);
            if (chunk.written < chunk.bytes.size()) {
                direction->blocked = true;
                return true;
            }
            direction->chunks.pop_front();
        }
        return true;
    }

    // counted: false for a target that could not be reached (a failed connection).
    void Reset(Connection* connection, bool counted = true) {
        CloseWithReset(connection->client);
        CloseWithReset(connection->target);
        connection->client = connection->target = -1;
        Bury(connection);
        if (counted) {
            ++resets_;
        }
    }

    // An orderly end: a FIN to each peer now, what was held is dropped, and what the peers
    // still send is read and discarded until they close (or the grace time ends), so that the
    // final close sends no reset for unread bytes.
    void BeginClose(Connection* connection) {
        if (connection->connecting) {
            if (connection->target >= 0) {
                ::close(connection->target);
            }
            connection->target = -1;
            connection->target_closed = true;
        } else {
            ::shutdown(connection->target, SHUT_WR);
        }
        ::shutdown(connection->client, SHUT_WR);
        connection->up = Direction();
        connection->down = Direction();
        connection->closing = true;
        connection->close_deadline_us = NowUs() + kCloseGraceUs;
    }

    void Discard(Connection* connection, bool client_side) {
        const int fd = client_side ? connection->client : connection->target;
        uint8_t piece[kReadPiece];
        ssize_t got = ::recv(fd, piece, sizeof piece, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        if (got <= 0) {
            (client_side ? connection->client_closed : connection->target_closed) = true;
        }
        if (connection->client_closed && connection->target_closed) {
            Close(connection);
        }
    }

    // Closes both sockets as they are: an orderly close unless unread bytes wait.
    void Close(Connection* connection) {
        if (connection->dead) {
            return;
        }
        if (!connection->closing) {
            ::shutdown(connection->client, SHUT_WR);
            if (connection->target >= 0 && !connection->connecting) {
                ::shutdown(connection->target, SHUT_WR);
            }
        }
        ::close(connection->client);
        if (connection->target >= 0) {
            ::close(connection->target);
        }
        connection->client = connection->target = -1;
        Bury(connection);
    }

    // Both sockets are closed: the connection is no longer open, and goes at the next sweep.
    void Bury(Connection* connection) {
        connection->dead = true;
        --open_;
    }

    void Sweep() {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->dead) {
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void Relisten(uint64_t now) {
        if (listen_fd_ >= 0 || now < refuse_until_us_) {
            return;
        }
        std::string ignored;
        listen_fd_ = ListenOn(port_, &ignored);
        if (listen_fd_ < 0) {
            refuse_until_us_ = now + kRelistenRetryUs;
        }
    }

    const size_t hold_limit_;
    const sockaddr_storage target_;
    const socklen_t target_len_;
    int listen_fd_;
    const uint16_t port_;
    const int wake_read_;
    const int wake_write_;
    std::atomic<uint32_t> rtt_ms_;

    // The thread's own state. A list: the poll pass keeps pointers to connections.
    std::list<Connection> connections_;
    uint64_t hole_until_us_ = 0;
    uint64_t refuse_until_us_ = 0;
    bool stop_ = false;

    std::atomic<uint64_t> accepted_{0}, open_{0}, failed_{0}, resets_{0}, abandoned_{0};
    std::atomic<uint64_t> bytes_up_{0}, bytes_down_{0}, most_held_{0};

    std::mutex command_lock_;
    std::condition_variable command_done_;
    std::vector<std::function<void()>> commands_;
    uint64_t posted_ = 0;
    uint64_t done_ = 0;
    bool finished_ = false;

    std::thread thread_;  // last: it starts once everything above is made
};

DelayProxy::DelayProxy(const Options& options) : options_(options) {}

DelayProxy::~DelayProxy() { Stop(); }

bool DelayProxy::Start() {
    if (loop_) {
        error_ = "already running";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(options_.target_port);
    int status = ::getaddrinfo(options_.target_host.c_str(), service.c_str(), &hints, &found);
    if (status != 0 || found == nullptr) {
        error_ = "target " + options_.target_host + ": " + ::gai_strerror(status);
        return false;
    }
    sockaddr_storage target{};
    socklen_t target_len = static_cast<socklen_t>(found->ai_addrlen);
    std::memcpy(&target, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);

    int listen_fd = ListenOn(options_.listen_port, &error_);
    if (listen_fd < 0) {
        return false;
    }
    sockaddr_in bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    int wake[2];
    if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        ::close(listen_fd);
        return false;
    }
    port_ = ntohs(bound.sin_port);
    loop_ =
        std::make_unique<Loop>(options_, target, target_len, listen_fd, port_, wake[0], wake[1]);
    return true;
}

void DelayProxy::Stop() { loop_.reset(); }

void DelayProxy::SetRtt(uint32_t rtt_ms) {
    options_.rtt_ms = rtt_ms;
    if (loop_) {
        loop_->SetRtt(rtt_ms);
    }
}

uint32_t DelayProxy::rtt_ms() const { return loop_ ? loop_->rtt_ms() : options_.rtt_ms; }

size_t DelayProxy::ResetAll() { return loop_ ? loop_->ResetAll() : 0; }

size_t DelayProxy::CloseAll() { return loop_ ? loop_->CloseAll() : 0; }

void DelayProxy::BlackHole(uint32_t ms) {
    if (loop_) {
        loop_->BlackHole(ms);
    }
}

void DelayProxy::Refuse(uint32_t ms) {
    if (loop_) {
        loop_->Refuse(ms);
    }
}

ProxyStats DelayProxy::Stats() const { return loop_ ? loop_->Stats() : ProxyStats(); }

namespace {

// Whole milliseconds from a count of seconds with an optional fraction; false when the text is
// not one (or is negative, or longer than a day).
bool SecondsToMillis(const std::string& text, uint32_t* ms) {
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
        return false;
    }
    *ms = static_cast<uint32_t>(seconds * 1000 + 0.5);
    return true;
}

}  // namespace

std::string ApplyCommand(DelayProxy* proxy, const std::string& line, bool* quit) {
    std::istringstream words(line);
    std::string command, argument, extra;
    words >> command >> argument >> extra;
    const bool wants_argument = command == "rtt" || command == "blackhole" || command == "refuse";
    if (command.empty()) {
        return "error: empty command";
    }
    if (!extra.empty() || wants_argument == argument.empty()) {
        return "error: " + command + (wants_argument ? " takes one number" : " takes nothing");
    }
    if (command == "rtt") {
        char* end = nullptr;
        unsigned long rtt = std::strtoul(argument.c_str(), &end, 10);
        if (*end != '\0' || argument[0] == '-' || rtt > 600000) {
            return "error: rtt takes milliseconds, 0 to 600000";
        }
        proxy->SetRtt(static_cast<uint32_t>(rtt));
        return "ok rtt " + std::to_string(rtt) + " ms";
    }
    if (command == "blackhole" || command == "refuse") {
        uint32_t ms = 0;
        if (!SecondsToMillis(argument, &ms)) {
            return "error: " + command + " takes seconds, 0 to 86400";
        }
        if (command == "blackhole") {
            proxy->BlackHole(ms);
        } else {
            proxy->Refuse(ms);
        }
        return "ok " + command + " " + std::to_string(ms) + " ms";
    }
    if (command == "reset") {
        return "ok reset " + std::to_string(proxy->ResetAll()) + " connections";
    }
    if (command == "close") {
        return "ok closed " + std::to_string(proxy->CloseAll()) + " connections";
    }
    if (command == "stats") {
        ProxyStats stats = proxy->Stats();
        return "ok accepted " + std::to_string(stats.accepted) + " open " +
               std::to_string(stats.open) + " failed " + std::to_string(stats.failed) + " resets " +
               std::to_string(stats.resets) + " abandoned " + std::to_string(stats.abandoned) +
               " up " + std::to_string(stats.bytes_up) + " down " +
               std::to_string(stats.bytes_down) + " most_held " + std::to_string(stats.most_held) +
               " rtt " + std::to_string(proxy->rtt_ms());
    }
    if (command == "quit") {
        *quit = true;
        return "ok bye";
    }
    return "error: unknown command " + command +
           " (rtt MS, reset, blackhole S, refuse S, close, stats, quit)";
}

}  // namespace delayproxy
