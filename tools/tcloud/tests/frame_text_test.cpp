// The frame text forms, case by case: what cansend-style input parses into, what every
// received record prints as, and that printing and parsing agree on each other's text.
#include "frame_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "datapath/frame_conversion.h"

namespace tcloud {
namespace {

using datapath::MakeErrorData;
using datapath::MakeErrorInfo;

// The records are packed: gtest binds references, so 32-bit fields are compared as copies.
template <typename T>
T Value(T field) {
    return field;
}

// Takes ints so that the tables can list plain literals; brace initialization would reject
// narrowing a non-constant int to uint8_t, hence the cast.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (int value : values) bytes.push_back(static_cast<uint8_t>(value));
    return bytes;
}

// One accepted text and the frame it must give. can_id includes the flag bits, and length and data
// describe the frame after any padding, not the digits typed.
struct GoodParse {
    const char* text;
    bool is_fd;
    uint32_t can_id;
    uint8_t length;  // can_dlc or len
    // Compared only when is_fd is true; the classic rows leave it 0.
    uint8_t fd_flags;
    std::vector<uint8_t> data;
};

// The number of identifier digits decides the format, not the value: three digits give a standard
// frame, eight an extended one, so "00000123" still gets CAN_EFF_FLAG. After "##" the first digit
// is the flags nibble: "1F334455##1112233" is flags 1 (BRS) and then the bytes 11 22 33. Dots may
// separate bytes, and "R" may carry a length but no data.
TEST(ParseFrame, ReadsEveryCansendForm) {
    const std::vector<GoodParse> cases = {
        {"123#DEADBEEF", false, 0x123, 4, 0, Bytes({0xDE, 0xAD, 0xBE, 0xEF})},
        {"123#deadbeef", false, 0x123, 4, 0, Bytes({0xDE, 0xAD, 0xBE, 0xEF})},
        {"5AA#", false, 0x5AA, 0, 0, {}},
        {"7FF#11.22.33", false, 0x7FF, 3, 0, Bytes({0x11, 0x22, 0x33})},
        {"000#0102030405060708", false, 0x000, 8, 0, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {"12345678#", false, 0x12345678 | CAN_EFF_FLAG, 0, 0, {}},
        {"1FFFFFFF#AA", false, 0x1FFFFFFF | CAN_EFF_FLAG, 1, 0, Bytes({0xAA})},
        {"00000123#11", false, 0x123 | CAN_EFF_FLAG, 1, 0, Bytes({0x11})},
        {"123#R", false, 0x123 | CAN_RTR_FLAG, 0, 0, {}},
        {"123#R8", false, 0x123 | CAN_RTR_FLAG, 8, 0, {}},
        {"12345678#R3", false, 0x12345678 | CAN_EFF_FLAG | CAN_RTR_FLAG, 3, 0, {}},
        {"123##0", true, 0x123, 0, 0, {}},
        {"123##3", true, 0x123, 0, CANFD_BRS | CANFD_ESI, {}},
        {"1F334455##1112233", true, 0x1F334455 | CAN_EFF_FLAG, 3, CANFD_BRS,
         Bytes({0x11, 0x22, 0x33})},
        {"123##2.AA.BB", true, 0x123, 2, CANFD_ESI, Bytes({0xAA, 0xBB})},
        // Nine bytes are not a CAN FD length: the frame pads to twelve with zeros.
        {"123##1010203040506070809", true, 0x123, 12, CANFD_BRS,
         Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0})},
    };
    for (const GoodParse& c : cases) {
        SCOPED_TRACE(c.text);
        TextFrame frame;
        // The 5 is an arbitrary transmit type, nonzero so that the checks below can tell that the
        // parser stored it.
        ASSERT_EQ(ParseFrame(c.text, 5, &frame), ParseResult::kOk);
        ASSERT_EQ(frame.is_fd, c.is_fd);
        if (c.is_fd) {
            EXPECT_EQ(Value(frame.canfd.frame.can_id), c.can_id);
            EXPECT_EQ(frame.canfd.frame.len, c.length);
            EXPECT_EQ(frame.canfd.frame.flags, c.fd_flags);
            EXPECT_EQ(Value(frame.canfd.transmit_type), 5u);
            for (size_t i = 0; i < c.data.size(); ++i) {
                EXPECT_EQ(frame.canfd.frame.data[i], c.data[i]) << "byte " << i;
            }
            // The rest of the data array must be zero as well, so no leftover bytes travel in a
            // frame. For the nine-byte row, c.data already lists the three padding zeros, and this
            // loop covers bytes 12 to 63.
            for (size_t i = c.data.size(); i < sizeof frame.canfd.frame.data; ++i) {
                EXPECT_EQ(frame.canfd.frame.data[i], 0) << "byte " << i;
            }
        } else {
            EXPECT_EQ(Value(frame.can.frame.can_id), c.can_id);
            EXPECT_EQ(frame.can.frame.can_dlc, c.length);
            EXPECT_EQ(frame.can.frame.pad, 0);
            EXPECT_EQ(Value(frame.can.transmit_type), 5u);
            for (size_t i = 0; i < c.data.size(); ++i) {
                EXPECT_EQ(frame.can.frame.data[i], c.data[i]) << "byte " << i;
            }
            // A remote frame lists no data even when its length is 8, so for "123#R8" this loop
            // checks all the data bytes.
            for (size_t i = c.data.size(); i < sizeof frame.can.frame.data; ++i) {
                EXPECT_EQ(frame.can.frame.data[i], 0) << "byte " << i;
            }
        }
    }
}

