// The exported functions. Each one makes sure the registry exists, forwards, and turns any
// exception into its failure value: nothing may unwind into the host.
#include <type_traits>

#include "api/device_registry.h"
#include "api/export_guard.h"
#include "tarncloud.h"
#include "tarncloud_exports.h"

namespace {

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

// The result type of an export, as tarncloud.h declares it.
template <typename Result, typename... Arguments>
Result ExportResultOf(Result(TARNCLOUD_CALL*)(Arguments...));

}  // namespace

// True for each export that TARN_EXPORT defined; the export list checks every one at the end.
namespace export_frame {
template <auto Export>
constexpr bool kGuarded = false;
}  // namespace export_frame

// Defines the export prefix##name, a plain extern "C" function of tarncloud.h's prototype with
// its calling convention: parameters are that prototype's, in parentheses; the step after the
// failure value is an expression of `registry`, the process's DeviceRegistry, and of the
// parameters. The export makes sure the registry exists, evaluates the step and returns its
// result, or failure when anything at all is thrown (export_guard.h).
#define TARN_EXPORT(prefix, name, parameters, failure, ...)                             \
    decltype(ExportResultOf(&::prefix##name)) TARNCLOUD_CALL prefix##name parameters {  \
        return GuardedExport<decltype(ExportResultOf(&::prefix##name))>(                \
            [&] {                                                                       \
                [[maybe_unused]] DeviceRegistry& registry = DeviceRegistry::Instance(); \
                return __VA_ARGS__;                                                     \
            },                                                                          \
            failure);                                                                   \
    }                                                                                   \
    template <>                                                                         \
    constexpr bool export_frame::kGuarded<&::prefix##name> = true

// ---- CAN device interface ----

TARN_EXPORT(TCAN_, OpenDevice, (uint32_t device_type, uint32_t device_index, uint32_t reserved), 0U,
            registry.OpenDevice(device_type, device_index, reserved));
TARN_EXPORT(TCAN_, CloseDevice, (uint32_t device_handle), 1U, registry.CloseDevice(device_handle));
TARN_EXPORT(TCAN_, GetDeviceInf, (uint32_t device_handle, DeviceInfo* info), 0U,
            registry.GetDeviceInf(device_handle, info));
// The configuration is not read.
TARN_EXPORT(TCAN_, InitCAN,
            (uint32_t device_handle, uint32_t channel_index, const ChannelInitConfig*), 0U,
            registry.InitCAN(device_handle, channel_index));
TARN_EXPORT(TCAN_, StartCAN, (uint32_t channel_handle), 0U, registry.StartCAN(channel_handle));
TARN_EXPORT(TCAN_, ResetCAN, (uint32_t channel_handle), 0U, registry.ResetCAN(channel_handle));
TARN_EXPORT(TCAN_, ClearBuffer, (uint32_t channel_handle), 0U, registry.ResetCAN(channel_handle));
TARN_EXPORT(TCAN_, ReadChannelErrInfo, (uint32_t channel_handle, ChannelErrorInfo* info), 0U,
            registry.ReadChannelErrInfo(channel_handle, info));
// The status record is not written.
TARN_EXPORT(TCAN_, ReadChannelStatus, (uint32_t channel_handle, ChannelStatus*), 0U,
            registry.ReadChannelStatus(channel_handle));
TARN_EXPORT(TCAN_, GetReceiveNum, (uint32_t handle, uint32_t type), 0U,
            registry.GetReceiveNum(handle, type));
TARN_EXPORT(TCAN_, Transmit,
            (uint32_t channel_handle, const CanTransmitRecord* records, uint32_t count), 0U,
            registry.Transmit(channel_handle, records, count));
TARN_EXPORT(TCAN_, Receive,
            (uint32_t channel_handle, CanReceiveRecord* records, uint32_t count, int32_t wait_ms),
            0U, registry.Receive(channel_handle, records, count, wait_ms));
TARN_EXPORT(TCAN_, TransmitFD,
            (uint32_t channel_handle, const CanFdTransmitRecord* records, uint32_t count), 0U,
            registry.TransmitFD(channel_handle, records, count));
TARN_EXPORT(TCAN_, ReceiveFD,
            (uint32_t channel_handle, CanFdReceiveRecord* records, uint32_t count, int32_t wait_ms),
            0U, registry.ReceiveFD(channel_handle, records, count, wait_ms));
TARN_EXPORT(TCAN_, TransmitData,
            (uint32_t device_handle, const DataObject* objects, uint32_t count), 0U,
            registry.TransmitData(device_handle, objects, count));
TARN_EXPORT(TCAN_, ReceiveData,
            (uint32_t device_handle, DataObject* objects, uint32_t count, int32_t wait_ms), 0U,
            registry.ReceiveData(device_handle, objects, count, wait_ms));
TARN_EXPORT(TCAN_, GetReference,
            (uint32_t device_type, uint32_t device_index, uint32_t channel_index,
             uint32_t reference_type, uint32_t* value),
            0U,
            registry.GetReference(device_type, device_index, channel_index, reference_type, value));
TARN_EXPORT(TCAN_, SetReference,
            (uint32_t device_type, uint32_t device_index, uint32_t channel_index,
             uint32_t reference_type, const uint32_t* value),
            0U,
            registry.SetReference(device_type, device_index, channel_index, reference_type, value));

// No property interface is offered; the registry is still made, as by every export.
TARN_EXPORT(, GetIProperty, (void*), nullptr, nullptr);
TARN_EXPORT(, ReleaseIProperty, (void*), nullptr, nullptr);

// ---- cloud session ----

TARN_EXPORT(TCLOUD_, SetServerInfo,
            (const char* rest_host, uint32_t rest_port, const char* mqtt_host, uint32_t mqtt_port),
            kNoFailureValue, registry.SetServerInfo(rest_host, rest_port, mqtt_host, mqtt_port));
TARN_EXPORT(TCLOUD_, ConnectServer, (const char* user_name, const char* password),
            TARN_CONNECT_LOGIN_FAILED, registry.ConnectServer(user_name, password));
TARN_EXPORT(TCLOUD_, IsConnected, (void), 0U, registry.IsConnected());
TARN_EXPORT(TCLOUD_, DisconnectServer, (void), 0U, registry.DisconnectServer());
TARN_EXPORT(TCLOUD_, GetUserData, (int32_t update), nullptr, registry.GetUserData(update));
TARN_EXPORT(TCLOUD_, ReceiveGPS,
            (uint32_t device_handle, GpsRecord* records, uint32_t count, int32_t wait_ms), 0U,
            registry.ReceiveGps(device_handle, records, count, wait_ms));

#undef TARN_EXPORT

// Every export of the list is defined above, in the one frame.
#define TARN_CHECK_GUARDED(prefix, name, stack_bytes)      \
    static_assert(export_frame::kGuarded<&::prefix##name>, \
                  #prefix #name ": defined without TARN_EXPORT");
TARNCLOUD_EXPORTS(TARN_CHECK_GUARDED)
#undef TARN_CHECK_GUARDED
