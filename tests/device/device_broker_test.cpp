// A device opened against a scripted broker (a POSIX peer on loopback) that does what mosquitto
// does not: a subscription's retained message ahead of its SUBACK, a refused filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/communication.h"
#include "datapath/package_builder.h"
#include "device/device.h"
#include "device/session_links.h"
#include "device_test_support.h"
#include "iot/mqtt_test_support.h"
#include "support/communication_probe.h"

namespace {

using device_test::AddEntry;

// The device's raw package and its other topics' messages sent before their SUBACK arrives
// during the open, and reach the device alone. A failed open (a topic refused) leaves nothing
// routed to the device, nor to anyone else.
class DeviceOnScriptedBroker : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_iot_mqtt_init_params params = mqtt_test::FastParams();
        params.auto_reconnect = 0;
        params.host = "127.0.0.1";
        params.port = broker_.port();
        ASSERT_EQ(tarn_iot_mqtt_init(CommunicationProbe::Client(communication_), &params), IOT_OK);
        ASSERT_EQ(tarn_iot_mqtt_connect(CommunicationProbe::Client(communication_), nullptr),
                  IOT_OK);
        AddEntry(communication_.GetUserData(), 0);
        communication_.AttachObserver(&bystander_);
    }
    void TearDown() override {
        communication_.DetachAllObservers();
        tarn_iot_mqtt_disconnect(CommunicationProbe::Client(communication_));
        CommunicationProbe::ClearTopics(communication_);
    }

    struct Bystander : IObserver {
        int32_t OnMessage(const MqttMessage* message) override {
            topics.emplace_back(message->topic, message->topic_len);
            return 0;
        }
        std::vector<std::string> topics;
    };

    mqtt_test::ScriptedBroker broker_;
    Communication communication_;
    CommunicationLinks links_{communication_};
    Bystander bystander_;
};

TEST_F(DeviceOnScriptedBroker, RetainedMessagesBeforeTheSubackReachTheOpeningDevice) {
    testpkg::Bytes package = testpkg::Package(7, 9, {});
    broker_.Retain("/d2s/owner/can-common/dev0/raw", std::string(package.begin(), package.end()));
    broker_.Retain("/d2s/owner/can-common/dev0/online", "1");
    Device device(TARN_DEVICE_HANDLE(0x29, 0), &links_, &links_, &links_);
    ASSERT_TRUE(device.Open());
    EXPECT_EQ(device.last_serial(), 7) << "the retained package was dealt with";
    EXPECT_TRUE(bystander_.topics.empty()) << "a device's topics go to the device alone";
    device.Close();
}

TEST_F(DeviceOnScriptedBroker, AFailedOpenLeavesNothingRoutedToTheDevice) {
    testpkg::Bytes package = testpkg::Package(7, 9, {});
    broker_.Retain("/d2s/owner/can-common/dev0/raw", std::string(package.begin(), package.end()));
    broker_.Refuse("/d2s/owner/can-common/dev0/error");
    Device device(TARN_DEVICE_HANDLE(0x29, 0), &links_, &links_, &links_);
    ASSERT_FALSE(device.Open());
    EXPECT_EQ(CommunicationProbe::ObserverCount(communication_), 1u) << "the bystander alone";
    EXPECT_TRUE(CommunicationProbe::Topics(communication_).empty());
    // What the broker granted is taken back in one UNSUBSCRIBE; a message it sends meanwhile
    // reaches no one.
    ASSERT_TRUE(broker_.WaitForType(MQTT_UNSUBSCRIBE, 1));
    testpkg::Bytes later = testpkg::Package(8, 9, {});
    ASSERT_TRUE(broker_.Send(mqtt_test::PublishPacket(
        "/d2s/owner/can-common/dev0/raw", std::string(later.begin(), later.end()), 0, 0)));
    for (int i = 0; i < 50; ++i) {
        tarn_iot_mqtt_yield_once(CommunicationProbe::Client(communication_));
    }
    EXPECT_TRUE(bystander_.topics.empty());
    EXPECT_EQ(device.last_serial(), 7) << "the retained package came during the open";
}

}  // namespace
