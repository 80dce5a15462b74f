/*
 * tarncloud.h - the host-facing interface of the TarnCloud device library.
 *
 * A CAN bus analysis host loads TarnCloud (TarnCloud.dll on Windows, libTarnCloud.so here)
 * among its device libraries and drives remote CAN/CAN FD gateways through the same TCAN_
 * functions it uses for local adapters, plus a few TCLOUD_ functions for the cloud session.
 *
 * Every record below crosses the host boundary byte for byte: the layouts are fixed,
 * little-endian and packed, and the static_asserts at the end pin every size and offset.
 * The header compiles as C99/C11 and as C++.
 */
#ifndef TARNCLOUD_H
#define TARNCLOUD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- export and calling-convention macros ---------------------------------------------- */

#if defined(_WIN32)
#if defined(TARNCLOUD_BUILDING)
#define TARNCLOUD_API __declspec(dllexport)
#else
#define TARNCLOUD_API __declspec(dllimport)
#endif
#if defined(TARNCLOUD_CDECL)
#define TARNCLOUD_CALL __cdecl
#else
#define TARNCLOUD_CALL __stdcall
#endif
#else
#if defined(TARNCLOUD_BUILDING)
#define TARNCLOUD_API __attribute__((visibility("default")))
#else
#define TARNCLOUD_API
#endif
#define TARNCLOUD_CALL
#endif

/* ---- identifier word bits (the SocketCAN layout) ----------------------------------------- */

#ifndef CAN_EFF_FLAG
#define CAN_EFF_FLAG 0x80000000U /* extended (29-bit) identifier */
#endif
#ifndef CAN_RTR_FLAG
#define CAN_RTR_FLAG 0x40000000U /* remote transmission request */
#endif
#ifndef CAN_ERR_FLAG
#define CAN_ERR_FLAG 0x20000000U /* error frame */
#endif
#ifndef CAN_SFF_MASK
#define CAN_SFF_MASK 0x000007FFU /* standard identifier bits */
#endif
#ifndef CAN_EFF_MASK
#define CAN_EFF_MASK 0x1FFFFFFFU /* extended identifier bits */
#endif
#ifndef CANFD_BRS
#define CANFD_BRS 0x01 /* bit-rate switch */
#endif
#ifndef CANFD_ESI
#define CANFD_ESI 0x02 /* error state indicator */
#endif

/* DataObject.data_type values */
#define TARN_DATA_TYPE_FRAME 1
#define TARN_DATA_TYPE_ERROR 2
/* DataObject frame-part flags: bits 0-1 frame kind, bits 4-7 transmit type */
#define TARN_DATA_KIND_MASK 0x3U
#define TARN_DATA_KIND_CAN 0U
#define TARN_DATA_KIND_CANFD 1U
#define TARN_DATA_TX_TYPE_SHIFT 4
#define TARN_DATA_TX_TYPE_MASK 0xFU

/* TCAN_GetReference / TCAN_SetReference reference types */
#define TARN_REF_TRANSMIT_INHIBIT 1
#define TARN_REF_MERGED_RECEPTION 2
#define TARN_REF_AUXILIARY 3

/* Reference types from 0x100 on are read-only views of the library itself, for hosts that
 * have no other way to see them: TCAN_GetReference ignores the device type, index and channel
 * and writes the value (result 1, or 0 for a null pointer); TCAN_SetReference returns 0.
 *
 * TARN_REF_SESSION_STATE: the cloud session as it is now, one of TARN_SESSION_*. Unlike
 * TCLOUD_IsConnected, which reports the outcome of the last connect, it follows the MQTT
 * connection: after a connect it reads TARN_SESSION_UP, when the broker goes away
 * TARN_SESSION_LOST while the library reconnects by itself (open devices stay open and
 * receive again once it is back), and TARN_SESSION_NONE after TCLOUD_DisconnectServer.
 * Example: uint32_t state; TCAN_GetReference(0, 0, 0, TARN_REF_SESSION_STATE, &state)
 * returns 1 with state 1 during a healthy session. */
