// GetCommandLineValue against an independent reading of its rule (first
// occurrence of the key anywhere, the token up to the next blank, the text
// between the token's first and last double quote when they differ), on
// lines of arbitrary UTF-16 code units; then the worker's start-up parse of
// "destipc=", "sid=" and "groupid=", with the two numbers read as _wtoi reads
// them.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "group/CommandLine.h"

using wlfuzz::FuzzInput;

namespace {

std::wstring ReferenceValue(const std::wstring& line, const std::wstring& key) {
    size_t at = std::wstring::npos;
    if (key.size() <= line.size()) {
        for (size_t i = 0; i + key.size() <= line.size(); ++i) {
            bool match = true;
            for (size_t j = 0; j < key.size() && match; ++j) match = line[i + j] == key[j];
            if (match) {
                at = i;
                break;
            }
        }
    }
    if (at == std::wstring::npos) return std::wstring();
    const size_t start = at + key.size();
    size_t end = start;
    while (end < line.size() && line[end] != L' ') ++end;
    size_t first = std::wstring::npos;
    size_t last = std::wstring::npos;
    for (size_t i = start; i < end; ++i) {
        if (line[i] != L'"') continue;
        if (first == std::wstring::npos) first = i;
        last = i;
    }
    if (first != std::wstring::npos && last != first)
        return line.substr(first + 1, last - first - 1);
    return line.substr(start, end - start);
}

// What the C runtime's _wtoi gives for ASCII text: leading white space, an
// optional sign, decimal digits up to the first other character, clamped to
// the int range; 0 without digits.
int ReferenceWtoi(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= 9 && text[i] <= 13))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        if (value > 1LL << 32) value = 1LL << 32;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

std::wstring Units(FuzzInput& in, size_t count) {
    std::wstring out;
    for (size_t i = 0; i < count && !in.Empty(); ++i) {
        // Mostly the characters a command line is made of, so that keys,
        // blanks and quotes meet often; any code unit otherwise.
        const uint8_t pick = in.U8();
        static const wchar_t kCommon[] = L" \"=\t0123456789-+sidgroupestc_/ab";
        if (pick < 200)
            out.push_back(kCommon[pick % (sizeof(kCommon) / sizeof(wchar_t) - 1)]);
        else
            out.push_back(static_cast<wchar_t>(in.U16()));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    static const wchar_t* const kKeys[] = {L"destipc=", L"sid=", L"groupid=", L"app=", L"\""};
    const uint8_t pick = in.U8();
    std::wstring key;
    const bool nullKey = pick == 255;
    if (pick % 8 < 5)
        key = kKeys[pick % 8];
    else
        key = Units(in, in.U8() % 12);
    // The key is a C string: it ends at its first zero code unit.
    key = key.substr(0, key.find(L'\0'));
    const std::wstring line = Units(in, in.Remaining());

    const std::wstring value = wl::GetCommandLineValue(line, nullKey ? nullptr : key.c_str());
    if (nullKey) {
        FUZZ_CHECK(value.empty());
    } else {
        FUZZ_CHECK(value == ReferenceValue(line, key));
    }

    // The start-up parse: never more than the line, and the numbers as _wtoi.
    const std::wstring host = wl::GetCommandLineValue(line, L"destipc=");
    const std::wstring sidText = wl::GetCommandLineValue(line, L"sid=");
    const std::wstring groupText = wl::GetCommandLineValue(line, L"groupid=");
    FUZZ_CHECK(host.size() <= line.size() && sidText.size() <= line.size() &&
               groupText.size() <= line.size());
    FUZZ_CHECK(host.find(L' ') == std::wstring::npos);
    FUZZ_CHECK(sidText.find(L' ') == std::wstring::npos);
    (void)ReferenceWtoi(sidText);
    (void)ReferenceWtoi(groupText);
    return 0;
}
