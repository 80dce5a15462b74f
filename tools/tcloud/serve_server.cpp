/*
 * Serves socketcand clients from one thread: a poll loop takes connections, reads commands and
 * writes replies and CAN messages. Frames from the gateways come from the reader as shared batches
 * through the inbox, which wakes the loop by a pipe; Distribute puts them in the clients' queues
 * and Flush moves them to the sockets. Frames to the gateways go from Transmit or RunTimers to the
 * writer, whose failures come back through the inbox. Client state belongs to the loop's thread
 * and has no lock. A client that fails is only marked gone; Run removes it at the end of the turn.
 */
#include "serve_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "serve_queue.h"

namespace tcloud {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes moved into a client's write buffer at a time.
constexpr size_t kWriteChunk = 64 * 1024;
// Replies a client may have waiting before the server stops reading its commands.
constexpr size_t kMaxPendingReplies = 64 * 1024;
// How long frames wait behind an "< ok >" (see serve_server.h).
constexpr auto kReplyHold = std::chrono::milliseconds(100);
// Run also wakes for this, so a change of the session is noticed within about this time.
constexpr auto kSessionPoll = std::chrono::milliseconds(50);
// Counted from the turn that sent the last beacon; the first goes out as the loop starts.
constexpr auto kBeaconInterval = std::chrono::seconds(2);
// The least time between two reports on one client, which would otherwise fill stderr while it
// stays slow.
constexpr auto kDropReportInterval = std::chrono::seconds(5);
// The longest poll: the stop request is seen within it.
constexpr auto kMaxWait = std::chrono::milliseconds(50);
// Batches the reader may have waiting for the server's thread before it waits itself.
constexpr size_t kMaxInboxBatches = 256;
// The shortest interval of a cyclic transmission: every transmission is a package to the cloud.
constexpr uint64_t kMinCyclicIntervalUs = 1000;

// A client starts in kNoBus, goes to kBcm with its open, and from then on changes only between
// kBcm and kRaw.
enum class Mode { kNoBus, kBcm, kRaw };

const char* ModeName(Mode mode) {
    switch (mode) {
        case Mode::kNoBus:
            return "no bus";
        case Mode::kBcm:
            return "bcmmode";
        case Mode::kRaw:
            return "rawmode";
    }
    return "";
}

// Wall-clock time, since messages carry microseconds since 1970. Intervals and holds use the
// steady Clock instead, so setting the system's time does not shift them.
uint64_t NowMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Also marks the descriptor close-on-exec, so that a program started from this process does not
// inherit it. False if any of the calls fails, with errno from that call.
bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
           fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// The brackets keep the colons of an IPv6 address apart from the port, as in "[::1]:5000". A
// family other than the two handled gives "[?]:0".
std::string AddressText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        port = ntohs(v6->sin6_port);
    }
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace

// One cyclic transmission of a client, kept under its identifier key. RunTimers sends it whenever
// next_due has passed; an update changes only frame, so the rhythm stays.
struct CyclicJob {
    TextFrame frame;
    uint64_t interval_us = 0;
    Clock::time_point next_due{};
    // Shared with the request handed to the writer, so the flag outlives the job when a delete,
    // rawmode or the client's end erases it first.
    std::shared_ptr<std::atomic<bool>> in_flight;
};

// One identifier a bcmmode client listens to, with the least time between two of its messages.
// Distribute writes a line at once or parks it in pending; RunTimers writes the parked one.
struct Subscription {
    uint64_t interval_us = 0;
    Clock::time_point next_allowed{};
    // The newest frame that came within the interval, written when it has run out.
    std::shared_ptr<const MessageBatch> pending;
    // The index of the line within pending; without meaning while pending is null.
    size_t pending_line = 0;
};

// One connection with all its state. It owns its socket: the destructor closes it, and copying is
// forbidden because two copies would close the same descriptor twice.
struct ServeClient {
    ServeClient(uint64_t id_, int fd_, std::string peer_, size_t queue_bytes)
        : id(id_), fd(fd_), peer(std::move(peer_)), queue(queue_bytes) {}
    ~ServeClient() { close(fd); }
    ServeClient(const ServeClient&) = delete;
    ServeClient& operator=(const ServeClient&) = delete;

    // While held, Flush sends replies but nothing from the queue. The default hold_until lies in
    // the past, so a new client is not held.
    bool Held(Clock::time_point now) const { return now < hold_until; }
    bool WantsToWrite() const { return written < writing.size(); }

