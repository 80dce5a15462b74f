// The package send of one transmit batch. Until outbound packing is in place no package can
// be built, so no batch is reported as sent.
#include "device/can_channel.h"

bool CanChannel::SendCanPackage(const CanTransmitRecord*, uint32_t, uint32_t) { return false; }

bool CanChannel::SendCanfdPackage(const CanTransmitRecord*, uint32_t, uint32_t) { return false; }

bool CanChannel::SendCanfdPackage(const CanFdTransmitRecord*, uint32_t, uint32_t) { return false; }
