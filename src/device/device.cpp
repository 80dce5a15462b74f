#include "device/device.h"

#include <cstdlib>
#include <cstring>

namespace {

// "V%x.%x": a letter V, a hexadecimal major, a point, a hexadecimal minor; a part that does
// not scan counts as 0. The field may fill its width without a terminator.
uint16_t ScanVersion(const char* text, size_t width) {
    char terminated[64];
    size_t length = strnlen(text, width < sizeof terminated ? width : sizeof terminated - 1);
    std::memcpy(terminated, text, length);
    terminated[length] = '\0';
    if (terminated[0] != 'V') {
        return 0;
    }
    // strtoul with base 16 reads a number exactly as the %x conversion does.
    const char* major_text = terminated + 1;
    char* end = nullptr;
    unsigned long major = std::strtoul(major_text, &end, 16);
    if (end == major_text) {
        return 0;
    }
    unsigned long minor = 0;
    if (*end == '.') {
        const char* minor_text = end + 1;
        char* minor_end = nullptr;
        unsigned long value = std::strtoul(minor_text, &minor_end, 16);
        if (minor_end != minor_text) {
            minor = value;
        }
    }
    return static_cast<uint16_t>(((major << 8) | minor) & 0xFFFFU);
}

// strncpy semantics from a fixed-width field: copy up to limit characters, stop at the
// terminator, zero-fill the rest; no terminator when the text fills the limit.
void CopyField(char* out, size_t limit, const char* field, size_t field_width) {
    size_t length = strnlen(field, field_width < limit ? field_width : limit);
    std::memcpy(out, field, length);
    std::memset(out + length, 0, limit - length);
}

}  // namespace

Device::Device(uint32_t handle, const DeviceDirectory* directory, DeviceSubscriber* subscriber,
               PackageSender* sender)
    : handle_(handle),
      directory_(directory),
      subscriber_(subscriber),
      sender_(sender),
      device_channel_(std::make_unique<CanChannel>(handle, sender, this, true)) {
    for (auto& slot : channel_slots_) {
        slot.store(nullptr, std::memory_order_relaxed);
    }
}

Device::~Device() {
    // A device dropped without a close must not be reached by a delivery while its channels go.
    if (opened_) {
        subscriber_->ForgetDevice(this);
    }
    for (size_t index = 0; index < kChannelSlots; ++index) {
        channel_slots_[index].store(nullptr, std::memory_order_release);
        channels_[index].reset();
    }
    device_channel_.reset();
    ClearInboundState();
}

void Device::ClearInboundState() {
    gps_queue_.clear();
    for (datapath::RepeatHistory& history : histories_) {
        history.clear();
    }
}

bool Device::Open() {
    if (directory_ == nullptr || subscriber_ == nullptr) {
        return false;
    }
    DeviceEntry entry;
    if (!directory_->CopyDeviceEntry(device_index(), &entry)) {
        return false;
    }
    std::memcpy(&entry_, &entry, sizeof entry_);
    raw_topic_len_ = FormatDeviceTopic(entry_, DeviceTopic::kRaw, raw_topic_);
    FormatDeviceTopic(entry_, DeviceTopic::kToDevice, outbound_topic_);
    // The subscriber routes the topics to this device before the first SUBSCRIBE goes out: a
    // broker may send a topic's retained message ahead of its SUBACK.
    if (subscriber_->SubscribeDevice(entry_, this) != 0) {
        return false;
    }
    opened_ = true;
    return true;
}

bool Device::Close(bool unsubscribe) {
    if (opened_ && unsubscribe) {
        // The topics subscribed at open are those of the copied entry, even when the account's
        // list has changed since.
        subscriber_->UnsubscribeDevice(entry_, this);
    }
    opened_ = false;
    ClearInboundState();
    return true;
}

void Device::FillDeviceInfo(DeviceInfo* info) const {
    if (info == nullptr) {
        return;
    }
    info->hardware_version = ScanVersion(entry_.HwVer, sizeof entry_.HwVer);
    info->firmware_version = ScanVersion(entry_.FwVer, sizeof entry_.FwVer);
    info->driver_version = ScanVersion(TARN_LIBRARY_VERSION, sizeof TARN_LIBRARY_VERSION);
    info->interface_version = info->driver_version;
    info->channel_count = entry_.can_count;
    CopyField(info->serial_number, sizeof info->serial_number, entry_.Serial, sizeof entry_.Serial);
    CopyField(info->hardware_type, sizeof info->hardware_type, entry_.model, sizeof entry_.model);
}

uint32_t Device::CreateChannel(uint32_t channel_index) {
    uint32_t index = channel_index & 0xFFU;
    uint32_t channel_handle = (handle_ & ~0xFFU) | index;
    std::lock_guard<std::mutex> guard(channel_lock_);
    if (!channels_[index]) {
        channels_[index] = std::make_unique<CanChannel>(channel_handle, sender_, this, false);
        channel_slots_[index].store(channels_[index].get(), std::memory_order_release);
    }
    return channel_handle;
}

CanChannel* Device::ChannelByHandle(uint32_t channel_handle) const {
    if ((channel_handle & ~0xFFU) != (handle_ & ~0xFFU)) {
        return nullptr;
    }
    return FindChannel(static_cast<uint8_t>(channel_handle & 0xFFU));
}

uint32_t Device::ReceiveGps(GpsRecord* records, uint32_t count, int32_t wait_ms) {
    return ReceiveRecords(gps_queue_, records, count, wait_ms);
}
