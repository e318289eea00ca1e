// Reading values from a worker command line. Portable (no Windows headers),
// so that it also builds natively for fuzzing.
#pragma once

#include <string>

namespace wl {

// The value that follows the first occurrence of `key` anywhere in
// `commandLine` (exact and case-sensitive, also inside another item), up to
// the next blank (U+0020) or the end of the line. When that token holds two
// or more double quotes, the text between the first and the last one is
// returned instead. "" when the key does not occur or is null.
//
// Only the blank ends a value: a quoted value cannot hold a blank, and a tab
// is part of the value.
std::wstring GetCommandLineValue(const std::wstring& commandLine, const wchar_t* key);

}  // namespace wl
