/*
 * Checks the package codec in both directions: CRC, header parsing, the record readers and the
 * package writers. Inbound bytes come from the testpkg builders, and expected outbound bytes are
 * literal arrays or a CRC from the bitwise version, so the codec is not compared with itself.
 * Inbound packages start with a 4-byte prefix, while MakeRawPackageData writes none; one test
 * joins the two by adding four bytes before parsing. The GPS test changes the TZ variable of the
 * whole process and puts it back at its end.
 */
#include "datapath/raw_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "datapath/crc16.h"
#include "package_builder.h"

using namespace datapath;
using testpkg::Bytes;

TEST(Crc16, CheckValueNullAndEmpty) {
    const uint8_t* check = reinterpret_cast<const uint8_t*>("123456789");
    // 0x4B37 is the published check value of CRC-16/MODBUS for these nine digits; a wrong
    // polynomial, start value or bit order would miss it.
    EXPECT_EQ(Crc16(check, 9), 0x4B37);
    // A null pointer must be noticed before any byte is read, even with a nonzero length.
    EXPECT_EQ(Crc16(nullptr, 9), 0);
    EXPECT_EQ(Crc16(check, 0), 0);
}

TEST(Crc16, MatchesBitwiseDefinitionAtEveryLengthAndAlignment) {
    // The fixed seed repeats the same bytes on each run, so a failing offset and length can be
    // reproduced.
    std::mt19937 random(1234);
    Bytes data(70000);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());
    // Eight start offsets with lengths 1 to 79 would expose a CRC that handles several bytes at a
    // time and goes wrong at an unaligned start or a leftover tail.
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t length = 1; length < 80; ++length) {
            ASSERT_EQ(Crc16(data.data() + offset, static_cast<uint16_t>(length)),
                      testpkg::BitwiseCrc16(data.data() + offset, length))
                << "offset " << offset << " length " << length;
        }
    }
    // 65535 is the longest count a 16-bit length can hold. With the offset of 3 it ends at byte
    // 65538, inside the 70000 bytes.
    EXPECT_EQ(Crc16(data.data() + 3, 65535), testpkg::BitwiseCrc16(data.data() + 3, 65535));
}

TEST(ParseRawPackage, LengthRules) {
    struct Case {
        uint32_t length;
        bool ok;
    };
    // 19 bytes: too short for the header; 20 and 21: header readable, length wrong.
    const Case cases[] = {{0, false}, {19, false}, {20, false}, {21, false}, {22, true}};
    // 4 prefix + 16 header + 0 body + 2 CRC = 22 bytes, the smallest package that can parse.
    Bytes empty_package = testpkg::Package(1, 1, {});
    ASSERT_EQ(empty_package.size(), 22u);
    for (const Case& c : cases) {
        Bytes data = empty_package;
        data.resize(c.length);
        RawPackageHeader header;
        EXPECT_EQ(ParseRawPackage(data.data(), c.length, &header), c.ok) << c.length;
    }
    RawPackageHeader header;
    EXPECT_FALSE(ParseRawPackage(nullptr, 22, &header));
    EXPECT_FALSE(ParseRawPackage(empty_package.data(), 22, nullptr));
}

