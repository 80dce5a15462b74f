#include "iot/mqtt_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Concatenates the pieces in order, so a packet can mix raw header bytes with readable text. A
// nested brace list becomes one Bytes piece.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Adds no length prefix and no terminating zero; a caller that needs the two-byte MQTT length
// writes it as a separate piece.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The values sit on both sides of the points where the field grows by a byte. Seven bits go into a
// byte, lowest group first, and the top bit says another byte follows: 128 has low bits 0 and a
// next group of 1, giving 0x80 0x01.
TEST(MqttCodecRemainingLength, EncodesGroupsOfSevenBits) {
    struct Case {
        uint32_t value;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2097152, {0x80, 0x80, 0x80, 0x01}},
        {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        // Four bytes fit the longest field in the table. The encoder is given no capacity, so the
        // caller has to provide that room.
        unsigned char buffer[4] = {};
        size_t written = mqtt_put_remaining_length(buffer, c.value);
        EXPECT_EQ(Bytes(buffer, buffer + written), c.bytes) << c.value;
        // A whole packet is one header byte, the length field and the body: for 128 that is 1 + 2
        // + 128 = 131.
        EXPECT_EQ(mqtt_packet_size(c.value), 1 + c.bytes.size() + c.value) << c.value;

        uint32_t decoded = 0;
        size_t used = 0;
        ASSERT_EQ(mqtt_get_remaining_length(c.bytes.data(), c.bytes.size(), &decoded, &used),
                  IOT_OK);
        EXPECT_EQ(decoded, c.value);
        EXPECT_EQ(used, c.bytes.size());
    }
}

