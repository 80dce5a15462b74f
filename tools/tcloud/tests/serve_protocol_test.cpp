// tcloud serve's socketcand text: a client's bytes cut into messages however they arrive, the
// commands read from them, the messages written for received records, and a client's bounded
// queue.
#include "serve_protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "serve_queue.h"

namespace tcloud {
namespace socketcand {
namespace {

// Takes the field by value, so the gtest macros, which bind their arguments to const references,
// refer to this copy and not to the record's own member. That matters where a reference can't bind
// to the member, as in a packed struct.
template <typename T>
T Value(T field) {
    return field;
}

// One reader takes all the pieces, so a message begun in one piece can end in a later one. The
// pieces stand for successive reads from the client, and the items of all of them gather in one
// list in order.
std::vector<ReadItem> FeedAll(const std::vector<std::string>& pieces) {
    MessageReader reader;
    std::vector<ReadItem> items;
    for (const std::string& piece : pieces) reader.Feed(piece.data(), piece.size(), &items);
    return items;
}

// The item's kind indexes kKinds directly, so the table must keep the order of ReadItem's kinds,
// and a new kind needs an entry here or the lookup runs past the end. The space after each item is
// part of the expected strings.
std::string Describe(const std::vector<ReadItem>& items) {
    static const char* kKinds[] = {"message", "too-long", "unterminated", "garbage"};
    std::string text;
    for (const ReadItem& item : items) {
        text += std::string(kKinds[item.kind]) + "[" + item.text + "] ";
    }
    return text;
}

TEST(MessageReader, FindsTheSameMessagesHoweverTheBytesAreCut) {
    // Between messages, spaces, tabs and line ends give no item, while "junk here" gives a single
    // garbage item without its text.
    const std::string stream =
        "< hi >< open d0c1 >\r\n  < rawmode >\tjunk here < send 123 0 >< echo >";
    // The uncut stream gives the reference, and the literal below pins it first, so the
    // comparisons that follow can't agree on a wrong result.
    const std::string expected = Describe(FeedAll({stream}));
    EXPECT_EQ(expected,
              "message[ hi ] message[ open d0c1 ] message[ rawmode ] garbage[] "
              "message[ send 123 0 ] message[ echo ] ");
    // The cut runs from 0 to the full size inclusive, so at both ends one piece is empty and a
    // read of no bytes has to change nothing.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        EXPECT_EQ(Describe(FeedAll({stream.substr(0, cut), stream.substr(cut)})), expected)
            << "cut at " << cut;
    }
    // One byte per read puts a boundary at every position at once, which a single cut can't do.
    std::vector<std::string> bytes;
    for (char c : stream) bytes.push_back(std::string(1, c));
    EXPECT_EQ(Describe(FeedAll(bytes)), expected);
}

TEST(MessageReader, BoundsWhatItKeepsAndSaysWhatItDropped) {
    // The limit counts both brackets: 1 + (kMaxMessageBytes - 2) + 1 is exactly the limit and
    // passes, and one more character makes the message too long.
    const std::string longest = "<" + std::string(kMaxMessageBytes - 2, 'x') + ">";
    const std::string too_long = "<" + std::string(kMaxMessageBytes - 1, 'x') + ">";
    const std::string huge = "<" + std::string(100000, 'y');
    struct Case {
        std::vector<std::string> pieces;
        std::string items;
    };
    // In the rows with huge, substr(1) leaves out the opening bracket, so the second piece
    // continues the same message. A new "<" also ends an overlong message, which is then reported
    // as too-long and not as unterminated. "abc" and "def" count as one run of garbage although
    // they arrive in two reads. The row with NUL bytes gives its length, since a plain literal
    // would stop at the first one.
    const std::vector<Case> cases = {
        {{longest}, "message[" + std::string(kMaxMessageBytes - 2, 'x') + "] "},
        {{too_long, "< echo >"}, "too-long[] message[ echo ] "},
        // A message without end: nothing kept past the limit, one report when it ends.
        {{huge, huge.substr(1), ">< echo >"}, "too-long[] message[ echo ] "},
        {{huge, "< echo >"}, "too-long[] message[ echo ] "},
        {{"< open d0c1 < echo >"}, "unterminated[ open d0c1 ] message[ echo ] "},
        {{"abc", "def", "< echo > >>> x"}, "garbage[] message[ echo ] garbage[] "},
        {{std::string("\0\xff<\0>", 5)}, "garbage[] message[" + std::string(1, '\0') + "] "},
        {{" \r\n\t"}, ""},
        {{"<>"}, "message[] "},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(Describe(FeedAll(test.pieces)), test.items) << test.pieces[0].substr(0, 20);
    }
}

TEST(ParseCommand, ReadsTheCommandsServed) {
    Command open = ParseCommand(" open d0c1 ");
    EXPECT_EQ(open.kind, Command::kOpen);
    EXPECT_EQ(open.bus, "d0c1");
    EXPECT_EQ(ParseCommand(" rawmode ").kind, Command::kRawMode);
    EXPECT_EQ(ParseCommand("bcmmode").kind, Command::kBcmMode);
    EXPECT_EQ(ParseCommand(" echo ").kind, Command::kEcho);

    // can_id is the expected value with its flag bits, and length is the frame's length after any
    // padding, so it can differ from the number written in the text.
    struct Send {
        const char* text;
        bool is_fd;
        uint32_t can_id;
        uint8_t length;
        std::vector<uint8_t> data;
    };
    // Three digits make a standard identifier and more make an extended one, whatever the value:
    // 00000123 gets CAN_EFF_FLAG, 123 does not. The length may be decimal or hex, and the number
    // of data bytes decides: "10" with ten bytes is decimal, since in hex it would mean 16.
    const std::vector<Send> sends = {
        {" send 123 0 ", false, 0x123, 0, {}},
        {" send 7FF 2 1 F1 ", false, 0x7FF, 2, {0x01, 0xF1}},
        // The protocol document's example: eight digits are an extended identifier.
        {" send 1AAAAAAA 2 1 F1 ", false, 0x1AAAAAAA | CAN_EFF_FLAG, 2, {0x01, 0xF1}},
        {" send 00000123 1 ff ", false, 0x123 | CAN_EFF_FLAG, 1, {0xFF}},
        // python-can writes an extended identifier without its leading zeros.
        {" send 12345 1 0 ", false, 0x12345 | CAN_EFF_FLAG, 1, {0x00}},
        // ... and the length in hex: C is 12 bytes, a CAN FD frame.
        {" send 18DAF110 C 0 1 2 3 4 5 6 7 8 9 a b ",
         true,
         0x18DAF110 | CAN_EFF_FLAG,
         12,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        // Ten bytes, written in decimal, pad to the CAN FD length 12.
        {" send 123 10 1 2 3 4 5 6 7 8 9 a ",
         true,
         0x123,
         12,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}},
        {" sendrtr 123 4 ", false, 0x123 | CAN_RTR_FLAG, 4, {}},
    };
    for (const Send& test : sends) {
        const Command command = ParseCommand(test.text);
        // Asserts and not expectations, because the checks below read the frame through the member
        // that is_fd selects; a failure here ends the whole test, later rows included.
        ASSERT_EQ(command.kind, Command::kSend) << test.text << ": " << command.error;
        ASSERT_EQ(command.frame.is_fd, test.is_fd) << test.text;
        if (test.is_fd) {
            EXPECT_EQ(Value(command.frame.canfd.frame.can_id), test.can_id) << test.text;
            EXPECT_EQ(command.frame.canfd.frame.len, test.length) << test.text;
            EXPECT_EQ(command.frame.canfd.frame.flags, 0) << test.text;
            // Compares up to the padded length, so the zero fill is checked too: ten bytes given,
            // twelve compared.
            EXPECT_EQ(std::vector<uint8_t>(command.frame.canfd.frame.data,
                                           command.frame.canfd.frame.data + test.length),
                      test.data)
                << test.text;
        } else {
            EXPECT_EQ(Value(command.frame.can.frame.can_id), test.can_id) << test.text;
            EXPECT_EQ(command.frame.can.frame.can_dlc, test.length) << test.text;
            // Sized by the expected data and not by the length, because a remote frame has a
            // length but no data: "sendrtr 123 4" expects can_dlc 4 and an empty list.
            EXPECT_EQ(std::vector<uint8_t>(command.frame.can.frame.data,
                                           command.frame.can.frame.data + test.data.size()),
                      test.data)
                << test.text;
        }
    }

    const Command add = ParseCommand(" add 1 500000 123 2 11 22 ");
    ASSERT_EQ(add.kind, Command::kAdd) << add.error;
    // Seconds and microseconds join into one count: 1 * 1000000 + 500000.
    EXPECT_EQ(add.interval_us, 1500000u);
    EXPECT_EQ(add.can_key, 0x123u);
    EXPECT_EQ(add.frame.can.frame.can_dlc, 2);
    const Command update = ParseCommand(" update 123 3 11 22 33 ");
    EXPECT_EQ(update.kind, Command::kUpdate);
    EXPECT_EQ(update.frame.can.frame.data[2], 0x33);
    // The key keeps CAN_EFF_FLAG, so a standard and an extended identifier with the same number
    // remain different keys.
    EXPECT_EQ(ParseCommand(" delete 1ABCDEF0 ").can_key, 0x1ABCDEF0u | CAN_EFF_FLAG);
    const Command subscribe = ParseCommand(" subscribe 0 20000 123 ");
    EXPECT_EQ(subscribe.kind, Command::kSubscribe);
    EXPECT_EQ(subscribe.interval_us, 20000u);
    EXPECT_EQ(ParseCommand(" unsubscribe 123 ").kind, Command::kUnsubscribe);
}

TEST(ParseCommand, RefusesWithAReason) {
    struct Case {
        // The error is only a part of the expected text, looked up with find, so the wording
        // around it may change without breaking the test.
        std::string text;
        Command::Kind kind;
        const char* error;
    };
    // kBad is for text that is unknown or malformed, kRefused for commands that are recognised but
    // not served. Identifier 20000000 is one above the largest 29-bit value, 1FFFFFFF. In the last
    // row each unprintable byte comes back as a question mark.
    const std::vector<Case> cases = {
        {"", Command::kBad, "empty message"},
        {" frobnicate 1 ", Command::kBad, "unknown command 'frobnicate'"},
        {" open ", Command::kBad, "open takes one bus name"},
        {" open a_bus_name_of_17ch ", Command::kBad, "no such bus 'a_bus_name_of_17ch'"},
        {" rawmode now ", Command::kBad, "rawmode takes no arguments"},
        {" send 123 ", Command::kBad, "send: give the identifier, the length and the data bytes"},
        {" send 800000000 0 ", Command::kBad, "send: bad identifier '800000000'"},
        {" send 20000000 0 ", Command::kBad, "send: bad identifier '20000000'"},
        {" send 12G 0 ", Command::kBad, "send: bad identifier '12G'"},
        {" send 123 3 1 2 ", Command::kBad, "send: the length '3' does not match the 2 data bytes"},
        {" send 123 1 100 ", Command::kBad, "send: bad data byte '100'"},
        {" sendrtr 123 9 ", Command::kBad, "sendrtr: a length 0-8"},
        {" add 0 ", Command::kBad, "add: bad interval"},
        {" add x 0 123 0 ", Command::kBad, "add: bad interval"},
        {" subscribe 0 0 ", Command::kBad, "subscribe: give SECS USECS ID"},
        {" delete ", Command::kBad, "delete takes one identifier"},
        {" filter 0 0 123 1 FF ", Command::kRefused, "filter is not served"},
        {" muxfilter 0 0 123 2 FF 00 00 00 00 00 00 00 33 FF FF FF FF FF FF FF ", Command::kRefused,
         "muxfilter is not served"},
        {" controlmode ", Command::kRefused, "controlmode is not served"},
        {" isotpmode ", Command::kRefused, "no ISO-TP here"},
        {" d0c1 B 500000 0 0 0 0 0 0 0 ", Command::kRefused, "bit timing and control mode"},
        {" fr\x01ob\xff ", Command::kBad, "unknown command 'fr?ob?'"},
    };
    // The length 65 agrees with the 65 bytes that follow, so only the limit of 64 can be the
    // reason for the refusal.
    std::string sixty_five = " send 123 65";
    for (int i = 0; i < 65; ++i) sixty_five += " 0";
    const Command too_many = ParseCommand(sixty_five);
    EXPECT_EQ(too_many.kind, Command::kBad);
    EXPECT_EQ(too_many.error, "send: at most 64 data bytes");
    for (const Case& test : cases) {
        const Command command = ParseCommand(test.text);
        EXPECT_EQ(command.kind, test.kind) << test.text;
        EXPECT_NE(command.error.find(test.error), std::string::npos)
            << test.text << " gave: " << command.error;
        // Whatever the client wrote, the reply is one message of printable text.
        const std::string reply = ErrorReply(command.error);
        // The search starts after the opening bracket, so the first bracket it meets must be the
        // closing one at the very end. A reply without one gives npos and fails as well.
        EXPECT_EQ(reply.find_first_of("<>", 1), reply.size() - 1) << reply;
        for (char c : reply) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << reply;
    }
}

TEST(AppendFrame, WritesEveryRecordAsSocketcandDoes) {
    std::string out;
    // Times are in microseconds and are written as seconds with six decimals, so 5 becomes
    // 0.000005. Text is added to the end of out, which is why three calls build one string. A
    // frame without data leaves two spaces before the bracket, and a remote frame has its length
    // in place of data.
    CanFrame data{0x123, 4, 0, 0, 0, {0xDE, 0xAD, 0xBE, 0xEF}};
    EXPECT_EQ(AppendFrame(data, 1577836801234500ULL, &out), LineKind::kFrame);
    CanFrame extended{0x1ABCDEF0 | CAN_EFF_FLAG, 0, 0, 0, 0, {}};
    AppendFrame(extended, 5, &out);
    CanFrame remote{0x7DF | CAN_RTR_FLAG, 3, 0, 0, 0, {}};
    EXPECT_EQ(AppendFrame(remote, 1577836801000000ULL, &out), LineKind::kRemote);
    EXPECT_EQ(out,
              " < frame 123 1577836801.234500 DEADBEEF >"
              " < frame 1ABCDEF0 0.000005  >"
              " < rtr 7DF 1577836801.000000 3 >");

    // An error record: the same error frame tcloud dump logs (20000288#000000080000050A).
    ChannelErrorInfo info{};
    // The last two of these bytes come out as the last two data bytes, 05 and 0A. The written
    // identifier is 288, without the error flag of 20000288.
    info.error_code = 0x04;
    info.passive_error[0] = 0xC8;
    info.passive_error[1] = 0x05;
    info.passive_error[2] = 0x0A;
    out.clear();
    EXPECT_EQ(AppendFrame(ErrorFrameFromRecord(info), 1577836801300000ULL, &out), LineKind::kError);
    EXPECT_EQ(out, " < error 288 1577836801.300000 000000080000050A >");

    // These events have no message form of their own: a client sees them as error messages among
    // its frames, with the identifier padded to three digits.
    out.clear();
    AppendFrame(SessionLostFrame(), 1, &out);
    AppendFrame(SessionBackFrame(), 2, &out);
    AppendFrame(OverflowFrame(), 3, &out);
    EXPECT_EQ(out,
              " < error 040 0.000001 0000000000000000 >"
              " < error 104 0.000002 0040000000000000 >"
              " < error 004 0.000003 0001000000000000 >");

    CanFdFrame fd{};
    fd.can_id = 0x18DAF110 | CAN_EFF_FLAG;
    fd.len = 12;
    // The flag leaves no trace in the text: an FD frame is written like a classic one, only with
    // more data.
    fd.flags = CANFD_BRS;
    for (int i = 0; i < 12; ++i) fd.data[i] = static_cast<uint8_t>(i);
    out.clear();
    AppendFdFrame(fd, 1577836801234500ULL, &out);
    EXPECT_EQ(out, " < frame 18DAF110 1577836801.234500 000102030405060708090A0B >");
    // Whatever a record says of its length, no more than its data is written.
    fd.len = 200;
    out.clear();
    AppendFdFrame(fd, 0, &out);
    // 128 is 64 data bytes at two hex digits each; trusting the length of 200 would read beyond
    // the data array.
    EXPECT_EQ(out.size(), std::string(" < frame 18DAF110 0.000000  >").size() + 128);
}

// Each text is appended before EndLine closes it as one message, which lets a queue take a range
// of the batch by message index. The batch is shared and const, so it can be pushed more than
// once, as the queue test does with its third batch.
std::shared_ptr<const MessageBatch> Batch(const std::vector<std::string>& messages) {
    auto batch = std::make_shared<MessageBatch>();
    for (const std::string& message : messages) {
        batch->text += message;
        batch->EndLine(0, LineKind::kFrame);
    }
    return batch;
}

TEST(ClientQueue, DropsItsOldestMessagesWhenFullAndCountsThem) {
    ClientQueue queue(100);
    const std::string forty(40, 'a');
    // The range is half open, first to one before last, and Push returns how many old messages it
    // dropped to make room.
    EXPECT_EQ(queue.Push(Batch({forty, forty}), 0, 2), 0u);
    EXPECT_EQ(queue.bytes(), 80u);
    const auto third = Batch({std::string(40, 'c'), std::string(40, 'd')});
    EXPECT_EQ(queue.Push(third, 0, 1), 1u);  // 120 bytes: the oldest goes
    EXPECT_EQ(queue.bytes(), 80u);
    EXPECT_EQ(queue.lines(), 2u);
    // One message of a batch only, as a subscription takes it.
    EXPECT_EQ(queue.Push(third, 1, 2), 1u);
    std::string out;
    // Take goes on until the budget is reached: 40 bytes are below 50, so the second message goes
    // too. Both "a" messages were dropped by the two pushes before.
    EXPECT_EQ(queue.Take(&out, 50), 2u);  // whole messages, at least the budget
    EXPECT_EQ(out, std::string(40, 'c') + std::string(40, 'd'));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0u);

    ClientQueue roomy(1000);
    roomy.Push(Batch({"one", "two", "three"}), 0, 3);
    out.clear();
    // "one" gives 3 bytes, still under 4, so "two" follows and "three" stays queued.
    EXPECT_EQ(roomy.Take(&out, 4), 2u);
    EXPECT_EQ(out, "onetwo");
    out.clear();
    // A budget smaller than the next message still yields that message whole, so a small budget
    // can't stall the queue.
    EXPECT_EQ(roomy.Take(&out, 1), 1u);
    EXPECT_EQ(out, "three");
    EXPECT_EQ(roomy.Push(Batch({"x"}), 1, 1), 0u);  // an empty range adds nothing
    EXPECT_TRUE(roomy.empty());
}

}  // namespace
}  // namespace socketcand
}  // namespace tcloud
