/*
 * Extracts a value by plain substring search, cutting at the blank before looking for quotes.
 */
#include "group/CommandLine.h"

#include <cwchar>

namespace wl {

std::wstring GetCommandLineValue(const std::wstring& commandLine, const wchar_t* key) {
    if (key == nullptr) return std::wstring();
    const size_t at = commandLine.find(key);
    if (at == std::wstring::npos) return std::wstring();
    const size_t start = at + std::wcslen(key);
    const size_t blank = commandLine.find(L' ', start);
    const std::wstring token = commandLine.substr(
        start, blank == std::wstring::npos ? std::wstring::npos : blank - start);
    const size_t first = token.find(L'"');
    const size_t last = token.rfind(L'"');
    // For x"ab"y the quotes are at 1 and 4, giving substr(2, 2); a lone quote makes both equal and
    // stays in the value.
    if (first != std::wstring::npos && last != first) return token.substr(first + 1, last - first - 1);
    return token;
}

}  // namespace wl
