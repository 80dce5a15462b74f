// Host-order forms of the raw package header and of its records. The wire forms are
// big-endian and packed; raw_codec.h converts between the two.
#pragma once

#include <cstddef>
#include <cstdint>

namespace datapath {

// Package layout (device to server; a server-to-device package lacks the 4-byte prefix):
//   prefix[4] serial reserved kind flags aux1(be32) aux2(be32) data_len(be32) body crc(be16)
constexpr uint32_t kPrefixSize = 4;
constexpr uint32_t kCoreHeaderSize = 16;
constexpr uint32_t kCrcSize = 2;
constexpr uint32_t kInboundOverhead = kPrefixSize + kCoreHeaderSize + kCrcSize;  // 22
constexpr uint32_t kOutboundOverhead = kCoreHeaderSize + kCrcSize;               // 18
constexpr uint32_t kMinInboundLength = kPrefixSize + kCoreHeaderSize;            // 20

// Package flags: bit 0 marks a zlib-compressed body.
constexpr uint8_t kPackageCompressed = 0x01;

// Record kinds.
constexpr uint8_t kKindCan = 1;
constexpr uint8_t kKindCanAlt = 17;
constexpr uint8_t kKindGps = 2;
constexpr uint8_t kKindGpsAlt = 18;
constexpr uint8_t kKindCanAbsolute = 3;  // 24-byte RawCanFdRecord
constexpr uint8_t kKindCanFd = 4;        // 80-byte RawCanFdRecord
constexpr uint8_t kKindGpsFmt2 = 5;

// Wire sizes of the records.
constexpr uint32_t kBaseTimeSize = 8;
constexpr uint32_t kRawCanRecordSize = 20;
constexpr uint32_t kRawCanFdClassicSize = 24;
constexpr uint32_t kRawCanFdRecordSize = 80;
constexpr uint32_t kRawGpsRecordSize = 24;
constexpr uint32_t kRawGpsFmt2RecordSize = 32;

struct RawPackageHeader {
    uint8_t prefix[4];  // as received, never interpreted
    uint8_t serial;
    uint8_t reserved;
    uint8_t kind;
    uint8_t flags;
    uint32_t aux1;
    uint32_t aux2;
    uint32_t data_len;    // stored body length (the compressed length if compressed)
    const uint8_t* body;  // inside the caller's package buffer
};

// RawCanRecord id: bits 0-28 identifier, bits 29-31 record type.
constexpr uint32_t kRawIdMask = 0x1FFFFFFFU;
constexpr int kRawTypeShift = 29;
constexpr uint32_t kRawTypeFrame = 0;
constexpr uint32_t kRawTypeError = 3;

// RawCanRecord flags.
constexpr uint16_t kRawCanTxTypeMask = 0x000F;
constexpr uint16_t kRawCanRemote = 0x0020;
constexpr uint16_t kRawCanExtended = 0x0040;
constexpr uint16_t kRawCanErrorFrame = 0x0080;

struct RawCanRecord {
    uint32_t time;  // inbound: 100 us units after the base time; outbound: epoch seconds
    uint32_t id;
    uint16_t flags;
    uint8_t channel;
    uint8_t dlc;
    uint8_t data[8];
};

// RawCanFdRecord flags.
constexpr uint16_t kRawFdTxTypeMask = 0x0003;
constexpr uint16_t kRawFdDiscard = 0x0004;
constexpr uint16_t kRawFdFrame = 0x0010;
constexpr uint16_t kRawFdRemote = 0x0020;
constexpr uint16_t kRawFdExtended = 0x0040;
constexpr uint16_t kRawFdError = 0x0080;
constexpr uint16_t kRawFdBitRateSwitch = 0x0100;
constexpr uint16_t kRawFdErrorState = 0x0200;

// Always the 80-byte host form; a 24-byte wire record fills the first 8 data bytes.
struct RawCanFdRecord {
    uint64_t timestamp;  // microseconds since 1970-01-01 UTC
    uint32_t id;
    uint16_t flags;
    uint8_t channel;
    uint8_t len;
    uint8_t data[64];
};

// GPS format-2 words. time_word: bit 63 valid, bits 0-55 microseconds since the epoch.
// value words: bit 30 negative, bits 0-27 magnitude in millionths.
struct RawGpsFmt2Record {
    uint64_t time_word;
    uint32_t value2_word;  // wire offset 8
    uint32_t value1_word;  // wire offset 12
    uint32_t value3_word;  // wire offset 16, low 16 bits in tenths
    uint32_t word20;       // read, not used
    uint32_t word24;       // read, not used
};

static_assert(sizeof(RawCanRecord) == 20, "RawCanRecord is 20 bytes");
static_assert(offsetof(RawCanRecord, flags) == 8 && offsetof(RawCanRecord, data) == 12,
              "RawCanRecord offsets follow the wire");
static_assert(sizeof(RawCanFdRecord) == 80, "RawCanFdRecord is 80 bytes");
static_assert(offsetof(RawCanFdRecord, flags) == 12 && offsetof(RawCanFdRecord, data) == 16,
              "RawCanFdRecord offsets follow the wire");
static_assert(offsetof(RawGpsFmt2Record, word24) == 24, "format-2 words at wire offsets");

}  // namespace datapath
