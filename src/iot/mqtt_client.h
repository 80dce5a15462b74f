// An MQTT 3.1.1 client (QoS 0 and 1) with no thread of its own: one caller-owned record, an
// explicit state machine, subscriptions with per-entry handlers, keep-alive and automatic
// reconnection with a doubling back-off, all driven by the caller's calls of the yields. It
// reaches the broker only through the transport its owner hands it (plain, TLS, or in tests
// one in memory) and the clock only through iot_timer.
//
// Two ways to use it. The blocking operations (connect, publish, subscribe, unsubscribe,
// resubscribe) each send their packet and handle what arrives until their acknowledgement came.
// The starts (publish_start, subscribe_start, unsubscribe_start) only send: each operation
// waits in the table of operations in flight, holding a ticket, until a yield reads its
// acknowledgement, its deadline passes or the connection is lost; many are in flight at once
// (a device's subscriptions in one SUBSCRIBE, transmits that overlap). A connection can be made
// apart from the client (open_connection) and handed to it (adopt_connection), so that no
// lock is held while a reconnection waits for the broker. Who may call what from which thread:
// "Threads" below.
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
// Operations that may be in flight (sent, acknowledgement awaited or settled and not yet
// released) at once, and filters in one SUBSCRIBE or UNSUBSCRIBE of subscribe_start and
// unsubscribe_start.
constexpr size_t TARN_IOT_MQTT_MAX_IN_FLIGHT = 256;
constexpr size_t TARN_IOT_MQTT_MAX_FILTERS = 32;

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

// Why the last connection was lost (tarn_iot_mqtt_loss_cause), kept until the next connect or
// adopt_connection. A loss found while an operation waited (a blocking publish's PUBACK wait)
// is named at that moment and handled by the next yield.
typedef enum tarn_iot_mqtt_loss {
    MQTT_LOSS_NONE = 0,              // connected, disconnected on request, or never connected
    MQTT_LOSS_CLOSED_BY_PEER = 1,    // the broker ended the stream in order (the transport's
                                     // closed_by_peer): it shut down, or another connection
                                     // took the same client id over
    MQTT_LOSS_READ_FAILED = 2,       // a read failed: a reset, a receive error
    MQTT_LOSS_PACKET_BROKE_OFF = 3,  // a packet that had started did not come whole within
                                     // packet_timeout_ms (a stall; a drain that stopped)
    MQTT_LOSS_PING_UNANSWERED = 4,   // no PINGRESP within a keep-alive interval
    MQTT_LOSS_WRITE_FAILED = 5,      // a write failed, or a packet went out only in part
    MQTT_LOSS_PROTOCOL = 6,          // the broker broke the protocol so that the stream is out
                                     // of step (a malformed remaining length)
} tarn_iot_mqtt_loss;

// One filter of subscribe_start (every field) or unsubscribe_start (the text only).
typedef struct tarn_iot_mqtt_filter {
    const char* topic_filter;  // borrowed by the table entry until unsubscribed
    uint16_t filter_len;
    uint32_t qos;                                   // 0 or 1
    tarn_iot_mqtt_message_handler message_handler;  // null: subscribed without a table entry
    void* handler_data;
} tarn_iot_mqtt_filter;

