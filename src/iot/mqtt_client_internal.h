// The client's inner steps, shared by the core (mqtt_client.cpp) and the yield loop
// (mqtt_yield.cpp) and reachable by the unit tests. Not for the client's users.
#pragma once

#include <cstddef>
#include <cstdint>

#include "iot/mqtt_client.h"

// Moves expected -> new_state; IOT_E_STATE_CHANGED (nothing changed) when the state differs.
iot_status mqtt_change_state(tarn_iot_mqtt_client* client, uint32_t expected, uint32_t new_state);

// last_packet_id + 1, with 65,535 followed by 1; stored and returned.
uint16_t mqtt_next_packet_id(tarn_iot_mqtt_client* client);

// Sends the first length bytes of the write buffer within the timer. IOT_E_TX_BUFFER_SMALL for
// a length not below the buffer size; IOT_E_FAIL when none of it went out (the stream is still
// in step). A packet written only in part is a lost connection: stream_lost and send_cut are
// set and the transport's status is returned (IOT_E_WRITE, IOT_E_WRITE_TIMEOUT); after that,
// until the next connect, nothing is written (IOT_E_WRITE).
iot_status mqtt_send_packet(tarn_iot_mqtt_client* client, size_t length, iot_timer* timer);

// Reads one packet into the read buffer: the first byte with the caller's timer
// (IOT_ST_NOTHING_TO_READ when none came), the rest with packet_timeout_ms. A packet that does
// not fit the buffer is read and dropped (IOT_E_RX_LENGTH), so the stream stays in step. Once
// the first byte came, any failure to read the packet to its end sets stream_lost and returns
// the failure (the transport's status, IOT_E_READ_TIMEOUT when the rest stalled,
// IOT_E_REMAINING_LENGTH); with stream_lost set it reads nothing and returns IOT_E_READ.
iot_status mqtt_read_packet(tarn_iot_mqtt_client* client, iot_timer* timer, uint32_t* packet_type);

// Reads and handles at most one packet: PUBLISH is acknowledged and delivered, PINGRESP clears
// ping_outstanding; acknowledgements are left in the read buffer for a waiting operation;
// other types give IOT_E_UNEXPECTED_PACKET. Nothing to read is IOT_OK (type untouched).
iot_status mqtt_cycle(tarn_iot_mqtt_client* client, iot_timer* timer, uint32_t* packet_type);

// Cycles until a packet of the wanted type is in the read buffer (IOT_OK), the connection
// fails (its status; also when a packet broke off), IOT_E_NOT_CONNECTED, or the timer expires
// (IOT_E_WAIT_TIMEOUT).
iot_status mqtt_wait_for(tarn_iot_mqtt_client* client, uint32_t packet_type, iot_timer* timer);

// Decodes the PUBLISH in the read buffer, sends PUBACK for QoS 1, then delivers.
iot_status mqtt_handle_publish(tarn_iot_mqtt_client* client, iot_timer* timer);

// Builds the filter index and the wildcard list from the subscription table, or adds the entry
// at index (just filled) to them.
void mqtt_index_subscriptions(tarn_iot_mqtt_client* client);
void mqtt_index_entry(tarn_iot_mqtt_client* client, size_t index);

// Calls the handler of every matching table entry, in table order, in MQTT_STATE_DELIVERING.
// The entries are found through the index, so the cost does not grow with the table.
iot_status mqtt_deliver(tarn_iot_mqtt_client* client, const char* topic, uint16_t topic_len,
                        tarn_iot_mqtt_message* message);

// Filter ('+' one level, '#' the rest) against a topic. "a/+" matches "a/b" but not "a/" nor
// "a/b/c"; "#" matches every non-empty topic; "a/#" matches "a/b" and "a/b/c" but not "a".
bool mqtt_topic_matches(const char* filter, uint16_t filter_len, const char* topic,
                        uint16_t topic_len);

iot_status mqtt_connect_once(tarn_iot_mqtt_client* client,
                             const tarn_iot_mqtt_connect_params* options);
iot_status mqtt_disconnect_once(tarn_iot_mqtt_client* client);

// Yield loop steps.
// Adds the packets it read and handled to *packets_read.
iot_status mqtt_yield(tarn_iot_mqtt_client* client, uint32_t* packets_read);
iot_status mqtt_keep_alive(tarn_iot_mqtt_client* client);
iot_status mqtt_handle_disconnect(tarn_iot_mqtt_client* client);
iot_status mqtt_reconnect_with_backoff(tarn_iot_mqtt_client* client);

// True in states MQTT_STATE_IDLE to MQTT_STATE_DELIVERING.
bool mqtt_counts_as_connected(uint32_t state);

// True when status, or the stream, says the connection failed: a read or write error or
// time-out of the transport, or a packet that broke off (stream_lost).
bool mqtt_connection_failed(const tarn_iot_mqtt_client* client, iot_status status);