// Two hex digits make a byte, so 128 letters 'A' are 64 bytes of 0xAA, the largest CAN FD payload.
// Adding "BB" makes 65 bytes, which must be refused, not cut short.
TEST(ParseFrame, SixtyFourBytesFitACanFdFrameAndSixtyFiveDoNot) {
    const std::string payload(128, 'A');
    TextFrame frame;
    ASSERT_EQ(ParseFrame(("123##1" + payload).c_str(), 0, &frame), ParseResult::kOk);
    EXPECT_EQ(frame.canfd.frame.len, 64);
    EXPECT_EQ(frame.canfd.frame.data[63], 0xAA);
    EXPECT_EQ(ParseFrame(("123##1" + payload + "BB").c_str(), 0, &frame), ParseResult::kTooLong);
}

// Each row pins which error wins. "123" is a good identifier with nothing after it, so the
// separator is missing, while "12#11" already fails on the identifier. "123##1123" has valid flags
// 1 and then three digits, so the data is at fault. "123##4" fails because only the values 0 to 3
// are flags.
TEST(ParseFrame, RejectsMalformedTextAndLeavesTheFrameAlone) {
    const struct {
        const char* text;
        ParseResult result;
    } cases[] = {
        {"", ParseResult::kEmpty},
        {"#11", ParseResult::kBadIdentifier},
        {"12#11", ParseResult::kBadIdentifier},
        {"1234#11", ParseResult::kBadIdentifier},
        {"123456789#", ParseResult::kBadIdentifier},
        {"800#11", ParseResult::kBadIdentifier},     // above the 11-bit range
        {"20000000#", ParseResult::kBadIdentifier},  // above the 29-bit range
        {"12G#11", ParseResult::kBadIdentifier},
        {"123", ParseResult::kMissingSeparator},
        {"12345678", ParseResult::kMissingSeparator},
        {"123#123", ParseResult::kBadData},  // odd digit count
        {"123#1G", ParseResult::kBadData},
        {"123#11 22", ParseResult::kBadData},
        {"123#112233445566778899", ParseResult::kTooLong},
        {"123#R9", ParseResult::kBadRemote},
        {"123#R12", ParseResult::kBadRemote},
        {"123#RX", ParseResult::kBadRemote},
        {"123##", ParseResult::kBadFlags},
        {"123##4", ParseResult::kBadFlags},
        {"123##G11", ParseResult::kBadFlags},
        {"123##1123", ParseResult::kBadData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TextFrame frame;
        // A marker value: if the parser wrote to the frame before it had accepted the whole text,
        // this identifier would change.
        frame.can.frame.can_id = 0xABCD;
        EXPECT_EQ(ParseFrame(c.text, 0, &frame), c.result);
        EXPECT_FALSE(frame.is_fd);
        EXPECT_EQ(Value(frame.can.frame.can_id), 0xABCDu);
        // Every result in the table must have a text to show the user.
        EXPECT_STRNE(ParseResultText(c.result), "");
    }
    TextFrame frame;
    // A null pointer is treated like empty text, not dereferenced.
    EXPECT_EQ(ParseFrame(nullptr, 0, &frame), ParseResult::kEmpty);
}

// Bytes not listed stay zero. dlc is independent of the number of values, which lets a test build
// a remote frame with a length and no data, or a length code above 8. The list must not exceed the
// 8 data bytes, as nothing here checks it.
CanFrame MakeCan(uint32_t can_id, uint8_t dlc, std::initializer_list<int> data) {
    CanFrame frame{};
    frame.can_id = can_id;
    frame.can_dlc = dlc;
    size_t i = 0;
    for (int value : data) frame.data[i++] = static_cast<uint8_t>(value);
    return frame;
}

// Standard identifiers print with three digits and extended ones with eight, zero-filled, so that
// the text keeps the format: 5 with CAN_EFF_FLAG is "00000005". A remote frame of length 0 prints
// a bare "R". In the error row, 0x80 with the error flag 0x20000000 gives "20000080".
TEST(FormatCanFrame, PrintsCandumpText) {
    const struct {
        CanFrame frame;
        const char* text;
    } cases[] = {
        {MakeCan(0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF}), "123#DEADBEEF"},
        {MakeCan(0x001, 0, {}), "001#"},
        {MakeCan(0x12345678 | CAN_EFF_FLAG, 0, {}), "12345678#"},
        {MakeCan(0x00000005 | CAN_EFF_FLAG, 1, {0x0F}), "00000005#0F"},
        {MakeCan(0x123 | CAN_RTR_FLAG, 0, {}), "123#R"},
        {MakeCan(0x123 | CAN_RTR_FLAG, 3, {}), "123#R3"},
        {MakeCan(0x1ABCDEF0 | CAN_EFF_FLAG | CAN_RTR_FLAG, 8, {}), "1ABCDEF0#R8"},
        // Error frames show the error flag in an 8-digit identifier word.
        {MakeCan(0x80 | CAN_ERR_FLAG, 2, {0x01, 0x02}), "20000080#0102"},
        // A length code above 8 never prints more than the 8 bytes the frame has.
        {MakeCan(0x7FF, 15, {1, 2, 3, 4, 5, 6, 7, 8}), "7FF#0102030405060708"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatCanFrame(c.frame), c.text);
    }
}

