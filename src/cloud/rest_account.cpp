// The REST account service: login, relogin, device list, logout and the refresh behind
// TCLOUD_GetUserData.
//
// Each exchange collects its reply in a record of its own that lives on the requesting
// thread's stack, so a device-list query from the host and one from the service thread never
// mix their pieces. Replies are parsed once the piece marked last has arrived, which is the
// same moment for a Content-Length reply and for a chunked one.
#include "cloud/rest_account.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cloud/account_replies.h"
#include "cloud/connect_cause.h"
#include "cloud/json_text.h"
#include "cloud/mqtt_info.h"
#include "cloud/service_request.h"
#include "iot/iot_http.h"
#include "log/logger.h"

namespace {

constexpr int32_t kAbortParse = -42;
// A logout's bound: with the rest of a disconnect it stays within 20 s.
constexpr uint32_t kLogoutMs = 7000;
// Far above any account's reply; keeps a server that never stops sending from taking memory.
constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;

// Appends one body piece to reply; false when the reply outgrows kMaxReplyBytes. A reply may
// carry the session token: its buffer is sized for the announced length before the first
// piece goes in, and one without a length grows without leaving copies behind.
bool Accumulate(std::string* reply, const iot_http_request* request) {
    if (request->body_offset == 0) {
        WipeText(reply);
        if (request->content_length > 0) {
            reply->reserve(std::min(static_cast<size_t>(request->content_length), kMaxReplyBytes));
        }
    }
    if (request->body_data == nullptr || request->body_len == 0) {
        return true;
    }
    if (reply->size() + request->body_len > kMaxReplyBytes) {
        return false;
    }
    AppendSecretText(reply, reinterpret_cast<const char*>(request->body_data), request->body_len);
    return true;
}

// The host reads the user-data record without a lock, through the address TCLOUD_GetUserData
// hands out: a field is written only when its content changes, so that a relogin that brings
// the same account and list writes nothing under a reader.
template <size_t Width>
void StoreIfChanged(char (&field)[Width], const char (&staged)[Width]) {
    if (std::memcmp(field, staged, Width) != 0) {
        std::memcpy(field, staged, Width);
    }
}

// Each exchange's reply is wiped when the exchange ends, however it ends.
struct LoginExchange {
    ~LoginExchange() { WipeText(&reply); }
    std::string reply;
    const char* refused = nullptr;  // why the reply was refused: "too large", "not JSON"
    bool parsed = false;            // login holds what the JSON reply said
    LoginReply login;
};

struct QueryExchange {
    ~QueryExchange() { WipeText(&reply); }
    std::unique_ptr<UserData> parsed;  // the device list as the reply gave it
    bool have_result = false;          // the reply was JSON and was parsed into parsed
    bool usable = false;               // ... and it held a device list
    std::string reply;
};

struct LogoutExchange {
    ~LogoutExchange() { WipeText(&reply); }
    std::string reply;
};

int32_t LoginOnBody(iot_http_request* request) {
    LoginExchange* exchange = static_cast<LoginExchange*>(request->user_data);
    if (!Accumulate(&exchange->reply, request)) {
        Logger::Instance().Print(Logger::kError, "%s: reply too large!", "login_on_body");
        WipeText(&exchange->reply);
        exchange->refused = "too large";
        return kAbortParse;
    }
    if (!request->body_last) {
        return 0;
    }
    // The token is read with jsmn, which only points into the reply, and blanked there before
    // jsoncpp parses the rest: jsoncpp's own copies of it could not be wiped.
    std::string token;
    bool taken = TakeStringMember(&exchange->reply[0], exchange->reply.size(), "jwt", &token);
    Json::Value root;
    bool parsed = ParseJsonText(exchange->reply.data(), exchange->reply.size(), &root);
    WipeText(&exchange->reply);
    if (!parsed) {
        WipeText(&token);
        Logger::Instance().Print(Logger::kError, "%s: failed to parse json text!", "login_on_body");
        exchange->refused = "not JSON";
        return kAbortParse;
    }
    ParseLoginResult(root, &exchange->login, taken ? &token : nullptr);
    WipeText(&token);
    exchange->parsed = true;
    return 0;
}

int32_t QueryDevicesOnBody(iot_http_request* request) {
    QueryExchange* exchange = static_cast<QueryExchange*>(request->user_data);
    if (!Accumulate(&exchange->reply, request)) {
        Logger::Instance().Print(Logger::kError, "%s: reply too large!", "query_devices_on_body");
        return kAbortParse;
    }
    if (!request->body_last) {
        return 0;
    }
    Logger::Instance().Print(Logger::kInfo, "%s: %s", "query_devices_on_body",
                             exchange->reply.c_str());
    Json::Value root;
    if (!ParseJsonText(exchange->reply.data(), exchange->reply.size(), &root)) {
        Logger::Instance().Print(Logger::kError, "%s: failed to parse json text!",
                                 "query_devices_on_body");
        return kAbortParse;
    }
    WipeText(&exchange->reply);
    exchange->usable = ParseDevicesQueryResult(root, exchange->parsed.get());
    exchange->have_result = true;
    return 0;
}

int32_t LogoutOnBody(iot_http_request* request) {
    LogoutExchange* exchange = static_cast<LogoutExchange*>(request->user_data);
    if (!Accumulate(&exchange->reply, request)) {
        return 0;  // the reply is only logged; a huge one is simply not
    }
    if (request->body_last) {
        Logger::Instance().Print(Logger::kInfo, "%s: %s", "logout_on_body",
                                 exchange->reply.c_str());
        WipeText(&exchange->reply);
    }
    return 0;
}

}  // namespace

