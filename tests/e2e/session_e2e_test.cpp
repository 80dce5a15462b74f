// Connecting, the user-data record, subscriptions, disconnecting and the secrets of a session,
// through libTarnCloud.so as a host loads it.
#include "../support/loopback.h"
#include "session_fixture.h"

namespace {

using e2e::WaitUntil;
using namespace e2e_session;

// Drives whole sessions through the library's exported calls against the emulator and judges them
// by return values, by the text added to cloud.log and by the requests the emulator recorded. The
// tests share one loaded library and one log file, so a test has to undo the servers, emulator
// modes and config.ini it changes, and reads the log from its own starting point. Failed connects
// run from a table of faults; where config.ini is the fault, the connect is made in a child
// process whose printed result is parsed back into a ConnectOutcome.
struct ConnectOutcome {
    int32_t result = -1;
    // Starts at 1 while a failed connect must give 0, so a child that could not start or printed
    // no result fails the comparison instead of passing by default.
    uint32_t connected = 1;
    uint32_t cause = 0xFFFFFFFF;
};

// The library reads config.ini once, when it is loaded: a case that changes the file connects
// from a process of its own (this program again, in the same folder), which loads the library
// afresh and prints what the connect gave.
TEST(FreshLibraryChild, Connect) {
    // The variable is both the switch and the argument: unset in a plain run, so the test skips,
    // and set by the parent to the REST and the credential port, such as "40001 40002".
    const char* ports = std::getenv("TARN_E2E_CONNECT_CHILD");
    if (ports == nullptr) {
        GTEST_SKIP() << "runs only as the child of SessionTest.EveryFailedConnectNamesItsCause";
    }
    int rest_port = 0;
    int cred_port = 0;
    ASSERT_EQ(std::sscanf(ports, "%d %d", &rest_port, &cred_port), 2);
    const e2e::Library* lib = e2e::Library::Get();
    ASSERT_NE(lib, nullptr);
    lib->SetServerInfo("localhost", rest_port, "localhost", cred_port);
    ConnectOutcome outcome;
    outcome.result = lib->ConnectServer(kUser, kPassword);
    outcome.connected = lib->IsConnected();
    lib->GetReference(0, 0, 0, TARN_REF_CONNECT_CAUSE, &outcome.cause);
    // This line is the child's whole answer. Its wording and field order must match the sscanf in
    // ConnectInAFreshProcess, which picks it out from among gtest's own output on the same stream.
    std::printf("connect %d %u %u\n", outcome.result, outcome.connected, outcome.cause);
    lib->DisconnectServer();
}

ConnectOutcome ConnectInAFreshProcess(int rest_port, int cred_port) {
    // The link /proc/self/exe is resolved here, in the parent; left to the command, it would name
    // the shell that popen starts. The single quotes keep the two ports together as one value of
    // the variable.
    std::string command = "TARN_E2E_CONNECT_CHILD='" + std::to_string(rest_port) + " " +
                          std::to_string(cred_port) + "' " +
                          e2e::Quote(std::filesystem::read_symlink("/proc/self/exe").string()) +
                          " --gtest_filter=FreshLibraryChild.Connect 2>/dev/null";
    ConnectOutcome outcome;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[512];
        // Reads to the end of the child's output before pclose. sscanf stores nothing for a line
        // that does not begin with "connect", so gtest's lines leave the outcome as it was, while
        // "connect 3 0 17" sets result 3, connected 0 and cause 17.
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            std::sscanf(line, "connect %d %u %u", &outcome.result, &outcome.connected,
                        &outcome.cause);
        }
        pclose(pipe);
    }
    return outcome;
}

