// Turns received raw records into the host's records and files them into a channel's
// queues: CAN and CAN FD receive records, error records, and in data-object mode the
// DataObject wrapping of all three. GPS records go to the device's GPS queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "datapath/raw_records.h"
#include "tarncloud.h"

namespace datapath {

// ---- pure conversions ---------------------------------------------------------------------

// Error code and passive-error bytes from the error bytes d0, d1, d3, d4 of a record.
//   d0 0xE1, d1 0x06 -> error_code 0x04, passive_error[0] 0xC8 (class 3, segment 0x08).
ChannelErrorInfo MakeErrorInfo(uint8_t d0, uint8_t d1, uint8_t d3, uint8_t d4);

// The error part of a DataObject from the same bytes (timestamp 0).
//   d0 0xE5 -> error_type 1, error_subtype 6.
DataObjectErrorPart MakeErrorData(uint8_t d0, uint8_t d1, uint8_t d3, uint8_t d4);

// A kind-1 frame record at base_time_ms: timestamp = base * 1000 + time * 100 microseconds;
// can_id gets the extended, remote and error-frame flags from the record's flags.
//   base 1,577,836,800,000 ms, time 12,345 -> timestamp 1,577,836,801,234,500 us.
CanReceiveRecord CanReceiveFromRaw(const RawCanRecord& record, uint64_t base_time_ms);

// A classic frame of a kind-3 or kind-4 record (flags bit 4 clear): at most 8 data bytes.
CanReceiveRecord CanReceiveFromRawFd(const RawCanFdRecord& record);

// A CAN FD frame of a kind-3 or kind-4 record (flags bit 4 set): at most 64 data bytes,
// bit-rate switch and error state indicator into the frame's flags.
CanFdReceiveRecord CanFdReceiveFromRawFd(const RawCanFdRecord& record);

// DataObject wrapping for data-object mode (data_type 1; flags 0 for CAN, 1 for CAN FD).
DataObject WrapReceiveRecord(const CanReceiveRecord& record, uint8_t channel);
DataObject WrapReceiveRecord(const CanFdReceiveRecord& record, uint8_t channel);
DataObject WrapErrorData(const DataObjectErrorPart& error, uint8_t channel);

// A GPS fix from a format-2 record: values from sign/magnitude millionths (value3 in
// tenths), the date and time in the host's local time when bit 63 of the time word is set,
// else all 0.
GpsRecord GpsFromFmt2(const RawGpsFmt2Record& record);

// ---- filing into queues -------------------------------------------------------------------

struct ChannelIdentity {
    uint8_t device_index;
    uint8_t channel_index;  // the low byte of the channel handle
    bool data_object_mode;  // fixed when the channel is made
};

// The queues of one channel. Each push copies count records, oldest first, and should queue
// them under one lock.
class ChannelSink {
public:
    virtual ChannelIdentity Identity() const = 0;
    virtual void PushCanRecords(const CanReceiveRecord* records, size_t count) = 0;
    virtual void PushCanFdRecords(const CanFdReceiveRecord* records, size_t count) = 0;
    virtual void PushErrorRecords(const ChannelErrorInfo* records, size_t count) = 0;
    virtual void PushDataObjects(const DataObject* records, size_t count) = 0;

protected:
    ~ChannelSink() = default;
};

// Records converted for one channel and not yet pushed: the inbound path fills a batch
// while it walks a package and pushes it once, so that each queue lock is taken once per
// package rather than once per record. The vectors keep their room from package to package.
class ChannelBatch {
public:
    ChannelBatch() = default;
    explicit ChannelBatch(ChannelSink* sink) { Bind(sink); }

    // Drops anything still staged and attaches the batch to sink.
    void Bind(ChannelSink* sink);
    ChannelSink* sink() const { return sink_; }
    const ChannelIdentity& identity() const { return identity_; }

    // Hands the staged records to the sink, each queue's in order, and empties the batch.
    void Flush();

    std::vector<CanReceiveRecord> can;
    std::vector<CanFdReceiveRecord> canfd;
    std::vector<ChannelErrorInfo> errors;
    std::vector<DataObject> objects;

private:
    ChannelSink* sink_ = nullptr;
    ChannelIdentity identity_{};
};

// Files one kind-1/17 record. True when handled: queued, an error record, or a record of
// another channel (skipped by the channel filter). False for an unknown record type, which
// is logged ("frame type %d, abandon!") and dropped.
bool AddCanDataFrame(ChannelBatch& channel, const RawCanRecord& record, uint64_t base_time_ms);

// Files one kind-3/4 record; true when handled (also when skipped by the channel filter).
bool AddCanCanfdDataFrame(ChannelBatch& channel, const RawCanFdRecord& record);

// Stage a GPS fix for the device's GPS queue; always true.
bool AddGpsDataFrame(std::vector<GpsRecord>& gps, const GpsRecord& record);
bool AddGpsFmt2DataFrame(std::vector<GpsRecord>& gps, const RawGpsFmt2Record& record);

}  // namespace datapath