TEST(MqttCodecRemainingLength, RejectsFiveBytesAndFieldsPastTheEnd) {
    // The fourth byte still has its continuation bit set, which is an error in the field itself.
    // The cut field below is different: it stays within four bytes, but the input ends while
    // another byte is still promised.
    const unsigned char five[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    uint32_t value = 0;
    size_t used = 0;
    EXPECT_EQ(mqtt_get_remaining_length(five, sizeof(five), &value, &used), IOT_E_REMAINING_LENGTH);
    const unsigned char cut[] = {0x80, 0x80};
    EXPECT_EQ(mqtt_get_remaining_length(cut, sizeof(cut), &value, &used), IOT_E_RX_LENGTH);
}

TEST(MqttCodecHelpers, HeaderByteAndStrings) {
    // The type fills the high four bits, QoS sits at bit 1 and retain at bit 0: 3 << 4 | 1 << 1 |
    // 1 = 0x33. Types 0 and 15 are refused.
    EXPECT_EQ(mqtt_header_byte(MQTT_PUBLISH, 1, 1), 0x33);
    EXPECT_EQ(mqtt_header_byte(MQTT_SUBSCRIBE, 1, 0), 0x82);
    EXPECT_EQ(mqtt_header_byte(0, 0, 0), IOT_E_FAIL);
    EXPECT_EQ(mqtt_header_byte(15, 0, 0), IOT_E_FAIL);

    const unsigned char wire[] = {0x00, 0x03, 'a', '/', 'b', 0x00, 0x05, 'x'};
    const unsigned char* cursor = wire;
    const char* text = nullptr;
    uint16_t text_len = 0;
    ASSERT_EQ(mqtt_get_string(&cursor, wire + sizeof(wire), &text, &text_len), IOT_OK);
    EXPECT_EQ(std::string(text, text_len), "a/b");
    // A successful read moves the cursor past the two length bytes and the three characters, ready
    // for the next string.
    EXPECT_EQ(cursor, wire + 5);
    // The second string claims 5 bytes but only one is left.
    EXPECT_EQ(mqtt_get_string(&cursor, wire + sizeof(wire), &text, &text_len), IOT_E_FAIL);
    // One byte is left here, too few even for the two-byte length prefix.
    cursor = wire + 7;
    EXPECT_EQ(mqtt_get_string(&cursor, wire + sizeof(wire), &text, &text_len), IOT_E_FAIL);
}

class MqttCodecConnect : public ::testing::Test {
protected:
    // Encodes into the fixture's buffer and checks the status. When a refusal is expected it
    // returns an empty vector, so callers testing errors can ignore the result.
    Bytes Put(const tarn_iot_mqtt_connect_params& options, iot_status expected = IOT_OK) {
        size_t length = 0;
        EXPECT_EQ(mqtt_put_connect(buffer_, sizeof(buffer_), &options, &length), expected);
        return Bytes(buffer_, buffer_ + (expected == IOT_OK ? length : 0));
    }
    tarn_iot_mqtt_connect_params WithId() {
        tarn_iot_mqtt_connect_params options = tarn_iot_mqtt_connect_params_default;
        options.client_id = "client01";
        options.client_id_len = 8;
        return options;
    }
    unsigned char buffer_[512] = {};
};

// The remaining length of 20 is 10 bytes of protocol name, level, flags and keep-alive, plus 2 + 8
// for the client id. Flags 0x02 mean clean session, and 0x003C is a keep-alive of 60 seconds.
TEST_F(MqttCodecConnect, DefaultOptionsWithClientId) {
    Bytes expected = Join({{0x10, 20, 0x00, 0x04},
                           Text("MQTT"),
                           {0x04, 0x02, 0x00, 0x3C, 0x00, 0x08},
                           Text("client01")});
    EXPECT_EQ(Put(WithId()), expected);
}

TEST_F(MqttCodecConnect, UserNamePasswordAndWill) {
    tarn_iot_mqtt_connect_params options = WithId();
    options.username = "user";
    options.username_len = 4;
    options.password = "pw";
    options.password_len = 2;
    // User name and password add 2 + 4 and 2 + 2 bytes, taking the length from 20 to 30. Their
    // flag bits 0x80 and 0x40 join clean session 0x02 to make 0xC2.
    Bytes expected = Join({{0x10, 30, 0x00, 0x04},
                           Text("MQTT"),
                           {0x04, 0xC2, 0x00, 0x3C, 0x00, 0x08},
                           Text("client01"),
                           {0x00, 0x04},
                           Text("user"),
                           {0x00, 0x02},
                           Text("pw")});
    EXPECT_EQ(Put(options), expected);

    tarn_iot_mqtt_connect_params will = tarn_iot_mqtt_connect_params_default;
    will.clean_session = 0;
    will.will_flag = 1;
    will.will = {"w", 1, "bye", 3, 1, 1};
    Bytes with_will = Put(will);
    ASSERT_GE(with_will.size(), 10u);
    // Byte 9 holds the connect flags: 0x20 will retain, 0x08 will QoS 1 and 0x04 will present.
    // Clean session is off, so bit 0x02 is clear.
    EXPECT_EQ(with_will[9], 0x2C);
    // The payload starts at byte 12, after the 2-byte fixed header and 10 bytes of variable
    // header. The absent client id is still written, as a zero length, before the will topic and
    // message.
    EXPECT_EQ(Bytes(with_will.begin() + 12, with_will.end()),
              Join({{0x00, 0x00, 0x00, 0x01, 'w', 0x00, 0x03}, Text("bye")}));
}

TEST_F(MqttCodecConnect, RefusesBadOptions) {
    tarn_iot_mqtt_connect_params options = WithId();
    options.protocol_level = 3;
    Put(options, IOT_E_CONNACK_PROTOCOL);

    options = WithId();
    options.client_id_len = 0;  // present but empty
    Put(options, IOT_E_NULL_ARG);
    options = tarn_iot_mqtt_connect_params_default;
    options.client_id_len = 3;  // absent with a length
    Put(options, IOT_E_NULL_ARG);

    options = WithId();
    options.will_flag = 1;
    // The last member is the will QoS; 3 is not a valid MQTT level.
    options.will = {"w", 1, "m", 1, 0, 3};
    Put(options, IOT_E_FAIL);

    size_t length = 0;
    options = WithId();
    // The packet is 2 + 20 = 22 bytes, so 21 is one short and 22 is an exact fit.
    EXPECT_EQ(mqtt_put_connect(buffer_, 21, &options, &length), IOT_E_TX_BUFFER_SMALL);
    EXPECT_EQ(mqtt_put_connect(buffer_, 22, &options, &length), IOT_OK);
    EXPECT_EQ(mqtt_put_connect(nullptr, 22, &options, &length), IOT_E_NULL_ARG);
}

// The return value says whether the packet could be read, while the server's answer goes to the
// output. A refused connection therefore still returns IOT_OK. The set session-present byte, 0x01,
// does not change the mapping, and the unlisted code 9 becomes IOT_E_CONNACK_UNKNOWN.
TEST(MqttCodecConnack, MapsReturnCodes) {
    struct Case {
        unsigned char code;
        iot_status status;
    };
    const Case cases[] = {
        {0, IOT_ST_CONNACK_ACCEPTED},   {1, IOT_E_CONNACK_PROTOCOL},
        {2, IOT_E_CONNACK_IDENTIFIER},  {3, IOT_E_CONNACK_UNAVAILABLE},
        {4, IOT_E_CONNACK_CREDENTIALS}, {5, IOT_E_CONNACK_NOT_AUTHORIZED},
        {9, IOT_E_CONNACK_UNKNOWN},
    };
    for (const Case& c : cases) {
        const unsigned char packet[] = {0x20, 0x02, 0x01, c.code};
        iot_status connack = IOT_OK;
        EXPECT_EQ(mqtt_get_connack(&connack, packet, sizeof(packet)), IOT_OK);
        EXPECT_EQ(connack, c.status) << int(c.code);
    }
}

TEST(MqttCodecConnack, RejectsMalformedPackets) {
    iot_status connack = IOT_OK;
    // The buffer really holds the three bytes announced, so the refusal comes from the length not
    // being 2.
    const unsigned char three[] = {0x20, 0x03, 0x00, 0x00, 0x00};
    EXPECT_EQ(mqtt_get_connack(&connack, three, sizeof(three)), IOT_E_REMAINING_LENGTH);
    const unsigned char wrong_type[] = {0x30, 0x02, 0x00, 0x00};
    EXPECT_EQ(mqtt_get_connack(&connack, wrong_type, sizeof(wrong_type)), IOT_E_FAIL);
    const unsigned char short_packet[] = {0x20, 0x02, 0x00};
    EXPECT_EQ(mqtt_get_connack(&connack, short_packet, sizeof(short_packet)), IOT_E_RX_LENGTH);
}

TEST(MqttCodecPublish, BuildsQos1AndQos0) {
    unsigned char buffer[64] = {};
    size_t length = 0;
    const unsigned char payload[] = {'D', 'A', 'T', 'A'};
    // Remaining length 0x0B is 2 + 3 for the topic, 2 for the packet id and 4 for the payload.
    ASSERT_EQ(mqtt_put_publish(buffer, sizeof(buffer), 1, 0, 2, "a/b", 3, payload, 4, &length),
              IOT_OK);
    EXPECT_EQ(Bytes(buffer, buffer + length),
              Join({{0x32, 0x0B, 0x00, 0x03}, Text("a/b"), {0x00, 0x02}, Text("DATA")}));

    // With QoS 0 the packet id 7 is not written, leaving 2 + 1 = 3 bytes after the fixed header.
    ASSERT_EQ(mqtt_put_publish(buffer, sizeof(buffer), 0, 1, 7, "t", 1, payload, 0, &length),
              IOT_OK);
    EXPECT_EQ(Bytes(buffer, buffer + length), Join({{0x31, 0x03, 0x00, 0x01}, Text("t")}));

    // A null payload is refused even with length 0; an empty message needs a non-null pointer, as
    // in the call above.
    EXPECT_EQ(mqtt_put_publish(buffer, sizeof(buffer), 0, 0, 0, "t", 1, nullptr, 0, &length),
              IOT_E_NULL_ARG);
    EXPECT_EQ(mqtt_put_publish(buffer, sizeof(buffer), 2, 0, 1, "t", 1, payload, 4, &length),
              IOT_E_FAIL);
    // The packet needs 2 + 11 = 13 bytes, one more than offered.
    EXPECT_EQ(mqtt_put_publish(buffer, 12, 1, 0, 2, "a/b", 3, payload, 4, &length),
              IOT_E_TX_BUFFER_SMALL);
}

// Starts with values the tested packets do not carry, so an output that was left untouched can be
// told from one set to 0.
struct Decoded {
    uint8_t dup = 9, retained = 9;
    uint32_t qos = 9;
    uint16_t packet_id = 9;
    const char* topic = nullptr;
    uint16_t topic_len = 0;
    const unsigned char* payload = nullptr;
    uint32_t payload_len = 99;
};

// A capacity of 0 stands for the packet's own size.
iot_status GetPublish(const Bytes& packet, Decoded* out, size_t capacity = 0) {
    return mqtt_get_publish(&out->dup, &out->qos, &out->retained, &out->packet_id, &out->topic,
                            &out->topic_len, &out->payload, &out->payload_len, packet.data(),
                            capacity != 0 ? capacity : packet.size());
}

TEST(MqttCodecPublish, ReadsFlagsTopicIdAndPayload) {
    Decoded got;
    // 0x3B is type 3 with dup 0x08, QoS 1 as 0x02 and retain 0x01. The packet id is big-endian.
    Bytes qos1 = Join({{0x3B, 0x0B, 0x00, 0x03}, Text("a/b"), {0x12, 0x34}, Text("DATA")});
    ASSERT_EQ(GetPublish(qos1, &got), IOT_OK);
    EXPECT_EQ(got.dup, 1);
    EXPECT_EQ(got.qos, 1u);
    EXPECT_EQ(got.retained, 1);
    EXPECT_EQ(got.packet_id, 0x1234);
    EXPECT_EQ(std::string(got.topic, got.topic_len), "a/b");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.payload), got.payload_len), "DATA");

    // QoS 0 with an empty payload: no packet id, payload length 0. Bytes after the packet's
    // end (the next packet) are not part of it.
    Decoded empty;
    Bytes qos0 = Join({{0x30, 0x03, 0x00, 0x01}, Text("t"), {0xAA, 0xBB}});
    ASSERT_EQ(GetPublish(qos0, &empty), IOT_OK);
    EXPECT_EQ(empty.packet_id, 0);
    EXPECT_EQ(empty.payload_len, 0u);
}