// One frame is reused for three cases, so each step has to set every field it depends on. In
// "123##11122" the first 1 is the flags nibble (BRS) and 1122 are the two bytes.
TEST(FormatCanFdFrame, PrintsFlagsNibbleAndUpToSixtyFourBytes) {
    CanFdFrame frame{};
    frame.can_id = 0x123;
    frame.flags = CANFD_BRS;
    frame.len = 2;
    frame.data[0] = 0x11;
    frame.data[1] = 0x22;
    EXPECT_EQ(FormatCanFdFrame(frame), "123##11122");

    frame.can_id = 0x1F334455 | CAN_EFF_FLAG;
    frame.flags = CANFD_BRS | CANFD_ESI;
    // The bytes 11 22 from the step above are still in the array; length 0 must keep them out of
    // the text.
    frame.len = 0;
    EXPECT_EQ(FormatCanFdFrame(frame), "1F334455##3");

    frame.can_id = 0x7FF;
    frame.flags = 0;
    frame.len = 200;  // never read past the 64 data bytes
    // Fills the whole array with one value, so the expected text is exactly 64 times "A5",
    // whatever the length field claims.
    memset(frame.data, 0xA5, sizeof frame.data);
    std::string all_bytes;
    for (int i = 0; i < 64; ++i) all_bytes += "A5";
    EXPECT_EQ(FormatCanFdFrame(frame), "7FF##0" + all_bytes);
}

