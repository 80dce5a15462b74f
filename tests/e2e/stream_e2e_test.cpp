// The session under a stream that never pauses: a gateway publishes raw packages to a private
// mosquitto (named by the emulator's credential reply) as fast as the broker acknowledges
// them, so that the service loop always finds the next package waiting.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../cloud/test_broker.h"
#include "e2e_support.h"
#include "library.h"
#include "stream_publisher.h"

namespace {

using e2e::WaitUntil;

constexpr uint32_t kDeviceType = 41;
const uint32_t kDevice = TARN_DEVICE_HANDLE(kDeviceType, 0);  // TG2C0001, can-common
const char kRawTopic[] = "/d2s/demo/can-common/TG2C0001/raw";

uint16_t Crc16(const uint8_t* data, size_t count) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

void PutBe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// More distinct kind-1 packages than the device's repeat history holds, so that cycling
// through them is never taken for a repeat: 100 frames on channel 0 each.
std::vector<std::vector<uint8_t>> StreamPackages() {
    std::vector<std::vector<uint8_t>> packages;
    for (uint32_t index = 0; index < 1100; ++index) {
        std::vector<uint8_t> body;
        PutBe(body, 1700000000000ULL, 8);
        for (uint32_t frame = 0; frame < 100; ++frame) {
            PutBe(body, index * 100 + frame, 4);  // time: the first one keys the package
            PutBe(body, 0x100 + frame, 4);
            PutBe(body, 0, 2);
            body.push_back(0);  // channel
            body.push_back(8);
            PutBe(body, index, 8);
        }
        std::vector<uint8_t> package = {0, 0, 0, 0, static_cast<uint8_t>(index), 0, 1, 0};
        PutBe(package, 1, 4);
        PutBe(package, 0, 4);
        PutBe(package, body.size(), 4);
        package.insert(package.end(), body.begin(), body.end());
        PutBe(package, Crc16(package.data() + 4, body.size() + 16), 2);
        packages.push_back(package);
    }
    return packages;
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        lib_ = e2e::Library::Get();
        ASSERT_NE(lib_, nullptr);
        log_start_ = e2e::ReadFile(e2e::Folder() + "/cloud.log").size();
        ASSERT_TRUE(broker_.Start());
        ASSERT_TRUE(emulator_.Start("--mqtt-reply-port " + std::to_string(broker_.port())));
        lib_->SetServerInfo("localhost", emulator_.rest_port(), "localhost", emulator_.cred_port());
        ASSERT_EQ(lib_->ConnectServer("demo", "demo-pass-2026"), 0);
        ASSERT_EQ(lib_->OpenDevice(kDeviceType, 0, 0), kDevice);
        ASSERT_EQ(lib_->InitCAN(kDevice, 0, nullptr), kDevice);
        ASSERT_TRUE(gateway_.Connect(broker_.port(), "stream-gateway"));
        packages_ = StreamPackages();
        stream_ = std::thread([this] {
            for (size_t index = 0; !stop_; index = (index + 1) % packages_.size()) {
                if (!gateway_.Publish(kRawTopic, packages_[index].data(),
                                      packages_[index].size())) {
                    break;
                }
                ++published_;
            }
        });
        // The stream is on once frames keep reaching the channel's queue.
        ASSERT_TRUE(WaitUntil([&] { return lib_->GetReceiveNum(kDevice, 0) > 10000; }));
    }
    void TearDown() override {
        stop_ = true;
        if (stream_.joinable()) {
            stream_.join();
        }
        if (lib_ != nullptr) {
            lib_->DisconnectServer();
        }
        emulator_.Stop();
        broker_.Stop();
    }

    std::string Log() const {
        std::string log = e2e::ReadFile(e2e::Folder() + "/cloud.log");
        return log.size() > log_start_ ? log.substr(log_start_) : std::string();
    }

    const e2e::Library* lib_ = nullptr;
    cloud_test::TestBroker broker_;
    e2e::Emulator emulator_;
    stream_test::Publisher gateway_;
    std::vector<std::vector<uint8_t>> packages_;
    std::thread stream_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> published_{0};
    size_t log_start_ = 0;
};

// The service loop yields back to back while packages keep coming; a host thread's publishes
// still get the MQTT lock between two yields and are acknowledged.
TEST_F(StreamTest, TransmitDuringAFullRateStreamCompletes) {
    std::vector<CanTransmitRecord> frames(2500);
    for (uint32_t i = 0; i < frames.size(); ++i) {
        frames[i].frame.can_id = i;
        frames[i].frame.can_dlc = 8;
    }
    uint64_t before = published_;
    EXPECT_EQ(lib_->Transmit(kDevice, frames.data(), static_cast<uint32_t>(frames.size())), 2500u);
    EXPECT_GT(published_, before) << "the stream went on meanwhile";
    EXPECT_NE(Log().find("publish topic: /s2d/d/demo/can-common/TG2C0001/raw"), std::string::npos);
}

TEST_F(StreamTest, DisconnectDuringAFullRateStreamEndsTheLoopPromptly) {
    auto start = std::chrono::steady_clock::now();
    lib_->DisconnectServer();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(Log().find("mqtt loop exit."), std::string::npos);
    EXPECT_EQ(lib_->IsConnected(), 0u);
}

}  // namespace
