// The exported functions. Each one makes sure the registry exists, forwards, and turns any
// exception into its failure value: nothing may unwind into the host.
#include <type_traits>

#include "api/device_registry.h"
#include "tarncloud.h"
#include "tarncloud_exports.h"

namespace {

// The call sits inside each export's try block because the first one constructs the registry and
// reads its settings, which may throw. A function-local static whose construction throws stays
// unmade, so the next export call tries again.
DeviceRegistry& Registry() { return DeviceRegistry::Instance(); }

// What a function's arguments take on the 32-bit stack: four bytes for each pointer and each
// argument of up to four bytes.
template <typename Result, typename... Arguments>
constexpr unsigned StackBytes(Result(TARNCLOUD_CALL*)(Arguments...)) {
    // Arguments above four bytes round up to a multiple of four: (8 + 3) / 4 * 4 = 8, while one
    // byte gives 4. Pointers count as four even in a 64-bit build, so the check gives the same
    // sums there. TCAN_Receive has three 32-bit values and one pointer, 16 in all. The leading 0u
    // makes an empty argument list give 0.
    return (0u + ... + (std::is_pointer<Arguments>::value ? 4u : (sizeof(Arguments) + 3) / 4 * 4));
}

// Every entry of the export list names a function of tarncloud.h, with the argument bytes of
// its prototype: the @N that TarnCloud.def gives its stdcall name.
#define TARN_CHECK_EXPORT(prefix, name, stack_bytes)                          \
    static_assert(StackBytes(&::prefix##name) == (stack_bytes), #prefix #name \
                  ": tarncloud_exports.h gives other argument bytes than tarncloud.h");
// Expands to one static_assert per list entry and no code, so a prototype whose argument bytes
// change stops the build until the list is changed with it.
TARNCLOUD_EXPORTS(TARN_CHECK_EXPORT)
#undef TARN_CHECK_EXPORT

}  // namespace

// Type 5, index 2 gives handle 0x50200. Opening an open device gives the same handle again without
// counting, so a single close ends it for every user of that handle.
uint32_t TARNCLOUD_CALL TCAN_OpenDevice(uint32_t device_type, uint32_t device_index,
                                        uint32_t reserved) {
    try {
        return Registry().OpenDevice(device_type, device_index, reserved);
    } catch (...) {
        return 0;
    }
}

uint32_t TARNCLOUD_CALL TCAN_CloseDevice(uint32_t device_handle) {
    try {
        return Registry().CloseDevice(device_handle);
    } catch (...) {
        // The registry also answers 1 for a handle that is not open, so the result never tells
        // whether a device was closed.
        return 1;
    }
}

uint32_t TARNCLOUD_CALL TCAN_GetDeviceInf(uint32_t device_handle, DeviceInfo* info) {
    try {
        return Registry().GetDeviceInf(device_handle, info);
    } catch (...) {
        return 0;
    }
}

// The channel configuration is ignored. The device has to be open first; a channel handle is the
// device handle with the channel in its low byte, such as 0x50201 for channel 1 of 0x50200.
uint32_t TARNCLOUD_CALL TCAN_InitCAN(uint32_t device_handle, uint32_t channel_index,
                                     const ChannelInitConfig*) {
    try {
        return Registry().InitCAN(device_handle, channel_index);
    } catch (...) {
        return 0;
    }
}

// Starts nothing: 1 only confirms that the channel handle is known, so TCAN_InitCAN must come
// first.
uint32_t TARNCLOUD_CALL TCAN_StartCAN(uint32_t channel_handle) {
    try {
        return Registry().StartCAN(channel_handle);
    } catch (...) {
        return 0;
    }
}

uint32_t TARNCLOUD_CALL TCAN_ResetCAN(uint32_t channel_handle) {
    try {
        return Registry().ResetCAN(channel_handle);
    } catch (...) {
        return 0;
    }
}

// Needs no try block of its own, as TCAN_ResetCAN lets no exception out.
uint32_t TARNCLOUD_CALL TCAN_ClearBuffer(uint32_t channel_handle) {
    return TCAN_ResetCAN(channel_handle);
}

uint32_t TARNCLOUD_CALL TCAN_ReadChannelErrInfo(uint32_t channel_handle, ChannelErrorInfo* info) {
    try {
        return Registry().ReadChannelErrInfo(channel_handle, info);
    } catch (...) {
        return 0;
    }
}

// The status structure is never written and the result is 0 for known and unknown channels alike.
uint32_t TARNCLOUD_CALL TCAN_ReadChannelStatus(uint32_t channel_handle, ChannelStatus*) {
    try {
        return Registry().ReadChannelStatus(channel_handle);
    } catch (...) {
        return 0;
    }
}

// Only the low byte of type selects the count. For the data count, handle may be the device's or
// one of its channels', and the result is 0 unless merged reception is on.
uint32_t TARNCLOUD_CALL TCAN_GetReceiveNum(uint32_t handle, uint32_t type) {
    try {
        return Registry().GetReceiveNum(handle, type);
    } catch (...) {
        return 0;
    }
}

// Gives 0 without looking up the channel while the device's transmit inhibit reference is nonzero;
// the two other transmit exports check it too.
uint32_t TARNCLOUD_CALL TCAN_Transmit(uint32_t channel_handle, const CanTransmitRecord* records,
                                      uint32_t count) {
    try {
        return Registry().Transmit(channel_handle, records, count);
    } catch (...) {
        return 0;
    }
}

// The registry lock is held for the whole wait, so other threads' calls that need it, a close
// included, block until this one returns.
uint32_t TARNCLOUD_CALL TCAN_Receive(uint32_t channel_handle, CanReceiveRecord* records,
                                     uint32_t count, int32_t wait_ms) {
    try {
        return Registry().Receive(channel_handle, records, count, wait_ms);
    } catch (...) {
        return 0;
    }
}

uint32_t TARNCLOUD_CALL TCAN_TransmitFD(uint32_t channel_handle, const CanFdTransmitRecord* records,
                                        uint32_t count) {
    try {
        return Registry().TransmitFD(channel_handle, records, count);
    } catch (...) {
        return 0;
    }
}

uint32_t TARNCLOUD_CALL TCAN_ReceiveFD(uint32_t channel_handle, CanFdReceiveRecord* records,
                                       uint32_t count, int32_t wait_ms) {
    try {
        return Registry().ReceiveFD(channel_handle, records, count, wait_ms);
    } catch (...) {
        return 0;
    }
}

// Needs merged reception switched on, and the exact device handle: the low byte is not cleared
// here, unlike in TCAN_GetReceiveNum.
uint32_t TARNCLOUD_CALL TCAN_TransmitData(uint32_t device_handle, const DataObject* objects,
                                          uint32_t count) {
    try {
        return Registry().TransmitData(device_handle, objects, count);
    } catch (...) {
        return 0;
    }
}

uint32_t TARNCLOUD_CALL TCAN_ReceiveData(uint32_t device_handle, DataObject* objects,
                                         uint32_t count, int32_t wait_ms) {
    try {
        return Registry().ReceiveData(device_handle, objects, count, wait_ms);
    } catch (...) {
        return 0;
    }
}

uint32_t TARNCLOUD_CALL TCAN_GetReference(uint32_t device_type, uint32_t device_index,
                                          uint32_t channel_index, uint32_t reference_type,
                                          uint32_t* value) {
    try {
        return Registry().GetReference(device_type, device_index, channel_index, reference_type,
                                       value);
    } catch (...) {
        return 0;
    }
}

// The transmit inhibit can be set before the device is opened, while merged reception and the
// auxiliary flag need an open device. channel_index is ignored, so a value applies to the whole
// device.
uint32_t TARNCLOUD_CALL TCAN_SetReference(uint32_t device_type, uint32_t device_index,
                                          uint32_t channel_index, uint32_t reference_type,
                                          const uint32_t* value) {
    try {
        return Registry().SetReference(device_type, device_index, channel_index, reference_type,
                                       value);
    } catch (...) {
        return 0;
    }
}

// No property interface is offered; the registry is still made, as by every export.
void* TARNCLOUD_CALL GetIProperty(void*) {
    try {
        Registry();
    } catch (...) {
    }
    return nullptr;
}

void* TARNCLOUD_CALL ReleaseIProperty(void* property) { return GetIProperty(property); }

void TARNCLOUD_CALL TCLOUD_SetServerInfo(const char* rest_host, uint32_t rest_port,
                                         const char* mqtt_host, uint32_t mqtt_port) {
    try {
        Registry().SetServerInfo(rest_host, rest_port, mqtt_host, mqtt_port);
    } catch (...) {
    }
}

// 0 is success. An existing session is taken down first, which closes every device, so handles
// from before the call are no longer valid.
int32_t TARNCLOUD_CALL TCLOUD_ConnectServer(const char* user_name, const char* password) {
    try {
        return Registry().ConnectServer(user_name, password);
    } catch (...) {
        return TARN_CONNECT_LOGIN_FAILED;
    }
}

// Tells how the last connect or disconnect call ended, not the present state of the link. It takes
// no lock, so it answers even during another thread's receive wait.
uint32_t TARNCLOUD_CALL TCLOUD_IsConnected(void) {
    try {
        return Registry().IsConnected();
    } catch (...) {
        return 0;
    }
}

uint32_t TARNCLOUD_CALL TCLOUD_DisconnectServer(void) {
    try {
        return Registry().DisconnectServer();
    } catch (...) {
        return 0;
    }
}

UserData* TARNCLOUD_CALL TCLOUD_GetUserData(int32_t update) {
    try {
        return Registry().GetUserData(update);
    } catch (...) {
        return nullptr;
    }
}

// Unlike TCAN_ReceiveData, this works whether or not merged reception is on.
uint32_t TARNCLOUD_CALL TCLOUD_ReceiveGPS(uint32_t device_handle, GpsRecord* records,
                                          uint32_t count, int32_t wait_ms) {
    try {
        return Registry().ReceiveGps(device_handle, records, count, wait_ms);
    } catch (...) {
        return 0;
    }
}
