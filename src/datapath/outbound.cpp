/*
 * Turns the host's transmit frames into raw records, packs a batch of them into one package and
 * hands it to a publisher. Batch calls go through SendBatch, which picks the Convert overload by
 * record and frame type; calls that already hold raw records skip that step. Both meet in
 * SendPackage, which allocates the buffer, takes a serial, packs, builds the topic and publishes.
 * The serial counter is the caller's and is changed without a lock, so threads sharing one must
 * take turns.
 */
#include "datapath/outbound.h"

#include <cstring>
#include <vector>

#include "datapath/device_topic.h"
#include "datapath/raw_codec.h"
#include "log/logger.h"
#include "platform/platform.h"

namespace datapath {
namespace {

// Room beyond the records for the package header and CRC. It also keeps the buffer non-empty when
// there are no records, so package.data() is not null.
constexpr uint32_t kPackageSlack = 100;

// Integer division drops the fraction: 1,999,999 microseconds count as 1 second.
uint64_t NowSeconds() { return platform::NowMicros() / 1000000ULL; }

uint16_t IdentifierFlags(uint32_t can_id) {
    uint16_t flags = 0;
    if (can_id & CAN_RTR_FLAG) flags |= kRawCanRemote;
    if (can_id & CAN_EFF_FLAG) flags |= kRawCanExtended;
    if (can_id & CAN_ERR_FLAG) flags |= kRawCanErrorFrame;
    return flags;
}

// The buffer, the serial and the topic are common to both package forms.
template <typename Record>
bool SendPackage(PackagePublisher& publisher, const DeviceEntry& entry, uint8_t& serial_counter,
                 const Record* records, uint32_t count, uint32_t record_size) {
    std::vector<uint8_t> package(static_cast<size_t>(count) * record_size + kPackageSlack);
    uint8_t serial = serial_counter++;
    uint32_t package_len = MakeRawPackageData(serial, records, count, package.data(),
                                              static_cast<uint32_t>(package.size()));
    if (package_len == 0) {
        return false;
    }
    char topic[kTopicBufferSize];
    if (FormatOutboundRawTopic(entry, topic, sizeof topic) == 0) {
        Logger::Instance().Print(Logger::kError, "%s topic too long", "SendPackage");
        return false;
    }
    return publisher.Publish(topic, package.data(), package_len);
}

void Convert(uint64_t now_seconds, uint8_t channel, const CanTransmitRecord& frame,
             RawCanRecord* record) {
    std::memset(record, 0, sizeof *record);
    record->time = static_cast<uint32_t>(now_seconds);
    record->id = frame.frame.can_id & kRawIdMask;
    // The transmit type fills the low four bits and the identifier flags start at 0x20, so the OR
    // cannot mix them.
    record->flags = static_cast<uint16_t>((frame.transmit_type & kRawCanTxTypeMask) |
                                          IdentifierFlags(frame.frame.can_id));
    record->channel = channel;
    record->dlc = frame.frame.can_dlc;
    std::memcpy(record->data, frame.frame.data, sizeof record->data);
}

void Convert(uint64_t now_seconds, uint8_t channel, const CanTransmitRecord& frame,
             RawCanFdRecord* record) {
    std::memset(record, 0, sizeof *record);
    // Only whole seconds arrive here, so the last six digits are zero and all frames of a batch
    // share one timestamp: 1,700,000,000 becomes 1,700,000,000,000,000.
    record->timestamp = now_seconds * 1000000ULL;
    record->id = frame.frame.can_id & kRawIdMask;
    record->flags = static_cast<uint16_t>((frame.transmit_type & kRawFdTxTypeMask) |
                                          IdentifierFlags(frame.frame.can_id));
    record->channel = channel;
    record->len = frame.frame.can_dlc;
    // Bounds the copy by the eight bytes of a classic frame. The len field keeps the caller's
    // value: a can_dlc of 12 is sent as len 12 with eight data bytes.
    size_t data_bytes = frame.frame.can_dlc > 8 ? 8 : frame.frame.can_dlc;
    std::memcpy(record->data, frame.frame.data, data_bytes);
}

void Convert(uint64_t now_seconds, uint8_t channel, const CanFdTransmitRecord& frame,
             RawCanFdRecord* record) {
    std::memset(record, 0, sizeof *record);
    record->timestamp = now_seconds * 1000000ULL;
    record->id = frame.frame.can_id & kRawIdMask;
    // kRawFdFrame is what later makes MakeRawPackageData choose 80-byte records, so a record
    // converted from a CAN FD frame must carry it.
    uint16_t flags = static_cast<uint16_t>((frame.transmit_type & kRawFdTxTypeMask) |
                                           IdentifierFlags(frame.frame.can_id) | kRawFdFrame);
    if (frame.frame.flags & CANFD_BRS) {
        flags |= kRawFdBitRateSwitch;
    }
    record->flags = flags;
    record->channel = channel;
    record->len = frame.frame.len;
    size_t data_bytes = frame.frame.len > 64 ? 64 : frame.frame.len;
    std::memcpy(record->data, frame.frame.data, data_bytes);
}

// Converts the frames into raw records, then packs and publishes them as one package. The
// clock is read once for the batch: a read costs about as much as converting a frame.
template <typename Raw, typename Frame>
bool SendBatch(PackagePublisher& publisher, const DeviceEntry& entry, uint8_t& serial_counter,
               const Frame* frames, uint32_t count, uint8_t channel_index) {
    // Zero frames may come with a null pointer: the loop then does nothing, and the packing code
    // accepts an empty classic package but refuses an empty package of RawCanFdRecord.
    if (frames == nullptr && count != 0) {
        ++serial_counter;  // a package that cannot be built still uses its serial
        return false;
    }
    std::vector<Raw> records(count);
    const uint64_t now_seconds = NowSeconds();
    for (uint32_t index = 0; index < count; ++index) {
        Convert(now_seconds, channel_index, frames[index], &records[index]);
    }
    // The struct sizes tell the two record types apart, and the result only sizes the buffer: 250
    // CAN FD frames get 250 * 80 + 100 = 20,100 bytes. Records that will be packed in 24 bytes
    // need the same room, because MakeRawPackageData checks for 80 each.
    return SendPackage(
        publisher, entry, serial_counter, records.data(), count,
        sizeof(Raw) == sizeof(RawCanRecord) ? kRawCanRecordSize : kRawCanFdRecordSize);
}

}  // namespace

void MakeRawCanRecord(uint8_t channel, const CanTransmitRecord& frame, RawCanRecord* record) {
    Convert(NowSeconds(), channel, frame, record);
}

void MakeRawCanFdRecord(uint8_t channel, const CanTransmitRecord& frame, RawCanFdRecord* record) {
    Convert(NowSeconds(), channel, frame, record);
}

void MakeRawCanFdRecord(uint8_t channel, const CanFdTransmitRecord& frame, RawCanFdRecord* record) {
    Convert(NowSeconds(), channel, frame, record);
}

void DataObjectToTransmit(const DataObject& object, CanTransmitRecord* record) {
    std::memset(record, 0, sizeof *record);
    // Both frame layouts hold the identifier, length and data at the same offsets, so the leading
    // bytes of the CAN FD frame read correctly as a classic one.
    std::memcpy(&record->frame, &object.u.frame.frame, sizeof record->frame);
    // The shift drops the bits below the type and the mask those above it: flags 0x0135 gives
    // 0x13, then 3.
    record->transmit_type =
        (object.u.frame.flags >> TARN_DATA_TX_TYPE_SHIFT) & TARN_DATA_TX_TYPE_MASK;
}

void DataObjectToTransmit(const DataObject& object, CanFdTransmitRecord* record) {
    std::memset(record, 0, sizeof *record);
    record->frame = object.u.frame.frame;
    record->transmit_type =
        (object.u.frame.flags >> TARN_DATA_TX_TYPE_SHIFT) & TARN_DATA_TX_TYPE_MASK;
}

uint8_t InitialPackageSerial() { return static_cast<uint8_t>(platform::RandomU32() & 0xFFU); }

bool SendCanPackage(PackagePublisher& publisher, const DeviceEntry& entry, uint8_t& serial_counter,
                    const RawCanRecord* records, uint32_t count) {
    return SendPackage(publisher, entry, serial_counter, records, count, kRawCanRecordSize);
}

// With count 0 nothing is published, yet the serial still advances, since SendPackage takes it
// before packing.
bool SendCanfdPackage(PackagePublisher& publisher, const DeviceEntry& entry,
                      uint8_t& serial_counter, const RawCanFdRecord* records, uint32_t count) {
    return SendPackage(publisher, entry, serial_counter, records, count, kRawCanFdRecordSize);
}

bool SendCanBatch(PackagePublisher& publisher, const DeviceEntry& entry, uint8_t& serial_counter,
                  const CanTransmitRecord* frames, uint32_t count, uint8_t channel_index) {
    return SendBatch<RawCanRecord>(publisher, entry, serial_counter, frames, count, channel_index);
}

// Naming RawCanFdRecord selects the Convert overload that leaves kRawFdFrame clear, which is why
// the package comes out as kind 3.
bool SendCanBatchAsCanfd(PackagePublisher& publisher, const DeviceEntry& entry,
                         uint8_t& serial_counter, const CanTransmitRecord* frames, uint32_t count,
                         uint8_t channel_index) {
    return SendBatch<RawCanFdRecord>(publisher, entry, serial_counter, frames, count,
                                     channel_index);
}

bool SendCanfdBatch(PackagePublisher& publisher, const DeviceEntry& entry, uint8_t& serial_counter,
                    const CanFdTransmitRecord* frames, uint32_t count, uint8_t channel_index) {
    return SendBatch<RawCanFdRecord>(publisher, entry, serial_counter, frames, count,
                                     channel_index);
}

}  // namespace datapath
