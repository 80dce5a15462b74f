#include "device/can_channel.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "datapath/outbound.h"
#include "device/device.h"

namespace {

// Kind of a frame object: flags bits 0-1.
uint32_t FrameKind(const DataObject& object) { return object.u.frame.flags & TARN_DATA_KIND_MASK; }

CanTransmitRecord ToCanTransmit(const DataObject& object) {
    CanTransmitRecord record;
    datapath::DataObjectToTransmit(object, &record);
    return record;
}

CanFdTransmitRecord ToCanfdTransmit(const DataObject& object) {
    CanFdTransmitRecord record;
    datapath::DataObjectToTransmit(object, &record);
    return record;
}

// Without a publisher or a device the package cannot go out; its serial is used all the same.
template <typename Frame, typename Send>
bool PublishBatch(Send send, datapath::PackagePublisher* publisher, const Device* device,
                  uint8_t& serial, const Frame* frames, uint32_t count, uint32_t channel_index) {
    if (publisher == nullptr || device == nullptr) {
        ++serial;
        return false;
    }
    return send(*publisher, device->outbound_topic(), serial, frames, count,
                static_cast<uint8_t>(channel_index));
}

}  // namespace

CanChannel::CanChannel(uint32_t handle, datapath::PackagePublisher* publisher, Device* device,
                       bool data_object_mode)
    : handle_(handle),
      channel_index_(handle & 0xFFU),
      publisher_(publisher),
      device_(device),
      data_object_mode_(data_object_mode),
      // Every channel starts its package serials at an unpredictable value of its own.
      package_serial_(datapath::InitialPackageSerial()) {}

CanChannel::~CanChannel() { ClearBuffer(); }

bool CanChannel::SendBatch(const CanTransmitRecord* frames, uint32_t count,
                           uint32_t channel_index) {
    // The device type field may fill its width without a terminator: compare within it.
    bool can_common = device_ != nullptr && strncmp(device_->entry().devtype, "can-common",
                                                    sizeof device_->entry().devtype) == 0;
    return PublishBatch(can_common ? datapath::SendCanBatchAsCanfd : datapath::SendCanBatch,
                        publisher_, device_, package_serial_, frames, count, channel_index);
}

bool CanChannel::SendBatch(const CanFdTransmitRecord* frames, uint32_t count,
                           uint32_t channel_index) {
    return PublishBatch(datapath::SendCanfdBatch, publisher_, device_, package_serial_, frames,
                        count, channel_index);
}

template <typename Frame>
uint32_t CanChannel::TransmitInBatches(const Frame* records, uint32_t count, uint32_t channel_index,
                                       uint32_t batch_size) {
    if (records == nullptr || count == 0 || !MayTransmit(channel_index)) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(transmit_lock_);
    uint32_t sent = 0;
    for (uint32_t first = 0; first < count; first += batch_size) {
        uint32_t batch = std::min(batch_size, count - first);
        if (SendBatch(records + first, batch, channel_index)) {
            sent += batch;
        }
    }
    return sent;
}

bool CanChannel::MayTransmit(uint32_t channel_index) const {
    if (channel_index >= kTransmitChannels || device_ == nullptr) {
        return false;
    }
    return device_->entry().channels[channel_index].IsDowload != 0;
}

uint32_t CanChannel::Transmit(const CanTransmitRecord* records, uint32_t count) {
    return Transmit(records, count, channel_index_);
}

uint32_t CanChannel::Transmit(const CanTransmitRecord* records, uint32_t count,
                              uint32_t channel_index) {
    return TransmitInBatches(records, count, channel_index, kCanBatch);
}

uint32_t CanChannel::TransmitFD(const CanFdTransmitRecord* records, uint32_t count) {
    return TransmitFD(records, count, channel_index_);
}

uint32_t CanChannel::TransmitFD(const CanFdTransmitRecord* records, uint32_t count,
                                uint32_t channel_index) {
    return TransmitInBatches(records, count, channel_index, kCanfdBatch);
}

uint32_t CanChannel::TransmitData(const DataObject* objects, uint32_t count) {
    if (objects == nullptr || count == 0 || device_ == nullptr) {
        return 0;
    }
    // Ordered by channel index: channels are served in ascending order.
    std::map<uint8_t, std::vector<CanTransmitRecord>> can_lists;
    std::map<uint8_t, std::vector<CanFdTransmitRecord>> canfd_lists;
    for (uint32_t i = 0; i < count; ++i) {
        const DataObject& object = objects[i];
        if (object.data_type != TARN_DATA_TYPE_FRAME || !device_->HasChannel(object.channel)) {
            continue;
        }
        uint32_t kind = FrameKind(object);
        if (kind == TARN_DATA_KIND_CAN) {
            can_lists[object.channel].push_back(ToCanTransmit(object));
        } else if (kind == TARN_DATA_KIND_CANFD) {
            canfd_lists[object.channel].push_back(ToCanfdTransmit(object));
        }
    }
    uint32_t sent = 0;
    for (const auto& list : can_lists) {
        sent += Transmit(list.second.data(), static_cast<uint32_t>(list.second.size()), list.first);
    }
    for (const auto& list : canfd_lists) {
        sent +=
            TransmitFD(list.second.data(), static_cast<uint32_t>(list.second.size()), list.first);
    }
    return sent;
}

uint32_t CanChannel::Receive(CanReceiveRecord* records, uint32_t count, int32_t wait_ms) {
    return ReceiveRecords(can_queue_, records, count, wait_ms);
}

uint32_t CanChannel::ReceiveFD(CanFdReceiveRecord* records, uint32_t count, int32_t wait_ms) {
    return ReceiveRecords(canfd_queue_, records, count, wait_ms);
}

uint32_t CanChannel::ReceiveData(DataObject* objects, uint32_t count, int32_t wait_ms) {
    return ReceiveRecords(data_queue_, objects, count, wait_ms);
}

uint32_t CanChannel::ReadErrInfo(ChannelErrorInfo* info) {
    if (info == nullptr) {
        return 0;
    }
    return error_queue_.Pop(info) ? 1 : 0;
}

void CanChannel::ClearBuffer() {
    can_queue_.clear();
    canfd_queue_.clear();
    error_queue_.clear();
    data_queue_.clear();
}
