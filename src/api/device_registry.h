// The one object behind every export: the cloud connection, the opened devices, the transmit
// inhibit references and the lock that guards them. Each operation matches one export and
// gives its result; unknown handles give 0 (CloseDevice 1) and write nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "cloud/communication.h"
#include "cloud/settings.h"
#include "device/device.h"
#include "tarncloud.h"

class DeviceRegistry {
public:
    // The process's registry, created on first use (also under concurrent first calls) after
    // the Logger, so that at unload it goes first, then its Communication, then the Logger.
    static DeviceRegistry& Instance();

    // Tests make registries of their own (with the defaults of config.ini, or what they read);
    // the exports use Instance(), which reads config.ini of the library's files folder.
    explicit DeviceRegistry(ConfigSettings config = ConfigSettings());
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
    uint32_t IsConnected() const { return connected_.load() ? 1U : 0U; }
    uint32_t DisconnectServer();
    UserData* GetUserData(int32_t update);
    uint32_t ReceiveGps(uint32_t device_handle, GpsRecord* records, uint32_t count,
                        int32_t wait_ms);

    // Number of open devices, and the open device of a handle or null (tests and
    // diagnostics; the device lives until it is closed).
    size_t OpenDeviceCount();
    Device* LookupDevice(uint32_t device_handle);

private:
    using Guard = std::lock_guard<std::recursive_mutex>;

    // Both under the registry lock.
    Device* FindDevice(uint32_t device_handle);
    CanChannel* FindChannel(uint32_t channel_handle);
    bool TransmitInhibited(uint32_t key);
    void CloseLocked(std::map<uint32_t, std::unique_ptr<Device>>::iterator device);
    // Under the session lock.
    void DisconnectLocked();

    // Declared first: torn down last, after the tables that point into it.
    Communication communication_;
    std::recursive_mutex lock_;
    std::map<uint32_t, std::unique_ptr<Device>> devices_;
    std::map<uint32_t, uint32_t> references_;  // device key -> transmit inhibit value
    std::atomic<bool> connected_{false};
    // One connect or disconnect at a time; taken before the registry lock.
    std::mutex session_lock_;
    // Set under the registry lock from the moment a disconnect has closed the devices until
    // the session is down: the take-down forgets every observer and topic, so a device opened
    // in between would stay in the table without ever receiving. Opens fail meanwhile.
    bool session_closing_ = false;
};
