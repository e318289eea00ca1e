// A line plot as a self-contained SVG document: one or more series over a
// shared x axis, each axis linear or logarithmic.
#pragma once

#include <string>
#include <vector>

namespace pathbench {

struct PlotSeries {
    std::string name;
    std::vector<double> y;  // one value per x; values <= 0 on a log axis are skipped
    bool dashed = false;    // baselines are drawn dashed
};

struct Plot {
    std::string title;
    std::string xLabel;
    std::string yLabel;
    bool logX = false;
    bool logY = false;
    std::vector<double> x;
    std::vector<std::string> xTicks;  // labels for the x values; empty: the numbers
    std::vector<PlotSeries> series;
};

std::string RenderSvg(const Plot& plot);

}  // namespace pathbench
