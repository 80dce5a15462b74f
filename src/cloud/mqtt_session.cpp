// The MQTT session's life: the client record, the service thread that reads the connection and
// makes a new one when it is lost, and the operations host threads start and wait for.
#include "cloud/mqtt_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include "cloud/connect_cause.h"
#include "cloud/json_text.h"
#include "cloud/rest_account.h"
#include "iot/iot_socket.h"
#include "iot/mqtt_client.h"
#include "log/logger.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kPacketTimeoutMs = 15000;
constexpr uint32_t kCommandTimeoutMs = 3000;
constexpr uint32_t kLoopPauseMs = 10;
// How long a host thread waits for its operations beyond their own deadline, in case the
// service thread is slow to settle them.
constexpr uint32_t kSettleMarginMs = 2000;
// How long a host thread watches for its acknowledgement before it sleeps on the wait.
constexpr uint64_t kSpinMicros = 200;
constexpr uint32_t kFirstMissingRetryMs = 1000;
constexpr uint32_t kLongestMissingRetryMs = 128000;

uint64_t NowMs() { return platform::NowMicros() / 1000; }

void OnMqttDisconnected(tarn_iot_mqtt_client*, void*) {
    Logger::Instance().Print(Logger::kInfo, "mqtt disconnected callback.");
}

// Sleeps pause_ms in steps of at most one loop pause, so that a stop request is seen within one
// step; ends early once pause_ms have passed on the replaceable clock (a test moves it ahead).
void SleepUnlessStopped(const std::atomic<int32_t>& stop_requested, uint64_t pause_ms) {
    const uint64_t due_ms = NowMs() + pause_ms;
    while (stop_requested == 0 && NowMs() < due_ms) {
        uint64_t left = due_ms - NowMs();
        platform::SleepMillis(static_cast<uint32_t>(left < kLoopPauseMs ? left : kLoopPauseMs));
    }
}

// A filter's outcome from its operation's ticket status and the SUBACK's code for it.
iot_status FilterOutcome(iot_status ticket_status, size_t index, const uint8_t* codes,
                         size_t code_count) {
    if (ticket_status != IOT_E_FAIL || code_count == 0) {
        return ticket_status;
    }
    return index < code_count && codes[index] != MQTT_SUBACK_FAILURE ? IOT_OK : IOT_E_FAIL;
}

}  // namespace

void MqttSession::ClientDeleter::operator()(tarn_iot_mqtt_client* client) const {
    // Releases the transport context an initialisation or a connection left behind.
    tarn_iot_mqtt_destroy(client);
    delete client;
}

// About 1 MiB with both packet buffers: on the heap, zero-filled. It is initialised once with a
// transport that never connects: every connection is made apart and handed to it.
MqttSession::MqttSession(const ConfigSettings& config, RestAccount& account,
                         const iot_reporter* reporter)
    : config_(config), account_(account), reporter_(reporter), client_(new tarn_iot_mqtt_client()) {
    mqtt_info_.Reset();
    iot_network unused{};
    iot_socket_network_init(&unused, "", 1, kLoopPauseMs);
    unused.reporter = reporter_;
    tarn_iot_mqtt_init_params params = tarn_iot_mqtt_init_params_default;
    params.auto_reconnect = 0;
    params.packet_timeout_ms = kPacketTimeoutMs;
    params.command_timeout_ms = kCommandTimeoutMs;
    params.disconnect_handler = OnMqttDisconnected;
    params.network = &unused;
    params.reporter = reporter_;
    tarn_iot_mqtt_init(client_.get(), &params);
    if (unused.context != nullptr) {
        unused.ops.destroy(&unused);
    }
}

MqttSession::~MqttSession() {
    stop_requested_ = 1;
    if (platform::ProcessExiting()) {
        // The system has already ended every other thread, possibly inside a lock or a
        // client call: nothing may wait for the service thread or touch what it used. The
        // process ends and takes the memory with it. A thread still joinable would end the
        // process through std::terminate.
        if (service_thread_.joinable()) {
            service_thread_.detach();
        }
        if (refresh_thread_.joinable()) {
            refresh_thread_.detach();
        }
        (void)client_.release();
    } else {
        // The thread uses the client record and the rest of this object: it ends before either
        // goes. It notices the flag within one round (or one connect attempt).
        StopService();
    }
    WipeText(&connect_password_);
}

