// Connecting, the user-data record, subscriptions, disconnecting and the secrets of a session,
// through libTarnCloud.so as a host loads it.
#include "session_fixture.h"

namespace {

using e2e::WaitUntil;
using namespace e2e_session;

TEST_F(SessionTest, ConnectReportsEachOutcome) {
    // Nothing listening on the REST port.
    uint16_t closed_port = 1;
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        closed_port = ntohs(address.sin_port);
        close(fd);
    }
    lib_->SetServerInfo("localhost", closed_port, "localhost", emulator_.cred_port());
    EXPECT_EQ(lib_->ConnectServer(kUser, kPassword), TARN_CONNECT_LOGIN_FAILED);
    EXPECT_EQ(lib_->IsConnected(), 0u);

    lib_->SetServerInfo("localhost", emulator_.rest_port(), "localhost", emulator_.cred_port());
    EXPECT_EQ(lib_->ConnectServer(kUser, "wrong password"), TARN_CONNECT_LOGIN_REFUSED);

    emulator_.Ctl("cred fail 404");
    EXPECT_EQ(lib_->ConnectServer(kUser, kPassword), TARN_CONNECT_MQTT_FAILED);
    EXPECT_EQ(lib_->IsConnected(), 0u);
    EXPECT_NE(Log().find("[ERR] Fail to get mqtt info from auth server!"), std::string::npos);
    emulator_.Ctl("cred recover");

    emulator_.Ctl("mode devices empty");
    EXPECT_EQ(lib_->ConnectServer(kUser, kPassword), TARN_CONNECT_NO_DEVICES);
    EXPECT_EQ(lib_->GetUserData(0)->device_count, 0u);
    emulator_.Ctl("reset");

    EXPECT_EQ(lib_->ConnectServer(kUser, kPassword), TARN_CONNECT_OK);
    EXPECT_EQ(lib_->IsConnected(), 1u);
}

// Replies in many small chunks or pieces, the port as a JSON string, and the service's faulty
// answers, each with the result the host sees.
TEST_F(SessionTest, ReplyShapesAndServiceFaults) {
    struct Case {
        const char* setup;
        int32_t expected;
    };
    const Case cases[] = {
        {"transfer chunked=true chunk_size=7", TARN_CONNECT_OK},
        {"transfer pieces=3 piece_delay_ms=20", TARN_CONNECT_OK},
        {"transfer chunked=true chunk_size=5 pieces=4 piece_delay_ms=10 pieces_scope=all",
         TARN_CONNECT_OK},
        {"mode cred port-string", TARN_CONNECT_OK},
        {"mode login not-json", TARN_CONNECT_LOGIN_FAILED},
        {"mode login drop", TARN_CONNECT_LOGIN_FAILED},
        {"mode login refused", TARN_CONNECT_LOGIN_REFUSED},
        {"mode login no-data", TARN_CONNECT_LOGIN_REFUSED},
        {"mode login result-number", TARN_CONNECT_LOGIN_REFUSED},
        {"mode cred not-json", TARN_CONNECT_MQTT_FAILED},
        {"mode cred 400", TARN_CONNECT_MQTT_FAILED},
        {"mode cred drop", TARN_CONNECT_MQTT_FAILED},
        {"mode devices no-data", TARN_CONNECT_NO_DEVICES},
    };
    for (const Case& c : cases) {
        emulator_.Ctl("reset");
        emulator_.Ctl(c.setup);
        EXPECT_EQ(lib_->ConnectServer(kUser, kPassword), c.expected) << c.setup;
        lib_->DisconnectServer();
    }
    EXPECT_EQ(e2e::CountLines(Log(), "[ERR] login_on_body: failed to parse json text!"), 1u);
}

TEST_F(SessionTest, LoginFillsTheUserDataRecord) {
    ASSERT_EQ(lib_->ConnectServer(kUser, kPassword), 0);
    const UserData* record = lib_->GetUserData(0);
    EXPECT_STREQ(record->name, "demo");
    EXPECT_STREQ(record->mobile, "+10000000000");
    EXPECT_STREQ(record->version, "V1.0.11.30103");
    ASSERT_EQ(record->device_count, 2u);

    const DeviceEntry& can_gateway = record->devices[0];
    EXPECT_EQ(can_gateway.index, 0u);
    EXPECT_STREQ(can_gateway.devtype, "can-common");
    EXPECT_STREQ(can_gateway.devid, "TG2C0001");
    EXPECT_STREQ(can_gateway.devname, "Bench gateway");
    EXPECT_STREQ(can_gateway.owner, "demo");
    EXPECT_STREQ(can_gateway.model, "TG-200C");
    EXPECT_STREQ(can_gateway.FwVer, "V2.01");
    EXPECT_STREQ(can_gateway.Serial, "TG2C-2026-0001");
    EXPECT_EQ(can_gateway.can_count, 2);
    EXPECT_EQ(can_gateway.channels[1].Enable, 1);
    EXPECT_EQ(can_gateway.channels[1].IsDowload, 1);

    const DeviceEntry& gps_gateway = record->devices[1];
    EXPECT_EQ(gps_gateway.index, 1u);
    EXPECT_STREQ(gps_gateway.devid, "TG4G0002");
    EXPECT_EQ(gps_gateway.can_count, 2);
    EXPECT_EQ(gps_gateway.GpsEnable, 1);
    EXPECT_EQ(gps_gateway.channels[0].IsUpload, 1);
    EXPECT_EQ(gps_gateway.channels[0].IsDowload, 1);
    EXPECT_EQ(gps_gateway.channels[0].Enable, 0);

    // A refresh takes the service's new status but keeps the names.
    emulator_.Ctl("device TG2C0001 status 1");
    emulator_.Ctl("device TG2C0001 devname Renamed");
    record = lib_->GetUserData(1);
    EXPECT_EQ(record->devices[0].status, 1);
    EXPECT_STREQ(record->devices[0].devname, "Bench gateway");
}

