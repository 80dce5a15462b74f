// One opened remote gateway: its copy of the account's device entry, its subscriptions (the
// messages on its topics come to it alone), its channels and its GPS queue.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cloud/device_topics.h"
#include "cloud/observer.h"
#include "datapath/inbound.h"
#include "device/can_channel.h"
#include "device/device_links.h"
#include "device/record_queue.h"
#include "tarncloud.h"

class Device final : public IObserver {
public:
    static constexpr size_t kChannelSlots = 256;  // one per possible channel index

    // directory gives the device its entry, subscriber subscribes its topics, sender takes its
    // channels' packages. All three outlive it.
    Device(uint32_t handle, const DeviceDirectory* directory, DeviceSubscriber* subscriber,
           PackageSender* sender);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Copies the entry of this device index from the directory, forms its raw topics from it and
    // subscribes its topics with itself as their receiver, so that it receives what the broker
    // sends from the first SUBSCRIBE on. False (and nothing routed to it) when the account has
    // no such device or the subscription fails.
    bool Open();
    // Unsubscribes (after which no delivery reaches it) and empties the GPS queue and the
    // repeat histories. Always true. With unsubscribe false its topics were unsubscribed with
    // every other device's already (a session taken down), and nothing is asked of the broker.
    bool Close(bool unsubscribe = true);

    uint32_t handle() const { return handle_; }
    uint8_t device_index() const { return static_cast<uint8_t>((handle_ >> 8) & 0xFFU); }
    const DeviceEntry& entry() const { return entry_; }
    // Where the channels' packages go: the entry's server-to-device raw topic (empty before
    // the open).
    const char* outbound_topic() const { return outbound_topic_; }

    // Fills bytes 0-7 and 10-70 of *info from the entry copied at open; nothing for null.
    void FillDeviceInfo(DeviceInfo* info) const;

    // Creates the channel (channel_index & 0xFF) unless it exists; returns its handle. An
    // existing channel is kept with its queued records. Host threads may call it at once.
    uint32_t CreateChannel(uint32_t channel_index);

    // Channel lookups. Safe on the service thread while a host thread creates channels:
    // each slot is an atomic pointer written once and cleared only at destruction, after no
    // subscription routes to the device any more.
    bool HasChannel(uint8_t channel_index) const { return FindChannel(channel_index) != nullptr; }
    CanChannel* FindChannel(uint8_t channel_index) const {
        return channel_slots_[channel_index].load(std::memory_order_acquire);
    }
    // The channel whose handle equals channel_handle exactly, or null.
    CanChannel* ChannelByHandle(uint32_t channel_handle) const;

    // The device-level channel (data-object mode): merged reception and data-object transmit.
    CanChannel& device_channel() { return *device_channel_; }

    uint32_t ReceiveGps(GpsRecord* records, uint32_t count, int32_t wait_ms);
    RecordQueue<GpsRecord>& gps_queue() { return gps_queue_; }

    // Merged reception is read by the service thread while a host thread sets it.
    bool merged_reception() const { return merged_reception_.load(std::memory_order_acquire); }
    void set_merged_reception(bool on) { merged_reception_.store(on, std::memory_order_release); }
    bool auxiliary_flag() const { return auxiliary_flag_.load(std::memory_order_relaxed); }
    void set_auxiliary_flag(bool on) { auxiliary_flag_.store(on, std::memory_order_relaxed); }

    // ---- inbound state, touched only by message delivery and by Close ----
    int last_serial() const { return last_serial_; }
    void set_last_serial(int serial) { last_serial_ = serial; }
    // The keys of recently seen packages of one family, newest at the back; the inbound path
    // keeps each at most 1000 long.
    datapath::RepeatHistory& repeat_history(datapath::HistoryKind kind) {
        return histories_[static_cast<size_t>(kind)];
    }

    // IObserver: the messages on this device's topics; it deals with the packages of its raw
    // topic and has no use for the others.
    int32_t OnMessage(const MqttMessage* message) override;
    // True when the package was accepted as a whole: the data path's inbound processing, on this
    // device's channels, queues and duplicate-check state.
    bool DealRawPackage(const uint8_t* payload, uint32_t payload_len);

private:
    static constexpr uint64_t kTrafficReportMs = 60000;

    void ClearInboundState();
    // Counts a message (and, through DealRawPackage, its frames) for the once-a-minute line.
    void CountTraffic();

    const uint32_t handle_;
    const DeviceDirectory* const directory_;
    DeviceSubscriber* const subscriber_;
    PackageSender* const sender_;
    DeviceEntry entry_{};
    // Formed from the entry at open, read by every delivery and every package sent.
    char raw_topic_[kDeviceTopicBuffer] = "";
    size_t raw_topic_len_ = 0;
    char outbound_topic_[kDeviceTopicBuffer] = "";
    bool opened_ = false;

    // Owners of the channels, indexed by channel index; changed by host threads only, one at a
    // time (channel_lock_).
    std::mutex channel_lock_;
    std::array<std::unique_ptr<CanChannel>, kChannelSlots> channels_;
    // What the service thread reads: the same pointers, published with release stores.
    std::array<std::atomic<CanChannel*>, kChannelSlots> channel_slots_;

    std::unique_ptr<CanChannel> device_channel_;
    RecordQueue<GpsRecord> gps_queue_;
    std::atomic<bool> merged_reception_{false};
    std::atomic<bool> auxiliary_flag_{false};
    int last_serial_ = -1;
    // Touched by message delivery only: what came since traffic_since_ms_ (0: nothing yet).
    uint64_t traffic_messages_ = 0;
    uint64_t traffic_frames_ = 0;
    uint64_t traffic_since_ms_ = 0;
    std::array<datapath::RepeatHistory, datapath::kHistoryKinds> histories_;
};
