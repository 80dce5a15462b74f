// Packages as an attacker could send them: random bytes, cut packages, forged lengths, any
// kind, compressed bodies that are garbage or inflate far past the buffer. Each payload lives
// in a heap block of exactly its size, so the sanitizer build sees any read past its end.
// Between them, valid packages must still arrive whole.
#include <gtest/gtest.h>

#include <random>

#include "datapath/inbound.h"
#include "package_builder.h"

using namespace datapath;
using testpkg::Bytes;

namespace {

class HostileInput : public ::testing::Test {
protected:
    testpkg::FakeDevice device;
    InboundPath path;
    std::mt19937 random{20261222};
    uint32_t valid_time = 0x70000000;  // first-record times the random packages do not use

    bool Deal(const Bytes& payload) {
        // An exact-size copy: no slack after the last byte.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size() + (payload.empty() ? 1 : 0)]);
        if (!payload.empty()) std::memcpy(exact.get(), payload.data(), payload.size());
        return path.DealRawPackage(device, exact.get(), static_cast<uint32_t>(payload.size()));
    }

    Bytes RandomBytes(size_t length) {
        Bytes out(length);
        for (auto& byte : out) byte = static_cast<uint8_t>(random());
        return out;
    }

    // A valid kind-1 or kind-4 package that must arrive whole on channel 0 and 1.
    void DeliverValid(bool compressed) {
        uint8_t serial = static_cast<uint8_t>(device.last_serial + 1);
        bool fd = (random() & 1) != 0;
        size_t can_before = device.channel(0).can.size() + device.channel(1).can.size();
        size_t fd_before = device.channel(0).canfd.size() + device.channel(1).canfd.size();
        Bytes body = fd ? testpkg::FdBody(80, 40, {0, 1}, 0x0010, valid_time)
                        : testpkg::CanBody(1000, 40, {0, 1}, valid_time);
        valid_time += 100;
        if (compressed) body = testpkg::Compress(body);
        ASSERT_TRUE(Deal(testpkg::Package(serial, fd ? 4 : 1, body, compressed ? 1 : 0)));
        if (fd) {
            ASSERT_EQ(device.channel(0).canfd.size() + device.channel(1).canfd.size(),
                      fd_before + 40);
            const CanFdReceiveRecord& last = device.channel(1).canfd.back();
            EXPECT_EQ(last.frame.can_id, 0x200u + 39);
            EXPECT_EQ(last.frame.len, 64);
            EXPECT_EQ(last.frame.data[63], static_cast<uint8_t>(39 + 63));
            EXPECT_EQ(last.timestamp, valid_time - 100 + 39);
        } else {
            ASSERT_EQ(device.channel(0).can.size() + device.channel(1).can.size(), can_before + 40);
            const CanReceiveRecord& last = device.channel(1).can.back();
            EXPECT_EQ(last.frame.can_id, 0x100u + 39);
            EXPECT_EQ(last.frame.data[7], static_cast<uint8_t>(39 + 7));
            EXPECT_EQ(last.timestamp, 1000000ULL + (valid_time - 100 + 39) * 100ULL);
        }
    }
};

const uint8_t kKinds[] = {0, 1, 2, 3, 4, 5, 6, 9, 17, 18, 255};

}  // namespace

TEST_F(HostileInput, RandomBytesAndCutPackages) {
    DeliverValid(false);
    for (int round = 0; round < 2000; ++round) {
        Deal(RandomBytes(random() % 300));
        if (round % 100 == 0) DeliverValid(round % 200 == 0);
    }
    Bytes whole = testpkg::Package(77, 4, testpkg::FdBody(80, 3, {0}, 0x10, 1));
    for (size_t length = 0; length < whole.size(); ++length) {
        EXPECT_FALSE(Deal(Bytes(whole.begin(), whole.begin() + length))) << length;
    }
    DeliverValid(true);
}

TEST_F(HostileInput, ForgedLengthsKindsAndRecords) {
    DeliverValid(false);
    for (int round = 0; round < 3000; ++round) {
        uint8_t kind = kKinds[random() % sizeof kKinds];
        Bytes body = RandomBytes(random() % 400);
        Bytes package = testpkg::Package(static_cast<uint8_t>(random()), kind, body);
        if (round % 3 == 0) {
            // Forge data_len (the CRC stays as it was).
            uint32_t forged = random() % 4 == 0
                                  ? static_cast<uint32_t>(random())
                                  : static_cast<uint32_t>(body.size() + random() % 5) - 2;
            package[16] = static_cast<uint8_t>(forged >> 24);
            package[17] = static_cast<uint8_t>(forged >> 16);
            package[18] = static_cast<uint8_t>(forged >> 8);
            package[19] = static_cast<uint8_t>(forged);
        }
        Deal(package);  // well formed ones are accepted with whatever records they hold
        if (round % 150 == 0) DeliverValid(round % 300 == 0);
    }
    DeliverValid(false);
}

TEST_F(HostileInput, CompressedGarbageAndBombs) {
    Bytes bomb = testpkg::Compress(Bytes(8 * 1024 * 1024, 0));  // inflates to 8 MiB
    Bytes just_over = testpkg::Compress(Bytes(kInflateBufferSize + 1, 0x11));
    Bytes large_ok = testpkg::Compress(testpkg::FdBody(80, kInflateBufferSize / 80, {0}, 0x10, 5));
    DeliverValid(true);
    for (int round = 0; round < 600; ++round) {
        uint8_t kind = kKinds[random() % sizeof kKinds];
        Bytes body;
        switch (round % 5) {
            case 0:
                body = RandomBytes(random() % 300);
                break;  // not zlib at all
            case 1:
                body = testpkg::Compress(RandomBytes(random() % 3000));
                break;  // odd lengths
            case 2:
                body = bomb;
                break;
            case 3:
                body = just_over;
                break;
            case 4: {
                body = testpkg::Compress(RandomBytes(random() % 3000));
                body.resize(body.size() * (random() % 100) / 100);  // cut stream
                break;
            }
        }
        bool accepted = Deal(testpkg::Package(static_cast<uint8_t>(random()), kind, body, 1));
        if (round % 5 == 2 || round % 5 == 3) {
            EXPECT_FALSE(accepted);
        }
        if (round % 50 == 0) DeliverValid(round % 100 == 0);
    }
    // The largest package that fits, then small ones again: no stale bytes are read.
    size_t fd_before = device.channel(0).canfd.size();
    ASSERT_TRUE(
        Deal(testpkg::Package(static_cast<uint8_t>(device.last_serial + 1), 4, large_ok, 1)));
    EXPECT_EQ(device.channel(0).canfd.size(), fd_before + kInflateBufferSize / 80);
    DeliverValid(true);
    DeliverValid(false);
}
