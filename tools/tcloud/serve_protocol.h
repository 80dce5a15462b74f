// The socketcand protocol as tcloud serve speaks it: a client's bytes cut into messages
// "< ... >", the commands read from those messages, and the messages the server writes. No
// sockets and no library calls here: text in, records out, and records in, text out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame_text.h"
#include "tarncloud.h"

namespace tcloud {
namespace socketcand {

// The longest message a client may send, '<' and '>' included. The longest command served
// (an add of a 64-byte CAN FD frame with every byte written "0xFF"-wide) takes about 230.
constexpr size_t kMaxMessageBytes = 512;
// The longest bus name of "< open NAME >".
constexpr size_t kMaxBusName = 16;

// One thing the reader found in a client's stream.
struct ReadItem {
    enum Kind {
        kMessage,       // a whole "< ... >": text is what stands between the brackets
        kTooLong,       // a message longer than kMaxMessageBytes, read up to its '>' and dropped
        kUnterminated,  // a '<' whose message a second '<' broke off before any '>'
        kGarbage,       // bytes outside any message other than blanks and line ends
    };
    Kind kind;
    std::string text;
};

// MessageReader: cuts a client's stream into messages, however the bytes arrive: a message may
// come in pieces over several reads, several in one read. Blanks, tabs and line ends between
// messages are skipped. It keeps at most kMaxMessageBytes of a message; the rest of an
// oversized one is skipped up to its '>' and reported once. A run of other bytes outside any
// message is reported once, when it starts. A '<' inside a message reports the broken-off
// part and starts a new message.
// Example: Feed("< open d0c1 >< raw", ...) then Feed("mode > x", ...) gives the messages
// " open d0c1 " and " rawmode ", then one kGarbage.
class MessageReader {
public:
    void Feed(const char* data, size_t length, std::vector<ReadItem>* items);

private:
    enum class State { kBetween, kInside, kSkippingTooLong };
    State state_ = State::kBetween;
    bool in_garbage_ = false;
    std::string message_;
};

// A command as the server takes it.
struct Command {
    enum Kind {
        kOpen,         // < open BUS >
        kRawMode,      // < rawmode >
        kBcmMode,      // < bcmmode >
        kEcho,         // < echo >
        kSend,         // < send ID LENGTH BYTE... >, and < sendrtr ID DLC > (frame.can has
                       // CAN_RTR_FLAG)
        kAdd,          // < add SECS USECS ID LENGTH BYTE... >: a cyclic transmission
        kUpdate,       // < update ID LENGTH BYTE... >: new content for it, same timer
        kDelete,       // < delete ID >
        kSubscribe,    // < subscribe SECS USECS ID >
        kUnsubscribe,  // < unsubscribe ID >
        kRefused,      // understood, not done here: error says why
        kBad,          // not a command, or its arguments are wrong: error says what
    };
    Kind kind = kBad;
    std::string bus;           // kOpen
    TextFrame frame;           // kSend, kAdd, kUpdate
    uint32_t can_key = 0;      // kAdd .. kUnsubscribe: identifier, with CAN_EFF_FLAG when extended
    uint64_t interval_us = 0;  // kAdd, kSubscribe
    std::string name;          // the command's word, printable (for messages)
    std::string error;         // kRefused, kBad: the text for "< error ... >"
};

// ParseCommand: what stands between the brackets of a message, as a command.
// Identifiers are 1-8 hex digits; 8 digits, or a value above 7FF, make an extended one (a
// client that writes an extended identifier without leading zeros, as python-can does, still
// sends it extended; one below 800 written short reads as standard). LENGTH counts the data
// bytes that follow, each 1 or 2 hex digits; it is read as decimal, or as hex where that
// matches the bytes given (python-can writes it in hex), and must match them. Up to 8 bytes
// make a classic frame; 9 to 64 a CAN FD frame (without bit-rate switch), padded with zeros to
// the next CAN FD length as the bus would carry it. SECS and USECS are decimal.
// Commands of the protocol that are not served here give kRefused with the reason (filter,
// muxfilter, controlmode, statistics, isotpmode and its commands, bit timing and control
// mode of a bus); anything else kBad.
// Example: " send 1abcdef0 2 1 f1 " gives kSend, can_id 0x9ABCDEF0, dlc 2, data 01 F1;
// " send 123 C 0 1 2 3 4 5 6 7 8 9 a b " a CAN FD frame of 12 bytes; " add 0 20000 123 4 42 42 42
// 42 " kAdd, interval_us 20000; " filter 0 0 123 1 FF " kRefused.
Command ParseCommand(const std::string& text);

// Printable text of at most 32 characters for a message back to a client: what is not
// printable ASCII, and '<' and '>', becomes '?'.
// Example: Printable("fr\x01ob") gives "fr?ob".
std::string Printable(const std::string& text);

// The reply "< error TEXT >" (TEXT made Printable-safe, up to 200 characters).
// Example: ErrorReply("no such bus 'x'") gives "< error no such bus 'x' >".
std::string ErrorReply(const std::string& text);

// ---- messages the server writes -----------------------------------------------------------
// Each message below starts with a blank. python-can 4.1's client, after the whole messages of
// a read, drops one character more: without the blank that would be the '<' of a message cut
// in two by the read, and the message would be lost; with it, it is the blank. (After the
// message, as a line end, the blank would be left alone at the end of many reads, which that
// client reports as bad data.) Replies (< hi >, < ok >, < echo >, < error ... >) go without
// one: python-can compares the reply to < open > and < rawmode > with "< ok >" byte for byte.

// What kind of message a line is, for the subscriptions of bcmmode.
enum class LineKind : uint8_t { kFrame, kRemote, kError };

// AppendFrame: a received classic frame with its time (microseconds since 1970):
//   data frame:   " < frame 123 1577836801.234500 DEADBEEF >"     (identifier 3 or 8 digits,
//                                                                  data without blanks)
//   remote frame: " < rtr 123 1577836801.234500 4 >"               (its length code)
//   error frame:  " < error 288 1577836801.300000 000000080000050A >" (the error classes of
//                 linux/can/error.h without CAN_ERR_FLAG, three or more digits, and the eight
//                 data bytes: the frame that tcloud dump logs as 20000288#000000080000050A)
// Returns the line's kind.
LineKind AppendFrame(const CanFrame& frame, uint64_t micros, std::string* out);

// AppendFdFrame: a received CAN FD frame as " < frame ID SECS.USECS DATA >" with its 0-64 data
// bytes: the protocol has no form of its own for CAN FD, and the clients that take CAN FD from a
// socketcand server (python-can, SavvyCAN) read a frame of more than 8 bytes as CAN FD. The
// bit-rate switch and error state flags have no place in it.
// Example: id 0x18DAF110 extended, 12 bytes 00..0B gives
// " < frame 18DAF110 1577836801.234500 000102030405060708090A0B >".
void AppendFdFrame(const CanFdFrame& frame, uint64_t micros, std::string* out);

// The error frames the server makes of the cloud session's state, in the bytes of
// linux/can/error.h: lost, the controller is bus off (no frame goes either way); back, the
// controller restarted and is error active again.
// Example: AppendFrame(SessionLostFrame(), t, out) gives " < error 040 T 0000000000000000 >";
// SessionBackFrame() gives " < error 104 T 0040000000000000 >".
CanFrame SessionLostFrame();
CanFrame SessionBackFrame();
// The error frame a client gets where messages were dropped because it did not read them in
// time: a controller problem, receive buffer overflow (" < error 004 T 0001000000000000 >").
CanFrame OverflowFrame();

// The identifier key of a frame, as the subscriptions and cyclic jobs of bcmmode compare it:
// the identifier with CAN_EFF_FLAG when extended.
uint32_t CanKey(uint32_t can_id);

// The identifier as messages write it: "123", "1ABCDEF0".
std::string IdentifierText(uint32_t can_key);

}  // namespace socketcand
}  // namespace tcloud