TEST(MqttCodecPublish, RejectsPacketsThatRunShort) {
    // One object is passed to the failing reads below, so its initial payload length can be
    // checked at the end. In the topic case, Bytes(20, 0) is twenty zero bytes: the claimed 9
    // would fit the buffer, but not the packet's remaining length of 4.
    Decoded got;
    // QoS 1 whose remaining length ends right after the topic: no room for the packet id.
    EXPECT_EQ(GetPublish(Join({{0x32, 0x05, 0x00, 0x03}, Text("a/b"), {0x00, 0x01}}), &got),
              IOT_E_FAIL);
    // The topic length claims more than the packet holds.
    EXPECT_EQ(GetPublish(Join({{0x30, 0x04, 0x00, 0x09}, Text("ab"), Bytes(20, 0)}), &got),
              IOT_E_FAIL);
    // The remaining length claims more than the buffer holds.
    EXPECT_EQ(GetPublish(Join({{0x30, 0x40, 0x00, 0x01}, Text("t")}), &got), IOT_E_RX_LENGTH);
    // Flag bits 0x06 give QoS 3, which is refused; the next packet is a CONNACK, not a PUBLISH.
    EXPECT_EQ(GetPublish(Join({{0x36, 0x03, 0x00, 0x01}, Text("t")}), &got), IOT_E_FAIL);
    EXPECT_EQ(GetPublish(Join({{0x20, 0x02, 0x00, 0x00}}), &got), IOT_E_FAIL);
    EXPECT_EQ(GetPublish(Bytes{0x30, 0x00, 0x00}, &got), IOT_E_RX_LENGTH);
    // Four bytes with the continuation bit set make the length field too long, whatever follows.
    EXPECT_EQ(GetPublish(Bytes{0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, &got), IOT_E_REMAINING_LENGTH);
    // Nothing was written into the outputs by the failed reads.
    EXPECT_EQ(got.payload_len, 99u);
}

TEST(MqttCodecAcks, PubackSubscribeUnsubscribeEmpty) {
    unsigned char buffer[64] = {};
    size_t length = 0;
    ASSERT_EQ(mqtt_put_puback(buffer, sizeof(buffer), 0x0102, &length), IOT_OK);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0x40, 0x02, 0x01, 0x02}));
    EXPECT_EQ(mqtt_put_puback(buffer, 3, 1, &length), IOT_E_TX_BUFFER_SMALL);

    // The body is 2 bytes of packet id, 2 + 3 of topic filter and 1 of requested QoS, so 8; with
    // the header the packet takes 10 bytes, and 9 is refused below.
    ASSERT_EQ(mqtt_put_subscribe(buffer, sizeof(buffer), 5, "a/#", 3, 1, &length), IOT_OK);
    EXPECT_EQ(Bytes(buffer, buffer + length),
              Join({{0x82, 0x08, 0x00, 0x05, 0x00, 0x03}, Text("a/#"), {0x01}}));
    EXPECT_EQ(mqtt_put_subscribe(buffer, sizeof(buffer), 5, "a", 1, 2, &length), IOT_E_FAIL);
    EXPECT_EQ(mqtt_put_subscribe(buffer, 9, 5, "a/#", 3, 1, &length), IOT_E_TX_BUFFER_SMALL);

    ASSERT_EQ(mqtt_put_unsubscribe(buffer, sizeof(buffer), 6, "a/#", 3, &length), IOT_OK);
    EXPECT_EQ(Bytes(buffer, buffer + length),
              Join({{0xA2, 0x07, 0x00, 0x06, 0x00, 0x03}, Text("a/#")}));

    ASSERT_EQ(mqtt_put_empty(buffer, sizeof(buffer), MQTT_PINGREQ, &length), IOT_OK);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0xC0, 0x00}));
    ASSERT_EQ(mqtt_put_empty(buffer, sizeof(buffer), MQTT_DISCONNECT, &length), IOT_OK);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0xE0, 0x00}));
    // The packet itself is two bytes, yet a capacity of 3 is refused, so callers must offer more
    // room than the packet fills.
    EXPECT_EQ(mqtt_put_empty(buffer, 3, MQTT_PINGREQ, &length), IOT_E_TX_BUFFER_SMALL);
}