bool MqttSession::StartService(ConnectCause* cause) {
    std::lock_guard<std::mutex> guard(service_thread_lock_);
    if (service_thread_.joinable()) {
        stop_requested_ = 1;
        service_thread_.join();
        serving_ = false;
        service_reference_.Release();
    }
    stop_requested_ = 0;
    // Before the thread starts, so that a loss it sees at once is not overwritten, and so that
    // from now on no host thread reads the connection itself. Under the MQTT lock: a host thread
    // that is reading it while it waits for its own operation (it found no service thread)
    // holds the lock until it is done, and the thread starts only after that.
    state_ = TARN_SESSION_UP;
    {
        std::lock_guard<MqttLock> guard(mqtt_lock_);
        serving_ = true;
    }
    service_reference_.Acquire();
    try {
        service_thread_ = std::thread(&MqttSession::ServiceLoop, this);
    } catch (const std::system_error& error) {
        service_reference_.Release();
        serving_ = false;
        state_ = TARN_SESSION_NONE;
        Logger::Instance().Print(Logger::kError, "service thread failed to start: %s",
                                 error.what());
        *cause = ConnectCause(TARN_CAUSE_AT_BROKER, TARN_CAUSE_LOCAL);
        return false;
    }
    return true;
}

void MqttSession::StopService() {
    std::lock_guard<std::mutex> guard(service_thread_lock_);
    stop_requested_ = 1;
    if (service_thread_.joinable() && service_thread_.get_id() != std::this_thread::get_id()) {
        service_thread_.join();
        serving_ = false;
        // The refresh's exchange ends at the stop flag, within one read.
        if (refresh_thread_.joinable()) {
            refresh_thread_.join();
        }
        // Only now, outside any unload processing, may the library go.
        service_reference_.Release();
    }
}

bool MqttSession::Disconnect() {
    std::lock_guard<MqttLock> guard(mqtt_lock_);
    if (!tarn_iot_mqtt_is_client_connected(client_.get())) {
        return false;
    }
    Logger::Instance().Print(Logger::kInfo, "mqtt disconnecting...");
    iot_status status = tarn_iot_mqtt_disconnect(client_.get());
    window_.DropAll(client_.get());
    NotifySettled();
    if (status == IOT_OK) {
        Logger::Instance().Print(Logger::kInfo, "mqtt disconnected.");
        return true;
    }
    Logger::Instance().Print(Logger::kInfo, "mqtt disconnect failed, ret=%d (%s)", status,
                             iot_status_name(status));
    return false;
}

void MqttSession::WipeCredentials() {
    std::lock_guard<MqttLock> guard(mqtt_lock_);
    WipeText(&connect_password_);
    mqtt_info_.Reset();
}

// ---- waiting for operations -------------------------------------------------------------------

void MqttSession::NotifySettled() {
    settle_rounds_.fetch_add(1, std::memory_order_acq_rel);
    settled_.notify_all();
}

bool MqttSession::OnServiceThread() const { return reader_.load() == std::this_thread::get_id(); }

void MqttSession::AwaitSettled(std::unique_lock<MqttLock>& lock, const std::function<bool()>& done,
                               uint64_t deadline_us) {
    tarn_iot_mqtt_client* client = client_.get();
    const bool served = serving_.load() && !OnServiceThread();
    bool spun = false;
    while (!done() && platform::NowMicros() < deadline_us) {
        if (served && !spun) {
            // On a near broker the acknowledgement is back within a hundred microseconds or
            // so: watching for the service thread's next round costs less than being put to
            // sleep and woken again, which would double what each lockstep call waits.
            spun = true;
            const uint64_t seen = settle_rounds_.load(std::memory_order_acquire);
            lock.unlock();
            const uint64_t spin_until = platform::NowMicros() + kSpinMicros;
            while (settle_rounds_.load(std::memory_order_acquire) == seen &&
                   platform::NowMicros() < spin_until) {
                std::this_thread::yield();
            }
            lock.lock();
            continue;
        }
        if (served) {
            // The service thread reads the acknowledgements and wakes this one.
            settled_.wait_for(lock, std::chrono::milliseconds(50));
            continue;
        }
        // No one else reads the connection (no service thread, or this is it, inside a
        // handler): read it here, under the lock, as a blocking operation does.
        tarn_iot_mqtt_yield_counted(client, nullptr);
        window_.Settle(client);
        window_.Pump(client);
    }
}