    uint64_t id;
    int fd;
    std::string peer;
    socketcand::MessageReader reader;
    Mode mode = Mode::kNoBus;
    // An index into buses_, -1 until the open. It is set once and never changed, which keeps the
    // reader's listener count for the bus in balance.
    int bus = -1;
    std::string replies;  // replies not yet in the write buffer
    // Refilled only when all of it is written, so a reply never lands in the middle of a message.
    std::string writing;  // the bytes on their way to the socket
    size_t written = 0;   // of writing
    ClientQueue queue;
    bool overflow_pending = false;  // messages went: the overflow error frame goes first
    Clock::time_point hold_until{};
    bool closing = false;  // ends once its replies are written
    // Set on a socket error, or when a closing client has nothing left to write. The steps of the
    // loop then pass over the client until Run removes it.
    bool gone = false;
    std::map<uint32_t, CyclicJob> jobs;
    std::map<uint32_t, Subscription> subscriptions;
    uint64_t messages = 0;
    uint64_t dropped = 0;
    // The value of dropped at the last report; a new report is due only when dropped has grown
    // past it.
    uint64_t dropped_told = 0;
    Clock::time_point drop_report_due{};
};

// Opens one non-blocking listening socket on the first address of the endpoint that works. Returns
// the descriptor, which the caller owns, with the address in bound and bound_text; on failure
// returns -1 with the reason in error.
int OpenListener(const Endpoint& endpoint, sockaddr_storage* bound, std::string* bound_text,
                 std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(endpoint.port);
    const int resolved = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0) {
        *error = "cannot resolve " + endpoint.host + ": " + gai_strerror(resolved);
        return -1;
    }
    // A name's IPv4 addresses first: python-can's socketcand interface connects over IPv4 only.
    std::vector<const addrinfo*> candidates;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) candidates.push_back(entry);
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) candidates.push_back(entry);
    }
    int fd = -1;
    std::string reason = "no address";
    // Ends at the first success. If every address fails, reason holds the error of the last one
    // tried.
    for (size_t index = 0; index < candidates.size() && fd < 0; ++index) {
        const addrinfo* entry = candidates[index];
        fd = socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
        if (fd < 0) {
            reason = strerror(errno);
            continue;
        }
        const int on = 1;
        // Lets a restarted server bind its port while connections of the previous run are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Keeps an IPv6 socket from taking IPv4 connections as well, whatever the system's default
        // is.
        if (entry->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (bind(fd, entry->ai_addr, entry->ai_addrlen) != 0 || listen(fd, 64) != 0 ||
            !SetNonBlocking(fd)) {
            // Read before close, which may change errno.
            reason = strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        *error = "cannot listen on " + EndpointText(endpoint) + ": " + reason;
        return -1;
    }
    // The socket is asked for its address rather than the endpoint, because with port 0 the system
    // picks the port at bind.
    socklen_t length = sizeof *bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(bound), &length) != 0) {
        *error = std::string("cannot read the listening address: ") + strerror(errno);
        close(fd);
        return -1;
    }
    *bound_text = AddressText(*bound);
    return fd;
}

bool IsLoopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
        // In ::ffff:a.b.c.d the IPv4 address takes bytes 12 to 15, so byte 12 is its first number.
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// ---- the inbox -----------------------------------------------------------------------------

void ServeServer::Inbox::Wake() {
    // The value carries nothing; what counts is that the pipe becomes readable and ends the poll.
    const char byte = 1;
    // A full pipe has a wake-up in it already.
    (void)!write(wake_fd_, &byte, 1);
}

// Called by the reader. It blocks while kMaxInboxBatches batches wait, which slows the reader down
// instead of letting memory grow, and goes on when Take makes room. After Close the batch is
// discarded.
void ServeServer::Inbox::PushBatch(std::shared_ptr<const MessageBatch> batch) {
    std::unique_lock<std::mutex> guard(lock_);
    room_.wait(guard, [this] { return closed_ || batches_.size() < kMaxInboxBatches; });
    if (closed_) return;
    // Only the push that ends the emptiness needs a wake-up: until the next Take, the byte it
    // wrote stands for whatever follows.
    const bool was_empty = batches_.empty() && not_sent_.empty();
    batches_.push_back(std::move(batch));
    guard.unlock();
    if (was_empty) Wake();
}

// Called by the writer to report count frames of a client as not sent. Unlike PushBatch it never
// waits for room.
void ServeServer::Inbox::PushNotSent(uint64_t client, uint32_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    if (closed_) return;
    const bool was_empty = batches_.empty() && not_sent_.empty();
    not_sent_.emplace_back(client, count);
    guard.unlock();
    if (was_empty) Wake();
}

// Both deques must come in empty: they are swapped, so anything in them would land in the inbox.
// The swap keeps the lock short however much is waiting.
void ServeServer::Inbox::Take(std::deque<std::shared_ptr<const MessageBatch>>* batches,
                              std::deque<std::pair<uint64_t, uint32_t>>* not_sent) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        batches->swap(batches_);
        not_sent->swap(not_sent_);
    }
    room_.notify_all();
}