// One operation in flight; free when packet_id is 0. Read through the functions below.
typedef struct tarn_iot_mqtt_in_flight {
    uint16_t packet_id;    // the operation's ticket
    uint8_t ack_type;      // MQTT_PUBACK, MQTT_SUBACK or MQTT_UNSUBACK
    uint8_t filter_count;  // filters of a SUBSCRIBE
    uint8_t acked;         // a SUBACK came: codes holds its return codes
    int32_t status;        // IOT_ST_IN_FLIGHT until settled, then the outcome
    iot_timer deadline;    // command_timeout_ms after the start
    uint32_t added_mask;   // bit i: filter i's table entry was added by this SUBSCRIBE
    uint8_t codes[TARN_IOT_MQTT_MAX_FILTERS];         // SUBACK return code of each filter, in order
    uint16_t entries[TARN_IOT_MQTT_MAX_FILTERS];      // table entry of each filter + 1 (0: none)
    uint16_t generations[TARN_IOT_MQTT_MAX_FILTERS];  // that entry's generation then
} tarn_iot_mqtt_in_flight;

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
    iot_network network;  // the transport the owner handed over at init (or adopted since)
    // Where the client's reports go (its transport's too, unless the owner gave the transport
    // one of its own), borrowed from the owner at init; null: standard output.
    const iot_reporter* reporter;
    // Operations in flight, found by packet id through in_flight_slot (verified against the
    // entry's packet_id, so the map needs no clearing).
    tarn_iot_mqtt_in_flight in_flight[TARN_IOT_MQTT_MAX_IN_FLIGHT];
    uint8_t in_flight_slot[65536];
    uint16_t in_flight_held;     // entries in use: in flight, or settled and not released
    uint16_t in_flight_awaited;  // of those, the ones still awaiting their acknowledgement
    uint32_t settled_total;      // operations settled since init (wraps)
    // Counts every filling and emptying of a subscription entry, so that an operation in flight
    // takes back only the entry it made, not one made in the same place since.
    uint16_t subscription_generation[TARN_IOT_MQTT_MAX_SUBSCRIPTIONS];
    // The last read from the transport took bytes, so it may hold more (a TLS session holds
    // records it already received) or a yield stopped before the end of what had come:
    // wait_readable returns at once. Only the reading thread changes it.
    uint8_t transport_may_hold;
    // A packet that has started and whose rest had not all come when a yield that never waits
    // looked: its first byte and remaining length so far, its remaining length, how much of it
    // was read (into the read buffer, or away when too long), and packet_timeout_ms from its
    // first byte. The next read goes on with it. Only the reading thread changes them.
    uint8_t partial_phase;
    uint8_t partial_head_len;
    unsigned char partial_head[5];
    uint32_t partial_length;
    uint32_t partial_have;
    iot_timer partial_timer;
    uint32_t loss_cause;  // tarn_iot_mqtt_loss of the last loss
    int32_t loss_status;  // the status that showed it (IOT_E_READ, IOT_E_READ_TIMEOUT, ...)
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
//
// Publish at QoS 1, subscribe and unsubscribe are each a start and a wait for their own
// acknowledgement, reading the connection meanwhile (so they belong to the reading thread:
// "Threads" below); the acknowledgements of other operations in flight that come meanwhile
// settle those. When the table of operations in flight is full they return IOT_E_IN_FLIGHT_FULL
// and send nothing.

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

// ---- operations in flight ----------------------------------------------------------------------
//
// A start checks, sends its packet (waiting at most command_timeout_ms for the transport to take
// it) and returns; it never reads. A QoS 1 PUBLISH, a SUBSCRIBE and an UNSUBSCRIBE then stay in
// the table of operations in flight under their ticket (the packet identifier, never 0) with the
// status IOT_ST_IN_FLIGHT, until one of these settles them:
//   IOT_OK               the acknowledgement came (PUBACK, UNSUBACK; a SUBACK that granted
//                        every filter)
//   IOT_E_FAIL           a SUBACK refused one filter or more (ticket_status gives each code)
//   IOT_E_WAIT_TIMEOUT   no acknowledgement within command_timeout_ms of the start
//   IOT_E_NOT_CONNECTED  the connection was lost (or closed, or replaced) first
// The last two mean "sent, not confirmed": the broker may still have acted on the packet. A
// start that returns anything but IOT_OK sent nothing the broker acts on ("not sent"), except
// IOT_E_WRITE and IOT_E_WRITE_TIMEOUT, which cut the packet and so the connection (the next
// yield handles the loss). Acknowledgements are read by whatever reads the connection (a yield,
// a blocking operation), matched by packet identifier and type; one that matches nothing in
// flight (late, released) is ignored. Settled entries stay until released: release every
// ticket, or the table fills (IOT_E_IN_FLIGHT_FULL). Starts are allowed in every connected
// state, message handlers included; every start returns IOT_E_NOT_CONNECTED unless connected
// (or once the stream is lost, before the yield has handled the loss).

// Sends PUBLISH at QoS 0 (no ticket: *ticket, when given, becomes 0) or at QoS 1 (*ticket, which
// is then required, and message->packet_id receive its identifier). Bytes: those of
// tarn_iot_mqtt_publish, a QoS 1 PUBLISH of "a/b" with id 2 and payload "DATA":
// 32 0B 00 03 'a/b' 00 02 'DATA'. IOT_E_NULL_ARG (no client, topic or message, topic_len 0, no
// ticket for QoS 1), IOT_E_FAIL for QoS above 1, IOT_E_NOT_CONNECTED, IOT_E_IN_FLIGHT_FULL,
// IOT_E_TX_BUFFER_SMALL, IOT_E_FAIL when nothing went out in time, IOT_E_WRITE(_TIMEOUT).
iot_status tarn_iot_mqtt_publish_start(tarn_iot_mqtt_client* client, const char* topic,
                                       uint16_t topic_len, tarn_iot_mqtt_message* message,
                                       uint16_t* ticket);