RestAccount::RestAccount(const ConfigSettings& config, const iot_reporter* reporter)
    : config_(config), reporter_(reporter) {
    std::memset(&user_data_, 0, sizeof user_data_);
    std::strncpy(user_data_.version, TARN_LIBRARY_VERSION, sizeof user_data_.version - 1);
}

void RestAccount::SetServerInfo(const char* rest_host, uint32_t rest_port, const char* mqtt_host,
                                uint32_t mqtt_port) {
    std::lock_guard<std::mutex> guard(settings_lock_);
    server_.rest_host = rest_host != nullptr ? rest_host : "";
    server_.rest_port = static_cast<uint16_t>(rest_port & 0xFFFFU);
    server_.mqtt_host = mqtt_host != nullptr ? mqtt_host : "";
    server_.mqtt_port = static_cast<uint16_t>(mqtt_port & 0xFFFFU);
}

ServerSettings RestAccount::Settings() const {
    std::lock_guard<std::mutex> guard(settings_lock_);
    return server_;
}

bool RestAccount::CopyDeviceEntry(uint32_t device_index, DeviceEntry* out) const {
    std::lock_guard<std::recursive_mutex> guard(user_data_lock_);
    uint32_t count = std::min<uint32_t>(user_data_.device_count, TARN_MAX_DEVICES);
    for (uint32_t i = 0; i < count; ++i) {
        if (user_data_.devices[i].index == device_index) {
            if (out != nullptr) {
                std::memcpy(out, &user_data_.devices[i], sizeof *out);
            }
            return true;
        }
    }
    return false;
}

uint32_t RestAccount::DeviceCount() const {
    std::lock_guard<std::recursive_mutex> guard(user_data_lock_);
    return user_data_.device_count;
}

void RestAccount::FillCredentialRequest(MqttInfo* info) const {
    {
        std::lock_guard<std::mutex> rest_guard(rest_lock_);
        info->username = user_name_;
        SetSecretText(&info->password, password_);
    }
    std::lock_guard<std::recursive_mutex> guard(user_data_lock_);
    uint32_t count = std::min<uint32_t>(user_data_.device_count, TARN_MAX_DEVICES);
    info->device_count = static_cast<int32_t>(count);
    info->devids.clear();
    info->devtypes.clear();
    for (uint32_t i = 0; i < count; ++i) {
        const DeviceEntry& entry = user_data_.devices[i];
        info->devids.push_back(FieldText(entry.devid, sizeof entry.devid));
        info->devtypes.push_back(FieldText(entry.devtype, sizeof entry.devtype));
    }
}

std::string RestAccount::UserName() const {
    std::lock_guard<std::mutex> guard(rest_lock_);
    return user_name_;
}

std::string RestAccount::Owner() const {
    std::lock_guard<std::mutex> guard(rest_lock_);
    return owner_;
}

std::string RestAccount::SessionCookie() const {
    static const char kName[] = "jwt=";
    std::string cookie;
    std::lock_guard<std::mutex> guard(rest_lock_);
    cookie.reserve(sizeof kName - 1 + token_.size());  // no regrowth: it holds the token
    cookie.append(kName).append(token_);
    return cookie;
}

void RestAccount::WipeSecrets() {
    std::lock_guard<std::mutex> guard(rest_lock_);
    WipeText(&token_);
    WipeText(&password_);
}

