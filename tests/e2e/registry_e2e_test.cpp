// The device registry against the cloud emulator: opens that race a disconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/device_registry.h"
#include "cloud/settings.h"
#include "e2e_support.h"
#include "log/logger.h"

namespace {

using e2e::Emulator;
using e2e::WaitUntil;

const char kUser[] = "demo";
const char kPassword[] = "demo-pass-2026";
constexpr uint32_t kType = 41;
const char kCanPackage[] =
    "publish TG2C0001 kind=1 records='[{\"channel\":0,\"id\":291,\"dlc\":2,\"data\":\"abcd\"}]'";

// Holds the service thread inside a message delivery until released: the session's take-down
// then waits for that thread while the registry lock is free.
class GateObserver : public IObserver {
public:
    int32_t OnMessage(const MqttMessage*) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (armed_) {
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !armed_; });
        }
        return 0;
    }
    void Arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
    }
    bool WaitHolding() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return holding_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool holding_ = false;
};

// An open while TCLOUD_DisconnectServer takes the session down must not leave a handle behind
// that stands for a device that can never receive: it either fails, or the device it made
// works after the next connect.
TEST(RegistryRaceTest, AnOpenDuringADisconnectNeverLeavesADeadDevice) {
    Emulator emulator;
    ASSERT_TRUE(emulator.Start());
    DeviceRegistry registry(ReadConfigSettings(FilesFolder()));  // the emulator's CA
    registry.SetServerInfo("localhost", emulator.rest_port(), "localhost", emulator.cred_port());
    ASSERT_EQ(registry.ConnectServer(kUser, kPassword), 0);

    // The other gateway's topics, subscribed without a device: its package is delivered to
    // the gate alone, and no device has to be closed while the gate holds the delivery.
    GateObserver gate;
    registry.communication().AttachObserver(&gate);
    DeviceEntry other;
    ASSERT_TRUE(registry.communication().CopyDeviceEntry(1, &other));
    ASSERT_EQ(registry.communication().SubscribeDevice(&other), 0);
    gate.Arm();
    emulator.Ctl("publish TG4G0002 kind=1 count=1");
    ASSERT_TRUE(gate.WaitHolding());

    std::thread disconnect([&] { registry.DisconnectServer(); });
    ASSERT_TRUE(WaitUntil([&] { return registry.IsConnected() == 0; }));
    std::atomic<uint32_t> raced{0};
    std::thread open([&] { raced = registry.OpenDevice(kType, 0, 0); });
    // The open reaches the subscription (or its refusal) long before this; the service
    // thread, released, ends only after its pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.Release();
    open.join();
    disconnect.join();
    registry.communication().DetachObserver(&gate);

    ASSERT_EQ(registry.ConnectServer(kUser, kPassword), 0);
    uint32_t device = registry.OpenDevice(kType, 0, 0);
    ASSERT_NE(device, 0u);
    if (raced != 0) {
        EXPECT_EQ(device, raced.load());
    }
    ASSERT_EQ(registry.InitCAN(device, 0), device);
    bool received = WaitUntil(
        [&] {
            emulator.Ctl(kCanPackage);
            CanReceiveRecord records[4];
            return registry.Receive(device, records, 4, 200) > 0;
        },
        std::chrono::seconds(8));
    EXPECT_TRUE(received) << "open during the disconnect gave " << std::hex << raced.load();
    registry.DisconnectServer();
    emulator.Stop();
}

}  // namespace
