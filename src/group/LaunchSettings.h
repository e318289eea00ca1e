// What every worker launch of the process is given (SetServerAppConfig):
// the manager, which keeps it, implements this and installs itself while it
// exists.
#pragma once

#include <atomic>
#include <string>

namespace wl {

class LaunchSettings {
public:
    // The text placed on the command line of every worker launched from now
    // on. Any thread.
    virtual std::wstring GetServerAppConfig() const = 0;

    // The installed settings, or null. Any thread.
    static LaunchSettings* Current() { return current_.load(); }
    static void Install(LaunchSettings* settings) { current_.store(settings); }

protected:
    ~LaunchSettings() = default;

private:
    static inline std::atomic<LaunchSettings*> current_{nullptr};
};

}  // namespace wl