#define TARN_REF_SESSION_STATE 0x100
#define TARN_SESSION_NONE 0 /* no session: never connected, the connect failed, or disconnected */
#define TARN_SESSION_UP 1   /* connected to the broker */
#define TARN_SESSION_LOST 2 /* connection lost; the library is re-establishing it */
/* Another connection with the same MQTT client id took the session over (another program of
   the same account): the library does not take it back on its own; TCLOUD_IsConnected reads 0
   and a later TCLOUD_ConnectServer starts afresh. cloud.log says why and what to do. */
#define TARN_SESSION_TAKEN_OVER 3
/* Connected, but the broker refused some of the open devices' subscriptions: their messages do
   not arrive. The library asks for them again with a growing pause; cloud.log names each. */
#define TARN_SESSION_SUBSCRIPTIONS_MISSING 4

/* TCAN_GetReceiveNum types */
#define TARN_COUNT_CAN 0
#define TARN_COUNT_CANFD 1
#define TARN_COUNT_DATA 2

/* TCLOUD_ConnectServer results */
#define TARN_CONNECT_OK 0
#define TARN_CONNECT_LOGIN_FAILED 2
#define TARN_CONNECT_LOGIN_REFUSED 3
#define TARN_CONNECT_MQTT_FAILED 4
#define TARN_CONNECT_NO_DEVICES 5

/* The service that TCLOUD_ConnectServer reaches until TCLOUD_SetServerInfo names another: one
 * host for the REST service and the MQTT-credential endpoint, each at its own port. */
#define TARN_DEFAULT_SERVICE_HOST "localhost"
#define TARN_DEFAULT_REST_PORT 443
#define TARN_DEFAULT_CREDENTIAL_PORT 8143

#define TARN_LIBRARY_VERSION "V1.0.11.30103"
/* The same version as one number: bits 28-31 major, 24-27 minor, 16-23 patch, 0-15 build, so
   that a later version is a larger number. A host compares what TCAN_GetReference reports
   for TARN_REF_LIBRARY_VERSION with this, the version of the header it was built with. */
#define TARN_LIBRARY_VERSION_NUMBER 0x100B7597U /* 1, 0, 11, 30103 */
/* TCAN_GetReference reference type, read only (TCAN_SetReference with it returns 0): the loaded
   library's own version in the form above; the device type, index and channel are ignored. */
#define TARN_REF_LIBRARY_VERSION 0x101
#define TARN_VERSION_MAJOR(number) (((uint32_t)(number) >> 28) & 0xFU)
#define TARN_VERSION_MINOR(number) (((uint32_t)(number) >> 24) & 0xFU)
#define TARN_VERSION_PATCH(number) (((uint32_t)(number) >> 16) & 0xFFU)
#define TARN_VERSION_BUILD(number) (((uint32_t)(number)) & 0xFFFFU)

/* TCAN_GetReference reference type, read only like TARN_REF_SESSION_STATE and
 * TARN_REF_LIBRARY_VERSION (the device numbers are ignored; TCAN_SetReference returns 0): why
 * the last TCLOUD_ConnectServer failed, 0 when it succeeded or before the first. The value
 * holds three parts: the reason (bits 0-7, TARN_CAUSE_*), the place it happened (bits 8-15,
 * TARN_CAUSE_AT_*) and, where one belongs to the reason, a number (bits 16-31: the HTTP status
 * for TARN_CAUSE_HTTP_STATUS, the CONNACK return code for TARN_CAUSE_BROKER_REFUSED). cloud.log
 * says the same in an [ERR] line, with what mbedtls said about a certificate.
 * Example: the REST server named by the port of the MQTT-credential endpoint gives result 2 and
 * 0x01940109: TARN_CAUSE_HTTP_STATUS (9) at TARN_CAUSE_AT_REST (0x100), HTTP status 404. */
