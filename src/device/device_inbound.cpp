// What the device does with the messages Communication hands it: its own raw topic only,
// the package dealt with by the data path, which reaches the device's channels, queues and
// duplicate-check state through DeviceInbound.
#include <new>

#include "datapath/device_topic.h"
#include "datapath/inbound.h"
#include "device/channel_queues.h"
#include "device/device.h"
#include "log/logger.h"

namespace {

class DeviceInbound final : public datapath::InboundSink {
public:
    explicit DeviceInbound(Device& device) : device_(device) {}

    uint8_t DeviceIndex() const override { return device_.device_index(); }
    datapath::ChannelSink* FindChannel(uint8_t channel_number) override {
        CanChannel* channel = device_.FindChannel(channel_number);
        return channel != nullptr ? channels_[channel_number].Attach(channel) : nullptr;
    }
    datapath::ChannelSink* DeviceLevelChannel() override {
        return device_level_.Attach(&device_.device_channel());
    }
    bool MergedReception() const override { return device_.merged_reception(); }
    void PushGpsRecords(const GpsRecord* records, size_t count) override {
        device_.gps_queue().PushMany(records, count);
    }
    int LastSerial() const override { return device_.last_serial(); }
    void SetLastSerial(int serial) override { device_.set_last_serial(serial); }
    datapath::RepeatHistory& History(datapath::HistoryKind kind) override {
        RepeatHistories& histories = device_.repeat_histories();
        switch (kind) {
            case datapath::HistoryKind::kCan:
                return histories.can;
            case datapath::HistoryKind::kCanAbsoluteTime:
                return histories.can_abs_time;
            case datapath::HistoryKind::kCanFd:
                break;
        }
        return histories.canfd;
    }

private:
    Device& device_;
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
        if (datapath::IsInboundRawTopic(entry_, message->topic, message->topic_len)) {
            DealRawPackage(message->payload, message->payload_len);
        }
    } catch (const std::bad_alloc&) {
        // The records of this package are lost; the service thread carries on.
        Logger::Instance().Print(Logger::kError, "[Device%d] out of memory, package abandoned",
                                 device_index());
    }
    return 0;
}

bool Device::DealRawPackage(const uint8_t* payload, uint32_t payload_len) {
    DeviceInbound sink(*this);
    return DeliveryScratch().DealRawPackage(sink, payload, payload_len);
}

bool Device::AddGpsDataFrame(const GpsRecord& record) {
    gps_queue_.Push(record);
    return true;
}

bool Device::AddGpsFmt2DataFrame(const datapath::RawGpsFmt2Record& record) {
    gps_queue_.Push(datapath::GpsFromFmt2(record));
    return true;
}