// Goes from text to frame and back to text, so the list holds only spellings that the printer
// itself uses: upper-case digits, no dots, no "R0" and no CAN FD length that needs padding.
// Lower-case input, for instance, parses but would come back in upper case.
TEST(FrameText, PrintedFramesParseBackToTheSameFrame) {
    const char* texts[] = {
        "123#DEADBEEF", "12345678#",           "123#R", "0AB#R5", "1F334455##1112233",
        "7FF##3",       "000#0102030405060708"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        TextFrame frame;
        ASSERT_EQ(ParseFrame(text, 0, &frame), ParseResult::kOk);
        EXPECT_EQ(
            frame.is_fd ? FormatCanFdFrame(frame.canfd.frame) : FormatCanFrame(frame.can.frame),
            text);
    }
}

// Timestamps are in microseconds and always print six decimals: 1577836801234500 splits into
// 1577836801 seconds and 234500. A channel of -1 leaves out the channel part of the name, as for
// GPS lines, which belong to a device.
TEST(FormatLines, TimestampAndInterfaceNames) {
    EXPECT_EQ(FormatTimestamp(1577836801234500ULL), "(1577836801.234500)");
    EXPECT_EQ(FormatTimestamp(0), "(0.000000)");
    EXPECT_EQ(FormatTimestamp(999999), "(0.999999)");
    EXPECT_EQ(InterfaceName(0, 1), "d0c1");
    EXPECT_EQ(InterfaceName(12, 15), "d12c15");
    EXPECT_EQ(InterfaceName(3, -1), "d3");
}

// The second timestamp ends in a single microsecond, which shows that the fraction keeps its
// leading zeros: ".000001", not ".1". In "18DAF110##1021003" the flags nibble 1 is followed by the
// bytes 02 10 03.
TEST(FormatLines, ReceiveRecordsPrintAsCandumpLogLines) {
    CanReceiveRecord can{};
    can.frame = MakeCan(0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF});
    can.timestamp = 1577836801234500ULL;
    EXPECT_EQ(FormatCanLine(can, "d0c1"), "(1577836801.234500) d0c1 123#DEADBEEF");

    CanFdReceiveRecord fd{};
    fd.frame.can_id = 0x18DAF110 | CAN_EFF_FLAG;
    fd.frame.len = 3;
    fd.frame.flags = CANFD_BRS;
    fd.frame.data[0] = 0x02;
    fd.frame.data[1] = 0x10;
    fd.frame.data[2] = 0x03;
    fd.timestamp = 1600000000000001ULL;
    EXPECT_EQ(FormatCanFdLine(fd, "d1c0"), "(1600000000.000001) d1c0 18DAF110##1021003");
}

// One gateway error event, the error bytes d0 and d1 as the gateway sends them, through the
// library's own two conversions (normal and merged reception) into tcloud's error frames.
struct GatewayEvent {
    const char* what;
    // In the table below d0 is the event code, and d1 holds the error type bits that go with the
    // code 0xE1.
    uint8_t d0, d1;
    uint32_t classes;  // beside CAN_ERR_FLAG, kCanErrBusError and kCanErrCnt
    // Element 0 belongs in data[1] of the error frame, element 4 in data[5]. A shorter list means
    // that the remaining bytes are zero.
    std::vector<uint8_t> data_1_to_5;
};

// Builds the frame that an event should give: three identifier bits shared by every event, the
// event's own classes, then tx in data[6] and rx in data[7]. data[0] stays zero. At most five
// values may be passed, since further ones would run into the counters.
CanFrame Expected(uint32_t classes, const std::vector<uint8_t>& data_1_to_5, uint8_t tx,
                  uint8_t rx) {
    CanFrame frame = MakeCan(CAN_ERR_FLAG | kCanErrBusError | kCanErrCnt | classes, 8, {});
    for (size_t i = 0; i < data_1_to_5.size(); ++i) frame.data[1 + i] = data_1_to_5[i];
    frame.data[6] = tx;
    frame.data[7] = rx;
    return frame;
}

