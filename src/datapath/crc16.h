// The checksum of every raw package.
#pragma once

#include <cstdint>

namespace datapath {

// CRC-16/MODBUS (reflected polynomial 0xA001, initial value 0xFFFF, no final XOR) of count
// bytes. A null pointer or a count of 0 gives 0, not 0xFFFF.
//   Crc16((const uint8_t*)"123456789", 9) == 0x4B37; a package stores it as 0x4B, 0x37.
uint16_t Crc16(const uint8_t* data, uint16_t count);

}  // namespace datapath
