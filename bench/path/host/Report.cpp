/*
 * Turns the results of one run into a console table, JSON, tab-separated values, Markdown and one
 * SVG plot per curve. Every writer reads the same rows, curves and trace sections and changes none
 * of them, so they can be called in any order once the report is filled. Small helpers format the
 * values, and they share two conventions: a row with an error shows no value of its own, and a
 * curve point of 0 or less counts as not measured. The writers that open a file return false when
 * it cannot be opened or closed properly; Print writes to a stream that stays the caller's.
 */
#include "Report.h"

#include <windows.h>

#include <math.h>
#include <stdarg.h>

#include <algorithm>

#include "SvgPlot.h"

namespace pathbench {
namespace {

// printf into a string. The result is cut at 1023 characters, so it is meant for single cells;
// longer text is written straight to the file or built up with +=.
std::string Format(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string Value(double value, const std::string& unit) {
    if (unit == "us") return FormatUs(value);
    if (unit == "req") return Format(value < 10 ? "%.2f req" : "%.1f req", value);
    if (unit == "x") return Format("%.2fx", value);
    return Format("%.3g %s", value, unit.c_str());
}

// An error comes before the target, so a row that broke is never shown as met or missed. A row
// without a target gets an empty cell.
std::string Verdict(const ResultRow& row) {
    if (!row.error.empty()) return "FAILED";
    if (!row.HasTarget()) return "";
    return row.Met() ? "met" : "MISSED";
}

// The target is the largest ratio allowed, hence the "<=". A target of 0 means that none was set.
std::string TargetText(const ResultRow& row) { return row.target > 0 ? Format("<= %.2f", row.target) : ""; }

// The baseline is in the same unit as the row's own value, so both go through Value with row.unit.
std::string BaselineText(const ResultRow& row) {
    if (row.baselineName.empty()) return "";
    return row.baselineName + " " + Value(row.baseline, row.unit);
}

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
            // count as less than 0x20 and be escaped by mistake.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += Format("\\u%04x", c);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Json(double value) {
    // JSON has no way to write a NaN or an infinity, so both become null. Only a NaN differs from
    // itself, which is what the first test uses.
    if (!(value == value) || isinf(value)) return "null";
    return Format("%.6g", value);
}

// Lists the first `most` entries in the order they are stored, each as an average: 250 requests in
// 100 iterations print as 2.50. It divides by `iterations`, so callers skip sections where that is
// 0.
std::string CountsText(const RequestCounts& counts, uint32_t iterations, size_t most) {
    std::string text;
    for (size_t i = 0; i < counts.size() && i < most; ++i) {
        if (!text.empty()) text += ", ";
        text += Format("%s %.2f", counts[i].first.c_str(), double(counts[i].second) / iterations);
    }
    return text;
}

// A point of 0 or less stands for "no figure" and is shown as a dash.
std::string SeriesCell(double v, const std::string& unit) { return v > 0 ? Value(v, unit) : "-"; }

// The unit is taken from the axis label: one that begins with "microseconds" gives "us", and the
// values then go through FormatUs. Changing the label's wording changes how the tables look.
std::string CurveUnit(const Curve& curve) { return curve.yLabel.find("microseconds") == 0 ? "us" : ""; }

// Binary mode keeps each "\n" as a single byte instead of turning it into CR LF. An existing file
// is emptied.
FILE* OpenForWriting(const std::wstring& path) { return _wfopen(path.c_str(), L"wb"); }

}  // namespace

// Picks the unit by size and drops decimals as the number grows, which keeps about three digits:
// 1234 gives "1.23 ms", 250 gives "250 us" and 45.67 gives "45.7 us".
std::string FormatUs(double us) {
    if (us >= 1e6) return Format("%.2f s", us / 1e6);
    if (us >= 1e3) return Format("%.2f ms", us / 1e3);
    if (us >= 100) return Format("%.0f us", us);
    if (us >= 10) return Format("%.1f us", us);
    return Format("%.2f us", us);
}

std::string FormatRate(double perSecond) {
    if (perSecond >= 1e6) return Format("%.2f M/s", perSecond / 1e6);
    if (perSecond >= 1e3) return Format("%.1f k/s", perSecond / 1e3);
    return Format("%.1f /s", perSecond);
}

// Whole numbers only, in steps of 1024: 65536 gives "64 KiB". A size between two whole units is
// rounded.
std::string FormatBytes(double bytes) {
    if (bytes >= 1024.0 * 1024) return Format("%.0f MiB", bytes / (1024.0 * 1024));
    if (bytes >= 1024) return Format("%.0f KiB", bytes / 1024);
    return Format("%.0f B", bytes);
}

std::string Report::Timestamp() {
    SYSTEMTIME t;
    // This is UTC, which is what the Z at the end of the text stands for.
    GetSystemTime(&t);
    return Format("%04u-%02u-%02uT%02u:%02u:%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
}

void Report::Print(FILE* out) const {
    fprintf(out, "workerlink: the whole path through the exported API, one run%s (%s)\n",
            smoke_ ? " (smoke: tiny counts, figures mean nothing)" : "", when_.c_str());
    fprintf(out, "machine: %s\n", machine_.c_str());
    fprintf(out, "ratio = workerlink's cost / the baseline's cost; target = the largest ratio allowed\n\n");
    // The column widths here are repeated in the format for the rows below. Change both together,
    // or the headings no longer stand over their columns.
    fprintf(out, "%-2s  %-44s %-12s %-34s %7s  %-8s %s\n", "#", "measure", "workerlink", "baseline",
            "ratio", "target", "");
    for (const ResultRow& row : rows_) {
        // A failed row shows a dash in place of its value, and its error is printed at the end of
        // the line where the note would be.
        std::string ours = row.error.empty() ? Value(row.ours, row.unit) : "-";
        std::string ratio = row.HasRatio() ? Format("%.2f", row.Ratio()) : "";
        fprintf(out, "%-2d  %-44s %-12s %-34s %7s  %-8s %-6s %s\n", row.section, row.measure.c_str(),
                ours.c_str(), BaselineText(row).c_str(), ratio.c_str(), TargetText(row).c_str(),
                Verdict(row).c_str(), row.error.empty() ? row.note.c_str() : row.error.c_str());
    }
    for (const Curve& curve : curves_) {
        const std::string unit = CurveUnit(curve);
        fprintf(out, "\n4   %s (%s; docs/bench-%s.svg)\n    %-12s", curve.title.c_str(), curve.yLabel.c_str(),
                curve.key.c_str(), curve.xLabel.c_str());
        // Each column is as wide as its series name but at least 12 characters, and the widths are
        // kept for the rows below. The cast is needed because "%*s" takes its width as an int.
        std::vector<int> widths;
        for (const CurveSeries& s : curve.series) {
            widths.push_back(std::max<int>(12, static_cast<int>(s.name.size())));
            fprintf(out, "  %*s", widths.back(), s.name.c_str());
        }
        fprintf(out, "\n");
        for (size_t i = 0; i < curve.x.size(); ++i) {
            // Every x needs a matching entry in xText, which is read by the same index without a
            // check.
            fprintf(out, "    %-12s", curve.xText[i].c_str());
            for (size_t c = 0; c < curve.series.size(); ++c) {
                const CurveSeries& s = curve.series[c];
                // A series may be shorter than x. The missing points are passed on as 0, which
                // SeriesCell prints as a dash.
                fprintf(out, "  %*s", widths[c], SeriesCell(i < s.y.size() ? s.y[i] : 0, unit).c_str());
            }
            fprintf(out, "\n");
        }
        fprintf(out, "    %s\n", curve.verdict.c_str());
    }
    if (!trace_.empty()) {
        fprintf(out, "\n5   wineserver requests per iteration, by process (WINEDEBUG=+server pass)\n");
        for (const TraceSection& s : trace_) {
            // Sections without iterations are left out because every figure below is divided by
            // that number. The one called "markers" is not listed in the tables either.
            if (s.iterations == 0 || s.name == "markers") continue;
            fprintf(out, "    %-16s x%-6u total %6.2f | host %6.2f: %s\n", s.name.c_str(), s.iterations,
                    s.PerIteration(), double(s.hostRequests) / s.iterations,
                    CountsText(s.host, s.iterations, 6).c_str());
            // The empty fields have the widths of the name, the iteration count and the total in
            // the line above (16, 7 and 12 characters), so the two bars line up.
            fprintf(out, "    %-16s %-7s %12s | peer %6.2f: %s\n", "", "", "", double(s.peerRequests) / s.iterations,
                    CountsText(s.peer, s.iterations, 6).c_str());
        }
    }
    // Printed last, after all tables, so the failures stand at the end of the output.
    for (const std::string& f : failures_) fprintf(out, "FAILED: %s\n", f.c_str());
}

bool Report::WriteJson(const std::wstring& path) const {
    FILE* out = OpenForWriting(path);
    if (!out) return false;
    // The strings returned by Json live until the fprintf call is complete, so their c_str()
    // pointers can be passed directly.
    fprintf(out, "{\n  \"benchmark\": \"workerlink-path\",\n  \"when\": %s,\n  \"machine\": %s,\n  \"smoke\": %s,\n",
            Json(when_).c_str(), Json(machine_).c_str(), smoke_ ? "true" : "false");
    fprintf(out, "  \"rows\": [\n");
    for (size_t i = 0; i < rows_.size(); ++i) {
        const ResultRow& r = rows_[i];
        // All the optional fields are passed as strings, so that a missing one can be a bare null.
        // The value is null when the row failed, name and figure of the baseline when it has no
        // name, and "met" when there is no target. The comma is left out after the last row, as
        // JSON allows none there.
        fprintf(out,
                "    {\"key\": %s, \"section\": %d, \"measure\": %s, \"value\": %s, \"unit\": %s, "
                "\"baseline_name\": %s, \"baseline\": %s, \"ratio\": %s, \"target\": %s, \"met\": %s, "
                "\"note\": %s, \"error\": %s}%s\n",
                Json(r.key).c_str(), r.section, Json(r.measure).c_str(),
                r.error.empty() ? Json(r.ours).c_str() : "null", Json(r.unit).c_str(),
                r.baselineName.empty() ? "null" : Json(r.baselineName).c_str(),
                r.baselineName.empty() ? "null" : Json(r.baseline).c_str(),
                r.HasRatio() ? Json(r.Ratio()).c_str() : "null", r.target > 0 ? Json(r.target).c_str() : "null",
                r.HasTarget() ? (r.Met() ? "true" : "false") : "null", Json(r.note).c_str(),
                r.error.empty() ? "null" : Json(r.error).c_str(), i + 1 < rows_.size() ? "," : "");
    }
    fprintf(out, "  ],\n  \"curves\": [\n");
    for (size_t c = 0; c < curves_.size(); ++c) {
        const Curve& curve = curves_[c];
        fprintf(out, "    {\"key\": %s, \"title\": %s, \"x_label\": %s, \"y_label\": %s, \"x\": [",
                Json(curve.key).c_str(), Json(curve.title).c_str(), Json(curve.xLabel).c_str(),
                Json(curve.yLabel).c_str());
        for (size_t i = 0; i < curve.x.size(); ++i) fprintf(out, "%s%s", i ? ", " : "", Json(curve.x[i]).c_str());
        fprintf(out, "],\n     \"series\": [\n");
        for (size_t s = 0; s < curve.series.size(); ++s) {
            const CurveSeries& series = curve.series[s];
            fprintf(out, "       {\"name\": %s, \"baseline\": %s, \"y\": [", Json(series.name).c_str(),
                    series.baseline ? "true" : "false");
            // Points without a figure become null instead of 0, so the list keeps one entry per
            // point and a reader does not take them for real times.
            for (size_t i = 0; i < series.y.size(); ++i)
                fprintf(out, "%s%s", i ? ", " : "", series.y[i] > 0 ? Json(series.y[i]).c_str() : "null");
            fprintf(out, "]}%s\n", s + 1 < curve.series.size() ? "," : "");
        }
        fprintf(out, "     ],\n     \"verdict\": %s}%s\n", Json(curve.verdict).c_str(),
                c + 1 < curves_.size() ? "," : "");
    }
    fprintf(out, "  ],\n  \"wineserver\": [\n");
    for (size_t t = 0; t < trace_.size(); ++t) {
        const TraceSection& s = trace_[t];
        // All sections are written here, also those that the printed tables skip, with the raw
        // counts beside the average per iteration.
        fprintf(out,
                "    {\"name\": %s, \"iterations\": %u, \"per_iteration\": %s, \"host_requests\": %llu, "
                "\"peer_requests\": %llu, \"other_requests\": %llu,\n     \"host\": {",
                Json(s.name).c_str(), s.iterations, Json(s.PerIteration()).c_str(),
                static_cast<unsigned long long>(s.hostRequests), static_cast<unsigned long long>(s.peerRequests),
                static_cast<unsigned long long>(s.otherRequests));
        // The full list of requests, without the limit that CountsText applies in the tables.
        for (size_t i = 0; i < s.host.size(); ++i)
            fprintf(out, "%s%s: %llu", i ? ", " : "", Json(s.host[i].first).c_str(),
                    static_cast<unsigned long long>(s.host[i].second));
        fprintf(out, "},\n     \"peer\": {");
        for (size_t i = 0; i < s.peer.size(); ++i)
            fprintf(out, "%s%s: %llu", i ? ", " : "", Json(s.peer[i].first).c_str(),
                    static_cast<unsigned long long>(s.peer[i].second));
        fprintf(out, "}}%s\n", t + 1 < trace_.size() ? "," : "");
    }
    fprintf(out, "  ],\n  \"failures\": [");
    for (size_t i = 0; i < failures_.size(); ++i) fprintf(out, "%s%s", i ? ", " : "", Json(failures_[i]).c_str());
    fprintf(out, "]\n}\n");
    // fclose writes out what is still buffered, so a full disk may show only here; its result
    // decides what is returned.
    return fclose(out) == 0;
}

// Every line has the eight columns of the heading, with a dash where there is no figure. Text goes
// in as it stands, so keys and measures must not hold tabs or line ends.
bool Report::WriteTsv(const std::wstring& path) const {
    FILE* out = OpenForWriting(path);
    if (!out) return false;
    fprintf(out, "key\tours\tunit\tbaseline\tratio\ttarget\tverdict\tmeasure\n");
    for (const ResultRow& row : rows_) {
        fprintf(out, "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", row.key.c_str(),
                row.error.empty() ? Format("%.6g", row.ours).c_str() : "-", row.unit.c_str(),
                row.HasRatio() ? Format("%.6g", row.baseline).c_str() : "-",
                row.HasRatio() ? Format("%.2f", row.Ratio()).c_str() : "-",
                row.HasTarget() ? Format("%.2f", row.target).c_str() : "-",
                row.HasTarget() ? Verdict(row).c_str() : "-", row.measure.c_str());
    }
    for (const Curve& curve : curves_) {
        for (const CurveSeries& s : curve.series) {
            // front() and back() below need at least one point.
            if (s.y.empty()) continue;
            // A curve gives two lines per series, one for its first point and one for its last.
            // The unit column holds "first" or "last" instead of a unit.
            fprintf(out, "curve_%s_%s\t%.4g\tfirst\t-\t-\t-\t-\t%s: %s, at %s\n", curve.key.c_str(),
                    s.name.c_str(), s.y.front(), curve.title.c_str(), s.name.c_str(),
                    curve.xText.empty() ? "" : curve.xText.front().c_str());
            // The first point serves as the baseline of the last, so the ratio tells how much the
            // curve rose: from 10 to 25 it is 2.50. When the first point is 0 there is no ratio,
            // only a dash.
            fprintf(out, "curve_%s_%s_last\t%.4g\tlast\t%.4g\t%s\t-\t-\t%s: %s, at %s\n",
                    curve.key.c_str(), s.name.c_str(), s.y.back(), s.y.front(),
                    s.y.front() > 0 ? Format("%.2f", s.y.back() / s.y.front()).c_str() : "-",
                    curve.title.c_str(), s.name.c_str(),
                    curve.xText.empty() ? "" : curve.xText.back().c_str());
        }
    }
    return fclose(out) == 0;
}

bool Report::WriteMarkdown(const std::wstring& path) const {
    FILE* out = OpenForWriting(path);
    if (!out) return false;
    fprintf(out, "Run of %s on: %s\n\n", when_.c_str(), machine_.c_str());
    fprintf(out, "| # | measure | workerlink | baseline | ratio | target | |\n|---|---|---|---|---|---|---|\n");
    for (const ResultRow& row : rows_) {
        std::string ours = row.error.empty() ? Value(row.ours, row.unit) : "-";
        // An error takes the place of the note. Whichever is set goes into the measure's cell,
        // below the name after an HTML line break.
        std::string note = row.error.empty() ? row.note : row.error;
        fprintf(out, "| %d | %s%s%s | %s | %s | %s | %s | %s |\n", row.section, row.measure.c_str(),
                note.empty() ? "" : "<br>", note.c_str(), ours.c_str(), BaselineText(row).c_str(),
                row.HasRatio() ? Format("%.2f", row.Ratio()).c_str() : "", TargetText(row).c_str(),
                Verdict(row).c_str());
    }
    for (const Curve& curve : curves_) {
        const std::string unit = CurveUnit(curve);
        fprintf(out, "\n%s (%s), plotted in `docs/bench-%s.svg`:\n\n| %s |", curve.title.c_str(),
                curve.yLabel.c_str(), curve.key.c_str(), curve.xLabel.c_str());
        for (const CurveSeries& s : curve.series) fprintf(out, " %s |", s.name.c_str());
        // The separator needs one cell for the x column and one for each series, as a Markdown
        // table is recognized only when it has as many cells as the heading.
        fprintf(out, "\n|---|");
        for (size_t s = 0; s < curve.series.size(); ++s) fprintf(out, "---|");
        fprintf(out, "\n");
        for (size_t i = 0; i < curve.x.size(); ++i) {
            fprintf(out, "| %s |", curve.xText[i].c_str());
            for (const CurveSeries& s : curve.series)
                fprintf(out, " %s |", SeriesCell(i < s.y.size() ? s.y[i] : 0, unit).c_str());
            fprintf(out, "\n");
        }
        fprintf(out, "\n%s\n", curve.verdict.c_str());
    }
    if (!trace_.empty()) {
        fprintf(out, "\nwineserver requests per iteration (a separate `WINEDEBUG=+server` pass):\n\n");
        fprintf(out, "| stretch | iterations | total | host | peer |\n|---|---|---|---|---|\n");
        for (const TraceSection& s : trace_) {
            // The same sections are skipped as in Print, for the same division by the iterations.
            // The lists are cut at four requests here instead of six to keep the cells short.
            if (s.iterations == 0 || s.name == "markers") continue;
            fprintf(out, "| %s | %u | %.2f | %.2f: %s | %.2f: %s |\n", s.name.c_str(), s.iterations,
                    s.PerIteration(), double(s.hostRequests) / s.iterations,
                    CountsText(s.host, s.iterations, 4).c_str(), double(s.peerRequests) / s.iterations,
                    CountsText(s.peer, s.iterations, 4).c_str());
        }
    }
    return fclose(out) == 0;
}

// Writes one file per curve, named after its key, into a folder that must already exist. A file
// that fails does not stop the others; the result is true only if all were written.
bool Report::WriteSvgs(const std::wstring& folder) const {
    bool ok = true;
    for (const Curve& curve : curves_) {
        Plot plot;
        plot.title = curve.title;
        plot.xLabel = curve.xLabel;
        plot.yLabel = curve.yLabel;
        plot.logX = curve.logX;
        plot.logY = curve.logY;
        plot.x = curve.x;
        plot.xTicks = curve.xText;
        for (const CurveSeries& s : curve.series) {
            PlotSeries series;
            series.name = s.name;
            series.y = s.y;
            // Baseline series are drawn dashed, which sets them apart from the measured ones.
            series.dashed = s.baseline;
            plot.series.push_back(series);
        }
        // The key is widened character by character without any decoding, so it should be plain
        // ASCII. The tables name the plots by the same pattern.
        std::wstring name = folder + L"\\bench-" + std::wstring(curve.key.begin(), curve.key.end()) + L".svg";
        FILE* out = OpenForWriting(name);
        if (!out) {
            ok = false;
            continue;
        }
        const std::string svg = RenderSvg(plot);
        fwrite(svg.data(), 1, svg.size(), out);
        // fclose stands on the left of && so that it runs even when an earlier curve has already
        // made `ok` false; the other way round the file would stay open.
        ok = fclose(out) == 0 && ok;
    }
    return ok;
}

}  // namespace pathbench
