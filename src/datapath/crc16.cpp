/*
 * Computes the package checksum sixteen bytes at a time from tables built at compile time. Crc16
 * folds whole 16-byte blocks with one lookup per byte, then finishes the tail through tables[0]
 * alone. Both loops carry the same running CRC, so the split does not affect the result: for 20
 * bytes, one block is folded and four bytes go through the tail.
 */
#include "datapath/crc16.h"

#include <cstring>

namespace datapath {
namespace {

constexpr uint16_t kReflectedPolynomial = 0xA001;
constexpr int kSlices = 16;

// tables[0] is the classic byte table; tables[k][b] is the CRC of byte b followed by k zero
// bytes, so sixteen bytes fold into the CRC with sixteen independent lookups (slicing-by-16).
struct CrcTables {
    uint16_t tables[kSlices][256];

    constexpr CrcTables() : tables{} {
        for (int byte = 0; byte < 256; ++byte) {
            uint16_t crc = static_cast<uint16_t>(byte);
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1U) ? static_cast<uint16_t>((crc >> 1) ^ kReflectedPolynomial)
                                 : static_cast<uint16_t>(crc >> 1);
            }
            tables[0][byte] = crc;
        }
        // Appending a zero byte is one bytewise step, so each table follows from the one before;
        // slice 0 must be complete first.
        for (int slice = 1; slice < kSlices; ++slice) {
            for (int byte = 0; byte < 256; ++byte) {
                uint16_t previous = tables[slice - 1][byte];
                tables[slice][byte] =
                    static_cast<uint16_t>((previous >> 8) ^ tables[0][previous & 0xFFU]);
            }
        }
    }
};

constexpr CrcTables kCrc{};

}  // namespace

uint16_t Crc16(const uint8_t* data, uint16_t count) {
    if (data == nullptr || count == 0) {
        return 0;
    }
    uint32_t crc = 0xFFFF;
    size_t remaining = count;
    const auto& t = kCrc.tables;
    while (remaining >= 16) {
        uint8_t block[16];
        std::memcpy(block, data, sizeof block);
        // The running CRC is 16 bits wide, so it mixes with the first two bytes only, and low >> 8
        // stays inside a 256-entry table.
        uint32_t low =
            crc ^ (static_cast<uint32_t>(block[0]) | (static_cast<uint32_t>(block[1]) << 8));
        // The first byte has fifteen bytes after it and uses t[15]; the last has none and uses
        // t[0].
        crc = t[15][low & 0xFFU] ^ t[14][low >> 8] ^ t[13][block[2]] ^ t[12][block[3]] ^
              t[11][block[4]] ^ t[10][block[5]] ^ t[9][block[6]] ^ t[8][block[7]] ^ t[7][block[8]] ^
              t[6][block[9]] ^ t[5][block[10]] ^ t[4][block[11]] ^ t[3][block[12]] ^
              t[2][block[13]] ^ t[1][block[14]] ^ t[0][block[15]];
        data += 16;
        remaining -= 16;
    }
    while (remaining > 0) {
        crc = (crc >> 8) ^ t[0][(crc ^ *data) & 0xFFU];
        ++data;
        --remaining;
    }
    return static_cast<uint16_t>(crc);
}

}  // namespace datapath
