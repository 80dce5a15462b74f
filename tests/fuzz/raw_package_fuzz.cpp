// The raw package parser and its record readers, with the conversions that turn each record
// into the host's records. The input is a device-to-server package as it arrives.
//
// Each input runs twice: as it is, and mended into a well-formed package (data_len set from
// its length, the CRC computed), which must always be accepted. Only the mended form reaches
// the records, since random bytes almost never carry the right CRC.
#include <cstring>

#include "../datapath/package_builder.h"
#include "datapath/byte_order.h"
#include "datapath/crc16.h"
#include "datapath/frame_conversion.h"
#include "datapath/raw_codec.h"
#include "fuzz_target.h"

using namespace datapath;

namespace {

// Holds for a package that ParseRawPackage has accepted. The size is checked first, since size -
// kInboundOverhead would wrap round for a shorter package. The body pointer must lie inside the
// package itself, so a header is good only as long as the buffer it was parsed from.
void CheckHeader(const uint8_t* package, size_t size, const RawPackageHeader& header) {
    FUZZ_CHECK(size >= kInboundOverhead);
    FUZZ_CHECK(header.data_len == size - kInboundOverhead);
    FUZZ_CHECK(header.body == package + kPrefixSize + kCoreHeaderSize);
}

// Puts the record through both conversions whatever its flags say, so a classic frame must come
// out with at most 8 bytes even when the record announces more.
void CheckFrames(const RawCanFdRecord& record) {
    CanReceiveRecord classic = CanReceiveFromRawFd(record);
    FUZZ_CHECK(classic.frame.can_dlc <= 8);
    CanFdReceiveRecord fd = CanFdReceiveFromRawFd(record);
    FUZZ_CHECK(fd.frame.len <= TARN_CANFD_MAX_LEN);
    FUZZ_CHECK(WrapReceiveRecord(classic, record.channel).u.frame.frame.len <= 8);
    FUZZ_CHECK(WrapReceiveRecord(fd, record.channel).u.frame.frame.len <= TARN_CANFD_MAX_LEN);
}

// Year 0 marks a fix without a usable date, and its other fields are then not looked at. A second
// of 60 is allowed, as in a leap second.
void CheckLocalTime(const GpsRecord& fix) {
    if (fix.year == 0) {
        return;
    }
    FUZZ_CHECK(fix.month >= 1 && fix.month <= 12 && fix.day >= 1 && fix.day <= 31);
    FUZZ_CHECK(fix.hour < 24 && fix.minute < 60 && fix.second <= 60);
}

// Every whole record of the body, read as the inbound path reads it.
void ReadRecords(const RawPackageHeader& header) {
    const uint8_t* body = header.body;
    const uint32_t length = header.data_len;
    switch (header.kind) {
        case kKindCan:
        case kKindCanAlt: {
            // Without a whole base time there is nothing to load and no record can follow.
            if (length < kBaseTimeSize) {
                return;
            }
            uint64_t base_time_ms = LoadBe64(body);
            // Records start behind the base time that they share. A remainder shorter than a
            // record is left unread.
            for (uint32_t at = kBaseTimeSize; at + kRawCanRecordSize <= length;
                 at += kRawCanRecordSize) {
                RawCanRecord record{};
                FUZZ_CHECK(ParseCanDataFrame(body + at, &record));
                CanReceiveRecord frame = CanReceiveFromRaw(record, base_time_ms);
                FUZZ_CHECK(frame.frame.can_dlc <= 8);
                FUZZ_CHECK(WrapReceiveRecord(frame, record.channel).u.frame.frame.len <= 8);
            }
            return;
        }
        case kKindCanAbsolute:
        case kKindCanFd: {
            // Both kinds fill the same record type but differ in their size on the wire, which is
            // therefore also the step of the loop.
            uint32_t size = header.kind == kKindCanFd ? kRawCanFdRecordSize : kRawCanFdClassicSize;
            for (uint32_t at = 0; at + size <= length; at += size) {
                RawCanFdRecord record;
                // A known fill instead of zeros, so that a write past the wire record's own data
                // shows up below.
                std::memset(&record, 0xA5, sizeof record);
                FUZZ_CHECK(ParseCanCanfdDataFrame(body + at, size, &record));
                // The first 16 bytes of a wire record are not data: with a size of 24 the parser
                // may fill data[0] to data[7], and the check starts at data[8].
                for (uint32_t byte = size - 16; byte < sizeof record.data; ++byte) {
                    FUZZ_CHECK(record.data[byte] == 0xA5);  // beyond the wire record: untouched
                }
                CheckFrames(record);
            }
            return;
        }
        case kKindGps:
        case kKindGpsAlt:
            for (uint32_t at = 0; at + kRawGpsRecordSize <= length; at += kRawGpsRecordSize) {
                GpsRecord fix{};
                // Nothing is asserted about this fix, so only a crash or a sanitizer report can
                // fail the step.
                ParseGpsDataFrame(body + at, &fix);
            }
            return;
        case kKindGpsFmt2:
            for (uint32_t at = 0; at + kRawGpsFmt2RecordSize <= length;
                 at += kRawGpsFmt2RecordSize) {
                RawGpsFmt2Record record{};
                FUZZ_CHECK(ParseGpsFmt2DataFrame(body + at, &record));
                CheckLocalTime(GpsFromFmt2(record));
            }
            return;
        default:
            return;
    }
}

}  // namespace