TEST_F(SessionTest, OpenSubscribesTheSevenDeviceTopicsInOrder) {
    ConnectAndOpen(kCanDevice);
    std::string log = Log();
    size_t position = 0;
    for (const char* kind : {"online", "offline", "status", "data", "raw", "warning", "error"}) {
        std::string line = std::string("subscribe topic: /d2s/demo/can-common/TG2C0001/") + kind;
        size_t found = log.find(line, position);
        ASSERT_NE(found, std::string::npos) << line;
        position = found + line.size();
    }
    EXPECT_EQ(e2e::CountLines(log, "subscribe topic: /d2s/demo/can-common/TG2C0001/"), 7u);

    EXPECT_EQ(lib_->CloseDevice(kCanDevice), 1u);
    EXPECT_EQ(e2e::CountLines(Log(), "unsubscribe topic: /d2s/demo/can-common/TG2C0001/"), 7u);
}

TEST_F(SessionTest, DisconnectClosesDevicesAndLogsOut) {
    ConnectAndOpen(kCanDevice);
    ASSERT_NE(lib_->InitCAN(kCanDevice, 0, nullptr), 0u);
    emulator_.Ctl("requests clear=true");

    EXPECT_EQ(lib_->DisconnectServer(), 0u);
    EXPECT_EQ(lib_->IsConnected(), 0u);
    EXPECT_EQ(lib_->InitCAN(kCanDevice, 0, nullptr), 0u);  // the device is gone
    std::string log = Log();
    EXPECT_EQ(e2e::CountLines(log, "unsubscribe topic: /d2s/demo/can-common/TG2C0001/"), 7u);
    EXPECT_NE(log.find("mqtt loop exit."), std::string::npos);
    EXPECT_NE(log.find("demo logout..."), std::string::npos);

    Json::Value requests = emulator_.Ctl("requests");
    const Json::Value& list = requests.isArray() ? requests : requests["requests"];
    bool logged_out = false;
    for (const Json::Value& request : list) {
        logged_out |= request["path"].asString() == "/v1/auth/logout";
    }
    EXPECT_TRUE(logged_out) << requests.toStyledString();
}

// The password, the REST token and the MQTT password appear neither in cloud.log nor on
// standard output during a whole session.
TEST_F(SessionTest, NoSecretReachesTheLogOrStandardOutput) {
    std::string stdout_path = e2e::Folder() + "/stdout.txt";
    std::fflush(stdout);
    int saved_stdout = dup(1);
    int capture = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(capture, 1);
    close(capture);

    // Failed connects write their diagnostics too.
    emulator_.Ctl("mode login not-json");
    EXPECT_EQ(lib_->ConnectServer(kUser, kPassword), TARN_CONNECT_LOGIN_FAILED);
    emulator_.Ctl("reset");
    emulator_.Ctl("mode cred not-json");
    EXPECT_EQ(lib_->ConnectServer(kUser, kPassword), TARN_CONNECT_MQTT_FAILED);
    emulator_.Ctl("reset");

    ConnectAndOpen(kCanDevice);
    uint32_t channel0 = lib_->InitCAN(kCanDevice, 0, nullptr);
    Publish("TG2C0001", 1, R"([{"channel":0,"id":5,"dlc":0}])");
    WaitUntil([&] {
        return Log().find("recv topic: /d2s/demo/can-common/TG2C0001/raw") != std::string::npos;
    });
    CanReceiveRecord record;
    lib_->Receive(channel0, &record, 1, 0);
    CanTransmitRecord frame{};
    frame.frame.can_id = 7;
    lib_->Transmit(channel0, &frame, 1);
    lib_->GetUserData(1);
    lib_->DisconnectServer();

    std::fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);

    // The secrets of this session: the REST token from the cookie the library sent, the MQTT
    // password from the credential endpoint (the same for every request of this run).
    std::vector<std::string> secrets = {kPassword};
    Json::Value requests = emulator_.Ctl("requests");
    const Json::Value& list = requests.isArray() ? requests : requests["requests"];
    for (const Json::Value& request : list) {
        std::string head = request["head"].asString();
        size_t cookie = head.find("Cookie: jwt=");
        if (cookie != std::string::npos) {
            size_t start = cookie + std::strlen("Cookie: jwt=");
            size_t end = head.find_first_of("\r\n;", start);
            std::string token = head.substr(start, end == std::string::npos ? end : end - start);
            ASSERT_GT(token.size(), 8u) << head;
            secrets.push_back(token);
        }
    }
    ASSERT_GT(secrets.size(), 1u) << requests.toStyledString();
    std::string mqtt_password =
        e2e::FetchMqttPassword(emulator_.cred_port(), kUser, kPassword, "can-common", "TG2C0001");
    ASSERT_FALSE(mqtt_password.empty()) << "the emulator did not tell the MQTT password";
    secrets.push_back(mqtt_password);

    std::string log = Log();
    std::string output = e2e::ReadFile(stdout_path);
    ASSERT_NE(log.find("login success."), std::string::npos);
    for (const std::string& secret : secrets) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "secret in cloud.log";
        EXPECT_EQ(output.find(secret), std::string::npos) << "secret on standard output";
    }
}

}  // namespace

int main(int argc, char** argv) { return e2e::RelocatedMain(argc, argv, "session_e2e_tests"); }
