#include "api/device_registry.h"

#include "log/logger.h"
#include "platform/library_lifetime.h"

namespace {

constexpr uint32_t kCountCan = TARN_COUNT_CAN;
constexpr uint32_t kCountCanfd = TARN_COUNT_CANFD;
constexpr uint32_t kCountData = TARN_COUNT_DATA;

uint32_t DeviceKey(uint32_t handle) { return handle & ~0xFFU; }

// "V1.0.11.30103" read as TARN_LIBRARY_VERSION_NUMBER encodes it; 0 when a part is missing or
// too large for its bits.
constexpr uint32_t VersionNumber(const char* text) {
    const uint32_t limits[4] = {0xF, 0xF, 0xFF, 0xFFFF};
    const int shifts[4] = {28, 24, 16, 0};
    if (*text++ != 'V') {
        return 0;
    }
    uint32_t number = 0;
    for (int part = 0; part < 4; ++part) {
        if (*text < '0' || *text > '9') {
            return 0;
        }
        uint32_t value = 0;
        for (; *text >= '0' && *text <= '9'; ++text) {
            value = value * 10 + static_cast<uint32_t>(*text - '0');
            if (value > limits[part]) {
                return 0;
            }
        }
        if (*text != (part < 3 ? '.' : '\0')) {
            return 0;
        }
        ++text;
        number |= value << shifts[part];
    }
    return number;
}
static_assert(VersionNumber(TARN_LIBRARY_VERSION) == TARN_LIBRARY_VERSION_NUMBER,
              "tarncloud.h: TARN_LIBRARY_VERSION_NUMBER must encode TARN_LIBRARY_VERSION");

}  // namespace

DeviceRegistry& DeviceRegistry::Instance() {
    // The Logger is made first so that it outlives the registry at unload: Communication logs
    // while it shuts down.
    Logger::Instance();
    // Made once, destroyed at unload; not when the process ends: the system has ended the
    // service thread then, perhaps inside a lock (the heap's among them), so nothing of the
    // registry may be freed or waited for, and the process takes it all with it.
    struct Holder {
        DeviceRegistry* registry = new DeviceRegistry(ReadConfigSettings(FilesFolder()));
        ~Holder() {
            if (!platform::ProcessExiting()) {
                delete registry;
            }
        }
    };
    static Holder holder;
    return *holder.registry;
}

DeviceRegistry::DeviceRegistry(ConfigSettings config, DeviceSubscriber* subscriber,
                               PackageSender* sender)
    : communication_(std::move(config)),
      subscriber_(subscriber != nullptr ? subscriber : &links_),
      sender_(sender != nullptr ? sender : &links_) {}

DeviceRegistry::~DeviceRegistry() {
    if (platform::ProcessExiting()) {
        // The system has already ended the service thread, perhaps in a delivery that held the
        // observer lock or a queue's lock: nothing here may wait for those. The devices are left
        // as they are and the process takes the memory with it.
        new std::map<uint32_t, DevicePtr>(std::move(devices_));
        return;
    }
    // Devices still open are dropped without a close, but none may be reached by a message
    // delivery once it is gone.
    communication_.DetachAllObservers();
    devices_.clear();
    references_.clear();
}

DeviceRegistry::DevicePtr DeviceRegistry::FindDevice(uint32_t device_handle) {
    Guard guard(lock_);
    auto found = devices_.find(device_handle);
    return found != devices_.end() ? found->second : nullptr;
}

DeviceRegistry::ChannelRef DeviceRegistry::FindChannel(uint32_t channel_handle) {
    // Channel handles of a device differ from its handle only in the low byte, so the one
    // device that can hold the channel is the one keyed by the handle without that byte.
    ChannelRef found;
    found.device = FindDevice(DeviceKey(channel_handle));
    if (found.device != nullptr) {
        found.channel = found.device->ChannelByHandle(channel_handle);
    }
    return found;
}

DeviceRegistry::DevicePtr DeviceRegistry::FindTransmitter(uint32_t device_handle) {
    Guard guard(lock_);
    if (TransmitInhibited(device_handle)) {
        return nullptr;
    }
    auto found = devices_.find(device_handle);
    return found != devices_.end() ? found->second : nullptr;
}