// The header is looked at only after a successful parse. Refusing the raw input is a normal
// outcome, while refusing the mended one fails the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RawPackageHeader header;
    if (ParseRawPackage(data, static_cast<uint32_t>(size), &header)) {
        CheckHeader(data, size, header);
    }
    // A shorter input has no room for the fields written below, and the subtractions would wrap
    // round.
    if (size < kInboundOverhead || size > UINT32_MAX) {
        return 0;
    }
    // A copy, because libFuzzer forbids a target to change its input.
    fuzz::Bytes mended(data, data + size);
    // The length goes in before the CRC is computed, as it is part of the header that the CRC
    // covers.
    StoreBe32(mended.data() + 16, static_cast<uint32_t>(size - kInboundOverhead));
    // The covered length is kept to 16 bits: a core header and body of 65546 bytes together give
    // 10, so the CRC runs over the first 10 only. The parser has to wrap in the same way, or it
    // would refuse the mended package.
    uint16_t covered = static_cast<uint16_t>((size - kInboundOverhead + kCoreHeaderSize) & 0xFFFF);
    StoreBe16(mended.data() + size - kCrcSize, Crc16(mended.data() + kPrefixSize, covered));
    FUZZ_CHECK(ParseRawPackage(mended.data(), static_cast<uint32_t>(size), &header));
    CheckHeader(mended.data(), size, header);
    ReadRecords(header);
    return 0;
}

namespace fuzz {

// Packages as a gateway sends them, of every kind; and the library's own server-to-device
// packages behind a 4-byte prefix, which make device-to-server packages too.
void WriteSeeds(SeedWriter& out) {
    using namespace testpkg;
    out.Add("kind1_can", Package(1, kKindCan, CanBody(1577836800000ULL, 3, {0, 1})));
    out.Add("kind17_can", Package(2, kKindCanAlt, CanBody(1, 1, {3})));
    out.Add("kind3_abs", Package(3, kKindCanAbsolute, FdBody(24, 2, {0, 1}, kRawFdFrame)));
    out.Add("kind4_fd", Package(4, kKindCanFd, FdBody(80, 2, {0}, kRawFdFrame | 0x0100)));
    // The parser leaves the body compressed, so ReadRecords takes these bytes as records just as
    // they are.
    out.Add("kind1_compressed",
            Package(5, kKindCan, Compress(CanBody(7, 4, {0, 1})), kPackageCompressed));
    Bytes gps;
    Put32(gps, 0x41080000);  // 8.5
    Put32(gps, 0x423D8000);  // 47.375
    Put32(gps, 0x41480000);  // 12.5
    for (uint16_t field : {2019, 12, 31, 20, 0, 0}) {
        Put16(gps, field);
    }
    out.Add("kind2_gps", Package(6, kKindGps, gps));
    Bytes fmt2;
    Put64(fmt2, 0x8000000000000000ULL | 1577836800000000ULL);
    for (uint32_t word : {47376900U, 8541700U | 0x40000000U, 125U, 0U, 0U, 0U}) {
        Put32(fmt2, word);
    }
    out.Add("kind5_gps_fmt2", Package(7, kKindGpsFmt2, fmt2));
    out.Add("kind9_other", Package(8, 9, Bytes{1, 2, 3}));
    // Takes the early return in ReadRecords, as there is no base time.
    out.Add("empty_body", Package(9, kKindCan, Bytes{}));

    RawCanRecord can{};
    can.time = 1700000000;
    can.id = 0x123;
    can.channel = 1;
    can.dlc = 8;
    // Room for one record and the overhead; the buffer is then cut to the length that was really
    // built.
    Bytes server(kOutboundOverhead + kRawCanRecordSize);
    uint32_t length =
        MakeRawPackageData(10, &can, 1, server.data(), static_cast<uint32_t>(server.size()));
    server.resize(length);
    // The CRC starts behind the prefix, so putting these four bytes in front leaves the one
    // already in the package valid.
    server.insert(server.begin(), {'T', 'G', 'W', '1'});
    out.Add("s2d_kind1_prefixed", server);
    RawCanFdRecord fd{};
    fd.timestamp = 1700000000000000ULL;
    fd.id = 0x18DAF100;
    fd.flags = kRawFdFrame | kRawFdExtended;
    fd.len = 64;
    Bytes server_fd(kOutboundOverhead + kRawCanFdRecordSize);
    length =
        MakeRawPackageData(11, &fd, 1, server_fd.data(), static_cast<uint32_t>(server_fd.size()));
    server_fd.resize(length);
    // Another prefix than in the seed above, equally outside the CRC.
    server_fd.insert(server_fd.begin(), {0, 0, 0, 0});
    out.Add("s2d_kind4_prefixed", server_fd);
}

}  // namespace fuzz
