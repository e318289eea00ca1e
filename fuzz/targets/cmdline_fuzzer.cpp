// GetCommandLineValue against an independent reading of its rule (first
// occurrence of the key anywhere, the token up to the next blank, the text
// between the token's first and last double quote when they differ), on
// lines of arbitrary UTF-16 code units; then the worker's start-up parse of
// "destipc=", "sid=" and "groupid=" (the numbers read as the CRT's _wtoi reads
// them), which must give back what a line laid out as the host's launch
// carries.
#include <climits>
#include <cstdint>
#include <cwchar>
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

// The three values the worker's start-up takes from its command line.
struct StartupValues {
    std::wstring hostName;
    int sid;
    uint32_t groupID;
};

StartupValues ParseStartup(const std::wstring& line) {
    StartupValues v;
    v.hostName = wl::GetCommandLineValue(line, L"destipc=");
    v.sid = ReferenceWtoi(wl::GetCommandLineValue(line, L"sid="));
    v.groupID = static_cast<uint32_t>(ReferenceWtoi(wl::GetCommandLineValue(line, L"groupid=")));
    return v;
}

std::wstring Safe(FuzzInput& in, size_t max, const wchar_t* alphabet) {
    std::wstring out;
    const size_t n = std::wcslen(alphabet);
    for (size_t count = in.U8() % (max + 1); count > 0; --count) out.push_back(alphabet[in.U8() % n]);
    return out;
}

bool HasKey(const std::wstring& text) {
    for (const wchar_t* key : {L"destipc=", L"sid=", L"groupid="})
        if (text.find(key) != std::wstring::npos) return true;
    return false;
}

// A line laid out as the host's launch lays it out:
//   "<exe>" [/load <module>] app="<app>" <config> destipc="<host>" sid=<sid> groupid=<group>
// must give back the host name, the sid and the group, as long as no field
// before them holds one of the keys (an earlier key wins, by design).
void CheckHostBuiltLine(FuzzInput& in) {
    const std::wstring exe = L"C:\\" + Safe(in, 40, L"abcdefgh \\._-0123");
    const std::wstring module = Safe(in, 12, L"abcdefgh._");
    const std::wstring app = Safe(in, 12, L"abcdefgh_ ");
    const std::wstring config = Safe(in, 60, L"abcdefgh=\" \t0123456789sidgroupestc");
    const std::wstring host = Safe(in, 35, L"abcdefghijklmnopqrstuvwxyz0123456789_");
    const int32_t group = in.I32();
    const int32_t sid = 16777216;
    if (HasKey(exe) || HasKey(module) || HasKey(app) || HasKey(config)) return;
    std::wstring line = L"\"" + exe + L"\"";
    if (!module.empty()) line += L" /load " + module;
    line += L" app=\"" + app + L"\" " + config + L" destipc=\"" + host + L"\" sid=" +
            std::to_wstring(sid) + L" groupid=" + std::to_wstring(group);
    const StartupValues v = ParseStartup(line);
    FUZZ_CHECK(v.hostName == host);
    FUZZ_CHECK(v.sid == sid);
    FUZZ_CHECK(v.groupID == static_cast<uint32_t>(group));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    static const wchar_t* const kKeys[] = {L"destipc=", L"sid=", L"groupid=", L"app=", L"\""};
    const uint8_t pick = in.U8();
    if (pick == 254) {
        CheckHostBuiltLine(in);
        return 0;
    }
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

    // The start-up parse of any line: values never hold a blank.
    const StartupValues v = ParseStartup(line);
    FUZZ_CHECK(v.hostName.size() <= line.size());
    FUZZ_CHECK(v.hostName.find(L' ') == std::wstring::npos);
    return 0;
}
