// The gateways' side of tcloud serve, over the library's exports: one thread reads every bus's
// channel and writes what it received as socketcand messages, once for all the clients of the
// bus; another takes the frames that clients send and transmits them. Neither touches a client
// socket: the server's own thread does that (serve_server.h), so a slow publish or a slow
// client holds up neither side.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_text.h"
#include "serve_protocol.h"
#include "tarncloud_exports.h"

namespace tcloud {

// One bus a client can open: a channel of a device.
struct ServeBus {
    std::string name;  // "d0c1", or the name --bus gave it
    uint32_t device_index = 0;
    unsigned channel = 0;
    uint32_t channel_handle = 0;
    bool accepts_frames = false;  // the channel's download flag: the library transmits only then
};

// The messages of one bus from one read of its queues, oldest first, in serve_protocol.h's forms,
// one after another in text; lines says where each ends and what it is. Shared, unchanged, by
// every client queue that holds some of its messages.
struct MessageBatch {
    struct Line {
        uint32_t end;      // offset in text just past the message's '>'
        uint32_t can_key;  // socketcand::CanKey of the frame
        socketcand::LineKind kind;
    };
    size_t bus = 0;
    std::string text;
    std::vector<Line> lines;

    size_t LineStart(size_t index) const { return index == 0 ? 0 : lines[index - 1].end; }
    // Records the message that text now ends with.
    void EndLine(uint32_t can_key, socketcand::LineKind kind) {
        lines.push_back({static_cast<uint32_t>(text.size()), can_key, kind});
    }
};

// Reads every bus's channel (frames, CAN FD frames, error records) and hands each nonempty read
// to deliver, on a thread of its own. A bus no client listens to is still read, so that its
// queues in the library stay short, but nothing is written for it. The devices' GPS fixes,
// which no bus carries, are read and let go.
class GatewayReader {
public:
    using Deliver = std::function<void(std::shared_ptr<const MessageBatch>)>;

    GatewayReader(const tarncloud::ExportTable& api, const std::vector<ServeBus>& buses,
                  std::vector<uint32_t> device_handles, Deliver deliver);
    ~GatewayReader();
    GatewayReader(const GatewayReader&) = delete;
    GatewayReader& operator=(const GatewayReader&) = delete;

    void Start();
    void Stop();  // returns once the thread has ended; deliver must not block for ever by then

    // Whether any client listens to bus index (counted by the server).
    void Listen(size_t bus, int change) { listeners_[bus].fetch_add(change); }
    uint64_t records() const { return records_.load(); }

private:
    void Run();

    const tarncloud::ExportTable& api_;
    const std::vector<ServeBus>& buses_;
    std::vector<uint32_t> device_handles_;
    Deliver deliver_;
    std::unique_ptr<std::atomic<int>[]> listeners_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> records_{0};
    std::thread thread_;
};

// A frame a client asked to send, once or as its cyclic job's next transmission.
struct TransmitRequest {
    size_t bus = 0;
    TextFrame frame;
    uint64_t client = 0;
    // A cyclic job's: set while the job's frame waits here, so that a job never has two
    // frames queued (a late publish skips a period; it never sends a burst). Null for a send.
    std::shared_ptr<std::atomic<bool>> in_flight;
};

// Transmits the requests on a thread of its own, each run of one client's requests for the same
// bus and kind in one call, and tells not_sent(client, count) of the frames of its sends (not of
// its cyclic jobs) that the library did not send.
class GatewayWriter {
public:
    using NotSent = std::function<void(uint64_t client, uint32_t count)>;
    static constexpr size_t kMaxQueued = 4096;

    GatewayWriter(const tarncloud::ExportTable& api, const std::vector<ServeBus>& buses,
                  NotSent not_sent);
    ~GatewayWriter();
    GatewayWriter(const GatewayWriter&) = delete;
    GatewayWriter& operator=(const GatewayWriter&) = delete;

    void Start();
    void Stop();  // returns once the thread has ended; what is still queued is dropped

    // False when kMaxQueued requests wait already: nothing is queued.
    bool Queue(TransmitRequest request);
    uint64_t sent() const { return sent_.load(); }
    uint64_t failed() const { return failed_.load(); }

private:
    void Run();
    void TransmitRun(const std::vector<TransmitRequest>& requests, size_t first, size_t last);

    const tarncloud::ExportTable& api_;
    const std::vector<ServeBus>& buses_;
    NotSent not_sent_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<TransmitRequest> queue_;
    bool stop_ = false;
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> failed_{0};
    std::thread thread_;
};

}  // namespace tcloud
