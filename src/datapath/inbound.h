// Inbound package processing for one gateway: checks a raw package, drops packages already
// seen, inflates compressed bodies, walks the records and files each one through the frame
// conversion into the queues that the device offers through InboundSink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "datapath/frame_conversion.h"
#include "tarncloud.h"

namespace datapath {

// Largest inflated body of a compressed package.
constexpr uint32_t kInflateBufferSize = 524288;

// What a device offers the inbound path.
class InboundSink {
public:
    // Fills the number of "[Device%d] ..." log lines.
    virtual uint8_t DeviceIndex() const = 0;
    // The initialised channel whose handle has channel_number as its low byte, or null.
    virtual ChannelSink* FindChannel(uint8_t channel_number) = 0;
    // The device-level channel (data-object mode) for merged reception, or null.
    virtual ChannelSink* DeviceLevelChannel() = 0;
    virtual bool MergedReception() const = 0;
    // Takes ownership of count GPS fixes, oldest first.
    virtual void PushGpsRecords(std::unique_ptr<GpsRecord>* records, size_t count) = 0;

protected:
    ~InboundSink() = default;
};

// The newest 1000 repeat keys of one package family, oldest dropped first.
class RepeatHistory {
public:
    static constexpr size_t kCapacity = 1000;

    bool Contains(uint64_t key) const;
    void Add(uint64_t key);
    void Clear();
    size_t size() const { return count_; }

private:
    uint64_t keys_[kCapacity] = {};
    size_t next_ = 0;  // slot of the next key, which overwrites the oldest once full
    size_t count_ = 0;
};

// Repeat key of a package: (first record's time << 8) | serial, modulo 2^64.
inline uint64_t RepeatKey(uint64_t record_time, uint8_t serial) {
    return (record_time << 8) | serial;
}

// The state the inbound path keeps per device between packages. Not thread-safe: one
// package at a time, on the thread that delivers messages.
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

    // Empties the three repeat histories (device close). The last serial stays.
    void ClearHistories();

    int last_serial() const { return last_serial_; }
    const RepeatHistory& can_history() const { return can_history_; }
    const RepeatHistory& can_absolute_history() const { return can_absolute_history_; }
    const RepeatHistory& canfd_history() const { return canfd_history_; }

private:
    ChannelBatch* ResolveChannel(InboundSink& sink, uint8_t channel_number, bool merged);
    void FlushAll(InboundSink& sink);
    void DealCanRecords(InboundSink& sink, uint8_t serial, const uint8_t* body, uint32_t body_len,
                        bool* rejected);
    void DealCanFdRecords(InboundSink& sink, uint8_t kind, uint8_t serial, const uint8_t* body,
                          uint32_t body_len, bool* rejected);
    void DealGpsRecords(InboundSink& sink, uint8_t kind, const uint8_t* body, uint32_t body_len);
    bool IsRepeat(InboundSink& sink, RepeatHistory& history, uint64_t record_time, uint8_t serial,
                  bool wide_time);

    int last_serial_ = -1;
    RepeatHistory can_history_;
    RepeatHistory can_absolute_history_;
    RepeatHistory canfd_history_;

    // Reused from package to package: the inflate buffer (never cleared; only the bytes that
    // zlib wrote are read), one batch per channel a package touches, and the GPS fixes.
    std::unique_ptr<uint8_t[]> inflate_buffer_;
    std::vector<ChannelBatch> batches_;
    size_t batches_used_ = 0;
    int16_t batch_of_channel_[256];
    bool merged_ = false;
    std::vector<std::unique_ptr<GpsRecord>> gps_;
};

}  // namespace datapath