bool DeviceRegistry::TransmitInhibited(uint32_t key) const {
    auto found = references_.find(key);
    return found != references_.end() && found->second != 0;
}

void DeviceRegistry::AwaitTurn(std::unique_lock<std::mutex>& lock, uint32_t handle) {
    turn_ends_.wait(lock, [&] { return busy_.count(handle) == 0; });
}

size_t DeviceRegistry::OpenDeviceCount() {
    Guard guard(lock_);
    return devices_.size();
}

Device* DeviceRegistry::LookupDevice(uint32_t device_handle) {
    return FindDevice(device_handle).get();
}

uint32_t DeviceRegistry::OpenDevice(uint32_t device_type, uint32_t device_index, uint32_t) {
    uint32_t handle = DeviceHandle(device_type, device_index);
    std::unique_lock<std::mutex> lock(lock_);
    // A second open of the same device waits for the first: it shares the device the first
    // opened, or, when that one failed, tries again itself.
    AwaitTurn(lock, handle);
    if (devices_.count(handle) != 0) {
        return handle;
    }
    if (session_closing_) {
        Logger::Instance().Print(Logger::kError, "[Device%d] %s", (handle >> 8) & 0xFF,
                                 "open refused: the server is being disconnected");
        return 0;
    }
    busy_.insert(handle);
    lock.unlock();
    // The subscriptions' round trip runs without the registry lock.
    DevicePtr device;
    bool opened = false;
    try {
        device = std::make_shared<Device>(handle, &links_, subscriber_, sender_);
        opened = device->Open();
    } catch (...) {
        EndTurn(handle);  // the export's guard makes it a failure; the handle is free again
        throw;
    }
    lock.lock();
    busy_.erase(handle);
    if (opened) {
        devices_.emplace(handle, std::move(device));
    }
    turn_ends_.notify_all();
    return opened ? handle : 0;
}

uint32_t DeviceRegistry::CloseDevice(uint32_t device_handle) {
    DevicePtr device;
    {
        std::unique_lock<std::mutex> lock(lock_);
        AwaitTurn(lock, device_handle);
        auto found = devices_.find(device_handle);
        if (found == devices_.end()) {
            return 1;
        }
        device = std::move(found->second);
        devices_.erase(found);
        busy_.insert(device_handle);
    }
    // Calls on other threads that found the device keep it until they return.
    try {
        device->Close();
    } catch (...) {
        EndTurn(device_handle);
        throw;
    }
    EndTurn(device_handle);
    return 1;
}

void DeviceRegistry::EndTurn(uint32_t handle) {
    Guard guard(lock_);
    busy_.erase(handle);
    turn_ends_.notify_all();
}

uint32_t DeviceRegistry::GetDeviceInf(uint32_t device_handle, DeviceInfo* info) {
    DevicePtr device = FindDevice(device_handle);
    if (device == nullptr) {
        return 0;
    }
    device->FillDeviceInfo(info);
    return 1;
}

uint32_t DeviceRegistry::InitCAN(uint32_t device_handle, uint32_t channel_index) {
    DevicePtr device = FindDevice(device_handle);
    return device != nullptr ? device->CreateChannel(channel_index) : 0;
}

uint32_t DeviceRegistry::StartCAN(uint32_t channel_handle) {
    return FindChannel(channel_handle).channel != nullptr ? 1 : 0;
}

uint32_t DeviceRegistry::ResetCAN(uint32_t channel_handle) {
    ChannelRef found = FindChannel(channel_handle);
    if (found.channel == nullptr) {
        return 0;
    }
    found.channel->ClearBuffer();
    return 1;
}

uint32_t DeviceRegistry::ReadChannelErrInfo(uint32_t channel_handle, ChannelErrorInfo* info) {
    ChannelRef found = FindChannel(channel_handle);
    return found.channel != nullptr ? found.channel->ReadErrInfo(info) : 0;
}

uint32_t DeviceRegistry::ReadChannelStatus(uint32_t channel_handle) {
    // No status is kept for a remote channel: the lookup's outcome does not change the result.
    (void)FindChannel(channel_handle);
    return 0;
}

