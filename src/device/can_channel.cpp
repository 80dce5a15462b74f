#include "device/can_channel.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "datapath/outbound.h"
#include "device/device.h"
#include "log/logger.h"

namespace {

// Kind of a frame object: flags bits 0-1.
uint32_t FrameKind(const DataObject& object) { return object.u.frame.flags & TARN_DATA_KIND_MASK; }

// The type of the local record selects the conversion to classic or CAN FD form.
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

// The most data bytes a frame of each kind carries; a frame that claims more is not sent.
constexpr uint32_t kCanLengthLimit = 8;
constexpr uint32_t kCanfdLengthLimit = 64;

uint32_t LengthOf(const CanTransmitRecord& record) { return record.frame.can_dlc; }
uint32_t LengthOf(const CanFdTransmitRecord& record) { return record.frame.len; }
uint32_t LimitOf(const CanTransmitRecord&) { return kCanLengthLimit; }
uint32_t LimitOf(const CanFdTransmitRecord&) { return kCanfdLengthLimit; }

// A call sends the frames before the first one that is longer than its kind allows, and says
// so once.
void LogTooLong(uint32_t handle, uint32_t position, uint32_t count, uint32_t length,
                uint32_t limit) {
    Logger::Instance().Print(Logger::kError,
                             "[Device%d:%d] frame %u of %u has length %u, more than the %u its "
                             "kind carries: it and the frames after it are not sent",
                             static_cast<int>((handle >> 8) & 0xFFU),
                             static_cast<int>(handle & 0xFFU), position + 1, count, length, limit);
}

template <typename Frame>
uint32_t FramesWithinLength(uint32_t handle, const Frame* records, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (LengthOf(records[i]) > LimitOf(records[i])) {
            LogTooLong(handle, i, count, LengthOf(records[i]), LimitOf(records[i]));
            return i;
        }
    }
    return count;
}

// Takes the packages the data path packs for one call, each with the frames of its batch.
class PackageCollector final : public datapath::PackagePublisher {
public:
    explicit PackageCollector(std::vector<OutboundPackage>* packages) : packages_(packages) {}

    // The frames the next package carries.
    void Expect(uint32_t frames) { frames_ = frames; }
    bool Publish(const char*, const uint8_t* package, uint32_t package_len) override {
        OutboundPackage packed;
        packed.bytes.assign(package, package + package_len);
        packed.frames = frames_;
        packages_->push_back(std::move(packed));
        return true;
    }

private:
    std::vector<OutboundPackage>* packages_;
    uint32_t frames_ = 0;
};

}  // namespace

CanChannel::CanChannel(uint32_t handle, PackageSender* sender, Device* device,
                       bool data_object_mode)
    : handle_(handle),
      channel_index_(handle & 0xFFU),
      sender_(sender),
      device_(device),
      data_object_mode_(data_object_mode),
      // Every channel starts its package serials at an unpredictable value of its own.
      package_serial_(datapath::InitialPackageSerial()) {}

CanChannel::~CanChannel() { ClearBuffer(); }

void CanChannel::PackBatch(datapath::PackagePublisher& publisher, const CanTransmitRecord* frames,
                           uint32_t count, uint32_t channel_index) {
    // The device type field may fill its width without a terminator: compare within it.
    bool can_common =
        strncmp(device_->entry().devtype, "can-common", sizeof device_->entry().devtype) == 0;
    (can_common ? datapath::SendCanBatchAsCanfd : datapath::SendCanBatch)(
        publisher, device_->outbound_topic(), package_serial_, frames, count,
        static_cast<uint8_t>(channel_index));
}

void CanChannel::PackBatch(datapath::PackagePublisher& publisher, const CanFdTransmitRecord* frames,
                           uint32_t count, uint32_t channel_index) {
    datapath::SendCanfdBatch(publisher, device_->outbound_topic(), package_serial_, frames, count,
                             static_cast<uint8_t>(channel_index));
}

template <typename Frame>
uint32_t CanChannel::TransmitInBatches(const Frame* records, uint32_t count, uint32_t channel_index,
                                       uint32_t batch_size) {
    if (records == nullptr || count == 0 || !MayTransmit(channel_index)) {
        return 0;
    }
    count = FramesWithinLength(handle_, records, count);
    if (count == 0) {
        return 0;
    }
    std::unique_lock<std::mutex> order(transmit_lock_);
    std::vector<OutboundPackage> packages;
    packages.reserve((count + batch_size - 1) / batch_size);
    PackageCollector collector(&packages);
    for (uint32_t first = 0; first < count; first += batch_size) {
        uint32_t batch = std::min(batch_size, count - first);
        collector.Expect(batch);
        PackBatch(collector, records + first, batch, channel_index);
    }
    // Without a sender the packages cannot go out; their serials are used all the same.
    if (sender_ == nullptr || packages.empty()) {
        return 0;
    }
    sender_->SendPackages(device_->outbound_topic(), packages.data(), packages.size(), unconfirmed_,
                          order);
    uint32_t sent = 0;
    for (const OutboundPackage& package : packages) {
        if (package.outcome == PackageOutcome::kConfirmed ||
            package.outcome == PackageOutcome::kAccepted) {
            sent += package.frames;
        }
    }
    return sent;
}

// The index is checked before it is used on the entry's channel array. The flag comes from the
// entry copied at open, which is zeroed until then, so nothing is transmitted before the device is
// opened. Whether the channel was created plays no part.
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
        // A CAN frame's length is its can_dlc, at the offset of a CAN FD frame's len.
        const uint32_t limit = kind == TARN_DATA_KIND_CAN ? kCanLengthLimit : kCanfdLengthLimit;
        if ((kind == TARN_DATA_KIND_CAN || kind == TARN_DATA_KIND_CANFD) &&
            object.u.frame.frame.len > limit) {
            LogTooLong(handle_, i, count, object.u.frame.frame.len, limit);
            break;
        }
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
    // Returning before Pop keeps the oldest error queued when there is nowhere to put it.
    if (info == nullptr) {
        return 0;
    }
    return error_queue_.Pop(info) ? 1 : 0;
}

// No lock spans the four calls, so a record filed meanwhile by the inbound path can remain in a
// queue already emptied. The package serial is left as it is.
void CanChannel::ClearBuffer() {
    can_queue_.clear();
    canfd_queue_.clear();
    error_queue_.clear();
    data_queue_.clear();
}
