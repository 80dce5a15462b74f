// tcloud serve's reading of a client: the input is a client's byte stream, cut into reads of
// sizes the input's first byte chooses, and every message found is parsed as a command. The
// contracts: the messages are the same however the stream is cut, none longer than the limit
// or holding a bracket; a parsed frame stays within its record; every error reply is one
// message of printable text. Built and replayed like the targets of tests/fuzz (fuzz_target.h).
#include <cstring>
#include <string>
#include <vector>

#include "../../../tests/fuzz/fuzz_target.h"
#include "serve_protocol.h"

namespace {

using tcloud::socketcand::Command;
using tcloud::socketcand::MessageReader;
using tcloud::socketcand::ReadItem;

bool IsCanFdLength(unsigned length) {
    return length <= 8 || length == 12 || length == 16 || length == 20 || length == 24 ||
           length == 32 || length == 48 || length == 64;
}

void CheckReply(const std::string& reply) {
    FUZZ_CHECK(reply.size() >= 4 && reply.front() == '<' && reply.back() == '>');
    FUZZ_CHECK(reply.find_first_of("<>", 1) == reply.size() - 1);
    for (char c : reply) FUZZ_CHECK(c >= 0x20 && c < 0x7F);
}

void CheckCommand(const Command& command) {
    if (command.kind == Command::kBad || command.kind == Command::kRefused) {
        FUZZ_CHECK(!command.error.empty());
        CheckReply(tcloud::socketcand::ErrorReply(command.error));
        return;
    }
    if (command.kind == Command::kOpen) {
        FUZZ_CHECK(!command.bus.empty() && command.bus.size() <= tcloud::socketcand::kMaxBusName);
    }
    if (command.kind == Command::kSend || command.kind == Command::kAdd ||
        command.kind == Command::kUpdate) {
        const uint32_t can_id =
            command.frame.is_fd ? command.frame.canfd.frame.can_id : command.frame.can.frame.can_id;
        const uint32_t id = can_id & ~(CAN_EFF_FLAG | CAN_RTR_FLAG);
        FUZZ_CHECK((can_id & CAN_ERR_FLAG) == 0);
        FUZZ_CHECK(id <= ((can_id & CAN_EFF_FLAG) != 0 ? CAN_EFF_MASK : CAN_SFF_MASK));
        if (command.frame.is_fd) {
            FUZZ_CHECK(command.frame.canfd.frame.len > 8 &&
                       IsCanFdLength(command.frame.canfd.frame.len));
            FUZZ_CHECK(command.frame.canfd.frame.flags == 0);
        } else {
            FUZZ_CHECK(command.frame.can.frame.can_dlc <= 8);
        }
    }
    // The reply of an echo and the name in any message stay printable.
    CheckReply(tcloud::socketcand::ErrorReply(command.name));
}

std::string Describe(const std::vector<ReadItem>& items) {
    std::string text;
    for (const ReadItem& item : items) {
        text.push_back(static_cast<char>('0' + item.kind));
        text += item.text;
        text.push_back('\n');
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    MessageReader whole_reader;
    std::vector<ReadItem> whole;
    whole_reader.Feed(stream, length, &whole);

    MessageReader piece_reader;
    std::vector<ReadItem> pieces;
    for (size_t at = 0; at < length; at += piece) {
        // A read of exactly its size, as recv hands it over.
        const size_t count = length - at < piece ? length - at : piece;
        std::vector<char> read(stream + at, stream + at + count);
        piece_reader.Feed(read.data(), read.size(), &pieces);
    }
    FUZZ_CHECK(Describe(whole) == Describe(pieces));

    for (const ReadItem& item : whole) {
        FUZZ_CHECK(item.text.size() + 2 <= tcloud::socketcand::kMaxMessageBytes);
        FUZZ_CHECK(item.text.find_first_of("<>") == std::string::npos);
        if (item.kind == ReadItem::kMessage)
            CheckCommand(tcloud::socketcand::ParseCommand(item.text));
    }
    return 0;
}

void fuzz::WriteSeeds(SeedWriter& out) {
    out.Add("python-can", std::string("\x07< open d0c1 >< rawmode >< send 123 4 de ad be ef >") +
                              "< send 18DAF110 C 0 1 2 3 4 5 6 7 8 9 a b >");
    out.Add("bcm", std::string("\x01< open d0c0 >< add 0 20000 123 4 42 42 42 42 >") +
                       "< update 123 3 11 22 33 >< subscribe 0 0 456 >< unsubscribe 456 >" +
                       "< delete 123 >< sendrtr 1AAAAAAA 2 >< echo >< bcmmode >");
    out.Add("refused", std::string("\x20< filter 0 0 123 1 FF >< controlmode >< isotpmode >") +
                           "< can0 B 500000 0 0 0 0 0 0 0 >< frobnicate 1 2 >");
    out.Add("broken", std::string("\x03junk < open d0c1 < echo > >> <>") + "< send 123 9 1 2 >" +
                          "< " + std::string(600, 'x') + " >< add x 0 1 0 >");
    static const char kBytes[] = "\x05< \x00\xff\x7f send 12G 1 100 >\r\n\t< open >";
    out.Add("bytes", std::string(kBytes, sizeof kBytes - 1));
}
