// The one object behind every export: the cloud connection, the opened devices, the transmit
// inhibit references and the lock that guards them. Each operation matches one export and
// gives its result; unknown handles give 0 (CloseDevice 1) and write nothing.
//
// The registry lock guards the tables only, never a wait: a call finds its device under it and
// goes on without it, holding the device (a shared pointer) so that a close on another thread
// cannot take it away meanwhile. Receive waits, transmits waiting for their acknowledgements,
// opens and closes waiting for the broker all run without it, so no host call waits for
// another's round trip. Opens and closes of one handle take turns (a close and an open of the
// same device would otherwise subscribe and unsubscribe the same topics at once).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "cloud/communication.h"
#include "cloud/settings.h"
#include "device/device.h"
#include "device/session_links.h"
#include "tarncloud.h"

class DeviceRegistry {
public:
    // The process's registry, created on first use (also under concurrent first calls) after
    // the Logger, so that at unload it goes first, then its Communication, then the Logger.
    static DeviceRegistry& Instance();

    // Tests make registries of their own (with the defaults of config.ini, or what they read);
    // the exports use Instance(), which reads config.ini of the library's files folder. The
    // devices subscribe and send through the registry's Communication, or through subscriber
    // and sender when given (they outlive the registry).
    explicit DeviceRegistry(ConfigSettings config = ConfigSettings(),
                            DeviceSubscriber* subscriber = nullptr,
                            PackageSender* sender = nullptr);
    ~DeviceRegistry();
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    Communication& communication() { return communication_; }

    // Handles: device = (type << 16) | ((index & 0xFF) << 8), channel = device | channel.
    static uint32_t DeviceHandle(uint32_t device_type, uint32_t device_index) {
        return (device_type << 16) | ((device_index & 0xFFU) << 8);
    }

    // ---- CAN device interface ----
    uint32_t OpenDevice(uint32_t device_type, uint32_t device_index, uint32_t reserved);
    uint32_t CloseDevice(uint32_t device_handle);
    uint32_t GetDeviceInf(uint32_t device_handle, DeviceInfo* info);
    uint32_t InitCAN(uint32_t device_handle, uint32_t channel_index);
    uint32_t StartCAN(uint32_t channel_handle);
    uint32_t ResetCAN(uint32_t channel_handle);  // also TCAN_ClearBuffer
    uint32_t ReadChannelErrInfo(uint32_t channel_handle, ChannelErrorInfo* info);
    uint32_t ReadChannelStatus(uint32_t channel_handle);
    uint32_t GetReceiveNum(uint32_t handle, uint32_t type);
    uint32_t Transmit(uint32_t channel_handle, const CanTransmitRecord* records, uint32_t count);
    uint32_t Receive(uint32_t channel_handle, CanReceiveRecord* records, uint32_t count,
                     int32_t wait_ms);
    uint32_t TransmitFD(uint32_t channel_handle, const CanFdTransmitRecord* records,
                        uint32_t count);
    uint32_t ReceiveFD(uint32_t channel_handle, CanFdReceiveRecord* records, uint32_t count,
                       int32_t wait_ms);
    uint32_t TransmitData(uint32_t device_handle, const DataObject* objects, uint32_t count);
    uint32_t ReceiveData(uint32_t device_handle, DataObject* objects, uint32_t count,
                         int32_t wait_ms);
    uint32_t GetReference(uint32_t device_type, uint32_t device_index, uint32_t channel_index,
                          uint32_t reference_type, uint32_t* value);
    uint32_t SetReference(uint32_t device_type, uint32_t device_index, uint32_t channel_index,
                          uint32_t reference_type, const uint32_t* value);

    // ---- cloud session ----
    void SetServerInfo(const char* rest_host, uint32_t rest_port, const char* mqtt_host,
                       uint32_t mqtt_port);
    int32_t ConnectServer(const char* user_name, const char* password);
    // The outcome of the last connect, unless another program took the session over since.
    uint32_t IsConnected() const {
        return connected_.load() && communication_.SessionState() != TARN_SESSION_TAKEN_OVER ? 1U
                                                                                             : 0U;
    }
    uint32_t DisconnectServer();
    UserData* GetUserData(int32_t update);
    uint32_t ReceiveGps(uint32_t device_handle, GpsRecord* records, uint32_t count,
                        int32_t wait_ms);

    // Number of open devices, and the open device of a handle or null (tests and
    // diagnostics; the device lives until it is closed).
    size_t OpenDeviceCount();
    Device* LookupDevice(uint32_t device_handle);

private:
    using Guard = std::lock_guard<std::mutex>;
    using DevicePtr = std::shared_ptr<Device>;

    // A channel and the device that keeps it alive.
    struct ChannelRef {
        DevicePtr device;
        CanChannel* channel = nullptr;
    };

    // Each takes the registry lock for the lookup alone.
    DevicePtr FindDevice(uint32_t device_handle);
    ChannelRef FindChannel(uint32_t channel_handle);
    // The device, unless the device key's transmit inhibit is set (then null).
    DevicePtr FindTransmitter(uint32_t device_handle);
    // Transmit and TransmitFD: the channel's transmit, unless its device is inhibited.
    template <typename Frame>
    uint32_t TransmitOnChannel(uint32_t channel_handle, const Frame* records, uint32_t count,
                               uint32_t (CanChannel::*transmit)(const Frame*, uint32_t));
    // Under the registry lock.
    bool TransmitInhibited(uint32_t key) const;
    // Waits (under the registry lock held by lock) until no open or close of handle runs.
    void AwaitTurn(std::unique_lock<std::mutex>& lock, uint32_t handle);
    // Ends the open or close of handle under way (takes the registry lock), however it ended.
    void EndTurn(uint32_t handle);
    // Under the session lock.
    void DisconnectLocked();

    // Declared first: torn down last, after the tables that point into it.
    Communication communication_;
    CommunicationLinks links_{communication_};
    DeviceSubscriber* const subscriber_;
    PackageSender* const sender_;
    std::mutex lock_;
    std::map<uint32_t, DevicePtr> devices_;
    std::map<uint32_t, uint32_t> references_;  // device key -> transmit inhibit value
    // Handles whose open or close is under way (under the registry lock); turn_ends_ is told
    // whenever one ends.
    std::set<uint32_t> busy_;
    std::condition_variable turn_ends_;
    std::atomic<bool> connected_{false};
    // One connect or disconnect at a time; taken before the registry lock.
    std::mutex session_lock_;
    // Set under the registry lock from the moment a disconnect begins until the session is
    // down: the take-down forgets every observer and topic, so a device opened in between would
    // stay in the table without ever receiving. Opens fail meanwhile.
    bool session_closing_ = false;
};