// Ends the waiting of a reader blocked in PushBatch and makes later pushes do nothing. Calling it
// again is harmless, as happens when the destructor follows Run.
void ServeServer::Inbox::Close() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
    }
    room_.notify_all();
}

// ---- the server ----------------------------------------------------------------------------

ServeServer::ServeServer(const tarncloud::ExportTable& api, const std::vector<ServeBus>& buses,
                         std::vector<uint32_t> device_handles, int listen_fd,
                         ServeSettings settings, Beacon* beacon)
    : api_(api),
      buses_(buses),
      listen_fd_(listen_fd),
      settings_(settings),
      beacon_(beacon),
      reader_(api, buses, std::move(device_handles),
              [this](std::shared_ptr<const MessageBatch> batch) {
                  inbox_.PushBatch(std::move(batch));
              }),
      writer_(api, buses,
              [this](uint64_t client, uint32_t count) { inbox_.PushNotSent(client, count); }) {
    // The two callbacks above reach the server only through the inbox, so they touch no client
    // state from another thread.
    int pipe_fds[2] = {-1, -1};
    if (pipe(pipe_fds) == 0) {
        // The read end must not block, or the draining loop in TakeInbox would hang on the empty
        // pipe; the write end must not, or a full pipe would stop a producer.
        SetNonBlocking(pipe_fds[0]);
        SetNonBlocking(pipe_fds[1]);
        wake_read_ = pipe_fds[0];
        wake_write_ = pipe_fds[1];
    }
    inbox_.SetWakeFd(wake_write_);
}

// The inbox closes first, so that a reader waiting for room in it can come to its end. The pipe
// closes last, after the reader and writer that may still write wake-ups to it are stopped. The
// listening socket given to the constructor is closed here too.
ServeServer::~ServeServer() {
    inbox_.Close();
    reader_.Stop();
    writer_.Stop();
    clients_.clear();
    close(listen_fd_);
    if (wake_read_ >= 0) close(wake_read_);
    if (wake_write_ >= 0) close(wake_write_);
}

// The name must match exactly, case included. The index returned is the bus number that clients,
// batches and requests use; -1 means no such bus.
int ServeServer::FindBus(const std::string& name) const {
    for (size_t i = 0; i < buses_.size(); ++i) {
        if (buses_[i].name == name) return static_cast<int>(i);
    }
    return -1;
}

// Wraps one error frame the server makes itself into a batch of a single line, so that it takes
// the same way through the queue as received frames.
std::shared_ptr<const MessageBatch> ServeServer::StateBatch(const CanFrame& frame,
                                                            size_t bus) const {
    auto batch = std::make_shared<MessageBatch>();
    batch->bus = bus;
    const socketcand::LineKind kind = socketcand::AppendFrame(frame, NowMicros(), &batch->text);
    batch->EndLine(socketcand::CanKey(frame.can_id), kind);
    return batch;
}

// Replies collect here and go out at the next refill in Flush, ahead of queued messages.
void ServeServer::Reply(ServeClient& client, const std::string& text) {
    client.replies += text;
    // Only this exact text starts the hold; an "< echo >" or an error leaves hold_until as it is.
    if (text == "< ok >") client.hold_until = Clock::now() + kReplyHold;
}

// The one way into a client's queue, so that lines pushed out are always counted and the overflow
// frame is always marked as due.
void ServeServer::Enqueue(ServeClient& client, std::shared_ptr<const MessageBatch> batch,
                          size_t first, size_t last) {
    const uint64_t dropped = client.queue.Push(std::move(batch), first, last);
    if (dropped == 0) return;
    client.dropped += dropped;
    client.overflow_pending = true;
}

