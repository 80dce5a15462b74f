// The socketcand server of tcloud serve: every client of the listening socket, its mode and its
// queue, on one thread, in front of the gateway side (serve_gateway.h) and one cloud session.
//
// Per client the protocol's states: no bus (after "< hi >": open, echo), bcmmode (after
// "< open BUS >": send, sendrtr, add/update/delete of cyclic transmissions, subscribe and
// unsubscribe of identifiers, echo, rawmode) and rawmode (every frame, remote frame and error
// frame of the bus; send, sendrtr, echo, bcmmode). Anything else gets "< error ... >" and the
// connection stays; only a bus that does not exist ends it, after its error, as the protocol
// has it. Successful commands other than open and the mode changes have no reply, as in
// socketcand.
//
// A client that does not read loses its own oldest messages (ClientQueue) and gets an error
// frame of a receive overflow where they went; its socket never blocks the server. After each
// "< ok >" the server holds a client's frames back for 100 ms, or until the client's next
// command: python-can 4.1 reads the reply to < rawmode > with one recv and compares it with
// "< ok >", so a frame in the same read would fail its connect.
//
// While the cloud session is lost every client with a bus gets the bus-off error frame
// (SessionLostFrame), a send gets "< error session lost >" and cyclic transmissions pause;
// when it is back, the restarted error frame (SessionBackFrame), and everything goes on. A
// session that another connection took over does not come back: the clients get the bus-off
// frame and the server stops.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "serve_beacon.h"
#include "serve_gateway.h"
#include "session.h"

namespace tcloud {

struct ServeSettings {
    size_t client_queue_bytes = size_t{4} << 20;  // a client's queue (ClientQueue)
    size_t max_clients = 64;
};

// A listening TCP socket on endpoint (a name or an address and a port; port 0 picks a free
// one; a name listens on its first IPv4 address that binds, else on an IPv6 one). Returns its descriptor with *bound (the address it listens on) and *bound_text
// ("127.0.0.1:29536", "[::1]:29536"), or -1 with the reason in *error.
int OpenListener(const Endpoint& endpoint, sockaddr_storage* bound, std::string* bound_text,
                 std::string* error);

// Whether an address is the loopback's (127.0.0.0/8, ::1, an IPv4-mapped loopback address).
bool IsLoopback(const sockaddr_storage& address);

struct ServeClient;

class ServeServer {
public:
    // Serves buses (their channels initialised and started) through api, on listen_fd (taken
    // over), with the beacon when one is given.
    ServeServer(const tarncloud::ExportTable& api, const std::vector<ServeBus>& buses,
                std::vector<uint32_t> device_handles, int listen_fd, ServeSettings settings,
                Beacon* beacon);
    ~ServeServer();
    ServeServer(const ServeServer&) = delete;
    ServeServer& operator=(const ServeServer&) = delete;

    // Serves until g_stop_requested, then closes every client and stops the gateway side.
    // Returns false when it stopped because another connection took the session over
    // (TARN_SESSION_TAKEN_OVER): the library does not take it back, so nothing would come.
    bool Run();

private:
    using Clock = std::chrono::steady_clock;

    // Batches of the reader and the writer's not-sent counts, for the server's thread.
    class Inbox {
    public:
        void SetWakeFd(int fd) { wake_fd_ = fd; }
        void PushBatch(std::shared_ptr<const MessageBatch> batch);  // waits while it is full
        void PushNotSent(uint64_t client, uint32_t count);
        void Take(std::deque<std::shared_ptr<const MessageBatch>>* batches,
                  std::deque<std::pair<uint64_t, uint32_t>>* not_sent);
        void Close();

    private:
        void Wake();
        int wake_fd_ = -1;
        std::mutex lock_;
        std::condition_variable room_;
        std::deque<std::shared_ptr<const MessageBatch>> batches_;
        std::deque<std::pair<uint64_t, uint32_t>> not_sent_;
        bool closed_ = false;
    };

    // Reads the session's state, says on standard error what changed and tells the clients.
    void PollSession();
    Clock::time_point RunTimers(Clock::time_point now);
    void TakeInbox();
    void Distribute(const std::shared_ptr<const MessageBatch>& batch);
    void Accept();
    void ReadClient(ServeClient& client);
    void Execute(ServeClient& client, const socketcand::Command& command);
    void Transmit(ServeClient& client, const TextFrame& frame);
    void Reply(ServeClient& client, const std::string& text);
    void Enqueue(ServeClient& client, std::shared_ptr<const MessageBatch> batch, size_t first,
                 size_t last);
    void Flush(ServeClient& client);
    void Remove(ServeClient& client);
    std::shared_ptr<const MessageBatch> StateBatch(const CanFrame& frame, size_t bus) const;
    int FindBus(const std::string& name) const;

    const tarncloud::ExportTable& api_;
    const std::vector<ServeBus>& buses_;
    int listen_fd_;
    int wake_read_ = -1;
    int wake_write_ = -1;
    ServeSettings settings_;
    Beacon* beacon_;
    Inbox inbox_;
    GatewayReader reader_;
    GatewayWriter writer_;
    std::map<uint64_t, std::unique_ptr<ServeClient>> clients_;
    uint64_t next_client_id_ = 1;
    uint64_t clients_served_ = 0;
    bool session_up_ = true;  // frames can be sent: up, or up with subscriptions missing
    uint32_t session_state_ = TARN_SESSION_UP;
    Clock::time_point lost_since_{};
};

}  // namespace tcloud
