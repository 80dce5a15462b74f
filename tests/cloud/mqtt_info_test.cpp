/*
 * Checks the JSON sent to and received from the cloud's login and MQTT account requests. The first
 * tests build request bodies, compare them byte for byte and partly parse them back to prove the
 * escaping. The next ones give whole replies to ParseMqttInfoReply, which fills an MqttInfo and
 * returns 0, or -1 on failure. The piecewise tests hand MqttInfoReply a body as a transfer would
 * deliver it, and look at when parsing happens and which sizes are refused.
 */
#include "cloud/mqtt_info.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud/json_text.h"

namespace {

TEST(JsonEscapeTest, EscapesQuotesBackslashesAndControlCharacters) {
    std::string out;
    AppendJsonEscaped(&out, "a\"b\\c\nd\x01");
    EXPECT_EQ(out, "a\\\"b\\\\c\\u000ad\\u0001");
    Json::Value root;
    std::string text = "{\"v\":\"" + out + "\"}";
    ASSERT_TRUE(ParseJsonText(text.data(), text.size(), &root));
    EXPECT_EQ(root["v"].asString(), "a\"b\\c\nd\x01");
}

TEST(LoginBodyTest, EscapesTheTextsAndHasNoBlanks) {
    std::string body;
    ASSERT_TRUE(BuildLoginBody("ann\"x", "p\\w\"", &body));
    EXPECT_EQ(body, "{\"username\":\"ann\\\"x\",\"password\":\"p\\\\w\\\"\"}");
    Json::Value root;
    ASSERT_TRUE(ParseJsonText(body.data(), body.size(), &root));
    EXPECT_EQ(root["password"].asString(), "p\\w\"");
    // body still holds the text of the first call, so the check after this one shows that a
    // refusal also empties it.
    EXPECT_FALSE(BuildLoginBody("ann", std::string(51200, 'x').c_str(), &body));
    EXPECT_TRUE(body.empty());
}

TEST(MqttInfoBodyTest, ListsTheAccountAndEveryDeviceWithBlanks) {
    MqttInfo info;
    info.username = "ann";
    info.password = "p\"w";
    // devtypes and devids are parallel lists: entry i of one belongs to entry i of the other, so
    // "gw" is paired with "A1".
    info.devtypes = {"gw", "can-common"};
    info.devids = {"A1", "B\\2"};
    std::string body;
    ASSERT_TRUE(BuildMqttInfoBody(info, &body));
    EXPECT_EQ(body,
              "{\"username\": \"ann\", \"password\": \"p\\\"w\", \"devices\": ["
              "{\"devtype\": \"gw\", \"devid\": \"A1\"},"
              "{\"devtype\": \"can-common\", \"devid\": \"B\\\\2\"}]}");
}

TEST(MqttInfoBodyTest, RefusesABodyBeyondTheLimit) {
    MqttInfo info;
    info.username = "ann";
    // The password alone is as long as the limit, so the JSON around it is what takes the body
    // over.
    info.password = std::string(kMaxRequestBody, 'x');
    std::string body;
    EXPECT_FALSE(BuildMqttInfoBody(info, &body));
    EXPECT_TRUE(body.empty());
}

int ParseReply(const std::string& text, MqttInfo* info) {
    return ParseMqttInfoReply(text.data(), text.size(), info);
}

TEST(MqttInfoReplyTest, ReadsEveryFieldAtAnyDepth) {
    MqttInfo info;
    // The fields sit one level down, in "data", and the two ports come in different forms: port as
    // a number, sslport as a string.
    ASSERT_EQ(ParseReply(R"({"code":0,"data":{"host":"broker.local","port":1883,
        "sslport":"8883","clientip":"10.0.0.1","uuid":"u-1","token":"secret","owner":"acme"}})",
                         &info),
              0);
    EXPECT_STREQ(info.host, "broker.local");
    EXPECT_EQ(info.port, 1883);
    EXPECT_EQ(info.sslport, 8883);
    // Compares a counted prefix, so it does not depend on a terminator after the address; the uuid
    // and owner checks do the same.
    EXPECT_EQ(std::string(info.clientip, 8), "10.0.0.1");
    EXPECT_EQ(std::string(info.uuid, 3), "u-1");
    EXPECT_EQ(std::string(info.owner, 4), "acme");
    EXPECT_TRUE(info.has_token);
    EXPECT_EQ(info.token, "secret");
}

TEST(MqttInfoReplyTest, PortAsStringOrNumberGivesTheSameValue) {
    // A string port is read by its leading digits, so "1883x" still gives 1883; below, a text with
    // no digits gives 0 and is not an error.
    for (const char* reply : {R"({"port":"1883"})", R"({"port":1883})", R"({"port":"1883x"})"}) {
        MqttInfo info;
        ASSERT_EQ(ParseReply(reply, &info), 0) << reply;
        EXPECT_EQ(info.port, 1883) << reply;
    }
    MqttInfo info;
    ASSERT_EQ(ParseReply(R"({"port":"none"})", &info), 0);
    EXPECT_EQ(info.port, 0);
    ASSERT_EQ(ParseReply(R"({"port":99999999999999})", &info), 0);
    // The number needs more than 32 bits; what it turns into is left open, as long as it is
    // positive.
    EXPECT_GT(info.port, 0);
}