// Compares the library's session state with the last one seen and acts only on a change. Two
// levels are kept: session_state_ for the exact state, session_up_ for whether frames can pass.
// Clients are told only when the second one changes.
void ServeServer::PollSession() {
    uint32_t state = TARN_SESSION_UP;
    if (api_.GetReference(0, 0, 0, TARN_REF_SESSION_STATE, &state) == 0) {
        state = TARN_SESSION_UP;  // a library from before the view
    }
    if (state == session_state_) return;
    const uint32_t before = session_state_;
    session_state_ = state;
    // With subscriptions missing the session still counts as up: some buses are silent, but the
    // others go on and frames can be sent.
    const bool up = state == TARN_SESSION_UP || state == TARN_SESSION_SUBSCRIPTIONS_MISSING;
    if (state == TARN_SESSION_SUBSCRIPTIONS_MISSING) {
        fprintf(stderr,
                "tcloud serve: the broker refused some of the devices' subscriptions: their "
                "buses receive nothing\n  until the library has them again (cloud.log names "
                "each)\n");
    } else if (before == TARN_SESSION_SUBSCRIPTIONS_MISSING && state == TARN_SESSION_UP) {
        fprintf(stderr, "tcloud serve: every subscription is back\n");
    }
    // A step between two states on the same side, such as up to subscriptions missing, ends here:
    // no state frame goes out for it.
    if (up == session_up_) return;
    session_up_ = up;
    if (!up) {
        lost_since_ = Clock::now();
        if (state == TARN_SESSION_TAKEN_OVER) {
            fprintf(stderr,
                    "tcloud serve: another connection of the same account took the session "
                    "over (the same MQTT\n  client id, cloud.log says more); the library does "
                    "not take it back: stopping\n");
        } else {
            fprintf(stderr,
                    "tcloud serve: session lost: the connection to the cloud dropped; the "
                    "library reconnects by itself\n");
        }
    } else {
        fprintf(stderr, "tcloud serve: session back after %.1f s\n",
                std::chrono::duration<double>(Clock::now() - lost_since_).count());
    }
    const CanFrame frame = up ? socketcand::SessionBackFrame() : socketcand::SessionLostFrame();
    // Every client with an open bus gets the frame, whatever its mode and without a subscription.
    // It bypasses the filter in Distribute, which withholds error frames from bcmmode clients.
    for (auto& entry : clients_) {
        ServeClient& client = *entry.second;
        if (client.bus < 0 || client.gone) continue;
        Enqueue(client, StateBatch(frame, static_cast<size_t>(client.bus)), 0, 1);
    }
}

// Sends the cyclic jobs and parked subscription lines that are due, and reports slow clients.
// Returns when the next of these is due, at most kMaxWait from now, which bounds the poll in Run.
ServeServer::Clock::time_point ServeServer::RunTimers(Clock::time_point now) {
    Clock::time_point earliest = now + kMaxWait;
    for (auto& entry : clients_) {
        ServeClient& client = *entry.second;
        if (client.gone) continue;
        for (auto& job_entry : client.jobs) {
            CyclicJob& job = job_entry.second;
            if (job.next_due <= now) {
                // A job whose last transmission is still under way skips this turn, so a slow
                // cloud does not fill the writer's queue with copies of one frame. Its timer runs
                // on, here and while the session is down.
                if (session_up_ && !job.in_flight->load()) {
                    // Set before the request is queued: set afterwards, it could overwrite a
                    // change made through the request's copy of the flag.
                    job.in_flight->store(true);
                    TransmitRequest request;
                    request.bus = static_cast<size_t>(client.bus);
                    request.frame = job.frame;
                    request.client = client.id;
                    request.in_flight = job.in_flight;
                    // A full writer queue loses this one transmission without an error to the
                    // client; the job tries again at its next period.
                    if (!writer_.Queue(std::move(request))) job.in_flight->store(false);
                }
                // A late turn does not make up for the periods it missed.
                job.next_due += std::chrono::microseconds(job.interval_us);
                // Example: with an interval of 20 ms and a job due at 100, a turn at 105 sets 120,
                // which keeps the rhythm. If the next turn comes only at 130, 120 has passed, so
                // the job is due at 150.
                if (job.next_due <= now) {
                    job.next_due = now + std::chrono::microseconds(job.interval_us);
                }
            }
            earliest = std::min(earliest, job.next_due);
        }
        for (auto& subscription_entry : client.subscriptions) {
            Subscription& subscription = subscription_entry.second;
            if (subscription.pending == nullptr) continue;
            if (subscription.next_allowed <= now) {
                // Only one line goes, but the queue shares the whole batch and so keeps its text
                // alive until the line is written or dropped.
                Enqueue(client, std::move(subscription.pending), subscription.pending_line,
                        subscription.pending_line + 1);
                subscription.pending = nullptr;
                subscription.next_allowed =
                    now + std::chrono::microseconds(subscription.interval_us);
            } else {
                earliest = std::min(earliest, subscription.next_allowed);
            }
        }
        // Without this the queued messages would wait for some other event after the hold ends.
        if (!client.queue.empty() && client.Held(now)) {
            earliest = std::min(earliest, client.hold_until);
        }
        // drop_report_due starts in the past, so the first loss is reported at once and later ones
        // at most every kDropReportInterval.
        if (client.dropped > client.dropped_told && now >= client.drop_report_due) {
            fprintf(stderr,
                    "tcloud serve: %s (%s) does not read its messages in time: %llu dropped so "
                    "far\n",
                    client.peer.c_str(), client.bus >= 0 ? buses_[client.bus].name.c_str() : "-",
                    static_cast<unsigned long long>(client.dropped));
            client.dropped_told = client.dropped;
            client.drop_report_due = now + kDropReportInterval;
        }
    }
    return earliest;
}

