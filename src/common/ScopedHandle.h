// The library's handle owners are the ones the two platform DLLs use too.
#pragma once

#include "handles/ScopedHandle.h"
