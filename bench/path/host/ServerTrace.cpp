/*
 * Turns a wineserver log into request counts per marked section. ParseServerTrace goes through the
 * log once, line by line: marker lines open and close a section, reply lines show which process a
 * thread belongs to, and request lines inside a section are charged to the host, the peer or the
 * rest. The thread table is also filled outside sections, because the threads seen in a section
 * usually started before it. A section reaches the caller only when its closing marker is found.
 */
#include "ServerTrace.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <unordered_map>

namespace pathbench {
namespace {

// Reads one line of any length; false at the end of the file.
bool ReadLine(FILE* file, std::string* line) {
    line->clear();
    char chunk[4096];
    while (fgets(chunk, sizeof chunk, file)) {
        // fgets stops after 4095 characters, so a longer line arrives in pieces. Without joining
        // them, the tail would be parsed as a line of its own.
        line->append(chunk);
        if (!line->empty() && line->back() == '\n') return true;
    }
    // A last line without a newline still counts as a line; the call after it returns false.
    return !line->empty();
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "%04x: name( ..." is a request, "%04x: name() = ..." its reply. Sets the
// thread id and the name; `*reply` tells which of the two it is.
bool ParseServerLine(const std::string& line, uint32_t* thread, std::string* name, bool* reply) {
    size_t i = 0;
    while (i < line.size() && IsHex(line[i])) ++i;
    // Four to eight hex digits are what %04x gives for a 32-bit id. The size test comes before the
    // reads of line[i] and line[i + 1].
    if (i < 4 || i > 8 || i + 1 >= line.size() || line[i] != ':' || line[i + 1] != ' ') return false;
    *thread = static_cast<uint32_t>(strtoul(line.substr(0, i).c_str(), nullptr, 16));
    size_t start = i + 2, end = start;
    while (end < line.size() && ((line[end] >= 'a' && line[end] <= 'z') || line[end] == '_' ||
                                 (line[end] >= '0' && line[end] <= '9')))
        ++end;
    if (end == start || end + 1 >= line.size() || line[end] != '(') return false;
    *name = line.substr(start, end - start);
    if (line[end + 1] == ' ') *reply = false;
    else if (line[end + 1] == ')') *reply = true;
    else return false;
    return true;
}

uint32_t HexField(const std::string& line, const char* key) {
    // The number ends at the first character that is not a hex digit, so "pid=0020, tid=0024"
    // gives 0x20 for "pid=". A missing key gives 0, which the caller treats as an unknown process.
    size_t at = line.find(key);
    if (at == std::string::npos) return 0;
    return static_cast<uint32_t>(strtoul(line.c_str() + at + strlen(key), nullptr, 16));
}

RequestCounts Sorted(const std::map<std::string, uint64_t>& counts) {
    // The map hands over its entries by name and the sort is stable, so equal counts stay
    // alphabetical: close 3, read 3, select 9 becomes select, close, read.
    RequestCounts sorted(counts.begin(), counts.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::pair<std::string, uint64_t>& a, const std::pair<std::string, uint64_t>& b) {
                         return a.second > b.second;
                     });
    return sorted;
}

}  // namespace

bool ParseServerTrace(const std::wstring& path, std::vector<TraceSection>* sections, std::string* error) {
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (!file) {
        *error = "cannot open the trace";
        return false;
    }
    std::unordered_map<uint32_t, uint32_t> processOf;  // thread id -> process id
    TraceSection current;
    bool inside = false;
    std::map<std::string, uint64_t> host, peer;
    std::string line, name;

    while (ReadLine(file, &line)) {
        size_t mark = line.find("PATHBENCH-");
        // Any line with the marker text is skipped as a request, even when its fields do not
        // parse.
        if (mark != std::string::npos) {
            char kind[8] = {}, label[64] = {};
            unsigned iterations = 0, hostPid = 0, peerPid = 0;
            // The widths 7 and 63 leave room for the terminating zero. The label ends at white
            // space, so section names must not contain any.
            if (sscanf(line.c_str() + mark, "PATHBENCH-%7[A-Z] %63s %u host=%x peer=%x", kind, label,
                       &iterations, &hostPid, &peerPid) == 5) {
                if (strcmp(kind, "BEGIN") == 0) {
                    // A new opening marker discards a section that was never closed.
                    current = TraceSection();
                    current.name = label;
                    current.iterations = iterations;
                    current.hostPid = hostPid;
                    current.peerPid = peerPid;
                    host.clear();
                    peer.clear();
                    inside = true;
                } else if (inside && current.name == label) {
                    current.host = Sorted(host);
                    current.peer = Sorted(peer);
                    sections->push_back(current);
                    inside = false;
                }
            }
            continue;
        }
        uint32_t thread = 0;
        bool reply = false;
        if (!ParseServerLine(line, &thread, &name, &reply)) continue;
        if (reply) {
            if (name == "init_first_thread") {
                // Assignment replaces an older entry, such as the parent's process noted when the
                // thread was created, or that of an ended thread whose id is used again.
                processOf[HexField(line, "tid=")] = HexField(line, "pid=");
            } else if (name == "new_thread") {
                // A process's later threads; a new process's first thread is
                // made by its parent but names its own process on start-up.
                auto creator = processOf.find(thread);
                // `thread` is the caller here and tid= the new thread: if 0024 belongs to process
                // 0020 and creates 0030, then 0030 maps to 0020 too.
                if (creator != processOf.end()) processOf[HexField(line, "tid=")] = creator->second;
            }
            continue;
        }
        if (!inside) continue;
        auto owner = processOf.find(thread);
        const uint32_t pid = owner == processOf.end() ? 0 : owner->second;
        // The test against 0 keeps threads of unknown origin from matching a marker that carries
        // process id 0; they go to the other requests.
        if (pid != 0 && pid == current.hostPid) {
            ++current.hostRequests;
            ++host[name];
        } else if (pid != 0 && pid == current.peerPid) {
            ++current.peerRequests;
            ++peer[name];
        } else {
            ++current.otherRequests;
        }
    }
    fclose(file);
    if (sections->empty()) {
        *error = "no marked sections in the trace";
        return false;
    }
    return true;
}

}  // namespace pathbench
