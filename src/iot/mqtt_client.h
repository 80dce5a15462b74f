// A blocking MQTT 3.1.1 client (QoS 0 and 1) with no thread of its own: one caller-owned
// record, an explicit state machine, single-filter subscriptions with per-entry handlers,
// keep-alive and automatic reconnection with a doubling back-off, all driven by the caller's
// calls of tarn_iot_mqtt_yield_once. It reaches the broker only through the transport its
// owner hands it (plain, TLS, or in tests one in memory) and the clock only through iot_timer.
//
// The client takes no lock: its owner serialises every call (one mutex around each call), and
// every handler runs inside the client call that read the packet, with that mutex held.
// A message handler may publish, subscribe or unsubscribe (allowed while delivering).
#pragma once

#include <cstddef>
#include <cstdint>

#include "iot/iot_network.h"
#include "iot/iot_status.h"
#include "iot/iot_timer.h"
#include "iot/mqtt_codec.h"

// Client states. The client counts as connected in MQTT_STATE_IDLE to MQTT_STATE_DELIVERING.
typedef enum tarn_iot_mqtt_state {
    MQTT_STATE_UNUSED = 0,           // not initialised, or the transport initialisation failed
    MQTT_STATE_READY = 1,            // initialised, never connected
    MQTT_STATE_CONNECTING = 2,       // connect running
    MQTT_STATE_IDLE = 3,             // connected, no operation running
    MQTT_STATE_YIELDING = 4,         // connected, tarn_iot_mqtt_yield_once running
    MQTT_STATE_PUBLISHING = 5,       // connected, publish running
    MQTT_STATE_SUBSCRIBING = 6,      // connected, subscribe running
    MQTT_STATE_UNSUBSCRIBING = 7,    // connected, unsubscribe running
    MQTT_STATE_RESUBSCRIBING = 8,    // connected, resubscribe running
    MQTT_STATE_DELIVERING = 9,       // connected, message handlers running
    MQTT_STATE_DISCONNECTING = 10,   // DISCONNECT being sent
    MQTT_STATE_LOST = 11,            // connection lost, or the last connect failed
    MQTT_STATE_CLOSED = 12,          // disconnected on request
    MQTT_STATE_RECONNECT_WAIT = 13,  // waiting for the next automatic reconnection attempt
} tarn_iot_mqtt_state;

// Both packet buffers; an outgoing packet and an incoming one (header included) must fit.
constexpr uint32_t TARN_IOT_MQTT_BUFFER_SIZE = 524288;
constexpr size_t TARN_IOT_MQTT_MAX_SUBSCRIPTIONS = 1000;
// Slots of the index of plain filters: a power of two, more than twice the entries.
constexpr size_t TARN_IOT_MQTT_FILTER_SLOTS = 2048;
// Bytes the packet reader may take from the transport ahead of the packet it reads.
constexpr uint32_t TARN_IOT_MQTT_READ_AHEAD = 65536;

typedef struct tarn_iot_mqtt_client tarn_iot_mqtt_client;

// Disconnect, reconnecting and reconnected handlers.
typedef void (*tarn_iot_mqtt_client_handler)(tarn_iot_mqtt_client* client, void* data);

// Called for each received message on a matching subscription. topic (not terminated) and
// message->payload point into the client's read buffer and are valid only during the call.
typedef void (*tarn_iot_mqtt_message_handler)(tarn_iot_mqtt_client* client, const char* topic,
                                              uint16_t topic_len, tarn_iot_mqtt_message* message,
                                              void* handler_data);

// One subscription entry; free when topic_filter is null. The filter text is borrowed: the
// subscriber keeps it alive as long as the subscription exists.
typedef struct tarn_iot_mqtt_subscription {
    const char* topic_filter;
    uint16_t filter_len;
    uint32_t qos;
    tarn_iot_mqtt_message_handler message_handler;
    void* handler_data;
} tarn_iot_mqtt_subscription;