// Brings what the reader and writer left in the inbox into the loop's thread, batches first, then
// reports of frames not sent.
void ServeServer::TakeInbox() {
    char drain[256];
    // Emptied before the inbox is taken. The other way round, a wake-up written between the two
    // steps would be read away while its batch stayed behind, and later pushes would find the
    // inbox not empty and write none.
    while (read(wake_read_, drain, sizeof drain) > 0) {
    }
    std::deque<std::shared_ptr<const MessageBatch>> batches;
    std::deque<std::pair<uint64_t, uint32_t>> not_sent;
    inbox_.Take(&batches, &not_sent);
    for (const auto& batch : batches) Distribute(batch);
    for (const auto& entry : not_sent) {
        // Looked up by number, not by pointer: the client may have left since it sent the frame.
        // Numbers only count up, so a later client does not get the error.
        auto found = clients_.find(entry.first);
        if (found == clients_.end() || found->second->gone) continue;
        ServeClient& client = *found->second;
        if (!session_up_) {
            Reply(client, socketcand::ErrorReply("session lost"));
        } else {
            Reply(client, socketcand::ErrorReply(std::to_string(entry.second) +
                                                 " frame(s) not sent: the gateway's channel "
                                                 "did not take them (see cloud.log)"));
        }
    }
}

// Hands a batch to every client of its bus. Rawmode clients get it whole as one queue entry;
// bcmmode clients get line by line what they subscribed to.
void ServeServer::Distribute(const std::shared_ptr<const MessageBatch>& batch) {
    const Clock::time_point now = Clock::now();
    for (auto& entry : clients_) {
        ServeClient& client = *entry.second;
        if (client.gone || client.bus != static_cast<int>(batch->bus)) continue;
        if (client.mode == Mode::kRaw) {
            Enqueue(client, batch, 0, batch->lines.size());
            continue;
        }
        if (client.mode != Mode::kBcm || client.subscriptions.empty()) continue;
        for (size_t line = 0; line < batch->lines.size(); ++line) {
            // Error frames have no identifier to subscribe to, so bus errors reach rawmode clients
            // only.
            if (batch->lines[line].kind == socketcand::LineKind::kError) continue;
            auto found = client.subscriptions.find(batch->lines[line].can_key);
            if (found == client.subscriptions.end()) continue;
            Subscription& subscription = found->second;
            // An interval of 0 sets no limit: each matching frame goes at once.
            if (subscription.interval_us == 0 || now >= subscription.next_allowed) {
                Enqueue(client, batch, line, line + 1);
                subscription.next_allowed =
                    now + std::chrono::microseconds(subscription.interval_us);
            } else {
                // Takes the place of a line parked earlier. With an interval of 100 ms and frames
                // at 0, 30 and 60, the first goes at once, the second is replaced, and the third
                // is written at 100. Replaced lines do not count as dropped.
                subscription.pending = batch;
                subscription.pending_line = line;
            }
        }
    }
}

// Takes all waiting connections, until accept finds none. Each becomes a ServeClient under a new
// number, or is refused when the server is full.
void ServeServer::Accept() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = accept(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
                fprintf(stderr, "tcloud serve: accept failed: %s\n", strerror(errno));
            }
            return;
        }
        const std::string peer_text = AddressText(peer);
        if (!SetNonBlocking(fd)) {
            close(fd);
            continue;
        }
        // A client marked gone in this turn still counts, since Run removes it only after Accept.
        if (clients_.size() >= settings_.max_clients) {
            const std::string refusal = socketcand::ErrorReply(
                "too many clients: this server takes " + std::to_string(settings_.max_clients));
            (void)!send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
            fprintf(stderr, "tcloud serve: %s refused: %zu clients already\n", peer_text.c_str(),
                    clients_.size());
            continue;
        }
        const int on = 1;
        // Replies and single frames are small; without this the system may hold them back to join
        // them with later ones.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A fixed send buffer, a quarter of the client's queue: otherwise the system lets it grow
        // to megabytes for a client that does not read, past the bound the queue sets.
        const int send_buffer = static_cast<int>(std::min<size_t>(
            std::max<size_t>(settings_.client_queue_bytes / 4, 16 * 1024), 1024 * 1024));
        // Between 16 KiB and 1 MiB: a queue of 1 MiB gives 256 KiB, one of 32 KiB gives 16 KiB
        // rather than 8.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        const uint64_t id = next_client_id_++;
        auto client =
            std::make_unique<ServeClient>(id, fd, peer_text, settings_.client_queue_bytes);
        // Placed in replies directly; the Flush that follows in the same turn sends it without
        // waiting for the client to speak.
        client->replies = "< hi >";
        ++clients_served_;
        fprintf(stderr, "tcloud serve: %s connected\n", peer_text.c_str());
        clients_.emplace(id, std::move(client));
    }
}

