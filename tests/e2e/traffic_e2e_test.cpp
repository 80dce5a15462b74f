// Traffic through a whole session: packages of every kind from the gateway simulator into the
// host's receive calls, transmitted frames to the gateway, and a broker restart.
#include "session_fixture.h"

namespace {

using e2e::Quote;
using e2e::WaitUntil;
using namespace e2e_session;

// The steps share one session and run in this order for a reason: each receive empties its queue
// before the next package is published, and merged reception comes last because it changes where
// frames arrive.
TEST_F(SessionTest, PackagesOfEveryKindReachTheirReceiveCalls) {
    ConnectAndOpen(kCanDevice);
    uint32_t channel0 = lib_->InitCAN(kCanDevice, 0, nullptr);
    uint32_t channel1 = lib_->InitCAN(kCanDevice, 1, nullptr);
    ASSERT_EQ(channel0, kCanDevice);
    // A channel's handle is the device handle with the channel number or'ed in, so channel 0
    // shares the value of the device's own handle.
    ASSERT_EQ(channel1, kCanDevice | 1);

    // Kind 1: classic frames with a base time.
    ASSERT_TRUE(Publish("TG2C0001", 1, R"([{"channel":0,"id":291,"dlc":2,"data":"a1b2"}])"));
    auto frames = ReceiveAtLeast<CanReceiveRecord>(
        1, [&](CanReceiveRecord* r, uint32_t n) { return lib_->Receive(channel0, r, n, 50); });
    // Fatal, because the lines below index frames[0]; a duplicate delivery fails here too.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.can_id, 291u);
    EXPECT_EQ(frames[0].frame.can_dlc, 2);
    // The data text holds two hex digits per byte in frame order, so "a1b2" gives data[0] = 0xa1
    // and data[1] = 0xb2.
    EXPECT_EQ(frames[0].frame.data[0], 0xa1);
    EXPECT_EQ(frames[0].frame.data[1], 0xb2);
    EXPECT_GT(frames[0].timestamp, 0u);

    // Kind 3: classic frames with absolute time, on channel 1.
    ASSERT_TRUE(Publish("TG2C0001", 3, R"([{"channel":1,"id":1110,"len":3,"data":"010203"}])"));
    frames = ReceiveAtLeast<CanReceiveRecord>(
        1, [&](CanReceiveRecord* r, uint32_t n) { return lib_->Receive(channel1, r, n, 50); });
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.can_id, 1110u);
    // This kind names its length "len" where kind 1 says "dlc"; both end up in can_dlc.
    EXPECT_EQ(frames[0].frame.can_dlc, 3);
    EXPECT_EQ(frames[0].frame.data[2], 0x03);

    // Kind 4: CAN FD frames.
    ASSERT_TRUE(Publish("TG2C0001", 4,
                        R"([{"channel":0,"id":418119937,"ext":true,"fd":true,"brs":true,
                             "len":12,"data":"000102030405060708090a0b"}])"));
    auto fd_frames = ReceiveAtLeast<CanFdReceiveRecord>(
        1, [&](CanFdReceiveRecord* r, uint32_t n) { return lib_->ReceiveFD(channel0, r, n, 50); });
    ASSERT_EQ(fd_frames.size(), 1u);
    // The package carries the bare 29-bit id and a separate "ext" member, which the record joins
    // in can_id: 418119937 is 0x18EC0101, and with CAN_EFF_FLAG it reads 0x98EC0101.
    EXPECT_EQ(fd_frames[0].frame.can_id, 418119937u | CAN_EFF_FLAG);
    // For FD frames len is the byte count, 12, and not the DLC code 9 that stands for it on the
    // bus.
    EXPECT_EQ(fd_frames[0].frame.len, 12);
    EXPECT_EQ(fd_frames[0].frame.flags & CANFD_BRS, CANFD_BRS);
    EXPECT_EQ(fd_frames[0].frame.data[11], 0x0b);

    // An error record goes to the channel's error queue.
    ASSERT_TRUE(
        Publish("TG2C0001", 1, R"([{"channel":1,"type":3,"dlc":8,"data":"e104000500000000"}])"));
    ChannelErrorInfo error{};
    // Polled, since the package may still be on its way when Publish returns. Only the arrival is
    // checked, not the contents of error.
    EXPECT_TRUE(WaitUntil([&] { return lib_->ReadChannelErrInfo(channel1, &error) == 1; }));

    // Merged reception: the same kind of package now arrives as data objects.
    uint32_t on = 1;
    // Must be on before the next Publish: without it a kind 1 frame goes to the channel's own
    // queue, as in the first step.
    ASSERT_EQ(lib_->SetReference(kDeviceType, 0, 0, TARN_REF_MERGED_RECEPTION, &on), 1u);
    ASSERT_TRUE(Publish("TG2C0001", 1, R"([{"channel":1,"id":801,"dlc":1,"data":"7f"}])"));
    auto objects = ReceiveAtLeast<DataObject>(
        1, [&](DataObject* r, uint32_t n) { return lib_->ReceiveData(kCanDevice, r, n, 50); });
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].data_type, TARN_DATA_TYPE_FRAME);
    // Objects are read through the device handle, so this field is what tells the channels apart.
    EXPECT_EQ(objects[0].channel, 1);
    EXPECT_EQ(objects[0].u.frame.frame.can_id, 801u);
    // The merged frame must not be queued a second time for its channel. The earlier kind 3 frame
    // was already taken out by Receive, so zero is the exact count.
    EXPECT_EQ(lib_->GetReceiveNum(channel1, TARN_COUNT_CAN), 0u);
}