// The client record, about 1.1 MB: allocate it zero-filled (for instance
// std::make_unique<tarn_iot_mqtt_client>()), never on a stack. Fields are read by tests and
// the owner's diagnostics; change them only through the functions below.
struct tarn_iot_mqtt_client {
    iot_timer keep_alive_timer;   // when the next PINGREQ is due
    iot_timer reconnect_timer;    // when the next reconnection attempt is due
    uint32_t state;               // tarn_iot_mqtt_state
    uint8_t ping_outstanding;     // a PINGREQ went out and its PINGRESP has not arrived
    uint8_t auto_reconnect;       // reconnect automatically after a lost connection
    uint16_t last_packet_id;      // last packet identifier handed out; 1 after init
    uint32_t packet_timeout_ms;   // rest of a packet after its first byte; handling a PUBLISH
    uint32_t command_timeout_ms;  // sending a packet and receiving its acknowledgement
    uint16_t keep_alive_s;        // keep-alive in force, from the options of the last connect
    uint32_t reconnect_wait_ms;   // current reconnection back-off
    uint32_t write_buf_size;
    uint32_t read_buf_size;
    unsigned char write_buf[TARN_IOT_MQTT_BUFFER_SIZE];
    unsigned char read_buf[TARN_IOT_MQTT_BUFFER_SIZE];
    uint32_t read_buf_used;  // end of the bytes packets left in read_buf (cleared before the next)
    uint32_t read_base;      // where the next packet is read: behind a packet being delivered
    // Bytes of the stream already read from the transport, from read_ahead_first up to
    // read_ahead_end, that belong to the next packets: one transport read serves many packets
    // of a stream. Emptied at every connect.
    unsigned char read_ahead[TARN_IOT_MQTT_READ_AHEAD];
    uint32_t read_ahead_first;
    uint32_t read_ahead_end;
    // A packet broke off after it had started (stalled past packet_timeout_ms, cut by a close,
    // a malformed remaining length; or one going out that was written only in part): nothing
    // marks where the next packet begins, so the connection counts as lost, and no byte of it
    // is read again, until the next connect.
    uint8_t stream_lost;
    // It was a packet going out: the broker reads whatever follows as the rest of it, so nothing
    // more is written either (not even DISCONNECT) until the next connect.
    uint8_t send_cut;
    tarn_iot_mqtt_connect_params connect_options;  // used by every connect
    tarn_iot_mqtt_subscription subscriptions[TARN_IOT_MQTT_MAX_SUBSCRIPTIONS];
    // How a delivery finds the entries of a topic without walking the table: entries with a
    // plain filter by the filter's hash (entry index + 1; 0 is a free slot), and the list of
    // entries whose filter holds '+' or '#'. Rebuilt whenever the table changes.
    uint16_t filter_index[TARN_IOT_MQTT_FILTER_SLOTS];
    uint16_t wildcard_entries[TARN_IOT_MQTT_MAX_SUBSCRIPTIONS];
    uint16_t wildcard_count;
    tarn_iot_mqtt_client_handler disconnect_handler;
    void* disconnect_handler_data;
    tarn_iot_mqtt_client_handler reconnecting_handler;
    void* reconnecting_handler_data;
    tarn_iot_mqtt_client_handler reconnected_handler;
    void* reconnected_handler_data;
    iot_network network;  // the transport the owner handed over at init
    // Where the client's reports go (its transport's too, unless the owner gave the transport
    // one of its own), borrowed from the owner at init; null: standard output.
    const iot_reporter* reporter;
};

// Initialises a transport record for host and port with the wait of one read (timeout_ms), as
// iot_socket_network_init does.
typedef iot_status (*tarn_iot_mqtt_network_init)(iot_network* network, const char* host,
                                                 uint16_t port, uint32_t timeout_ms);

typedef struct tarn_iot_mqtt_init_params {
    uint8_t auto_reconnect;       // default 1
    const char* host;             // broker host for network_init; borrowed for the client's life
    uint16_t port;                // for network_init, not 0
    uint32_t packet_timeout_ms;   // default 2,000
    uint32_t command_timeout_ms;  // default 20,000
    uint32_t network_timeout_ms;  // for network_init: the wait of one read; default 5,000
    tarn_iot_mqtt_client_handler disconnect_handler;  // after a connection loss was handled
    void* disconnect_handler_data;
    tarn_iot_mqtt_client_handler reconnecting_handler;  // before each automatic attempt
    void* reconnecting_handler_data;
    tarn_iot_mqtt_client_handler reconnected_handler;  // after a successful automatic attempt
    void* reconnected_handler_data;
    // The transport. network: a record its owner initialised and has not connected (plain,
    // TLS or its own), which the client takes over when init succeeds: its context moves into
    // the client's record, network is left empty, host, port and network_timeout_ms are not
    // used. Without one (default) the client initialises its record with network_init (default
    // iot_socket_network_init) for host, port and network_timeout_ms.
    iot_network* network;
    tarn_iot_mqtt_network_init network_init;
    // Where the client's reports go, borrowed for the client's life; default null (standard
    // output). A transport without a reporter of its own gets this one.
    const iot_reporter* reporter;
} tarn_iot_mqtt_init_params;

