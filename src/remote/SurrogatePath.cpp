#include "remote/SurrogatePath.h"

#include <vector>

#include "common/DebugLog.h"

namespace wl {
namespace remote {
namespace {

std::wstring ModuleFolder(HMODULE module) {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), DWORD(path.size()));
        if (n == 0) return std::wstring();
        if (n < path.size()) {
            std::wstring full(path.data(), n);
            const size_t slash = full.find_last_of(L"\\/");
            return slash == std::wstring::npos ? std::wstring() : full.substr(0, slash + 1);
        }
        path.resize(path.size() * 2);
    }
}

std::vector<std::wstring> Split(const std::wstring& path) {
    std::vector<std::wstring> parts;
    std::wstring part;
    for (wchar_t c : path) {
        if (c == L'\\' || c == L'/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace

std::wstring RelativePath(const std::wstring& from, const std::wstring& target) {
    const std::vector<std::wstring> a = Split(from);
    const std::vector<std::wstring> b = Split(target);
    if (a.empty() || b.empty() || !SameName(a[0], b[0])) return std::wstring();
    size_t common = 0;
    while (common < a.size() && common < b.size() && SameName(a[common], b[common])) ++common;
    std::wstring result;
    for (size_t i = common; i < a.size(); ++i) result += L"..\\";
    for (size_t i = common; i < b.size(); ++i) {
        result += b[i];
        if (i + 1 < b.size()) result += L'\\';
    }
    return result;
}

HRESULT FindSurrogate(uint32_t bits, std::wstring& exeName) {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&FindSurrogate), &self);
    const std::wstring library = ModuleFolder(self);
    const std::wstring host = ModuleFolder(nullptr);
    const uint32_t own = uint32_t(sizeof(void*) * 8);
    const wchar_t* sub = bits == own ? L"" : (bits == 32 ? L"x86\\" : L"x64\\");
    const std::wstring path = library + sub + L"wl_surrogate.exe";
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (library.empty() || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        DebugLog("remote: no %u-bit surrogate: %ls not found", bits, path.c_str());
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    exeName = RelativePath(host, path);
    if (exeName.empty()) {
        DebugLog("remote: the surrogate %ls cannot be named from the host's folder %ls",
                 path.c_str(), host.c_str());
        return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
    }
    return S_OK;
}

}  // namespace remote
}  // namespace wl
