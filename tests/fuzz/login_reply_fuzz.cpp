// The login reply: the JSON text as the REST service sends it, parsed and read into what the
// session takes from it (token, login result, account names for the user-data record). The
// session takes the token out of the text with jsmn before jsoncpp parses the rest: whatever
// the text, that reads the same reply as jsoncpp reading the token itself.
#include <cstring>
#include <string>

#include "cloud/account_replies.h"
#include "cloud/json_text.h"
#include "fuzz_target.h"
#include "log_text_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Json::Value root;
    if (!ParseJsonText(reinterpret_cast<const char*>(data), size, &root)) {
        return 0;
    }
    // Whatever the reply holds, nothing escapes, and an accepted login comes with its account.
    LoginReply login;
    bool accepted = ParseLoginResult(root, &login);
    FUZZ_CHECK(accepted == login.accepted);
    FUZZ_CHECK(!accepted || login.unusable == nullptr);
    FUZZ_CHECK(accepted || login.name[0] == '\0');
    // The fields are C texts: a user name with a zero in it counts up to that zero.
    if (accepted && root["data"]["username"].asString().c_str()[0] != '\0') {
        FUZZ_CHECK(login.name[0] != '\0');
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    std::string token;
    bool taken = TakeStringMember(&text[0], text.size(), "jwt", &token);
    FUZZ_CHECK(text.size() == size);
    FUZZ_CHECK(taken || token.empty());
    Json::Value blanked;
    FUZZ_CHECK(ParseJsonText(text.data(), text.size(), &blanked));
    FUZZ_CHECK(!taken || blanked["jwt"].asString().find_first_not_of(' ') == std::string::npos);
    LoginReply via_jsmn;
    FUZZ_CHECK(ParseLoginResult(blanked, &via_jsmn, taken ? &token : nullptr) == accepted);
    FUZZ_CHECK(via_jsmn.token_read == login.token_read);
    FUZZ_CHECK(via_jsmn.token == login.token);
    FUZZ_CHECK(via_jsmn.owner == login.owner);
    FUZZ_CHECK(std::memcmp(via_jsmn.name, login.name, sizeof login.name) == 0);

    // What of the reply reaches cloud.log stays within its line.
    fuzz::CheckLogText(std::string(reinterpret_cast<const char*>(data), size));
    fuzz::CheckLogText(std::string(login.name, strnlen(login.name, sizeof login.name)));
    fuzz::CheckLogText(login.owner);
    return 0;
}

namespace fuzz {

void WriteSeeds(SeedWriter& out) {
    out.Add("accepted", std::string(R"({"result": true, "message": "ok", "jwt": "eyJhbGciOi.x.y",
        "data": {"username": "demo", "owner": "demo", "mobile": "+10000000000"}})"));
    out.Add("owner_differs", std::string(R"({"result":true,"jwt":"t","data":{"username":"ann",
        "owner":"acme","mobile":""}})"));
    out.Add("refused",
            std::string(R"({"result": false, "message": "invalid user name or password"})"));
    out.Add("no_data", std::string(R"({"result": true, "message": "ok", "jwt": "t"})"));
    out.Add("result_number",
            std::string(R"({"result": 1, "jwt": "t", "data": {"username": "u"}})"));
    out.Add("token_escaped", std::string(R"({"result": true, "jwt": "a\/b\"c\u00e9\ud83d\ude00",
        "data": {"username": "demo", "jwt": "inner"}})"));
    out.Add("token_twice", std::string(R"({"jwt": "first", "result": true, "j\u0077t": "last",
        "data": {"username": "demo"}})"));
    out.Add("token_in_comment", std::string(R"({"result": true, "jwt": "real" /* , "jwt": "x" */,
        "data": {"username": "demo"}})"));
    out.Add("name_with_controls", std::string("{\"result\": true, \"jwt\": \"t\", \"data\": "
                                              "{\"username\": \"a\\r\\nb\\u007f\", \"owner\": "
                                              "\"\xed\xa0\x80\\u2029\"}}"));
    out.Add("wrong_types", std::string(R"({"result": true, "jwt": [1], "data": {"username": {},
        "owner": 5, "mobile": true}})"));
}

}  // namespace fuzz