// The defaults; copy and change what you need.
extern const tarn_iot_mqtt_init_params tarn_iot_mqtt_init_params_default;

// ---- life cycle ------------------------------------------------------------------------------

// Empties the subscription table, takes time-outs, handlers and auto_reconnect from params,
// installs tarn_iot_mqtt_connect_params_default, sets last_packet_id 1, takes over (or
// initialises) the transport and ends in MQTT_STATE_READY. The record must be zero-filled or
// have been initialised before (a transport left from an earlier init is released first).
// IOT_E_NULL_ARG (nothing taken): no client or params; a handed network without a context;
// without one, no network_init, no host or port 0. A failed network_init leaves
// MQTT_STATE_UNUSED and returns its status.
iot_status tarn_iot_mqtt_init(tarn_iot_mqtt_client* client,
                              const tarn_iot_mqtt_init_params* params);

// Closes the connection without a DISCONNECT and frees the transport's private context; the
// state becomes MQTT_STATE_UNUSED. Call it before freeing an initialised record.
iot_status tarn_iot_mqtt_destroy(tarn_iot_mqtt_client* client);

// True in states 3 to 9. Without client: a warning on standard output and false.
bool tarn_iot_mqtt_is_client_connected(const tarn_iot_mqtt_client* client);

// The state (tarn_iot_mqtt_state); 0 without client.
uint32_t tarn_iot_mqtt_get_state(const tarn_iot_mqtt_client* client);

// IOT_E_NULL_ARG without client, else stores the flag and returns IOT_OK.
iot_status tarn_iot_mqtt_set_auto_reconnect(tarn_iot_mqtt_client* client, bool enabled);

// ---- operations (all blocking) ---------------------------------------------------------------

// Connects the transport, sends CONNECT and waits up to command_timeout_ms for CONNACK.
// Allowed in MQTT_STATE_READY, LOST, CLOSED and RECONNECT_WAIT, else IOT_E_ALREADY_CONNECTED.
// options (may be null) replace the stored options for this and every later connect; their
// texts are borrowed. Returns IOT_OK (state MQTT_STATE_IDLE), or the failure with the
// transport disconnected and the state MQTT_STATE_LOST: a transport status,
// IOT_E_CONNACK_PROTOCOL for a level other than 4 (nothing sent), IOT_E_WAIT_TIMEOUT when no
// CONNACK came, or the refusal -36 ... -41 of the broker's CONNACK.
iot_status tarn_iot_mqtt_connect(tarn_iot_mqtt_client* client,
                                 const tarn_iot_mqtt_connect_params* options);

// Sends DISCONNECT and closes the transport; MQTT_STATE_CLOSED. IOT_E_NOT_CONNECTED unless
// connected.
iot_status tarn_iot_mqtt_disconnect(tarn_iot_mqtt_client* client);

// Publishes at QoS 0, or at QoS 1 waiting for PUBACK (IOT_E_WAIT_TIMEOUT when it does not come
// within command_timeout_ms; no retransmission). For QoS 1 the identifier used is written into
// message->packet_id. message->payload is required (any pointer for an empty payload).
// IOT_E_NULL_ARG (no client, topic or message, or topic_len 0), IOT_E_FAIL for QoS above 1
// (QoS 2 is not supported), IOT_E_NOT_CONNECTED, IOT_E_BAD_STATE unless idle or delivering.
iot_status tarn_iot_mqtt_publish(tarn_iot_mqtt_client* client, const char* topic,
                                 uint16_t topic_len, tarn_iot_mqtt_message* message);

// Subscribes one filter ('+' one level, '#' the rest) and waits for SUBACK. With a handler the
// filter goes into the first free table entry before SUBSCRIBE goes out, so a message the
// broker sends ahead of the SUBACK (a retained one) is delivered; the entry is taken back when
// the subscription fails (refused: IOT_E_FAIL; no SUBACK in time: IOT_E_WAIT_TIMEOUT).
// IOT_E_SUBSCRIPTIONS_FULL (nothing sent) when all 1000 entries are in use. The filter text is
// borrowed until unsubscribed. Subscribing a filter twice delivers each message twice.
// IOT_E_FAIL for QoS above 1.
iot_status tarn_iot_mqtt_subscribe(tarn_iot_mqtt_client* client, const char* topic_filter,
                                   uint16_t filter_len, uint32_t qos,
                                   tarn_iot_mqtt_message_handler handler, void* handler_data);

