// The library's publisher of a channel's packages: the session's Publish (QoS 1).
#pragma once

#include <cstdint>

#include "cloud/communication.h"
#include "datapath/outbound.h"

class CommunicationPublisher final : public datapath::PackagePublisher {
public:
    explicit CommunicationPublisher(Communication& communication) : communication_(communication) {}
    bool Publish(const char* topic, const uint8_t* package, uint32_t package_len) override {
        return communication_.Publish(topic, package, package_len);
    }

private:
    Communication& communication_;
};