// For the CRC row the identifier is 0x20000000 + 0x200 + 0x80 + 0x08 = 0x20000288, and the
// location 0x08 sits in data[3]. Codes that the conversion does not know, such as 0x07 or 0x9A,
// add no class and appear unchanged in data[5]; the d1 of 0x55 beside 0x9A has no effect.
TEST(ErrorFrames, OneGatewayEventGivesOneFrameInEitherReception) {
    const uint32_t kBus = kCanErrProt;
    const std::vector<GatewayEvent> events = {
        {"CRC error", 0xE1, 0x04, kBus, {0, 0, kCanErrLocCrcSequence}},
        {"no ack", 0xE1, 0x02, kBus | kCanErrAck, {0, 0, kCanErrLocAck}},
        {"form error", 0xE1, 0x08, kBus, {0, kCanErrProtForm, 0}},
        {"stuff error", 0xE1, 0x10, kBus, {0, kCanErrProtStuff, 0}},
        {"overload: other", 0xE1, 0x20, kBus, {}},
        {"bit 7: other", 0xE1, 0x80, kBus, {}},
        {"bus error, no type", 0xE1, 0x00, kBus, {}},
        {"error warning", 0xE2, 0, kCanErrCrtl, {0x0C}},
        {"error passive", 0xE3, 0, kCanErrCrtl, {0x30}},
        {"bus off", 0xE4, 0, kCanErrBusOff, {}},
        {"no code", 0x00, 0, 0, {}},
        {"a code of the gateway's own", 0x07, 0, 0, {0, 0, 0, 0, 0x07}},
        {"another", 0x9A, 0x55, 0, {0, 0, 0, 0, 0x9A}},
    };
    for (const GatewayEvent& event : events) {
        SCOPED_TRACE(event.what);
        // The counters 5 and 10 differ, so swapping tx and rx would fail the test.
        const CanFrame expected = Expected(event.classes, event.data_1_to_5, 5, 10);
        const CanFrame normal = ErrorFrameFromRecord(MakeErrorInfo(event.d0, event.d1, 5, 10));
        const CanFrame merged = ErrorFrameFromObject(MakeErrorData(event.d0, event.d1, 5, 10));
        EXPECT_EQ(FormatCanFrame(normal), FormatCanFrame(expected));
        EXPECT_EQ(FormatCanFrame(merged), FormatCanFrame(expected));
        // Compares the full identifier word, flag bits included, in addition to the printed text.
        EXPECT_EQ(Value(normal.can_id), Value(expected.can_id));
    }
    // The issue's example, as a log line: the same text in both receptions.
    EXPECT_EQ(FormatCanFrame(ErrorFrameFromRecord(MakeErrorInfo(0xE1, 0x04, 5, 10))),
              "20000288#000000080000050A");
}

