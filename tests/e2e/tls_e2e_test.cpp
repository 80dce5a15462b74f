// The MQTT session over TLS (config.ini's mqtt_tls=1), through libTarnCloud.so as a host loads
// it, against the emulator's mosquitto TLS listener. This program also runs every test of
// session_e2e_test.cpp and traffic_e2e_test.cpp with that setting (see CMakeLists.txt); the
// tests here are the ones only TLS has.
#include <map>

#include "session_fixture.h"

namespace {

using namespace e2e_session;

// The text of line between the first before and the next after behind it; false when absent.
// (Plain searches: gcc 12 warns inside its own <regex> under the sanitizers.)
bool Between(const std::string& line, const std::string& before, const std::string& after,
             std::string* text) {
    size_t start = line.find(before);
    if (start == std::string::npos) {
        return false;
    }
    start += before.size();
    size_t end = line.find(after, start);
    if (end == std::string::npos || end == start) {
        return false;
    }
    *text = line.substr(start, end - start);
    return true;
}

// The listener port of every broker connection that logged in as client_id, in order, read
// from mosquitto's log ("New connection from ADDRESS on port N." then "New client connected
// from ADDRESS as CLIENT_ID ...").
std::vector<int> ListenerPortsOf(const std::string& client_id) {
    std::string log = e2e::ReadFile(e2e::EmulatorFolder() + "/mosquitto.log");
    std::map<std::string, int> listener_of;
    std::vector<int> ports;
    std::istringstream lines(log);
    std::string line, address, port, client;
    while (std::getline(lines, line)) {
        if (Between(line, "New connection from ", " on port ", &address) &&
            Between(line, " on port ", ".", &port) &&
            port.find_first_not_of("0123456789") == std::string::npos) {
            listener_of[address] = std::stoi(port);
        } else if (Between(line, "New client connected from ", " as ", &address) &&
                   Between(line, " as ", " ", &client) && client == client_id) {
            ports.push_back(listener_of.count(address) ? listener_of[address] : -1);
        }
    }
    return ports;
}

TEST_F(SessionTest, TheSessionGoesToTheTlsPortOnly) {
    ConnectAndOpen(kCanDevice);
    uint32_t channel0 = lib_->InitCAN(kCanDevice, 0, nullptr);
    const std::string tls_port = std::to_string(emulator_.mqtt_tls_port());
    EXPECT_NE(Log().find("mqtt over TLS to 127.0.0.1:" + tls_port), std::string::npos) << Log();

    // Kinds 17 and 18, which the traffic tests leave out, arrive as kinds 1 and 2 do.
    ASSERT_TRUE(Publish("TG2C0001", 17, R"([{"channel":0,"id":23,"dlc":1,"data":"11"}])"));
    auto frames = ReceiveAtLeast<CanReceiveRecord>(
        1, [&](CanReceiveRecord* r, uint32_t n) { return lib_->Receive(channel0, r, n, 50); });
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.can_id, 23u);
    ASSERT_EQ(lib_->OpenDevice(kDeviceType, 1, 0), kGpsDevice);
    ASSERT_TRUE(Publish("TG4G0002", 18,
                        R"([{"value1":4,"value2":5,"value3":6,"year":2025,"month":1,"day":2,
                             "hour":3,"minute":4,"second":5}])"));
    auto fixes = ReceiveAtLeast<GpsRecord>(
        1, [&](GpsRecord* r, uint32_t n) { return lib_->ReceiveGPS(kGpsDevice, r, n, 50); });
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(fixes[0].minute, 4);

    EXPECT_EQ(lib_->DisconnectServer(), 0u);
    EXPECT_NE(Log().find("mqtt disconnected."), std::string::npos);
    std::vector<int> ports = ListenerPortsOf("appuser:demo");
    ASSERT_FALSE(ports.empty()) << "mosquitto's log names no session of the library";
    for (int port : ports) {
        EXPECT_EQ(port, emulator_.mqtt_tls_port()) << "a session on the plain listener";
    }
}

// A broker certificate for another name, or from a CA that config.ini does not name: the login
// succeeds, the broker is refused, the host sees result 4 with the broker's certificate as the
// cause, and cloud.log gives the TLS back end's reason.
TEST_F(SessionTest, RefusedBrokerCertificatesGiveResultFourWithTheReason) {
    struct Case {
        const char* cert;
        const char* reason;
    };
    const Case cases[] = {
        {"untrusted", "unable to get local issuer certificate"},
        // The session reaches the broker by its address: only an iPAddress entry names it.
        {"wrong-name", "IP address mismatch"},
    };
    for (const Case& c : cases) {
        emulator_.Ctl(std::string("broker tls ") + c.cert);
        size_t before = Log().size();
        EXPECT_EQ(lib_->ConnectServer(kUser, kPassword), TARN_CONNECT_MQTT_FAILED) << c.cert;
        EXPECT_EQ(lib_->IsConnected(), 0u);
        std::string log = Log().substr(before);
        EXPECT_NE(log.find("login success."), std::string::npos) << log;
        EXPECT_NE(
            log.find("[ERR] connect to 127.0.0.1:" + std::to_string(emulator_.mqtt_tls_port()) +
                     " failed, ret=-4 (IOT_E_TLS_CONNECT): certificate not verified: " + c.reason),
            std::string::npos)
            << log;
        uint32_t cause = 0;
        EXPECT_EQ(lib_->GetReference(0, 0, 0, TARN_REF_CONNECT_CAUSE, &cause), 1u);
        EXPECT_EQ(cause, static_cast<uint32_t>(TARN_CAUSE_AT_BROKER | TARN_CAUSE_CERTIFICATE));
    }
    emulator_.Ctl("reset");
    EXPECT_EQ(lib_->ConnectServer(kUser, kPassword), TARN_CONNECT_OK);
    EXPECT_EQ(ListenerPortsOf("appuser:demo").size(), 1u) << "only the last connect logged in";
}

TEST_F(SessionTest, AReplyWithoutSslportFailsAndNeverFallsBackToPlain) {
    emulator_.Ctl("mode cred no-sslport");
    EXPECT_EQ(lib_->ConnectServer(kUser, kPassword), TARN_CONNECT_MQTT_FAILED);
    EXPECT_NE(Log().find("[ERR] mqtt_tls is on, but the mqtt info names no usable sslport (0): no "
                         "mqtt connection without TLS!"),
              std::string::npos)
        << Log();
    uint32_t cause = 0;
    EXPECT_EQ(lib_->GetReference(0, 0, 0, TARN_REF_CONNECT_CAUSE, &cause), 1u);
    EXPECT_EQ(cause, static_cast<uint32_t>(TARN_CAUSE_AT_CREDENTIALS | TARN_CAUSE_BAD_REPLY));
    EXPECT_TRUE(ListenerPortsOf("appuser:demo").empty()) << "the library reached the broker";
}

}  // namespace
