#include "cloud/publish_window.h"

#include <algorithm>
#include <cstring>

#include "iot/mqtt_client.h"
#include "log/logger.h"

PublishWindow::EntryPtr PublishWindow::Post(const char* topic, OutboundPackage* package,
                                            const UnconfirmedFrames& unconfirmed, bool bounded) {
    if (bounded && (waiting_.size() >= kMostWaiting ||
                    waiting_bytes_ + package->bytes.size() > kMostWaitingBytes)) {
        // Said once until the line has room again: a host that keeps sending is not logged
        // package by package.
        if (!refusing_) {
            Logger::Instance().Print(
                Logger::kError, "publish topic: %s not taken: %lu packages already wait to go out",
                topic, static_cast<unsigned long>(waiting_.size()));
        }
        refusing_ = true;
        return nullptr;
    }
    auto entry = std::make_shared<Entry>();
    entry->topic = topic;
    entry->bytes = std::move(package->bytes);
    entry->frames = package->frames;
    entry->unconfirmed = unconfirmed;
    waiting_bytes_ += entry->bytes.size();
    Logger::Instance().Print(Logger::kTraffic, "publish topic: %s, dataLen=%lu", topic,
                             static_cast<unsigned long>(entry->bytes.size()));
    waiting_.push_back(entry);
    return entry;
}

void PublishWindow::Finish(Entry& entry, PackageOutcome outcome, int status) {
    entry.settled = true;
    entry.outcome = outcome;
    entry.ticket = 0;
    if (outcome == PackageOutcome::kNotConfirmed) {
        Logger::Instance().Print(Logger::kError,
                                 "publish topic: %s not confirmed (the gateway may still receive "
                                 "it), ret=%d (%s)",
                                 entry.topic.c_str(), status, iot_status_name(status));
    } else if (outcome == PackageOutcome::kNotSent) {
        Logger::Instance().Print(Logger::kInfo, "publish topic: %s failed, ret=%d (%s)",
                                 entry.topic.c_str(), status, iot_status_name(status));
    }
    // A queued package's transmit has returned, counting it as sent: whatever fails now counts.
    bool count = outcome == PackageOutcome::kNotConfirmed ||
                 (entry.queued && outcome == PackageOutcome::kNotSent);
    if (count && entry.unconfirmed) {
        entry.unconfirmed->fetch_add(entry.frames);
    }
    // The bytes are not needed any more; a waiting transmit reads only the outcome.
    std::vector<uint8_t>().swap(entry.bytes);
}

bool PublishWindow::Pump(tarn_iot_mqtt_client* client) {
    bool settled = false;
    while (!waiting_.empty() && in_flight_.size() < kWindow) {
        EntryPtr entry = waiting_.front();
        waiting_.pop_front();
        waiting_bytes_ -= entry->bytes.size();
        refusing_ = false;
        static const uint8_t kNoPayload[1] = {0};
        tarn_iot_mqtt_message message;
        std::memset(&message, 0, sizeof message);
        message.qos = 1;
        message.payload = entry->bytes.empty() ? kNoPayload : entry->bytes.data();
        message.payload_len = static_cast<uint32_t>(entry->bytes.size());
        uint16_t ticket = 0;
        size_t topic_len = entry->topic.size();
        iot_status status =
            topic_len == 0 || topic_len > UINT16_MAX
                ? IOT_E_NULL_ARG
                : tarn_iot_mqtt_publish_start(client, entry->topic.data(),
                                              static_cast<uint16_t>(topic_len), &message, &ticket);
        if (status == IOT_OK) {
            entry->ticket = ticket;
            in_flight_.push_back(entry);
            continue;
        }
        // A write that broke off cut the packet: the broker may have read part of it, but
        // never a whole PUBLISH, so it did not go out either.
        Finish(*entry, PackageOutcome::kNotSent, status);
        settled = true;
    }
    return settled;
}

bool PublishWindow::Settle(tarn_iot_mqtt_client* client) {
    bool settled = false;
    auto still_in_flight =
        std::remove_if(in_flight_.begin(), in_flight_.end(), [&](const EntryPtr& entry) {
            iot_status status =
                tarn_iot_mqtt_ticket_status(client, entry->ticket, nullptr, 0, nullptr);
            if (status == IOT_ST_IN_FLIGHT) {
                return false;
            }
            tarn_iot_mqtt_release_ticket(client, entry->ticket);
            Finish(*entry,
                   status == IOT_OK ? PackageOutcome::kConfirmed : PackageOutcome::kNotConfirmed,
                   status);
            settled = true;
            return true;
        });
    in_flight_.erase(still_in_flight, in_flight_.end());
    return settled;
}

void PublishWindow::DropAll(tarn_iot_mqtt_client* client) {
    Settle(client);
    for (EntryPtr& entry : in_flight_) {
        tarn_iot_mqtt_release_ticket(client, entry->ticket);
        Finish(*entry, PackageOutcome::kNotConfirmed, IOT_E_NOT_CONNECTED);
    }
    in_flight_.clear();
    for (EntryPtr& entry : waiting_) {
        Finish(*entry, PackageOutcome::kNotSent, IOT_E_NOT_CONNECTED);
    }
    waiting_.clear();
    waiting_bytes_ = 0;
}
