// The client's inner steps, shared by its files and reachable by the unit tests; not for the
// client's users. By file:
//   mqtt_client.cpp             the public operations, the state machine's moves, connect,
//                               disconnect, the loss cause
//   mqtt_client_in_flight.cpp   the operations in flight: starts, tickets, what settles them
//   mqtt_client_connection.cpp  a connection made apart from the client, and its adoption
//   mqtt_packet_io.cpp          packets in and out, the cycle, the waits for an acknowledgement
//   mqtt_topics.cpp             topic matching, the subscription table and its index, delivery
//   mqtt_yield.cpp              the yield loops: keep-alive, loss, reconnection with back-off,
//                               the wait for something to read
#pragma once

#include <cstddef>
#include <cstdint>

#include "iot/mqtt_client.h"

// ---- mqtt_client.cpp -------------------------------------------------------------------------

// True in states MQTT_STATE_IDLE to MQTT_STATE_DELIVERING.
bool mqtt_counts_as_connected(uint32_t state);

// Moves expected -> new_state; IOT_E_STATE_CHANGED (nothing changed) when the state differs.
iot_status mqtt_change_state(tarn_iot_mqtt_client* client, uint32_t expected, uint32_t new_state);

// last_packet_id + 1, with 65,535 followed by 1, passing over the identifiers held in the table
// of operations in flight; stored and returned.
uint16_t mqtt_next_packet_id(tarn_iot_mqtt_client* client);

iot_status mqtt_connect_once(tarn_iot_mqtt_client* client,
                             const tarn_iot_mqtt_connect_params* options);
// DISCONNECT (within timeout_ms), then the transport disconnected.
iot_status mqtt_disconnect_once(tarn_iot_mqtt_client* client, uint32_t timeout_ms);

// Names the loss about to be handled, unless one is named already (the first cause wins until
// the next connect); mqtt_read_loss is the cause of a failed read.
void mqtt_note_loss(tarn_iot_mqtt_client* client, uint32_t cause, iot_status status);
uint32_t mqtt_read_loss(const tarn_iot_mqtt_client* client);

// A new connection's stream: nothing read ahead, nothing lost or cut, the keep-alive started.
void mqtt_start_stream(tarn_iot_mqtt_client* client);

// ---- mqtt_client_in_flight.cpp ---------------------------------------------------------------

// The slot of the entry holding packet_id, or -1.
int mqtt_in_flight_find(const tarn_iot_mqtt_client* client, uint16_t packet_id);
// Frees a slot, settled or not.
void mqtt_in_flight_free(tarn_iot_mqtt_client* client, int slot);
// Settles a slot in flight with status (anything but IOT_ST_IN_FLIGHT). A SUBSCRIBE settled
// IOT_E_WAIT_TIMEOUT takes back the table entries it added.
void mqtt_in_flight_settle(tarn_iot_mqtt_client* client, int slot, iot_status status);
// Every entry in flight settled IOT_E_NOT_CONNECTED (a loss, a disconnect, a new connection).
void mqtt_in_flight_settle_all(tarn_iot_mqtt_client* client);
// Every entry in flight whose deadline has passed settled IOT_E_WAIT_TIMEOUT.
void mqtt_in_flight_settle_expired(tarn_iot_mqtt_client* client);
// The acknowledgement of packet_type (PUBACK, SUBACK, UNSUBACK) at packet, read whole: settles
// the entry in flight that awaits it; an acknowledgement that matches none, or does not decode,
// is ignored.
void mqtt_in_flight_acknowledge(tarn_iot_mqtt_client* client, uint32_t packet_type,
                                const unsigned char* packet, size_t capacity);
// Takes back the table entries that the SUBSCRIBE in slot added (those it renewed stay), unless
// they have been emptied or refilled since.
void mqtt_in_flight_take_back_added(tarn_iot_mqtt_client* client, int slot);

// The sending halves of publish, subscribe and unsubscribe, shared by the blocking operations
// and the starts (whose checks the caller made): the packet built and sent, its entry in flight
// in *slot (-1 for a QoS 0 PUBLISH). Nothing is left behind when they fail.
iot_status mqtt_publish_begin(tarn_iot_mqtt_client* client, const char* topic, uint16_t topic_len,
                              tarn_iot_mqtt_message* message, int* slot);
// renew: a filter already held with the same handler and data keeps its entry (the starts);
// otherwise every filter with a handler takes a new one (the blocking subscribe).
iot_status mqtt_subscribe_begin(tarn_iot_mqtt_client* client, const tarn_iot_mqtt_filter* filters,
                                size_t count, bool renew, int* slot);
iot_status mqtt_unsubscribe_begin(tarn_iot_mqtt_client* client, const tarn_iot_mqtt_filter* filters,
                                  size_t count, int* slot);

// Cycles until the entry in slot is settled (its status), the timer runs out (the entry settled
// IOT_E_WAIT_TIMEOUT) or the connection fails (its status; the next yield handles the loss).
iot_status mqtt_await(tarn_iot_mqtt_client* client, int slot, iot_timer* timer);

// ---- mqtt_packet_io.cpp ----------------------------------------------------------------------

// Sends the first length bytes of the write buffer within the timer. IOT_E_TX_BUFFER_SMALL for
// a length not below the buffer size; IOT_E_FAIL when none of it went out (the stream is still
// in step). A packet written only in part is a lost connection: stream_lost and send_cut are
// set and the transport's status is returned (IOT_E_WRITE, IOT_E_WRITE_TIMEOUT); after that,
// until the next connect, nothing is written (IOT_E_WRITE).
iot_status mqtt_send_packet(tarn_iot_mqtt_client* client, size_t length, iot_timer* timer);

