// Every reader of the MQTT codec on one packet as the broker might send it, in a buffer of
// exactly the input's size; a PUBLISH that reads is written again and read back.
//
// Contracts beside the sanitizers: a packet read lies inside the capacity; a PUBLISH's topic
// and payload lie inside the packet just read; a SUBACK gives at most two codes (the reader of
// any number: at most its room, the packet's own bytes); what the writer makes of a read PUBLISH
// reads back the same.
#include <cstring>

#include "fuzz_target.h"
#include "iot/mqtt_codec.h"

namespace {

// The end of the packet at buffer as its fixed header gives it, or null when it has none.
const unsigned char* PacketEnd(const unsigned char* buffer, size_t capacity) {
    uint32_t remaining = 0;
    size_t length_bytes = 0;
    if (capacity < 2 ||
        mqtt_get_remaining_length(buffer + 1, capacity - 1, &remaining, &length_bytes) != IOT_OK) {
        return nullptr;
    }
    return buffer + 1 + length_bytes + remaining;
}

bool Inside(const void* pointer, size_t length, const unsigned char* begin,
            const unsigned char* end) {
    const unsigned char* at = static_cast<const unsigned char*>(pointer);
    return at >= begin && at <= end && length <= static_cast<size_t>(end - at);
}

void ReadPublish(const unsigned char* buffer, size_t capacity) {
    uint8_t dup = 0, retained = 0;
    uint32_t qos = 0, payload_len = 0;
    uint16_t packet_id = 0, topic_len = 0;
    const char* topic = nullptr;
    const unsigned char* payload = nullptr;
    if (mqtt_get_publish(&dup, &qos, &retained, &packet_id, &topic, &topic_len, &payload,
                         &payload_len, buffer, capacity) != IOT_OK) {
        return;
    }
    const unsigned char* end = PacketEnd(buffer, capacity);
    FUZZ_CHECK(end != nullptr && end <= buffer + capacity);
    FUZZ_CHECK(Inside(topic, topic_len, buffer, end));
    FUZZ_CHECK(Inside(payload, payload_len, buffer, end));
    FUZZ_CHECK(payload + payload_len == end);  // the payload is the rest of the packet
    // QoS 2 is read (the client refuses it); QoS 3 is not a PUBLISH.
    FUZZ_CHECK(qos <= 2 && dup <= 1 && retained <= 1);
    if (qos == 0) {
        FUZZ_CHECK(packet_id == 0);
    }
    if (qos > 1) {
        return;  // never written
    }

    size_t size =
        mqtt_packet_size(static_cast<uint32_t>(2 + topic_len + (qos ? 2 : 0) + payload_len));
    fuzz::Bytes again(size);
    size_t written = 0;
    FUZZ_CHECK(mqtt_put_publish(again.data(), again.size(), qos, retained, packet_id, topic,
                                topic_len, payload, payload_len, &written) == IOT_OK);
    FUZZ_CHECK(written == size);
    uint8_t dup2 = 0, retained2 = 0;
    uint32_t qos2 = 0, payload_len2 = 0;
    uint16_t packet_id2 = 0, topic_len2 = 0;
    const char* topic2 = nullptr;
    const unsigned char* payload2 = nullptr;
    FUZZ_CHECK(mqtt_get_publish(&dup2, &qos2, &retained2, &packet_id2, &topic2, &topic_len2,
                                &payload2, &payload_len2, again.data(), again.size()) == IOT_OK);
    FUZZ_CHECK(qos2 == qos && retained2 == retained && packet_id2 == packet_id && dup2 == 0);
    FUZZ_CHECK(topic_len2 == topic_len && std::memcmp(topic2, topic, topic_len) == 0);
    FUZZ_CHECK(payload_len2 == payload_len &&
               (payload_len == 0 || std::memcmp(payload2, payload, payload_len) == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned char* buffer = data;

    uint32_t value = 0;
    size_t used = 0;
    if (mqtt_get_remaining_length(buffer, size, &value, &used) == IOT_OK) {
        FUZZ_CHECK(used >= 1 && used <= 4 && used <= size && value <= 268435455U);
        unsigned char encoded[4];
        size_t written = mqtt_put_remaining_length(encoded, value);
        uint32_t decoded = 0;
        size_t decoded_used = 0;
        FUZZ_CHECK(mqtt_get_remaining_length(encoded, written, &decoded, &decoded_used) == IOT_OK);
        FUZZ_CHECK(decoded == value && decoded_used == written && written <= used);
        FUZZ_CHECK(mqtt_packet_size(value) == 1 + written + value);
    }

    const unsigned char* cursor = buffer;
    const char* text = nullptr;
    uint16_t text_len = 0;
    if (mqtt_get_string(&cursor, buffer + size, &text, &text_len) == IOT_OK) {
        FUZZ_CHECK(Inside(text, text_len, buffer, buffer + size));
        FUZZ_CHECK(cursor == reinterpret_cast<const unsigned char*>(text) + text_len);
    }

    iot_status connack = IOT_OK;
    if (mqtt_get_connack(&connack, buffer, size) == IOT_OK) {
        FUZZ_CHECK(connack == IOT_ST_CONNACK_ACCEPTED || connack == IOT_E_CONNACK_UNKNOWN ||
                   (connack <= IOT_E_CONNACK_PROTOCOL && connack >= IOT_E_CONNACK_NOT_AUTHORIZED));
        FUZZ_CHECK(PacketEnd(buffer, size) != nullptr);
    }

    ReadPublish(buffer, size);

    uint8_t type = 0, dup = 0;
    uint16_t packet_id = 0;
    if (mqtt_get_ack(&type, &dup, &packet_id, buffer, size) == IOT_OK) {
        FUZZ_CHECK(type == (buffer[0] >> 4) && dup <= 1);
    }

    uint32_t count = 0;
    uint32_t granted[3] = {0, 0, 0xC0FFEE};
    if (mqtt_get_suback(&packet_id, &count, granted, buffer, size) == IOT_OK) {
        FUZZ_CHECK(count <= 2 && granted[2] == 0xC0FFEE);
        const unsigned char* end = PacketEnd(buffer, size);
        FUZZ_CHECK(end != nullptr && end <= buffer + size);
    }

    // Every code of a SUBACK, into room for 32 with a guard behind it: as many as the packet
    // holds behind its id, all from inside it.
    uint8_t codes[33];
    codes[32] = 0xA5;
    size_t code_count = 99;
    if (mqtt_get_suback_codes(&packet_id, codes, 32, &code_count, buffer, size) == IOT_OK) {
        const unsigned char* end = PacketEnd(buffer, size);
        FUZZ_CHECK(end != nullptr && end <= buffer + size && codes[32] == 0xA5);
        FUZZ_CHECK(code_count <= 32 && end - code_count >= buffer + 4);
        FUZZ_CHECK(code_count == 0 || std::memcmp(codes, end - code_count, code_count) == 0);
    }
    return 0;
}

namespace fuzz {

// Packets as the client writes them, and those only a broker writes, byte for byte.
void WriteSeeds(SeedWriter& out) {
    unsigned char buffer[512];
    size_t length = 0;
    const unsigned char payload[] = {0x54, 0x47, 0x57, 0x31, 0x00, 0x01, 0x02};
    const char topic[] = "/d2s/demo/can-common/TG2C0001/raw";
    uint16_t topic_len = static_cast<uint16_t>(sizeof topic - 1);
    auto add = [&](const char* name) { out.Add(name, Bytes(buffer, buffer + length)); };

    if (mqtt_put_publish(buffer, sizeof buffer, 1, 0, 7, topic, topic_len, payload, sizeof payload,
                         &length) == IOT_OK) {
        add("publish_qos1");
    }
    if (mqtt_put_publish(buffer, sizeof buffer, 0, 1, 0, topic, topic_len, payload, 0, &length) ==
        IOT_OK) {
        add("publish_qos0_retained_empty");
    }
    tarn_iot_mqtt_connect_params options = tarn_iot_mqtt_connect_params_default;
    options.client_id = "appuser:demo";
    options.client_id_len = 12;
    options.username = "demo";
    options.username_len = 4;
    options.password = "secret";
    options.password_len = 6;
    if (mqtt_put_connect(buffer, sizeof buffer, &options, &length) == IOT_OK) {
        add("connect");
    }
    if (mqtt_put_puback(buffer, sizeof buffer, 7, &length) == IOT_OK) {
        add("puback");
    }
    if (mqtt_put_subscribe(buffer, sizeof buffer, 3, topic, topic_len, 1, &length) == IOT_OK) {
        add("subscribe");
    }
    if (mqtt_put_unsubscribe(buffer, sizeof buffer, 4, topic, topic_len, &length) == IOT_OK) {
        add("unsubscribe");
    }
    if (mqtt_put_empty(buffer, sizeof buffer, MQTT_PINGREQ, &length) == IOT_OK) {
        add("pingreq");
    }
    out.Add("connack_accepted", Bytes{0x20, 0x02, 0x00, 0x00});
    out.Add("connack_refused_5", Bytes{0x20, 0x02, 0x00, 0x05});
    out.Add("suback_two", Bytes{0x90, 0x04, 0x00, 0x03, 0x01, 0x80});
    out.Add("suback_seven",
            Bytes{0x90, 0x09, 0x00, 0x02, 0x01, 0x01, 0x00, 0x80, 0x01, 0x01, 0x01});
    out.Add("unsuback", Bytes{0xB0, 0x02, 0x00, 0x04});
    out.Add("pingresp", Bytes{0xD0, 0x00});
    out.Add("remaining_length_max", Bytes{0x30, 0xFF, 0xFF, 0xFF, 0x7F});
}

}  // namespace fuzz
