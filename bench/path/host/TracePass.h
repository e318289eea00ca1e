// The short pass for a WINEDEBUG=+server,+debugstr log: each stretch
// between markers (TraceMarks.h) is counted by a later measured run
// (bench_path_host --server-trace=LOG).
#pragma once

#include <string>

namespace pathbench {

// True when every stretch ran; *error says what broke otherwise.
bool RunTracePass(const std::wstring& workerExe, std::string* error);

}  // namespace pathbench