void RestAccount::WipePassword() {
    std::lock_guard<std::mutex> guard(rest_lock_);
    WipeText(&password_);
}

void RestAccount::TakeLoginReply(const LoginReply& reply) {
    std::lock_guard<std::mutex> guard(rest_lock_);
    if (reply.token_read) {
        SetSecretText(&token_, reply.token);
    }
    login_ok_ = reply.accepted ? 1 : 0;  // each reply decides afresh
    if (reply.accepted) {
        owner_ = reply.owner;
        std::lock_guard<std::recursive_mutex> data_guard(user_data_lock_);
        StoreIfChanged(user_data_.name, reply.name);
        StoreIfChanged(user_data_.mobile, reply.mobile);
    }
}

int32_t RestAccount::Login(const char* user_name, const char* password, ConnectCause* cause,
                           ListRefresh list, const std::atomic<int32_t>* stop) {
    Logger::Instance().Print(Logger::kInfo, "%s login...", user_name);
    {
        std::lock_guard<std::mutex> guard(rest_lock_);
        user_name_ = user_name;
        SetSecretText(&password_, password, std::strlen(password));
    }
    ConnectCause unasked;
    int32_t result = ExchangeLogin(user_name, password, cause != nullptr ? cause : &unasked, stop);
    if (result != TARN_CONNECT_OK) {
        return result;
    }
    Logger::Instance().Print(Logger::kInfo, "login success.");
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> data_guard(user_data_lock_);
        name = FieldText(user_data_.name, sizeof user_data_.name);
    }
    {
        std::lock_guard<std::mutex> guard(rest_lock_);
        user_name_ = name;
    }
    QueryDevices(&user_data_, list, stop);
    return TARN_CONNECT_OK;
}

int32_t RestAccount::ExchangeLogin(const char* user_name, const char* password, ConnectCause* cause,
                                   const std::atomic<int32_t>* stop) {
    std::string body;
    if (!BuildLoginBody(user_name, password, &body)) {
        Logger::Instance().Print(Logger::kError, "login request body too long!");
        *cause = ConnectCause(TARN_CAUSE_AT_REST, TARN_CAUSE_LOCAL);
        return TARN_CONNECT_LOGIN_FAILED;
    }

    ServerSettings settings = Settings();
    LoginExchange exchange;
    iot_http_request request = ServiceRequest(ServiceEndpoint::kRest, settings, config_, reporter_,
                                              "/v1/auth/login", nullptr, LoginOnBody, &exchange);

    request.stop = stop;
    ConnectCause transport;
    int32_t status = SendRequest(&request, body.data(), static_cast<uint32_t>(body.size()),
                                 "application/json", TARN_CAUSE_AT_REST, &transport);
    WipeText(&body);
    WipeText(&exchange.reply);
    WipeReplyCookie(&request);
    if (exchange.parsed) {
        TakeLoginReply(exchange.login);
        WipeText(&exchange.login.token);
    } else {
        std::lock_guard<std::mutex> guard(rest_lock_);
        login_ok_ = 0;
    }
    const bool accepted = exchange.parsed && exchange.login.accepted;

    // The service answers a login with its JSON reply, refusals with 401 or 403 too; any other
    // status comes from something else (another server or port, a proxy) whatever its body.
    int32_t http_status = request.status_code;
    bool service_status = http_status == 200 || http_status == 401 || http_status == 403;
    int32_t transport_status = 0;  // the status the log line gives, for a transport failure
    if (status != IOT_OK && exchange.refused == nullptr && (http_status == 0 || service_status)) {
        *cause = transport;
        transport_status = status;
    } else if (!service_status) {
        *cause = ConnectCause(TARN_CAUSE_AT_REST, TARN_CAUSE_HTTP_STATUS,
                              static_cast<uint32_t>(http_status) & 0xFFFFU);
    } else if (exchange.refused != nullptr) {
        *cause = ConnectCause(TARN_CAUSE_AT_REST, TARN_CAUSE_BAD_REPLY, 0, exchange.refused);
    } else if (!accepted) {
        *cause =
            exchange.login.unusable != nullptr
                ? ConnectCause(TARN_CAUSE_AT_REST, TARN_CAUSE_BAD_REPLY, 0, exchange.login.unusable)
                : ConnectCause(TARN_CAUSE_AT_REST, TARN_CAUSE_LOGIN_REFUSED, 0,
                               "HTTP status " + std::to_string(http_status));
    } else {
        return TARN_CONNECT_OK;
    }
    LogCause("login", settings.rest_host, settings.rest_port, transport_status, *cause);
    // A refusal, or a whole reply of the service's that does not serve, is a refused login; a
    // login that got no usable answer of the service's failed.
    return status == IOT_OK && service_status ? TARN_CONNECT_LOGIN_REFUSED
                                              : TARN_CONNECT_LOGIN_FAILED;
}

