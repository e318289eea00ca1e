// Started from a folder that holds only itself and the DLLs that its build
// deployed: it runs at all only if all three are there. Then the loaded
// library's version and each DLL's version resource must be the headers'.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <workerlink.h>

namespace {

// The path is taken from the module loaded in this process, so the resource that is read belongs
// to the DLL file really in use. The result is false if the DLL is not loaded, if its resource
// lacks either block, or if one number or the string differs from the headers.
bool CheckVersionResource(const wchar_t* dll) {
    wchar_t path[MAX_PATH];
    HMODULE module = GetModuleHandleW(dll);
    if (module == nullptr || GetModuleFileNameW(module, path, MAX_PATH) == 0) {
        std::printf("%ls is not loaded\n", dll);
        return false;
    }
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    std::vector<char> info(size);
    // Both pointers are set by VerQueryValue to places inside info, so they stay valid only as
    // long as that buffer does.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    char* product = nullptr;
    UINT productSize = 0;
    if (size == 0 || !GetFileVersionInfoW(path, 0, size, info.data()) ||
        !VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) ||
        fixedSize < sizeof(VS_FIXEDFILEINFO) ||
        !VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\ProductVersion",
                        reinterpret_cast<void**>(&product), &productSize)) {
        std::printf("%ls has no version resource\n", dll);
        return false;
    }
    // Two 16-bit parts share a DWORD: version 1.2.3 gives ms 0x00010002 and ls 0x00030000. The low
    // half of ls is the fourth part, so that must be 0 in the DLL.
    const DWORD ms = (WORKERLINK_VERSION_MAJOR << 16) | WORKERLINK_VERSION_MINOR;
    const DWORD ls = WORKERLINK_VERSION_PATCH << 16;
    const bool ok = fixed->dwFileVersionMS == ms && fixed->dwFileVersionLS == ls &&
                    fixed->dwProductVersionMS == ms && fixed->dwProductVersionLS == ls &&
                    std::strcmp(product, WORKERLINK_VERSION_STRING) == 0;
    std::printf("%ls: FileVersion %lu.%lu.%lu.%lu, ProductVersion \"%s\"%s\n", dll,
                fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xffff,
                fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xffff, product,
                ok ? "" : ", expected " WORKERLINK_VERSION_STRING);
    return ok;
}

}  // namespace

int main() {
    bool ok = true;
    const uint32_t loaded = GetWorkerlinkVersion();
    std::printf("GetWorkerlinkVersion() = 0x%06x, headers 0x%06x (%s)\n",
                static_cast<unsigned>(loaded), static_cast<unsigned>(WORKERLINK_VERSION),
                WORKERLINK_VERSION_STRING);
    ok = loaded == WORKERLINK_VERSION && ok;
    for (const wchar_t* dll : {L"workerlink.dll", L"TrelmIPC.dll", L"Vaskel32.dll"}) {
        // The call stands left of && so that a DLL is still checked and printed after an earlier
        // one has failed.
        ok = CheckVersionResource(dll) && ok;
    }
    std::printf("%s\n", ok ? "consumer: ok" : "consumer: FAILED");
    return ok ? 0 : 1;
}