TEST_F(SessionTest, GpsPackagesOfBothFormatsReachReceiveGps) {
    ConnectAndOpen(kGpsDevice);
    ASSERT_TRUE(Publish("TG4G0002", 2,
                        R"([{"value1":1.5,"value2":2.5,"value3":3.5,"year":2026,"month":12,
                             "day":22,"hour":10,"minute":11,"second":12}])"));
    auto fixes = ReceiveAtLeast<GpsRecord>(
        1, [&](GpsRecord* r, uint32_t n) { return lib_->ReceiveGPS(kGpsDevice, r, n, 50); });
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(fixes[0].minute, 11);
    EXPECT_EQ(fixes[0].second, 12);

    ASSERT_TRUE(Publish("TG4G0002", 5,
                        R"([{"time_us":1797950000000000,"value1":10.25,"value2":20.5,
                             "value3":30}])"));
    fixes = ReceiveAtLeast<GpsRecord>(
        1, [&](GpsRecord* r, uint32_t n) { return lib_->ReceiveGPS(kGpsDevice, r, n, 50); });
    ASSERT_EQ(fixes.size(), 1u);
    // Kind 5 has one microsecond count instead of calendar fields: 1797950000 seconds is
    // 2026-12-22 14:33:20 UTC. The year is the same in every time zone, while the day and hour are
    // not.
    EXPECT_GE(fixes[0].year, 2026);
}

TEST_F(SessionTest, TransmittedFramesReachTheGatewayAsPackages) {
    ConnectAndOpen(kCanDevice);
    uint32_t channel1 = lib_->InitCAN(kCanDevice, 1, nullptr);
    // Starts from an empty record, as the exact count of three records below would fail on
    // packages published earlier.
    emulator_.Ctl("published clear=true");

    CanTransmitRecord frames[2]{};
    frames[0].frame.can_id = 0x321;
    frames[0].frame.can_dlc = 3;
    frames[0].frame.data[0] = 0xde;
    frames[0].frame.data[1] = 0xad;
    frames[0].frame.data[2] = 0x01;
    // The flag marks a 29-bit id. The package is expected to carry it as "ext" and the id without
    // it, 0x1abcdef0.
    frames[1].frame.can_id = 0x1abcdef0 | CAN_EFF_FLAG;
    frames[1].frame.can_dlc = 8;
    ASSERT_EQ(lib_->Transmit(channel1, frames, 2), 2u);

    CanFdTransmitRecord fd_frame{};
    fd_frame.frame.can_id = 0x123;
    fd_frame.frame.len = 16;
    fd_frame.frame.flags = CANFD_BRS;
    fd_frame.frame.data[15] = 0x5a;
    ASSERT_EQ(lib_->TransmitFD(channel1, &fd_frame, 1), 1u);

    Json::Value waited = emulator_.Ctl("wait-published 2 timeout=10 devid=TG2C0001");
    Json::Value published = emulator_.Ctl("published devid=TG2C0001");
    // Accepts a bare array or an object with a "packages" member. The reference points into
    // published, which must outlive it; a missing member counts as size 0 and stops at the
    // assertion below.
    const Json::Value& packages = published.isArray() ? published : published["packages"];
    ASSERT_GE(packages.size(), 2u) << published.toStyledString();

    // Flattened in package order, so the checks do not depend on how the frames were split: two
    // classic records, then the FD one.
    std::vector<Json::Value> records;
    for (const Json::Value& package : packages) {
        EXPECT_TRUE(package["crc_ok"].asBool());
        EXPECT_EQ(package["topic"].asString(), "/s2d/d/demo/can-common/TG2C0001/raw");
        for (const Json::Value& record : package["records"]) {
            records.push_back(record);
        }
    }
    ASSERT_EQ(records.size(), 3u) << published.toStyledString();
    EXPECT_EQ(records[0]["id"].asUInt(), 0x321u);
    EXPECT_EQ(records[0]["channel"].asInt(), 1);
    EXPECT_EQ(records[1]["id"].asUInt(), 0x1abcdef0u);
    EXPECT_TRUE(records[1]["ext"].asBool());
    EXPECT_EQ(records[2]["id"].asUInt(), 0x123u);
    EXPECT_TRUE(records[2]["brs"].asBool());
    EXPECT_EQ(records[2]["len"].asInt(), 16);
}

