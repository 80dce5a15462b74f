// One status enumeration for the whole client library: 0 success, positive values are
// non-error outcomes, negative values are errors.
#pragma once

typedef enum iot_status {
    IOT_OK = 0,
    IOT_ST_CONNACK_ACCEPTED = 1,
    IOT_ST_NOTHING_TO_READ = 2,
    IOT_ST_RECONNECTED = 3,
    IOT_ST_RECONNECT_PENDING = 4,
    IOT_ST_USER_DISCONNECTED = 5,
    IOT_ST_LINK_UP = 6,
    IOT_ST_IN_FLIGHT = 7,  // an MQTT operation sent and not yet acknowledged
    IOT_E_FAIL = -1,
    IOT_E_NULL_ARG = -2,
    IOT_E_TCP_CONNECT = -3,
    IOT_E_TLS_CONNECT = -4,
    IOT_E_WRITE = -7,
    IOT_E_WRITE_TIMEOUT = -10,
    IOT_E_READ_TIMEOUT = -11,
    IOT_E_READ = -12,
    IOT_E_NOT_CONNECTED = -13,
    IOT_E_RECONNECT_GAVE_UP = -14,
    IOT_E_ALREADY_CONNECTED = -15,
    IOT_E_RNG_SEED = -16,
    IOT_E_SOCKET_CREATE = -22,
    IOT_E_UNKNOWN_HOST = -23,
    IOT_E_HOST_CONNECT = -24,
    // Kept for its number: no transport returns it (each times out with IOT_E_READ_TIMEOUT).
    IOT_E_NOTHING_READ = -25,
    IOT_E_WAIT_TIMEOUT = -28,
    IOT_E_STATE_CHANGED = -29,
    IOT_E_BAD_STATE = -30,
    IOT_E_UNEXPECTED_PACKET = -31,
    IOT_E_RX_LENGTH = -32,
    IOT_E_TX_BUFFER_SMALL = -33,
    IOT_E_SUBSCRIPTIONS_FULL = -34,
    IOT_E_REMAINING_LENGTH = -35,
    IOT_E_CONNACK_UNKNOWN = -36,
    IOT_E_CONNACK_PROTOCOL = -37,
    IOT_E_CONNACK_IDENTIFIER = -38,
    IOT_E_CONNACK_UNAVAILABLE = -39,
    IOT_E_CONNACK_CREDENTIALS = -40,
    IOT_E_CONNACK_NOT_AUTHORIZED = -41,
    IOT_E_IN_FLIGHT_FULL = -43,  // no room for one more MQTT operation in flight: nothing sent
    IOT_E_NO_TICKET = -44,       // no MQTT operation in flight or settled holds that ticket
} iot_status;

// The member's name for a status, "IOT_E_TCP_CONNECT" for -3, so that a log line can carry it
// beside the number; "unknown" for a value that is no member (a body callback's own result).
const char* iot_status_name(int status);
