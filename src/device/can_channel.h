// One CAN channel of a remote gateway: the receive queues that the inbound path fills and the
// host's receive calls empty, and the transmit side that validates the host's frames and cuts
// them into batches of one raw package each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "device/record_queue.h"
#include "tarncloud.h"

class Communication;
class Device;

// Host-order raw records of the package codec (datapath/raw_records.h).
namespace datapath {
struct RawCanRecord;
struct RawCanFdRecord;
}  // namespace datapath

// How one batch of frames leaves the library.
enum class PackageForm {
    kCan,       // classic frames as a classic package (CanTransmitRecord -> RawCanRecord)
    kCanCanfd,  // classic frames as a CAN/CAN FD package ("can-common" devices)
    kCanfd,     // CAN FD frames as a CAN/CAN FD package
};

// One batch as the transmit side hands it to the package send: a contiguous run of the host's
// (or TransmitData's regrouped) records, at most kCanBatch or kCanfdBatch of them.
struct TransmitBatch {
    PackageForm form;
    uint32_t channel_index;                   // 0-15, written into every raw record
    uint32_t count;                           // frames in the batch, at least 1
    const CanTransmitRecord* can_frames;      // forms kCan and kCanCanfd, else null
    const CanFdTransmitRecord* canfd_frames;  // form kCanfd, else null
};

class CanChannel {
public:
    static constexpr uint32_t kCanBatch = 1000;   // classic frames per package
    static constexpr uint32_t kCanfdBatch = 250;  // CAN FD frames per package
    static constexpr uint32_t kTransmitChannels = 16;

    // handle: the channel handle, or the device handle for the device-level channel (which
    // is the one channel in data-object mode).
    CanChannel(uint32_t handle, Communication* communication, Device* device,
               bool data_object_mode);
    ~CanChannel();
    CanChannel(const CanChannel&) = delete;
    CanChannel& operator=(const CanChannel&) = delete;

    uint32_t handle() const { return handle_; }
    uint32_t channel_index() const { return channel_index_; }
    bool data_object_mode() const { return data_object_mode_; }
    Device* device() const { return device_; }
    Communication* communication() const { return communication_; }

    // ---- transmit: number of frames in successfully sent packages ----
    // 0 for a null array, count 0, a channel index of 16 or more, or a channel whose download
    // flag ("IsDowload") is 0. Later batches are still sent after a failed one.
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

    // Converts one received record into the host's records and queues it; true when handled.
    // Defined by the data path.
    bool AddCanDataFrame(const datapath::RawCanRecord& record, uint64_t base_time_ms);
    bool AddCanCanfdDataFrame(const datapath::RawCanFdRecord& record);

    // ---- outbound package serial: the value for the next package, then advanced ----
    uint8_t TakePackageSerial() { return package_serial_++; }
    uint8_t package_serial() const { return package_serial_; }
    void set_package_serial(uint8_t serial) { package_serial_ = serial; }

    // ---- the package send of one batch ----
    // Packs the batch into one raw package on the device's server-to-device raw topic and
    // publishes it; true when published. Defined by the data path.
    bool SendCanPackage(const CanTransmitRecord* frames, uint32_t count, uint32_t channel_index);
    bool SendCanfdPackage(const CanTransmitRecord* frames, uint32_t count, uint32_t channel_index);
    bool SendCanfdPackage(const CanFdTransmitRecord* frames, uint32_t count,
                          uint32_t channel_index);

    // Replaces the package send of every channel (tests observe batches with it); an empty
    // function restores the real send. Set it only while no transmit runs.
    using SendHook = std::function<bool(const CanChannel& channel, const TransmitBatch& batch)>;
    static void SetSendHook(SendHook hook);

private:
    bool SendBatch(const TransmitBatch& batch);
    bool MayTransmit(uint32_t channel_index) const;

    const uint32_t handle_;
    const uint32_t channel_index_;
    Communication* const communication_;
    Device* const device_;
    const bool data_object_mode_;
    uint8_t package_serial_;

    RecordQueue<CanReceiveRecord> can_queue_;
    RecordQueue<CanFdReceiveRecord> canfd_queue_;
    RecordQueue<ChannelErrorInfo> error_queue_;
    RecordQueue<DataObject> data_queue_;
};
