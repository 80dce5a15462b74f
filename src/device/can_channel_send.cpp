// The package send of one transmit batch: the data path converts and packs the frames with
// this channel's package serial and publishes the package through Communication.
#include "datapath/outbound.h"
#include "device/can_channel.h"
#include "device/communication_publisher.h"
#include "device/device.h"

namespace {

// Without a device or a session the package cannot go out; its serial is used all the same.
template <typename Frame, typename SendFunction>
bool SendWith(SendFunction send, Communication* communication, Device* device, uint8_t& serial,
              const Frame* frames, uint32_t count, uint32_t channel_index) {
    if (communication == nullptr || device == nullptr) {
        ++serial;
        return false;
    }
    CommunicationPublisher publisher(*communication);
    return send(publisher, device->entry(), serial, frames, count,
                static_cast<uint8_t>(channel_index));
}

}  // namespace

bool CanChannel::SendCanPackage(const CanTransmitRecord* frames, uint32_t count,
                                uint32_t channel_index) {
    return SendWith(datapath::SendCanBatch, communication_, device_, package_serial_, frames, count,
                    channel_index);
}

bool CanChannel::SendCanfdPackage(const CanTransmitRecord* frames, uint32_t count,
                                  uint32_t channel_index) {
    return SendWith(datapath::SendCanBatchAsCanfd, communication_, device_, package_serial_, frames,
                    count, channel_index);
}

bool CanChannel::SendCanfdPackage(const CanFdTransmitRecord* frames, uint32_t count,
                                  uint32_t channel_index) {
    return SendWith(datapath::SendCanfdBatch, communication_, device_, package_serial_, frames,
                    count, channel_index);
}
