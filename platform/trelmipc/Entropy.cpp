#include "Entropy.h"

#include <windows.h>

#include <bcrypt.h>

#include <atomic>

namespace trelm {

uint32_t RandomNumber() {
    for (;;) {
        uint32_t value = 0;
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value),
                                            sizeof(value), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            // No generator: the time-stamp counter and a sequence, which an
            // outsider cannot read off this process.
            static std::atomic<uint32_t> sequence{0};
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            value = uint32_t(now.QuadPart) * 2654435761u ^ uint32_t(now.QuadPart >> 32) ^
                    (++sequence * 0x9E3779B9u);
        }
        if (value != 0) return value;
    }
}

}  // namespace trelm
