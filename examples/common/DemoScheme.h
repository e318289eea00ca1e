// The workers' colour schemes. The CI check looks for them in a snapshot:
// every pixel a blue worker draws has clearly more blue than red, every
// pixel an orange worker draws clearly more red than blue.
#pragma once

#include <stdint.h>

namespace demo {

enum Scheme : int32_t { kSchemeBlue = 0, kSchemeOrange = 1, kSchemeCount = 2 };

// True if an 8-bit RGB colour belongs to the scheme's palette.
inline bool MatchesScheme(int r, int g, int b, Scheme scheme) {
    if (scheme == kSchemeBlue) return b >= r + 40 && b >= g;
    return r >= b + 60 && r >= g;
}

}  // namespace demo