// Reads once and carries out the commands found. The rest of a longer input waits for the next
// poll, so a busy client cannot keep the loop from the others.
void ServeServer::ReadClient(ServeClient& client) {
    char buffer[4096];
    const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
    if (got == 0) {
        // The client has said all it will: its replies still go, then the connection ends.
        client.closing = true;
        return;
    }
    if (got < 0) {
        // These three mean there is nothing to read right now; any other error ends the client at
        // once, without its remaining replies.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) client.gone = true;
        return;
    }
    std::vector<socketcand::ReadItem> items;
    client.reader.Feed(buffer, static_cast<size_t>(got), &items);
    for (const socketcand::ReadItem& item : items) {
        // An earlier command of the same read may have ended the connection, such as an open of an
        // unknown bus; what follows it is ignored.
        if (client.gone || client.closing) return;
        switch (item.kind) {
            case socketcand::ReadItem::kMessage:
                // Cleared before Execute, since the command may itself be answered with "< ok >"
                // and start a new hold.
                client.hold_until = Clock::time_point{};  // it has read what came before
                Execute(client, socketcand::ParseCommand(item.text));
                break;
            case socketcand::ReadItem::kTooLong:
                Reply(client, socketcand::ErrorReply("message too long: at most " +
                                                     std::to_string(socketcand::kMaxMessageBytes) +
                                                     " bytes with its brackets"));
                break;
            case socketcand::ReadItem::kUnterminated:
                Reply(client, socketcand::ErrorReply(
                                  "a message broken off: a new one began before its end"));
                break;
            case socketcand::ReadItem::kGarbage:
                Reply(client, socketcand::ErrorReply(
                                  "bytes outside a message: a command stands in angle brackets"));
                break;
        }
    }
}

// Hands one frame to the writer. Nothing is sent back on success; a failure in the cloud comes
// later as an error through PushNotSent and TakeInbox. The client must have a bus open, as Execute
// makes sure.
void ServeServer::Transmit(ServeClient& client, const TextFrame& frame) {
    const ServeBus& bus = buses_[static_cast<size_t>(client.bus)];
    if (!bus.accepts_frames) {
        Reply(client,
              socketcand::ErrorReply(bus.name + " does not take frames from the cloud (the channel "
                                                "has no download flag)"));
        return;
    }
    if (!session_up_) {
        Reply(client, socketcand::ErrorReply("session lost"));
        return;
    }
    TransmitRequest request;
    request.bus = static_cast<size_t>(client.bus);
    request.frame = frame;
    // The number by which the writer reports a failure back. in_flight stays unset, as there is no
    // cyclic job to hold back.
    request.client = client.id;
    if (!writer_.Queue(std::move(request))) {
        Reply(client, socketcand::ErrorReply(
                          "transmit queue full: " + std::to_string(GatewayWriter::kMaxQueued) +
                          " frames wait for the cloud; not sent"));
    }
}