// Sends one SUBSCRIBE with count filters (1 to TARN_IOT_MQTT_MAX_FILTERS), each with its QoS, in
// the order given; *ticket receives its identifier. Each filter with a handler has its table
// entry before the packet goes out (a broker may send a retained message ahead of the SUBACK);
// an entry that already holds the same filter text with the same handler and data is renewed
// (its QoS taken from here), not doubled: this is how an owner subscribes its filters again
// after a reconnection. When the SUBACK comes, the entry of each filter it refuses (0x80) is
// taken back; when no SUBACK comes in time, the entries this call added are taken back (those
// it renewed stay); a lost connection takes nothing back (the table survives it). Two filters
// with id 2, "/d2s/o/t/D1/raw" at QoS 1 and "/d2s/o/t/D1/gps" at QoS 1:
//   82 26 00 02  00 0F '/d2s/o/t/D1/raw' 01  00 0F '/d2s/o/t/D1/gps' 01
// IOT_E_NULL_ARG (no client, filters or ticket, count 0, a filter without text or of length 0),
// IOT_E_FAIL for more filters than TARN_IOT_MQTT_MAX_FILTERS or a QoS above 1,
// IOT_E_NOT_CONNECTED, IOT_E_IN_FLIGHT_FULL, IOT_E_SUBSCRIPTIONS_FULL when the table cannot take
// every new entry (nothing added, nothing sent), and the send's failures as for publish_start
// (the entries added are taken back).
iot_status tarn_iot_mqtt_subscribe_start(tarn_iot_mqtt_client* client,
                                         const tarn_iot_mqtt_filter* filters, size_t count,
                                         uint16_t* ticket);

// Empties every table entry that holds one of the count filter texts (only topic_filter and
// filter_len are read), at once and whatever follows: no message on them is delivered from here
// on, and the owner may free the texts as soon as this returns. Then sends one UNSUBSCRIBE with
// every given filter (held or not); the UNSUBACK only settles *ticket. Two filters with id 3:
//   A2 24 00 03  00 0F '/d2s/o/t/D1/raw'  00 0F '/d2s/o/t/D1/gps'
// IOT_E_NULL_ARG (no client, filters or ticket, count 0, a filter without text or of length 0)
// and IOT_E_FAIL for more than TARN_IOT_MQTT_MAX_FILTERS filters, with nothing changed;
// after the entries are gone: IOT_E_NOT_CONNECTED, IOT_E_IN_FLIGHT_FULL and the send's failures
// as for publish_start.
iot_status tarn_iot_mqtt_unsubscribe_start(tarn_iot_mqtt_client* client,
                                           const tarn_iot_mqtt_filter* filters, size_t count,
                                           uint16_t* ticket);

// The status of the operation holding ticket: IOT_ST_IN_FLIGHT, IOT_OK, IOT_E_FAIL,
// IOT_E_WAIT_TIMEOUT or IOT_E_NOT_CONNECTED as above; IOT_E_NULL_ARG without client;
// IOT_E_NO_TICKET when nothing holds it (never issued, or released). For a SUBSCRIBE whose
// SUBACK came, *code_count (when given) receives its number of filters and codes (when given)
// the first codes_room return codes in the order the filters were given: the granted QoS (0, 1)
// or 0x80 refused (a filter the SUBACK left out counts as refused); otherwise *code_count is 0.
iot_status tarn_iot_mqtt_ticket_status(const tarn_iot_mqtt_client* client, uint16_t ticket,
                                       uint8_t* codes, size_t codes_room, size_t* code_count);

// Frees the entry of ticket, settled or not; an acknowledgement that comes for it later is
// ignored, and a SUBSCRIBE released before its SUBACK keeps its table entries whatever the
// SUBACK says. IOT_OK, IOT_E_NULL_ARG, IOT_E_NO_TICKET.
iot_status tarn_iot_mqtt_release_ticket(tarn_iot_mqtt_client* client, uint16_t ticket);

// Operations awaiting their acknowledgement; 0 without client.
uint32_t tarn_iot_mqtt_in_flight_count(const tarn_iot_mqtt_client* client);
// Entries in use (in flight, or settled and not released): a start finds the table full at
// TARN_IOT_MQTT_MAX_IN_FLIGHT. 0 without client.
uint32_t tarn_iot_mqtt_tickets_held(const tarn_iot_mqtt_client* client);
// Operations settled since init, counting on (wraps): a caller compares two readings to know
// whether anything settled in between (whatever call settled it). 0 without client.
uint32_t tarn_iot_mqtt_settled_total(const tarn_iot_mqtt_client* client);

