// The system thread pool for worker launches, and taking back what it still
// holds when the library is unloaded.
//
// A queued launch calls into this library. Unloaded by FreeLibrary while one
// is queued or running, the library would leave the pool calling code that
// is no longer mapped. Launches therefore go to the pool through one cleanup
// group: at unload the ones not yet started are cancelled (that needs no new
// pool thread, so nothing waits for the loader lock held meanwhile) and the
// ones running are waited for, for a bounded time.
#pragma once

namespace wl {

struct LaunchRecord;

namespace LaunchPool {

// Hands `record` to the system thread pool, where LaunchWorkItem runs it and
// frees it. False when the pool refuses it; the record is then still the
// caller's.
bool Submit(LaunchRecord* record);

// At unload by FreeLibrary, after the channels are gone (so that a launch
// still running ends the process it makes): lets the launches creating their
// process finish (a few seconds at most), then cancels the ones not yet
// started, dropping their records. Not at process exit,
// when the pool's threads are gone. Later submits are refused.
void Drain();

}  // namespace LaunchPool
}  // namespace wl