// Carries out one command. The checks run from general to narrow: errors and echo work in any
// state, then a bus must be open, then come the commands of both modes, and last those of bcmmode.
// Send, add, update, delete, subscribe and unsubscribe answer only when they fail.
void ServeServer::Execute(ServeClient& client, const socketcand::Command& command) {
    using socketcand::Command;
    using socketcand::ErrorReply;
    if (command.kind == Command::kBad || command.kind == Command::kRefused) {
        Reply(client, ErrorReply(command.error));
        return;
    }
    if (command.kind == Command::kEcho) {
        Reply(client, "< echo >");
        return;
    }
    if (client.mode == Mode::kNoBus) {
        if (command.kind != Command::kOpen) {
            Reply(client, ErrorReply("open a bus first (open BUS)"));
            return;
        }
        const int bus = FindBus(command.bus);
        if (bus < 0) {
            // As in socketcand, a bus that does not exist ends the connection, after this.
            Reply(client, ErrorReply("no such bus '" + socketcand::Printable(command.bus) + "'"));
            client.closing = true;
            fprintf(stderr, "tcloud serve: %s asked for no such bus '%s'\n", client.peer.c_str(),
                    socketcand::Printable(command.bus).c_str());
            return;
        }
        client.bus = bus;
        client.mode = Mode::kBcm;
        // Counts this client as a listener of the bus. Remove takes it back, and a second open is
        // refused, so each client counts once.
        reader_.Listen(static_cast<size_t>(bus), +1);
        Reply(client, "< ok >");
        // PollSession reports changes only, so a client that comes while the session is down would
        // otherwise not learn of it. The frame goes through the queue and so follows the "< ok >".
        if (!session_up_) {
            Enqueue(client, StateBatch(socketcand::SessionLostFrame(), static_cast<size_t>(bus)), 0,
                    1);
        }
        fprintf(stderr, "tcloud serve: %s opened %s\n", client.peer.c_str(),
                buses_[static_cast<size_t>(bus)].name.c_str());
        return;
    }
    const std::string& bus_name = buses_[static_cast<size_t>(client.bus)].name;
    switch (command.kind) {
        case Command::kOpen:
            Reply(client, ErrorReply(bus_name + " is open already"));
            return;
        case Command::kRawMode:
            // As socketcand closes its broadcast manager socket: its jobs and subscriptions end.
            client.jobs.clear();
            client.subscriptions.clear();
            client.mode = Mode::kRaw;
            Reply(client, "< ok >");
            return;
        // When sent in bcmmode already, jobs and subscriptions stay as they are. After rawmode
        // there are none, as rawmode has ended them.
        case Command::kBcmMode:
            client.mode = Mode::kBcm;
            Reply(client, "< ok >");
            return;
        case Command::kSend:
            Transmit(client, command.frame);
            return;
        default:
            break;
    }
    // From here on client.jobs and client.subscriptions are used, which stay empty in rawmode.
    if (client.mode != Mode::kBcm) {
        Reply(client, ErrorReply(command.name + " is a bcmmode command: switch with bcmmode"));
        return;
    }
    const Clock::time_point now = Clock::now();
    const std::string id = socketcand::IdentifierText(command.can_key);
    switch (command.kind) {
        case Command::kAdd: {
            if (command.interval_us < kMinCyclicIntervalUs) {
                Reply(client, ErrorReply("add: an interval of at least 1 ms (every transmission "
                                         "is a package to the gateway); send sends once"));
                return;
            }
            if (!buses_[static_cast<size_t>(client.bus)].accepts_frames) {
                Reply(client,
                      ErrorReply(bus_name + " does not take frames from the cloud (the channel has "
                                            "no download flag)"));
                return;
            }
            // A lost session does not refuse an add: the job is kept, and RunTimers starts sending
            // when the session is up.
            CyclicJob job;
            job.frame = command.frame;
            job.interval_us = command.interval_us;
            job.next_due = now;  // the first at once
            job.in_flight = std::make_shared<std::atomic<bool>>(false);
            // An add for an identifier that has a job replaces it, with a new timer and a new
            // flag. The key includes CAN_EFF_FLAG, so standard and extended 123 are two jobs.
            client.jobs[command.can_key] = std::move(job);
            return;
        }
        case Command::kUpdate: {
            auto found = client.jobs.find(command.can_key);
            if (found == client.jobs.end()) {
                Reply(client, ErrorReply("update: no cyclic transmission of " + id));
                return;
            }
            found->second.frame = command.frame;
            return;
        }
        case Command::kDelete:
            if (client.jobs.erase(command.can_key) == 0) {
                Reply(client, ErrorReply("delete: no cyclic transmission of " + id));
            }
            return;
        case Command::kSubscribe: {
            Subscription subscription;
            subscription.interval_us = command.interval_us;
            subscription.next_allowed = now;
            // A second subscribe for the same identifier starts anew: the old interval and a
            // parked line are gone.
            client.subscriptions[command.can_key] = std::move(subscription);
            return;
        }
        case Command::kUnsubscribe:
            if (client.subscriptions.erase(command.can_key) == 0) {
                Reply(client, ErrorReply("unsubscribe: no subscription of " + id));
            }
            return;
        default:
            Reply(client, ErrorReply(command.name + " is not served in " + ModeName(client.mode)));
            return;
    }
}