// 255 characters still fit and 300 do not. The refused reply leaves host empty, so a caller never
// connects to a shortened name.
TEST(MqttInfoReplyTest, AHostThatDoesNotFitFailsInsteadOfBeingCut) {
    MqttInfo info;
    std::string long_host(300, 'h');
    EXPECT_EQ(ParseReply("{\"host\":\"" + long_host + "\",\"token\":\"t\"}", &info), -1);
    EXPECT_STREQ(info.host, "");
    std::string fitting_host(255, 'h');
    EXPECT_EQ(ParseReply("{\"host\":\"" + fitting_host + "\"}", &info), 0);
    EXPECT_EQ(std::string(info.host), fitting_host);
}

TEST(MqttInfoReplyTest, BrokenOrOversizedJsonFails) {
    MqttInfo info;
    EXPECT_EQ(ParseReply("{\"host\":\"a\"", &info), -1);
    std::string many = "[";
    // Well-formed JSON is refused too when it holds too many values: 70 numbers in one array fail,
    // though the text is just 141 bytes, shorter than the 255-character host accepted above.
    for (int i = 0; i < 70; ++i) {
        many += (i ? ",1" : "1");
    }
    EXPECT_EQ(ParseReply(many + "]", &info), -1);
    // A key at the very end has no value to take.
    EXPECT_EQ(ParseReply("[\"host\"]", &info), 0);
    EXPECT_STREQ(info.host, "");
}

class MqttInfoPiecesTest : public ::testing::Test {
protected:
    // Passes one piece on: offset is the number of body bytes before it, content_length is 0 when
    // the reply is chunked, and last marks the end of the transfer.
    int Feed(const std::string& piece, uint32_t offset, int32_t content_length, bool last) {
        return reply_.OnPiece(piece.data(), piece.size(), offset, content_length, last);
    }
    MqttInfo info_;
    // Fills info_ through the pointer, so info_ is declared first and outlives it.
    MqttInfoReply reply_{&info_};
};

TEST_F(MqttInfoPiecesTest, ContentLengthReplyInTwoPiecesIsParsedOnceAtTheEnd) {
    std::string text = R"({"host":"b","port":1883,"token":"t"})";
    int32_t total = static_cast<int32_t>(text.size());
    EXPECT_EQ(Feed(text.substr(0, 10), 0, total, false), 0);
    EXPECT_FALSE(reply_.parsed());
    EXPECT_STREQ(info_.host, "");
    EXPECT_EQ(Feed(text.substr(10), 10, total, true), 0);
    EXPECT_TRUE(reply_.parsed());
    EXPECT_STREQ(info_.host, "b");
    EXPECT_EQ(info_.port, 1883);
}

// The offsets add up the pieces before: 11 bytes, then 11 + 16 = 27, then 27 + 4 = 31. The cuts
// fall inside "broker" and "1883", and the empty last piece is what sets off the parsing.
TEST_F(MqttInfoPiecesTest, ChunkedReplyInSeveralPiecesIsParsedWhenTheLastArrives) {
    EXPECT_EQ(Feed(R"({"host":"br)", 0, 0, false), 0);
    EXPECT_EQ(Feed(R"(oker","port":"18)", 11, 0, false), 0);
    EXPECT_EQ(Feed(R"(83"})", 27, 0, false), 0);
    EXPECT_FALSE(reply_.parsed());
    EXPECT_EQ(Feed("", 31, 0, true), 0);
    EXPECT_TRUE(reply_.parsed());
    EXPECT_STREQ(info_.host, "broker");
    EXPECT_EQ(info_.port, 1883);
}

TEST_F(MqttInfoPiecesTest, BytesBeyondTheContentLengthAreDropped) {
    std::string text = R"({"host":"b"})";
    std::string extra(100000, 'x');
    // The body is 12 bytes; the 100000 behind it would spoil the JSON and pass the size limit if
    // they were kept.
    EXPECT_EQ(Feed(text + extra, 0, static_cast<int32_t>(text.size()), true), 0);
    EXPECT_STREQ(info_.host, "b");
}

// 40001 bytes are accepted and 80001 are not. After a refusal, a piece at offset 0 begins a new
// reply on the same object.
TEST_F(MqttInfoPiecesTest, AReplyLargerThanTheLimitIsRefused) {
    std::string piece(40000, ' ');
    EXPECT_EQ(Feed("{" + piece, 0, 0, false), 0);
    EXPECT_EQ(Feed(piece, 40001, 0, false), -1);
    // A Content-Length beyond the limit is refused as soon as the limit is passed.
    EXPECT_EQ(Feed("{" + piece, 0, 200000, false), 0);
    EXPECT_EQ(Feed(piece, 40001, 200000, false), -1);
}

// Only 12 of the 5000 announced bytes come and no piece is marked last, so the complete JSON is
// left unparsed.
TEST_F(MqttInfoPiecesTest, AContentLengthNeverReachedParsesNothing) {
    EXPECT_EQ(Feed(R"({"host":"b"})", 0, 5000, false), 0);
    EXPECT_FALSE(reply_.parsed());
    EXPECT_STREQ(info_.host, "");
}

TEST(MqttInfoResetTest, ForgetsRequestAndReply) {
    MqttInfo info;
    info.password = "pw";
    info.devids = {"a"};
    ASSERT_EQ(ParseReply(R"({"host":"b","token":"t"})", &info), 0);
    info.Reset();
    EXPECT_TRUE(info.password.empty());
    EXPECT_TRUE(info.devids.empty());
    EXPECT_TRUE(info.token.empty());
    EXPECT_FALSE(info.has_token);
    EXPECT_STREQ(info.host, "");
}

}  // namespace