// ---- the yield that never waits ----------------------------------------------------------------

// What one call of tarn_iot_mqtt_yield_ready did.
typedef struct tarn_iot_mqtt_yield_counts {
    uint32_t packets_read;  // packets read and handled
    uint32_t settled;       // operations settled (acknowledged, refused, past their deadline,
                            // or lost with the connection): wake whoever waits for them
} tarn_iot_mqtt_yield_counts;

// tarn_iot_mqtt_yield_counted without any wait for the network: handles the packets that are
// there now (bytes read ahead, bytes the transport holds, the socket readable at once), for at
// most about 1 ms or 1,024 packets (what is left is read by the next call, and wait_readable
// returns at once meanwhile); settles the operations whose deadline passed; keeps the connection
// alive and handles a loss (every operation in flight settled IOT_E_NOT_CONNECTED, the
// disconnect handler once). A packet whose rest has not come yet stays started for the next
// call (the next read of any kind goes on with it); one whose rest has not come within
// packet_timeout_ms of its first byte is a loss. The packets it sends (PUBACK, PINGREQ, the
// DISCONNECT of a loss) wait for the transport to take them. With auto_reconnect on, a due reconnection attempt runs here as in
// tarn_iot_mqtt_yield_once and waits for the broker; an owner that must never wait turns it off
// and reconnects through open_connection and adopt_connection. Results as for
// tarn_iot_mqtt_yield_once; *counts (when given) is filled in every case.
iot_status tarn_iot_mqtt_yield_ready(tarn_iot_mqtt_client* client,
                                     tarn_iot_mqtt_yield_counts* counts);

// The reading thread's wait for something to read, WITHOUT the owner's lock (rule 3 below):
// returns when the connection has something to read, or after timeout_ms on the replaceable
// clock (0: one look). It only polls the socket of the connection (the transport's get_socket)
// and reads the two things only the reading thread changes (the bytes read ahead, and
// transport_may_hold); it writes nothing.
//   IOT_OK                  something to read: bytes read ahead, bytes the transport may hold,
//                           or the socket readable (which includes a closed or failed one): yield
//   IOT_ST_NOTHING_TO_READ  timeout_ms passed with nothing
//   IOT_E_NOT_CONNECTED     no socket to wait on (not connected, or a transport without one, such
//                           as the in-memory one), at once: yield anyway (it handles the loss,
//                           the reconnection, or reads a transport without socket)
//   IOT_E_NULL_ARG          no client
iot_status tarn_iot_mqtt_wait_readable(tarn_iot_mqtt_client* client, uint32_t timeout_ms);

// ---- a connection made apart from the client ----------------------------------------------------

// Connects network (a transport record of the caller's, initialised and not the client's), sends
// CONNECT built from options (bytes as mqtt_put_connect shows) and waits for the CONNACK, all
// without any client record, so without the owner's lock: the reading thread goes on serving the
// old connection meanwhile. timeout_ms bounds sending CONNECT and the CONNACK's arrival (the
// transport's connect has bounds of its own); the record's stop flag, once set, ends the wait
// for the CONNACK (IOT_E_WAIT_TIMEOUT) and the transport's connect within a moment. Nothing behind the CONNACK is read: it stays in
// the transport for the client that adopts it. IOT_OK: connected, *session_present (when given)
// is the CONNACK's session-present flag; then hand network to adopt_connection (or disconnect
// and destroy it). On every failure the transport is disconnected: IOT_E_NULL_ARG (no network,
// context or options; a client id whose pointer and length disagree), IOT_E_CONNACK_PROTOCOL for
// a level other than 4 and IOT_E_FAIL for a will QoS above 2 (nothing connected), the
// transport's connect status, IOT_E_WRITE or IOT_E_WRITE_TIMEOUT when CONNECT did not all go out,
// IOT_E_WAIT_TIMEOUT when no CONNACK came in time, the transport's read failure (IOT_E_READ: the
// broker closed), IOT_E_UNEXPECTED_PACKET when the first packet is no CONNACK,
// IOT_E_REMAINING_LENGTH for a CONNACK of another length, and the broker's refusal -36 ... -41 as
// tarn_iot_mqtt_connect returns it (IOT_E_CONNACK_CREDENTIALS for return code 4).
iot_status tarn_iot_mqtt_open_connection(iot_network* network,
                                         const tarn_iot_mqtt_connect_params* options,
                                         uint32_t timeout_ms, uint8_t* session_present);

