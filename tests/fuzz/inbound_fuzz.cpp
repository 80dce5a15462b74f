// The whole inbound processing of one device: a run of packages through InboundPath, with the
// duplicate checks, decompression, the record walk and the filing into channel queues.
//
// Input: an options byte (bit 0: merged reception), a byte whose bits 0-7 say which channels
// the host has initialised, then packages until the input ends. Each package starts with a
// mode byte: mode bit 0 clear, a 16-bit length and the package as it arrives; bit 0 set, a
// serial, a kind, a 16-bit length and a body that is framed into a well-formed package (the
// random bytes would never carry the right CRC), compressed first when bit 1 is set, or just
// marked compressed when bit 2 is set (zlib then reads the bytes themselves).
#include <cstring>

#include "../datapath/package_builder.h"
#include "datapath/inbound.h"
#include "datapath/raw_codec.h"
#include "fuzz_target.h"

using namespace datapath;

namespace {

constexpr size_t kMaxPackages = 8;

struct FuzzPackage {
    fuzz::Bytes bytes;
    // The most records the package can hold once its body is inflated.
    size_t record_limit;
};

size_t RecordLimit(uint8_t kind, size_t body_len) {
    switch (kind) {
        case kKindCan:
        case kKindCanAlt:
            return body_len < kBaseTimeSize ? 0 : (body_len - kBaseTimeSize) / kRawCanRecordSize;
        case kKindCanAbsolute:
            return body_len / kRawCanFdClassicSize;
        case kKindCanFd:
            return body_len / kRawCanFdRecordSize;
        case kKindGps:
        case kKindGpsAlt:
            return body_len / kRawGpsRecordSize;
        case kKindGpsFmt2:
            return body_len / kRawGpsFmt2RecordSize;
        default:
            return 0;
    }
}

FuzzPackage NextPackage(fuzz::Input& input) {
    uint8_t mode = input.Byte();
    if ((mode & 1) == 0) {
        fuzz::Bytes bytes = input.Take(input.U16());
        RawPackageHeader header;
        size_t limit = 0;
        if (ParseRawPackage(bytes.data(), static_cast<uint32_t>(bytes.size()), &header)) {
            bool compressed = (header.flags & kPackageCompressed) != 0;
            limit = RecordLimit(header.kind, compressed ? kInflateBufferSize : header.data_len);
        }
        return FuzzPackage{std::move(bytes), limit};
    }
    uint8_t serial = input.Byte();
    uint8_t kind = input.Byte();
    fuzz::Bytes body = input.Take(input.U16());
    size_t limit = RecordLimit(kind, body.size());
    if (mode & 2) {
        return FuzzPackage{
            testpkg::Package(serial, kind, testpkg::Compress(body), kPackageCompressed), limit};
    }
    if (mode & 4) {
        return FuzzPackage{testpkg::Package(serial, kind, body, kPackageCompressed),
                           RecordLimit(kind, kInflateBufferSize)};
    }
    return FuzzPackage{testpkg::Package(serial, kind, body), limit};
}

void CheckObject(const DataObject& object, uint8_t initialised) {
    FUZZ_CHECK(object.channel < 8 && (initialised >> object.channel) & 1);
    if (object.data_type == TARN_DATA_TYPE_ERROR) {
        return;
    }
    FUZZ_CHECK(object.data_type == TARN_DATA_TYPE_FRAME);
    uint32_t kind = object.u.frame.flags & TARN_DATA_KIND_MASK;
    FUZZ_CHECK(kind == TARN_DATA_KIND_CAN || kind == TARN_DATA_KIND_CANFD);
    FUZZ_CHECK(object.u.frame.frame.len <= (kind == TARN_DATA_KIND_CAN ? 8 : TARN_CANFD_MAX_LEN));
}

// Checks what one package delivered and empties the queues; returns the number of records.
size_t TakeDelivered(testpkg::FakeDevice& device, uint8_t initialised) {
    size_t delivered = 0;
    auto check_channel = [&](testpkg::FakeChannel& channel) {
        for (const CanReceiveRecord& record : channel.can) {
            FUZZ_CHECK(record.frame.can_dlc <= 8);
        }
        for (const CanFdReceiveRecord& record : channel.canfd) {
            FUZZ_CHECK(record.frame.len <= TARN_CANFD_MAX_LEN);
        }
        for (const DataObject& object : channel.objects) {
            FUZZ_CHECK(channel.identity.data_object_mode);
            CheckObject(object, initialised);
        }
        delivered += channel.total();
        channel.can.clear();
        channel.canfd.clear();
        channel.errors.clear();
        channel.objects.clear();
    };
    for (auto& entry : device.channels) {
        check_channel(*entry.second);
    }
    check_channel(device.device_level);
    delivered += device.gps.size();
    device.gps.clear();
    return delivered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    bool merged = (input.Byte() & 1) != 0;
    uint8_t initialised = input.Byte();
    std::vector<uint8_t> channels;
    for (uint8_t channel = 0; channel < 8; ++channel) {
        if ((initialised >> channel) & 1) {
            channels.push_back(channel);
        }
    }
    testpkg::FakeDevice device(channels);
    device.device_level.identity.data_object_mode = true;
    device.merged = merged;
    // One path for every input, as the service thread keeps one for all its deliveries.
    static InboundPath path;
    for (size_t count = 0; count < kMaxPackages && !input.empty(); ++count) {
        FuzzPackage package = NextPackage(input);
        int serial_before = device.last_serial;
        bool accepted = path.DealRawPackage(device, package.bytes.data(),
                                            static_cast<uint32_t>(package.bytes.size()));
        size_t delivered = TakeDelivered(device, initialised);
        FUZZ_CHECK(accepted || delivered == 0);  // a rejected package delivers nothing
        FUZZ_CHECK(delivered <= package.record_limit);
        if (accepted) {
            FUZZ_CHECK(device.last_serial != serial_before);
        }
        for (const datapath::RepeatHistory* history :
             {&device.can_history, &device.can_absolute_history, &device.canfd_history}) {
            FUZZ_CHECK(history->size() <= kRepeatHistoryCapacity);
        }
    }
    return 0;
}

namespace fuzz {

namespace {

Bytes Built(uint8_t mode, uint8_t serial, uint8_t kind, const Bytes& body) {
    Bytes out{mode, serial, kind};
    AppendPiece(&out, body);
    return out;
}

Bytes Arrived(const Bytes& package) {
    Bytes out{0};
    AppendPiece(&out, package);
    return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

}  // namespace

void WriteSeeds(SeedWriter& out) {
    using namespace testpkg;
    const Bytes can = CanBody(1577836800000ULL, 4, {0, 1, 5});
    const Bytes abs = FdBody(24, 3, {0, 1}, kRawFdFrame);
    const Bytes fd = FdBody(80, 2, {0, 1}, kRawFdFrame | kRawFdBitRateSwitch);
    Bytes error_record;
    Put64(error_record, 1);
    PutCanRecord(error_record, 1, 3U << 29, 0, 0, 8, 0xE1);
    out.Add("can_two_channels", Join({{0, 0x03}, Built(1, 1, kKindCan, can)}));
    out.Add("abs_and_fd",
            Join({{0, 0x03}, Built(1, 2, kKindCanAbsolute, abs), Built(1, 3, kKindCanFd, fd)}));
    out.Add("merged", Join({{1, 0x01}, Built(1, 4, kKindCan, can), Built(1, 5, kKindCanFd, fd)}));
    out.Add("compressed", Join({{0, 0x03}, Built(3, 6, kKindCanAbsolute, abs)}));
    out.Add("error_record", Join({{0, 0x01}, Built(1, 7, kKindCan, error_record)}));
    out.Add("repeat", Join({{0, 0x03},
                            Built(1, 8, kKindCan, can),
                            Built(1, 9, kKindCanFd, fd),
                            Built(1, 8, kKindCan, can)}));
    out.Add("same_serial",
            Join({{0, 0x01}, Built(1, 10, kKindCan, can), Built(1, 10, kKindCanFd, fd)}));
    out.Add("arrived_as_is",
            Join({{0, 0x03}, Arrived(Package(11, kKindCan, Compress(can), kPackageCompressed))}));
    Bytes gps(24, 0);
    Bytes fmt2;
    Put64(fmt2, 0x8000000000000000ULL | 1577836800000000ULL);
    fmt2.resize(32, 0);
    out.Add("gps", Join({{0, 0}, Built(1, 12, kKindGps, gps), Built(1, 13, kKindGpsFmt2, fmt2)}));
}

}  // namespace fuzz
