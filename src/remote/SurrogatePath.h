// Where the surrogate of a width lives: beside workerlink.dll for the
// caller's own width, in x86\ (32-bit) or x64\ (64-bit) beside it for the
// other, as docs/guide.md lays out a mixed install.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace wl {
namespace remote {

// The surrogate for `bits`, as a host stub names it (relative to the host's
// executable folder). S_OK, or HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) with
// a log line naming the path looked for, or ERROR_BAD_PATHNAME when the
// library's folder cannot be reached from the executable's.
HRESULT FindSurrogate(uint32_t bits, std::wstring& exeName);

// `target` relative to the folder `from` (both absolute, with a trailing
// backslash for folders); empty when they lie on different drives or roots.
std::wstring RelativePath(const std::wstring& from, const std::wstring& target);

}  // namespace remote
}  // namespace wl