uint32_t DeviceRegistry::GetReceiveNum(uint32_t handle, uint32_t type) {
    uint32_t kind = type & 0xFFU;
    if (kind == kCountCan || kind == kCountCanfd) {
        ChannelRef found = FindChannel(handle);
        if (found.channel == nullptr) {
            return 0;
        }
        size_t queued = kind == kCountCan ? found.channel->CanReceiveCount()
                                          : found.channel->CanfdReceiveCount();
        return static_cast<uint32_t>(queued);
    }
    if (kind == kCountData) {
        DevicePtr device = FindDevice(DeviceKey(handle));
        if (device == nullptr || !device->merged_reception()) {
            return 0;
        }
        return static_cast<uint32_t>(device->device_channel().DataObjectCount());
    }
    return 0;
}

template <typename Frame>
uint32_t DeviceRegistry::TransmitOnChannel(uint32_t channel_handle, const Frame* records,
                                           uint32_t count,
                                           uint32_t (CanChannel::*transmit)(const Frame*,
                                                                            uint32_t)) {
    DevicePtr device = FindTransmitter(DeviceKey(channel_handle));
    CanChannel* channel = device != nullptr ? device->ChannelByHandle(channel_handle) : nullptr;
    return channel != nullptr ? (channel->*transmit)(records, count) : 0;
}

uint32_t DeviceRegistry::Transmit(uint32_t channel_handle, const CanTransmitRecord* records,
                                  uint32_t count) {
    return TransmitOnChannel(channel_handle, records, count, &CanChannel::Transmit);
}

uint32_t DeviceRegistry::TransmitFD(uint32_t channel_handle, const CanFdTransmitRecord* records,
                                    uint32_t count) {
    return TransmitOnChannel(channel_handle, records, count, &CanChannel::TransmitFD);
}

uint32_t DeviceRegistry::TransmitData(uint32_t device_handle, const DataObject* objects,
                                      uint32_t count) {
    DevicePtr device = FindTransmitter(device_handle);
    if (device == nullptr || !device->merged_reception()) {
        return 0;
    }
    return device->device_channel().TransmitData(objects, count);
}

// The receive calls wait on their queue alone; the inbound path needs only the queue's lock.
uint32_t DeviceRegistry::Receive(uint32_t channel_handle, CanReceiveRecord* records, uint32_t count,
                                 int32_t wait_ms) {
    ChannelRef found = FindChannel(channel_handle);
    return found.channel != nullptr ? found.channel->Receive(records, count, wait_ms) : 0;
}

uint32_t DeviceRegistry::ReceiveFD(uint32_t channel_handle, CanFdReceiveRecord* records,
                                   uint32_t count, int32_t wait_ms) {
    ChannelRef found = FindChannel(channel_handle);
    return found.channel != nullptr ? found.channel->ReceiveFD(records, count, wait_ms) : 0;
}

uint32_t DeviceRegistry::ReceiveData(uint32_t device_handle, DataObject* objects, uint32_t count,
                                     int32_t wait_ms) {
    DevicePtr device = FindDevice(device_handle);
    if (device == nullptr || !device->merged_reception()) {
        return 0;
    }
    return device->device_channel().ReceiveData(objects, count, wait_ms);
}

uint32_t DeviceRegistry::ReceiveGps(uint32_t device_handle, GpsRecord* records, uint32_t count,
                                    int32_t wait_ms) {
    DevicePtr device = FindDevice(device_handle);
    return device != nullptr ? device->ReceiveGps(records, count, wait_ms) : 0;
}