#define TARN_REF_CONNECT_CAUSE 0x102
/* TCAN_GetReference reference type, read only: the frames of the channel's transmits that went
 * out (or, with transmit=queued in config.ini, were accepted) and were never confirmed by the
 * broker, since the channel was initialised. A package whose acknowledgement did not come in
 * time may still reach the gateway: cloud.log says "not confirmed (the gateway may still
 * receive it)" for it, and a host that sends it again may deliver it twice. The device type,
 * index and channel name the channel; 0 (and nothing written) for one that is not initialised. */
#define TARN_REF_UNCONFIRMED_FRAMES 0x103
#define TARN_CAUSE_REASON(value) ((uint32_t)(value) & 0xFFU)
#define TARN_CAUSE_PLACE(value) ((uint32_t)(value) & 0xFF00U)
#define TARN_CAUSE_NUMBER(value) (((uint32_t)(value) >> 16) & 0xFFFFU)
/* Places: which exchange of the connect failed. */
#define TARN_CAUSE_AT_REST 0x100        /* the REST service's login (results 2, 3 and 5) */
#define TARN_CAUSE_AT_CREDENTIALS 0x200 /* the MQTT-credential endpoint (result 4) */
#define TARN_CAUSE_AT_BROKER 0x300      /* the broker that the credential reply named (4) */
/* Reasons:
 * - NOT_RESOLVED: the host name did not resolve.
 * - REFUSED: the connection was refused: nothing listens at that port.
 * - TIMED_OUT: the host did not answer the connection within 3 seconds.
 * - UNREACHABLE: the connection failed otherwise (no route to the host).
 * - CA_FILE: the trusted CA certificates (config.ini's cafile, else the system's bundle) could
 *   not be loaded: a local problem, found before that server was contacted.
 * - TLS_HANDSHAKE: the TLS handshake failed: the peer does not speak TLS (a plain port).
 * - CERTIFICATE: the server's certificate did not verify (another CA, another name, expired).
 * - NO_REPLY: connected, but no whole reply came (the server closed, or stayed silent).
 * - HTTP_STATUS: an HTTP status that is not the service's answer (404 from another port).
 * - BAD_REPLY: a reply that is not the service's: not JSON, or without the members it holds.
 * - LOGIN_REFUSED: the service refused the user name or the password.
 * - BROKER_REFUSED: the broker refused the MQTT connection (its CONNACK return code).
 * - NO_DEVICES: the account has no devices (result 5).
 * - LOCAL: inside the library (memory, a thread, a text too long to send). */
#define TARN_CAUSE_NONE 0
#define TARN_CAUSE_NOT_RESOLVED 1
#define TARN_CAUSE_REFUSED 2
#define TARN_CAUSE_TIMED_OUT 3
#define TARN_CAUSE_UNREACHABLE 4
#define TARN_CAUSE_CA_FILE 5
#define TARN_CAUSE_TLS_HANDSHAKE 6
#define TARN_CAUSE_CERTIFICATE 7
#define TARN_CAUSE_NO_REPLY 8
#define TARN_CAUSE_HTTP_STATUS 9
#define TARN_CAUSE_BAD_REPLY 10
#define TARN_CAUSE_LOGIN_REFUSED 11
#define TARN_CAUSE_BROKER_REFUSED 12
#define TARN_CAUSE_NO_DEVICES 13
#define TARN_CAUSE_LOCAL 14

#define TARN_MAX_DEVICES 100
#define TARN_MAX_CHANNELS 16
#define TARN_CANFD_MAX_LEN 64

#pragma pack(push, 1)