TEST(MqttCodecAcks, ReadsAcksAndSubacks) {
    uint8_t type = 0, dup = 0;
    uint16_t packet_id = 0;
    const unsigned char unsuback[] = {0xB0, 0x02, 0x00, 0x07};
    ASSERT_EQ(mqtt_get_ack(&type, &dup, &packet_id, unsuback, sizeof(unsuback)), IOT_OK);
    EXPECT_EQ(type, MQTT_UNSUBACK);
    EXPECT_EQ(packet_id, 7);
    // Four bytes are present, but a remaining length of 1 leaves no room for a two-byte packet id.
    const unsigned char too_short[] = {0x40, 0x01, 0x00, 0x00};
    EXPECT_EQ(mqtt_get_ack(&type, &dup, &packet_id, too_short, sizeof(too_short)), IOT_E_FAIL);
    EXPECT_EQ(mqtt_get_ack(&type, &dup, &packet_id, unsuback, 3), IOT_E_RX_LENGTH);
    EXPECT_EQ(mqtt_get_ack(nullptr, &dup, &packet_id, unsuback, 4), IOT_E_NULL_ARG);

    uint32_t count = 0;
    uint32_t codes[2] = {};
    // Remaining length 4 is the packet id plus two return codes. 0x80 is the MQTT failure code and
    // is passed on as a value, so the read still succeeds.
    const unsigned char two[] = {0x90, 0x04, 0x00, 0x09, 0x01, 0x80};
    ASSERT_EQ(mqtt_get_suback(&packet_id, &count, codes, two, sizeof(two)), IOT_OK);
    EXPECT_EQ(packet_id, 9);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(codes[0], 1u);
    EXPECT_EQ(codes[1], 0x80u);
    // The reader is not told how big the codes array is, so it has to refuse a third code itself.
    // The array here has two slots to match that limit.
    const unsigned char three[] = {0x90, 0x05, 0x00, 0x09, 0x01, 0x01, 0x01};
    EXPECT_EQ(mqtt_get_suback(&packet_id, &count, codes, three, sizeof(three)), IOT_E_FAIL);
    const unsigned char wrong[] = {0xB0, 0x03, 0x00, 0x09, 0x01};
    EXPECT_EQ(mqtt_get_suback(&packet_id, &count, codes, wrong, sizeof(wrong)), IOT_E_FAIL);
    EXPECT_EQ(mqtt_get_suback(&packet_id, &count, codes, two, 4), IOT_E_RX_LENGTH);
}

