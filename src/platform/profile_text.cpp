// What a settings file must be to be read at all, the same on every system.
#include <cstdio>

#include "platform/platform.h"

namespace platform {

std::string ControlByteFault(const std::string& text) {
    for (size_t offset = 0; offset < text.size(); ++offset) {
        const unsigned char byte = static_cast<unsigned char>(text[offset]);
        if ((byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') || byte == 0x7F) {
            char fault[96];
            std::snprintf(fault, sizeof fault,
                          "holds a byte that is no text (0x%02X at offset %zu)", byte, offset);
            return fault;
        }
    }
    return "";
}

}  // namespace platform
