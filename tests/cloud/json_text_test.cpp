// The texts that hold secrets: wiped whole, replaced and grown without leaving a copy, and the
// session token taken out of a login reply before jsoncpp parses it.
#include "cloud/json_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cloud/account_replies.h"

namespace {

// A text shortened in place keeps the rest of the longer one behind its end, in its buffer.
TEST(SecretTextTest, WipeTextZeroesTheWholeBufferAndKeepsIt) {
    std::string text(100, 's');
    text.resize(10);
    const char* buffer = text.data();
    size_t capacity = text.capacity();
    WipeText(&text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer);
    ASSERT_EQ(text.capacity(), capacity);
    EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0'));
}

TEST(SecretTextTest, ReplacedAndAppendedTextsHoldExactlyWhatWasGiven) {
    std::string text = "old-secret";
    SetSecretText(&text, std::string("a longer new secret than the old one"));
    EXPECT_EQ(text, "a longer new secret than the old one");
    SetSecretText(&text, "abc", 3);
    EXPECT_EQ(text, "abc");

    // Pieces of every size across many growths, as a reply without a length arrives.
    std::string grown;
    std::string expected;
    for (size_t piece = 1; piece < 300; piece += 7) {
        std::string bytes(piece, static_cast<char>('a' + piece % 26));
        AppendSecretText(&grown, bytes.data(), bytes.size());
        expected += bytes;
    }
    EXPECT_EQ(grown, expected);
    AppendSecretText(&grown, nullptr, 0);
    EXPECT_EQ(grown, expected);
}

// Each case: a reply, whether its "jwt" is taken, and what is taken. Where it is taken, the
// text left reads "jwt" as blanks and every other member as before; where it is not, the text
// is unchanged.
TEST(TakeStringMemberTest, TakesTheTokenAsJsoncppWouldReadItAndBlanksIt) {
    struct Case {
        const char* text;
        bool taken;
        const char* token;
    } cases[] = {
        {R"({"result":true,"jwt":"eyJ.abc.def","data":{"username":"ann"}})", true, "eyJ.abc.def"},
        {R"({"jwt":"a\/b\"c\\d\n\u00e9\ud83d\ude00"})", true,
         "a/b\"c\\d\n\xc3\xa9\xf0\x9f\x98\x80"},
        {R"({"jwt":""})", true, ""},
        // The last of a name counts, written plainly or escaped, as a reader keeps it.
        {R"({"jwt":"first","j\u0077t":"last"})", true, "last"},
        {R"({"jwt":"first","jwt":7})", false, ""},
        // Only the root's own member.
        {R"({"data":{"jwt":"inner"},"result":true})", false, ""},
        {R"({"jwt":{"a":"b"}})", false, ""},
        {R"({"jwt":null})", false, ""},
        {R"(["jwt","x"])", false, ""},
        {R"({"jwt":"\ud800"})", false, ""},
        // Comments, which only jsoncpp skips: the text is left to it.
        {R"({"jwt":"real" /* ,"jwt":"fake" */})", false, ""},
        {R"({"jwt":"unterminated)", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        std::string token = "left over";
        EXPECT_EQ(TakeStringMember(&text[0], text.size(), "jwt", &token), c.taken) << c.text;
        EXPECT_EQ(token, c.token) << c.text;
        if (!c.taken) {
            EXPECT_EQ(text, c.text);
            continue;
        }
        Json::Value before;
        Json::Value after;
        ASSERT_TRUE(ParseJsonText(c.text, std::strlen(c.text), &before)) << c.text;
        ASSERT_TRUE(ParseJsonText(text.data(), text.size(), &after)) << text;
        EXPECT_EQ(after["jwt"].asString().find_first_not_of(' '), std::string::npos) << text;
        after["jwt"] = before["jwt"];
        EXPECT_EQ(after, before) << text;
    }
}

// The session's way (token taken, then parsed) gives the reply that jsoncpp alone gives.
TEST(TakeStringMemberTest, TheLoginReplyReadsTheSameEitherWay) {
    const std::string reply =
        R"({"result":true,"jwt":"T0K\/1","data":{"username":"ann","owner":"acme"}})";
    Json::Value root;
    ASSERT_TRUE(ParseJsonText(reply.data(), reply.size(), &root));
    LoginReply plain;
    ASSERT_TRUE(ParseLoginResult(root, &plain));

    std::string text = reply;
    std::string token;
    ASSERT_TRUE(TakeStringMember(&text[0], text.size(), "jwt", &token));
    EXPECT_EQ(text.find("T0K"), std::string::npos);
    Json::Value blanked;
    ASSERT_TRUE(ParseJsonText(text.data(), text.size(), &blanked));
    LoginReply taken;
    ASSERT_TRUE(ParseLoginResult(blanked, &taken, &token));
    EXPECT_EQ(taken.token, "T0K/1");
    EXPECT_EQ(taken.token, plain.token);
    EXPECT_TRUE(taken.token_read);
    EXPECT_STREQ(taken.name, plain.name);
    EXPECT_EQ(taken.owner, plain.owner);
}

}  // namespace