// Unsubscribes a filter held by the table (IOT_E_FAIL and nothing sent otherwise), waits for
// UNSUBACK and empties every entry with that filter.
iot_status tarn_iot_mqtt_unsubscribe(tarn_iot_mqtt_client* client, const char* topic_filter,
                                     uint16_t filter_len);

// Subscribes every table entry again, in table order; the first failure ends the walk.
// Allowed only in MQTT_STATE_IDLE.
iot_status tarn_iot_mqtt_resubscribe(tarn_iot_mqtt_client* client);

// Gives every table entry with this filter a new handler and handler data (the next message
// on it goes there). Nothing is sent; any state. IOT_E_NULL_ARG without client, filter or
// handler; IOT_E_FAIL when the table holds no such filter.
iot_status tarn_iot_mqtt_set_message_handler(tarn_iot_mqtt_client* client, const char* topic_filter,
                                             uint16_t filter_len,
                                             tarn_iot_mqtt_message_handler handler,
                                             void* handler_data);

// ---- yield loop ------------------------------------------------------------------------------

// Handles what arrives within about 1 ms (at most one transport readability wait when nothing
// comes), keeps the connection alive (one PINGREQ per keep-alive interval; a PINGRESP missing
// at the next due time is a loss), handles a loss (disconnect handler once) and, with
// auto-reconnect on, reconnects after 1, 2, 4 ... 128 s. While a reconnection waits for its
// time it returns at once, after one look at the back-off timer. Results:
//   IOT_OK                    nothing special happened (packets may have been handled)
//   IOT_ST_RECONNECTED        the connection came back, every subscription renewed
//   IOT_ST_RECONNECT_PENDING  down, an automatic attempt is pending: call again when
//                             tarn_iot_mqtt_reconnect_due_ms says it is due
//   IOT_ST_USER_DISCONNECTED  disconnected on request; nothing done
//   IOT_E_NOT_CONNECTED       down with auto-reconnect off, or never connected
//   IOT_E_RECONNECT_GAVE_UP   eight attempts failed; stays so until init and connect again
//   IOT_E_CONNACK_CREDENTIALS, IOT_E_CONNACK_NOT_AUTHORIZED
//                             an attempt was refused for its credentials (CONNACK 4 or 5):
//                             given up at once (later yields IOT_E_RECONNECT_GAVE_UP), as the
//                             same credentials will be refused again
//   IOT_E_BAD_STATE           connected, but another operation is running
//   another error             of handling a packet read whole (a malformed PUBLISH, an
//                             unexpected type, one too long for the read buffer and drained);
//                             the connection stays up
// A packet that breaks off once it has started (its rest stalls past packet_timeout_ms, the
// peer closes, its remaining length is malformed, the drain of an oversized one is cut) is a
// lost connection, handled as a read error is: the stream is out of step behind it. So is a
// packet going out that was written only in part (a PUBLISH, a PUBACK): the broker would read
// the next one from inside it. When an operation met it (or, waiting for an acknowledgement,
// met a broken packet coming in), that operation failed and the next yield handles the loss.
iot_status tarn_iot_mqtt_yield_once(tarn_iot_mqtt_client* client);

// tarn_iot_mqtt_yield_once that also tells how many packets it read and handled
// (*packets_read, when not null). None means the yield waited once for the transport and found
// nothing, so its caller may pause; after a yield that read packets more are likely waiting.
iot_status tarn_iot_mqtt_yield_counted(tarn_iot_mqtt_client* client, uint32_t* packets_read);

// Milliseconds until the pending automatic reconnection attempt is due; 0 when it is due, or
// when none is pending (connected, given up, never connected). A caller that got
// IOT_ST_RECONNECT_PENDING may sleep that long without holding the client's lock.
uint32_t tarn_iot_mqtt_reconnect_due_ms(const tarn_iot_mqtt_client* client);

// One reconnection attempt with the stored options, then resubscribe. IOT_ST_RECONNECTED, the
// resubscription's error, the broker's refusal of the credentials (IOT_E_CONNACK_CREDENTIALS,
// IOT_E_CONNACK_NOT_AUTHORIZED), IOT_ST_RECONNECT_PENDING when the connect failed otherwise,
// IOT_E_ALREADY_CONNECTED when connected, IOT_E_NULL_ARG without client.
iot_status tarn_iot_mqtt_attempt_reconnect(tarn_iot_mqtt_client* client);
