// Writes a 32-bit BGRA picture as a PNG through the Windows Imaging
// Component (Wine has it too).
#pragma once

#include <windows.h>

namespace demo {

// `pixels` is the top row, rows `stride` bytes apart; alpha is ignored (the
// file is 24-bit). COM must be initialised on the calling thread.
bool WritePng(const wchar_t* path, const void* pixels, int width, int height, int stride);

}  // namespace demo