void MqttSession::FilterOperation(bool subscribe, const tarn_iot_mqtt_filter* filters, size_t count,
                                  iot_status* results, const std::function<void()>& entries_gone) {
    struct Batch {
        uint16_t ticket;
        size_t first;
        size_t count;
    };
    std::vector<Batch> batches;
    tarn_iot_mqtt_client* client = client_.get();
    std::unique_lock<MqttLock> lock(mqtt_lock_);
    for (size_t first = 0; first < count; first += TARN_IOT_MQTT_MAX_FILTERS) {
        size_t batch = std::min<size_t>(TARN_IOT_MQTT_MAX_FILTERS, count - first);
        uint16_t ticket = 0;
        iot_status status =
            subscribe ? tarn_iot_mqtt_subscribe_start(client, filters + first, batch, &ticket)
                      : tarn_iot_mqtt_unsubscribe_start(client, filters + first, batch, &ticket);
        if (status == IOT_OK) {
            batches.push_back(Batch{ticket, first, batch});
        } else {
            std::fill(results + first, results + first + batch, status);
        }
    }
    if (entries_gone) {
        entries_gone();
    }
    const uint64_t deadline_us =
        platform::NowMicros() + (kCommandTimeoutMs + kSettleMarginMs) * 1000ULL;
    AwaitSettled(
        lock,
        [&] {
            return std::all_of(batches.begin(), batches.end(), [&](const Batch& batch) {
                return tarn_iot_mqtt_ticket_status(client, batch.ticket, nullptr, 0, nullptr) !=
                       IOT_ST_IN_FLIGHT;
            });
        },
        deadline_us);
    for (const Batch& batch : batches) {
        uint8_t codes[TARN_IOT_MQTT_MAX_FILTERS] = {};
        size_t code_count = 0;
        iot_status status =
            tarn_iot_mqtt_ticket_status(client, batch.ticket, codes, sizeof codes, &code_count);
        if (status == IOT_ST_IN_FLIGHT) {
            status = IOT_E_WAIT_TIMEOUT;
        }
        for (size_t i = 0; i < batch.count; ++i) {
            results[batch.first + i] = FilterOutcome(status, i, codes, code_count);
        }
        tarn_iot_mqtt_release_ticket(client, batch.ticket);
    }
}

void MqttSession::Subscribe(const tarn_iot_mqtt_filter* filters, size_t count,
                            iot_status* results) {
    FilterOperation(true, filters, count, results, nullptr);
}

void MqttSession::Unsubscribe(const tarn_iot_mqtt_filter* filters, size_t count,
                              iot_status* results, const std::function<void()>& entries_gone) {
    FilterOperation(false, filters, count, results, entries_gone);
}

// ---- publishing -------------------------------------------------------------------------------