TEST_F(SessionTest, FramesFlowAgainAfterTheBrokerRestartsWithoutReopening) {
    auto session_state = [&] {
        // If the call fails to write a state, the comparisons see this fixed value and not an
        // uninitialised one.
        uint32_t state = 0xFF;
        EXPECT_EQ(lib_->GetReference(0, 0, 0, TARN_REF_SESSION_STATE, &state), 1u);
        return state;
    };
    EXPECT_EQ(session_state(), static_cast<uint32_t>(TARN_SESSION_NONE));
    ConnectAndOpen(kCanDevice);
    EXPECT_EQ(session_state(), static_cast<uint32_t>(TARN_SESSION_UP));
    uint32_t channel0 = lib_->InitCAN(kCanDevice, 0, nullptr);
    auto receive = [&](CanReceiveRecord* r, uint32_t n) {
        return lib_->Receive(channel0, r, n, 50);
    };
    ASSERT_TRUE(Publish("TG2C0001", 1, R"([{"channel":0,"id":1,"dlc":0}])"));
    ASSERT_EQ(ReceiveAtLeast<CanReceiveRecord>(1, receive).size(), 1u);

    emulator_.Ctl("broker stop");
    // The broker may only start again after the library has noticed the loss; otherwise there
    // might be no reconnect to wait for.
    ASSERT_TRUE(
        WaitUntil([&] { return Log().find("mqtt disconnected callback.") != std::string::npos; }));
    EXPECT_TRUE(WaitUntil([&] { return session_state() == TARN_SESSION_LOST; }));
    EXPECT_EQ(lib_->IsConnected(), 1u) << "IsConnected keeps the outcome of the connect";
    emulator_.Ctl("broker start");
    ASSERT_TRUE(WaitUntil([&] { return Log().find("mqtt reconnected.") != std::string::npos; },
                          std::chrono::seconds(20)));
    // Each attempt names the broker it tries; the device list is read again once it is back.
    EXPECT_NE(Log().find("mqtt connecting to 127.0.0.1:"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return session_state() == TARN_SESSION_UP; }));

    // The gateway simulator reconnects on its own; keep sending until a frame gets through.
    std::vector<CanReceiveRecord> frames;
    // Publish's result is ignored because attempts may fail until the simulator is back. Several
    // frames may therefore arrive, so only the first is checked; its id 2 sets it apart from the
    // frame with id 1 sent before the outage. channel0 is still the handle from before the
    // restart.
    ASSERT_TRUE(WaitUntil(
        [&] {
            Publish("TG2C0001", 1, R"([{"channel":0,"id":2,"dlc":0}])");
            CanReceiveRecord records[16];
            uint32_t got = lib_->Receive(channel0, records, 16, 200);
            frames.insert(frames.end(), records, records + got);
            return !frames.empty();
        },
        std::chrono::seconds(15)));
    EXPECT_EQ(frames[0].frame.can_id, 2u);
    lib_->DisconnectServer();
    // A requested disconnect returns to the state from before the connect, unlike the LOST of a
    // broken connection.
    EXPECT_EQ(session_state(), static_cast<uint32_t>(TARN_SESSION_NONE));
}

}  // namespace
