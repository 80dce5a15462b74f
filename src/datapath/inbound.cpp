#include "datapath/inbound.h"

#include <zlib.h>

#include <cstring>

#include "datapath/byte_order.h"
#include "datapath/raw_codec.h"
#include "log/logger.h"

namespace datapath {
namespace {

// Negative marks share the slot table with batch indexes, which start at 0: not yet looked up in
// this package, and looked up without a result.
constexpr int16_t kUnresolved = -1;
constexpr int16_t kNoChannel = -2;

}  // namespace

// Has a side effect: an unseen key is remembered, so a second call with it returns true until
// enough newer keys push it out. A hit leaves the history unchanged.
bool CheckRepeat(RepeatHistory& history, uint64_t key) {
    for (uint64_t seen : history) {
        if (seen == key) {
            return true;
        }
    }
    history.push_back(key);
    while (history.size() > kRepeatHistoryCapacity) {
        history.pop_front();
    }
    return false;
}

InboundPath::InboundPath() = default;
InboundPath::~InboundPath() = default;

// Looks a channel up once per package and keeps the answer, a miss included. The pointer is
// fetched anew for each record, so no caller holds one while batches_ grows.
ChannelBatch* InboundPath::ResolveChannel(InboundSink& sink, uint8_t channel_number) {
    int16_t slot = batch_of_channel_[channel_number];
    if (slot == kUnresolved) {
        // Only records of a channel the host has initialised are taken, also when merged.
        ChannelSink* target = sink.FindChannel(channel_number);
        if (target != nullptr && merged_) {
            target = sink.DeviceLevelChannel();
        }
        slot = kNoChannel;
        if (target != nullptr) {
            // Several channels can lead to one target: under merged reception, initialised
            // channels 0 and 1 share the device-level batch, which keeps each queue's records in
            // arrival order.
            for (size_t index = 0; index < batches_used_; ++index) {
                if (batches_[index].sink() == target) {
                    slot = static_cast<int16_t>(index);
                    break;
                }
            }
            if (slot == kNoChannel) {
                // Batches left from earlier packages are bound again before a new one is added, so
                // their vectors' room is reused.
                if (batches_used_ == batches_.size()) {
                    batches_.emplace_back();
                }
                batches_[batches_used_].Bind(target);
                slot = static_cast<int16_t>(batches_used_++);
            }
        }
        batch_of_channel_[channel_number] = slot;
    }
    return slot >= 0 ? &batches_[static_cast<size_t>(slot)] : nullptr;
}

// Pushes batches in the order their targets first appeared in the package, GPS last. Setting
// batches_used_ to 0 retires the batches without destroying them.
void InboundPath::FlushAll(InboundSink& sink) {
    for (size_t index = 0; index < batches_used_; ++index) {
        batches_[index].Flush();
    }
    batches_used_ = 0;
    if (!gps_.empty()) {
        sink.PushGpsRecords(gps_.data(), gps_.size());
        gps_.clear();
    }
}

bool InboundPath::IsRepeat(InboundSink& sink, HistoryKind kind, uint64_t record_time,
                           uint8_t serial) {
    if (CheckRepeat(sink.History(kind), RepeatKey(record_time, serial))) {
        if (kind != HistoryKind::kCan) {
            Logger::Instance().Print(
                Logger::kError, "[Device%d] repeat package, serial %d, time %lld, abandon!",
                sink.DeviceIndex(), serial, static_cast<long long>(record_time));
        } else {
            Logger::Instance().Print(Logger::kError,
                                     "[Device%d] repeat package, serial %d, time %d, abandon!",
                                     sink.DeviceIndex(), serial, static_cast<int>(record_time));
        }
        return true;
    }
    return false;
}

void InboundPath::DealCanRecords(InboundSink& sink, uint8_t serial, const uint8_t* body,
                                 uint32_t body_len, bool* rejected) {
    uint32_t count = 0;
    uint64_t base_time_ms = 0;
    if (body_len >= kBaseTimeSize) {
        count = (body_len - kBaseTimeSize) / kRawCanRecordSize;
        base_time_ms = LoadBe64(body);
    }
    uint32_t dealt = 0;
    RawCanRecord record;
    const uint8_t* wire = body + kBaseTimeSize;
    for (uint32_t index = 0; index < count; ++index, wire += kRawCanRecordSize) {
        std::memset(&record, 0, sizeof record);
        if (!ParseCanDataFrame(wire, &record)) {
            continue;
        }
        if (index == 0 && IsRepeat(sink, HistoryKind::kCan, record.time, serial)) {
            *rejected = true;
            return;
        }
        ChannelBatch* channel = ResolveChannel(sink, record.channel);
        if (channel != nullptr && AddCanDataFrame(*channel, record, base_time_ms)) {
            ++dealt;
        }
    }
    Logger::Instance().Print(Logger::kTraffic, "[Device%d] deal with %d of %d can frames",
                             sink.DeviceIndex(), static_cast<int>(dealt), static_cast<int>(count));
}

void InboundPath::DealCanFdRecords(InboundSink& sink, uint8_t kind, uint8_t serial,
                                   const uint8_t* body, uint32_t body_len, bool* rejected) {
    const uint32_t record_size = kind == kKindCanFd ? kRawCanFdRecordSize : kRawCanFdClassicSize;
    const HistoryKind history =
        kind == kKindCanFd ? HistoryKind::kCanFd : HistoryKind::kCanAbsoluteTime;
    uint32_t count = body_len / record_size;
    uint32_t dealt = 0;
    RawCanFdRecord record;
    const uint8_t* wire = body;
    for (uint32_t index = 0; index < count; ++index, wire += record_size) {
        std::memset(&record, 0, sizeof record);
        if (!ParseCanCanfdDataFrame(wire, record_size, &record)) {
            continue;
        }
        if (index == 0 && IsRepeat(sink, history, record.timestamp, serial)) {
            *rejected = true;
            return;
        }
        if (record.flags & kRawFdDiscard) {
            continue;
        }
        ChannelBatch* channel = ResolveChannel(sink, record.channel);
        if (channel != nullptr && AddCanCanfdDataFrame(*channel, record)) {
            ++dealt;
        }
    }
    if (kind == kKindCanFd) {
        Logger::Instance().Print(Logger::kTraffic, "[Device%d] deal with %d of %d canfd frames",
                                 sink.DeviceIndex(), static_cast<int>(dealt),
                                 static_cast<int>(count));
    } else {
        Logger::Instance().Print(
            Logger::kTraffic, "[Device%d] deal with %d of %d can frames (abs time)",
            sink.DeviceIndex(), static_cast<int>(dealt), static_cast<int>(count));
    }
}

void InboundPath::DealGpsRecords(InboundSink& sink, uint8_t kind, const uint8_t* body,
                                 uint32_t body_len) {
    uint32_t dealt = 0;
    if (kind == kKindGpsFmt2) {
        uint32_t count = body_len / kRawGpsFmt2RecordSize;
        RawGpsFmt2Record record;
        for (uint32_t index = 0; index < count; ++index) {
            std::memset(&record, 0, sizeof record);
            if (ParseGpsFmt2DataFrame(body + index * kRawGpsFmt2RecordSize, &record) &&
                AddGpsFmt2DataFrame(gps_, record)) {
                ++dealt;
            }
        }
        Logger::Instance().Print(Logger::kTraffic, "[Device%d] deal with %d of %d gps fmt2 frames",
                                 sink.DeviceIndex(), static_cast<int>(dealt),
                                 static_cast<int>(count));
        return;
    }
    uint32_t count = body_len / kRawGpsRecordSize;
    GpsRecord record;
    for (uint32_t index = 0; index < count; ++index) {
        std::memset(&record, 0, sizeof record);
        if (ParseGpsDataFrame(body + index * kRawGpsRecordSize, &record) &&
            AddGpsDataFrame(gps_, record)) {
            ++dealt;
        }
    }
    Logger::Instance().Print(Logger::kTraffic, "[Device%d] deal with %d of %d gps frames",
                             sink.DeviceIndex(), static_cast<int>(dealt), static_cast<int>(count));
}

bool InboundPath::DealRawPackage(InboundSink& sink, const uint8_t* payload, uint32_t payload_len) {
    if (payload == nullptr || payload_len == 0) {
        return false;
    }
    RawPackageHeader header;
    if (!ParseRawPackage(payload, payload_len, &header)) {
        Logger::Instance().Print(Logger::kError, "[Device%d] raw frame parse failed!",
                                 sink.DeviceIndex());
        return false;
    }
    if (header.serial == sink.LastSerial()) {
        Logger::Instance().Print(Logger::kError,
                                 "[Device%d] same to last package serial %d, abandon!",
                                 sink.DeviceIndex(), header.serial);
        return false;
    }
    // Counts as the last package seen even if a later step rejects it.
    sink.SetLastSerial(header.serial);

    const uint8_t* body = header.body;
    uint32_t body_len = header.data_len;
    if (header.flags & kPackageCompressed) {
        if (!inflate_buffer_) {
            inflate_buffer_.reset(new uint8_t[kInflateBufferSize]);
        }
        uLongf inflated_len = kInflateBufferSize;
        // zlib stops at the buffer's end: a body inflating past it fails with Z_BUF_ERROR.
        int result = uncompress(inflate_buffer_.get(), &inflated_len, header.body,
                                static_cast<uLong>(header.data_len));
        if (result != Z_OK) {
            Logger::Instance().Print(Logger::kError,
                                     "[Device%d] uncompress package data failed (%d), abandon!",
                                     sink.DeviceIndex(), result);
            return false;
        }
        Logger::Instance().Print(Logger::kTraffic, "[Device%d] uncompress package data %d to %d",
                                 sink.DeviceIndex(), static_cast<int>(header.data_len),
                                 static_cast<int>(inflated_len));
        body = inflate_buffer_.get();
        body_len = static_cast<uint32_t>(inflated_len);
    }

    // The merged reception flag is read once, so one package goes to one place.
    merged_ = sink.MergedReception();
    for (int16_t& slot : batch_of_channel_) {
        slot = kUnresolved;
    }
    batches_used_ = 0;
    gps_.clear();

    bool rejected = false;
    switch (header.kind) {
        case kKindCan:
        case kKindCanAlt:
            DealCanRecords(sink, header.serial, body, body_len, &rejected);
            break;
        case kKindCanAbsolute:
        case kKindCanFd:
            DealCanFdRecords(sink, header.kind, header.serial, body, body_len, &rejected);
            break;
        case kKindGps:
        case kKindGpsAlt:
        case kKindGpsFmt2:
            DealGpsRecords(sink, header.kind, body, body_len);
            break;
        default:
            break;  // other kinds are accepted and carry nothing for us
    }
    if (rejected) {
        return false;
    }
    FlushAll(sink);
    return true;
}

}  // namespace datapath