/* Classic CAN frame, the SocketCAN can_frame layout (16 bytes). */
typedef struct CanFrame {
    uint32_t can_id;  /* bits 0-28 identifier, 29 error, 30 remote, 31 extended */
    uint8_t can_dlc;  /* 0-8 */
    uint8_t pad;      /* flag byte, written as 0 */
    uint8_t res0;
    uint8_t res1;
    uint8_t data[8];
} CanFrame;

/* CAN FD frame, the SocketCAN canfd_frame layout (72 bytes). */
typedef struct CanFdFrame {
    uint32_t can_id;
    uint8_t len;   /* 0-64 data bytes */
    uint8_t flags; /* CANFD_BRS, CANFD_ESI */
    uint8_t res0;
    uint8_t res1;
    uint8_t data[64];
} CanFdFrame;

typedef struct CanReceiveRecord {
    CanFrame frame;
    uint64_t timestamp; /* microseconds since 1970-01-01 UTC */
} CanReceiveRecord;

typedef struct CanFdReceiveRecord {
    CanFdFrame frame;
    uint64_t timestamp;
} CanFdReceiveRecord;

typedef struct CanTransmitRecord {
    CanFrame frame;
    uint32_t transmit_type;
} CanTransmitRecord;

typedef struct CanFdTransmitRecord {
    CanFdFrame frame;
    uint32_t transmit_type;
} CanFdTransmitRecord;

typedef struct ChannelErrorInfo {
    uint32_t error_code;
    uint8_t passive_error[3];
    uint8_t arbitration_lost;
} ChannelErrorInfo;

typedef struct DataObjectFramePart {
    uint64_t timestamp;
    uint32_t flags; /* bits 0-1 kind, bits 4-7 transmit type, bit 9 copy of frame byte 5 bit 5 */
    uint32_t extra;
    CanFdFrame frame; /* a CAN frame fills the first 16 bytes in CanFrame layout */
    uint32_t tail;
} DataObjectFramePart;

typedef struct DataObjectErrorPart {
    uint64_t timestamp; /* left 0 */
    uint8_t error_type;
    uint8_t error_subtype;
    uint8_t node_state;
    uint8_t counter1;
    uint8_t counter2;
    uint8_t reserved[79];
} DataObjectErrorPart;

typedef struct DataObject {
    uint8_t data_type; /* TARN_DATA_TYPE_FRAME or TARN_DATA_TYPE_ERROR */
    uint8_t channel;
    uint8_t reserved[6];
    union {
        DataObjectFramePart frame;
        DataObjectErrorPart error;
    } u;
} DataObject;

/* Device information as TCAN_GetDeviceInf writes it: bytes 0-7 and 10-70, nothing else. */
typedef struct DeviceInfo {
    uint16_t hardware_version;
    uint16_t firmware_version;
    uint16_t driver_version;
    uint16_t interface_version;
    uint16_t spare; /* not written */
    uint8_t channel_count;
    char serial_number[20]; /* strncpy semantics: not terminated at full width */
    char hardware_type[40];
} DeviceInfo;

/* A GPS fix. The three values are the gateway's, carried as it sends them. The date and time
   depend on the package kind: kind 2 (and 18) gives the gateway's date and time advanced by a
   fixed 8 hours; kind 5 gives its UTC time converted to the host's local time; all six are 0
   when a kind-5 fix carries no valid time. */
typedef struct GpsRecord {
    float value1;
    float value2;
    float value3;
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
} GpsRecord;

/* Per-channel configuration bytes of a device entry. */
typedef struct ChannelConfig {
    uint8_t Enable;
    uint8_t Type;
    uint8_t IsUpload;
    uint8_t IsDowload; /* the channel transmits only while this is nonzero */
} ChannelConfig;

/* One device of the account (492 bytes). Text fields are zero-filled and are not
 * terminated when the text fills the whole field: read at most the field's width. */
