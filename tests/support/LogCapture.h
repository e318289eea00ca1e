#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace wltest {

// Collects the text of every OutputDebugStringA of this process from its
// construction on (through the debug-print exception that Wine raises).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const;
    // Lines equal to `text`.
    int Count(const std::string& text) const;
    // Lines that begin with `prefix`, in order.
    std::vector<std::string> Starting(const std::string& prefix) const;
    void Clear();
};

}  // namespace wltest
