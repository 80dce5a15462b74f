// The raw package codec: checks and reads device-to-server packages and their records, and
// writes server-to-device packages. Stateless; every failure is logged and reported by the
// result alone.
#pragma once

#include <cstdint>

#include "datapath/raw_records.h"
#include "tarncloud.h"

namespace datapath {

// Checks a device-to-server package of package_len bytes and fills header (body points into
// package). True when package_len == data_len + 22 and the stored CRC matches the CRC of
// (data_len + 16) mod 65536 bytes from the serial byte. The prefix is not covered.
bool ParseRawPackage(const uint8_t* package, uint32_t package_len, RawPackageHeader* header);

// Record readers. The caller hands them only whole records inside the body.
// 20 wire bytes into a RawCanRecord.
bool ParseCanDataFrame(const uint8_t* wire, RawCanRecord* record);
// record_len 24 or 80: reads length - 16 data bytes; the rest of record->data is left as is.
bool ParseCanCanfdDataFrame(const uint8_t* wire, uint32_t record_len, RawCanFdRecord* record);
// 24 wire bytes into a GpsRecord, the date and time advanced by 8 hours.
bool ParseGpsDataFrame(const uint8_t* wire, GpsRecord* record);
// The first 28 of 32 wire bytes into a RawGpsFmt2Record.
bool ParseGpsFmt2DataFrame(const uint8_t* wire, RawGpsFmt2Record* record);

// Kind-1 server-to-device package of count 20-byte records (no base time) into buffer.
// Returns the package length, count * 20 + 18, or 0 when the buffer is too small.
uint32_t MakeRawPackageData(uint8_t serial, const RawCanRecord* records, uint32_t count,
                            uint8_t* buffer, uint32_t buffer_len);

// Kind-3 (24-byte records) or kind-4 (80-byte records) server-to-device package; the first
// record decides the size (80 when it is a CAN FD record). The buffer must hold
// count * 80 + 18 bytes whatever the size. Returns the package length or 0.
uint32_t MakeRawPackageData(uint8_t serial, const RawCanFdRecord* records, uint32_t count,
                            uint8_t* buffer, uint32_t buffer_len);

// Writes one record of record_size (24 or 80) bytes at out: 64 data bytes when the record
// is a CAN FD record, else 8, never more than the record size holds; the rest of out as is.
void MakeCanCanfdDataFrame(const RawCanFdRecord& record, uint8_t* out, uint32_t record_size);

}  // namespace datapath