// Hands the client a connection that open_connection made (under the owner's lock, on the
// reading thread: rule 1). The client's transport is closed (a DISCONNECT first when it was
// connected and its stream intact) and destroyed, network's record moves into the client (its
// context with it: network is left without one), options (the ones open_connection sent; null:
// the stored ones) are stored for later connects and give the keep-alive, the stream state and
// the bytes read ahead start afresh, the keep-alive timer starts, a pending or given-up
// reconnection ends, every operation still in flight is settled IOT_E_NOT_CONNECTED, and the
// loss cause is cleared. The subscription table is kept: renew it with subscribe_start. The new
// connection may be to another host or port. IOT_OK (state MQTT_STATE_IDLE); IOT_E_NULL_ARG (no
// client, network or context); IOT_E_BAD_STATE (nothing changed) when the client was never
// initialised, or is connected but inside an operation or a handler.
iot_status tarn_iot_mqtt_adopt_connection(tarn_iot_mqtt_client* client, iot_network* network,
                                          const tarn_iot_mqtt_connect_params* options);

// ---- why a connection was lost ------------------------------------------------------------------

// The tarn_iot_mqtt_loss of the last loss (MQTT_LOSS_NONE while connected, after a disconnect on
// request and without client); loss_status in the record holds the status that showed it.
uint32_t tarn_iot_mqtt_loss_cause(const tarn_iot_mqtt_client* client);
// Its words for a log line: "closed by the peer", "read failed", "packet broke off",
// "no PINGRESP", "write failed", "protocol fault", "none"; "unknown" for any other value.
const char* tarn_iot_mqtt_loss_name(uint32_t cause);

// ---- threads ------------------------------------------------------------------------------------
//
// The client takes no lock. Its owner keeps one (the owner's lock) and the rule is:
//
//  1. One thread reads the connection: the reading thread (the owner's service thread). Only it
//     calls what reads or replaces the connection: the yields, the blocking operations
//     (connect, publish at QoS 1, subscribe, unsubscribe, resubscribe, attempt_reconnect),
//     adopt_connection, disconnect, init and destroy; each under the owner's lock.
//  2. Any thread, the reading one too, may under the owner's lock start operations
//     (publish_start, subscribe_start, unsubscribe_start, and publish at QoS 0, which only
//     writes), query and release tickets, read the counts, the state and the loss cause. These
//     write at most (a start's packet; its write may cut the stream, which the reading thread's
//     next yield finds) and never read the connection.
//  3. The reading thread calls tarn_iot_mqtt_wait_readable WITHOUT the owner's lock, while other
//     threads do what rule 2 allows under it. It reads only what rule 1's calls change (the
//     transport's socket, the bytes read ahead, transport_may_hold), so it must never overlap a
//     rule-1 call on another thread; with rule 1 kept, it cannot.
//  4. Handlers run on the thread inside the call that read the packet, the reading thread, with
//     the owner's lock held: they may start operations and publish (a blocking QoS 1 publish
//     too), and must not wait for another thread that needs the lock.
//  5. tarn_iot_mqtt_open_connection touches no client record: any thread, no lock.
//
// The reading thread, and a host thread's QoS 1 publish that waits for its own PUBACK only:
//
//   for (;;) {                                                // the reading thread
//       tarn_iot_mqtt_wait_readable(client, 50);              // without the lock
//       std::unique_lock<std::mutex> lock(owner_lock);
//       tarn_iot_mqtt_yield_counts counts{};
//       iot_status status = tarn_iot_mqtt_yield_ready(client, &counts);
//       if (counts.settled > 0) settled.notify_all();         // the waiters below
//       ...                                                   // a loss: open_connection with
//   }                                                         // the lock let go, then adopt
//
//   std::unique_lock<std::mutex> lock(owner_lock);            // any host thread
//   uint16_t ticket = 0;
//   if (tarn_iot_mqtt_publish_start(client, topic, topic_len, &message, &ticket) != IOT_OK)
//       return not_sent;
//   settled.wait(lock, [&] {                                  // lets go of the lock meanwhile
//       return tarn_iot_mqtt_ticket_status(client, ticket, nullptr, 0, nullptr) !=
//              IOT_ST_IN_FLIGHT;
//   });
//   iot_status outcome = tarn_iot_mqtt_ticket_status(client, ticket, nullptr, 0, nullptr);
//   tarn_iot_mqtt_release_ticket(client, ticket);             // IOT_OK: acknowledged;
//                                                             // else sent, not confirmed
//
// Every operation in flight is settled by some yield at the latest command_timeout_ms after its
// start, so the waiter wakes as long as the reading thread yields at least every wait_readable
// timeout.
