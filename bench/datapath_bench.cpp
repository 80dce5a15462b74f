// The data path's hot loops: inbound packages into the receive queues, the CRC, and the
// transmit packing. Each has a baseline of the plainest work over the same bytes.
//   build-x/bench/datapath_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "datapath/crc16.h"
#include "datapath/inbound.h"
#include "datapath/outbound.h"
#include "datapath/raw_records.h"
#include "device/record_queue.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kRecords = 1000;

// Appends the low `bytes` bytes of value, highest first: Put(out, 0x0110, 2) appends 01 then 10.
// Higher bits are dropped by the cast, and bytes must stay within 1 to 8 so that the shift fits
// the 64-bit value.
void Put(Bytes& out, uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// 1000 records of kind 1, 3 or 4 on channels 0 and 1, their first time set by `first`.
Bytes Body(uint8_t kind, uint32_t first) {
    Bytes body;
    // Kind 1 carries one 8-byte base time ahead of its records, and its records then hold 4-byte
    // times. Kinds 3 and 4 have no such prefix, as each of their records holds a full 8-byte time.
    if (kind == datapath::kKindCan) Put(body, 1700000000000ULL, 8);
    for (uint32_t i = 0; i < kRecords; ++i) {
        if (kind == datapath::kKindCan) {
            // The fields add up to 4 + 4 + 2 + 1 + 1 + 8 = 20 bytes, so a kind 1 body is 8 + 1000
            // * 20 = 20008 bytes. BM_CopyAllocateBaseline relies on both sizes.
            Put(body, first + i, 4);
            Put(body, 0x100 + i, 4);
            Put(body, 0, 2);
            body.push_back(static_cast<uint8_t>(i & 1));
            body.push_back(8);
            Put(body, 0x0102030405060708ULL + i, 8);
        } else {
            // 16 bytes of record header plus the data: 64 bytes for CAN FD, 8 otherwise. The same
            // header size is taken off again below for the length byte and the data loop.
            uint32_t size = kind == datapath::kKindCanFd ? 80 : 24;
            Put(body, 1700000000000000ULL + first + i, 8);
            Put(body, 0x100 + i, 4);
            Put(body, kind == datapath::kKindCanFd ? 0x0110 : 0, 2);
            // Even records go to channel 0 and odd ones to channel 1, so each channel queue gets
            // 500 of the 1000.
            body.push_back(static_cast<uint8_t>(i & 1));
            body.push_back(static_cast<uint8_t>(size - 16));
            for (uint32_t b = 0; b < size - 16; ++b) body.push_back(static_cast<uint8_t>(i + b));
        }
    }
    return body;
}

// Wraps a body as a raw package: 4 zero bytes, a 16-byte header with serial, kind and compression
// flag, the body, then a 2-byte CRC. A plain kind 1 body of 20008 bytes thus becomes a package of
// 20030.
Bytes Package(uint8_t serial, uint8_t kind, const Bytes& plain, bool compressed) {
    Bytes body = plain;
    if (compressed) {
        // compressBound gives the worst-case size, so the buffer is large enough before zlib runs.
        // compress2 then overwrites size with the real length, and the second resize cuts the
        // unused tail.
        uLongf size = compressBound(plain.size());
        body.resize(size);
        compress2(body.data(), &size, plain.data(), plain.size(), 6);
        body.resize(size);
    }
    Bytes out = {0, 0, 0, 0, serial, 0, kind, static_cast<uint8_t>(compressed ? 1 : 0)};
    Put(out, 1, 4);
    Put(out, 0, 4);
    // This is the length of the body as sent, so with zlib it is the compressed size and not that
    // of the records.
    Put(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
    // The CRC starts at the serial byte, past the 4 leading zero bytes, and is appended last
    // because the header and body must be final by then.
    Put(out, datapath::Crc16(out.data() + 4, static_cast<uint16_t>(body.size() + 16)), 2);
    return out;
}

// The receiving end of one channel: each push goes straight into a real RecordQueue, so the
// benchmark pays for the queue work as well as the parsing.
struct QueueChannel final : datapath::ChannelSink {
    datapath::ChannelIdentity identity;
    RecordQueue<CanReceiveRecord> can;
    RecordQueue<CanFdReceiveRecord> canfd;
    RecordQueue<ChannelErrorInfo> errors;
    RecordQueue<DataObject> objects;

    explicit QueueChannel(uint8_t index) : identity{1, index, false} {}
    datapath::ChannelIdentity Identity() const override { return identity; }
    void PushCanRecords(const CanReceiveRecord* r, size_t n) override { can.PushMany(r, n); }
    void PushCanFdRecords(const CanFdReceiveRecord* r, size_t n) override { canfd.PushMany(r, n); }
    void PushErrorRecords(const ChannelErrorInfo* r, size_t n) override { errors.PushMany(r, n); }
    void PushDataObjects(const DataObject* r, size_t n) override { objects.PushMany(r, n); }
    // Takes everything out into a host's array, as the receive calls do.
    void Drain(std::vector<CanReceiveRecord>& host, std::vector<CanFdReceiveRecord>& host_fd) {
        // A full batch means more may be waiting, so it asks again; the first short batch ends the
        // loop. With 500 records queued and room for 4000, one call is enough. The host arrays
        // must not be empty, or 0 would equal 0 without end.
        while (can.PopMany(host.data(), host.size()) == host.size()) {
        }
        while (canfd.PopMany(host_fd.data(), host_fd.size()) == host_fd.size()) {
        }
    }
};

struct QueueDevice final : datapath::InboundSink {
    QueueChannel channels[2] = {QueueChannel(0), QueueChannel(1)};
    RecordQueue<GpsRecord> gps;
    uint8_t DeviceIndex() const override { return 1; }
    // Only the channel numbers 0 and 1 that Body writes exist here; others get nullptr.
    datapath::ChannelSink* FindChannel(uint8_t n) override {
        return n < 2 ? &channels[n] : nullptr;
    }
    datapath::ChannelSink* DeviceLevelChannel() override { return nullptr; }
    bool MergedReception() const override { return false; }
    void PushGpsRecords(const GpsRecord* r, size_t n) override { gps.PushMany(r, n); }
    // A serial in a package is one byte, so -1 matches none and the first package cannot look like
    // a repeat.
    int last_serial = -1;
    datapath::RepeatHistory histories[3];
    int LastSerial() const override { return last_serial; }
    void SetLastSerial(int serial) override { last_serial = serial; }
    datapath::RepeatHistory& History(datapath::HistoryKind kind) override {
        // The enum value is the index, so it must stay within 0 to 2. BM_DealRawPackage picks the
        // same slots by kind, and the two mappings must agree.
        return histories[static_cast<int>(kind)];
    }
};

// One package of 1000 records into the queues per iteration, the queues emptied into a host's
// array of 4000 records in the loop as a consumer would. Two packages alternate so that neither the
// serial nor the repeat check rejects them; the history is refilled to 999 keys each time, so every
// package pays the full scan of 1000 keys.
void BM_DealRawPackage(benchmark::State& state) {
    const uint8_t kind = static_cast<uint8_t>(state.range(0));
    const bool compressed = state.range(1) != 0;
    // The packages differ in serial (1 and 2) and in first time: their record times run from 1 to
    // 1000 and from 5000 to 5999, so they share none.
    Bytes packages[2] = {Package(1, kind, Body(kind, 1), compressed),
                         Package(2, kind, Body(kind, 5000), compressed)};
    QueueDevice device;
    for (auto& history : device.histories) history.assign(999, ~0ULL);
    datapath::InboundPath path;
    std::vector<CanReceiveRecord> host(4000);
    std::vector<CanFdReceiveRecord> host_fd(4000);
    size_t turn = 0;
    for (auto _ : state) {
        // turn flips before it is used, so the first iteration sends packages[1] and the next
        // packages[0].
        const Bytes& package = packages[turn ^= 1];
        auto& history = device.histories[kind == 1 ? 0 : kind == 3 ? 1 : 2];
        // Takes the last key away before each package. A key appended there by an earlier turn
        // would otherwise still be found when the same package comes round two iterations later,
        // and the history would grow with the iteration count.
        history.pop_back();
        bool accepted =
            path.DealRawPackage(device, package.data(), static_cast<uint32_t>(package.size()));
        benchmark::DoNotOptimize(accepted);
        device.channels[0].Drain(host, host_fd);
        device.channels[1].Drain(host, host_fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
    // Bytes are those of the package as sent, so with zlib they count compressed data. Compare
    // plain and zlib rows by items per second instead.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packages[0].size()));
    state.SetLabel(compressed ? "frames, zlib" : "frames, plain");
}
BENCHMARK(BM_DealRawPackage)
    ->ArgNames({"kind", "zlib"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({4, 0})
    ->Args({4, 1});

// Baseline: the same record bytes copied into one heap record each, then freed.
void BM_CopyAllocateBaseline(benchmark::State& state) {
    const uint8_t kind = static_cast<uint8_t>(state.range(0));
    const Bytes body = Body(kind, 1);
    const size_t record_size = kind == 1 ? 20 : kind == 3 ? 24 : 80;
    // Steps over the 8-byte base time of kind 1 so that record i starts at i * record_size for
    // each kind.
    const uint8_t* records = body.data() + (kind == 1 ? 8 : 0);
    std::vector<std::unique_ptr<CanFdReceiveRecord>> heap;
    // Reserved once, and clear() keeps the capacity, so the timed loop holds the record
    // allocations, copies and frees but no growth of the vector.
    heap.reserve(kRecords);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kRecords; ++i) {
            // Plain new is used rather than make_unique, which would value-initialise the record
            // before the copy. The CAN FD type serves all kinds because the largest copy is 80
            // bytes.
            std::unique_ptr<CanFdReceiveRecord> record(new CanFdReceiveRecord);
            std::memcpy(record.get(), records + i * record_size, record_size);
            heap.push_back(std::move(record));
        }
        benchmark::DoNotOptimize(heap.data());
        heap.clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_CopyAllocateBaseline)->ArgName("kind")->Arg(1)->Arg(3)->Arg(4);

// A linear congruential generator with a fixed seed, so each run and both users of a given size
// see the same bytes. It takes bits 16 to 23 because the lowest bits of such a generator repeat
// quickly. The first x is 3554416254, which gives the byte 220.
Bytes RandomBuffer(size_t size) {
    Bytes buffer(size);
    uint32_t x = 12345;
    for (auto& byte : buffer) {
        x = x * 1103515245U + 12345U;
        byte = static_cast<uint8_t>(x >> 16);
    }
    return buffer;
}

void BM_Crc16(benchmark::State& state) {
    const Bytes buffer = RandomBuffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            datapath::Crc16(buffer.data(), static_cast<uint16_t>(buffer.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
// 65535 is the largest length the uint16_t parameter can hold; a larger argument would be cut by
// the cast in the loop.
BENCHMARK(BM_Crc16)->Arg(24018)->Arg(65535);

// Baseline: a plain byte sum over the same buffer.
void BM_ByteSumBaseline(benchmark::State& state) {
    const Bytes buffer = RandomBuffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint32_t sum = 0;
        // The sum cannot wrap at these sizes: 65535 bytes of 255 give 16711425.
        for (uint8_t byte : buffer) sum += byte;
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_ByteSumBaseline)->Arg(24018)->Arg(65535);

// Accepts each package without reading or copying it, so the pack benchmarks measure building a
// package and not sending it.
struct DiscardingPublisher final : datapath::PackagePublisher {
    uint64_t bytes = 0;
    bool Publish(const char*, const uint8_t*, uint32_t package_len) override {
        bytes += package_len;
        return true;
    }
};

// The server-to-device raw topic a device forms at its open.
const char kBenchTopic[] = "/s2d/d/owner/can-common/device-0001/raw";

// Transmit records -> raw records -> one package -> the publisher, per iteration: the
// transmit step of a channel (SendCanBatch and its siblings).
void BM_PackClassic(benchmark::State& state) {
    const bool can_common = state.range(0) != 0;
    std::vector<CanTransmitRecord> frames(1000);
    for (uint32_t i = 0; i < frames.size(); ++i) {
        frames[i].frame.can_id = i;
        frames[i].frame.can_dlc = 8;
    }
    DiscardingPublisher publisher;
    uint8_t serial = 0;
    for (auto _ : state) {
        // Both branches send the same classic frames; only the record format differs, so the two
        // rows show what the CAN FD style packing costs.
        bool sent = can_common ? datapath::SendCanBatchAsCanfd(publisher, kBenchTopic, serial,
                                                               frames.data(), 1000, 3)
                               : datapath::SendCanBatch(publisher, kBenchTopic, serial,
                                                        frames.data(), 1000, 3);
        benchmark::DoNotOptimize(sent);
    }
    // The 1000 here, in the frame vector and in both send calls must change together, or the rate
    // is wrong.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
    state.SetLabel(can_common ? "1000 classic, kind 3" : "1000 classic, kind 1");
}
BENCHMARK(BM_PackClassic)->ArgName("can_common")->Arg(0)->Arg(1);

void BM_PackCanFd(benchmark::State& state) {
    std::vector<CanFdTransmitRecord> frames(250);
    for (uint32_t i = 0; i < frames.size(); ++i) {
        frames[i].frame.can_id = i;
        // 64 bytes is the largest CAN FD payload. By the record sizes used in Body, 250 such
        // records take 20000 bytes, as much as 1000 classic ones of 20.
        frames[i].frame.len = 64;
        frames[i].frame.flags = CANFD_BRS;
    }
    DiscardingPublisher publisher;
    uint8_t serial = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            datapath::SendCanfdBatch(publisher, kBenchTopic, serial, frames.data(), 250, 3));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 250);
    state.SetLabel("250 CAN FD, kind 4");
}
BENCHMARK(BM_PackCanFd);

}  // namespace

BENCHMARK_MAIN();
