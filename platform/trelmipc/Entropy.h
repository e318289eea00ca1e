// Numbers that another process cannot guess, for the names of the kernel
// objects this process creates for its peers: a name that could be guessed
// could be taken first.
#pragma once

#include <cstdint>

namespace trelm {

// A random number, never 0.
uint32_t RandomNumber();

}  // namespace trelm
