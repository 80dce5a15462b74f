#include "serve_gateway.h"

#include <chrono>

namespace tcloud {
namespace {

// Records taken from one queue in one call, as the receive benchmark's host takes them.
constexpr uint32_t kReceiveBatch = 4000;
// Error records read from one channel in one pass.
constexpr int kErrorsPerPass = 256;
// The pause after a pass over every bus that found nothing.
constexpr auto kIdlePause = std::chrono::milliseconds(2);

uint64_t NowMicros() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Requests that go in one call: the same bus and kind, and one client's sends or cyclic
// frames, so that what the library did not send is told to the client it belongs to.
bool SameRun(const TransmitRequest& a, const TransmitRequest& b) {
    return a.bus == b.bus && a.frame.is_fd == b.frame.is_fd && a.client == b.client &&
           (a.in_flight == nullptr) == (b.in_flight == nullptr);
}

}  // namespace

GatewayReader::GatewayReader(const tarncloud::ExportTable& api, const std::vector<ServeBus>& buses,
                             std::vector<uint32_t> device_handles, Deliver deliver)
    : api_(api),
      buses_(buses),
      device_handles_(std::move(device_handles)),
      deliver_(std::move(deliver)),
      listeners_(new std::atomic<int>[buses.size()]) {
    for (size_t i = 0; i < buses.size(); ++i) listeners_[i].store(0);
}

GatewayReader::~GatewayReader() { Stop(); }

void GatewayReader::Start() {
    thread_ = std::thread([this] { Run(); });
}

void GatewayReader::Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

void GatewayReader::Run() {
    std::vector<CanReceiveRecord> can(kReceiveBatch);
    std::vector<CanFdReceiveRecord> canfd(kReceiveBatch);
    std::vector<GpsRecord> fixes(64);
    while (!stop_.load()) {
        bool found = false;
        for (size_t bus = 0; bus < buses_.size() && !stop_.load(); ++bus) {
            const uint32_t handle = buses_[bus].channel_handle;
            uint32_t can_got = api_.Receive(handle, can.data(), kReceiveBatch, 0);
            uint32_t fd_got = api_.ReceiveFD(handle, canfd.data(), kReceiveBatch, 0);
            if (can_got > kReceiveBatch) can_got = kReceiveBatch;
            if (fd_got > kReceiveBatch) fd_got = kReceiveBatch;
            ChannelErrorInfo errors[kErrorsPerPass];
            int error_got = 0;
            while (error_got < kErrorsPerPass &&
                   api_.ReadChannelErrInfo(handle, &errors[error_got]) != 0) {
                ++error_got;
            }
            const uint64_t total = uint64_t{can_got} + fd_got + static_cast<uint64_t>(error_got);
            if (total == 0) continue;
            found = true;
            records_.fetch_add(total);
            if (listeners_[bus].load() == 0) continue;

            auto batch = std::make_shared<MessageBatch>();
            batch->bus = bus;
            batch->text.reserve(size_t{can_got} * 48 + size_t{fd_got} * 170 +
                                static_cast<size_t>(error_got) * 56);
            batch->lines.reserve(static_cast<size_t>(total));
            // Each queue is in time order; merged, the bus reads as one stream.
            uint32_t next_can = 0;
            uint32_t next_fd = 0;
            while (next_can < can_got || next_fd < fd_got) {
                const bool take_can =
                    next_fd == fd_got ||
                    (next_can < can_got && can[next_can].timestamp <= canfd[next_fd].timestamp);
                if (take_can) {
                    const CanReceiveRecord& record = can[next_can++];
                    const socketcand::LineKind kind =
                        socketcand::AppendFrame(record.frame, record.timestamp, &batch->text);
                    batch->EndLine(socketcand::CanKey(record.frame.can_id), kind);
                } else {
                    const CanFdReceiveRecord& record = canfd[next_fd++];
                    socketcand::AppendFdFrame(record.frame, record.timestamp, &batch->text);
                    batch->EndLine(socketcand::CanKey(record.frame.can_id),
                                   socketcand::LineKind::kFrame);
                }
            }
            // Error records carry no time of their own: the moment they were read, as in
            // tcloud dump, and the same error frame.
            const uint64_t now = NowMicros();
            for (int i = 0; i < error_got; ++i) {
                const CanFrame frame = ErrorFrameFromRecord(errors[i]);
                socketcand::AppendFrame(frame, now, &batch->text);
                batch->EndLine(socketcand::CanKey(frame.can_id), socketcand::LineKind::kError);
            }
            deliver_(std::move(batch));
        }
        for (uint32_t device : device_handles_) {
            while (api_.ReceiveGPS(device, fixes.data(), static_cast<uint32_t>(fixes.size()), 0) ==
                   fixes.size()) {
            }
        }
        if (!found) std::this_thread::sleep_for(kIdlePause);
    }
}

GatewayWriter::GatewayWriter(const tarncloud::ExportTable& api, const std::vector<ServeBus>& buses,
                             NotSent not_sent)
    : api_(api), buses_(buses), not_sent_(std::move(not_sent)) {}

GatewayWriter::~GatewayWriter() { Stop(); }

void GatewayWriter::Start() {
    thread_ = std::thread([this] { Run(); });
}

void GatewayWriter::Stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool GatewayWriter::Queue(TransmitRequest request) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stop_ || queue_.size() >= kMaxQueued) return false;
        queue_.push_back(std::move(request));
    }
    wake_.notify_one();
    return true;
}

void GatewayWriter::Run() {
    std::vector<TransmitRequest> taken;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            taken.assign(std::make_move_iterator(queue_.begin()),
                         std::make_move_iterator(queue_.end()));
            queue_.clear();
        }
        size_t first = 0;
        while (first < taken.size()) {
            size_t last = first + 1;
            while (last < taken.size() && SameRun(taken[first], taken[last])) ++last;
            TransmitRun(taken, first, last);
            first = last;
        }
        taken.clear();
    }
}

void GatewayWriter::TransmitRun(const std::vector<TransmitRequest>& requests, size_t first,
                                size_t last) {
    const uint32_t handle = buses_[requests[first].bus].channel_handle;
    const uint32_t count = static_cast<uint32_t>(last - first);
    uint32_t sent = 0;
    if (requests[first].frame.is_fd) {
        std::vector<CanFdTransmitRecord> records;
        records.reserve(count);
        for (size_t i = first; i < last; ++i) records.push_back(requests[i].frame.canfd);
        sent = api_.TransmitFD(handle, records.data(), count);
    } else {
        std::vector<CanTransmitRecord> records;
        records.reserve(count);
        for (size_t i = first; i < last; ++i) records.push_back(requests[i].frame.can);
        sent = api_.Transmit(handle, records.data(), count);
    }
    if (sent > count) sent = count;
    sent_.fetch_add(sent);
    failed_.fetch_add(count - sent);
    for (size_t i = first; i < last; ++i) {
        if (requests[i].in_flight != nullptr) requests[i].in_flight->store(false);
    }
    // A run is one client's sends or cyclic frames: a job's lost period is only counted.
    if (sent < count && requests[first].in_flight == nullptr) {
        not_sent_(requests[first].client, count - sent);
    }
}

}  // namespace tcloud
