// The results of one run: the table of figures beside their baselines, the
// cost curves and the wineserver counts, printed as text and written as
// JSON, Markdown and SVG.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "ServerTrace.h"

namespace pathbench {

// One figure: the library's cost beside a baseline's, as ours / baseline.
struct ResultRow {
    std::string key;      // stable name in the JSON
    int section = 0;      // 1 sync, 2 one-way, 3 pixels, 4 growth, 5 wineserver, 6 widths
    std::string measure;  // what was measured
    double ours = 0;      // a cost: microseconds, or requests for section 5
    std::string unit;
    std::string baselineName;  // empty: no baseline
    double baseline = 0;
    double target = 0;  // largest allowed ours / baseline; 0: no target
    std::string note;   // throughput, frames per second and the like
    std::string error;  // set when the measurement broke

    bool HasRatio() const { return !baselineName.empty() && baseline > 0 && error.empty(); }
    double Ratio() const { return HasRatio() ? ours / baseline : 0; }
    bool HasTarget() const { return target > 0 && HasRatio(); }
    bool Met() const { return HasTarget() && Ratio() <= target; }
};

struct CurveSeries {
    std::string name;
    std::vector<double> y;  // one per x; 0 where not measured
    bool baseline = false;
};

struct Curve {
    std::string key;  // the SVG is docs/bench-<key>.svg
    std::string title;
    std::string xLabel;
    std::string yLabel;
    bool logX = true;
    bool logY = true;
    std::vector<double> x;
    std::vector<std::string> xText;
    std::vector<CurveSeries> series;
    std::string verdict;  // how the costs grew against the work
};

class Report {
public:
    Report(const std::string& machine, bool smoke) : machine_(machine), smoke_(smoke) {}

    void Add(const ResultRow& row) { rows_.push_back(row); }
    void Add(const Curve& curve) { curves_.push_back(curve); }
    void SetTrace(const std::vector<TraceSection>& sections) { trace_ = sections; }
    void AddFailure(const std::string& what) { failures_.push_back(what); }

    const std::vector<std::string>& Failures() const { return failures_; }

    void Print(FILE* out) const;
    bool WriteJson(const std::wstring& path) const;
    bool WriteMarkdown(const std::wstring& path) const;
    // One SVG per curve, named bench-<key>.svg in `folder`.
    bool WriteSvgs(const std::wstring& folder) const;

private:
    std::string machine_;
    bool smoke_;
    std::string when_ = Timestamp();
    std::vector<ResultRow> rows_;
    std::vector<Curve> curves_;
    std::vector<TraceSection> trace_;
    std::vector<std::string> failures_;

    static std::string Timestamp();
};

// "41.2 us", "3.10 ms", "1.20 s".
std::string FormatUs(double us);
// "1.2 M/s", "350 k/s".
std::string FormatRate(double perSecond);
std::string FormatBytes(double bytes);

}  // namespace pathbench
