#include "farlink/gateways.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "datapath/crc16.h"
#include "farlink/measure.h"
#include "farlink/mqtt_peer.h"

namespace farlink {
namespace {

constexpr uint32_t kRecordSize = 20;

void PutBe(uint8_t* out, uint64_t value, int bytes) {
    for (int index = bytes - 1; index >= 0; --index) {
        out[index] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

}  // namespace

std::string DeviceId(uint32_t device) {
    char id[16];
    std::snprintf(id, sizeof id, "RX%04u", device);
    return id;
}

Gateways::Gateways(const std::string& owner, uint32_t devices) : packages_(devices * 2, 0) {
    for (uint32_t device = 0; device < devices; ++device) {
        topics_.push_back("/d2s/" + owner + "/can-common/" + DeviceId(device) + "/raw");
    }
}

const std::vector<uint8_t>& Gateways::Next(uint32_t device, uint8_t channel) {
    const uint32_t body_len = 8 + kFramesPerPackage * kRecordSize;
    package_.assign(4 + 16 + body_len + 2, 0);
    uint8_t* out = package_.data();
    uint64_t& packages = packages_[device * 2 + channel];
    const uint32_t first_time = static_cast<uint32_t>(packages * 2 + channel);
    out[4] = static_cast<uint8_t>(first_time);  // the serial
    out[6] = 1;                                 // kind 1: classic frames with a base time
    PutBe(out + 8, 1, 4);
    PutBe(out + 16, body_len, 4);
    uint8_t* body = out + 20;
    const uint64_t stamp = NowRealMicros();
    PutBe(body, stamp / 1000, 8);
    uint8_t* record = body + 8;
    for (uint32_t index = 0; index < kFramesPerPackage; ++index, record += kRecordSize) {
        PutBe(record, first_time + index, 4);
        PutBe(record + 4, index, 4);
        PutBe(record + 8, 0x0040, 2);  // extended identifier
        record[10] = channel;
        record[11] = 8;
        std::memcpy(record + 12, &stamp, 8);
    }
    uint16_t crc = datapath::Crc16(out + 4, static_cast<uint16_t>(body_len + 16));
    PutBe(out + 20 + body_len, crc, 2);
    ++packages;
    return package_;
}

bool PacedStream::Start(uint16_t port, Gateways* gateways, uint32_t devices,
                        double frames_per_second) {
    stop_ = false;
    ready_ = false;
    frames_ = 0;
    thread_ = std::thread([this, port, gateways, devices, frames_per_second] {
        MqttPeer peer;
        connected_ = peer.Connect(port, "farlink-gateways");
        ready_ = true;
        if (!connected_) {
            return;
        }
        const double interval_us = 1e6 * kFramesPerPackage / frames_per_second;
        const auto start = std::chrono::steady_clock::now();
        uint64_t sent = 0;
        while (!stop_) {
            auto due = start + std::chrono::microseconds(static_cast<int64_t>(sent * interval_us));
            if (due > std::chrono::steady_clock::now()) {
                std::this_thread::sleep_until(std::min(
                    due, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
                continue;
            }
            const uint32_t slot = static_cast<uint32_t>(sent % (devices * 2));
            const std::vector<uint8_t>& package = gateways->Next(slot / 2, slot % 2);
            if (!peer.Publish(gateways->RawTopic(slot / 2), package.data(), package.size(), 64)) {
                std::fprintf(stderr, "farlink_bench: the gateways' publish failed\n");
                break;
            }
            ++sent;
        }
        peer.Settle();
        frames_ = sent * kFramesPerPackage;
    });
    while (!ready_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return connected_;
}

uint64_t PacedStream::Stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    return frames_;
}

}  // namespace farlink
