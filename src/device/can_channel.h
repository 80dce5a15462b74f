// One CAN channel of a remote gateway: the receive queues that the inbound path fills and the
// host's receive calls empty, and the transmit side that validates the host's frames and cuts
// them into batches of one raw package each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "device/device_links.h"
#include "device/record_queue.h"
#include "tarncloud.h"

class Device;

namespace datapath {
class PackagePublisher;
}  // namespace datapath

class CanChannel {
public:
    static constexpr uint32_t kCanBatch = 1000;   // classic frames per package
    static constexpr uint32_t kCanfdBatch = 250;  // CAN FD frames per package
    static constexpr uint32_t kTransmitChannels = 16;

    // handle: the channel handle, or the device handle for the device-level channel (which
    // is the one channel in data-object mode). sender takes the channel's packages (none:
    // they cannot go out); it and device outlive the channel.
    CanChannel(uint32_t handle, PackageSender* sender, Device* device, bool data_object_mode);
    ~CanChannel();
    CanChannel(const CanChannel&) = delete;
    CanChannel& operator=(const CanChannel&) = delete;

    uint32_t handle() const { return handle_; }
    uint32_t channel_index() const { return channel_index_; }
    bool data_object_mode() const { return data_object_mode_; }
    Device* device() const { return device_; }

    // ---- transmit: number of frames in confirmed packages (queued: in accepted ones) ----
    // 0 for a null array, count 0, a channel index of 16 or more, or a channel whose download
    // flag ("IsDowload") is 0. The frames are cut into batches of one package each; the call's
    // packages go out together and later ones are sent after a failed one. Host threads may
    // transmit on one channel at once: their packages go out in the order of their serials, and
    // each call waits for its own acknowledgements only.
    uint32_t Transmit(const CanTransmitRecord* records, uint32_t count);
    uint32_t Transmit(const CanTransmitRecord* records, uint32_t count, uint32_t channel_index);
    uint32_t TransmitFD(const CanFdTransmitRecord* records, uint32_t count);
    uint32_t TransmitFD(const CanFdTransmitRecord* records, uint32_t count, uint32_t channel_index);
    // Frame objects (data_type 1, kind 0 or 1) of initialised channels, regrouped: all classic
    // frames before all CAN FD frames, channels ascending. Everything else is skipped.
    uint32_t TransmitData(const DataObject* objects, uint32_t count);

    // ---- receive (rules of ReceiveRecords in record_queue.h) ----
    uint32_t Receive(CanReceiveRecord* records, uint32_t count, int32_t wait_ms);
    uint32_t ReceiveFD(CanFdReceiveRecord* records, uint32_t count, int32_t wait_ms);
    uint32_t ReceiveData(DataObject* objects, uint32_t count, int32_t wait_ms);
    // 1 and the oldest error record, or 0 with *info untouched when there is none.
    uint32_t ReadErrInfo(ChannelErrorInfo* info);
    // Empties the CAN, CAN FD, error and data-object queues, one after the other.
    void ClearBuffer();

    size_t CanReceiveCount() const { return can_queue_.size(); }
    size_t CanfdReceiveCount() const { return canfd_queue_.size(); }
    size_t DataObjectCount() const { return data_queue_.size(); }

    // ---- the inbound path files records here (service thread; queue locks only) ----
    RecordQueue<CanReceiveRecord>& can_queue() { return can_queue_; }
    RecordQueue<CanFdReceiveRecord>& canfd_queue() { return canfd_queue_; }
    RecordQueue<ChannelErrorInfo>& error_queue() { return error_queue_; }
    RecordQueue<DataObject>& data_queue() { return data_queue_; }

    // Frames of this channel's packages that went out (or were accepted) and were never
    // confirmed, since the channel was made (TARN_REF_UNCONFIRMED_FRAMES).
    uint32_t UnconfirmedFrameCount() const { return unconfirmed_->load(); }

    // ---- outbound package serial: the value for the next package ----
    uint8_t package_serial() const { return package_serial_; }
    void set_package_serial(uint8_t serial) { package_serial_ = serial; }

private:
    // Transmit and TransmitFD: the frames in batches of at most batch_size, each packed as one
    // package, all sent together; the frames of the packages confirmed (or accepted) count.
    template <typename Frame>
    uint32_t TransmitInBatches(const Frame* records, uint32_t count, uint32_t channel_index,
                               uint32_t batch_size);
    // One batch, packed by the data path in the package form of its frames and of the device's
    // type into one raw package with this channel's serial, handed to publisher.
    void PackBatch(datapath::PackagePublisher& publisher, const CanTransmitRecord* frames,
                   uint32_t count, uint32_t channel_index);
    void PackBatch(datapath::PackagePublisher& publisher, const CanFdTransmitRecord* frames,
                   uint32_t count, uint32_t channel_index);
    bool MayTransmit(uint32_t channel_index) const;

    const uint32_t handle_;
    const uint32_t channel_index_;
    PackageSender* const sender_;
    Device* const device_;
    const bool data_object_mode_;
    // Taken while a transmit packs its packages and puts them in line: guards the serial and
    // keeps the packages in its order.
    std::mutex transmit_lock_;
    uint8_t package_serial_;
    const UnconfirmedFrames unconfirmed_ = std::make_shared<std::atomic<uint32_t>>(0);

    RecordQueue<CanReceiveRecord> can_queue_;
    RecordQueue<CanFdReceiveRecord> canfd_queue_;
    RecordQueue<ChannelErrorInfo> error_queue_;
    RecordQueue<DataObject> data_queue_;
};