// Several filters in one SUBSCRIBE or UNSUBSCRIBE, as the header shows them, and a SUBACK with
// a code for each.
TEST(MqttCodecFilters, SubscribeAndUnsubscribeCarryEveryFilterInOrder) {
    const tarn_iot_mqtt_topic_filter two[] = {{"a/b", 3, 1}, {"c/#", 3, 0}};
    unsigned char buffer[64] = {};
    size_t length = 0;
    ASSERT_EQ(mqtt_put_subscribe_filters(buffer, sizeof buffer, 2, two, 2, &length), IOT_OK);
    EXPECT_EQ(Bytes(buffer, buffer + length), Join({{0x82, 0x0E, 0x00, 0x02, 0x00, 0x03},
                                                    Text("a/b"),
                                                    {0x01, 0x00, 0x03},
                                                    Text("c/#"),
                                                    {0x00}}));
    ASSERT_EQ(mqtt_put_unsubscribe_filters(buffer, sizeof buffer, 3, two, 2, &length), IOT_OK);
    EXPECT_EQ(Bytes(buffer, buffer + length),
              Join({{0xA2, 0x0C, 0x00, 0x03, 0x00, 0x03}, Text("a/b"), {0x00, 0x03}, Text("c/#")}));
    // Exactly full fits; one byte less does not.
    EXPECT_EQ(mqtt_put_subscribe_filters(buffer, 16, 2, two, 2, &length), IOT_OK);
    EXPECT_EQ(mqtt_put_subscribe_filters(buffer, 15, 2, two, 2, &length), IOT_E_TX_BUFFER_SMALL);

    const tarn_iot_mqtt_topic_filter qos2[] = {{"a", 1, 2}};
    const tarn_iot_mqtt_topic_filter empty[] = {{"a", 0, 1}};
    EXPECT_EQ(mqtt_put_subscribe_filters(buffer, sizeof buffer, 2, qos2, 1, &length), IOT_E_FAIL);
    EXPECT_EQ(mqtt_put_unsubscribe_filters(buffer, sizeof buffer, 2, qos2, 1, &length), IOT_OK);
    EXPECT_EQ(mqtt_put_subscribe_filters(buffer, sizeof buffer, 2, empty, 1, &length),
              IOT_E_NULL_ARG);
    EXPECT_EQ(mqtt_put_subscribe_filters(buffer, sizeof buffer, 2, two, 0, &length),
              IOT_E_NULL_ARG);
}