// These rows expect different frames from the two receptions. For a bit error the normal record
// holds only the code 0x04, which reads as error passive (0x30), while the merged object still
// names the type. In the last row 0x0C is 0x04 (CRC) plus 0x08 (form): both receptions report a
// form error, but the normal one keeps the CRC location 0x08. A change in either conversion should
// show up here first.
TEST(ErrorFrames, EventsTheLibrarysRecordsCannotTellApart) {
    // Each record keeps less than the gateway said; the frames say what the record holds.
    const struct {
        const char* what;
        uint8_t d0, d1;
        CanFrame normal, merged;
    } cases[] = {
        {"bit error: error code 0x04 without a capture byte", 0xE1, 0x01,
         Expected(kCanErrCrtl, {0x30}, 1, 2), Expected(kCanErrProt, {0, kCanErrProtBit, 0}, 1, 2)},
        {"overflow: a bus error of another type when merged", 0xE5, 0,
         Expected(kCanErrCrtl, {kCanErrCrtlRxOverflow}, 1, 2), Expected(kCanErrProt, {}, 1, 2)},
        {"a gateway code equal to one of the library's", 0x02, 0,
         Expected(kCanErrCrtl, {0x0C}, 1, 2), Expected(0, {0, 0, 0, 0, 0x02}, 1, 2)},
        {"bits 2 and 3: the later type wins, normal reception keeps the earlier location", 0xE1,
         0x0C, Expected(kCanErrProt, {0, kCanErrProtForm, 0x08}, 1, 2),
         Expected(kCanErrProt, {0, kCanErrProtForm, 0}, 1, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FormatCanFrame(ErrorFrameFromRecord(MakeErrorInfo(c.d0, c.d1, 1, 2))),
                  FormatCanFrame(c.normal));
        EXPECT_EQ(FormatCanFrame(ErrorFrameFromObject(MakeErrorData(c.d0, c.d1, 1, 2))),
                  FormatCanFrame(c.merged));
    }
}

// The capture byte carries the error class in its top two bits and the location in its low five.
// 0x0A is class 0 at 0x0A, giving 01 0A in data[2] and data[3]. 0x91 is class 2 at 0x11, an error
// flag position without a kernel location, so data[3] stays 0.
TEST(ErrorFrames, ACaptureByteOutsideTheLibrarysTableKeepsKernelLocationsOnly) {
    // Class 0 (bit error) in the data field, class 2 (stuff) at an error flag (no location).
    EXPECT_EQ(FormatCanFrame(ErrorFrameFromRecord({0x04, {0x0A, 0, 0}, 0})),
              "20000288#0000010A00000000");
    EXPECT_EQ(FormatCanFrame(ErrorFrameFromRecord({0x04, {0x91, 0, 0}, 0})),
              "20000288#0000040000000000");
    // A bit error at the ACK slot is no missing acknowledgement.
    EXPECT_EQ(FormatCanFrame(ErrorFrameFromRecord({0x04, {0x19, 0, 0}, 0})),
              "20000288#0000011900000000");
}

// The words follow the class bits, joined by commas, and data bytes fill in the details. Counters
// appear only with kCanErrCnt, which is why the frames built by MakeCan, lacking that bit, end
// without them. Several bits in one byte are all named: data[2] of 0x03 gives "bit error, form
// error". A location without a name prints as hex, as 0x1C does.
TEST(ErrorFrames, DescribedInWords) {
    const struct {
        CanFrame frame;
        const char* text;
    } cases[] = {
        {ErrorFrameFromRecord(MakeErrorInfo(0xE1, 0x04, 5, 10)),
         "bus error, protocol violation at the CRC sequence, error counters tx 5 rx 10"},
        {ErrorFrameFromRecord(MakeErrorInfo(0xE1, 0x02, 8, 0)),
         "bus error, protocol violation at the ACK slot, no acknowledgement, error counters tx 8 "
         "rx 0"},
        {ErrorFrameFromRecord(MakeErrorInfo(0xE3, 0, 130, 2)),
         "bus error, controller: rx and tx error passive, error counters tx 130 rx 2"},
        {ErrorFrameFromRecord(MakeErrorInfo(0xE4, 0, 255, 0)),
         "bus error, bus off, error counters tx 255 rx 0"},
        {ErrorFrameFromRecord(MakeErrorInfo(0x07, 0, 0, 0)),
         "bus error, controller code 0x07, error counters tx 0 rx 0"},
        // Frames of any source: a kind-1 record with the error flag passes through as it is.
        {MakeCan(CAN_ERR_FLAG | kCanErrProt, 8, {0, 0, 0x03, 0x0A}),
         "protocol violation (bit error, form error) at the data field"},
        {MakeCan(CAN_ERR_FLAG | kCanErrLostArb | kCanErrCrtl, 8, {7, 0x44}),
         "arbitration lost at bit 7, controller: rx error warning, back to error active"},
        {MakeCan(CAN_ERR_FLAG | kCanErrProt, 8, {0, 0, 0, 0x1C}),
         "protocol violation at location 0x1C"},
        {MakeCan(CAN_ERR_FLAG, 8, {}), "error frame without a class"},
    };
    for (const auto& c : cases) {
        // Adds the frame's text to a failure message, since the rows have no name of their own.
        EXPECT_EQ(DescribeErrorFrame(c.frame), c.text) << FormatCanFrame(c.frame);
    }
}

// The values are floats printed with six decimals, so 121.4737f shows its nearest single-precision
// value, 121.473701. The clock time comes from the record as it stands: it reads 08:00:01 although
// the line's own timestamp, 1577836801, is 00:00:01 UTC. minute is never set and stays zero.
TEST(FormatLines, GpsFixesWithAndWithoutTime) {
    GpsRecord fix{};
    fix.value1 = 31.2304f;
    fix.value2 = 121.4737f;
    fix.value3 = 12.5f;
    fix.year = 2020;
    fix.month = 1;
    fix.day = 1;
    fix.hour = 8;
    fix.second = 1;
    EXPECT_EQ(FormatGpsLine(fix, 1577836801000000ULL, "d0"),
              "(1577836801.000000) d0 GPS 31.230400 121.473701 12.500000 2020-01-01 08:00:01");

    // All date and time fields are zero here, which must print "no time" and not a date made of
    // zeros.
    GpsRecord untimed{};
    untimed.value1 = -9.999999f;
    EXPECT_EQ(FormatGpsLine(untimed, 5000000ULL, "d2"),
              "(5.000000) d2 GPS -9.999999 0.000000 0.000000 no time");
}

// The last argument is the time of reading. Both frame cases pass 1, which must not show up,
// because the objects carry a timestamp of their own.
TEST(FormatLines, DataObjectsPrintLikeTheRecordsTheyWrap) {
    DataObject can{};
    can.data_type = TARN_DATA_TYPE_FRAME;
    can.channel = 1;
    can.u.frame.timestamp = 1577836801234500ULL;
    can.u.frame.flags = TARN_DATA_KIND_CAN;
    const CanFrame frame = MakeCan(0x123 | CAN_RTR_FLAG, 2, {});
    // The object has one frame field, shaped for CAN FD, for both kinds. A classic frame is
    // therefore copied in as bytes, and the kind in flags tells the formatter how to read it.
    memcpy(&can.u.frame.frame, &frame, sizeof frame);
    EXPECT_EQ(FormatDataObjectLine(can, 0, 1), "(1577836801.234500) d0c1 123#R2");

    DataObject fd{};
    fd.data_type = TARN_DATA_TYPE_FRAME;
    fd.channel = 1;
    fd.u.frame.timestamp = 1577836801234500ULL;
    // The transmit type shares the flags word with the kind. Setting it to 3 checks that the
    // formatter masks it off before it decides between CAN and CAN FD.
    fd.u.frame.flags = TARN_DATA_KIND_CANFD | (3u << TARN_DATA_TX_TYPE_SHIFT);
    fd.u.frame.frame.can_id = 0x123;
    fd.u.frame.frame.flags = CANFD_BRS;
    fd.u.frame.frame.len = 1;
    fd.u.frame.frame.data[0] = 0xAA;
    EXPECT_EQ(FormatDataObjectLine(fd, 0, 1), "(1577836801.234500) d0c1 123##1AA");

    DataObject error{};
    error.data_type = TARN_DATA_TYPE_ERROR;
    error.channel = 0;
    // Type 1 with subtype 3 comes out as a bus error at the CRC sequence (08 in data[3]), and the
    // counters 9 and 8 land in the last two bytes as 09 08.
    error.u.error.error_type = 1;
    error.u.error.error_subtype = 3;
    error.u.error.counter1 = 9;
    error.u.error.counter2 = 8;
    EXPECT_EQ(FormatDataObjectLine(error, 4, 7000000ULL),
              "(7.000000) d4c0 20000288#0000000800000908")
        << "an error object, timestamp 0, at the moment it was read";

    DataObject odd{};
    // An unknown type gives an empty string, so a caller has to test for that before it prints a
    // line.
    odd.data_type = 9;
    odd.channel = 2;
    EXPECT_EQ(FormatDataObjectLine(odd, 0, 0), "") << "no line for a type the library never builds";
}

}  // namespace
}  // namespace tcloud