uint32_t DeviceRegistry::GetReference(uint32_t device_type, uint32_t device_index,
                                      uint32_t channel_index, uint32_t reference_type,
                                      uint32_t* value) {
    if (reference_type == TARN_REF_SESSION_STATE || reference_type == TARN_REF_LIBRARY_VERSION ||
        reference_type == TARN_REF_CONNECT_CAUSE) {
        // Views of the library, no device's: no registry lock, so a host may read them while
        // another of its threads waits in a receive call.
        if (value == nullptr) {
            return 0;
        }
        switch (reference_type) {
            case TARN_REF_SESSION_STATE:
                *value = communication_.SessionState();
                break;
            case TARN_REF_CONNECT_CAUSE:
                *value = communication_.LastConnectCause();
                break;
            default:
                *value = TARN_LIBRARY_VERSION_NUMBER;
                break;
        }
        return 1;
    }
    // The key clears the channel byte, so it is the device handle whatever the channel.
    uint32_t key = DeviceHandle(device_type, device_index);
    if (reference_type == TARN_REF_UNCONFIRMED_FRAMES) {
        ChannelRef found = FindChannel(key | (channel_index & 0xFFU));
        if (value == nullptr || found.channel == nullptr) {
            return 0;
        }
        *value = found.channel->UnconfirmedFrameCount();
        return 1;
    }
    Guard guard(lock_);
    if (value == nullptr) {
        return 0;
    }
    switch (reference_type) {
        case TARN_REF_TRANSMIT_INHIBIT: {
            auto found = references_.find(key);
            if (found == references_.end()) {
                return 0;
            }
            *value = found->second;
            return 1;
        }
        case TARN_REF_MERGED_RECEPTION:
        case TARN_REF_AUXILIARY: {
            auto found = devices_.find(key);
            if (found == devices_.end()) {
                return 0;
            }
            const Device* device = found->second.get();
            bool flag = reference_type == TARN_REF_MERGED_RECEPTION ? device->merged_reception()
                                                                    : device->auxiliary_flag();
            *value = flag ? 1U : 0U;
            return 1;
        }
        default:
            return 0;
    }
}

uint32_t DeviceRegistry::SetReference(uint32_t device_type, uint32_t device_index, uint32_t,
                                      uint32_t reference_type, const uint32_t* value) {
    uint32_t key = DeviceHandle(device_type, device_index);
    Guard guard(lock_);
    if (value == nullptr) {
        return 0;
    }
    switch (reference_type) {
        case TARN_REF_TRANSMIT_INHIBIT:
            // Kept in the registry, not the device: it outlives a close and a reopen.
            references_[key] = *value;
            return 1;
        case TARN_REF_MERGED_RECEPTION:
        case TARN_REF_AUXILIARY: {
            auto found = devices_.find(key);
            if (found == devices_.end()) {
                return 0;
            }
            Device* device = found->second.get();
            if (reference_type == TARN_REF_MERGED_RECEPTION) {
                device->set_merged_reception(*value != 0);
            } else {
                device->set_auxiliary_flag(*value != 0);
            }
            return 1;
        }
        default:
            return 0;
    }
}

void DeviceRegistry::SetServerInfo(const char* rest_host, uint32_t rest_port, const char* mqtt_host,
                                   uint32_t mqtt_port) {
    communication_.SetServerInfo(rest_host, rest_port, mqtt_host, mqtt_port);
}

int32_t DeviceRegistry::ConnectServer(const char* user_name, const char* password) {
    std::lock_guard<std::mutex> session(session_lock_);
    if (connected_.load()) {
        DisconnectLocked();
    }
    int32_t result = communication_.ConnectServer(user_name, password);
    connected_.store(result == 0);
    return result;
}

uint32_t DeviceRegistry::DisconnectServer() {
    std::lock_guard<std::mutex> session(session_lock_);
    if (connected_.load()) {
        DisconnectLocked();
    }
    return 0;
}

void DeviceRegistry::DisconnectLocked() {
    std::vector<DevicePtr> closing;
    {
        std::unique_lock<std::mutex> lock(lock_);
        // No new open from here on; those under way end first, so every device is closed here.
        session_closing_ = true;
        turn_ends_.wait(lock, [&] { return busy_.empty(); });
        for (auto& entry : devices_) {
            closing.push_back(std::move(entry.second));
        }
        devices_.clear();
    }
    connected_.store(false);
    // One exchange for every device's topics, then the devices close without one each.
    communication_.UnsubscribeAll();
    for (const DevicePtr& device : closing) {
        device->Close(false);
    }
    closing.clear();
    // Without the registry lock: host threads waiting in a receive or a transmit are not held
    // up by the service thread's end, the MQTT disconnect and the logout.
    communication_.DisconnectServer();
    Guard guard(lock_);
    session_closing_ = false;
}

UserData* DeviceRegistry::GetUserData(int32_t update) {
    if (update != 0) {
        communication_.UpdateUserData();
    }
    return communication_.GetUserData();
}
