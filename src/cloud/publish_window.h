// The session's outgoing packages: a line of packages waiting to go out, in the order they were
// handed over, and a window of at most kWindow QoS 1 publishes in flight at once. Transmits of
// several channels and threads share it, so their packages overlap on the link instead of each
// waiting a round trip for the one before.
//
// Every call is made under the session's MQTT lock. Post puts packages in line; Pump sends from
// the front of the line while the window has room; Settle takes the outcome of every publish
// whose acknowledgement came, whose deadline passed or whose connection was lost, and frees its
// place in the window. A package is settled once: confirmed; not sent (it never went out:
// there was no connection, or the line was dropped); not confirmed (it went out, no
// acknowledgement came in time: the gateway may still receive it). The last two are counted in
// the channel's unconfirmed frames when the package was handed over queued (its transmit had
// returned) or when it went out, and each is written to cloud.log once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cloud/outbound_package.h"

struct tarn_iot_mqtt_client;

class PublishWindow {
public:
    static constexpr size_t kWindow = 32;
    // What queued transmits may leave in line (packages and their bytes); beyond either a
    // queued package is not taken. A transmit that waits for its packages is not bounded here:
    // it holds its own packages and waits for them.
    static constexpr size_t kMostWaiting = 4096;
    static constexpr size_t kMostWaitingBytes = 16 * 1024 * 1024;

    // One package in line or in flight, shared with the transmit that waits for it.
    struct Entry {
        std::string topic;
        std::vector<uint8_t> bytes;
        uint32_t frames = 0;
        UnconfirmedFrames unconfirmed;
        bool queued = false;  // its transmit returned when it was put in line
        uint16_t ticket = 0;  // while in flight
        bool settled = false;
        PackageOutcome outcome = PackageOutcome::kNotSent;
    };
    using EntryPtr = std::shared_ptr<Entry>;

    // Puts the package in line (its bytes move into the entry) and returns its entry; null when
    // bounded (a queued transmit's package) and the line is full.
    EntryPtr Post(const char* topic, OutboundPackage* package, const UnconfirmedFrames& unconfirmed,
                  bool bounded);
    // Sends from the front of the line while the window has room. A package that cannot go out
    // is settled as not sent (so, with no connection, the whole line is). True when any entry
    // was settled.
    bool Pump(tarn_iot_mqtt_client* client);
    // Takes the outcome of every publish in flight that the client has settled. True when any
    // entry was settled.
    bool Settle(tarn_iot_mqtt_client* client);
    // Settles everything in line or in flight as its state says (the session ends): what is in
    // flight is not confirmed, what waits is not sent.
    void DropAll(tarn_iot_mqtt_client* client);

    size_t waiting() const { return waiting_.size(); }
    size_t in_flight() const { return in_flight_.size(); }

private:
    void Finish(Entry& entry, PackageOutcome outcome, int status);

    std::deque<EntryPtr> waiting_;
    size_t waiting_bytes_ = 0;
    bool refusing_ = false;  // a queued package was refused since the line last moved
    std::vector<EntryPtr> in_flight_;
};
