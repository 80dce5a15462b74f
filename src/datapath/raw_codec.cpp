/*
 * Translates between big-endian wire bytes and host structs in both directions. Inbound,
 * ParseRawPackage checks the length and CRC and leaves a pointer to the body; the record parsers
 * then decode one record per call from a position the caller supplies. Outbound,
 * MakeRawPackageData checks its buffer, writes the core header and the records, and appends the
 * CRC last. Inbound packages carry a prefix before the core header, which outbound ones lack. The
 * functions keep no state between calls.
 */
#include "datapath/raw_codec.h"

#include <cstring>

#include "datapath/byte_order.h"
#include "datapath/calendar.h"
#include "datapath/crc16.h"
#include "log/logger.h"

namespace datapath {
namespace {

constexpr int64_t kGpsShiftSeconds = 8 * 3600;

void LogParamsError(const char* operation, uint32_t length) {
    Logger::Instance().Print(Logger::kError, "%s params error, len=%d", operation,
                             static_cast<int>(length));
}

// Writes all 16 header bytes, so the buffer need not be cleared first. data_len counts the records
// alone, without header or CRC.
void WriteCoreHeader(uint8_t* out, uint8_t serial, uint8_t kind, uint32_t data_len) {
    out[0] = serial;
    out[1] = 0;  // reserved
    out[2] = kind;
    out[3] = 0;             // flags: never compressed
    StoreBe32(out + 4, 1);  // aux1
    StoreBe32(out + 8, 0);  // aux2
    StoreBe32(out + 12, data_len);
}

// Must run after the header and all records are in place, since the CRC covers both. One 24-byte
// record gives 16 + 24 = 40 covered bytes, the CRC at offset 40 and a package of 42 bytes. The CRC
// count is 16 bits wide; 250 records of 80 bytes need 20,016 and fit.
uint32_t FinishPackage(uint8_t* buffer, uint32_t data_len) {
    uint32_t covered = kCoreHeaderSize + data_len;
    StoreBe16(buffer + covered, Crc16(buffer, static_cast<uint16_t>(covered)));
    return covered + kCrcSize;
}

}  // namespace

// On success header->body points into the package rather than to a copy, so the package must
// outlive its use. A failed length or CRC check leaves the header partly filled; use it only after
// true. A compressed body is not inflated here, only its flags are passed on.
bool ParseRawPackage(const uint8_t* package, uint32_t package_len, RawPackageHeader* header) {
    if (package == nullptr || header == nullptr || package_len < kMinInboundLength) {
        LogParamsError("ParseRawPackage", package_len);
        return false;
    }
    std::memset(header, 0, sizeof *header);
    std::memcpy(header->prefix, package, kPrefixSize);
    const uint8_t* core = package + kPrefixSize;
    header->serial = core[0];
    header->reserved = core[1];
    header->kind = core[2];
    header->flags = core[3];
    header->aux1 = LoadBe32(core + 4);
    header->aux2 = LoadBe32(core + 8);
    header->data_len = LoadBe32(core + 12);
    // Compared as data_len against length - 22 so that no sum can wrap.
    if (package_len < kInboundOverhead || header->data_len != package_len - kInboundOverhead) {
        Logger::Instance().Print(Logger::kError,
                                 "raw package length error, packageLen=%d, dataLen=%d",
                                 static_cast<int>(package_len), static_cast<int>(header->data_len));
        return false;
    }
    header->body = package + kPrefixSize + kCoreHeaderSize;
    // The length check above keeps this read inside the package: with 46 bytes, data_len must be
    // 24, the body starts at 20 and the CRC takes bytes 44 and 45. The CRC starts at core, so the
    // prefix is not covered.
    uint16_t stored = LoadBe16(header->body + header->data_len);
    // The count is 16 bits wide: bodies of 65,520 bytes or more are covered only in part.
    uint16_t computed = Crc16(core, static_cast<uint16_t>(header->data_len + kCoreHeaderSize));
    if (stored != computed) {
        Logger::Instance().Print(Logger::kError, "raw package check crc16 failed!");
        return false;
    }
    return true;
}

// No length is passed in, so the caller must ensure that a full record remains at wire. The dlc is
// stored as received, without a range check.
bool ParseCanDataFrame(const uint8_t* wire, RawCanRecord* record) {
    if (wire == nullptr || record == nullptr) {
        LogParamsError("ParseCanDataFrame", kRawCanRecordSize);
        return false;
    }
    record->time = LoadBe32(wire);
    record->id = LoadBe32(wire + 4);
    record->flags = LoadBe16(wire + 8);
    record->channel = wire[10];
    record->dlc = wire[11];
    std::memcpy(record->data, wire + 12, sizeof record->data);
    return true;
}

// A 24-byte record fills only the first eight data bytes and leaves the rest of record->data as it
// was, so a caller that reads further must clear it beforehand. len is taken over unchecked.
bool ParseCanCanfdDataFrame(const uint8_t* wire, uint32_t record_len, RawCanFdRecord* record) {
    if (wire == nullptr || record == nullptr ||
        (record_len != kRawCanFdClassicSize && record_len != kRawCanFdRecordSize)) {
        LogParamsError("ParseCanCanfdDataFrame", record_len);
        return false;
    }
    record->timestamp = LoadBe64(wire);
    record->id = LoadBe32(wire + 8);
    record->flags = LoadBe16(wire + 12);
    record->channel = wire[14];
    record->len = wire[15];
    // Two fixed sizes rather than one computed one: each copy is a few moves, not a loop.
    if (record_len == kRawCanFdClassicSize) {
        std::memcpy(record->data, wire + 16, kRawCanFdClassicSize - 16);
    } else {
        std::memcpy(record->data, wire + 16, kRawCanFdRecordSize - 16);
    }
    return true;
}

bool ParseGpsDataFrame(const uint8_t* wire, GpsRecord* record) {
    if (wire == nullptr || record == nullptr) {
        LogParamsError("ParseGpsDataFrame", kRawGpsRecordSize);
        return false;
    }
    uint32_t pattern = LoadBe32(wire);
    // The word is brought into host order first, then its bits are copied unchanged; no numeric
    // conversion takes place.
    std::memcpy(&record->value1, &pattern, sizeof pattern);
    pattern = LoadBe32(wire + 4);
    std::memcpy(&record->value2, &pattern, sizeof pattern);
    pattern = LoadBe32(wire + 8);
    std::memcpy(&record->value3, &pattern, sizeof pattern);
    CalendarTime stamp{LoadBe16(wire + 12), LoadBe16(wire + 14), LoadBe16(wire + 16),
                       LoadBe16(wire + 18), LoadBe16(wire + 20), LoadBe16(wire + 22)};
    // Adding 28,800 seconds turns 20:30 into 04:30 of the next day, so the date fields must be
    // taken from the result as well as the time.
    CalendarTime shifted = AddSeconds(stamp, kGpsShiftSeconds);
    record->year = static_cast<uint16_t>(shifted.year);
    record->month = static_cast<uint16_t>(shifted.month);
    record->day = static_cast<uint16_t>(shifted.day);
    record->hour = static_cast<uint16_t>(shifted.hour);
    record->minute = static_cast<uint16_t>(shifted.minute);
    record->second = static_cast<uint16_t>(shifted.second);
    return true;
}

// Keeps the values as undecoded words in host order. On the wire value2 comes before value1,
// unlike in ParseGpsDataFrame, so the offsets must not be swapped to match.
bool ParseGpsFmt2DataFrame(const uint8_t* wire, RawGpsFmt2Record* record) {
    if (wire == nullptr || record == nullptr) {
        LogParamsError("ParseGpsFmt2DataFrame", kRawGpsFmt2RecordSize);
        return false;
    }
    record->time_word = LoadBe64(wire);
    record->value2_word = LoadBe32(wire + 8);
    record->value1_word = LoadBe32(wire + 12);
    record->value3_word = LoadBe32(wire + 16);
    record->word20 = LoadBe32(wire + 20);
    record->word24 = LoadBe32(wire + 24);
    return true;
}

uint32_t MakeRawPackageData(uint8_t serial, const RawCanRecord* records, uint32_t count,
                            uint8_t* buffer, uint32_t buffer_len) {
    // Computed in 64 bits so that a huge count cannot wrap to a small length and pass the buffer
    // check.
    uint64_t data_len = static_cast<uint64_t>(count) * kRawCanRecordSize;
    if (buffer == nullptr || buffer_len < data_len + kOutboundOverhead ||
        (records == nullptr && count != 0)) {
        Logger::Instance().Print(Logger::kError, "%s buffer too small, buflen=%d",
                                 "MakeRawPackageData", static_cast<int>(buffer_len));
        return 0;
    }
    WriteCoreHeader(buffer, serial, kKindCan, static_cast<uint32_t>(data_len));
    uint8_t* out = buffer + kCoreHeaderSize;
    for (uint32_t index = 0; index < count; ++index, out += kRawCanRecordSize) {
        const RawCanRecord& record = records[index];
        StoreBe32(out, record.time);
        StoreBe32(out + 4, record.id);
        StoreBe16(out + 8, record.flags);
        out[10] = record.channel;
        out[11] = record.dlc;
        std::memcpy(out + 12, record.data, sizeof record.data);
    }
    return FinishPackage(buffer, static_cast<uint32_t>(data_len));
}

// Writes only the bytes it has, so the caller must zero the slot first. A classic record supplies
// 8 data bytes even in an 80-byte slot, and a CAN FD record in a 24-byte slot is cut to 24 - 16 =
// 8. record_size must be at least 16, or the unsigned subtraction wraps.
void MakeCanCanfdDataFrame(const RawCanFdRecord& record, uint8_t* out, uint32_t record_size) {
    StoreBe64(out, record.timestamp);
    StoreBe32(out + 8, record.id);
    StoreBe16(out + 12, record.flags);
    out[14] = record.channel;
    out[15] = record.len;
    uint32_t data_bytes = (record.flags & kRawFdFrame) ? 64U : 8U;
    if (data_bytes > record_size - 16) {
        data_bytes = record_size - 16;
    }
    std::memcpy(out + 16, record.data, data_bytes);
}

uint32_t MakeRawPackageData(uint8_t serial, const RawCanFdRecord* records, uint32_t count,
                            uint8_t* buffer, uint32_t buffer_len) {
    // An empty batch is refused, unlike in the RawCanRecord overload, because the first record
    // decides the package kind.
    if (records == nullptr || count == 0) {
        Logger::Instance().Print(Logger::kError, "%s no frame, canlen=%d", "MakeRawPackageData",
                                 static_cast<int>(buffer_len));
        return 0;
    }
    // Sized for 80-byte records even when the package will hold 24-byte ones.
    if (buffer == nullptr ||
        buffer_len < static_cast<uint64_t>(count) * kRawCanFdRecordSize + kOutboundOverhead) {
        Logger::Instance().Print(Logger::kError, "%s buffer too small, buflen=%d",
                                 "MakeRawPackageData", static_cast<int>(buffer_len));
        return 0;
    }
    const bool fd_package = (records[0].flags & kRawFdFrame) != 0;
    const uint32_t record_size = fd_package ? kRawCanFdRecordSize : kRawCanFdClassicSize;
    // Cannot overflow 32 bits: the check above has already fitted 80 bytes per record into
    // buffer_len.
    const uint32_t data_len = record_size * count;
    WriteCoreHeader(buffer, serial, fd_package ? kKindCanFd : kKindCanAbsolute, data_len);
    uint8_t scratch[kRawCanFdRecordSize];
    uint8_t* out = buffer + kCoreHeaderSize;
    for (uint32_t index = 0; index < count; ++index, out += record_size) {
        // Cleared for each record; otherwise a classic record following a CAN FD one in the same
        // package would carry that one's data bytes 8 to 63.
        std::memset(scratch, 0, record_size);
        MakeCanCanfdDataFrame(records[index], scratch, record_size);
        std::memcpy(out, scratch, record_size);
    }
    return FinishPackage(buffer, data_len);
}

}  // namespace datapath
