// bench_path_host: the library's whole path, host to worker and back,
// through the exported API only, measured beside raw baselines in the same
// run. Prints one table and writes it as JSON (and Markdown and SVG plots);
// with --trace-pass it runs the short marked pass whose wineserver requests
// a later run counts (--server-trace). scripts/bench-path.sh runs both.
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "MachineLoad.h"
#include "PathRun.h"
#include "Report.h"
#include "TracePass.h"

namespace pathbench {
namespace {

const char kUsage[] =
    "usage: bench_path_host [--smoke] [--json=FILE] [--markdown=FILE] [--tsv=FILE] [--svg-dir=FOLDER]\n"
    "                       [--server-trace=LOG] [--machine=TEXT] [--only=PART,...]\n"
    "                       [--load=idle|pinned|busy] [--peer-worker=PATH]\n"
    "                       [--delivery=window|listener]\n"
    "       bench_path_host --trace-pass\n"
    "PART: sync, oneway, pixels, size, sessions, groups, widths (needs --peer-worker: the\n"
    "bench_path_worker.exe of the other width, relative to this folder)\n"
    "--load: the machine as it is, pinned to two processors, or beside one busy loop per\n"
    "processor (every baseline is measured under the same load)\n"
    "--delivery: the callbacks on the window threads (the default) or, host and workers,\n"
    "on the channels' listener threads (SetChannelDelivery)\n";

struct Options {
    RunOptions run;
    bool tracePass = false;
    std::wstring json;
    std::wstring markdown;
    std::wstring tsv;
    std::wstring svgFolder;
    std::string machine;
    bench::MachineMode load = bench::MachineMode::kIdle;
};

// Keeps ASCII and puts one question mark in place of any other UTF-16 unit, so a character outside
// the basic plane becomes two of them.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

std::wstring SelfFolder() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A length equal to the buffer size means that the path was cut off, so that case falls back
    // to the current folder as a failed call does.
    if (length == 0 || length >= MAX_PATH) return L".";
    std::wstring p(path, length);
    // The result has no trailing backslash; callers add their own.
    return p.substr(0, p.find_last_of(L'\\'));
}

std::string DefaultMachine() {
    const char* cpu = getenv("PROCESSOR_IDENTIFIER");
    const char* cores = getenv("NUMBER_OF_PROCESSORS");
    return std::string(cpu ? cpu : "unknown processor") + ", " + (cores ? cores : "?") + " processors";
}

bool TakeValue(const std::wstring& arg, const wchar_t* name, std::wstring* value) {
    // The equals sign is part of the prefix, so "--json" alone does not match and ends up as an
    // unknown option. "--json=" does match and gives an empty value, which Write treats as no file
    // wanted.
    const std::wstring prefix = std::wstring(name) + L"=";
    if (arg.compare(0, prefix.size(), prefix) != 0) return false;
    *value = arg.substr(prefix.size());
    return true;
}

// Fills *o from the command line and stops at the first argument it cannot use, after naming it on
// stderr. The file and folder options are stored by TakeValue inside the condition itself, which
// is why that branch has an empty body.
bool ParseOptions(Options* o) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return false;
    bool ok = true;
    for (int i = 1; i < argc && ok; ++i) {
        const std::wstring arg = argv[i];
        std::wstring value;
        if (arg == L"--smoke") {
            o->run.smoke = true;
        } else if (arg == L"--trace-pass") {
            o->tracePass = true;
        } else if (TakeValue(arg, L"--json", &o->json) || TakeValue(arg, L"--markdown", &o->markdown) ||
                   TakeValue(arg, L"--tsv", &o->tsv) ||
                   TakeValue(arg, L"--svg-dir", &o->svgFolder) ||
                   TakeValue(arg, L"--server-trace", &o->run.serverTrace) ||
                   TakeValue(arg, L"--peer-worker", &o->run.peerWorker)) {
        } else if (TakeValue(arg, L"--machine", &value)) {
            o->machine = Narrow(value);
        } else if (TakeValue(arg, L"--delivery", &value)) {
            ok = value == L"window" || value == L"listener";
            o->run.listener = value == L"listener";
            if (!ok) fprintf(stderr, "bench_path_host: unknown delivery %ls\n", value.c_str());
        } else if (TakeValue(arg, L"--load", &value)) {
            ok = bench::ParseMachineMode(value, &o->load);
            if (!ok) fprintf(stderr, "bench_path_host: unknown load %ls\n", value.c_str());
        } else if (TakeValue(arg, L"--only", &value)) {
            // The added comma ends the last name like the others, and empty names are skipped:
            // "sync,,size" gives sync and size. Names are not checked here. If nothing is left,
            // the set stays empty, and PathRun takes that as a wish for all parts.
            std::string parts = Narrow(value) + ",";
            for (size_t at = 0, comma; (comma = parts.find(',', at)) != std::string::npos; at = comma + 1)
                if (comma > at) o->run.only.insert(parts.substr(at, comma - at));
        } else {
            fprintf(stderr, "bench_path_host: unknown option %ls\n", arg.c_str());
            ok = false;
        }
    }
    LocalFree(argv);
    // Filled in last, so that an explicit --machine text wins over the environment's description.
    if (o->machine.empty()) o->machine = DefaultMachine();
    return ok;
}

