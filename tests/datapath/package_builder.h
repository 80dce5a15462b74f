// Test helpers: device-to-server packages built byte by byte (with a bitwise CRC written
// independently of the library's), and an in-memory device that records what it is given.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "datapath/inbound.h"
#include "datapath/raw_records.h"

namespace testpkg {

using Bytes = std::vector<uint8_t>;

// Works low bit first from 0xFFFF with the reflected polynomial 0xA001 (CRC-16/MODBUS). A null
// pointer or a count of 0 gives 0, not the starting 0xFFFF, and Package relies on that when its
// covered length wraps to 0.
inline uint16_t BitwiseCrc16(const uint8_t* data, size_t count) {
    if (data == nullptr || count == 0) return 0;
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

inline void Put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void Put32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void Put64(Bytes& out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A device-to-server package: 4-byte prefix, core header, body, CRC over (len+16) mod 65536.
inline Bytes Package(uint8_t serial, uint8_t kind, const Bytes& body, uint8_t flags = 0,
                     uint32_t prefix = 0xA1B2C3D4) {
    Bytes out;
    Put32(out, prefix);
    out.push_back(serial);
    out.push_back(0);
    out.push_back(kind);
    out.push_back(flags);
    // ParseRawPackage returns these two words as aux1 and aux2. With the serial, the zero byte,
    // kind, flags and the body length they make up the 16-byte core header.
    Put32(out, 1);
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    // The cast does the wrap: a 3-byte body gives 19, a 65520-byte body gives 65536, stored as 0,
    // and a 65530-byte body gives 10.
    uint16_t covered = static_cast<uint16_t>(body.size() + 16);
    // Starting at offset 4 keeps the prefix out of the CRC.
    Put16(out, BitwiseCrc16(out.data() + 4, covered));
    return out;
}

inline Bytes Compress(const Bytes& body) {
    // compressBound gives the worst-case output size. compress2 then overwrites size with the
    // length it wrote, and the resize cuts the unused tail.
    uLongf size = compressBound(body.size());
    Bytes out(size);
    compress2(out.data(), &size, body.data(), body.size(), 9);
    out.resize(size);
    return out;
}

// One record takes 4+4+2+1+1+8 = 20 bytes. Eight data bytes are written whatever dlc says,
// counting up from fill, so fill 0x10 ends with 0x17.
inline void PutCanRecord(Bytes& body, uint32_t time, uint32_t id, uint16_t flags, uint8_t channel,
                         uint8_t dlc, uint8_t fill = 0) {
    Put32(body, time);
    Put32(body, id);
    Put16(body, flags);
    body.push_back(channel);
    body.push_back(dlc);
    for (int i = 0; i < 8; ++i) body.push_back(static_cast<uint8_t>(fill + i));
}

// Kind-1 body: base time then count records on the given channels (cycled).
inline Bytes CanBody(uint64_t base_ms, uint32_t count, const std::vector<uint8_t>& channels,
                     uint32_t first_time = 1) {
    // The body takes 8 + 20 * count bytes. Times, ids and data go up with i so that neighbouring
    // records differ. channels needs at least one entry when count is above 0, because i is
    // reduced modulo its size: {0, 1} puts three records on 0, 1, 0.
    Bytes body;
    Put64(body, base_ms);
    for (uint32_t i = 0; i < count; ++i) {
        PutCanRecord(body, first_time + i, 0x100 + i, 0, channels[i % channels.size()], 8,
                     static_cast<uint8_t>(i));
    }
    return body;
}

inline void PutFdRecord(Bytes& body, uint32_t record_size, uint64_t timestamp, uint32_t id,
                        uint16_t flags, uint8_t channel, uint8_t len, uint8_t fill = 0) {
    Put64(body, timestamp);
    Put32(body, id);
    Put16(body, flags);
    body.push_back(channel);
    body.push_back(len);
    // The fields above take 16 bytes, so size 24 leaves 8 data bytes and size 80 leaves 64. A
    // record_size below 16 would wrap the unsigned subtraction.
    for (uint32_t i = 0; i < record_size - 16; ++i) body.push_back(static_cast<uint8_t>(fill + i));
}

inline Bytes FdBody(uint32_t record_size, uint32_t count, const std::vector<uint8_t>& channels,
                    uint16_t flags, uint64_t first_timestamp = 1000) {
    // No base time comes first here, unlike in CanBody: a record carries its own 64-bit timestamp.
    Bytes body;
    for (uint32_t i = 0; i < count; ++i) {
        PutFdRecord(body, record_size, first_timestamp + i, 0x200 + i, flags,
                    channels[i % channels.size()], record_size == 80 ? 64 : 8,
                    static_cast<uint8_t>(i));
    }
    return body;
}

// One channel's queues, recorded.
struct FakeChannel final : datapath::ChannelSink {
    datapath::ChannelIdentity identity{};
    std::vector<CanReceiveRecord> can;
    std::vector<CanFdReceiveRecord> canfd;
    std::vector<ChannelErrorInfo> errors;
    std::vector<DataObject> objects;
    int push_calls = 0;

    datapath::ChannelIdentity Identity() const override { return identity; }
    template <typename T>
    void Take(std::vector<T>& into, const T* records, size_t count) {
        // Counts calls, not records: a push of 50 records adds 1, so a test can tell one batch
        // from many single pushes.
        ++push_calls;
        into.insert(into.end(), records, records + count);
    }
    void PushCanRecords(const CanReceiveRecord* r, size_t n) override { Take(can, r, n); }
    void PushCanFdRecords(const CanFdReceiveRecord* r, size_t n) override { Take(canfd, r, n); }
    void PushErrorRecords(const ChannelErrorInfo* r, size_t n) override { Take(errors, r, n); }
    void PushDataObjects(const DataObject* r, size_t n) override { Take(objects, r, n); }
    size_t total() const { return can.size() + canfd.size() + errors.size() + objects.size(); }
};

// A device with initialised channels, a device-level channel and a GPS queue.
struct FakeDevice final : datapath::InboundSink {
    uint8_t index = 7;
    std::map<uint8_t, std::unique_ptr<FakeChannel>> channels;
    FakeChannel device_level;
    bool merged = false;
    std::vector<GpsRecord> gps;
    int last_serial = -1;
    datapath::RepeatHistory can_history, can_absolute_history, canfd_history;

    explicit FakeDevice(std::vector<uint8_t> initialised = {0, 1}) {
        for (uint8_t ch : initialised) AddChannel(ch);
        // index already holds its default of 7, since member initialisers run before this body.
        // The identities are copies, so changing index later does not update them.
        device_level.identity = {index, 0, true};
    }
    FakeChannel& AddChannel(uint8_t ch) {
        auto channel = std::make_unique<FakeChannel>();
        channel->identity = {index, ch, false};
        FakeChannel& ref = *channel;
        // Adding a number again destroys the earlier FakeChannel with its records, and references
        // to it dangle.
        channels[ch] = std::move(channel);
        return ref;
    }
    // Throws std::out_of_range for an unknown number, where FindChannel returns null.
    FakeChannel& channel(uint8_t ch) { return *channels.at(ch); }

    uint8_t DeviceIndex() const override { return index; }
    datapath::ChannelSink* FindChannel(uint8_t n) override {
        auto it = channels.find(n);
        return it == channels.end() ? nullptr : it->second.get();
    }
    datapath::ChannelSink* DeviceLevelChannel() override { return &device_level; }
    bool MergedReception() const override { return merged; }
    void PushGpsRecords(const GpsRecord* r, size_t n) override { gps.insert(gps.end(), r, r + n); }
    int LastSerial() const override { return last_serial; }
    void SetLastSerial(int serial) override { last_serial = serial; }
    datapath::RepeatHistory& History(datapath::HistoryKind kind) override {
        switch (kind) {
            case datapath::HistoryKind::kCan:
                return can_history;
            case datapath::HistoryKind::kCanAbsoluteTime:
                return can_absolute_history;
            case datapath::HistoryKind::kCanFd:
                // Leaves the switch for the return below, which also covers a value outside the
                // enumerators.
                break;
        }
        return canfd_history;
    }
    void ClearHistories() {
        // Just the repeat histories go; last_serial and the recorded records stay.
        can_history.clear();
        can_absolute_history.clear();
        canfd_history.clear();
    }
    size_t total() const {
        size_t sum = device_level.total() + gps.size();
        for (const auto& entry : channels) sum += entry.second->total();
        return sum;
    }
};

}  // namespace testpkg