TEST(ParseRawPackage, FillsHeaderAndPointsIntoBody) {
    Bytes package = testpkg::Package(0x5A, 4, {1, 2, 3}, 0x01, 0x01020304);
    package[5] = 0x77;  // reserved: carried, not interpreted
    package[package.size() - 2] = 0;
    package[package.size() - 1] = 0;
    // The reserved byte was changed after Package computed its CRC, so the trailer has to be made
    // again over the 16 header bytes and 3 body bytes. Without this the parse would fail.
    uint16_t crc = testpkg::BitwiseCrc16(package.data() + 4, 16 + 3);
    package[package.size() - 2] = static_cast<uint8_t>(crc >> 8);
    package[package.size() - 1] = static_cast<uint8_t>(crc);
    RawPackageHeader header;
    ASSERT_TRUE(ParseRawPackage(package.data(), static_cast<uint32_t>(package.size()), &header));
    EXPECT_EQ(0, std::memcmp(header.prefix, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(header.serial, 0x5A);
    EXPECT_EQ(header.reserved, 0x77);
    EXPECT_EQ(header.kind, 4);
    EXPECT_EQ(header.flags, 1);
    EXPECT_EQ(header.aux1, 1u);
    EXPECT_EQ(header.aux2, 0u);
    EXPECT_EQ(header.data_len, 3u);
    // The body is not copied: it points at 4 + 16 = 20 in the caller's buffer, so the header is of
    // use just as long as that buffer lives.
    EXPECT_EQ(header.body, package.data() + 20);
}

TEST(ParseRawPackage, PrefixIsNotCoveredButEveryOtherByteIs) {
    Bytes body;
    testpkg::PutCanRecord(body, 5, 0x123, 0, 0, 8);
    Bytes package = testpkg::Package(3, 1, body);
    RawPackageHeader header;
    for (size_t index = 0; index < package.size(); ++index) {
        Bytes changed = package;
        // One flipped bit per round. In bytes 4 to 15 and in the body it breaks the CRC, in bytes
        // 16 to 19 it also makes data_len disagree with the package length, and in the last two it
        // alters the stored CRC itself.
        changed[index] ^= 0x10;
        bool ok = ParseRawPackage(changed.data(), static_cast<uint32_t>(changed.size()), &header);
        EXPECT_EQ(ok, index < 4) << "byte " << index;
    }
}

TEST(ParseRawPackage, ForgedDataLenNeverReadsPastTheBuffer) {
    Bytes package = testpkg::Package(3, 1, Bytes(40, 0xEE));
    // The true length is 40 in a package of 62 bytes. 39 and 41 miss by one; 0xFFFFFFEA + 22 is
    // exactly 2^32, so a 32-bit sum would wrap to 0, and 0xFFFFFFFF + 22 would wrap to 21, both
    // looking short enough to fit.
    const uint32_t forged[] = {0, 39, 41, 0xFFFFFFFFu, 0xFFFFFFEAu, 0x7FFFFFFFu};
    for (uint32_t data_len : forged) {
        Bytes changed = package;
        changed[16] = static_cast<uint8_t>(data_len >> 24);
        changed[17] = static_cast<uint8_t>(data_len >> 16);
        changed[18] = static_cast<uint8_t>(data_len >> 8);
        changed[19] = static_cast<uint8_t>(data_len);
        RawPackageHeader header;
        EXPECT_FALSE(
            ParseRawPackage(changed.data(), static_cast<uint32_t>(changed.size()), &header));
    }
}

// Bodies of 65,520 bytes and more are covered by the CRC only modulo 65536 from the serial.
TEST(ParseRawPackage, CrcCoverageWrapsAt65536) {
    struct Case {
        uint32_t data_len;
        uint32_t covered;
    };
    // covered is (data_len + 16) mod 65536: 65519 gives 65535, the last length without a wrap,
    // 65520 gives 0 and 65530 gives 10.
    const Case cases[] = {{65519, 65535}, {65520, 0}, {65530, 10}};
    for (const Case& c : cases) {
        Bytes package = testpkg::Package(9, 77, Bytes(c.data_len, 0x42));
        uint16_t expected = testpkg::BitwiseCrc16(package.data() + 4, c.covered);
        EXPECT_EQ(package[package.size() - 2], expected >> 8);
        RawPackageHeader header;
        EXPECT_TRUE(ParseRawPackage(package.data(), static_cast<uint32_t>(package.size()), &header))
            << c.data_len;
        // False for 65519, where the CRC reaches the last body byte and changing it would make the
        // parse fail.
        if (c.covered < 16 + c.data_len) {
            // A byte beyond the covered range does not count.
            package[4 + 16 + c.data_len - 1] ^= 0xFF;
            EXPECT_TRUE(
                ParseRawPackage(package.data(), static_cast<uint32_t>(package.size()), &header));
        }
    }
    // Coverage has wrapped to 0 here, and a CRC over no bytes is 0, so the trailer is two zero
    // bytes.
    Bytes package = testpkg::Package(9, 77, Bytes(65520, 0x42));
    EXPECT_EQ(package[package.size() - 2], 0);
    EXPECT_EQ(package[package.size() - 1], 0);
}

TEST(RecordReaders, CanRecordIsBigEndian) {
    Bytes wire;
    testpkg::PutCanRecord(wire, 0x01020304, 0x60000123, 0x00E0, 5, 8, 0x10);
    RawCanRecord record{};
    ASSERT_TRUE(ParseCanDataFrame(wire.data(), &record));
    EXPECT_EQ(record.time, 0x01020304u);
    EXPECT_EQ(record.id, 0x60000123u);
    EXPECT_EQ(record.flags, 0x00E0);
    EXPECT_EQ(record.channel, 5);
    EXPECT_EQ(record.dlc, 8);
    // The builder counts up from fill, so the eighth byte is 0x10 + 7 = 0x17.
    EXPECT_EQ(record.data[7], 0x17);
    EXPECT_FALSE(ParseCanDataFrame(nullptr, &record));
    EXPECT_FALSE(ParseCanDataFrame(wire.data(), nullptr));
}

TEST(RecordReaders, CanFdRecordLengths) {
    Bytes wire;
    testpkg::PutFdRecord(wire, 80, 0x0102030405060708ULL, 0x1ABCDEF0, 0x0310, 2, 64, 1);
    RawCanFdRecord record;
    // The 0xCC pattern shows which bytes the reader writes. The 24-byte form fills 8 data bytes
    // and leaves the other 56 as they were although len reads 64, so a caller that needs zeros
    // there must clear the record first.
    std::memset(&record, 0xCC, sizeof record);
    ASSERT_TRUE(ParseCanCanfdDataFrame(wire.data(), 24, &record));
    EXPECT_EQ(record.timestamp, 0x0102030405060708ULL);
    EXPECT_EQ(record.id, 0x1ABCDEF0u);
    EXPECT_EQ(record.flags, 0x0310);
    EXPECT_EQ(record.channel, 2);
    EXPECT_EQ(record.len, 64);
    EXPECT_EQ(record.data[7], 8);
    for (int i = 8; i < 64; ++i) ASSERT_EQ(record.data[i], 0xCC) << i;  // untouched
    ASSERT_TRUE(ParseCanCanfdDataFrame(wire.data(), 80, &record));
    EXPECT_EQ(record.data[63], 64);
    // 24 and 80 are the two record sizes accepted above; their neighbours and 0 must be refused.
    for (uint32_t bad : {0u, 23u, 25u, 79u, 81u}) {
        EXPECT_FALSE(ParseCanCanfdDataFrame(wire.data(), bad, &record)) << bad;
    }
}

namespace {

// Builds a 24-byte fix: three floats as big-endian IEEE 754 bit patterns, then six 16-bit date and
// time words.
Bytes GpsWire(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s) {
    Bytes wire;
    testpkg::Put32(wire, 0x3F800000);  // 1.0f
    testpkg::Put32(wire, 0xC0000000);  // -2.0f
    testpkg::Put32(wire, 0x40400000);  // 3.0f
    for (uint16_t v : {y, mo, d, h, mi, s}) testpkg::Put16(wire, v);
    return wire;
}

}  // namespace

TEST(RecordReaders, GpsShiftIsCalendarArithmeticInAnyTimeZone) {
    struct Case {
        uint16_t in[6];
        uint16_t out[6];
    };
    // The reader adds 8 hours to the wire time and carries into day, month and year: 2019-12-31
    // 20:00 becomes 2020-01-01 04:00.
    const Case cases[] = {
        {{2019, 12, 31, 20, 0, 0}, {2020, 1, 1, 4, 0, 0}},     // year end
        {{2020, 2, 28, 18, 30, 0}, {2020, 2, 29, 2, 30, 0}},   // leap day
        {{2020, 2, 29, 16, 0, 1}, {2020, 3, 1, 0, 0, 1}},      // off the leap day
        {{2019, 2, 28, 23, 59, 59}, {2019, 3, 1, 7, 59, 59}},  // no leap day
        {{2100, 2, 28, 16, 0, 0}, {2100, 3, 1, 0, 0, 0}},      // century, not leap
        {{2000, 2, 28, 16, 0, 0}, {2000, 2, 29, 0, 0, 0}},     // 400 years, leap
        {{2024, 3, 31, 1, 30, 0}, {2024, 3, 31, 9, 30, 0}},    // a DST change day elsewhere
        {{2023, 6, 15, 12, 0, 0}, {2023, 6, 15, 20, 0, 0}},
    };
    // POSIX zone rules, two of them with daylight saving. A shift made through local time would go
    // wrong in the third on 2024-03-31: clocks jump there at 02:00, so 01:30 plus 8 hours would
    // read 10:30, not 09:30.
    const char* zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3"};
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    std::string saved = getenv("TZ") ? getenv("TZ") : "";
    for (const char* zone : zones) {
        setenv("TZ", zone, 1);
        // Makes the C library take up the new TZ value before the conversions below.
        tzset();
        for (const Case& c : cases) {
            Bytes wire = GpsWire(c.in[0], c.in[1], c.in[2], c.in[3], c.in[4], c.in[5]);
            GpsRecord fix{};
            ASSERT_TRUE(ParseGpsDataFrame(wire.data(), &fix));
            EXPECT_EQ(fix.value1, 1.0f);
            EXPECT_EQ(fix.value2, -2.0f);
            EXPECT_EQ(fix.value3, 3.0f);
            uint16_t got[6] = {fix.year, fix.month, fix.day, fix.hour, fix.minute, fix.second};
            for (int i = 0; i < 6; ++i) {
                EXPECT_EQ(got[i], c.out[i])
                    << zone << " " << c.in[0] << "-" << c.in[1] << "-" << c.in[2] << " field " << i;
            }
        }
    }
    if (saved.empty())
        unsetenv("TZ");
    else
        setenv("TZ", saved.c_str(), 1);
    // Resetting the variable is not enough: tzset brings the C library's zone data back in line
    // for tests that run later in this process.
    tzset();
}

TEST(RecordReaders, GpsFmt2Words) {
    Bytes wire;
    // The top and bottom bits are set, so losing either half of the 64-bit word would show.
    testpkg::Put64(wire, 0x8000000000000001ULL);
    for (uint32_t w : {0x11u, 0x22u, 0x33u, 0x44u, 0x55u, 0x66u}) testpkg::Put32(wire, w);
    RawGpsFmt2Record record{};
    ASSERT_TRUE(ParseGpsFmt2DataFrame(wire.data(), &record));
    EXPECT_EQ(record.time_word, 0x8000000000000001ULL);
    // The wire order is value2, value1, value3, so the first word after the time lands in
    // value2_word.
    EXPECT_EQ(record.value2_word, 0x11u);
    EXPECT_EQ(record.value1_word, 0x22u);
    EXPECT_EQ(record.value3_word, 0x33u);
    EXPECT_EQ(record.word20, 0x44u);
    EXPECT_EQ(record.word24, 0x55u);
}

TEST(MakeRawPackageData, CanFormWritesKind1WithoutBaseTime) {
    RawCanRecord records[2] = {};
    records[0] = {0x5E0BE100, 0x123, 0x0041, 3, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
    records[1] = {7, 0x1FFFFFFF, 0x0066, 4, 0, {}};
    // 16 header + 2 * 20 record + 2 CRC bytes = 58; a buffer of 57 makes the call return 0.
    uint8_t buffer[58];
    EXPECT_EQ(MakeRawPackageData(0xAB, records, 2, buffer, 57), 0u);  // one byte short
    ASSERT_EQ(MakeRawPackageData(0xAB, records, 2, buffer, sizeof buffer), 58u);
    // Serial, 0, kind 1, flags 0, then aux1 = 1, aux2 = 0 and data_len = 40, high byte first.
    const uint8_t header[16] = {0xAB, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 40};
    EXPECT_EQ(0, std::memcmp(buffer, header, 16));
    const uint8_t first[20] = {0x5E, 0x0B, 0xE1, 0x00, 0, 0, 0x01, 0x23, 0x00, 0x41,
                               3,    8,    1,    2,    3, 4, 5,    6,    7,    8};
    EXPECT_EQ(0, std::memcmp(buffer + 16, first, 20));
    // With no prefix the CRC starts at byte 0 and covers 16 + 40 = 56 bytes.
    uint16_t crc = testpkg::BitwiseCrc16(buffer, 56);
    EXPECT_EQ(buffer[56], crc >> 8);
    EXPECT_EQ(buffer[57], crc & 0xFF);

    // With any prefix the package is what a gateway would send.
    Bytes inbound = {9, 9, 9, 9};
    inbound.insert(inbound.end(), buffer, buffer + 58);
    RawPackageHeader parsed;
    EXPECT_TRUE(ParseRawPackage(inbound.data(), static_cast<uint32_t>(inbound.size()), &parsed));

    uint8_t small[18];
    // Null records are accepted here because the count is 0; header and CRC alone take 18 bytes.
    // The cast picks the overload, since a bare nullptr would fit both.
    EXPECT_EQ(MakeRawPackageData(1, static_cast<const RawCanRecord*>(nullptr), 0, small, 18), 18u);
    EXPECT_EQ(small[15], 0);  // data_len 0
}

TEST(MakeRawPackageData, CanFdFormSizesAndRecordForms) {
    RawCanFdRecord classic[10] = {};
    for (auto& r : classic) {
        r.len = 8;
        for (int i = 0; i < 64; ++i) r.data[i] = static_cast<uint8_t>(i + 1);
    }
    Bytes buffer(818);
    // Unlike the CAN form, the CAN FD form returns 0 for a count of 0 instead of writing an empty
    // package.
    EXPECT_EQ(MakeRawPackageData(1, classic, 0, buffer.data(), 818), 0u);
    EXPECT_EQ(
        MakeRawPackageData(1, static_cast<const RawCanFdRecord*>(nullptr), 3, buffer.data(), 818),
        0u);
    // The capacity check counts 80 bytes per record even for classic ones: 16 + 10 * 80 + 2 = 818
    // is required, although the package then takes just 16 + 10 * 24 + 2 = 258.
    EXPECT_EQ(MakeRawPackageData(1, classic, 10, buffer.data(), 817), 0u);
    ASSERT_EQ(MakeRawPackageData(1, classic, 10, buffer.data(), 818), 258u);
    EXPECT_EQ(buffer[2], 3);                 // kind 3
    EXPECT_EQ(buffer[15], 240);              // data_len
    EXPECT_EQ(buffer[16 + 24 + 16 + 7], 8);  // second record, 8th data byte
    EXPECT_EQ(buffer[16 + 24], 0);           // its timestamp starts right after

    // The first record decides: a classic record in an 80-byte package gets 56 zero bytes;
    // a CAN FD record in a 24-byte package gives its first 8 data bytes.
    RawCanFdRecord mixed[2] = {};
    mixed[0].flags = kRawFdFrame;
    mixed[0].len = 64;
    for (int i = 0; i < 64; ++i) mixed[0].data[i] = mixed[1].data[i] = 0xA0;
    mixed[1].len = 8;
    Bytes fd(2 * 80 + 18);
    ASSERT_EQ(MakeRawPackageData(2, mixed, 2, fd.data(), static_cast<uint32_t>(fd.size())), 178u);
    EXPECT_EQ(fd[2], 4);
    EXPECT_EQ(fd[16 + 16 + 63], 0xA0);
    EXPECT_EQ(fd[16 + 80 + 16 + 7], 0xA0);
    // The source record holds 0xA0 in all 64 data bytes, so this zero proves that the bytes past
    // the eighth are not copied.
    EXPECT_EQ(fd[16 + 80 + 16 + 8], 0);
    EXPECT_EQ(fd[16 + 80 + 79], 0);
    std::swap(mixed[0], mixed[1]);
    // With the classic record now first, both take 24 bytes: 16 + 48 + 2 = 66. The buffer keeps
    // its full size, so the tail after byte 65 is left over from the earlier call.
    ASSERT_EQ(MakeRawPackageData(2, mixed, 2, fd.data(), static_cast<uint32_t>(fd.size())), 66u);
    EXPECT_EQ(fd[2], 3);
    EXPECT_EQ(fd[16 + 24 + 16 + 7], 0xA0);
    uint16_t crc = testpkg::BitwiseCrc16(fd.data(), 64);  // right after the 48-byte body
    EXPECT_EQ(fd[64], crc >> 8);
    EXPECT_EQ(fd[65], crc & 0xFF);
}

TEST(MakeCanCanfdDataFrame, WritesFieldsBigEndian) {
    RawCanFdRecord record{};
    record.timestamp = 0x0011223344556677ULL;
    record.id = 0x12345678;
    record.flags = 0x0110;
    record.channel = 9;
    record.len = 12;
    record.data[0] = 0xDD;
    uint8_t out[80];
    // Prefilled with 0xEE so that a byte the writer skipped could not pass for a zero.
    std::memset(out, 0xEE, sizeof out);
    MakeCanCanfdDataFrame(record, out, 80);
    const uint8_t head[17] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x12,
                              0x34, 0x56, 0x78, 0x01, 0x10, 9,    12,   0xDD};
    EXPECT_EQ(0, std::memcmp(out, head, sizeof head));
    EXPECT_EQ(out[79], 0);  // all 64 data bytes written, whatever len says
}