// Writes to the client until its socket takes no more or nothing is left. Each refill puts replies
// first, then, unless the client is held or closing, messages from the queue. A closing client
// with nothing left becomes gone here.
void ServeServer::Flush(ServeClient& client) {
    if (client.gone) return;
    for (;;) {
        if (client.written == client.writing.size()) {
            client.writing.clear();
            client.written = 0;
            // writing is empty at this point, so the swap also leaves replies empty, without
            // copying.
            client.writing.swap(client.replies);
            if (!client.closing && !client.Held(Clock::now())) {
                // The oldest lines are the ones dropped, so the gap lies just before what is still
                // queued, and the error frame marks that place. Several losses before a refill
                // give one frame.
                if (client.overflow_pending && !client.queue.empty()) {
                    socketcand::AppendFrame(socketcand::OverflowFrame(), NowMicros(),
                                            &client.writing);
                    client.overflow_pending = false;
                }
                // The budget counts what already stands in writing; with 64 KiB of replies and
                // more, no message is added this time.
                client.messages += client.queue.Take(&client.writing, kWriteChunk);
            }
            if (client.writing.empty()) {
                if (client.closing) client.gone = true;
                return;
            }
        }
        // MSG_NOSIGNAL makes a connection closed by the client an error here instead of a SIGPIPE
        // that would end the process.
        const ssize_t sent =
            send(client.fd, client.writing.data() + client.written,
                 client.writing.size() - client.written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            client.written += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        // The rest stays in writing from written on. Run then asks poll for POLLOUT and calls
        // Flush again when there is room.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        client.gone = true;
        return;
    }
}

// Gives back the client's place as a listener and logs its totals. It does not erase the client:
// the caller does, and that closes the socket.
void ServeServer::Remove(ServeClient& client) {
    if (client.bus >= 0) reader_.Listen(static_cast<size_t>(client.bus), -1);
    fprintf(stderr, "tcloud serve: %s closed (%s%s): %llu messages written, %llu dropped\n",
            client.peer.c_str(), client.bus >= 0 ? buses_[client.bus].name.c_str() : "no bus",
            client.bus >= 0 ? (std::string(", ") + ModeName(client.mode)).c_str() : "",
            static_cast<unsigned long long>(client.messages),
            static_cast<unsigned long long>(client.dropped));
}

// The server's loop, until a stop is requested, the session is taken over or poll fails. A turn
// runs the timers, writes, polls, handles what came in, writes again and removes the clients that
// are gone. Returns false only for a session taken over.
bool ServeServer::Run() {
    reader_.Start();
    writer_.Start();
    // Before the first client, so that an open already finds the real state of the session.
    PollSession();
    const Clock::time_point started = Clock::now();
    Clock::time_point next_session_poll = started + kSessionPoll;
    Clock::time_point next_beacon = started;
    std::vector<pollfd> fds;
    std::vector<ServeClient*> polled;
    while (!g_stop_requested.load() && session_state_ != TARN_SESSION_TAKEN_OVER) {
        Clock::time_point now = Clock::now();
        if (now >= next_session_poll) {
            PollSession();
            next_session_poll = now + kSessionPoll;
        }
        if (beacon_ != nullptr && now >= next_beacon) {
            beacon_->Send();
            next_beacon = now + kBeaconInterval;
        }
        Clock::time_point wake = std::min(RunTimers(now), next_session_poll);
        if (beacon_ != nullptr) wake = std::min(wake, next_beacon);
        // Sends what the timers just queued before the loop goes to sleep.
        for (auto& entry : clients_) Flush(*entry.second);

        fds.clear();
        polled.clear();
        // The order matters: the listener is entry 0, the wake pipe 1, and polled[i] belongs to
        // entry i + 2.
        fds.push_back({listen_fd_, POLLIN, 0});
        fds.push_back({wake_read_, POLLIN, 0});
        for (auto& entry : clients_) {
            ServeClient& client = *entry.second;
            if (client.gone) continue;
            short events = 0;
            // A client that sends commands without reading the replies is not read until they
            // drain, which bounds replies. poll reports a hang-up or error even when no event is
            // asked for.
            if (!client.closing && client.replies.size() < kMaxPendingReplies) events |= POLLIN;
            if (client.WantsToWrite()) events |= POLLOUT;
            fds.push_back({client.fd, events, 0});
            polled.push_back(&client);
        }
        now = Clock::now();
        // Rounded up to whole milliseconds: with 0.3 ms left, cutting off would give 0 and the
        // loop would spin until the time came.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            wake > now ? wake - now + std::chrono::microseconds(999) : Clock::duration::zero());
        const int ready = poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        // A signal only cuts the wait short: the turn goes on, and the loop's condition then sees
        // a stop request.
        if (ready < 0 && errno != EINTR) {
            fprintf(stderr, "tcloud serve: poll failed: %s\n", strerror(errno));
            break;
        }
        if (ready > 0) {
            if ((fds[1].revents & POLLIN) != 0) TakeInbox();
            for (size_t i = 0; i < polled.size(); ++i) {
                const short revents = fds[i + 2].revents;
                // A hang-up or an error is also left to recv, which tells ReadClient whether the
                // stream ended or failed.
                if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadClient(*polled[i]);
            }
            if ((fds[0].revents & POLLIN) != 0) Accept();
        }
        for (auto& entry : clients_) Flush(*entry.second);
        // The one place in the loop where clients are erased, when no pointer in polled is used
        // any more; polled is built anew in the next turn.
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (it->second->gone) {
                Remove(*it->second);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // What can still go out without waiting (the bus-off frame of a session taken over).
    for (auto& entry : clients_) Flush(*entry.second);
    // While the reader still runs, as Remove calls its Listen.
    for (auto& entry : clients_) Remove(*entry.second);
    clients_.clear();
    // Closed before the stops, as in the destructor: nobody takes from the inbox any more, and a
    // reader waiting for room would not get it.
    inbox_.Close();
    reader_.Stop();
    writer_.Stop();
    fprintf(stderr,
            "tcloud serve: stopped after %.1f s: %llu client(s) served, %llu records received "
            "from the gateways, %llu frames transmitted, %llu not sent\n",
            seconds, static_cast<unsigned long long>(clients_served_),
            static_cast<unsigned long long>(reader_.records()),
            static_cast<unsigned long long>(writer_.sent()),
            static_cast<unsigned long long>(writer_.failed()));
    return session_state_ != TARN_SESSION_TAKEN_OVER;
}

}  // namespace tcloud