// Where the reading of a packet that has started stands (client->partial_phase).
enum {
    MQTT_PARTIAL_NONE = 0,    // no packet has started
    MQTT_PARTIAL_LENGTH = 1,  // its first byte came; its remaining length is being read
    MQTT_PARTIAL_BODY = 2,    // its body is being read into the read buffer
    MQTT_PARTIAL_DRAIN = 3,   // too long for the read buffer: being read away
};

// Reads one packet into the read buffer: the first byte with the caller's timer
// (IOT_ST_NOTHING_TO_READ when none came), the rest within packet_timeout_ms of it. A packet that
// does not fit the buffer is read and dropped (IOT_E_RX_LENGTH), so the stream stays in step.
// wait: the rest is waited for. Otherwise only what is there now is read: a packet whose rest
// has not come stays started (client->partial_*) and the result is IOT_ST_NOTHING_TO_READ; the
// next read goes on with it. Once the first byte came, any failure to read the packet to its
// end (a stall past packet_timeout_ms included) sets stream_lost and returns the failure (the
// transport's status, IOT_E_READ_TIMEOUT when the rest stalled, IOT_E_REMAINING_LENGTH); with
// stream_lost set it reads nothing and returns IOT_E_READ.
iot_status mqtt_read_packet(tarn_iot_mqtt_client* client, iot_timer* timer, uint32_t* packet_type,
                            bool wait);

// Reads and handles at most one packet (wait: as mqtt_read_packet): PUBLISH is acknowledged and
// delivered, PINGRESP clears ping_outstanding; an acknowledgement settles the operation in
// flight it answers and stays in the read buffer for a waiting operation; other types give
// IOT_E_UNEXPECTED_PACKET. Nothing (whole) to read is IOT_OK (type untouched).
iot_status mqtt_cycle(tarn_iot_mqtt_client* client, iot_timer* timer, uint32_t* packet_type,
                      bool wait);

// Cycles until a packet of the wanted type is in the read buffer (IOT_OK), the connection
// fails (its status; also when a packet broke off), IOT_E_NOT_CONNECTED, or the timer expires
// (IOT_E_WAIT_TIMEOUT).
iot_status mqtt_wait_for(tarn_iot_mqtt_client* client, uint32_t packet_type, iot_timer* timer);

// The one step of connect, subscribe, unsubscribe and publish: the packet its codec function
// built into the write buffer (built: that function's status, length: the packet's) goes out,
// then the acknowledgement of ack_type that carries packet_id is awaited (none for ack_type 0,
// a QoS 0 PUBLISH), both within command_timeout_ms. The first failure is the result: the
// build's, the send's, the wait's, or a CONNACK's refusal (-36 ... -41); for a SUBACK, *refused
// (when given) tells whether the broker refused the filter.
iot_status mqtt_send_and_wait(tarn_iot_mqtt_client* client, iot_status built, size_t length,
                              uint32_t ack_type, uint16_t packet_id, bool* refused);

// Decodes the PUBLISH in the read buffer, sends PUBACK for QoS 1, then delivers.
iot_status mqtt_handle_publish(tarn_iot_mqtt_client* client, iot_timer* timer);

// True when status, or the stream, says the connection failed: a read or write error or
// time-out of the transport, or a packet that broke off coming in or going out (stream_lost).
bool mqtt_connection_failed(const tarn_iot_mqtt_client* client, iot_status status);

// ---- mqtt_topics.cpp -------------------------------------------------------------------------

// Filter ('+' one level, '#' the rest) against a topic. "a/+" matches "a/b" but not "a/" nor
// "a/b/c"; "#" matches every non-empty topic; "a/#" matches "a/b" and "a/b/c" but not "a".
bool mqtt_topic_matches(const char* filter, uint16_t filter_len, const char* topic,
                        uint16_t topic_len);

// Builds the filter index and the wildcard list from the subscription table, or adds the entry
// at index (just filled) to them.
void mqtt_index_subscriptions(tarn_iot_mqtt_client* client);
void mqtt_index_entry(tarn_iot_mqtt_client* client, size_t index);

// The subscription table's changes, each counted in the entry's generation. Adding fills the
// first free entry and indexes it (its index, or -1 when the table is full); removing empties
// one (the caller rebuilds the index with mqtt_index_subscriptions afterwards).
int mqtt_add_subscription(tarn_iot_mqtt_client* client, const tarn_iot_mqtt_subscription& entry);
void mqtt_remove_subscription(tarn_iot_mqtt_client* client, size_t index);
// The entry that holds this filter text with this handler and data, or -1; found through the
// index.
int mqtt_find_subscription(const tarn_iot_mqtt_client* client, const char* topic_filter,
                           uint16_t filter_len, tarn_iot_mqtt_message_handler handler,
                           void* handler_data);
size_t mqtt_free_subscriptions(const tarn_iot_mqtt_client* client);

// Calls the handler of every matching table entry, in table order, in MQTT_STATE_DELIVERING.
// The entries are found through the index, so the cost does not grow with the table.
iot_status mqtt_deliver(tarn_iot_mqtt_client* client, const char* topic, uint16_t topic_len,
                        tarn_iot_mqtt_message* message);

// ---- mqtt_yield.cpp --------------------------------------------------------------------------

// Adds the packets it read and handled to *packets_read. wait: the first byte of a packet may be
// waited for within the 1 ms window (tarn_iot_mqtt_yield_once); otherwise only what is there
// now is read (tarn_iot_mqtt_yield_ready).
iot_status mqtt_yield(tarn_iot_mqtt_client* client, uint32_t* packets_read, bool wait);
iot_status mqtt_keep_alive(tarn_iot_mqtt_client* client);
iot_status mqtt_handle_disconnect(tarn_iot_mqtt_client* client);
iot_status mqtt_reconnect_with_backoff(tarn_iot_mqtt_client* client);
