// Inbound package processing for one gateway: checks a raw package, drops packages already
// seen, inflates compressed bodies, walks the records and files each one through the frame
// conversion into the queues that the device offers through InboundSink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "datapath/frame_conversion.h"
#include "tarncloud.h"

namespace datapath {

// Largest inflated body of a compressed package.
constexpr uint32_t kInflateBufferSize = 524288;

// The newest keys of one package family, oldest first; at most kRepeatHistoryCapacity.
using RepeatHistory = std::deque<uint64_t>;
constexpr size_t kRepeatHistoryCapacity = 1000;

// The package families, each with a history of its own.
enum class HistoryKind {
    kCan,              // kinds 1 and 17
    kCanAbsoluteTime,  // kind 3
    kCanFd,            // kind 4
};
constexpr size_t kHistoryKinds = static_cast<size_t>(HistoryKind::kCanFd) + 1;

// Repeat key of a package: (first record's time << 8) | serial, modulo 2^64.
inline uint64_t RepeatKey(uint64_t record_time, uint8_t serial) {
    return (record_time << 8) | serial;
}

// True when history holds key; otherwise appends it, dropping the oldest beyond 1000 keys.
bool CheckRepeat(RepeatHistory& history, uint64_t key);

// What a device offers the inbound path: its channels and queues, and the state that the
// duplicate checks keep between packages (touched only by message delivery and close).
class InboundSink {
public:
    // Fills the number of "[Device%d] ..." log lines.
    virtual uint8_t DeviceIndex() const = 0;
    // The initialised channel whose handle has channel_number as its low byte, or null.
    virtual ChannelSink* FindChannel(uint8_t channel_number) = 0;
    // The device-level channel (data-object mode) for merged reception, or null.
    virtual ChannelSink* DeviceLevelChannel() = 0;
    virtual bool MergedReception() const = 0;
    // Queues count GPS fixes, oldest first.
    virtual void PushGpsRecords(const GpsRecord* records, size_t count) = 0;
    // Serial of the last package that passed the checks; -1 before the first.
    virtual int LastSerial() const = 0;
    virtual void SetLastSerial(int serial) = 0;
    virtual RepeatHistory& History(HistoryKind kind) = 0;

protected:
    ~InboundSink() = default;
};

// Deals with one package at a time for any device; keeps only reusable scratch space (the
// inflate buffer, one record batch per channel, the GPS fixes), no state of a device.
class InboundPath {
public:
    InboundPath();
    ~InboundPath();
    InboundPath(const InboundPath&) = delete;
    InboundPath& operator=(const InboundPath&) = delete;

    // True when the package was accepted as a whole (whatever became of single records),
    // false when rejected: empty, malformed, wrong CRC, the last package's serial, a body that
    // does not inflate, or a repeat.
    bool DealRawPackage(InboundSink& sink, const uint8_t* payload, uint32_t payload_len);

private:
    ChannelBatch* ResolveChannel(InboundSink& sink, uint8_t channel_number);
    void FlushAll(InboundSink& sink);
    void DealCanRecords(InboundSink& sink, uint8_t serial, const uint8_t* body, uint32_t body_len,
                        bool* rejected);
    void DealCanFdRecords(InboundSink& sink, uint8_t kind, uint8_t serial, const uint8_t* body,
                          uint32_t body_len, bool* rejected);
    void DealGpsRecords(InboundSink& sink, uint8_t kind, const uint8_t* body, uint32_t body_len);
    bool IsRepeat(InboundSink& sink, HistoryKind kind, uint64_t record_time, uint8_t serial);

    // The inflate buffer is never cleared: only the bytes that zlib wrote are read.
    std::unique_ptr<uint8_t[]> inflate_buffer_;
    std::vector<ChannelBatch> batches_;
    size_t batches_used_ = 0;
    int16_t batch_of_channel_[256];
    bool merged_ = false;
    std::vector<GpsRecord> gps_;
};

}  // namespace datapath
