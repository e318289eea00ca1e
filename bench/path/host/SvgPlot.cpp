/*
 * Builds the SVG text in one pass: RenderSvg finds the range of the data, makes one Axis per
 * direction to turn values into pixels, and appends grid, frame, labels and series. SVG paints in
 * document order, so the curves come last to lie above the grid. Values of zero or less on a log
 * axis are left out by the same tests in the range scan and in the drawing, which keeps them away
 * from log10.
 */
#include "SvgPlot.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

namespace pathbench {
namespace {

const double kWidth = 900, kHeight = 440;
// Margins around the plot area, which runs from x 70 to 670 and from y 40 to 380. The right one is
// wide because the legend stands there.
const double kLeft = 70, kRight = 230, kTop = 40, kBottom = 60;
const char* const kColors[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"};

std::string Escape(const std::string& text) {
    std::string out;
    // Each input character is handled once, so the ampersand of an entity just written is not
    // escaped again.
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Compact tick labels: 0.01, 2, 500, 10k, 1M.
std::string Number(double v) {
    char text[32];
    // The suffixes begin at 10000: 2000 stays "2000", while 20000 becomes "20k".
    if (fabs(v) >= 1e6) snprintf(text, sizeof text, "%gM", v / 1e6);
    else if (fabs(v) >= 1e4) snprintf(text, sizeof text, "%gk", v / 1e3);
    else snprintf(text, sizeof text, "%g", v);
    return text;
}

// Maps data values to pixels. On a log axis lo_ and hi_ hold powers of ten rather than data
// values, and `lo` must be above zero.
class Axis {
public:
    // A tight axis spans the data with a little room (the x axis, which is
    // labelled at the data); otherwise whole decades.
    Axis(double lo, double hi, bool log, bool tight, double from, double to) : log_(log), from_(from), to_(to) {
        if (log_ && tight) {
            // The least room of 0.05 decades keeps a single x value from giving an empty range,
            // which Map would divide by. Data from 1 to 100 gets 0.08 decades on each side.
            const double room = std::max(0.05, (log10(hi) - log10(lo)) * 0.04);
            lo_ = log10(lo) - room;
            hi_ = log10(hi) + room;
        } else if (log_) {
            lo_ = floor(log10(lo));
            hi_ = ceil(log10(hi));
            // Data lying exactly on one power of ten has equal floor and ceiling; 10 alone gives
            // the range 10 to 100.
            if (hi_ <= lo_) hi_ = lo_ + 1;
        } else {
            // A linear axis includes zero and leaves 8% above the data, so 0 to 100 becomes 0 to
            // 108. When all values are zero it spans 0 to 1.
            lo_ = std::min(0.0, lo);
            hi_ = hi > lo_ ? hi * 1.08 : lo_ + 1;
        }
    }
    double Map(double v) const {
        double t = log_ ? (log10(v) - lo_) / (hi_ - lo_) : (v - lo_) / (hi_ - lo_);
        // from_ may be larger than to_, which turns the axis round.
        return from_ + t * (to_ - from_);
    }
    // Tick values: each power of ten on a log axis, about five steps otherwise.
    std::vector<double> Ticks() const {
        std::vector<double> ticks;
        if (log_) {
            // A narrow range also gets the 2s and 5s of each decade.
            const bool fine = hi_ - lo_ <= 2;
            // The small addition keeps the last tick despite rounding. Data from 3 to 40 spans 1
            // to 100 and gets 1, 2, 5, 10, 20, 50, 100; the test e < hi_ stops 200 and 500 from
            // landing outside the plot.
            for (double e = lo_; e <= hi_ + 1e-9; e += 1) {
                ticks.push_back(pow(10, e));
                if (fine && e < hi_) {
                    ticks.push_back(2 * pow(10, e));
                    ticks.push_back(5 * pow(10, e));
                }
            }
            return ticks;
        }
        double span = hi_ - lo_;
        // Begins with a power of ten and widens it to 2 or 5 times that until at most ten steps
        // fit. A span of 108 starts at 10, gives 10.8 steps and settles at 20; a span of 45 goes
        // from 1 through 2 to 5.
        double step = pow(10, floor(log10(span / 5)));
        if (span / step > 10) step *= 2;
        if (span / step > 10) step *= 2.5;
        for (double v = ceil(lo_ / step) * step; v <= hi_ + 1e-9; v += step) ticks.push_back(v);
        return ticks;
    }
    bool Log() const { return log_; }

private:
    bool log_;
    double from_, to_;
    double lo_ = 0, hi_ = 1;
};

}  // namespace

std::string RenderSvg(const Plot& plot) {
    // The ranges start inverted, so the first usable value sets both ends. If one is still
    // inverted after the scan, nothing could be plotted, and 1 to 10 serves as a range valid on
    // both scales.
    double xLo = 1e300, xHi = -1e300, yLo = 1e300, yHi = -1e300;
    for (double v : plot.x) {
        if (plot.logX && v <= 0) continue;
        xLo = std::min(xLo, v);
        xHi = std::max(xHi, v);
    }
    for (const PlotSeries& s : plot.series) {
        for (double v : s.y) {
            // v == v is false only for NaN.
            if (!(v == v) || (plot.logY && v <= 0)) continue;
            yLo = std::min(yLo, v);
            yHi = std::max(yHi, v);
        }
    }
    if (xLo > xHi) {
        xLo = 1;
        xHi = 10;
    }
    if (yLo > yHi) {
        yLo = 1;
        yHi = 10;
    }
    const Axis ax(xLo, xHi, plot.logX, true, kLeft, kWidth - kRight);
    // Pixel rows count downwards in SVG, so this axis runs from the bottom edge to the top one.
    const Axis ay(yLo, yHi, plot.logY, false, kHeight - kBottom, kTop);

    std::string svg;
    char line[512];
    snprintf(line, sizeof line,
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
             "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
             kWidth, kHeight, kWidth, kHeight);
    svg += line;
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    snprintf(line, sizeof line, "<text x=\"%.0f\" y=\"22\" font-size=\"15\" font-weight=\"bold\">%s</text>\n",
             kLeft, Escape(plot.title).c_str());
    svg += line;

    // Grid and ticks.
    for (double t : ay.Ticks()) {
        double y = ay.Map(t);
        snprintf(line, sizeof line,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                 "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
                 kLeft, y, kWidth - kRight, y, kLeft - 6, y + 4, Number(t).c_str());
        svg += line;
    }
    for (size_t i = 0; i < plot.x.size(); ++i) {
        if (plot.logX && plot.x[i] <= 0) continue;
        double x = ax.Map(plot.x[i]);
        // An x value without a label of its own falls back to its number.
        std::string label = i < plot.xTicks.size() ? plot.xTicks[i] : Number(plot.x[i]);
        snprintf(line, sizeof line,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#eee\"/>"
                 "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
                 x, kTop, x, kHeight - kBottom, x, kHeight - kBottom + 16, Escape(label).c_str());
        svg += line;
    }
    snprintf(line, sizeof line,
             "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"#444\"/>\n",
             kLeft, kTop, kWidth - kRight - kLeft, kHeight - kBottom - kTop);
    svg += line;
    snprintf(line, sizeof line, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
             (kLeft + kWidth - kRight) / 2, kHeight - 18, Escape(plot.xLabel).c_str());
    svg += line;
    snprintf(line, sizeof line,
             "<text x=\"18\" y=\"%.1f\" text-anchor=\"middle\" transform=\"rotate(-90 18 %.1f)\">%s</text>\n",
             (kTop + kHeight - kBottom) / 2, (kTop + kHeight - kBottom) / 2, Escape(plot.yLabel).c_str());
    svg += line;

    // Series and legend.
    for (size_t s = 0; s < plot.series.size(); ++s) {
        const PlotSeries& series = plot.series[s];
        // The colours repeat from the seventh series on.
        const char* color = kColors[s % (sizeof kColors / sizeof kColors[0])];
        // Collected apart from `svg`, because the circles are written there in the same loop and
        // the polyline needs its points in one attribute.
        std::string points;
        for (size_t i = 0; i < plot.x.size() && i < series.y.size(); ++i) {
            double v = series.y[i];
            // A skipped point leaves no gap: the polyline joins its neighbours directly.
            if (!(v == v) || (plot.logY && v <= 0) || (plot.logX && plot.x[i] <= 0)) continue;
            snprintf(line, sizeof line, "%.1f,%.1f ", ax.Map(plot.x[i]), ay.Map(v));
            points += line;
            snprintf(line, sizeof line, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\"/>\n",
                     ax.Map(plot.x[i]), ay.Map(v), color);
            svg += line;
        }
        svg += "<polyline fill=\"none\" stroke-width=\"2\" stroke=\"";
        svg += color;
        svg += series.dashed ? "\" stroke-dasharray=\"6 4\" points=\"" : "\" points=\"";
        svg += points + "\"/>\n";
        // Legend rows are 20 pixels apart, at y 52, 72, 92 and so on, starting at x 682 in the
        // right margin.
        double ly = kTop + 12 + 20 * static_cast<double>(s);
        snprintf(line, sizeof line,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"2\"%s/>"
                 "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n",
                 kWidth - kRight + 12, ly, kWidth - kRight + 36, ly, color,
                 series.dashed ? " stroke-dasharray=\"6 4\"" : "", kWidth - kRight + 42, ly + 4,
                 Escape(series.name).c_str());
        svg += line;
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace pathbench