void MqttSession::SendPackages(const char* topic, OutboundPackage* packages, size_t count,
                               const UnconfirmedFrames& unconfirmed,
                               std::unique_lock<std::mutex>& order) {
    tarn_iot_mqtt_client* client = client_.get();
    std::vector<PublishWindow::EntryPtr> entries(count);
    std::unique_lock<MqttLock> lock(mqtt_lock_);
    const bool queued = config_.transmit == TransmitMode::kQueued;
    for (size_t index = 0; index < count; ++index) {
        entries[index] = window_.Post(topic, &packages[index], unconfirmed, queued);
    }
    // In line: a transmit of this channel on another thread may put its packages behind.
    order.unlock();
    if (window_.Pump(client)) {
        NotifySettled();  // packages of other calls may have failed to go out with these
    }
    if (queued) {
        for (size_t index = 0; index < count; ++index) {
            PublishWindow::Entry* entry = entries[index].get();
            if (entry == nullptr || entry->settled) {
                packages[index].outcome =
                    entry != nullptr ? entry->outcome : PackageOutcome::kNotSent;
            } else {
                // From here on the session tells what becomes of it, in the channel's count.
                entry->queued = true;
                packages[index].outcome = PackageOutcome::kAccepted;
            }
        }
        return;
    }
    // Every package in flight settles within its own deadline, and those in line go out as the
    // window frees: the wait goes on while packages of this call keep settling, however many
    // there are, and ends a while after the last progress at the latest.
    auto settled_count = [&] {
        return static_cast<size_t>(
            std::count_if(entries.begin(), entries.end(), [](const PublishWindow::EntryPtr& entry) {
                return entry == nullptr || entry->settled;
            }));
    };
    for (size_t settled = settled_count(); settled < count;) {
        const size_t before = settled;
        AwaitSettled(
            lock, [&] { return settled_count() > before; },
            platform::NowMicros() + (kCommandTimeoutMs + kSettleMarginMs) * 1000ULL);
        settled = settled_count();
        if (settled == before) {
            break;  // no progress within a whole deadline
        }
    }
    for (size_t index = 0; index < count; ++index) {
        PublishWindow::Entry* entry = entries[index].get();
        if (entry != nullptr && !entry->settled) {
            // Still in line or in flight past every deadline: told as not confirmed, and what
            // becomes of it later is counted (by the window, once it settles).
            entry->queued = true;
            packages[index].outcome = PackageOutcome::kNotConfirmed;
            continue;
        }
        packages[index].outcome = entry != nullptr ? entry->outcome : PackageOutcome::kNotSent;
    }
}

bool MqttSession::Publish(const char* topic, const uint8_t* payload, uint32_t payload_len) {
    if (topic == nullptr) {
        return false;
    }
    OutboundPackage package;
    if (payload != nullptr) {
        package.bytes.assign(payload, payload + payload_len);
    }
    std::mutex order_lock;
    std::unique_lock<std::mutex> order(order_lock);
    auto unconfirmed = std::make_shared<std::atomic<uint32_t>>(0);
    SendPackages(topic, &package, 1, unconfirmed, order);
    return package.outcome == PackageOutcome::kConfirmed ||
           package.outcome == PackageOutcome::kAccepted;
}

// ---- the service thread -----------------------------------------------------------------------

void MqttSession::UpdateState() {
    if (state_ == TARN_SESSION_TAKEN_OVER) {
        return;
    }
    if (!tarn_iot_mqtt_is_client_connected(client_.get())) {
        state_ = TARN_SESSION_LOST;
    } else if (renewal_ != nullptr && renewal_->MissingCount() > 0) {
        state_ = TARN_SESSION_SUBSCRIPTIONS_MISSING;
    } else {
        state_ = TARN_SESSION_UP;
    }
}

bool MqttSession::ServeConnection() {
    tarn_iot_mqtt_client* client = client_.get();
    // The wait for data holds no lock: host threads start their operations meanwhile.
    tarn_iot_mqtt_wait_readable(client, kLoopPauseMs);
    iot_status status;
    bool connected;
    tarn_iot_mqtt_yield_counts counts{};
    {
        // The lines of the packages of one round go to disk together, after the lock.
        Logger::Batch lines;
        mqtt_lock_.LockBehindWaiters();
        std::lock_guard<MqttLock> guard(mqtt_lock_, std::adopt_lock);
        status = tarn_iot_mqtt_yield_ready(client, &counts);
        bool settled = counts.settled > 0;
        if (settled) {
            settled = window_.Settle(client) || settled;
            if (renewal_ != nullptr && renewal_->CheckRenewals()) {
                policy_.SubscriptionTrouble();
                uint32_t wait =
                    retry_missing_wait_ms_ == 0 ? kFirstMissingRetryMs : retry_missing_wait_ms_ * 2;
                retry_missing_wait_ms_ = std::min(wait, kLongestMissingRetryMs);
                retry_missing_due_us_ = platform::NowMicros() + retry_missing_wait_ms_ * 1000ULL;
            }
        }
        settled = window_.Pump(client) || settled;
        connected = tarn_iot_mqtt_is_client_connected(client);
        if (connected && renewal_ != nullptr) {
            if (renewal_->MissingCount() == 0) {
                retry_missing_wait_ms_ = 0;
            } else if (platform::NowMicros() >= retry_missing_due_us_) {
                renewal_->RetryMissing();
                retry_missing_due_us_ = platform::NowMicros() + retry_missing_wait_ms_ * 1000ULL;
            }
        }
        UpdateState();
        if (settled) {
            NotifySettled();
        }
    }
    if (connected && status != IOT_OK &&
        yield_throttle_.ShouldReport(status, platform::TickCountMillis())) {
        Logger::Instance().Print(Logger::kError, "tarn_iot_mqtt_yield_once error, ret=%d (%s)",
                                 status, iot_status_name(status));
    }
    return connected;
}

