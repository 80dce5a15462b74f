// The MQTT client over the in-memory transport: a client record handed a transport record that
// a MemoryNetwork plays, the packets a test queues, and a broker's answers made as the client
// writes (each SUBSCRIBE its SUBACK, ...), so that tests of many operations need no script of
// every acknowledgement. No socket: these run under Wine too.
#pragma once

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "iot/mqtt_client.h"
#include "support/memory_network.h"

namespace mqtt_memory {

using iot_memory::Bytes;
using iot_memory::MemoryNetwork;

struct Delivery {
    std::string topic;
    std::string payload;
    uint32_t qos;
};

// A message handler that records into the std::vector<Delivery> its data points at.
inline void Record(tarn_iot_mqtt_client*, const char* topic, uint16_t topic_len,
                   tarn_iot_mqtt_message* message, void* data) {
    static_cast<std::vector<Delivery>*>(data)->push_back(
        {std::string(topic, topic_len),
         std::string(reinterpret_cast<const char*>(message->payload), message->payload_len),
         message->qos});
}

// A client record handed a transport record that peer plays.
struct ClientOver {
    explicit ClientOver(MemoryNetwork* peer,
                        tarn_iot_mqtt_init_params params = tarn_iot_mqtt_init_params_default) {
        iot_network record{};
        peer->Init(&record);
        params.network = &record;
        status = tarn_iot_mqtt_init(client.get(), &params);
        left_behind = record.context;
    }
    ~ClientOver() { tarn_iot_mqtt_destroy(client.get()); }

    std::unique_ptr<tarn_iot_mqtt_client> client{new tarn_iot_mqtt_client()};
    iot_status status = IOT_E_FAIL;
    void* left_behind = nullptr;  // the handed record's context after init
};

inline Bytes Publish(const char* topic, const Bytes& payload, uint32_t qos, uint16_t packet_id) {
    Bytes buffer(
        mqtt_packet_size(static_cast<uint32_t>(2 + std::strlen(topic) + 2 + payload.size())));
    size_t length = 0;
    mqtt_put_publish(buffer.data(), buffer.size(), qos, 0, packet_id, topic,
                     static_cast<uint16_t>(std::strlen(topic)), payload.data(), payload.size(),
                     &length);
    buffer.resize(length);
    return buffer;
}

inline Bytes Publish(const char* topic, const char* payload, uint32_t qos, uint16_t packet_id) {
    return Publish(topic, Bytes(payload, payload + std::strlen(payload)), qos, packet_id);
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A two-byte acknowledgement: 40 02 id (PUBACK), B0 02 id (UNSUBACK).
inline Bytes Ack(unsigned char header, uint16_t packet_id) {
    return Bytes{header, 0x02, static_cast<unsigned char>(packet_id >> 8),
                 static_cast<unsigned char>(packet_id & 0xFF)};
}

// SUBACK for packet_id with these return codes.
inline Bytes Suback(uint16_t packet_id, const Bytes& codes) {
    Bytes packet{0x90, static_cast<unsigned char>(2 + codes.size()),
                 static_cast<unsigned char>(packet_id >> 8),
                 static_cast<unsigned char>(packet_id & 0xFF)};
    packet.insert(packet.end(), codes.begin(), codes.end());
    return packet;
}

// A u16 length and the text, as a packet carries a string.
inline Bytes String(const std::string& text) {
    Bytes bytes{static_cast<unsigned char>(text.size() >> 8),
                static_cast<unsigned char>(text.size() & 0xFF)};
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// The broker's side of each packet the client writes, queued as it is written: SUBSCRIBE gets
// its SUBACK (each filter granted its QoS, unless refused), UNSUBSCRIBE its UNSUBACK, a QoS 1
// PUBLISH its PUBACK while answer_publishes holds. The packet identifiers it saw are kept.
struct Answers {
    std::set<std::string> refused;
    bool answer_publishes = true;
    bool answer_subscribes = true;
    std::vector<uint16_t> ids;

    void Attach(MemoryNetwork* peer) {
        peer->on_write = [this](MemoryNetwork& broker, const unsigned char* data, size_t length) {
            Answer(broker, data, length);
        };
    }

    void Answer(MemoryNetwork& broker, const unsigned char* data, size_t length) {
        if (length < 4) {
            return;
        }
        size_t body = 2;
        while (body < length && (data[body - 1] & 0x80) != 0) {
            ++body;
        }
        unsigned type = data[0] >> 4;
        if (type == MQTT_PUBLISH) {
            if ((data[0] & 0x06) != 0x02) {
                return;
            }
            size_t id_at = body + 2 + ((data[body] << 8) | data[body + 1]);
            uint16_t id = static_cast<uint16_t>((data[id_at] << 8) | data[id_at + 1]);
            ids.push_back(id);
            if (answer_publishes) {
                broker.Queue(Ack(0x40, id));
            }
            return;
        }
        if (type != MQTT_SUBSCRIBE && type != MQTT_UNSUBSCRIBE) {
            return;
        }
        uint16_t id = static_cast<uint16_t>((data[body] << 8) | data[body + 1]);
        ids.push_back(id);
        if (type == MQTT_UNSUBSCRIBE) {
            broker.Queue(Ack(0xB0, id));
            return;
        }
        Bytes codes;
        for (size_t at = body + 2; at + 2 < length;) {
            size_t text_len = (data[at] << 8) | data[at + 1];
            std::string filter(reinterpret_cast<const char*>(data) + at + 2, text_len);
            at += 2 + text_len;
            codes.push_back(refused.count(filter) ? 0x80 : data[at]);
            ++at;
        }
        if (answer_subscribes) {
            broker.Queue(Suback(id, codes));
        }
    }
};

}  // namespace mqtt_memory
