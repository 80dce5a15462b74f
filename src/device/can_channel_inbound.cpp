// The channel's own entry points of the frame conversion: one record, converted by the data
// path and queued at once.
#include "datapath/frame_conversion.h"
#include "device/can_channel.h"
#include "device/channel_queues.h"

bool CanChannel::AddCanDataFrame(const datapath::RawCanRecord& record, uint64_t base_time_ms) {
    ChannelQueues queues(*this);
    datapath::ChannelBatch batch(&queues);
    bool handled = datapath::AddCanDataFrame(batch, record, base_time_ms);
    batch.Flush();
    return handled;
}

bool CanChannel::AddCanCanfdDataFrame(const datapath::RawCanFdRecord& record) {
    ChannelQueues queues(*this);
    datapath::ChannelBatch batch(&queues);
    bool handled = datapath::AddCanCanfdDataFrame(batch, record);
    batch.Flush();
    return handled;
}
