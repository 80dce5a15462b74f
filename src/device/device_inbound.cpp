// What the device does with the messages Communication hands it: its own raw topic only,
// the package dealt with by the data path, which reaches the device's channels, queues and
// duplicate-check state through DeviceInbound.
#include <cstring>
#include <new>

#include "datapath/inbound.h"
#include "device/channel_queues.h"
#include "device/device.h"
#include "log/logger.h"
#include "platform/platform.h"

namespace {

class DeviceInbound final : public datapath::InboundSink {
public:
    explicit DeviceInbound(Device& device) : device_(device) {}

    uint8_t DeviceIndex() const override { return device_.device_index(); }
    datapath::ChannelSink* FindChannel(uint8_t channel_number) override {
        CanChannel* channel = device_.FindChannel(channel_number);
        return channel != nullptr ? channels_[channel_number].Attach(channel, &frames_) : nullptr;
    }
    datapath::ChannelSink* DeviceLevelChannel() override {
        return device_level_.Attach(&device_.device_channel(), &frames_);
    }
    // Frames filed into the device's queues while this sink lived.
    uint64_t frames() const { return frames_; }
    bool MergedReception() const override { return device_.merged_reception(); }
    void PushGpsRecords(const GpsRecord* records, size_t count) override {
        device_.gps_queue().PushMany(records, count);
    }
    int LastSerial() const override { return device_.last_serial(); }
    void SetLastSerial(int serial) override { device_.set_last_serial(serial); }
    datapath::RepeatHistory& History(datapath::HistoryKind kind) override {
        return device_.repeat_history(kind);
    }

private:
    Device& device_;
    uint64_t frames_ = 0;
    ChannelQueues channels_[Device::kChannelSlots];
    ChannelQueues device_level_;
};

// Scratch space of the thread that delivers messages (the inflate buffer and the record
// batches), shared by every device that thread delivers to; devices keep only their state.
datapath::InboundPath& DeliveryScratch() {
    thread_local datapath::InboundPath scratch;
    return scratch;
}

}  // namespace

int32_t Device::OnMessage(const MqttMessage* message) {
    if (message == nullptr) {
        return 0;
    }
    try {
        // The topic is not terminated where it ends, and may be of any length.
        if (message->topic != nullptr && raw_topic_len_ != 0 &&
            message->topic_len == raw_topic_len_ &&
            std::memcmp(message->topic, raw_topic_, raw_topic_len_) == 0) {
            DealRawPackage(message->payload, message->payload_len);
        }
        CountTraffic();
    } catch (const std::bad_alloc&) {
        // The records of this package are lost; the service thread carries on.
        Logger::Instance().Print(Logger::kError, "[Device%d] out of memory, package abandoned",
                                 device_index());
    }
    return 0;
}

bool Device::DealRawPackage(const uint8_t* payload, uint32_t payload_len) {
    DeviceInbound sink(*this);
    bool accepted = DeliveryScratch().DealRawPackage(sink, payload, payload_len);
    traffic_frames_ += sink.frames();
    return accepted;
}

void Device::CountTraffic() {
    ++traffic_messages_;
    // Without the per-message lines (log=session), a line a minute says what came.
    const uint64_t now_ms = platform::NowMicros() / 1000;
    if (traffic_since_ms_ == 0) {
        traffic_since_ms_ = now_ms;
    }
    if (now_ms - traffic_since_ms_ < kTrafficReportMs) {
        return;
    }
    if (Logger::Instance().detail() == Logger::Detail::kSession) {
        Logger::Instance().Print(
            Logger::kInfo, "[Device%d] %llu messages, %llu frames in the last %llu s",
            device_index(), static_cast<unsigned long long>(traffic_messages_),
            static_cast<unsigned long long>(traffic_frames_),
            static_cast<unsigned long long>((now_ms - traffic_since_ms_) / 1000));
    }
    traffic_messages_ = 0;
    traffic_frames_ = 0;
    traffic_since_ms_ = now_ms;
}
