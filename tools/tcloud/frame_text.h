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

// ErrorCodeName: a name for a channel error code, or "" for a value without one.
// 0x01 "overflow", 0x02 "error warning", 0x04 "error passive", 0x08 "arbitration lost",
// 0x10 "bus error", 0x20 "bus off".
const char* ErrorCodeName(uint32_t error_code);

// FormatErrorLine: a channel error record. Error records carry no time of their own, so the
// caller passes the moment it read the record. The first passive-error byte is the error
// capture byte, printed in hex and, when nonzero, decoded: bits 6-7 the class (bit, form,
// stuff, other error), bits 0-4 the frame segment; the other two bytes are the error counters.
// Example: code 0x04, passive C8 05 0A, read at 1577836801000000, on "d0c1" gives
// "(1577836801.000000) d0c1 ERROR error passive (code 0x04) capture 0xC8 (other error at CRC
// sequence) counters 5 10" (on one line); code 0x20 with passive 00 00 FF gives
// "... ERROR bus off (code 0x20) capture 0x00 counters 0 255".
std::string FormatErrorLine(const ChannelErrorInfo& info, uint64_t read_micros,
                            const std::string& interface_name);

// FormatGpsLine: a GPS fix with its three values (six decimals) and its date and time, or
// "no time" when all six date and time fields are 0. The line's time is the moment the
// caller read the fix.
// Example: 31.2304, 121.4737, 12.5, 2020-01-01 08:00:01, read at 1577836801000000, on "d0"
// gives "(1577836801.000000) d0 GPS 31.230400 121.473700 12.500000 2020-01-01 08:00:01".
std::string FormatGpsLine(const GpsRecord& fix, uint64_t read_micros,
                          const std::string& interface_name);

// FormatDataObjectLine: a data object of merged reception. A frame object prints like
// FormatCanLine or FormatCanFdLine (kind from flags bits 0-1) on the object's channel; an
// error object prints "ERROR [<name> ]type T subtype S node-state N counters C1 C2", the
// name given for bus errors (type 1, by subtype) and node states 2-4; its time is
// read_micros, since error objects carry timestamp 0. Any other data_type prints
// "unknown data object type T".
// Example: a CAN FD frame object on channel 1 of device 0, timestamp 1577836801234500,
// id 0x123, flags 1, len 1, data AA gives "(1577836801.234500) d0c1 123##1AA".
std::string FormatDataObjectLine(const DataObject& object, uint32_t device_index,
                                 uint64_t read_micros);

}  // namespace tcloud