// A file that cannot be written is reported on stderr but does not change the exit code. The table
// is flushed first, so it is out before such messages.
void Write(const Report& report, const Options& o) {
    report.Print(stdout);
    fflush(stdout);
    if (!o.json.empty() && !report.WriteJson(o.json))
        fprintf(stderr, "bench_path_host: cannot write %ls\n", o.json.c_str());
    if (!o.markdown.empty() && !report.WriteMarkdown(o.markdown))
        fprintf(stderr, "bench_path_host: cannot write %ls\n", o.markdown.c_str());
    if (!o.tsv.empty() && !report.WriteTsv(o.tsv))
        fprintf(stderr, "bench_path_host: cannot write %ls\n", o.tsv.c_str());
    if (!o.svgFolder.empty() && !report.WriteSvgs(o.svgFolder))
        fprintf(stderr, "bench_path_host: cannot write the plots into %ls\n", o.svgFolder.c_str());
}

}  // namespace
}  // namespace pathbench

// Exit codes: 0 for a run without failures, 1 for a failed pass, load or measurement, 2 for a bad
// command line.
int main() {
    using namespace pathbench;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    int busyExit = 0;
    // This comes before ParseOptions because a process started as a busy loop has arguments of its
    // own, and ParseOptions refuses what it does not know.
    if (argv && bench::RunBusyLoopsIfAsked(argc, argv, &busyExit)) return busyExit;
    LocalFree(argv);
    Options options;
    if (!ParseOptions(&options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    const std::wstring workerExe = SelfFolder() + L"\\bench_path_worker.exe";
    // The trace pass returns before any load is applied or a report is made, so --load has no
    // effect on it.
    if (options.tracePass) {
        std::string error;
        if (!RunTracePass(workerExe, &error)) {
            fprintf(stderr, "bench_path_host: trace pass: %s\n", error.c_str());
            return 1;
        }
        printf("trace pass done\n");
        return 0;
    }
    // Declared outside the block of the run, so the load stays in place until the measurements and
    // the report are finished.
    bench::MachineLoad load;
    if (!load.Apply(options.load, bench::SelfPath())) {
        fprintf(stderr, "bench_path_host: cannot set up the %s load\n", bench::MachineModeName(options.load));
        return 1;
    }
    Report report(options.machine + "; measured on " + load.Describe() +
                      (options.run.listener ? "; callbacks on the listener threads" : ""),
                  options.run.smoke);
    bool ok;
    {
        // Ends the sessions and the channel (and so the workers) before the
        // report goes out.
        PathRun run(options.run, &report, workerExe);
        ok = run.Run();
    }
    // Written even when the run failed, so the figures that were obtained and the list of failures
    // still come out.
    Write(report, options);
    return ok ? 0 : 1;
}
