// The fixture of the end-to-end session tests: libTarnCloud.so loaded with dlopen by this
// program, which runs from a temporary folder of its own (config.ini names the emulator's CA
// there, cloud.log appears there), against the cloud emulator with its broker and gateway
// simulator.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "library.h"

namespace e2e_session {

using e2e::Emulator;
using e2e::Quote;
using e2e::WaitUntil;

constexpr uint32_t kDeviceType = 41;
const char kUser[] = "demo";
const char kPassword[] = "demo-pass-2026";
const uint32_t kCanDevice = TARN_DEVICE_HANDLE(kDeviceType, 0);  // TG2C0001, can-common
const uint32_t kGpsDevice = TARN_DEVICE_HANDLE(kDeviceType, 1);  // TG4G0002, GPS on

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        lib_ = e2e::Library::Get();
        ASSERT_NE(lib_, nullptr);
        log_start_ = e2e::ReadFile(e2e::Folder() + "/cloud.log").size();
        ASSERT_TRUE(emulator_.Start());
        lib_->SetServerInfo("localhost", emulator_.rest_port(), "localhost", emulator_.cred_port());
    }
    void TearDown() override {
        if (lib_ != nullptr) {
            lib_->DisconnectServer();
        }
        emulator_.Stop();
    }

    void ConnectAndOpen(uint32_t device) {
        ASSERT_EQ(lib_->ConnectServer(kUser, kPassword), 0);
        ASSERT_EQ(lib_->OpenDevice(kDeviceType, (device >> 8) & 0xFF, 0), device);
    }

    // This test's part of cloud.log (the tests of one run share the file).
    std::string Log() const {
        std::string log = e2e::ReadFile(e2e::Folder() + "/cloud.log");
        return log.size() > log_start_ ? log.substr(log_start_) : std::string();
    }

    // Sends one package of the given kind from a gateway; false when the emulator refused.
    bool Publish(const std::string& devid, int kind, const std::string& records) {
        Json::Value reply = emulator_.Ctl("publish " + devid + " kind=" + std::to_string(kind) +
                                          " records=" + Quote(records));
        return reply.isMember("serial");
    }

    template <typename Record, typename Receive>
    std::vector<Record> ReceiveAtLeast(size_t count, Receive receive) {
        std::vector<Record> received;
        WaitUntil([&] {
            Record records[16];
            uint32_t got = receive(records, 16u);
            received.insert(received.end(), records, records + got);
            return received.size() >= count;
        });
        return received;
    }

    const e2e::Library* lib_ = nullptr;
    Emulator emulator_;
    size_t log_start_ = 0;
};

}  // namespace e2e_session