// Every way a connect fails, against real peers: the result, the [ERR] line that names the
// cause in cloud.log, and the cause the host reads (TARN_REF_CONNECT_CAUSE). Each case sets its
// fault up and the fixture's state back after.
TEST_F(SessionTest, EveryFailedConnectNamesItsCause) {
    const std::string folder = e2e::Folder();
    const std::string rest = "localhost:" + std::to_string(emulator_.rest_port());
    const std::string cred = "localhost:" + std::to_string(emulator_.cred_port());
    const loopback::ClosedPort closed_port;
    const uint16_t closed = closed_port.port();
    // The expected log line of the "broker down" case names the port that the library dials, which
    // depends on whether this build speaks MQTT over TLS.
    const int broker_port = e2e::kMqttTls ? emulator_.mqtt_tls_port() : emulator_.mqtt_port();
    const std::string not_pem = folder + "/not-a-certificate.pem";
    std::ofstream(not_pem) << "not a certificate\n";
    // Names under .invalid never resolve; one short try keeps that fast without a name server.
    setenv("RES_OPTIONS", "timeout:1 attempts:1", 0);

    struct Case {
        const char* name;
        std::function<void()> setup;
        int32_t result;
        uint32_t cause;
        // An empty list is a claim too: the connect must then write no [ERR] line at all, as in
        // the "no devices" case.
        std::vector<std::string> lines;  // each in an [ERR] line of this connect
        // The two defaulted members come last so that most rows can leave them out. Initialization
        // goes by position, so a row that sets fresh_library has to spell out kPassword before it.
        const char* password = kPassword;
        bool fresh_library = false;  // config.ini changes: connect from a process of its own
    };
    auto servers = [this](const char* rest_host, int rest_port, int cred_port) {
        // The returned function runs later, from the loop, when the arguments of servers are gone,
        // hence the capture by value. rest_host is copied as a pointer, so it must be a string
        // that outlives the table, as the literals passed here do.
        return [=] { lib_->SetServerInfo(rest_host, rest_port, "localhost", cred_port); };
    };
    std::string undo;  // the emulator command that takes the case's setup back
    auto ctl = [this, &undo](std::string command, std::string back = "reset") {
        // command and back are copied, but undo is the test's own variable: running the setup is
        // what records the way back. A row that does not use ctl therefore leaves undo empty and
        // sends the emulator nothing afterwards.
        return [=, &undo] {
            emulator_.Ctl(command);
            undo = back;
        };
    };
    // The library in this process has already read config.ini and would not notice the new file,
    // so a row that uses this setup must also set fresh_library.
    auto cafile = [folder](std::string file) { return [=] { e2e::WriteConfigIni(folder, file); }; };
    const int cred_port = emulator_.cred_port();
    // The rows follow the path of a connect: login at REST, MQTT info from the credential server,
    // then the broker, with the empty device list last. A cause combines the place, the kind of
    // failure and, for an HTTP status, the status in the upper 16 bits: 404u << 16 is 0x01940000.
    // Result and cause are separate judgements: a login reply without data counts as a refused
    // login, yet its cause is a bad reply. Fragments that stop at "ret=" leave the code after it
    // open.
    const std::vector<Case> cases = {
        {"closed REST port",
         servers("localhost", closed, cred_port),
         TARN_CONNECT_LOGIN_FAILED,
         TARN_CAUSE_AT_REST | TARN_CAUSE_REFUSED,
         {"login to localhost:" + std::to_string(closed) +
          " failed, ret=-24 (IOT_E_HOST_CONNECT): connection refused"}},
        {"unresolvable REST host",
         servers("tarn-e2e.invalid", emulator_.rest_port(), cred_port),
         TARN_CONNECT_LOGIN_FAILED,
         TARN_CAUSE_AT_REST | TARN_CAUSE_NOT_RESOLVED,
         {"login to tarn-e2e.invalid:" + std::to_string(emulator_.rest_port()) +
          " failed, ret=-23 (IOT_E_UNKNOWN_HOST): name not resolved"}},
        {"REST at a port that speaks no TLS",
         servers("localhost", emulator_.mqtt_port(), cred_port),
         TARN_CONNECT_LOGIN_FAILED,
         TARN_CAUSE_AT_REST | TARN_CAUSE_TLS_HANDSHAKE,
         {"login to localhost:" + std::to_string(emulator_.mqtt_port()) +
          " failed, ret=-4 (IOT_E_TLS_CONNECT): TLS handshake failed"}},
        {"REST at the credential port",
         servers("localhost", cred_port, cred_port),
         TARN_CONNECT_LOGIN_FAILED,
         TARN_CAUSE_AT_REST | TARN_CAUSE_HTTP_STATUS | (404u << 16),
         {"login to " + cred + " failed: HTTP status 404, not the service's answer"}},
        {"untrusted CA",
         cafile(e2e::EmulatorFolder() + "/untrusted-ca.pem"),
         TARN_CONNECT_LOGIN_FAILED,
         TARN_CAUSE_AT_REST | TARN_CAUSE_CERTIFICATE,
         {"login to " + rest +
          " failed, ret=-4 (IOT_E_TLS_CONNECT): certificate not verified: unable to get local "
          "issuer certificate"},
         kPassword,
         true},
        {"missing CA file",
         cafile(folder + "/missing.pem"),
         TARN_CONNECT_LOGIN_FAILED,
         TARN_CAUSE_AT_REST | TARN_CAUSE_CA_FILE,
         {"login to " + rest + " failed, ret=-4 (IOT_E_TLS_CONNECT): trusted CAs not loaded, " +
          "nothing contacted: CA file " + folder + "/missing.pem: "},
         kPassword,
         true},
        {"CA file that is not PEM",
         cafile(not_pem),
         TARN_CONNECT_LOGIN_FAILED,
         TARN_CAUSE_AT_REST | TARN_CAUSE_CA_FILE,
         {"trusted CAs not loaded, nothing contacted: CA file " + not_pem + ": "},
         kPassword,
         true},
        {"wrong password",
         [] {},
         TARN_CONNECT_LOGIN_REFUSED,
         TARN_CAUSE_AT_REST | TARN_CAUSE_LOGIN_REFUSED,
         {"login to " + rest + " failed: login refused by the service: HTTP status 401"},
         "wrong password"},
        {"login reply not JSON",
         ctl("mode login not-json"),
         TARN_CONNECT_LOGIN_FAILED,
         TARN_CAUSE_AT_REST | TARN_CAUSE_BAD_REPLY,
         {"login_on_body: failed to parse json text!",
          "login to " + rest + " failed: not the service's reply: not JSON"}},
        {"login dropped",
         ctl("mode login drop"),
         TARN_CONNECT_LOGIN_FAILED,
         TARN_CAUSE_AT_REST | TARN_CAUSE_NO_REPLY,
         {"login to " + rest + " failed, ret="}},
        {"login reply without data",
         ctl("mode login no-data"),
         TARN_CONNECT_LOGIN_REFUSED,
         TARN_CAUSE_AT_REST | TARN_CAUSE_BAD_REPLY,
         {"login to " + rest + " failed: not the service's reply: no \"data\""}},
        {"login result a number",
         ctl("mode login result-number"),
         TARN_CONNECT_LOGIN_REFUSED,
         TARN_CAUSE_AT_REST | TARN_CAUSE_BAD_REPLY,
         {"no boolean \"result\""}},
        {"credential endpoint 404",
         ctl("cred fail 404"),
         TARN_CONNECT_MQTT_FAILED,
         TARN_CAUSE_AT_CREDENTIALS | TARN_CAUSE_HTTP_STATUS | (404u << 16),
         {"mqtt info request to " + cred + " failed: HTTP status 404",
          "Fail to get mqtt info from auth server!"}},
        {"credential reply 400",
         ctl("mode cred 400"),
         TARN_CONNECT_MQTT_FAILED,
         TARN_CAUSE_AT_CREDENTIALS | TARN_CAUSE_HTTP_STATUS | (400u << 16),
         {"mqtt info request to " + cred + " failed: HTTP status 400"}},
        {"credential reply not JSON",
         ctl("mode cred not-json"),
         TARN_CONNECT_MQTT_FAILED,
         TARN_CAUSE_AT_CREDENTIALS | TARN_CAUSE_BAD_REPLY,
         {"the mqtt info names no broker (host \"\", port 0)!"}},
        {"credential endpoint drops",
         ctl("mode cred drop"),
         TARN_CONNECT_MQTT_FAILED,
         TARN_CAUSE_AT_CREDENTIALS | TARN_CAUSE_NO_REPLY,
         {"mqtt info request to " + cred + " failed, ret="}},
        {"closed credential port",
         servers("localhost", emulator_.rest_port(), closed),
         TARN_CONNECT_MQTT_FAILED,
         TARN_CAUSE_AT_CREDENTIALS | TARN_CAUSE_REFUSED,
         {"mqtt info request to localhost:" + std::to_string(closed) +
          " failed, ret=-24 (IOT_E_HOST_CONNECT): connection refused"}},
        {"broker down",
         ctl("broker stop", "broker start"),
         TARN_CONNECT_MQTT_FAILED,
         TARN_CAUSE_AT_BROKER | TARN_CAUSE_REFUSED,
         {"connect to 127.0.0.1:" + std::to_string(broker_port) + " failed, ret=",
          "): connection refused"}},
        {"no devices",
         ctl("mode devices empty"),
         TARN_CONNECT_NO_DEVICES,
         TARN_CAUSE_AT_REST | TARN_CAUSE_NO_DEVICES,
         {}},
    };
    for (const Case& c : cases) {
        c.setup();
        // Taken after the setup, so that the lines checked below come from this connect alone. If
        // the test's log holds 1200 bytes here and 1500 afterwards, the last 300 are examined.
        size_t before = Log().size();
        ConnectOutcome outcome;
        if (c.fresh_library) {
            outcome = ConnectInAFreshProcess(emulator_.rest_port(), cred_port);
        } else {
            outcome.result = lib_->ConnectServer(kUser, c.password);
            outcome.connected = lib_->IsConnected();
            EXPECT_EQ(lib_->GetReference(0, 0, 0, TARN_REF_CONNECT_CAUSE, &outcome.cause), 1u);
        }
        // These checks are EXPECT rather than ASSERT, because a mismatch must still reach the
        // restoring steps at the end of the loop body and the cases that follow.
        EXPECT_EQ(outcome.result, c.result) << c.name;
        EXPECT_EQ(outcome.connected, 0u) << c.name;
        EXPECT_EQ(outcome.cause, c.cause) << c.name << ": 0x" << std::hex << outcome.cause;
        std::string errors;
        std::istringstream lines(Log().substr(before));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("] [ERR] ") != std::string::npos) {
                errors += line + "\n";
            }
        }
        // Holds in both directions: a case with expected lines must have logged an error, and a
        // case without them must not have.
        EXPECT_EQ(errors.empty(), c.lines.empty()) << c.name << ":\n" << errors;
        for (const std::string& fragment : c.lines) {
            // The search covers the joined [ERR] lines, so the fragments of one case may sit on
            // different lines and in either order, as the two of "login reply not JSON" do.
            EXPECT_NE(errors.find(fragment), std::string::npos)
                << c.name << ": " << fragment << "\n"
                << errors;
        }
        // Back to the fixture's state.
        if (!undo.empty()) {
            emulator_.Ctl(undo);
            // Without this, the next case that sets no undo of its own would send the old command
            // again.
            undo.clear();
        }
        // Both settings are restored after each case, whichever of them it touched, so a row needs
        // no cleanup of its own for config.ini or the server addresses.
        e2e::WriteConfigIni(folder, e2e::EmulatorFolder() + "/ca.pem");
        lib_->SetServerInfo("localhost", emulator_.rest_port(), "localhost", cred_port);
    }

    EXPECT_EQ(lib_->ConnectServer(kUser, kPassword), TARN_CONNECT_OK);
    EXPECT_EQ(lib_->IsConnected(), 1u);
    // Starts with all bits set, so the comparison shows that the call wrote the value and that a
    // successful connect replaced the cause left by the failed one before it.
    uint32_t cause = 0xFFFFFFFF;
    EXPECT_EQ(lib_->GetReference(0, 0, 0, TARN_REF_CONNECT_CAUSE, &cause), 1u);
    EXPECT_EQ(cause, static_cast<uint32_t>(TARN_CAUSE_NONE)) << "a connect that succeeds";
}

