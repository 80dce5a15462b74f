// Outbound packing: the host's transmit records into raw records, batches of raw records
// into server-to-device packages with the channel's package serial, published on the
// gateway's raw topic.
#pragma once

#include <cstdint>

#include "datapath/raw_records.h"
#include "tarncloud.h"

namespace datapath {

// CanTransmitRecord -> RawCanRecord: time = now in epoch seconds (low 32 bits), id =
// can_id & 0x1FFFFFFF, flags = transmit_type & 0xF | remote 0x20 | extended 0x40 |
// error frame 0x80, all 8 data bytes.
//   can_id 0x80000123, transmit_type 1 -> id 0x123, flags 0x0041.
void MakeRawCanRecord(uint8_t channel, const CanTransmitRecord& frame, RawCanRecord* record);

// CanTransmitRecord -> 80-byte RawCanFdRecord (classic, bit 4 clear): timestamp = now in
// whole seconds as microseconds, flags with the low 2 bits of the transmit type, the first
// can_dlc data bytes (at most 8), the rest 0.
//   can_id 0xC0000001, transmit_type 6 -> flags 0x0062.
void MakeRawCanFdRecord(uint8_t channel, const CanTransmitRecord& frame, RawCanFdRecord* record);

// CanFdTransmitRecord -> RawCanFdRecord: as above plus 0x0010 and the bit-rate switch as
// 0x0100; the first len data bytes (at most 64), the rest 0. The error state is not sent.
//   can_id 0x123, CANFD_BRS, len 12 -> flags 0x0110, data bytes 12-63 zero.
void MakeRawCanFdRecord(uint8_t channel, const CanFdTransmitRecord& frame, RawCanFdRecord* record);

// A frame DataObject into a transmit record: the frame area's first 16 (CAN) or 72 (CAN FD)
// bytes, transmit_type = (flags >> 4) & 0xF.
void DataObjectToTransmit(const DataObject& object, CanTransmitRecord* record);
void DataObjectToTransmit(const DataObject& object, CanFdTransmitRecord* record);

// Where finished packages go: the session in the library (device/communication_publisher.h), a
// recorder in tests.
class PackagePublisher {
public:
    virtual bool Publish(const char* topic, const uint8_t* package, uint32_t package_len) = 0;

protected:
    ~PackagePublisher() = default;
};

// An unpredictable first package serial for a new channel, 0 to 255, from the system's
// random source (no shared generator state between threads).
uint8_t InitialPackageSerial();

// Packs count records into one kind-1 package with serial = serial_counter (then advanced
// modulo 256, also when the package fails) and publishes it on the entry's
// "/s2d/d/%s/%s/%s/raw" topic. True when published.
bool SendCanPackage(PackagePublisher& publisher, const DeviceEntry& entry, uint8_t& serial_counter,
                    const RawCanRecord* records, uint32_t count);

// The same for CAN/CAN FD records: a kind-4 package of 80-byte records when the first record
// is a CAN FD record, else a kind-3 package of 24-byte records.
bool SendCanfdPackage(PackagePublisher& publisher, const DeviceEntry& entry,
                      uint8_t& serial_counter, const RawCanFdRecord* records, uint32_t count);

// One transmit batch of the host's frames for channel_index, converted and sent as one
// package (the transmit side cuts batches of at most 1000 classic or 250 CAN FD frames):
// classic frames as a kind-1 package, classic frames as a kind-3 package ("can-common"
// devices), CAN FD frames as a kind-4 package. True when published.
bool SendCanBatch(PackagePublisher& publisher, const DeviceEntry& entry, uint8_t& serial_counter,
                  const CanTransmitRecord* frames, uint32_t count, uint8_t channel_index);
bool SendCanBatchAsCanfd(PackagePublisher& publisher, const DeviceEntry& entry,
                         uint8_t& serial_counter, const CanTransmitRecord* frames, uint32_t count,
                         uint8_t channel_index);
bool SendCanfdBatch(PackagePublisher& publisher, const DeviceEntry& entry, uint8_t& serial_counter,
                    const CanFdTransmitRecord* frames, uint32_t count, uint8_t channel_index);

}  // namespace datapath
