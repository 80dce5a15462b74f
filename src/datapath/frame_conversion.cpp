/*
 * Converts raw CAN, CAN FD, error and GPS records into the host's records and stages them for a
 * later push. The two CAN Add functions apply the channel filter, then go to FileError or
 * FileFrame, which choose between the plain queues and the DataObject queue by the identity the
 * batch took in Bind. The Fill helpers serve both this staged path and the by-value conversions.
 * Channel records reach the sink only in Flush, so a batch is bound first and flushed last.
 */
#include "datapath/frame_conversion.h"

#include <cstring>

#include "log/logger.h"
#include "platform/platform.h"

namespace datapath {
namespace {

constexpr size_t kClassicDataBytes = 8;
constexpr size_t kFdDataBytes = 64;
constexpr uint64_t kFmt2TimeValid = 0x8000000000000000ULL;
constexpr uint64_t kFmt2TimeMicros = 0x00FFFFFFFFFFFFFFULL;
constexpr uint32_t kFmt2Negative = 0x40000000U;
constexpr uint32_t kFmt2Magnitude = 0x0FFFFFFFU;

uint32_t CanIdFromRawFlags(uint32_t id, uint16_t flags) {
    uint32_t can_id = id & kRawIdMask;
    if (flags & kRawCanExtended) can_id |= CAN_EFF_FLAG;
    if (flags & kRawCanRemote) can_id |= CAN_RTR_FLAG;
    return can_id;
}

// Sign and magnitude, not two's complement: bit 30 is the sign and the low 28 bits count
// millionths, so 0x4016E360 gives -1.5. Bits 28, 29 and 31 are ignored.
float Fmt2Value(uint32_t word) {
    float value = static_cast<float>(word & kFmt2Magnitude) / 1000000.0f;
    return (word & kFmt2Negative) ? -value : value;
}

// Byte 2 is not used, and data must hold at least five bytes. Only the DataObject form keeps the
// record's channel number.
void FileError(ChannelBatch& channel, const uint8_t* data, uint8_t record_channel) {
    if (channel.identity().data_object_mode) {
        DataObjectErrorPart error = MakeErrorData(data[0], data[1], data[3], data[4]);
        channel.objects.push_back(WrapErrorData(error, record_channel));
    } else {
        channel.errors.push_back(MakeErrorInfo(data[0], data[1], data[3], data[4]));
    }
}

// The conversions write the host's record field by field into place: a record built on the
// stack and then copied as a whole is read back in wider pieces than it was written, which
// stalls the processor on every record.
void FillCanReceive(const RawCanRecord& record, uint64_t base_time_ms, CanReceiveRecord* out) {
    out->frame.can_id = CanIdFromRawFlags(record.id, record.flags);
    if (record.flags & kRawCanErrorFrame) out->frame.can_id |= CAN_ERR_FLAG;
    // The host's frame holds 8 data bytes; a larger code from the wire is capped there.
    out->frame.can_dlc = record.dlc > kClassicDataBytes ? kClassicDataBytes : record.dlc;
    // Copies eight bytes whatever the length code says, so bytes past can_dlc are as they came in
    // the record.
    std::memcpy(out->frame.data, record.data, kClassicDataBytes);
    out->timestamp = base_time_ms * 1000ULL + static_cast<uint64_t>(record.time) * 100ULL;
}

// Copies just the bytes in use, so callers must pass a zero-filled record for the rest to be 0. A
// len of 12 becomes can_dlc 8 with the first eight bytes. The timestamp is taken as it stands,
// without a base time.
void FillCanReceiveFromFd(const RawCanFdRecord& record, CanReceiveRecord* out) {
    out->frame.can_id = CanIdFromRawFlags(record.id, record.flags);
    size_t data_bytes = record.len > kClassicDataBytes ? kClassicDataBytes : record.len;
    out->frame.can_dlc = static_cast<uint8_t>(data_bytes);
    std::memcpy(out->frame.data, record.data, data_bytes);
    out->timestamp = record.timestamp;
}

// Relies on a zero-filled out for the data bytes past len, as the classic fill does.
void FillCanFdReceive(const RawCanFdRecord& record, CanFdReceiveRecord* out) {
    out->frame.can_id = CanIdFromRawFlags(record.id, record.flags);
    size_t data_bytes = record.len > kFdDataBytes ? kFdDataBytes : record.len;
    out->frame.len = static_cast<uint8_t>(data_bytes);
    uint8_t fd_flags = 0;
    if (record.flags & kRawFdBitRateSwitch) fd_flags |= CANFD_BRS;
    if (record.flags & kRawFdErrorState) fd_flags |= CANFD_ESI;
    out->frame.flags = fd_flags;
    std::memcpy(out->frame.data, record.data, data_bytes);
    out->timestamp = record.timestamp;
}

// Files a frame that fill writes into a zero-filled record: straight into the staged records
// of its queue, or wrapped into a DataObject in data-object mode.
template <typename Record, typename Fill>
void FileFrame(ChannelBatch& channel, uint8_t record_channel, std::vector<Record>& queue,
               Fill fill) {
    if (channel.identity().data_object_mode) {
        Record record{};
        fill(&record);
        channel.objects.push_back(WrapReceiveRecord(record, record_channel));
    } else {
        // emplace_back value-initialises the new element, which gives fill the zeros it relies on.
        // The pointer is used at once, before the queue can grow and move its elements.
        queue.emplace_back();
        fill(&queue.back());
    }
}

// A channel outside data-object mode takes only the records of its own index.
bool PassesChannelFilter(const ChannelBatch& channel, uint8_t record_channel) {
    // A DataObject carries its channel number, so records of several channels can share one queue;
    // the plain records are filed without one and must match.
    return channel.identity().data_object_mode ||
           channel.identity().channel_index == record_channel;
}

}  // namespace

// Works in two steps: d0 is mapped to an error code, then, if that code is 0x10, the bits of d1
// refine it. With none of the bits 0x01 to 0x40 set, the code stays 0x10 and passive_error[0] is
// 0.
ChannelErrorInfo MakeErrorInfo(uint8_t d0, uint8_t d1, uint8_t d3, uint8_t d4) {
    ChannelErrorInfo info{};
    switch (d0) {
        case 0xE1:
            info.error_code = 0x10;
            break;
        case 0xE2:
            info.error_code = 0x02;
            break;
        case 0xE3:
            info.error_code = 0x04;
            break;
        case 0xE4:
            info.error_code = 0x20;
            break;
        case 0xE5:
            info.error_code = 0x01;
            break;
        default:
            info.error_code = d0;
            break;
    }
    uint8_t error_class = 0;
    uint8_t segment = 0;
    // Tests the mapped code, not d0, so a d0 of 0x10 arriving through the default case is refined
    // like 0xE1.
    if (info.error_code == 0x10) {
        // Bits from 0 upwards; a later set bit overrides what an earlier one set.
        if (d1 & 0x01) {
            info.error_code = 0x04;
        }
        if (d1 & 0x02) {
            info.error_code = 0x04;
            error_class = 3;
            segment = 0x19;
        }
        if (d1 & 0x04) {
            info.error_code = 0x04;
            error_class = 3;
            segment = 0x08;
        }
        // Sets the class but not the segment, which stays from a lower bit: d1 0x0C gives class 1
        // with segment 0x08, so passive_error[0] is 0x48.
        if (d1 & 0x08) {
            info.error_code = 0x04;
            error_class = 1;
        }
        if (d1 & 0x10) {
            info.error_code = 0x04;
            error_class = 2;
        }
        if (d1 & 0x20) {
            info.error_code = 0x04;
            error_class = 3;
            segment = 0x1C;
        }
        // Changes the code alone: d1 0x60 gives error_code 0x01 while passive_error[0] is still
        // 0xDC from bit 0x20.
        if (d1 & 0x40) {
            info.error_code = 0x01;
        }
    }
    info.passive_error[0] = static_cast<uint8_t>((error_class << 6) | segment);
    info.passive_error[1] = d3;
    info.passive_error[2] = d4;
    info.arbitration_lost = 0;
    return info;
}

DataObjectErrorPart MakeErrorData(uint8_t d0, uint8_t d1, uint8_t d3, uint8_t d4) {
    DataObjectErrorPart error{};
    switch (d0) {
        case 0x00:
            break;
        case 0xE1:
            error.error_type = 1;
            break;
        case 0xE2:
            error.node_state = 2;
            break;
        case 0xE3:
            error.node_state = 3;
            break;
        case 0xE4:
            error.node_state = 4;
            break;
        case 0xE5:
            error.error_type = 1;
            error.error_subtype = 6;
            break;
        default:
            error.error_type = d0;
            break;
    }
    // Runs for 0xE1, for 0xE5 and for a plain d0 of 1. The highest set bit of d1 wins: 0x06 sets
    // subtype 2, then 3. For 0xE5 this also replaces the preset 6, which is kept when d1 is 0.
    if (error.error_type == 1) {
        static const uint8_t kSubtypeOfBit[8] = {1, 2, 3, 4, 5, 6, 6, 6};
        for (int bit = 0; bit < 8; ++bit) {
            if (d1 & (1U << bit)) {
                error.error_subtype = kSubtypeOfBit[bit];
            }
        }
    }
    error.counter1 = d3;
    error.counter2 = d4;
    return error;
}

CanReceiveRecord CanReceiveFromRaw(const RawCanRecord& record, uint64_t base_time_ms) {
    CanReceiveRecord out{};
    FillCanReceive(record, base_time_ms, &out);
    return out;
}

CanReceiveRecord CanReceiveFromRawFd(const RawCanFdRecord& record) {
    CanReceiveRecord out{};
    FillCanReceiveFromFd(record, &out);
    return out;
}

CanFdReceiveRecord CanFdReceiveFromRawFd(const RawCanFdRecord& record) {
    CanFdReceiveRecord out{};
    FillCanFdReceive(record, &out);
    return out;
}

DataObject WrapReceiveRecord(const CanReceiveRecord& record, uint8_t channel) {
    DataObject object{};
    object.data_type = TARN_DATA_TYPE_FRAME;
    object.channel = channel;
    object.u.frame.timestamp = record.timestamp;
    object.u.frame.flags = TARN_DATA_KIND_CAN;
    // The classic frame overlays the start of the object's CAN FD frame, and the remaining bytes
    // stay zero from the initialiser. flags tells a reader which of the two it holds.
    std::memcpy(&object.u.frame.frame, &record.frame, sizeof record.frame);
    return object;
}

DataObject WrapReceiveRecord(const CanFdReceiveRecord& record, uint8_t channel) {
    DataObject object{};
    object.data_type = TARN_DATA_TYPE_FRAME;
    object.channel = channel;
    object.u.frame.timestamp = record.timestamp;
    object.u.frame.flags = TARN_DATA_KIND_CANFD;
    object.u.frame.frame = record.frame;
    return object;
}

DataObject WrapErrorData(const DataObjectErrorPart& error, uint8_t channel) {
    DataObject object{};
    object.data_type = TARN_DATA_TYPE_ERROR;
    object.channel = channel;
    object.u.error = error;
    return object;
}

GpsRecord GpsFromFmt2(const RawGpsFmt2Record& record) {
    GpsRecord fix{};
    fix.value1 = Fmt2Value(record.value1_word);
    fix.value2 = Fmt2Value(record.value2_word);
    fix.value3 = static_cast<float>(record.value3_word & 0xFFFFU) * 0.1f;
    if (record.time_word & kFmt2TimeValid) {
        // Drops the top eight bits, the valid mark among them, then cuts microseconds to whole
        // seconds: 1,500,000 becomes 1.
        int64_t seconds = static_cast<int64_t>((record.time_word & kFmt2TimeMicros) / 1000000ULL);
        platform::LocalDateTime local{};
        // On failure the date and time fields stay 0, as for a record without a valid time.
        if (platform::LocalFromEpoch(seconds, &local)) {
            fix.year = static_cast<uint16_t>(local.year);
            fix.month = static_cast<uint16_t>(local.month);
            fix.day = static_cast<uint16_t>(local.day);
            fix.hour = static_cast<uint16_t>(local.hour);
            fix.minute = static_cast<uint16_t>(local.minute);
            fix.second = static_cast<uint16_t>(local.second);
        }
    }
    return fix;
}

// The identity is copied once here, so later changes in the sink go unseen until the next Bind. A
// null sink leaves a zeroed identity, and Flush then does nothing.
void ChannelBatch::Bind(ChannelSink* sink) {
    can.clear();
    canfd.clear();
    errors.clear();
    objects.clear();
    sink_ = sink;
    identity_ = sink != nullptr ? sink->Identity() : ChannelIdentity{};
}

// Empty queues are skipped, so the sink gets no call with a count of 0. Order holds within a queue
// but not between queues. The batch stays bound afterwards.
void ChannelBatch::Flush() {
    if (sink_ == nullptr) {
        return;
    }
    if (!can.empty()) sink_->PushCanRecords(can.data(), can.size());
    if (!canfd.empty()) sink_->PushCanFdRecords(canfd.data(), canfd.size());
    if (!errors.empty()) sink_->PushErrorRecords(errors.data(), errors.size());
    if (!objects.empty()) sink_->PushDataObjects(objects.data(), objects.size());
    can.clear();
    canfd.clear();
    errors.clear();
    objects.clear();
}

bool AddCanDataFrame(ChannelBatch& channel, const RawCanRecord& record, uint64_t base_time_ms) {
    if (!PassesChannelFilter(channel, record.channel)) {
        return true;
    }
    // The type sits in the bits of id from kRawTypeShift up and decides what data means: error
    // bytes or frame payload.
    uint32_t record_type = record.id >> kRawTypeShift;
    if (record_type == kRawTypeError) {
        FileError(channel, record.data, record.channel);
        return true;
    }
    if (record_type != kRawTypeFrame) {
        const ChannelIdentity& identity = channel.identity();
        Logger::Instance().Print(
            Logger::kInfo, "[Device%d:%d] frame type %d, abandon!", identity.device_index,
            identity.data_object_mode ? -1 : identity.channel_index, static_cast<int>(record_type));
        return false;
    }
    FileFrame(channel, record.channel, channel.can,
              [&](CanReceiveRecord* out) { FillCanReceive(record, base_time_ms, out); });
    return true;
}

bool AddCanCanfdDataFrame(ChannelBatch& channel, const RawCanFdRecord& record) {
    if (!PassesChannelFilter(channel, record.channel)) {
        return true;
    }
    // Tested before the frame flag, so a record with both set is filed as an error.
    if (record.flags & kRawFdError) {
        FileError(channel, record.data, record.channel);
        return true;
    }
    if (record.flags & kRawFdFrame) {
        FileFrame(channel, record.channel, channel.canfd,
                  [&](CanFdReceiveRecord* out) { FillCanFdReceive(record, out); });
    } else {
        FileFrame(channel, record.channel, channel.can,
                  [&](CanReceiveRecord* out) { FillCanReceiveFromFd(record, out); });
    }
    return true;
}

bool AddGpsDataFrame(std::vector<GpsRecord>& gps, const GpsRecord& record) {
    gps.push_back(record);
    return true;
}

bool AddGpsFmt2DataFrame(std::vector<GpsRecord>& gps, const RawGpsFmt2Record& record) {
    gps.push_back(GpsFromFmt2(record));
    return true;
}

}  // namespace datapath
