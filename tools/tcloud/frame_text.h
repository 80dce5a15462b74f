// The text forms of frames that tcloud reads and writes: the cansend syntax for frames to
// transmit and the candump log line for everything received. One parser and one set of
// printers, shared by every subcommand and tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tarncloud.h"

namespace tcloud {

// One frame parsed from cansend syntax: a classic CAN frame or a CAN FD frame.
struct TextFrame {
    bool is_fd = false;
    CanTransmitRecord can{};      // filled when !is_fd
    CanFdTransmitRecord canfd{};  // filled when is_fd
};

enum class ParseResult {
    kOk,
    kEmpty,             // nothing to parse
    kBadIdentifier,     // not 3 hex digits (0-7FF) or 8 hex digits (0-1FFFFFFF)
    kMissingSeparator,  // no '#' after the identifier
    kBadFlags,          // CAN FD flags nibble missing or above 3
    kBadRemote,         // 'R' followed by something other than one length digit 0-8
    kBadData,           // not pairs of hex digits (optionally separated by '.')
    kTooLong,           // more than 8 (CAN) or 64 (CAN FD) data bytes
};

// ParseFrame: reads one frame in cansend syntax into *out.
//   <id>#<data>          classic CAN frame, 0-8 data bytes
//   <id>#R[<len>]        classic remote frame, optional length digit 0-8
//   <id>##<flags><data>  CAN FD frame: one hex flags nibble (1 bit-rate switch, 2 error state)
//                        and 0-64 data bytes
// <id> is 3 hex digits (standard identifier, at most 7FF) or 8 hex digits (extended, at most
// 1FFFFFFF, CAN_EFF_FLAG set). Data bytes are pairs of hex digits, either case, and may be
// separated by '.'. A CAN FD payload whose length is not a CAN FD length (0-8, 12, 16, 20,
// 24, 32, 48, 64) is padded with zero bytes up to the next one, as the bus would carry it.
// transmit_type goes into the record unchanged.
// Returns kOk and fills *out, or another result and leaves *out as it was.
// Example: ParseFrame("1F334455##1112233", 0, &f) gives kOk, f.is_fd, can_id 0x9F334455,
// flags 0x01, len 3, data 11 22 33; ParseFrame("123#R", 0, &f) gives can_id 0x40000123,
// can_dlc 0; ParseFrame("123#123", 0, &f) gives kBadData.
ParseResult ParseFrame(const char* text, uint32_t transmit_type, TextFrame* out);

// ParseResultText: one short English sentence for a result, for error messages.
// Example: ParseResultText(ParseResult::kTooLong) gives
// "too many data bytes (at most 8 for CAN, 64 for CAN FD)".
const char* ParseResultText(ParseResult result);

// FormatTimestamp: microseconds since 1970 as the candump log prefix, seconds and six digits.
// Example: FormatTimestamp(1577836801234500) gives "(1577836801.234500)".
std::string FormatTimestamp(uint64_t micros);

// InterfaceName: the name tcloud gives a channel in its lines, "d<device>c<channel>", or
// "d<device>" for things of the whole device (channel < 0).
// Example: InterfaceName(0, 1) gives "d0c1"; InterfaceName(3, -1) gives "d3".
std::string InterfaceName(uint32_t device_index, int channel);

// FormatCanFrame: a classic frame in cansend syntax, upper-case hex. Standard identifiers
// print as 3 digits, extended ones (CAN_EFF_FLAG) as 8; an error frame (CAN_ERR_FLAG) prints
// its identifier word without CAN_EFF_FLAG/CAN_RTR_FLAG as 8 digits, as candump does. A
// remote frame prints R and, when nonzero, its length digit. At most 8 data bytes print,
// whatever can_dlc says.
// Example: id 0x123, dlc 4, DE AD BE EF gives "123#DEADBEEF"; id 0x92345678, dlc 0 gives
// "12345678#"; id 0x40000123, dlc 0 gives "123#R"; dlc 3 gives "123#R3".
std::string FormatCanFrame(const CanFrame& frame);

// FormatCanFdFrame: a CAN FD frame in cansend syntax: identifier, "##", the flags nibble
// (flags & 0xF), then len data bytes (at most 64).
// Example: id 0x123, flags CANFD_BRS, len 2, 11 22 gives "123##11122".
std::string FormatCanFdFrame(const CanFdFrame& frame);

// FormatCanLine / FormatCanFdLine: one candump log line for a received record, without a
// line end.
// Example: a record with timestamp 1577836801234500, id 0x123, data DE AD BE EF, on
// interface "d0c1" gives "(1577836801.234500) d0c1 123#DEADBEEF".
std::string FormatCanLine(const CanReceiveRecord& record, const std::string& interface_name);
std::string FormatCanFdLine(const CanFdReceiveRecord& record, const std::string& interface_name);

// FormatGpsLine: a GPS fix with its three values (six decimals) and its date and time, or
// "no time" when all six date and time fields are 0. The line's time is the moment the
// caller read the fix. GPS lines are no candump log lines: tcloud dump writes them to a file
// of their own.
// Example: 31.2304, 121.4737, 12.5, 2020-01-01 08:00:01, read at 1577836801000000, on "d0"
// gives "(1577836801.000000) d0 GPS 31.230400 121.473700 12.500000 2020-01-01 08:00:01".
std::string FormatGpsLine(const GpsRecord& fix, uint64_t read_micros,
                          const std::string& interface_name);

// ---- error frames ------------------------------------------------------------------------
// A channel error record becomes a SocketCAN error frame, the way candump logs what the kernel
// reports (linux/can/error.h): can_id is CAN_ERR_FLAG with the error classes, can_dlc is 8,
// and the data bytes carry what the classes say. The values below are the kernel's.
constexpr uint32_t kCanErrLostArb = 0x002;    // data[0]: the bit, 0 unspecified
constexpr uint32_t kCanErrCrtl = 0x004;       // data[1]: controller state, kCanErrCrtl*
constexpr uint32_t kCanErrProt = 0x008;       // data[2]: violation type, data[3]: location
constexpr uint32_t kCanErrAck = 0x020;        // no acknowledgement of a transmitted frame
constexpr uint32_t kCanErrBusOff = 0x040;     // the controller went bus off
constexpr uint32_t kCanErrBusError = 0x080;   // a bus error was detected
constexpr uint32_t kCanErrRestarted = 0x100;  // the controller restarted (after bus off)
constexpr uint32_t kCanErrCnt = 0x200;        // data[6]: transmit, data[7]: receive counter
constexpr uint8_t kCanErrCrtlRxOverflow = 0x01;
constexpr uint8_t kCanErrCrtlRxWarning = 0x04;
constexpr uint8_t kCanErrCrtlTxWarning = 0x08;
constexpr uint8_t kCanErrCrtlRxPassive = 0x10;
constexpr uint8_t kCanErrCrtlTxPassive = 0x20;
constexpr uint8_t kCanErrCrtlActive = 0x40;  // back to error active
constexpr uint8_t kCanErrProtBit = 0x01;
constexpr uint8_t kCanErrProtForm = 0x02;
constexpr uint8_t kCanErrProtStuff = 0x04;
constexpr uint8_t kCanErrLocCrcSequence = 0x08;
constexpr uint8_t kCanErrLocAck = 0x19;

// ErrorFrameFromRecord / ErrorFrameFromObject: the error frame of a channel error record of
// normal reception (TCAN_ReadChannelErrInfo) or of an error object of merged reception
// (TCAN_ReceiveData). The library builds the two records from the gateway's error bytes in
// different ways; both functions read back the gateway's event, so that one event gives one
// frame in either mode:
//   gateway event           classes beside BUSERROR | CNT   data[1] data[2] data[3]
//   bus error, bit          PROT                            -       01      -
//   bus error, form         PROT                            -       02      -
//   bus error, stuff        PROT                            -       04      -
//   bus error, CRC          PROT                            -       -       08 CRC sequence
//   bus error, no ack       PROT | ACK                      -       -       19 ACK slot
//   bus error, other        PROT                            -       -       -
//   error warning           CRTL                            0C      -       -
//   error passive           CRTL                            30      -       -
//   bus off                 BUSOFF                          -       -       -
//   overflow (code 0x01)    CRTL                            01      -       -
//   no code (0)             -
//   any other code          -                               (data[5] holds the code)
// Every error frame carries kCanErrBusError: the gateway reports what its controller's error
// handling saw, and python-can's log reader takes only frames with that class for error
// frames (any other it reads as a data frame, which can.player would then transmit). The
// gateway does not say which counter reached a state, so warning and passive set the receive
// and the transmit bit; its two counters go to data[6] and data[7].
// In a normal-reception record the capture byte (passive_error[0]) tells a bus error: bits
// 6-7 its type (bit, form, stuff, other), bits 0-4 the frame segment, which becomes the
// location where the kernel defines one; the library's error code 0x04 is then no error
// passive. The records themselves cannot tell a few events apart: a bus error of the bit
// type reads as error passive in normal reception, merged reception reads the overflow code
// 0xE5 as a bus error of another type, and normal reception shows a gateway code that equals
// one of the library's own (0x01, 0x02, 0x04, 0x10, 0x20) as that code.
// Example: code 0x04, passive C8 05 0A gives can_id 0x20000288, data 00 00 00 08 00 00 05 0A;
// the object with type 1 (bus error), subtype 3 (CRC), counters 5 and 10 gives the same.
CanFrame ErrorFrameFromRecord(const ChannelErrorInfo& info);
CanFrame ErrorFrameFromObject(const DataObjectErrorPart& part);

// DescribeErrorFrame: an error frame in words, for reading (as candump -e shows them): every
// class it has, with what its data bytes say.
// Example: the frame above gives "bus error, protocol violation at the CRC sequence, error
// counters tx 5 rx 10"; can_id 0x20000284 with data[1] 0x30, counters 130 and 2 gives
// "bus error, controller: rx and tx error passive, error counters tx 130 rx 2".
std::string DescribeErrorFrame(const CanFrame& frame);

// FormatDataObjectLine: a data object of merged reception as a candump log line: a frame
// object like FormatCanLine or FormatCanFdLine (kind from flags bits 0-1) on the object's
// channel; an error object as its error frame (ErrorFrameFromObject) at read_micros, since
// error objects carry timestamp 0. Returns "" for a data_type the library never builds.
// Example: a CAN FD frame object on channel 1 of device 0, timestamp 1577836801234500,
// id 0x123, flags 1, len 1, data AA gives "(1577836801.234500) d0c1 123##1AA".
std::string FormatDataObjectLine(const DataObject& object, uint32_t device_index,
                                 uint64_t read_micros);

}  // namespace tcloud
