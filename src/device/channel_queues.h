// How the data path files records into a CanChannel: the channel's four queues behind the
// data path's ChannelSink, each batch pushed under one lock.
#pragma once

#include "datapath/frame_conversion.h"
#include "device/can_channel.h"
#include "device/device.h"

class ChannelQueues final : public datapath::ChannelSink {
public:
    ChannelQueues() = default;
    explicit ChannelQueues(CanChannel& channel) { Attach(&channel); }

    // frames (optional) counts the frames filed: CAN, CAN FD and data-object records.
    ChannelQueues* Attach(CanChannel* channel, uint64_t* frames = nullptr) {
        channel_ = channel;
        frames_ = frames;
        return this;
    }

    datapath::ChannelIdentity Identity() const override {
        // The device-level channel's handle is the device handle: byte 1 is the device index.
        Device* device = channel_->device();
        uint8_t device_index = device != nullptr
                                   ? device->device_index()
                                   : static_cast<uint8_t>((channel_->handle() >> 8) & 0xFFU);
        return {device_index, static_cast<uint8_t>(channel_->channel_index() & 0xFFU),
                channel_->data_object_mode()};
    }
    void PushCanRecords(const CanReceiveRecord* records, size_t count) override {
        channel_->can_queue().PushMany(records, count);
        Count(count);
    }
    void PushCanFdRecords(const CanFdReceiveRecord* records, size_t count) override {
        channel_->canfd_queue().PushMany(records, count);
        Count(count);
    }
    void PushErrorRecords(const ChannelErrorInfo* records, size_t count) override {
        channel_->error_queue().PushMany(records, count);
    }
    void PushDataObjects(const DataObject* records, size_t count) override {
        channel_->data_queue().PushMany(records, count);
        Count(count);
    }

private:
    void Count(size_t count) {
        if (frames_ != nullptr) {
            *frames_ += count;
        }
    }

    CanChannel* channel_ = nullptr;
    uint64_t* frames_ = nullptr;
};
