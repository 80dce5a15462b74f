#include <string.h>

#include "platform/platform.h"

namespace platform {

void WipeMemory(void* data, size_t length) {
    if (data != nullptr && length > 0) {
        // glibc's explicit_bzero is opaque to the optimiser: the stores always happen.
        explicit_bzero(data, length);
    }
}

}  // namespace platform