void MqttSession::SessionBack() {
    {
        std::lock_guard<MqttLock> guard(mqtt_lock_);
        policy_.Connected(NowMs());
        retry_missing_wait_ms_ = 0;
        if (renewal_ != nullptr) {
            renewal_->RenewSubscriptions();
        }
        UpdateState();
    }
    Logger::Instance().Print(Logger::kInfo, "mqtt reconnected.");
}

bool MqttSession::Reconnect() {
    // One reading: the time may pass the due moment between two, and the wait would come out
    // negative (for ever, as an unsigned length).
    const uint64_t now_us = platform::NowMicros();
    if (now_us < reconnect_due_us_) {
        SleepUnlessStopped(stop_requested_, (reconnect_due_us_ - now_us) / 1000);
        return false;
    }
    if (stop_requested_ != 0) {
        return false;
    }
    ConnectCause cause;
    bool relogged = false;
    iot_status status = AttemptReconnect(&cause, &relogged);
    if (status != IOT_OK) {
        policy_.AttemptFailed();
        reconnect_due_us_ = platform::NowMicros() + policy_.WaitMs() * 1000ULL;
        return false;
    }
    SessionBack();
    // The device list of the session that is back, unless the login just read it; a reply that
    // does not serve keeps the list.
    if (!relogged) {
        RefreshDeviceList();
    }
    return true;
}

void MqttSession::RefreshDeviceList() {
    if (refreshing_.exchange(true)) {
        return;  // the last one is still at it
    }
    if (refresh_thread_.joinable()) {
        refresh_thread_.join();  // it has ended: refreshing_ was clear
    }
    try {
        refresh_thread_ = std::thread([this] {
            account_.QueryDevices(account_.GetUserData(),
                                  RestAccount::ListRefresh::kKeepUnlessUsable, &stop_requested_);
            refreshing_ = false;
        });
    } catch (const std::system_error& error) {
        refreshing_ = false;
        Logger::Instance().Print(Logger::kError, "device list refresh not started: %s",
                                 error.what());
    }
}

void MqttSession::ServiceLoop() {
    reader_ = std::this_thread::get_id();
    bool connected = true;
    while (stop_requested_ == 0) {
        if (connected) {
            connected = ServeConnection();
            if (!connected) {
                tarn_iot_mqtt_client* client = client_.get();
                uint32_t loss = tarn_iot_mqtt_loss_cause(client);
                Logger::Instance().Print(Logger::kInfo, "mqtt connection lost: %s",
                                         tarn_iot_mqtt_loss_name(loss));
                if (policy_.Lost(NowMs(), loss == MQTT_LOSS_CLOSED_BY_PEER) ==
                    ReconnectPolicy::Verdict::kTakenOver) {
                    state_ = TARN_SESSION_TAKEN_OVER;
                    // One line (a log line is cut at 196 characters): what, who, what to do.
                    Logger::Instance().Print(
                        Logger::kError,
                        "mqtt session taken over by another program with client id %s (account "
                        "%s): set mqtt_client_id=unique in config.ini, or stop the other program",
                        connect_client_id_.c_str(), account_.UserName().c_str());
                    Logger::Instance().Print(Logger::kInfo,
                                             "mqtt: no more reconnections until the next connect");
                }
                reconnect_due_us_ = platform::NowMicros() + policy_.WaitMs() * 1000ULL;
            }
        } else if (state_ == TARN_SESSION_TAKEN_OVER) {
            SleepUnlessStopped(stop_requested_, kLoopPauseMs);
        } else {
            connected = Reconnect();
        }
    }
    {
        std::lock_guard<MqttLock> guard(mqtt_lock_);
        window_.DropAll(client_.get());
        reader_ = std::thread::id();
        NotifySettled();
    }
    Logger::Instance().Print(Logger::kInfo, "mqtt loop exit.");
}