TEST(MqttCodecFilters, SubackCodesAsManyAsTheRoom) {
    uint16_t packet_id = 0;
    uint8_t codes[3] = {};
    size_t count = 99;
    const Bytes two{0x90, 0x04, 0x00, 0x02, 0x01, 0x80};
    ASSERT_EQ(mqtt_get_suback_codes(&packet_id, codes, 3, &count, two.data(), two.size()), IOT_OK);
    EXPECT_EQ(packet_id, 2);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Bytes(codes, codes + 2), (Bytes{0x01, 0x80}));
    struct Case {
        Bytes packet;
        iot_status status;
    };
    const Case cases[] = {
        {{0x90, 0x06, 0x00, 0x02, 0x01, 0x01, 0x01, 0x01}, IOT_E_FAIL},  // four codes, room 3
        {{0x90, 0x01, 0x00, 0x02}, IOT_E_FAIL},                          // no packet id
        {{0xB0, 0x02, 0x00, 0x02}, IOT_E_FAIL},                          // an UNSUBACK
        {{0x90, 0x05, 0x00, 0x02, 0x01}, IOT_E_RX_LENGTH},               // runs past the end
        {{0x90, 0x02, 0x00}, IOT_E_RX_LENGTH},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            mqtt_get_suback_codes(&packet_id, codes, 3, &count, c.packet.data(), c.packet.size()),
            c.status);
    }
    const Bytes none{0x90, 0x02, 0x00, 0x07};
    ASSERT_EQ(mqtt_get_suback_codes(&packet_id, codes, 3, &count, none.data(), none.size()),
              IOT_OK);
    EXPECT_EQ(count, 0u);
}

}  // namespace
