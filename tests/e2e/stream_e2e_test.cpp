// The session under a stream that never pauses: a gateway publishes raw packages to a private
// mosquitto (named by the emulator's credential reply) as fast as the broker acknowledges
// them, so that the service loop always finds the next package waiting.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../datapath/package_builder.h"
#include "../support/mosquitto.h"
#include "e2e_support.h"
#include "library.h"
#include "stream_publisher.h"

namespace {

using e2e::WaitUntil;

constexpr uint32_t kDeviceType = 41;
const uint32_t kDevice = TARN_DEVICE_HANDLE(kDeviceType, 0);  // TG2C0001, can-common
const char kRawTopic[] = "/d2s/demo/can-common/TG2C0001/raw";

// More distinct kind-1 packages than the device's repeat history holds, so that cycling
// through them is never taken for a repeat: 100 frames on channel 0 each.
std::vector<testpkg::Bytes> StreamPackages() {
    std::vector<testpkg::Bytes> packages;
    for (uint32_t index = 0; index < 1100; ++index) {
        testpkg::Bytes body = testpkg::CanBody(1700000000000ULL, 100, {0}, index * 100);
        packages.push_back(testpkg::Package(static_cast<uint8_t>(index), 1, body));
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
    Mosquitto broker_{Mosquitto::kAnonymous};
    e2e::Emulator emulator_;
    stream_test::Publisher gateway_;
    std::vector<testpkg::Bytes> packages_;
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
