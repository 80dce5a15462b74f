// The package send of one transmit batch: the data path converts and packs the frames with
// this channel's package serial and publishes the package on the device's server-to-device
// raw topic through the channel's publisher.
#include "datapath/outbound.h"
#include "device/can_channel.h"
#include "device/device.h"

namespace {

template <typename Frame, typename SendFunction>
bool SendWith(SendFunction send, datapath::PackagePublisher* publisher, const Device* device,
              uint8_t& serial, const Frame* frames, uint32_t count, uint32_t channel_index) {
    if (publisher == nullptr || device == nullptr) {
        ++serial;
        return false;
    }
    return send(*publisher, device->outbound_topic(), serial, frames, count,
                static_cast<uint8_t>(channel_index));
}

}  // namespace

bool CanChannel::SendCanPackage(const CanTransmitRecord* frames, uint32_t count,
                                uint32_t channel_index) {
    return SendWith(datapath::SendCanBatch, publisher_, device_, package_serial_, frames, count,
                    channel_index);
}

bool CanChannel::SendCanfdPackage(const CanTransmitRecord* frames, uint32_t count,
                                  uint32_t channel_index) {
    return SendWith(datapath::SendCanBatchAsCanfd, publisher_, device_, package_serial_, frames,
                    count, channel_index);
}

bool CanChannel::SendCanfdPackage(const CanFdTransmitRecord* frames, uint32_t count,
                                  uint32_t channel_index) {
    return SendWith(datapath::SendCanfdBatch, publisher_, device_, package_serial_, frames, count,
                    channel_index);
}
