/*
 * Keeps the installed directory in one atomic pointer, without owning it.
 */
#include "channel/ChannelDirectory.h"

#include <atomic>

namespace wl {
namespace {

std::atomic<ChannelDirectory*> installed{nullptr};

}  // namespace

ChannelDirectory* ChannelDirectory::Current() {
    return installed.load(std::memory_order_acquire);
}

void ChannelDirectory::Install(ChannelDirectory* directory) {
    // Pairs with Current's acquire load: readers see the directory's earlier writes.
    installed.store(directory, std::memory_order_release);
}

}  // namespace wl