// Replies in many small chunks or pieces and the port as a JSON string connect as usual.
TEST_F(SessionTest, ReplyShapes) {
    const char* const cases[] = {
        "transfer chunked=true chunk_size=7",
        "transfer pieces=3 piece_delay_ms=20",
        "transfer chunked=true chunk_size=5 pieces=4 piece_delay_ms=10 pieces_scope=all",
        "mode cred port-string",
    };
    for (const char* setup : cases) {
        // Settings stay in the emulator until a reset, so without this one shape would carry over
        // into the next.
        emulator_.Ctl("reset");
        emulator_.Ctl(setup);
        EXPECT_EQ(lib_->ConnectServer(kUser, kPassword), TARN_CONNECT_OK) << setup;
        lib_->DisconnectServer();
    }
    // A device list without "data" empties the list: no devices.
    emulator_.Ctl("reset");
    emulator_.Ctl("mode devices no-data");
    EXPECT_EQ(lib_->ConnectServer(kUser, kPassword), TARN_CONNECT_NO_DEVICES);
    // The connects above found devices, so a count of 0 shows that the earlier entries do not
    // linger in the record.
    EXPECT_EQ(lib_->GetUserData(0)->device_count, 0u);
}

TEST_F(SessionTest, LoginFillsTheUserDataRecord) {
    ASSERT_EQ(lib_->ConnectServer(kUser, kPassword), 0);
    const UserData* record = lib_->GetUserData(0);
    EXPECT_STREQ(record->name, "demo");
    EXPECT_STREQ(record->mobile, "+10000000000");
    EXPECT_STREQ(record->version, "V1.0.11.30103");
    // Has to stop the test on a mismatch, because both entries are read below.
    ASSERT_EQ(record->device_count, 2u);

    const DeviceEntry& can_gateway = record->devices[0];
    // The index is the device's number within a handle: 0 belongs to kCanDevice and 1 to
    // kGpsDevice.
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
    // Argument 1 asks for the refresh, where the 0 above reads what the login left. Status and
    // name were both changed in the emulator, so the new status proves that the fetch took place
    // and the old name was kept in spite of it.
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
        // Searching on from the end of the previous match is what checks the order: a topic
        // subscribed too early lies before position and is not found.
        size_t found = log.find(line, position);
        ASSERT_NE(found, std::string::npos) << line;
        position = found + line.size();
    }
    // Rules out an eighth topic, which the loop would miss. The searched text is also the tail of
    // "unsubscribe topic: ...", so the count must use the copy of the log read before CloseDevice.
    EXPECT_EQ(e2e::CountLines(log, "subscribe topic: /d2s/demo/can-common/TG2C0001/"), 7u);

    EXPECT_EQ(lib_->CloseDevice(kCanDevice), 1u);
    EXPECT_EQ(e2e::CountLines(Log(), "unsubscribe topic: /d2s/demo/can-common/TG2C0001/"), 7u);
}

