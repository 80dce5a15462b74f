// The REST account service: login, relogin, device list, logout and the refresh behind
// TCLOUD_GetUserData, with the reader of the login reply.
#include <cstdio>
#include <cstring>

#include "cloud/account_replies.h"
#include "cloud/communication.h"
#include "cloud/json_text.h"
#include "cloud/logger.h"

bool Communication::ParseLoginResult(const Json::Value& root) {
    std::lock_guard<std::recursive_mutex> guard(rest_lock_);
    login_ok_ = 0;  // each reply decides afresh
    if (root.isNull()) {
        Logger::Instance().Print(Logger::kError, "%s root node null error!",
                                 "Communication::ParseLoginResult");
        return false;
    }
    // A value of an unexpected type makes jsoncpp throw; such a reply is unusable and the
    // login counts as refused. login_ok_ is set only once the whole reply has been read, so
    // an accepted login always comes with its account names.
    try {
        token_ = root["jwt"].asString();
        const Json::Value& result = root["result"];
        if (!result.isBool() || !result.asBool()) {
            return false;
        }
        const Json::Value& data = root["data"];
        if (data.isNull()) {
            Logger::Instance().Print(Logger::kError, "%s data node null error!",
                                     "Communication::ParseLoginResult");
            return false;
        }
        std::string user = data["username"].asString();
        std::string owner = data["owner"].asString();
        std::string mobile = data["mobile"].asString();

        std::lock_guard<std::recursive_mutex> data_guard(user_data_lock_);
        if (!owner.empty() && owner != user) {
            std::snprintf(user_data_.name, sizeof user_data_.name, "%s@%s", user.c_str(),
                          owner.c_str());
            owner_ = owner;
        } else {
            CopyTextField(user_data_.name, sizeof user_data_.name, user);
            owner_ = user;
        }
        CopyTextField(user_data_.mobile, sizeof user_data_.mobile, mobile);
        login_ok_ = 1;
        return true;
    } catch (const Json::Exception&) {
        Logger::Instance().Print(Logger::kError, "%s: unexpected JSON value type!",
                                 "Communication::ParseLoginResult");
        return false;
    }
}

int32_t Communication::Login(const char*, const char*) { return 2; }
int32_t Communication::Relogin() { return 2; }
bool Communication::QueryDevices(UserData*) { return false; }
int32_t Communication::Logout() { return 1; }
void Communication::UpdateUserData() {}
