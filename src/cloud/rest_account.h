// The account at the REST service: the server settings, the login and its session token, the
// device list in the user-data record, the logout. Each exchange collects its reply on the
// requesting thread and holds no lock while it waits for the service, so a host's refresh never
// waits for the service thread's relogin (or the other way round); the session texts (token,
// user name, password, owner) are guarded by the REST lock, the record by the user-data lock,
// the server settings by the settings lock, each taken for a copy in or out only.
//
// Locks, in this order: rest_lock_, then user_data_lock_ or settings_lock_.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "cloud/settings.h"
#include "tarncloud.h"

struct ConnectCause;
struct LoginReply;
struct MqttInfo;

class RestAccount {
public:
    // config and reporter (where the requests' diagnostics go; null: standard output) outlive
    // the account (Communication owns them).
    explicit RestAccount(const ConfigSettings& config, const iot_reporter* reporter = nullptr);
    RestAccount(const RestAccount&) = delete;
    RestAccount& operator=(const RestAccount&) = delete;

    // What a device-list reply that cannot be used (the request failed, a status other than
    // 200, no "data" list) does to the list it was to replace. A new session takes the reply
    // as it is (an unusable one empties the list); a relogin within a running session keeps
    // the list it had and logs why, so that one bad reply does not take the account's devices
    // away until the next relogin.
    enum class ListRefresh { kReplace, kKeepUnlessUsable };

    // ---- server settings ----
    // Keeps the low 16 bits of each port; takes effect at the next request.
    void SetServerInfo(const char* rest_host, uint32_t rest_port, const char* mqtt_host,
                       uint32_t mqtt_port);
    // A copy taken under the settings lock: every request reads the server settings through it.
    ServerSettings Settings() const;

    // ---- the REST exchanges ----
    // TARN_CONNECT_OK, _LOGIN_FAILED (no usable answer of the service's) or _LOGIN_REFUSED
    // (refused, or its reply unusable); *cause (optional) receives why. On success the device
    // list is queried too. stop (optional): set by another thread, it ends the exchanges.
    int32_t Login(const char* user_name, const char* password, ConnectCause* cause = nullptr,
                  ListRefresh list = ListRefresh::kReplace,
                  const std::atomic<int32_t>* stop = nullptr);
    // Logs in again with the stored account; keeps the device list on an unusable reply.
    int32_t Relogin(const std::atomic<int32_t>* stop = nullptr);
    // True when the device list request succeeded with status 200 and its reply held a device
    // list. record is written under the user-data lock, as list says.
    bool QueryDevices(UserData* record, ListRefresh list = ListRefresh::kReplace,
                      const std::atomic<int32_t>* stop = nullptr);
    // 0 success, 1 failure.
    int32_t Logout();
    // Wipes the session token and the password, which the session keeps for its requests and
    // relogins while it runs: at its end, after the logout.
    void WipeSecrets();
    // Wipes the password alone: after a connect that failed, with no session to relogin.
    void WipePassword();
    // Refreshes the status fields of the stored entries from a new device-list query.
    void UpdateUserData();

    // ---- the account as the session needs it ----
    // The record handed to the host; its address never changes.
    UserData* GetUserData() { return &user_data_; }
    // Copies the entry whose index equals device_index under the user-data lock, so that a
    // concurrent refresh is never seen half-written. False when there is none.
    bool CopyDeviceEntry(uint32_t device_index, DeviceEntry* out) const;
    uint32_t DeviceCount() const;
    // The credential request's account and devices (entry order) into *info.
    void FillCredentialRequest(MqttInfo* info) const;
    // The account name the login gave (the MQTT client id's) and the broker user (its owner).
    std::string UserName() const;
    std::string Owner() const;

private:
    // The tests' way to the steps below and to the state (tests/support/communication_probe.h).
    friend class CommunicationProbe;

    int32_t ExchangeLogin(const char* user_name, const char* password, ConnectCause* cause,
                          const std::atomic<int32_t>* stop);
    // "jwt=" and the session token, the cookie of the requests after the login.
    std::string SessionCookie() const;
    // Takes an accepted or refused reply into the session: token, login result, account names.
    void TakeLoginReply(const LoginReply& reply);

    const ConfigSettings& config_;
    const iot_reporter* reporter_;

    mutable std::mutex settings_lock_;  // guards the four server settings
    ServerSettings server_;

    mutable std::mutex rest_lock_;
    std::string token_;
    int32_t login_ok_ = 0;
    std::string owner_;
    std::string user_name_;
    std::string password_;

    mutable std::recursive_mutex user_data_lock_;
    UserData user_data_{};
};