TEST_F(SessionTest, DisconnectClosesDevicesAndLogsOut) {
    ConnectAndOpen(kCanDevice);
    // Success here gives meaning to the same call returning 0 after the disconnect.
    ASSERT_NE(lib_->InitCAN(kCanDevice, 0, nullptr), 0u);
    // Empties the emulator's request list, so that a logout found below comes from this
    // disconnect.
    emulator_.Ctl("requests clear=true");

    EXPECT_EQ(lib_->DisconnectServer(), 0u);
    EXPECT_EQ(lib_->IsConnected(), 0u);
    EXPECT_EQ(lib_->InitCAN(kCanDevice, 0, nullptr), 0u);  // the device is gone
    std::string log = Log();
    // CloseDevice was not called, so these lines show that DisconnectServer closes an open device
    // itself.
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
    // Text still buffered belongs to the real standard output; without the flush it would end up
    // in the capture file. The redirection works on descriptor 1, so it catches output of the
    // library whichever way it writes there. Until the descriptor is put back, this test body must
    // not return, or later tests would print into the file.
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
    // The results of these calls are not checked: they are made so that receiving, sending and
    // refreshing get the chance to write their log lines.
    lib_->Receive(channel0, &record, 1, 0);
    CanTransmitRecord frame{};
    frame.frame.can_id = 7;
    lib_->Transmit(channel0, &frame, 1);
    lib_->GetUserData(1);
    lib_->DisconnectServer();

    // Flushed while descriptor 1 still points at the file, so that buffered output is captured and
    // searched too.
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
            // The token ends at a semicolon or at the line's end: "Cookie: jwt=abcdefghij; a=b"
            // gives the ten characters "abcdefghij". If neither follows, end is npos, and as a
            // length that takes the rest of the text.
            std::string token = head.substr(start, end == std::string::npos ? end : end - start);
            // An empty string is found in every text and a very short one could match by chance,
            // so either would make the search below report a leak that is not there.
            ASSERT_GT(token.size(), 8u) << head;
            secrets.push_back(token);
        }
    }
    // The list began with the password, so more than one entry means that a token was really
    // found; otherwise the token check would pass without testing anything.
    ASSERT_GT(secrets.size(), 1u) << requests.toStyledString();
    std::string mqtt_password =
        e2e::FetchMqttPassword(emulator_.cred_port(), kUser, kPassword, "can-common", "TG2C0001");
    ASSERT_FALSE(mqtt_password.empty()) << "the emulator did not tell the MQTT password";
    secrets.push_back(mqtt_password);

    std::string log = Log();
    std::string output = e2e::ReadFile(stdout_path);
    // Shows that the log holds a successful login, so a missing secret cannot be due to an empty
    // or unread file.
    ASSERT_NE(log.find("login success."), std::string::npos);
    for (const std::string& secret : secrets) {
        // The message says where a secret turned up but does not add the secret, which would
        // otherwise go into the test report.
        EXPECT_EQ(log.find(secret), std::string::npos) << "secret in cloud.log";
        EXPECT_EQ(output.find(secret), std::string::npos) << "secret on standard output";
    }
}

}  // namespace

// The child started by ConnectInAFreshProcess enters here as well, with its filter among the
// arguments.
int main(int argc, char** argv) { return e2e::RelocatedMain(argc, argv, "session_e2e_tests"); }
