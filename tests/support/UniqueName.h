// Names for the named objects, channels and IPC instances a test makes.
#pragma once

#include <string>

namespace wltest {

// `prefix`, a counter and this process's id: unique among the tests of
// every executable running at once, and short enough for an IPC name (which
// must stay under 36 characters) with a short prefix.
std::string UniqueName(const char* prefix);

}  // namespace wltest