int32_t RestAccount::Relogin(const std::atomic<int32_t>* stop) {
    Logger::Instance().Print(Logger::kInfo, "relogin...");
    // Login replaces both members: it gets copies.
    std::string user_name;
    std::string password;
    {
        std::lock_guard<std::mutex> guard(rest_lock_);
        user_name = user_name_;
        password = password_;
    }
    int32_t result =
        Login(user_name.c_str(), password.c_str(), nullptr, ListRefresh::kKeepUnlessUsable, stop);
    WipeText(&password);
    return result;
}

bool RestAccount::QueryDevices(UserData* record, ListRefresh list,
                               const std::atomic<int32_t>* stop) {
    Logger::Instance().Print(Logger::kInfo, "Query devices ...");

    QueryExchange exchange;
    // The parser empties the device list before it fills it, and only the list is copied
    // back: the scratch record starts zeroed, without a copy of the stored one.
    exchange.parsed.reset(new UserData());
    std::string cookie = SessionCookie();
    ServerSettings settings = Settings();
    iot_http_request request =
        ServiceRequest(ServiceEndpoint::kRest, settings, config_, reporter_, "/v1/devices",
                       cookie.c_str(), QueryDevicesOnBody, &exchange);
    request.stop = stop;
    int32_t status = iot_http_send(&request, nullptr, 0, nullptr);
    WipeText(&cookie);
    WipeReplyCookie(&request);

    bool usable = status == IOT_OK && request.status_code == 200 && exchange.usable;
    // One copy under the lock: a reader on another thread sees the old list or the new one,
    // never a half-written entry.
    std::lock_guard<std::recursive_mutex> data_guard(user_data_lock_);
    if (!usable && list == ListRefresh::kKeepUnlessUsable) {
        unsigned kept = record->device_count;
        if (status != IOT_OK) {
            Logger::Instance().Print(
                Logger::kError, "Query devices failed, ret=%d (%s): the %u listed devices are kept",
                status, iot_status_name(status), kept);
        } else if (request.status_code != 200) {
            Logger::Instance().Print(
                Logger::kError, "Query devices refused, status %d: the %u listed devices are kept",
                request.status_code, kept);
        } else {
            Logger::Instance().Print(
                Logger::kError, "Query devices gave no device list: the %u listed devices are kept",
                kept);
        }
        return false;
    }
    // As the name and mobile: an unchanged list is not written again under a reader.
    if (exchange.have_result &&
        (record->device_count != exchange.parsed->device_count ||
         std::memcmp(record->devices, exchange.parsed->devices, sizeof record->devices) != 0)) {
        record->device_count = exchange.parsed->device_count;
        std::memcpy(record->devices, exchange.parsed->devices, sizeof record->devices);
    }
    return usable;
}

int32_t RestAccount::Logout() {
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> data_guard(user_data_lock_);
        name = FieldText(user_data_.name, sizeof user_data_.name);
    }
    Logger::Instance().Print(Logger::kInfo, "%s logout...", name.c_str());

    LogoutExchange exchange;
    std::string cookie = SessionCookie();
    ServerSettings settings = Settings();
    iot_http_request request =
        ServiceRequest(ServiceEndpoint::kRest, settings, config_, reporter_, "/v1/auth/logout",
                       cookie.c_str(), LogoutOnBody, &exchange);
    // A logout is the last word of a session being taken down: it may not hold the host long.
    request.timeout_ms = kLogoutMs;
    int32_t status = iot_http_send(&request, nullptr, 0, nullptr);
    WipeText(&cookie);
    WipeReplyCookie(&request);
    return status != IOT_OK || request.status_code != 200 ? 1 : 0;
}

void RestAccount::UpdateUserData() {
    std::unique_ptr<UserData> fresh(new UserData);
    std::memset(fresh.get(), 0, sizeof *fresh);
    if (!QueryDevices(fresh.get())) {
        return;
    }
    std::lock_guard<std::recursive_mutex> data_guard(user_data_lock_);
    MergeDeviceStatus(*fresh, &user_data_);
}
