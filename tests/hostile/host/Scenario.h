// Steps shared by the hostile tests.
#pragma once

#include <gtest/gtest.h>

#include "host/HostHarness.h"
#include "host/ResourceProbe.h"

namespace hostile {

// What may come and go without a leak: the system thread pool keeps a few
// threads (with their handles) for a while after a launch; the heaps keep
// committed memory after a flood of large packets, which the live bytes in
// them do not show.
constexpr int kHandleSlack = 4;
constexpr int kThreadSlack = 2;
constexpr size_t kHeapSlack = 256u << 10;
constexpr size_t kPrivateSlack = 16u << 20;
// What TrelmIPC's packet pool may keep for reuse: 32 MiB of blocks of 128
// KiB and more, and its lists of smaller ones (256 x 1 KiB, 64 x 16 KiB,
// 32 x 72 KiB), with their headers. Blocks kept there are not a leak; the
// heap must be flat without them, and they must stay within this.
constexpr size_t kPacketPoolBound =
    (32u << 20) + (256u + 64u * 16u + 32u * 72u) * 1024u + (1u << 20);

// Lets timers, disconnect notices and pool threads settle, then measures.
Resources SettledResources();

// Growth from `before` to `after` within the slack above.
::testing::AssertionResult Flat(const Resources& before, const Resources& after);
// Flat against `before` within a few seconds: memory that a flood leaves in
// the transport's pools is given back a little later. Stores the last
// measurement in `after`.
::testing::AssertionResult FlatSoon(const Resources& before, Resources* after);

}  // namespace hostile