typedef struct DeviceEntry {
    uint32_t index;
    char devtype[64];
    char devid[64];
    char devname[64];
    char owner[64];
    char model[64];
    char FwVer[16];
    char HwVer[16];
    char Serial[64];
    int32_t status; /* 0 online, anything else offline */
    uint8_t GpsEnable;
    uint8_t can_count;
    ChannelConfig channels[16];
    uint8_t reserved[2];
} DeviceEntry;

/* The account and its device list (49,348 bytes), returned by TCLOUD_GetUserData. */
typedef struct UserData {
    char name[64];
    char mobile[64];
    char version[16];
    uint32_t device_count;
    DeviceEntry devices[TARN_MAX_DEVICES];
} UserData;

#pragma pack(pop)

/* The library neither reads nor writes these host records. */
typedef struct ChannelInitConfig ChannelInitConfig;
typedef struct ChannelStatus ChannelStatus;

/* ---- exports ------------------------------------------------------------------------------ */

TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_OpenDevice(uint32_t device_type, uint32_t device_index,
                                                      uint32_t reserved);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_CloseDevice(uint32_t device_handle);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_GetDeviceInf(uint32_t device_handle, DeviceInfo* info);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_InitCAN(uint32_t device_handle, uint32_t channel_index,
                                                   const ChannelInitConfig* config);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_StartCAN(uint32_t channel_handle);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_ResetCAN(uint32_t channel_handle);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_ClearBuffer(uint32_t channel_handle);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_ReadChannelErrInfo(uint32_t channel_handle,
                                                              ChannelErrorInfo* info);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_ReadChannelStatus(uint32_t channel_handle,
                                                             ChannelStatus* status);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_GetReceiveNum(uint32_t handle, uint32_t type);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_Transmit(uint32_t channel_handle,
                                                    const CanTransmitRecord* records,
                                                    uint32_t count);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_Receive(uint32_t channel_handle,
                                                   CanReceiveRecord* records, uint32_t count,
                                                   int32_t wait_ms);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_TransmitFD(uint32_t channel_handle,
                                                      const CanFdTransmitRecord* records,
                                                      uint32_t count);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_ReceiveFD(uint32_t channel_handle,
                                                     CanFdReceiveRecord* records, uint32_t count,
                                                     int32_t wait_ms);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_TransmitData(uint32_t device_handle,
                                                        const DataObject* objects,
                                                        uint32_t count);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_ReceiveData(uint32_t device_handle, DataObject* objects,
                                                       uint32_t count, int32_t wait_ms);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_GetReference(uint32_t device_type,
                                                        uint32_t device_index,
                                                        uint32_t channel_index,
                                                        uint32_t reference_type, uint32_t* value);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCAN_SetReference(uint32_t device_type,
                                                        uint32_t device_index,
                                                        uint32_t channel_index,
                                                        uint32_t reference_type,
                                                        const uint32_t* value);
TARNCLOUD_API void* TARNCLOUD_CALL GetIProperty(void* device);
TARNCLOUD_API void* TARNCLOUD_CALL ReleaseIProperty(void* property);

TARNCLOUD_API void TARNCLOUD_CALL TCLOUD_SetServerInfo(const char* rest_host, uint32_t rest_port,
                                                       const char* mqtt_host, uint32_t mqtt_port);
TARNCLOUD_API int32_t TARNCLOUD_CALL TCLOUD_ConnectServer(const char* user_name,
                                                          const char* password);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCLOUD_IsConnected(void);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCLOUD_DisconnectServer(void);
TARNCLOUD_API UserData* TARNCLOUD_CALL TCLOUD_GetUserData(int32_t update);
TARNCLOUD_API uint32_t TARNCLOUD_CALL TCLOUD_ReceiveGPS(uint32_t device_handle, GpsRecord* records,
                                                        uint32_t count, int32_t wait_ms);

/* Handles: device = (type << 16) | ((index & 0xFF) << 8); channel = device | (channel & 0xFF). */
#define TARN_DEVICE_HANDLE(type, index) \
    ((uint32_t)(((uint32_t)(type) << 16) | (((uint32_t)(index) & 0xFFU) << 8)))
