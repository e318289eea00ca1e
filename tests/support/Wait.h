// Waiting in tests: for a condition, never for a guessed time. A wait
// returns an AssertionResult that, when the time runs out, names what it
// waited for, how long, and the last state it saw:
//
//   ASSERT_TRUE(WL_PUMP_UNTIL(channel->State(1) == ProcessState::Idle, 10000));
//   ASSERT_TRUE(WL_PUMP_UNTIL_EQ(1, log.Count(failed), 10000));
//       // "waited 10000 ms for log.Count(failed) == 1; last seen: 0"
//   ASSERT_TRUE(wltest::PumpUntil("the worker's hello", [&] { return Hello(session); }, 30000));
//
// A condition returns bool, or an AssertionResult whose failure message
// describes what it saw (Equals and AtLeast below make such results).
// Every wait checks the condition first, after every batch of messages, at
// least every 10 ms (conditions may watch other threads and processes), and
// once more at the deadline; it holds if any check holds.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>

namespace wltest {

namespace detail {

inline ::testing::AssertionResult Verdict(bool held) {
    return held ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();
}
inline ::testing::AssertionResult Verdict(const ::testing::AssertionResult& result) {
    return result;
}

// `pump`: run this thread's message loop while waiting; otherwise sleep.
::testing::AssertionResult Wait(const std::string& what,
                                const std::function<::testing::AssertionResult()>& check,
                                DWORD timeoutMs, bool pump);

}  // namespace detail

// Runs this thread's message loop until `done` holds or `timeoutMs` has passed.
template <typename Done>
::testing::AssertionResult PumpUntil(const std::string& what, Done&& done, DWORD timeoutMs) {
    return detail::Wait(what, [&] { return detail::Verdict(done()); }, timeoutMs, true);
}

// The same without a message loop: for threads that have none, and for
// tests in which nothing may be dispatched meanwhile.
template <typename Done>
::testing::AssertionResult PollUntil(const std::string& what, Done&& done, DWORD timeoutMs) {
    return detail::Wait(what, [&] { return detail::Verdict(done()); }, timeoutMs, false);
}

// Runs the message loop for `ms`: only for checks that something does not
// happen meanwhile, which no condition can tell.
void PumpFor(DWORD ms);

// Conditions that say what they saw.
template <typename Actual, typename Expected>
::testing::AssertionResult Equals(const Actual& actual, const Expected& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(actual);
}
template <typename Actual, typename Least>
::testing::AssertionResult AtLeast(const Actual& actual, const Least& least) {
    if (actual >= least) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(actual);
}

}  // namespace wltest

#define WL_PUMP_UNTIL(condition, timeoutMs) \
    ::wltest::PumpUntil(#condition, [&] { return static_cast<bool>(condition); }, (timeoutMs))
#define WL_POLL_UNTIL(condition, timeoutMs) \
    ::wltest::PollUntil(#condition, [&] { return static_cast<bool>(condition); }, (timeoutMs))
#define WL_PUMP_UNTIL_EQ(expected, actual, timeoutMs)                                        \
    ::wltest::PumpUntil(#actual " == " #expected,                                            \
                        [&] { return ::wltest::Equals((actual), (expected)); }, (timeoutMs))
#define WL_PUMP_UNTIL_GE(actual, least, timeoutMs)                                            \
    ::wltest::PumpUntil(#actual " >= " #least,                                                \
                        [&] { return ::wltest::AtLeast((actual), (least)); }, (timeoutMs))
#define WL_POLL_UNTIL_EQ(expected, actual, timeoutMs)                                        \
    ::wltest::PollUntil(#actual " == " #expected,                                            \
                        [&] { return ::wltest::Equals((actual), (expected)); }, (timeoutMs))
