// Big-endian loads and stores at unaligned positions: the wire side of the raw package codec.
#pragma once

#include <cstdint>
#include <cstring>

namespace datapath {

// Works byte by byte, so neither alignment nor host byte order matters: 0x4B, 0x37 loads as
// 0x4B37.
inline uint16_t LoadBe16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

// memcpy makes the read valid at an unaligned address. The swap is unconditional, so the result is
// the big-endian value on a little-endian host.
inline uint32_t LoadBe32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return __builtin_bswap32(value);
}

inline uint64_t LoadBe64(const uint8_t* at) {
    uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return __builtin_bswap64(value);
}

inline void StoreBe16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

inline void StoreBe32(uint8_t* at, uint32_t value) {
    value = __builtin_bswap32(value);
    std::memcpy(at, &value, sizeof value);
}

inline void StoreBe64(uint8_t* at, uint64_t value) {
    value = __builtin_bswap64(value);
    std::memcpy(at, &value, sizeof value);
}

}  // namespace datapath
