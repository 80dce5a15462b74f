// A connection made apart from the client: a transport record of the caller's connected, CONNECT
// sent and the CONNACK read with no client record (so with no lock of the client's owner held),
// and the adoption of that record by a client, which takes it over as its own connection.
#include <algorithm>
#include <memory>

#include "iot/mqtt_client.h"
#include "iot/mqtt_client_internal.h"
#include "platform/platform.h"

namespace {

// CONNECT of the usual options fits here; a long will or password takes a buffer of its own.
constexpr size_t kConnectOnStack = 1024;
// The DISCONNECT that ends a connection the client lets go of for a new one.
constexpr uint32_t kReplacedDisconnectMs = 100;
// How long one read of the CONNACK's wait lasts before its owner's stop is looked at again.
constexpr uint32_t kReadSliceMs = 100;

// Exactly n bytes within the timer. IOT_E_WAIT_TIMEOUT when they did not all come in time, or
// the record's owner stopped the wait (it reads in slices of 100 ms to see that); the
// transport's failure (IOT_E_READ: closed) otherwise.
iot_status read_within(iot_network* network, unsigned char* buffer, size_t n, iot_timer* timer) {
    size_t have = 0;
    while (have < n) {
        if (iot_timer_expired(timer) || (network->stop != nullptr && network->stop->load() != 0)) {
            return IOT_E_WAIT_TIMEOUT;
        }
        iot_timer slice;
        const uint32_t left = iot_timer_left_ms(timer);
        iot_timer_start_ms(&slice, std::min(left, kReadSliceMs));
        size_t count = 0;
        iot_status status = network->ops.read(network, buffer + have, n - have, &slice, &count);
        if (status == IOT_OK) {
            return IOT_OK;
        }
        if (status != IOT_E_READ_TIMEOUT && status != IOT_E_NOTHING_READ) {
            return status;
        }
        have += std::min(count, n - have);
    }
    return IOT_OK;
}

// All of packet within the timer: IOT_OK, the transport's failure, or IOT_E_WRITE_TIMEOUT.
iot_status write_within(iot_network* network, const unsigned char* packet, size_t length,
                        iot_timer* timer) {
    size_t sent = 0;
    while (sent < length) {
        if (iot_timer_expired(timer)) {
            return IOT_E_WRITE_TIMEOUT;
        }
        size_t count = 0;
        iot_status status =
            network->ops.write(network, packet + sent, length - sent, timer, &count);
        sent += std::min(count, length - sent);
        if (status != IOT_OK && sent < length) {
            return status;
        }
    }
    return IOT_OK;
}

// CONNECT sent, CONNACK read (and nothing behind it) on a connected record.
iot_status exchange_connect(iot_network* network, const unsigned char* packet, size_t length,
                            uint32_t timeout_ms, uint8_t* session_present) {
    iot_timer timer;
    iot_timer_start_ms(&timer, timeout_ms);
    iot_status status = write_within(network, packet, length, &timer);
    if (status != IOT_OK) {
        return status;
    }
    // A CONNACK is four bytes, 20 02 flags code; the broker sends nothing before it.
    unsigned char connack[4] = {0, 0, 0, 0};
    status = read_within(network, connack, 2, &timer);
    if (status != IOT_OK) {
        return status;
    }
    if (mqtt_packet_type(connack[0]) != MQTT_CONNACK) {
        return IOT_E_UNEXPECTED_PACKET;
    }
    if (connack[1] != 2) {
        return IOT_E_REMAINING_LENGTH;
    }
    status = read_within(network, connack + 2, 2, &timer);
    if (status != IOT_OK) {
        return status;
    }
    iot_status connack_status = IOT_E_FAIL;
    status = mqtt_get_connack(&connack_status, connack, sizeof connack);
    if (status != IOT_OK) {
        return status;
    }
    if (connack_status != IOT_ST_CONNACK_ACCEPTED) {
        return connack_status;
    }
    if (session_present != nullptr) {
        *session_present = connack[2] & 0x01;
    }
    return IOT_OK;
}

}  // namespace

iot_status tarn_iot_mqtt_open_connection(iot_network* network,
                                         const tarn_iot_mqtt_connect_params* options,
                                         uint32_t timeout_ms, uint8_t* session_present) {
    if (network == nullptr || network->context == nullptr || options == nullptr) {
        return IOT_E_NULL_ARG;
    }
    if (session_present != nullptr) {
        *session_present = 0;
    }
    // CONNECT is built before anything is connected: options it cannot carry connect nothing.
    unsigned char on_stack[kConnectOnStack];
    std::unique_ptr<unsigned char[]> on_heap;
    unsigned char* packet = on_stack;
    size_t length = 0;
    iot_status status = mqtt_put_connect(on_stack, sizeof on_stack, options, &length);
    if (status == IOT_E_TX_BUFFER_SMALL) {
        // The largest CONNECT: its header, variable header, and five strings of 65,535 bytes.
        const size_t largest = 5 + 10 + 5 * (2 + 65535);
        on_heap.reset(new unsigned char[largest]);
        packet = on_heap.get();
        status = mqtt_put_connect(packet, largest, options, &length);
    }
    if (status != IOT_OK) {
        return status;
    }
    network->closed_by_peer = 0;
    status = network->ops.connect(network, nullptr);
    if (status == IOT_OK) {
        status = exchange_connect(network, packet, length, timeout_ms, session_present);
    }
    // The CONNECT holds the password: it leaves memory as soon as it has served.
    platform::WipeMemory(packet, length);
    if (status != IOT_OK) {
        network->ops.disconnect(network);
    }
    return status;
}

iot_status tarn_iot_mqtt_adopt_connection(tarn_iot_mqtt_client* client, iot_network* network,
                                          const tarn_iot_mqtt_connect_params* options) {
    if (client == nullptr || network == nullptr || network->context == nullptr) {
        return IOT_E_NULL_ARG;
    }
    uint32_t state = client->state;
    bool connected = mqtt_counts_as_connected(state);
    if (state == MQTT_STATE_UNUSED || state == MQTT_STATE_CONNECTING ||
        state == MQTT_STATE_DISCONNECTING || (connected && state != MQTT_STATE_IDLE)) {
        return IOT_E_BAD_STATE;
    }
    if (connected && client->send_cut == 0) {
        size_t length = 0;
        if (mqtt_put_empty(client->write_buf, client->write_buf_size, MQTT_DISCONNECT, &length) ==
            IOT_OK) {
            iot_timer timer;
            iot_timer_start_ms(&timer, kReplacedDisconnectMs);
            (void)mqtt_send_packet(client, length, &timer);
        }
    }
    // What was sent on the old connection is not confirmed now.
    mqtt_in_flight_settle_all(client);
    if (client->network.context != nullptr) {
        client->network.ops.disconnect(&client->network);
        client->network.ops.destroy(&client->network);
    }
    client->network = *network;
    network->context = nullptr;  // the client's now
    if (client->network.reporter == nullptr) {
        client->network.reporter = client->reporter;
    }
    if (options != nullptr) {
        client->connect_options = *options;
    }
    mqtt_start_stream(client);
    client->reconnect_wait_ms = 0;
    client->loss_cause = MQTT_LOSS_NONE;
    client->loss_status = IOT_OK;
    client->state = MQTT_STATE_IDLE;
    return IOT_OK;
}