#define TARN_CHANNEL_HANDLE(device_handle, channel) \
    ((uint32_t)((device_handle) | ((uint32_t)(channel) & 0xFFU)))

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- layout checks -------------------------------------------------------------------------- */

#if defined(__cplusplus)
#define TARN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TARN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
/* C99: an array type of negative size stops the compile when cond is false. */
#define TARN_STATIC_ASSERT_JOIN2(a, b) a##b
#define TARN_STATIC_ASSERT_JOIN(a, b) TARN_STATIC_ASSERT_JOIN2(a, b)
#define TARN_STATIC_ASSERT(cond, msg) \
    typedef char TARN_STATIC_ASSERT_JOIN(tarn_layout_check_, __LINE__)[(cond) ? 1 : -1]
#endif

TARN_STATIC_ASSERT(sizeof(CanFrame) == 16, "CanFrame is 16 bytes");
TARN_STATIC_ASSERT(offsetof(CanFrame, can_dlc) == 4, "CanFrame.can_dlc at 4");
TARN_STATIC_ASSERT(offsetof(CanFrame, pad) == 5, "CanFrame.pad at 5");
TARN_STATIC_ASSERT(offsetof(CanFrame, data) == 8, "CanFrame.data at 8");
TARN_STATIC_ASSERT(sizeof(CanFdFrame) == 72, "CanFdFrame is 72 bytes");
TARN_STATIC_ASSERT(offsetof(CanFdFrame, len) == 4, "CanFdFrame.len at 4");
TARN_STATIC_ASSERT(offsetof(CanFdFrame, flags) == 5, "CanFdFrame.flags at 5");
TARN_STATIC_ASSERT(offsetof(CanFdFrame, data) == 8, "CanFdFrame.data at 8");
TARN_STATIC_ASSERT(sizeof(CanReceiveRecord) == 24, "CanReceiveRecord is 24 bytes");
TARN_STATIC_ASSERT(offsetof(CanReceiveRecord, timestamp) == 16, "timestamp at 16");
TARN_STATIC_ASSERT(sizeof(CanFdReceiveRecord) == 80, "CanFdReceiveRecord is 80 bytes");
TARN_STATIC_ASSERT(offsetof(CanFdReceiveRecord, timestamp) == 72, "timestamp at 72");
TARN_STATIC_ASSERT(sizeof(CanTransmitRecord) == 20, "CanTransmitRecord is 20 bytes");
TARN_STATIC_ASSERT(offsetof(CanTransmitRecord, transmit_type) == 16, "transmit_type at 16");
TARN_STATIC_ASSERT(sizeof(CanFdTransmitRecord) == 76, "CanFdTransmitRecord is 76 bytes");
TARN_STATIC_ASSERT(offsetof(CanFdTransmitRecord, transmit_type) == 72, "transmit_type at 72");
TARN_STATIC_ASSERT(sizeof(ChannelErrorInfo) == 8, "ChannelErrorInfo is 8 bytes");
TARN_STATIC_ASSERT(offsetof(ChannelErrorInfo, passive_error) == 4, "passive_error at 4");
TARN_STATIC_ASSERT(offsetof(ChannelErrorInfo, arbitration_lost) == 7, "arbitration_lost at 7");
TARN_STATIC_ASSERT(sizeof(DataObject) == 100, "DataObject is 100 bytes");
TARN_STATIC_ASSERT(offsetof(DataObject, channel) == 1, "DataObject.channel at 1");
TARN_STATIC_ASSERT(offsetof(DataObject, u) == 8, "DataObject body at 8");
TARN_STATIC_ASSERT(offsetof(DataObject, u.frame.flags) == 16, "DataObject flags at 16");
TARN_STATIC_ASSERT(offsetof(DataObject, u.frame.extra) == 20, "DataObject extra at 20");
TARN_STATIC_ASSERT(offsetof(DataObject, u.frame.frame) == 24, "DataObject frame at 24");
TARN_STATIC_ASSERT(offsetof(DataObject, u.frame.tail) == 96, "DataObject tail at 96");
TARN_STATIC_ASSERT(offsetof(DataObject, u.error.error_type) == 16, "error_type at 16");
TARN_STATIC_ASSERT(offsetof(DataObject, u.error.counter2) == 20, "counter2 at 20");
TARN_STATIC_ASSERT(sizeof(DeviceInfo) == 71, "DeviceInfo is 71 bytes");
TARN_STATIC_ASSERT(offsetof(DeviceInfo, firmware_version) == 2, "firmware_version at 2");
TARN_STATIC_ASSERT(offsetof(DeviceInfo, driver_version) == 4, "driver_version at 4");
TARN_STATIC_ASSERT(offsetof(DeviceInfo, interface_version) == 6, "interface_version at 6");
TARN_STATIC_ASSERT(offsetof(DeviceInfo, channel_count) == 10, "channel_count at 10");
TARN_STATIC_ASSERT(offsetof(DeviceInfo, serial_number) == 11, "serial_number at 11");
TARN_STATIC_ASSERT(offsetof(DeviceInfo, hardware_type) == 31, "hardware_type at 31");
TARN_STATIC_ASSERT(sizeof(GpsRecord) == 24, "GpsRecord is 24 bytes");
TARN_STATIC_ASSERT(offsetof(GpsRecord, year) == 12, "GpsRecord.year at 12");
TARN_STATIC_ASSERT(offsetof(GpsRecord, second) == 22, "GpsRecord.second at 22");
TARN_STATIC_ASSERT(sizeof(ChannelConfig) == 4, "channel bytes are 4");
TARN_STATIC_ASSERT(sizeof(DeviceEntry) == 492, "device entry is 492 bytes");
TARN_STATIC_ASSERT(offsetof(DeviceEntry, devtype) == 4, "devtype at 4");
TARN_STATIC_ASSERT(offsetof(DeviceEntry, devid) == 68, "devid at 68");
TARN_STATIC_ASSERT(offsetof(DeviceEntry, devname) == 132, "devname at 132");
TARN_STATIC_ASSERT(offsetof(DeviceEntry, owner) == 196, "owner at 196");
TARN_STATIC_ASSERT(offsetof(DeviceEntry, model) == 260, "model at 260");
TARN_STATIC_ASSERT(offsetof(DeviceEntry, FwVer) == 324, "FwVer at 324");
TARN_STATIC_ASSERT(offsetof(DeviceEntry, HwVer) == 340, "HwVer at 340");
TARN_STATIC_ASSERT(offsetof(DeviceEntry, Serial) == 356, "Serial at 356");
TARN_STATIC_ASSERT(offsetof(DeviceEntry, status) == 420, "status at 420");
TARN_STATIC_ASSERT(offsetof(DeviceEntry, GpsEnable) == 424, "GpsEnable at 424");
TARN_STATIC_ASSERT(offsetof(DeviceEntry, can_count) == 425, "can_count at 425");
TARN_STATIC_ASSERT(offsetof(DeviceEntry, channels) == 426, "channels at 426");
TARN_STATIC_ASSERT(offsetof(DeviceEntry, reserved) == 490, "reserved at 490");
TARN_STATIC_ASSERT(sizeof(UserData) == 49348, "UserData is 49,348 bytes");
TARN_STATIC_ASSERT(offsetof(UserData, mobile) == 64, "mobile at 64");
TARN_STATIC_ASSERT(offsetof(UserData, version) == 128, "version at 128");
TARN_STATIC_ASSERT(offsetof(UserData, device_count) == 144, "device_count at 144");
TARN_STATIC_ASSERT(offsetof(UserData, devices) == 148, "devices at 148");

#endif /* TARNCLOUD_H */
